#pragma once

// `GitRepoInspector` answers what the system asks of a folder before treating it as a repository: is
// it one, where is its top level, is it bare, which branch is checked out, which branches exist, may it
// be initialised, is a branch name valid; and it creates a repository on request. It runs git through
// the shared gateway and reads sfdx-project.json through a content reader.
//
// Failures (GitError), besides the converted gateway failures:
//   NotARepository   "The selected path is not a git repository." alone or followed by one of "The
//                    path does not exist.", "The path is a file, not a folder.", "The folder cannot be
//                    read: permission denied.", "The path contains a NUL character." (nothing is looked
//                    at or run for such a path), kTopNotUtf8Detail, and git's cleaned message
//   NotARepository   kOtherOwnerSentence, for a repository git refuses because another user owns it
//   GitUnusable      the unusable-git sentence and git's message, when the developer toolchain is
//                    broken ("xcrun: error" and the like) or the version probe fails
//   CommandFailed    git's cleaned message of a failed listing or init
//   CannotInitialize "This location cannot be initialized as a git repository.", "git reported success
//                    but did not create a repository at this location."
//
// Holds no state of its own; any thread. Borrows the gateway, which must outlive it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"
#include "git/inspection.hpp"

namespace ambrel::git {

inline constexpr std::string_view kPathMissingDetail = "The path does not exist.";
inline constexpr std::string_view kPathIsFileDetail = "The path is a file, not a folder.";
inline constexpr std::string_view kPermissionDeniedDetail = "The folder cannot be read: permission denied.";
inline constexpr std::string_view kPathHoldsNulDetail = "The path contains a NUL character.";
// The top of the working tree as git names it (its bad bytes read as U+FFFD), when no folder on the way
// from the path given is that top: the server could only guess which folder git means.
inline constexpr std::string_view kTopNotUtf8Detail =
    "git names the top of its working tree {}, a path that is not UTF-8 text, and no folder on the way to the path "
    "given is that top; open the repository at its top.";
// The repository's folder as git names it, twice: git refuses to work in a repository another user owns
// until the user trusts it, with the command git gives.
inline constexpr std::string_view kOtherOwnerSentence =
    "git refuses to work in {}: the repository belongs to another user than the one this server runs as. If you "
    "trust it, run git config --global --add safe.directory {} and try again.";
inline constexpr std::string_view kCannotInitializeSentence =
    "This location cannot be initialized as a git repository.";
inline constexpr std::string_view kInitNotCreatedSentence =
    "git reported success but did not create a repository at this location.";

// What a branch name stands for, so the inspector knows where an existing one must lie.
enum class BranchRole : std::uint8_t {
    Local,   // an existing branch below refs/heads/
    Remote,  // an existing remote-tracking branch below refs/remotes/
    Base,    // an existing branch below refs/heads/, else below refs/remotes/
    New,     // a branch still to be created: only the name is checked
};

// Where a repository folder's files are read from: the top level of its working tree, or the path
// itself for a bare repository.
// What a local branch's name follows in its full ref.
inline constexpr std::string_view kLocalRefPrefix = "refs/heads/";

// An existing branch's full ref and the object id it points to now (empty when git did not print one);
// both empty for a branch still to be created.
struct VerifiedBranch {
    std::string ref;
    std::string object;
};

struct RepositoryLocation {
    std::filesystem::path root;
    bool bare = false;
    // The checked-out branch as `current_branch` names it (absent when HEAD is detached), when the run
    // that located the repository told it too.
    bool current_known = false;
    std::optional<std::string> current;
    // The commit HEAD points to, told by the same run as the checked-out branch; absent when that run
    // did not tell it.
    std::optional<std::string> head_commit;
    // The branch ref asked with the location, as "show-ref --verify" would have found it, where the same run
    // resolved that ref itself (absent where it did not, and the ref is then asked on its own).
    std::optional<VerifiedBranch> branch;
};

class GitRepoInspector {
public:
    explicit GitRepoInspector(const GitGateway& gateway) : gateway_(gateway) {}

    std::expected<void, GitError> require_repository(const std::filesystem::path& path) const;
    // `require_repository` answered in the same git run as other questions of "git rev-parse": that run's
    // output where it succeeded; none where it failed in a repository all the same (each question then goes
    // to git alone, as it would have been asked).
    std::expected<std::optional<std::string>, GitError> require_repository_asking(
        const std::filesystem::path& path, const std::vector<std::string>& questions) const;
    std::expected<std::filesystem::path, GitError> resolve_repo_root(const std::filesystem::path& path) const;
    std::expected<bool, GitError> is_bare(const std::filesystem::path& path) const;
    // `require_repository`, `is_bare` and, for a working tree, `resolve_repo_root` answered together:
    // one git run in the usual case, the three one after another (and their failures) otherwise. With
    // `with_current_branch` that one run also names the checked-out branch of a working tree whose HEAD
    // holds a commit, and that commit; with `branch_ref` too (the full ref of a branch whose name passed
    // `is_valid_branch_name`), the object that ref points to.
    std::expected<RepositoryLocation, GitError> locate(
        const std::filesystem::path& path, bool with_current_branch = false,
        const std::optional<std::string>& branch_ref = std::nullopt) const;
    // The checked-out branch: its name below refs/heads/, taken from HEAD's full ref so that a tag of
    // the same name changes nothing; absent when HEAD is detached.
    std::expected<std::optional<std::string>, GitError> current_branch(const std::filesystem::path& path) const;
    std::expected<std::vector<GitBranchInfo>, GitError> branches(const std::filesystem::path& path,
                                                                 const std::optional<std::string>& current) const;
    std::expected<bool, GitError> is_valid_branch_name(const std::filesystem::path& path, std::string_view name) const;
    // The full ref of the branch ("refs/heads/{name}" or "refs/remotes/{name}"; empty for a new one)
    // once the name passes the branch-name rule and git's own "check-ref-format --branch" (which must
    // print the name unchanged) and, for an existing branch, "show-ref --verify" finds the ref.
    // CommandFailed with kInvalidBranchSentence / kInvalidBaseSentence / kInvalidNewBranchSentence or
    // kMissingBranchSentence.
    std::expected<std::string, GitError> verify_branch(const std::filesystem::path& path, std::string_view name,
                                                       BranchRole role) const;
    // `verify_branch`, keeping the object id that "show-ref --verify" printed for the ref.
    std::expected<VerifiedBranch, GitError> resolve_branch(const std::filesystem::path& path, std::string_view name,
                                                           BranchRole role) const;
    // The branches, the checked-out one and whether the checked-out side holds sfdx-project.json. With the
    // `location` `locate` found for `path` (with the checked-out branch), what it told is not asked again.
    std::expected<GitRepoInspection, GitError> inspect(const std::filesystem::path& path,
                                                       const RepositoryLocation* location = nullptr) const;
    // Whether the folder may be made a repository: outside every repository, and git usable. The
    // version probe obeys the gateway's token; a cancelled one answers false.
    bool can_initialize(const std::filesystem::path& path) const;
    std::expected<void, GitError> initialize_repository(const std::filesystem::path& path) const;
    // A GitUnusable error when the diagnostic names a broken toolchain or git fails its version probe;
    // the cancelled command's error when the gateway's token stopped that probe.
    std::optional<GitError> broken_toolchain_failure(std::string_view diagnostic) const;

private:
    const GitGateway& gateway_;
};

namespace inspector {

// Whether the folder lies outside every repository and git directory (no git needed).
bool can_initialize_repository(const std::filesystem::path& path);

// The branches listed by "for-each-ref --format=%(refname) refs/heads refs/remotes".
std::vector<GitBranchInfo> parse_branches(std::string_view output, const std::optional<std::string>& current);

}  // namespace inspector

}  // namespace ambrel::git
