#pragma once

// Where a deploy's git reads the repository's configuration as the user's own commit on the branch reads it: its
// identity (user.name, user.email, author.*, committer.*) and how git takes files in (core.autocrlf, core.eol,
// core.safecrlf, the filters), whatever an includeIf "onbranch:", "gitdir:" or "hasconfig:" or
// `git config --worktree` says. Every git run of the index stage and of the commit names that git folder (GIT_DIR):
//   - the branch checked out in the repository's own working tree (or a first commit made there): its git folder,
//     where the user's own commit on it is made;
//   - a branch checked out nowhere, where no setting depends on the branch HEAD names: the repository's git folder,
//     as for a commit the user makes there once it has the branch checked out;
//   - where a setting does (an includeIf "onbranch:"): a view of the repository the deploy makes inside its common
//     git folder, whose HEAD names the branch, which shares the repository's objects and refs ("commondir") and
//     reads its worktree configuration (`config.worktree`, included); git reads there what it reads for a commit on
//     the branch. A "gitdir:" condition is judged there against the view's folder, not the repository's: the
//     commit's identity is that of git's own listing of the repository's configuration with each "onbranch:"
//     include as git evaluates it for the branch in the view and every other as it evaluates it in the repository
//     (the author's and committer's name and email given to git as GIT_AUTHOR_* and GIT_COMMITTER_*, where the
//     server's environment sets none). The view carries the deploy's record and is held by this process
//     (FolderHold) while the deploy runs; it goes when the context does, and a stopped server's is removed by the
//     next look (stopped_deploy.hpp).
//
// Failures (GitError): FileSystem "Could not make the deploy's view of the branch: {}"; CommandFailed
// kNoAuthorIdentitySentence when git has no author identity there. Internal to git_deploy; one deploy's thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/git_deploy/working_trees.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::deployment::git_deploy {

// The name of a view below the common git folder starts so, and its record file holds kViewMark.
inline constexpr std::string_view kViewPrefix = "quillary-branch-view-";
inline constexpr std::string_view kViewRecordName = "quillary-record";
inline constexpr std::string_view kViewMark = "Quillary: the view of a branch a deploy commits to";

// git's answer to whether it has an author identity, and the git folder it read the configuration in.
struct IdentityAnswer {
    std::filesystem::path git_dir;
    std::expected<git::GitCommandOutput, git::GitGatewayError> output;
};

class CommitContext {
public:
    // The context of a commit on `branch_ref`: `in_place` for a branch the repository's own working tree has checked
    // out (or takes as its first commit); `on_branch` where a setting depends on the branch HEAD names.
    static std::expected<CommitContext, git::GitError> make(const git::GitGateway& gateway,
                                                            const RepositoryFolders& folders,
                                                            const std::string& branch_ref, bool in_place,
                                                            bool on_branch);
    CommitContext(CommitContext&& other) noexcept;
    CommitContext(const CommitContext&) = delete;
    CommitContext& operator=(const CommitContext&) = delete;
    CommitContext& operator=(CommitContext&&) = delete;
    ~CommitContext();

    const std::filesystem::path& git_dir() const noexcept { return git_dir_; }
    // `gateway` reading the configuration there.
    git::GitGateway gateway(const git::GitGateway& gateway) const;
    // kNoAuthorIdentitySentence (naming `repository`) where git has no author identity there. `asked`: git's answer
    // where it was asked already (ask_identity), taken where it was asked in this context's git folder.
    std::expected<void, git::GitError> check_identity(const git::GitGateway& gateway,
                                                      const std::filesystem::path& repository,
                                                      const IdentityAnswer* asked = nullptr) const;
    // git's answer to the question check_identity asks, asked in the git folder `git_dir` where the context of a
    // commit made there gives git nothing more (make: in place, or no setting depends on the branch).
    static IdentityAnswer ask_identity(const git::GitGateway& gateway, const std::filesystem::path& git_dir,
                                       const std::filesystem::path& repository);

private:
    CommitContext(std::filesystem::path git_dir, std::optional<FolderHold> hold)
        : git_dir_(std::move(git_dir)), hold_(std::move(hold)) {}

    std::filesystem::path git_dir_;
    // The identity git is given in the view, as the repository's configuration says it for the branch.
    std::vector<std::pair<std::string, std::string>> identity_;
    // The view's hold, where the deploy made one.
    std::optional<FolderHold> hold_;
};

// Whether `folder` (an entry of a common git folder) is a view a deploy made there: named so, and holding the
// record.
bool is_branch_view(const std::filesystem::path& folder);

}  // namespace ambrel::deployment::git_deploy
