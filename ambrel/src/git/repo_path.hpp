#pragma once

// A repository path as the user typed or pasted it, turned into a path: a path that already names a
// directory is used as typed; otherwise white space and zero-width marks at both ends go, one pair of
// matching quotes around it goes, and a leading "~" or "~/" is expanded with the home directory.
// Never fails: an empty or missing result is reported by the operation that uses it. Pure apart from
// reading the environment and the file system; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ambrel::git::repo_path {

// HOME when it is set, valid UTF-8 and not empty; otherwise USERPROFILE under the same conditions.
std::optional<std::filesystem::path> home_directory();

// The text without leading and trailing Unicode white space and zero-width marks (U+200B, U+200C,
// U+200D, U+FEFF).
std::string trim_edge_junk(std::string_view text);

std::filesystem::path resolve_repo_path_input(std::string_view typed, const std::optional<std::filesystem::path>& home);

// A path git printed alone on its line, without that line's end: only the one line feed goes, never other
// white space, which a folder's name may end with.
std::string_view printed_line(std::string_view output);

// The folder a path git printed names. git's output reaches the server decoded as UTF-8, each invalid
// sequence replaced by U+FFFD, so a printed path that holds one may name another folder than git meant
// (one whose name holds U+FFFD itself). Such a path is found again from `anchor`, a folder git was run
// in: the first of that folder (its links resolved, as git sees it) and its ancestors whose decoded path
// the printed text is, or starts with followed by "/" and a rest without U+FFFD, with that rest below it.
// A path decoding left alone is the text itself. None when no folder is found that way.
std::optional<std::filesystem::path> printed_path(std::string_view printed, const std::filesystem::path& anchor);

}  // namespace ambrel::git::repo_path
