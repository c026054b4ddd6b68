#pragma once

// What the repository's own working tree holds at the paths a deploy brings into it: the ref HEAD names,
// the index entry of each path (its marks included) and the entry on disk, kept as its kind and, for a
// regular file, its size and digest (never its bytes, so a deploy of many large files holds no second
// copy of them). The deploy reads it when its guards look at the working tree and again just before it
// brings the committed files in, and brings them in only when nothing changed in between; each file is
// compared with what was read once more right before it is written. Internal to git_deploy; one deploy's
// thread.
//
// Failures: the gateway's error converted, or CommandFailed with git's cleaned message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"
#include "platform_fs/below.hpp"
#include "support/sha256.hpp"

namespace ambrel::deployment::git_deploy {

// One path's entry on disk, links never followed.
struct DiskEntry {
    platform_fs::below::EntryKind kind = platform_fs::below::EntryKind::Missing;
    // A regular file's size and the digest of its bytes.
    std::uint64_t size = 0;
    support::Sha256Digest digest{};
    // The error of a look or a read that failed (then the kind says nothing); 0 otherwise.
    int error = 0;

    friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

struct WorkingTreeState {
    // The ref HEAD names; none when HEAD is detached.
    std::optional<std::string> head;
    // Each path's index entries as "ls-files -s -v" gives them (absent: not in the index).
    std::map<std::string, std::string> index;
    // Each path's entry on disk.
    std::map<std::string, DiskEntry> disk;

    friend bool operator==(const WorkingTreeState&, const WorkingTreeState&) = default;
};

std::expected<WorkingTreeState, git::GitError> read_working_tree_state(const git::GitGateway& gateway,
                                                                       const std::filesystem::path& repository,
                                                                       const std::vector<std::string>& paths,
                                                                       std::size_t budget);

// The entry at `path` below the repository now.
DiskEntry read_disk_entry(const std::filesystem::path& repository, std::string_view path);
// The entry of a regular file holding `bytes`.
DiskEntry regular_file_entry(std::string_view bytes);

// The paths whose index entry or entry on disk differs between the two states.
std::vector<std::string> changed_paths(const WorkingTreeState& before, const WorkingTreeState& after);

// Every path a deploy writes or removes, in byte order: the paths whose state is read.
std::vector<std::string> deployed_paths(const std::vector<std::string>& written,
                                        const std::vector<std::string>& removed);

// A word of a shell command line: the text itself when all its characters are plain, any other in single
// quotes; control characters replaced.
std::string shell_word(std::string_view text);

// The texts, each after `prefix`, as shell words separated by spaces.
std::string shell_words(const std::vector<std::string>& texts, std::string_view prefix = {});

// Whether a shell command line can name the path as it is: it holds no control character and is UTF-8.
bool printable_path(std::string_view path);

}  // namespace ambrel::deployment::git_deploy
