#pragma once

// What the repository's own working tree holds at the paths a deploy brings into it: the ref HEAD names,
// the index entry of each path (its marks included) and the file on disk. The deploy reads it when its
// guards look at the working tree and again just before it brings the committed files in, and brings
// them in only when nothing changed in between. Internal to git_deploy; one deploy's thread.
//
// Failures: the gateway's error converted, or CommandFailed with git's cleaned message.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

struct WorkingTreeState {
    // The ref HEAD names; none when HEAD is detached.
    std::optional<std::string> head;
    // Each path's index entries as "ls-files -s -v" gives them (absent: not in the index).
    std::map<std::string, std::string> index;
    // Each path's entry on disk: its kind and, for a regular file, its bytes.
    std::map<std::string, std::string> disk;

    friend bool operator==(const WorkingTreeState&, const WorkingTreeState&) = default;
};

std::expected<WorkingTreeState, git::GitError> read_working_tree_state(const git::GitGateway& gateway,
                                                                       const std::filesystem::path& repository,
                                                                       const std::vector<std::string>& paths,
                                                                       std::size_t budget);

// Every path a deploy writes or removes, in byte order: the paths whose state is read.
std::vector<std::string> deployed_paths(const std::vector<std::string>& written,
                                        const std::vector<std::string>& removed);

// The paths as words of a shell command line: a path of plain characters as it is, any other in single
// quotes; separated by spaces, control characters replaced.
std::string shell_words(const std::vector<std::string>& paths);

}  // namespace ambrel::deployment::git_deploy
