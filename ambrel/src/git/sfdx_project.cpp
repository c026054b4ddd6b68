#include "git/sfdx_project.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/json.hpp"
#include "metadata_types/name_rules.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kPackageDirectoriesKey = "packageDirectories";
constexpr std::string_view kPathKey = "path";
constexpr std::string_view kDefaultKey = "default";

// A package directory's path without its "." and empty segments, as the CLI's path normalisation reads
// it ("./force-app" is force-app, "force-app//x" is force-app/x); an absolute path, and one that would
// be nothing, stay as written, and so does "..": the safety check refuses them.
std::string without_dot_and_empty_segments(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    std::string out;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (!segment.empty() && segment != ".") {
            if (!out.empty()) out += '/';
            out += segment;
        }
        start = end + 1;
    }
    return out.empty() ? std::string(path) : out;
}

}  // namespace

ParsedSfdxProject SfdxProject::from_text(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return {};
    const json::Object* top = json::as_object(*parsed);
    if (top == nullptr) return {};
    const json::Value* directories = json::find(*top, kPackageDirectoriesKey);
    const json::Array* entries = directories == nullptr ? nullptr : json::as_array(*directories);
    if (entries == nullptr) return {};
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    std::optional<std::size_t> marked_default;
    for (const json::Value& entry : *entries) {
        const json::Object* object = json::as_object(entry);
        if (object == nullptr) continue;
        const auto path = json::get_string(*object, kPathKey);
        if (!path) continue;
        std::string_view trimmed = text::trim(*path);
        while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
        if (trimmed.empty()) continue;
        const std::string normalised = without_dot_and_empty_segments(trimmed);
        const bool safe = metadata_types::is_safe_relative_path_for(normalised, false);
        std::vector<std::string>& list = safe ? accepted : refused;
        auto found = std::ranges::find(list, normalised);
        if (found == list.end()) found = list.emplace(list.end(), normalised);
        const json::Value* flag = json::find(*object, kDefaultKey);
        if (safe && !marked_default && flag != nullptr && json::as_bool(*flag) == true) {
            marked_default = static_cast<std::size_t>(found - list.begin());
        }
    }
    if (accepted.empty()) return ParsedSfdxProject{std::nullopt, std::move(refused)};
    return ParsedSfdxProject{SfdxProject{std::move(accepted), std::move(refused), marked_default.value_or(0)}, {}};
}

std::expected<SfdxProject, GitError> SfdxProject::read(const GitContentReader& reader, BranchSide side) {
    return from_file(reader.read_file(kSfdxProjectFile), side, reader.branch_label());
}

std::expected<SfdxProject, GitError> SfdxProject::from_file(const std::expected<std::string, GitError>& file,
                                                            BranchSide side, std::string_view branch) {
    if (!file) {
        // Only a file that is not there makes the branch no SFDX project; any other failure of the
        // read is kept, so a branch that could not be read is never taken for an empty one.
        if (file.error().kind() == GitError::Kind::FileNotFound) {
            return std::unexpected(GitError::missing_sfdx_project(side, branch));
        }
        return std::unexpected(file.error());
    }
    ParsedSfdxProject parsed = from_text(*file);
    if (parsed.project) return std::move(*parsed.project);
    return std::unexpected(GitError::no_package_directory(side, branch, parsed.refused));
}

std::vector<std::string> SfdxProject::prefixes() const {
    std::vector<std::string> out;
    out.reserve(package_directories.size());
    for (const std::string& directory : package_directories)
        out.push_back(fmt::format("{}/{}", directory, kMainDefault));
    return out;
}

}  // namespace ambrel::git
