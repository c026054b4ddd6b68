#pragma once

// The small pieces every step of a deploy to a branch uses to run git: NUL-separated listings, a
// failed command turned into its cleaned message, commands over many paths cut so that no command line
// passes the system's limit, paths as git quotes them on a line, and texts as shell words. Internal to
// git_deploy.
//
// Pure functions, or calls through the gateway on the caller's thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The NUL-separated names of a git listing, trailing line feeds removed, empty ones dropped.
std::vector<std::string> nul_pieces(std::string_view output);

// CommandFailed with the command's cleaned message, the repository and the folder git ran in scrubbed.
git::GitError command_failed(const git::GitCommandOutput& output, const std::filesystem::path& repository,
                             const std::filesystem::path& directory);

// Runs git in `directory` with the fixed leading arguments and the paths, as many commands as the
// argument budget needs; `each` sees every command's output. An exit code other than 0 and
// `also_success` fails the call.
std::expected<void, git::GitError> run_in_batches(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::filesystem::path& directory,
    const std::vector<std::string>& leading, const std::vector<std::string>& paths, std::size_t budget,
    const std::function<void(const git::GitCommandOutput&)>& each = {}, std::int32_t also_success = 0);

// A path as git prints it on a line of its own: between double quotes, with C escapes and octal bytes,
// when it holds a byte that git quotes.
std::string unquoted_path(std::string_view line);

// A word of a shell command line: the text itself when all its characters are plain, any other in single
// quotes; control characters replaced.
std::string shell_word(std::string_view text);

// The texts, each after `prefix`, as shell words separated by spaces.
std::string shell_words(const std::vector<std::string>& texts, std::string_view prefix = {});

}  // namespace ambrel::deployment::git_deploy
