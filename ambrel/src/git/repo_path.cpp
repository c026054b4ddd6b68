/*
 * Turns typed text and git's printed output into filesystem paths. For typed text,
 * resolve_repo_path_input trims the ends, takes off quotes, and puts the folder it is given, such
 * as the one home_directory finds, in place of a leading "~". For git's output, printed_line has
 * to drop the line end before printed_path compares the text with real folder names. No state is
 * kept between calls.
 */
#include "git/repo_path.hpp"

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "text/text.hpp"

namespace ambrel::git::repo_path {
namespace {

constexpr std::string_view kHomeVariable = "HOME";
constexpr std::string_view kUserProfileVariable = "USERPROFILE";

bool is_edge_junk(char32_t c) noexcept {
    return text::is_white_space(c) || c == U'\u200B' || c == U'\u200C' || c == U'\u200D' || c == U'\uFEFF';
}

std::optional<std::filesystem::path> variable_path(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    // An empty variable counts as unset, so an empty HOME still lets home_directory fall back to
    // USERPROFILE.
    if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
    return std::filesystem::path(value);
}

// The quote pairs that a pasted path may be wrapped in.
constexpr std::array<std::pair<char32_t, char32_t>, 5> kQuotePairs{{
    {U'"', U'"'},
    {U'\'', U'\''},
    {U'\u00AB', U'\u00BB'},
    {U'\u2018', U'\u2019'},
    {U'\u201C', U'\u201D'},
}};

}  // namespace

std::optional<std::filesystem::path> home_directory() {
    if (auto home = variable_path(kHomeVariable)) return home;
    return variable_path(kUserProfileVariable);
}

std::string trim_edge_junk(std::string_view input) {
    std::size_t begin = 0;
    while (begin < input.size()) {
        const auto c = text::decode_at(input, begin);
        if (!c.valid || !is_edge_junk(c.value)) break;
        begin += c.length;
    }
    std::size_t end = input.size();
    // Bounded by begin, so text that is junk throughout ends with both equal and gives an empty
    // string.
    while (end > begin) {
        const auto c = text::decode_before(input, end);
        if (!c.valid || !is_edge_junk(c.value)) break;
        end -= c.length;
    }
    return std::string(input.substr(begin, end - begin));
}

std::filesystem::path resolve_repo_path_input(std::string_view typed,
                                              const std::optional<std::filesystem::path>& home) {
    std::error_code error;
    // Tried exactly as typed first, because a folder's name may really end with a space or be
    // wrapped in quotes.
    if (!typed.empty() && std::filesystem::is_directory(std::filesystem::path(typed), error)) {
        return std::filesystem::path(typed);
    }
    std::string trimmed = trim_edge_junk(typed);
    // A lone quote such as ' would otherwise match as both opening and closing mark, and the
    // length below would wrap around.
    if (text::count_chars(trimmed) >= 2) {
        const auto first = text::decode_at(trimmed, 0);
        const auto last = text::decode_before(trimmed, trimmed.size());
        for (const auto& [open, close] : kQuotePairs) {
            if (first.valid && last.valid && first.value == open && last.value == close) {
                trimmed = trimmed.substr(first.length, trimmed.size() - first.length - last.length);
                break;
            }
        }
    }
    // White space may also stand inside the quotes, where it would hide a leading "~".
    trimmed = trim_edge_junk(trimmed);
    if (!home) return std::filesystem::path(trimmed);
    if (trimmed.empty()) return {};
    if (trimmed == "~") return *home;
    if (trimmed.starts_with("~/")) return *home / std::filesystem::path(trimmed.substr(2));
    return std::filesystem::path(trimmed);
}

std::string_view printed_line(std::string_view output) {
    if (output.ends_with('\n')) output.remove_suffix(1);
    return output;
}

std::optional<std::filesystem::path> printed_path(std::string_view printed, const std::filesystem::path& anchor) {
    if (printed.find(text::kReplacementUtf8) == std::string_view::npos) return std::filesystem::path(printed);
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(anchor, error);
    if (error) return std::nullopt;
    // Climbs from the anchor, comparing decoded text but returning the folder with its native
    // bytes, which the printed text has lost.
    for (std::filesystem::path folder = resolved;; folder = folder.parent_path()) {
        const std::string decoded = text::decode_lossy(folder.native());
        if (printed == decoded) return folder;
        if (printed.starts_with(decoded) && printed.size() > decoded.size()) {
            std::string_view rest = printed.substr(decoded.size());
            // The root's decoded text already ends with its separator.
            if (!decoded.ends_with('/')) {
                // Without a separator here the match ends inside a name: "/srv/ab" starts with
                // "/srv/a" but does not lie below it.
                if (!rest.starts_with('/'))
                    rest = {};
                else
                    rest.remove_prefix(1);
            }
            if (!rest.empty() && rest.find(text::kReplacementUtf8) == std::string_view::npos) {
                return folder / std::filesystem::path(rest);
            }
        }
        // The root is its own parent, so the climb has to end here or it would never stop.
        if (!folder.has_relative_path()) return std::nullopt;
    }
}

}  // namespace ambrel::git::repo_path
