#pragma once

// Cleaning text that a child process printed before it reaches the user or the session log: no
// credentials in URLs, no local paths, no control characters. Pure functions; safe on any thread.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ambrel::diagnostics::sanitize {

// The most characters of a diagnostic.
inline constexpr std::size_t kMaxDiagnosticChars = 2048;
// The most characters of one refused entry, and the most entries a refused list names.
inline constexpr std::size_t kMaxRefusedEntryChars = 60;
inline constexpr std::size_t kMaxRefusedEntries = 3;

// Every URL loses its user information ("scheme://user:password@host" becomes "scheme://host"); the
// scheme keeps its letter case. A text without "://" comes back unchanged.
std::string scrub_credential_urls(std::string_view text);

// Every mention of a repository path, and of each of its ancestors (longest first), becomes the
// folder's own name, so a file below the repository keeps its relative part.
std::string scrub_repo_paths(std::string_view text, std::span<const std::filesystem::path> paths);

// Every occurrence of the path (as a plain substring) becomes the repository's folder name.
std::string scrub_repo_path(std::string_view text, const std::filesystem::path& path);

// Every white-space separated token whose core (inside leading quotes and trailing quotes or
// punctuation) is an absolute path is cut to the path's last component; the marks around it and the
// white space between tokens stay.
std::string scrub_residual_absolute_paths(std::string_view text);

// Every control character (U+0000–U+001F, U+007F–U+009F) becomes one space.
std::string replace_control_characters(std::string_view text);

// The message detail of a failed command's output: standard error when it holds anything but white
// space, else standard output; trimmed, credentials and repository paths scrubbed, other absolute
// paths cut, control characters replaced, at most 2,048 characters.
std::string diagnostic(std::string_view stdout_text, std::string_view stderr_text,
                       std::span<const std::filesystem::path> repository_paths);

// One refused package-directory entry for a message: credentials scrubbed, an absolute path cut to
// what follows its last separator (possibly nothing), control characters replaced, at most 60
// characters.
std::string sanitize_refused_entry(std::string_view entry);

// The first three refused entries, cleaned and joined with ", ", followed by ", …" when there are
// more.
std::string refused_directory_list(std::span<const std::string> entries);

}  // namespace ambrel::diagnostics::sanitize
