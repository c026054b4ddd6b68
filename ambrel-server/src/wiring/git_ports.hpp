#pragma once

// The git ports of the application service, over the session's git gateway: branch listings and
// materialising, the workspace of a git compare, the commit of a deploy, repository inspection and
// creation, container listings and documents of a branch, and the check of a git target. Also the two
// functions that turn a git endpoint into something readable, which the document-reading and
// permission ports use too:
//   `git_reader`  checks every name of the branch, then reads the working tree when the repository
//                 has that local branch checked out now (uncommitted files count; the request's
//                 `isCurrent` is not trusted), the base's ref (or "HEAD") of a branch still to be
//                 created, and otherwise the branch's ref ("refs/heads/..." or "refs/remotes/...");
//   `git_side`    applies the root rule (the path as given for a bare repository, else the top of its
//                 working tree, so a sub-folder works), makes the reader and reads sfdx-project.json
//                 and .forceignore for one side of the compare, then the side's component index: a
//                 target branch without sfdx-project.json yields no side (it compares as empty); a
//                 source without it, and on either side a project file that lists no usable package
//                 directory or cannot be read, or a .forceignore that cannot be read, fails with the
//                 side named.
//
// Materialising a side gives back the commit read (for the working tree, the commit checked out then;
// none for a repository without a commit); the commit port hands the commit the compare read of the
// target to the deploy, which refuses destinations changed on the branch since.
//
// The ports never do git work of their own: the repository code decides everything about reading,
// writing and committing. What they add is the endpoint check, the root rule, which side is read, the
// progress stage and the failure translation. Failures (WorkflowFailure):
//   Validation "The selected source is not a git repository." (component listing),
//              "The selected side is not a git repository." (materialising, container listing and
//              reading), "The selected target is not a git repository." (commit)
//   Operation  every GitError with its own text, among them the project file's sentences, which name
//              the side: "The {source|target} branch {branch} is not an SFDX project (missing
//              sfdx-project.json).", "... has an sfdx-project.json that lists no package directory.",
//              "... lists package directories, but none of them is a safe relative path: {list}" (the
//              component listing and the source's materialising and documents speak of the source,
//              the target's materialising and the container ports of the target), and "The
//              {source|target} branch {branch} has a .forceignore that cannot be read: {reason}."; the
//              workspace location's text; the workspace creation error's text; the I/O error's text when the
//              worktree base folder cannot be made
// `git_target_validation` accepts an org endpoint without running git and answers a bare repository
// ("A bare repository cannot be a deployment target.") or a branch, base or new branch name that is
// not a valid git branch name or names no existing branch (git/branch_name.hpp) as a refusal, not a
// failure. No failure carries an org alias.
//
// The ports keep nothing between operations (the session's gateway keeps only what git answers the same way
// every time: git/answer_memo.hpp) and may run on several threads at once. Within one
// workflow operation every call on one repository side reads through the operation's snapshot of it
// (GitSnapshots): the repository is inspected, the ref resolved, sfdx-project.json and .forceignore
// read and the package directories listed once, in one git run, into the side's component index.
// Every git command of a call that has a token runs with it, so a cancel stops the git process.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/ports/git_ports.hpp"
#include "app/ports/port_result.hpp"
#include "cli/cache.hpp"
#include "cli/gateway.hpp"
#include "deployment/git_deploy/stopped_deploy.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/component_index.hpp"
#include "git/component_listing.hpp"
#include "git/gateway.hpp"
#include "git/inspector.hpp"
#include "git/materialize.hpp"
#include "git/reader.hpp"
#include "progress/progress.hpp"
#include "wiring/wiring_context.hpp"

namespace ambrel::server::wiring {

inline constexpr std::string_view kNotGitSourceMessage = "The selected source is not a git repository.";
inline constexpr std::string_view kNotGitSideMessage = "The selected side is not a git repository.";
inline constexpr std::string_view kNotGitTargetMessage = "The selected target is not a git repository.";
inline constexpr std::string_view kBareTargetRefusal = "A bare repository cannot be a deployment target.";
inline constexpr std::string_view kInvalidNewBranchRefusal = "The new branch name is not a valid git branch name.";
// What a branch to be created without a base is read at.
inline constexpr std::string_view kHeadRef = "HEAD";
// The API version of the workspace that a git compare fills.
inline constexpr std::string_view kGitWorkspaceApiVersion = "65.0";

class GitSnapshot;

// The reader of one side and the SFDX project read through it. The side keeps its snapshot alive and,
// while it lives, the token of the gateway it was asked through stops the snapshot's git runs; it must
// not outlive that token.
struct GitSide {
    std::shared_ptr<const GitSnapshot> snapshot;
    const git::GitContentReader* reader = nullptr;
    git::SfdxProject project;
    // Where the side keeps its components and what its .forceignore excludes; owned by the snapshot.
    const git::ComponentIndex* index = nullptr;
    // Ends the token's hold on the snapshot when the last copy goes.
    std::shared_ptr<const void> caller;
};

// One look at a repository side: its root, the reader of the branch (a ref resolved once to its
// commit, so every read of the snapshot sees one commit), the project file and .forceignore read through it,
// and the component index made from one git run that lists the package directories. The snapshot's
// git runs stop once the operation that made it ends (even while it is still being made), or once the
// token of any side handed out from it is cancelled.
class GitSnapshot {
public:
    // Set once to stop every git run of a snapshot; shared with whoever may stop it before it is made.
    using StopFlag = std::atomic<bool>;

    // The gateway's runner and log, bound to the snapshot's own token; `stopped` (a new flag when null)
    // stops its runs once set.
    explicit GitSnapshot(const git::GitGateway& gateway, std::shared_ptr<StopFlag> stopped = nullptr);
    GitSnapshot(const GitSnapshot&) = delete;
    GitSnapshot& operator=(const GitSnapshot&) = delete;

    // A snapshot of the side made through the gateway (whose token stops the runs that make it): the
    // root rule, the reader and the project. A failure of the root or the reader is returned; a project file
    // that cannot be read is kept and answered by `side`. Setting `stopped` stops the runs too, those
    // that make the snapshot included.
    static app::ports::PortResult<std::shared_ptr<const GitSnapshot>> make(const git::GitGateway& gateway,
                                                                           const std::filesystem::path& repository,
                                                                           const endpoint::GitBranchRef& branch,
                                                                           std::shared_ptr<StopFlag> stopped = nullptr);

    // A side over this snapshot whose git runs also stop when `token` is cancelled (none: only the
    // operation's end stops them).
    app::ports::PortResult<std::optional<GitSide>> side(const domain::CancellationToken* token,
                                                        git::BranchSide side) const;
    // The commit read: the ref's commit, or HEAD's when the working tree is read; none when the
    // repository has no commit yet.
    const std::optional<std::string>& commit() const noexcept { return commit_; }
    // The root the root rule gave.
    const std::filesystem::path& root() const noexcept { return root_; }

private:
    app::ports::PortResult<void> open(const std::filesystem::path& repository, const endpoint::GitBranchRef& branch);

    class Token final : public domain::CancellationToken {
    public:
        explicit Token(std::shared_ptr<StopFlag> stopped) noexcept : stopped_(std::move(stopped)) {}
        bool is_cancelled() const override;
        void add(const domain::CancellationToken* token);
        void remove(const domain::CancellationToken* token);

    private:
        std::shared_ptr<StopFlag> stopped_;
        mutable std::mutex mutex_;
        std::multiset<const domain::CancellationToken*> callers_;
    };

    mutable Token token_;
    git::GitGateway gateway_;
    std::unique_ptr<git::GitContentReader> reader_;
    std::filesystem::path root_;
    std::optional<std::string> commit_;
    // What reading sfdx-project.json gave (its text, or the reader's failure), judged for each side
    // that asks; the project when it gives one, which no side changes.
    std::expected<std::string, git::GitError> project_file_;
    std::optional<git::SfdxProject> project_;
    // With a project: why its .forceignore files could not be read, as the source's and as the target's
    // sentence; else the index made with them, or the listing's failure.
    std::optional<std::pair<git::GitError, git::GitError>> ignore_failure_;
    std::optional<std::expected<git::ComponentIndex, git::GitError>> index_;
};

// The snapshots of the operation that runs now, one per repository side, made on first use; all are
// dropped (their git runs stopped) when the operation ends and when the next one starts, so a commit
// made in between is seen by the next operation. A snapshot still being made is stopped too, without
// waiting for it: the boundary runs under the controller's lock. Outside an operation nothing is kept:
// each use makes a snapshot of its own. Any thread.
class GitSnapshots final : public cli::OperationScoped {
public:
    void operation_boundary(bool running) noexcept override;

    // The snapshot of the side for the current operation, made through `gateway` when there is none.
    app::ports::PortResult<std::shared_ptr<const GitSnapshot>> snapshot(const git::GitGateway& gateway,
                                                                        const std::filesystem::path& repository,
                                                                        const endpoint::GitBranchRef& branch);

    // What deploys that were stopped left in the repository at `root` (deployment/git_deploy/stopped_deploy.hpp),
    // looked for once per operation (its private folders below `base_directory`): what was found, and whether
    // this call looked (and so says it); outside an operation every call looks.
    std::pair<std::shared_ptr<const deployment::git_deploy::StoppedDeploys>, bool> stopped_deploys(
        const git::GitGateway& gateway, const std::filesystem::path& root, const std::filesystem::path& base_directory);

private:
    struct Slot {
        // Set by the boundary that drops the slot; it never takes `mutex`, which is held while the
        // slot's snapshot is made.
        const std::shared_ptr<GitSnapshot::StopFlag> stopped = std::make_shared<GitSnapshot::StopFlag>(false);
        std::mutex mutex;
        // Guarded by mutex.
        std::shared_ptr<const GitSnapshot> snapshot;
    };

    std::mutex mutex_;
    bool running_ = false;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
    // By the repository's root, what its look found in the current operation. Guarded by `stopped_mutex_`, which
    // is held while a look runs, so that one look of a repository serves every side of the operation.
    std::mutex stopped_mutex_;
    std::map<std::string, std::shared_ptr<const deployment::git_deploy::StoppedDeploys>> stopped_;
};

// The root rule: the path as given for a bare repository, else the top level of its working tree.
app::ports::PortResult<std::filesystem::path> repository_root(const git::GitGateway& gateway,
                                                              const std::filesystem::path& repository);

// The reader of the branch below the root, once every name of the branch passed the branch check
// (GitRepoInspector::verify_branch). `location`, when the root was located already, says whether it
// is bare and may name the checked-out branch. Borrows the gateway.
app::ports::PortResult<std::unique_ptr<git::GitContentReader>> git_reader(
    const git::GitGateway& gateway, const std::filesystem::path& root, const endpoint::GitBranchRef& branch,
    const git::RepositoryLocation* location = nullptr);

// The snapshot of the side: the operation's (made now if it is the first use) with `snapshots`, else
// one of its own.
app::ports::PortResult<std::shared_ptr<const GitSnapshot>> git_snapshot(const git::GitGateway& gateway,
                                                                        const std::filesystem::path& repository,
                                                                        const endpoint::GitBranchRef& branch,
                                                                        GitSnapshots* snapshots = nullptr);

// The reader and project of the branch as the compare's `side`; none only for a target branch without
// sfdx-project.json. With `snapshots` the operation's snapshot of the branch serves (made now if it
// is the first use); the gateway's token stops its git runs while the side lives.
app::ports::PortResult<std::optional<GitSide>> git_side(const git::GitGateway& gateway,
                                                        const std::filesystem::path& repository,
                                                        const endpoint::GitBranchRef& branch, git::BranchSide side,
                                                        GitSnapshots* snapshots = nullptr);

// The whole git port group over the context's git gateway, workspace root and progress sink. The two
// permission-document ports of the group (reading a side's container documents, merging them) are the
// field-level-security ports' (fls_ports.hpp); the `sf` gateway serves only the reading of an org side.
std::shared_ptr<const app::ports::GitDependencies> make_git_dependencies(const WiringContext& context);

}  // namespace ambrel::server::wiring
