/*
 * Checks and compares API version texts, and turns paths into absolute, lexically cleaned ones. To
 * choose a version for two orgs, each text must pass the compiled pattern before it is parsed into
 * a pair of numbers; the lower pair wins and is rendered back to text. The overload for orgs only
 * extracts their version texts and hands them to the overload for strings.
 */
#include "metadata/retrieve/manifest/api_versions.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace ambrel::metadata::retrieve::manifest {
namespace {

// An unsigned 32-bit decimal number with at most one leading "+".
std::optional<std::uint32_t> parse_part(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A lone "+" is empty by now, and so is the part after the point in "65."; both are refused.
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 4294967296 makes from_chars report out of range, so the
    // part is refused rather than wrapped.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> instance_version(const std::optional<endpoint::OrgAlias>& org) {
    if (!org) return std::nullopt;
    return org->instance_api_version;
}

}  // namespace

const re2::RE2& API_VERSION() {
    static const re2::RE2 pattern(R"(^[0-9]+(?:\.[0-9]+)?$)");
    return pattern;
}

bool is_api_version(std::string_view text) { return re2::RE2::FullMatch(text, API_VERSION()); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_api_version(std::string_view text) {
    const std::size_t point = text.find('.');
    const auto major = parse_part(text.substr(0, point));
    if (!major) return std::nullopt;
    if (point == std::string_view::npos) return std::pair{*major, 0u};
    // Only the first point splits, so "65.2.1" leaves "2.1" here and its second point fails the
    // digit check.
    const auto minor = parse_part(text.substr(point + 1));
    if (!minor) return std::nullopt;
    return std::pair{*major, *minor};
}

std::string api_version_for_orgs(const std::optional<std::string>& source, const std::optional<std::string>& target) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> lowest;
    for (const std::optional<std::string>* candidate : {&source, &target}) {
        // The pattern is stricter than the parser, which would take "+65". A text that matches can
        // still overflow, hence the second check below.
        if (!*candidate || !is_api_version(**candidate)) continue;
        const auto parsed = parse_api_version(**candidate);
        if (!parsed) continue;
        // Pairs compare as numbers, major first, so "9.0" is below "60.0" and "60.2" below
        // "60.10", unlike the texts.
        if (!lowest || *parsed < *lowest) lowest = parsed;
    }
    if (!lowest) return std::string(kDefaultApiVersion);
    return fmt::format("{}.{}", lowest->first, lowest->second);
}

std::string api_version_for_orgs(const std::optional<endpoint::OrgAlias>& source,
                                 const std::optional<endpoint::OrgAlias>& target) {
    return api_version_for_orgs(instance_version(source), instance_version(target));
}

std::filesystem::path absolute_normalized(const std::filesystem::path& path) {
    std::filesystem::path full = path;
    if (!path.is_absolute()) {
        std::error_code error;
        const std::filesystem::path current = std::filesystem::current_path(error);
        if (!error) full = current / path;
    }
    std::vector<std::filesystem::path> parts;
    bool rooted = false;
    for (const std::filesystem::path& component : full) {
        if (component == "/") {
            rooted = true;
        } else if (component.empty() || component == ".") {
            // Repeated and trailing separators show up as empty components.
        } else if (component == "..") {
            // "/a/../../b" gives "/b": the second ".." finds no component left and is ignored.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(component);
        }
    }
    std::filesystem::path result = rooted ? std::filesystem::path("/") : std::filesystem::path();
    for (const std::filesystem::path& part : parts) result /= part;
    return result;
}

}  // namespace ambrel::metadata::retrieve::manifest
