#include "deployment/git_deploy/git_deploy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <set>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "deployment/git_deploy/commit_step.hpp"
#include "deployment/git_deploy/fast_forward.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/guards.hpp"
#include "deployment/git_deploy/planner.hpp"
#include "deployment/git_deploy/staging.hpp"
#include "deployment/git_deploy/stopped_deploy.hpp"
#include "diagnostics/sanitize.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/blob_id.hpp"
#include "git/branch_name.hpp"
#include "git/executable_files.hpp"
#include "git/inspector.hpp"
#include "git/promisor.hpp"
#include "git/repo_path.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using platform_fs::below::EntryKind;

// Shared by every deploy of the process: the number of the next temporary worktree.
std::atomic<std::uint64_t> worktree_seq{0};

constexpr std::string_view kCommitMessage = "Quillary: {} component(s) from {}";
constexpr std::string_view kBareSentence = "A bare repository cannot be a deployment target.";
constexpr std::string_view kCancelledSentence = "The deployment was cancelled.";
constexpr std::string_view kNothingToCommitSentence = "The deployment produced no files to commit.";
constexpr std::string_view kCreateWorktreeStep = "Could not create the temporary worktree";
// How many names a deploy tries for its temporary worktree before it gives up.
constexpr std::size_t kWorktreeNamesTried = 1000;
constexpr std::string_view kRemoveStaleStep = "Could not remove the stale bundle file";
constexpr std::string_view kLocalRefFormat = "refs/heads/{}";
// The key of a setting included only where HEAD names a branch, as `git config` lists it.
constexpr std::string_view kOnBranchCondition = "includeif.onbranch:";
// Where the temporary worktree's own git folder holds the deploy's view of the branch.
constexpr std::string_view kBranchViewFolder = "deploy-branch-view";
// The mode git gives an executable file.
constexpr std::string_view kExecutableMode = "100755";
// The message of the empty root a repository's first commit is made on, which that commit replaces.
constexpr std::string_view kEmptyRootMessage = "Quillary: the empty start of a first commit";
// The hooks folder as git printed it, when it is not UTF-8 and not found below the repository.
constexpr std::string_view kHooksNotUtf8Sentence =
    "git names the repository's hooks folder {}, a path that is not UTF-8 text, which this deploy could not find.";
// The temporary worktree is a whole checkout whatever the repository's sparse-checkout patterns (which a
// new worktree takes over): every file of the commit is there to be read, written and staged.
constexpr std::string_view kWholeCheckout = "core.sparseCheckout=false";

// The gateway of every git run in the temporary worktree, its making included: a whole checkout, and the hooks
// folder turned off, so that none of the user's hooks runs in a folder that is not the user's.
git::GitGateway in_worktree(const git::GitGateway& gateway) {
    return gateway.with_setting(std::string(kWholeCheckout)).with_setting(std::string(kNoHooks));
}
// For a file system that does not fold letter case, whatever the repository's configuration says.
constexpr std::string_view kCaseSensitiveFileSystem = "core.ignorecase=false";

// An empty root commit, for the temporary worktree of a repository that has no commit yet: the deploy's
// commit replaces it, so nothing of it stays in the branch.
std::expected<std::string, GitError> empty_root(const git::GitGateway& gateway,
                                                const std::filesystem::path& repository) {
    // "mktree" of no entries (its input is empty) writes the empty tree.
    auto tree = gateway.execute(repository, {"mktree"});
    if (!tree) return std::unexpected(GitError::from_gateway(tree.error()));
    if (tree->exit_code != 0) return std::unexpected(command_failed(*tree, repository, repository));
    auto root = gateway.execute(repository, {"commit-tree", "--no-gpg-sign", "-m", std::string(kEmptyRootMessage),
                                             std::string(text::trim(tree->stdout_text))});
    if (!root) return std::unexpected(GitError::from_gateway(root.error()));
    if (root->exit_code != 0) return std::unexpected(command_failed(*root, repository, repository));
    return std::string(text::trim(root->stdout_text));
}

// The hooks folder the user's own commands use, as an absolute path: a relative core.hooksPath is
// relative to the top of the working tree, where git runs hooks, and the temporary worktree is another
// folder, without the user's untracked and ignored files.
// `listed` is the folder as "git rev-parse --git-path hooks" printed it, without its line end.
std::expected<std::string, GitError> hooks_folder_from(std::string_view listed,
                                                       const std::filesystem::path& repository) {
    // git's output reaches the server decoded: a path holding U+FFFD is found again below the repository,
    // and given to git as its own bytes.
    const bool absolute = std::filesystem::path(listed).is_absolute();
    auto folder = absolute || listed.find(text::kReplacementUtf8) == std::string::npos
                      ? git::repo_path::printed_path(listed, repository)
                      : std::nullopt;
    if (!folder) {
        return std::unexpected(GitError::command_failed(fmt::format(
            fmt::runtime(kHooksNotUtf8Sentence), diagnostics::sanitize::replace_control_characters(listed))));
    }
    if (folder->is_absolute()) return folder->native();
    return (repository / *folder).lexically_normal().native();
}

std::expected<std::string, GitError> hooks_folder(const git::GitGateway& gateway,
                                                  const std::filesystem::path& repository) {
    auto output = gateway.execute(repository, {"rev-parse", "--git-path", "hooks"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository, repository));
    return hooks_folder_from(git::repo_path::printed_line(output->stdout_text), repository);
}

// What the deploy asks of the repository before it begins, in the run that finds it a repository: whether it
// is bare, the view of its folder's working tree (its git folder and the common one among it), and its hooks
// folder, each taken up where the deploy needs it; with `branch_ref` (a local branch the deploy moves, its name
// checked), that ref's commit and the ref its name comes to, as the road reads them. A branch that is not
// there, or a folder with no working tree, fails the run, and each question then goes to git alone.
std::vector<std::string> repository_questions(const std::optional<std::string>& branch_ref) {
    std::vector<std::string> questions{"--is-bare-repository"};
    questions.insert(questions.end(), view_questions().begin(), view_questions().end());
    questions.insert(questions.end(), {"--git-path", "hooks"});
    if (branch_ref) questions.insert(questions.end(), {*branch_ref + "^{commit}", "--symbolic-full-name", *branch_ref});
    return questions;
}

struct RepositoryAnswers {
    bool bare = false;
    std::string git_dir;
    std::string common_dir;
    std::vector<std::filesystem::path> own_view;
    std::string hooks;
    // The branch's commit and the ref its name comes to, where they were asked.
    std::optional<std::pair<std::string, std::string>> tip;
};

// The answers, one a line; none where a path holds a line feed, and the questions then go one by one.
std::optional<RepositoryAnswers> repository_answers(std::string_view output, bool with_tip,
                                                    const std::filesystem::path& repository) {
    const auto lines = printed_lines(output, 2 + kViewLines + (with_tip ? 2 : 0));
    if (!lines || ((*lines)[0] != "true" && (*lines)[0] != "false")) return std::nullopt;
    const std::span<const std::string_view> view(lines->begin() + 1, kViewLines);
    RepositoryAnswers answers{(*lines)[0] == "true",
                              std::string(view[0]),
                              std::string(view[1]),
                              printed_view(view, repository),
                              std::string((*lines)[1 + kViewLines]),
                              std::nullopt};
    if (with_tip) answers.tip.emplace(std::string((*lines)[2 + kViewLines]), std::string((*lines)[3 + kViewLines]));
    return answers;
}

// A repository without an author identity (as `folder` reads the configuration) is refused before anything is
// written.
std::expected<void, GitError> check_identity(const git::GitGateway& gateway, const std::filesystem::path& folder,
                                             const std::filesystem::path& repository) {
    auto identity = gateway.execute(folder, {"var", "GIT_AUTHOR_IDENT"});
    if (!identity) return std::unexpected(GitError::from_gateway(identity.error()));
    if (identity->exit_code != 0) {
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kNoAuthorIdentitySentence), endpoint::repo_directory_name(repository))));
    }
    return {};
}

// A git folder of the deploy's own whose HEAD names `branch_ref` and which shares the repository's common one, made
// in the temporary worktree's own git folder (its registration below "{common}/worktrees", which goes with it):
// git reads the repository's configuration there as for a commit on that branch, an includeIf "onbranch:" of it
// included, and writes the commit's objects into the repository. Nothing of it is checked out, and no ref of it
// moves.
std::expected<std::filesystem::path, GitError> make_branch_view(const std::filesystem::path& worktree,
                                                                const RepositoryFolders& folders,
                                                                const std::string& branch_ref) {
    constexpr std::string_view kGitdirPrefix = "gitdir: ";
    const auto failed = [](std::error_code error) {
        return std::unexpected(GitError::file_system("Could not make the deploy's view of the branch", error));
    };
    auto pointer = platform_fs::files::read_regular_file(worktree / ".git");
    if (!pointer) return failed(pointer.error());
    const std::string_view line = git::repo_path::printed_line(*pointer);
    if (!line.starts_with(kGitdirPrefix)) return failed(std::make_error_code(std::errc::invalid_argument));
    const std::filesystem::path git_dir = worktree / std::filesystem::path(line.substr(kGitdirPrefix.size()));
    const std::filesystem::path view = git_dir / kBranchViewFolder;
    std::error_code error;
    std::filesystem::path common = std::filesystem::absolute(folders.common_dir, error);
    if (error) return failed(error);
    if (!std::filesystem::create_directory(view, error) || error) {
        return failed(error ? error : std::make_error_code(std::errc::file_exists));
    }
    if (auto written = platform_fs::files::write_new_private_file(view / "HEAD", fmt::format("ref: {}\n", branch_ref));
        written) {
        return failed(written);
    }
    if (auto written =
            platform_fs::files::write_new_private_file(view / "commondir", common.lexically_normal().native() + "\n");
        written) {
        return failed(written);
    }
    return view;
}

// Why "worktree add" failed, without git's progress line ("Preparing worktree (detached HEAD …)").
GitError worktree_add_failure(const git::GitCommandOutput& output, const std::filesystem::path& repository,
                              const std::filesystem::path& directory) {
    constexpr std::string_view kProgress = "Preparing worktree (";
    git::GitCommandOutput own;
    own.exit_code = output.exit_code;
    std::string_view rest = output.stderr_text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(kProgress)) own.stderr_text.append(line).append("\n");
    }
    return command_failed(own, repository, directory);
}

// The keys under which a working tree's configuration may differ from another's of the same repository: a
// condition on the git folder or the branch, or a configuration of each working tree's own.
constexpr std::string_view kWorktreeDependentKeys = "^(includeif\\..+|extensions\\.worktreeconfig)$";
constexpr std::string_view kIncludeIfSection = "includeif.";

// What the deploy reads of the repository's configuration, in one run: its promisor remotes, how git takes
// files in there (none where git could not read it: the look at the working tree reads it again, and says
// why), and whether a temporary worktree reads the same (it names none of kWorktreeDependentKeys).
struct RepositoryConfiguration {
    std::vector<git::PromisorRemote> remotes;
    std::optional<git::checkin::Configuration> checkin;
    bool same_in_worktrees = false;
    // Whether a setting depends on the branch HEAD names (an includeIf "onbranch:").
    bool on_branch = false;
};

std::expected<RepositoryConfiguration, GitError> read_repository_configuration(
    const git::GitGateway& gateway, const std::filesystem::path& repository) {
    const std::string keys =
        fmt::format("{}|{}|{}", git::promisor::kPromisorKeys, git::checkin::kCheckinKeys, kWorktreeDependentKeys);
    auto output = gateway.execute(repository, {"config", "-z", "--get-regexp", keys});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    auto checkin = git::checkin::configuration_from(*output, repository);
    RepositoryConfiguration configuration{git::promisor::remotes_from(*output),
                                          checkin ? std::optional(std::move(*checkin)) : std::nullopt, true};
    // "{key} LF {value} NUL", or "{key} NUL" for a key given without a value.
    for (const std::string_view piece : nul_pieces(output->stdout_text)) {
        const std::string_view key = piece.substr(0, piece.find('\n'));
        if (key.starts_with(kIncludeIfSection) || key == "extensions.worktreeconfig") {
            configuration.same_in_worktrees = false;
        }
        if (key.starts_with(kOnBranchCondition)) configuration.on_branch = true;
    }
    return configuration;
}

// The files, links and folders of `commit` that a partial clone lacks, fetched in one batch from its promisor
// `remotes` before the temporary worktree checks the commit out, as the user's own checkout would fetch them:
// every other git run of the deploy refuses a fetch. `read` names the commit in what is said.
std::expected<void, GitError> fetch_lacking_content(const git::GitGateway& gateway,
                                                    const std::filesystem::path& repository,
                                                    std::span<const git::PromisorRemote> remotes,
                                                    const std::string& commit, std::string_view read,
                                                    std::string_view branch) {
    // A repository that is no partial clone has no remote to ask: the checkout says what it lacks.
    if (remotes.empty()) return {};
    auto failure = git::promisor::fetch_lacking_below(gateway, repository, remotes, commit);
    if (!failure) return std::unexpected(failure.error());
    if (*failure) {
        return std::unexpected(GitError::branch_content_not_fetched(read, branch, (*failure)->remote.name,
                                                                    (*failure)->remote.url, (*failure)->reason));
    }
    return {};
}

// Whether the file system that holds `entry` (an existing entry whose name holds an ASCII letter) folds
// letter case: the name with its letters' case turned is the same file there. None when it cannot tell.
std::optional<bool> folds_letter_case(const std::filesystem::path& entry) {
    // An ASCII letter's other case differs from it in one bit.
    constexpr char kCaseBit = 'a' ^ 'A';
    std::string turned = entry.filename().native();
    bool letter = false;
    for (char& c : turned) {
        if (!text::is_ascii_letter(c)) continue;
        c = static_cast<char>(c ^ kCaseBit);
        letter = true;
    }
    if (!letter) return std::nullopt;
    struct stat own {};
    if (::lstat(entry.c_str(), &own) != 0) return std::nullopt;
    struct stat other {};
    if (::lstat((entry.parent_path() / turned).c_str(), &other) != 0) {
        if (errno == ENOENT) return false;
        return std::nullopt;
    }
    return own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}

// What a commit adds to the tree it starts from: the files, and the folders it makes for them.
struct NewPaths {
    std::set<std::string> files;
    std::set<std::string, std::less<>> folders;
};

// The files of the writes that the worktree (a whole checkout of the commit the deploy builds on) lacks, and the
// folders on their way it lacks. A file the worktree holds has its folders there; a folder found there holds its
// own. The cursor keeps the folder it looked in last, so the files of one folder are looked at without walking to it
// again.
NewPaths new_paths_of(const std::vector<Action>& actions, const std::filesystem::path& worktree) {
    NewPaths fresh;
    std::set<std::string, std::less<>> held_folders;
    platform_fs::below::FolderCursor looking_in(worktree);
    for (const Action& action : actions) {
        const auto* write = std::get_if<WriteFile>(&action);
        if (write == nullptr) continue;
        auto kind = looking_in.entry_kind(write->path);
        if (!kind || *kind != EntryKind::Missing) continue;
        fresh.files.insert(write->path);
        for (std::string_view folder = write->path; folder.find('/') != std::string_view::npos;) {
            folder = folder.substr(0, folder.rfind('/'));
            if (fresh.folders.contains(folder) || held_folders.contains(folder)) break;
            auto held = looking_in.entry_kind(folder);
            if (!held || *held != EntryKind::Missing) {
                held_folders.emplace(folder);
                break;
            }
            fresh.folders.emplace(folder);
        }
    }
    return fresh;
}

// The actions without the writes that change nothing: where the commit the deploy builds on holds a regular file
// (`start_entries`, as the plan read it) whose blob is the write's bytes (git's id of them is the entry's), the
// worktree's checkout of that commit wrote the file and put the blob in its index already, as a cherry-pick leaves
// alone what it does not change. The file the checkout wrote must hold the same bytes too: one a checkout converts
// (line endings, an encoding) is written and staged as any other, and bytes that only share the blob's id never pass
// for it.
std::vector<Action> changing_actions(std::vector<Action> actions,
                                     const std::map<std::string, std::optional<TreeEntry>>& start_entries,
                                     const std::filesystem::path& worktree,
                                     const std::set<std::string>& made_executable) {
    platform_fs::below::FolderCursor looking_in(worktree);
    std::erase_if(actions, [&](const Action& action) {
        const auto* write = std::get_if<WriteFile>(&action);
        if (write == nullptr) return false;
        const auto start = start_entries.find(write->path);
        if (start == start_entries.end() || !start->second || !is_regular_mode(start->second->mode) ||
            start->second->id != git::sha1_blob_id(write->content) ||
            (made_executable.contains(write->path) && start->second->mode != kExecutableMode)) {
            return false;
        }
        auto held = looking_in.read_file(write->path, write->content.size());
        return held && *held == write->content;
    });
    return actions;
}

// The writes and removals, in their order, below the worktree: each file written anew, as git's checkout writes one
// (an existing file removed first, its mode kept). A file the system refuses to write (a full disk, a file-size
// limit) is named, with the branch nothing was committed to. Answers the files written that git reads as
// executable.
std::expected<std::set<std::string>, GitError> write_actions(const DeployFileSystem& file_system,
                                                             const std::filesystem::path& worktree,
                                                             const std::vector<Action>& actions,
                                                             std::string_view branch, DestinationFolders& folders) {
    std::set<std::string> executable;
    for (const Action& action : actions) {
        if (const auto* write = std::get_if<WriteFile>(&action)) {
            auto written = write_regular_file(file_system, folders, write->path, write->content, branch);
            if (!written) return std::unexpected(written.error());
            if (*written) executable.insert(write->path);
        } else if (std::error_code error =
                       platform_fs::below::remove_file(worktree, std::get<RemoveFile>(action).path)) {
            return std::unexpected(
                file_not_written(kRemoveStaleStep, std::get<RemoveFile>(action).path, error, branch));
        }
    }
    return executable;
}

// The files of the writes that the source keeps executable: their mode in the commit is git's executable one,
// whatever the branch gives them, as a cherry-pick of the change that made them so commits them.
std::set<std::string> executable_in_source(const std::vector<Action>& actions,
                                           const std::vector<std::string>& package_directories,
                                           const ComparedSource& source) {
    std::set<std::string> executable;
    if (source.executable.empty()) return executable;
    for (const Action& action : actions) {
        const auto* write = std::get_if<WriteFile>(&action);
        if (write == nullptr) continue;
        const auto received = git::received_path(package_directories, write->path);
        if (received && source.executable.contains(*received)) executable.insert(write->path);
    }
    return executable;
}

bool succeeded(const domain::ComponentDeploymentResult& result) {
    return result.status == domain::ComponentDeploymentStatus::Succeeded;
}

}  // namespace

GitDeployOrchestrator::GitDeployOrchestrator(const git::GitGateway& gateway, std::filesystem::path base_directory,
                                             const git::ContainerDocuments& documents, std::size_t argument_budget,
                                             std::shared_ptr<const DeployFileSystem> file_system)
    : gateway_(gateway),
      base_directory_(std::move(base_directory)),
      documents_(documents),
      argument_budget_(std::max<std::size_t>(argument_budget, 1)),
      file_system_(std::move(file_system)) {}

std::expected<bool, GitError> GitDeployOrchestrator::local_branch_exists(const std::filesystem::path& repository,
                                                                         std::string_view name) const {
    auto output = gateway_.execute(
        repository, {"rev-parse", "--verify", "--quiet", fmt::format(fmt::runtime(kLocalRefFormat), name)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    return output->exit_code == 0;
}

std::expected<GitDeployOrchestrator::Road, GitError> GitDeployOrchestrator::choose_road(
    const std::filesystem::path& repository, const endpoint::GitBranchRef& branch, RepositoryFolders folders,
    const std::optional<std::pair<std::string, std::string>>& asked_tip) const {
    const git::GitRepoInspector inspector(gateway_);
    Road road;
    road.folders = std::move(folders);
    road.branch = std::string(branch.local_name());
    road.branch_ref = fmt::format(fmt::runtime(kLocalRefFormat), road.branch);
    // A local branch that is its own ref and holds a commit is read in one run (the one that found the
    // repository, where it asked): its commit, then the ref its name comes to. Where git prints its own ref, that ref
    // exists and is no symbolic one, and the commit it holds is there to read: whether it exists and what "show-ref
    // --verify" finds need no run of their own.
    std::optional<std::string> own_tip;
    if (asked_tip) {
        if (git::gateway::is_object_id(asked_tip->first) && asked_tip->second == road.branch_ref) {
            own_tip = asked_tip->first;
        }
    } else if (!branch.create && !branch.remote) {
        auto read = gateway_.execute(
            repository, {"rev-parse", road.branch_ref + "^{commit}", "--symbolic-full-name", road.branch_ref});
        if (!read) return std::unexpected(GitError::from_gateway(read.error()));
        const std::string_view printed = read->stdout_text;
        const std::size_t end = printed.find('\n');
        const std::string_view commit = printed.substr(0, end);
        if (read->exit_code == 0 && end != std::string_view::npos && git::gateway::is_object_id(commit) &&
            printed.substr(end + 1) == road.branch_ref + "\n") {
            own_tip = std::string(commit);
        }
    }
    if (!branch.create && !own_tip) {
        // A branch that is a symbolic ref to another moves that other one: the deploy is a deploy to it,
        // in place when it is checked out here.
        auto referent = gateway_.execute(repository, {"rev-parse", "--symbolic-full-name", road.branch_ref});
        if (!referent) return std::unexpected(GitError::from_gateway(referent.error()));
        const std::string_view full = text::trim(referent->stdout_text);
        if (referent->exit_code == 0 && full != road.branch_ref && full.starts_with(kHeadsPrefix) &&
            git::branch_name::is_branch_name(full.substr(kHeadsPrefix.size()))) {
            road.branch = std::string(full.substr(kHeadsPrefix.size()));
            road.branch_ref = std::string(full);
        } else if (referent->exit_code == 0 && full != road.branch_ref && !full.starts_with(kHeadsPrefix)) {
            // The swap would move the ref the chain ends at (a tag, a remote-tracking ref), not a branch.
            return std::unexpected(
                GitError::command_failed(fmt::format(fmt::runtime(kSymbolicRefNotBranchSentence),
                                                     diagnostics::sanitize::replace_control_characters(road.branch),
                                                     diagnostics::sanitize::replace_control_characters(full))));
        }
    }
    // A move of a new branch's base is named by the base; the base of none is HEAD.
    road.compared_name = branch.create ? branch.base.value_or(std::string(kHeadName)) : road.branch;
    const auto commit_of = [&](std::string_view revision) -> std::expected<std::optional<std::string>, GitError> {
        auto commit = git::gateway::resolve_commit(gateway_, repository, revision);
        if (!commit) return std::unexpected(GitError::from_gateway(commit.error()));
        return std::move(*commit);
    };
    if (own_tip) {
        // The name is still git's to judge, as "verify_branch" judges it.
        auto valid = inspector.is_valid_branch_name(repository, branch.name);
        if (!valid) return std::unexpected(valid.error());
        if (!*valid) return std::unexpected(GitError::command_failed(std::string(git::kInvalidBranchSentence)));
        road.start = own_tip;
        road.expected_tip = std::move(own_tip);
        return checked_out_road(repository, std::move(road));
    }
    auto head = commit_of(kHeadName);
    if (!head) return std::unexpected(head.error());
    auto exists = local_branch_exists(repository, road.branch);
    if (!exists) return std::unexpected(exists.error());

    if (!*head && !*exists && !(branch.create && branch.base) && !branch.remote) {
        // No commit yet: the first commit makes the branch, in the repository's own working tree, and
        // HEAD then names it.
        auto previous = gateway_.execute(repository, {"symbolic-ref", "--quiet", "HEAD"});
        if (!previous) return std::unexpected(GitError::from_gateway(previous.error()));
        road.in_place = true;
        if (previous->exit_code == 0) road.head_ref = std::string(text::trim(previous->stdout_text));
        return road;
    }
    if (branch.create) {
        if (*exists) {
            return std::unexpected(
                GitError::command_failed(fmt::format(fmt::runtime(kNewBranchExistsSentence),
                                                     diagnostics::sanitize::replace_control_characters(road.branch))));
        }
        road.start = *head;
        if (branch.base) {
            auto base = inspector.verify_branch(repository, *branch.base, git::BranchRole::Base);
            if (!base) return std::unexpected(base.error());
            auto commit = commit_of(*base);
            if (!commit) return std::unexpected(commit.error());
            road.start = std::move(*commit);
        }
        return road;
    }
    auto found = inspector.verify_branch(repository, branch.name,
                                         branch.remote ? git::BranchRole::Remote : git::BranchRole::Local);
    if (!found) return std::unexpected(found.error());
    if (!*exists) {
        // The local branch of a remote-tracking one is this deploy's own: it starts where the remote one is.
        auto commit = commit_of(*found);
        if (!commit) return std::unexpected(commit.error());
        road.start = std::move(*commit);
        return road;
    }
    // A deploy to a remote-tracking branch writes its local branch, which may differ from the one compared.
    if (branch.remote) road.tracked = Tracked{branch.name, *found};
    auto tip = commit_of(road.branch_ref);
    if (!tip) return std::unexpected(tip.error());
    road.start = *tip;
    road.expected_tip = std::move(*tip);
    return checked_out_road(repository, std::move(road));
}

std::expected<GitDeployOrchestrator::Road, GitError> GitDeployOrchestrator::checked_out_road(
    const std::filesystem::path& repository, Road road) const {
    // git's list of the working trees says where the branch is checked out now; the request's flag may be stale.
    auto worktrees = list_worktrees(gateway_, road.folders);
    if (!worktrees) return std::unexpected(worktrees.error());
    // A branch git counts in use (rebased or bisected in any working tree) does not move, as git moves none.
    if (auto in_use = refuse_branch_in_use(gateway_, road.folders, *worktrees, road.branch); !in_use) {
        return std::unexpected(in_use.error());
    }
    for (const Worktree& worktree : *worktrees) {
        if (worktree.head != road.branch_ref) continue;
        std::error_code error;
        if (!std::filesystem::equivalent(worktree.folder, repository, error)) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kCheckedOutElsewhereSentence),
                            diagnostics::sanitize::replace_control_characters(road.branch),
                            diagnostics::sanitize::replace_control_characters(worktree.folder))));
        }
        road.in_place = true;
        // A fast-forward does not run across a merge, cherry-pick, revert or am that the working tree has
        // not concluded: nothing is made.
        auto view = view_working_tree(gateway_, road.folders, worktree, road.branch);
        if (!view) return std::unexpected(view.error());
        if (auto refused = unconcluded_refusal(*view, road.branch)) return std::unexpected(std::move(*refused));
    }
    road.worktrees = std::move(*worktrees);
    return road;
}

std::expected<void, GitError> GitDeployOrchestrator::refuse_changed_since_compare(
    const std::filesystem::path& repository, const Road& road, const std::optional<std::string>& compared,
    const Plan& plan) const {
    auto changed = changed_since_compare(gateway_, repository, compared, road.start, plan, argument_budget_);
    if (!changed) return std::unexpected(changed.error());
    if (changed->empty()) return {};
    const std::string places = diagnostics::sanitize::refused_directory_list(*changed);
    std::string_view compared_name = road.compared_name;
    if (road.tracked && compared && road.start) {
        // The compare read the remote-tracking branch: where it is still there, its local branch differs from it.
        auto tracked = read_tip(gateway_, repository, road.tracked->ref);
        if (!tracked) return std::unexpected(tracked.error());
        if (*tracked == compared) {
            auto counted = gateway_.execute(
                repository, {"rev-list", "--left-right", "--count", fmt::format("{}...{}", *compared, *road.start)});
            if (!counted) return std::unexpected(GitError::from_gateway(counted.error()));
            if (counted->exit_code != 0) return std::unexpected(command_failed(*counted, repository, repository));
            const std::string_view text = text::trim(counted->stdout_text);
            const std::size_t tab = text.find('\t');
            std::size_t lacks = 0;
            std::size_t holds = 0;
            if (tab == std::string_view::npos ||
                std::from_chars(text.data(), text.data() + tab, lacks).ec != std::errc() ||
                std::from_chars(text.data() + tab + 1, text.data() + text.size(), holds).ec != std::errc()) {
                return std::unexpected(
                    GitError::command_failed("git rev-list gave an answer this deploy cannot read."));
            }
            const std::string remote = shown(road.tracked->name);
            const auto commits = [](std::size_t count) {
                return fmt::format("{} {}", count, count == 1 ? "commit" : "commits");
            };
            std::vector<std::string> differs;
            if (holds > 0) differs.push_back(fmt::format("holds {} that {} does not", commits(holds), remote));
            if (lacks > 0) differs.push_back(fmt::format("lacks {} that {} holds", commits(lacks), remote));
            const std::string local = shown(road.branch);
            return std::unexpected(
                GitError::command_failed(fmt::format(fmt::runtime(kLocalBranchDiffersSentence), remote, local,
                                                     fmt::join(differs, " and "), places, local, local, remote)));
        }
        compared_name = road.tracked->name;
    }
    return std::unexpected(GitError::command_failed(
        fmt::format(fmt::runtime(kChangedSinceCompareSentence), shown(compared_name), places)));
}

std::expected<GitDeploySummary, GitError> GitDeployOrchestrator::write_and_commit(
    const std::filesystem::path& repository, const std::filesystem::path& worktree, const std::string& worktree_start,
    const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents,
    std::string_view source_label, const Road& road, const std::optional<ComparedTarget>& compared,
    const ComparedSource& source, const domain::CancellationToken& token) const {
    // Every git the deploy runs in the worktree runs none of the user's hooks.
    const git::GitGateway whole_checkout = in_worktree(gateway_);
    DestinationFolders target_folders(worktree);
    const PlanContext context{gateway_,
                              documents_,
                              *file_system_,
                              repository,
                              worktree,
                              road.branch,
                              PlacesSource{repository, road.start, road.in_place},
                              target_folders};
    auto plan = plan_deploy(context, rows, fls_documents);
    if (!plan) return std::unexpected(plan.error());

    // A branch that moved since the compare explains a plan left with nothing to write as well.
    if (compared) {
        if (auto refused = refuse_changed_since_compare(repository, road, compared->commit, *plan); !refused) {
            return std::unexpected(refused.error());
        }
    }
    // Every row failed where the plan decided it: nothing is committed, and each row keeps its own sentence.
    const auto nothing_staged =
        [](std::vector<domain::ComponentDeploymentResult> results) -> std::expected<GitDeploySummary, GitError> {
        if (!results.empty() && std::ranges::none_of(results, succeeded)) {
            return GitDeploySummary{{}, std::move(results), {}};
        }
        return std::unexpected(GitError::command_failed(std::string(kNothingToCommitSentence)));
    };
    if (plan->staged.empty()) return nothing_staged(std::move(plan->results));

    // The deploy only looks at the user's working tree: git writes nothing of it there (a status that
    // would refresh the index leaves it as it is, and runs no hook that an index write runs).
    const git::GitGateway looking = only_looking(gateway_);
    FailedRows guarded;
    if (road.in_place) {
        auto guard = guard_working_tree(looking, repository, road.branch, *plan, road.checkin);
        if (!guard) return std::unexpected(guard.error());
        guarded = std::move(*guard);
        if (std::ranges::all_of(plan->staged, [&](const std::string& path) { return guarded.holds(path); })) {
            return nothing_staged(results_with(std::move(plan->results), guarded));
        }
    }

    // The plan's changes go down the line from here: those of the rows that failed go no further.
    std::vector<Action> actions = actions_without(std::move(plan->actions), guarded);
    // A file the source keeps executable is committed so; any other keeps the mode the branch gives it.
    const std::set<std::string> from_source = executable_in_source(actions, plan->package_directories, source);
    actions = changing_actions(std::move(actions), plan->start_entries, worktree, from_source);
    // What the commit adds, files and folders: the worktree holds the whole tree it starts from.
    const NewPaths fresh = new_paths_of(actions, worktree);
    // git would refuse to add a new destination that it ignores: refused before anything is written, where the
    // deploy writes and, in place, in the user's working tree, which then receives the files. A path the start
    // commit holds is tracked, never an ignored file, so only the new ones are asked about, and git need not
    // read the index to tell: none of them is in it (the user's index holding one is an uncommitted change, which
    // the look above refused).
    const auto refuse_ignored = [&](const std::filesystem::path& directory,
                                    bool written) -> std::expected<void, GitError> {
        if (fresh.files.empty()) return {};
        auto ignored = ignored_paths(looking, repository, directory, fresh.files, IndexRead::No);
        if (!ignored) return std::unexpected(ignored.error());
        if (ignored->empty()) return {};
        const std::string& first = *ignored->begin();
        auto kind = platform_fs::below::entry_kind(directory, first);
        const bool existing = !written && kind && *kind != EntryKind::Missing;
        return std::unexpected(GitError::command_failed(fmt::format(
            fmt::runtime(existing ? kIgnoredDestinationSentence : kIgnoredNewDestinationSentence),
            diagnostics::sanitize::replace_control_characters(first), endpoint::repo_directory_name(repository))));
    };
    if (road.in_place) {
        if (auto refused = refuse_ignored(repository, false); !refused) return std::unexpected(refused.error());
    }
    if (auto refused = refuse_ignored(worktree, false); !refused) return std::unexpected(refused.error());

    // Everything is written into the temporary worktree: a failure leaves nothing anywhere else.
    auto written_files = write_actions(*file_system_, worktree, actions, road.branch, target_folders);
    if (!written_files) return std::unexpected(written_files.error());
    written_files->insert(from_source.begin(), from_source.end());
    // A .gitignore the deploy wrote may ignore another file it wrote.
    if (plan->writes_gitignore) {
        if (auto refused = refuse_ignored(worktree, true); !refused) return std::unexpected(refused.error());
    }

    // The index takes exactly the blobs git stores of the written files, each file as git's checkout writes it.
    auto staged = stage_plan(whole_checkout, repository, worktree, worktree_start, road.branch,
                             ToStage{*plan, guarded, actions, *written_files},
                             road.checkin_in_worktrees ? road.checkin : std::nullopt);
    if (!staged) return std::unexpected(staged.error());
    std::vector<domain::ComponentDeploymentResult> results =
        results_with(results_with(std::move(plan->results), guarded), staged->failed);
    // Every row git stores as the branch holds it already: nothing is committed, and each row says why.
    if (staged->changed.empty()) return nothing_staged(std::move(results));
    // The last point where the operation's end stops the deploy: once the commit step begins, it runs to
    // its end.
    if (token.is_cancelled()) return std::unexpected(GitError::command_failed(std::string(kCancelledSentence)));

    const auto written = std::ranges::count_if(results, succeeded);
    CommitStep step;
    step.repository = repository;
    step.folders = road.folders;
    step.worktrees = road.worktrees;
    step.worktree = worktree;
    step.branch = road.branch;
    step.branch_ref = road.branch_ref;
    step.start = worktree_start;
    step.first_commit = !road.start.has_value();
    step.expected_tip = road.expected_tip;
    step.message = fmt::format(fmt::runtime(kCommitMessage), written, source_label);
    step.head_ref = road.head_ref;
    // The paths the commit changes, in byte order, and those of them it adds.
    for (const auto& [path, entry] : staged->expected) {
        step.paths.push_back(path);
        if (fresh.files.contains(path)) step.new_paths.push_back(path);
    }
    step.new_folders.assign(fresh.folders.begin(), fresh.folders.end());
    step.expected = std::move(staged->expected);
    step.hooks_path = road.hooks_path;
    step.commit_from = road.commit_from;
    auto commit = run_commit_step(gateway_.without_token(), step);
    if (!commit) return std::unexpected(commit.error());
    return GitDeploySummary{std::move(commit->commit), std::move(results), std::move(commit->notes)};
}

std::expected<GitDeploySummary, GitError> GitDeployOrchestrator::deploy_with_fls(
    const std::filesystem::path& repository, const endpoint::GitBranchRef& branch,
    const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents,
    std::string_view source_label, const domain::CancellationToken& token,
    const std::optional<ComparedTarget>& compared, const std::function<void()>& before_cleanup,
    const ComparedSource& source) const {
    // The deploy's git reads the file system as it is: a repository copied from a machine that folds
    // letter case may say core.ignorecase=true where the file system does not, and git would then stage a
    // file renamed only in letter case as a deletion alone. Where the repository's working tree and the
    // temporary worktrees both lie on file systems known not to fold letter case, every git run of the
    // deploy says so; elsewhere the guarded write refuses another spelling of an existing name.
    if (!reads_file_system_as_is_) {
        std::error_code ignored;
        std::filesystem::create_directories(base_directory_, ignored);
        if (folds_letter_case(repository / ".git") == false && folds_letter_case(base_directory_) == false) {
            const git::GitGateway as_is_gateway = gateway_.with_setting(std::string(kCaseSensitiveFileSystem));
            GitDeployOrchestrator as_is(as_is_gateway, base_directory_, documents_, argument_budget_, file_system_);
            as_is.reads_file_system_as_is_ = true;
            return as_is.deploy_with_fls(repository, branch, rows, fls_documents, source_label, token, compared,
                                         before_cleanup, source);
        }
    }
    const git::GitRepoInspector inspector(gateway_);
    const std::string local_name(branch.local_name());
    // A local branch the deploy moves is read in the same run, where its name passes the rule below.
    const std::optional<std::string> asked_ref =
        !branch.create && !branch.remote && git::branch_name::is_branch_name(local_name)
            ? std::optional<std::string>(fmt::format(fmt::runtime(kLocalRefFormat), local_name))
            : std::nullopt;
    auto asked = inspector.require_repository_asking(repository, repository_questions(asked_ref));
    if (!asked) return std::unexpected(asked.error());
    const std::optional<RepositoryAnswers> answers =
        *asked ? repository_answers(**asked, asked_ref.has_value(), repository) : std::nullopt;
    auto bare = answers ? std::expected<bool, GitError>(answers->bare) : inspector.is_bare(repository);
    if (!bare) return std::unexpected(bare.error());
    if (*bare) return std::unexpected(GitError::command_failed(std::string(kBareSentence)));
    // Every name reaches git as an argument: the rule refuses options and revision syntax before git runs.
    const auto refused = [](std::string_view sentence) {
        return std::unexpected(GitError::command_failed(std::string(sentence)));
    };
    if (!git::branch_name::is_branch_name(local_name)) {
        return refused(branch.create ? git::kInvalidNewBranchSentence : git::kInvalidBranchSentence);
    }
    if (!branch.create && !git::branch_name::is_branch_name(branch.name)) return refused(git::kInvalidBranchSentence);
    if (branch.create && branch.base && !git::branch_name::is_branch_name(*branch.base)) {
        return refused(git::kInvalidBaseSentence);
    }
    if (branch.create) {
        if (auto valid = inspector.verify_branch(repository, local_name, git::BranchRole::New); !valid) {
            return std::unexpected(valid.error());
        }
    }
    // Nothing is written until the lacking content is fetched: a cancel stops the deploy until then.
    if (token.is_cancelled()) return std::unexpected(GitError::command_failed(std::string(kCancelledSentence)));

    auto folders =
        answers ? repository_folders_from(
                      std::pair<std::string_view, std::string_view>(answers->git_dir, answers->common_dir), repository)
                : read_repository_folders(gateway_, repository);
    if (!folders) return std::unexpected(folders.error());
    if (answers) folders->own_view = answers->own_view;
    auto road = choose_road(repository, branch, std::move(*folders), answers ? answers->tip : std::nullopt);
    if (!road) return std::unexpected(road.error());
    auto hooks = answers ? hooks_folder_from(answers->hooks, repository) : hooks_folder(gateway_, repository);
    if (!hooks) return std::unexpected(hooks.error());
    road->hooks_path = std::move(*hooks);
    if (road->start) {
        auto configuration = read_repository_configuration(gateway_, repository);
        auto fetched = configuration ? fetch_lacking_content(gateway_, repository, configuration->remotes, *road->start,
                                                             road->compared_name, road->branch)
                                     : std::unexpected(configuration.error());
        if (!fetched) {
            if (token.is_cancelled()) {
                return std::unexpected(GitError::command_failed(std::string(kCancelledSentence)));
            }
            return std::unexpected(fetched.error());
        }
        road->checkin = std::move(configuration->checkin);
        road->checkin_in_worktrees = configuration->same_in_worktrees;
        road->on_branch = configuration->on_branch;
    }
    // The commit takes the identity the user's own commit on the branch takes: read where HEAD names the branch,
    // which on the worktree road, where the configuration depends on it, is the view made with the worktree.
    const bool branch_view = !road->in_place && road->on_branch;
    if (!branch_view) {
        if (auto identity = check_identity(gateway_, repository, repository); !identity) {
            return std::unexpected(identity.error());
        }
    }
    // From here on the branch is written: a cancel can no longer stop the deploy half-way.
    if (!token.begin_target_change(domain::TargetChange::Unstoppable)) {
        return std::unexpected(GitError::command_failed(std::string(kCancelledSentence)));
    }
    std::string start;
    if (road->start) {
        start = *road->start;
    } else {
        auto root = empty_root(gateway_, repository);
        if (!root) return std::unexpected(failed_step(kWorktreeNotMadeSentence, root.error(), road->branch));
        start = std::move(*root);
    }

    // What a deploy of a server that was stopped left is said, once: a temporary worktree it never removed would stay
    // registered forever, and its locks would refuse every deploy. A working tree that holds changes of it that the
    // branch lacks is not deployed to.
    const StoppedDeploys stopped = settle_stopped_deploys(gateway_.without_token(), road->folders, base_directory_);
    remove_abandoned_holds(base_directory_);
    if (road->in_place && reads_unsettled(stopped, repository, road->branch_ref)) {
        return std::unexpected(GitError::command_failed(stopped.notice));
    }
    // The notice follows the deploy's own words, whatever it ends with.
    const auto with_notice = [&](std::expected<GitDeploySummary, GitError> outcome) {
        if (stopped.notice.empty()) return outcome;
        if (!outcome) {
            return std::expected<GitDeploySummary, GitError>(std::unexpected(
                GitError(outcome.error().kind(), fmt::format("{} {}", outcome.error().message(), stopped.notice))));
        }
        outcome->notes.insert(outcome->notes.begin(), stopped.notice);
        return outcome;
    };
    std::error_code created_error;
    std::filesystem::create_directories(base_directory_, created_error);
    if (created_error) return with_notice(std::unexpected(GitError::file_system(kCreateWorktreeStep, created_error)));
    // The first free name, held for the whole deploy: one that another process holds, or where a folder or a
    // registration whose folder is away already is, is passed over, and nothing of it is touched.
    std::filesystem::path directory;
    std::optional<WorktreeHold> hold;
    for (std::size_t tried = 0; !hold; ++tried) {
        if (tried == kWorktreeNamesTried) {
            return with_notice(std::unexpected(
                GitError::file_system(kCreateWorktreeStep, std::make_error_code(std::errc::file_exists))));
        }
        directory =
            base_directory_ / fmt::format("{}-{}-{}", kWorktreeNamePrefix, ::getpid(), worktree_seq.fetch_add(1));
        auto taken = WorktreeHold::take(directory);
        if (!taken) return with_notice(std::unexpected(GitError::file_system(kCreateWorktreeStep, taken.error())));
        if (!*taken) continue;
        struct stat present {};
        if (::lstat(directory.c_str(), &present) == 0 || errno != ENOENT || registration_of(road->folders, directory)) {
            continue;
        }
        hold.emplace(std::move(**taken));
    }

    // The folder's own bytes: a decoded name would be another folder when it is not UTF-8.
    const std::string directory_text = directory.native();
    // Runs even after a cancel: nothing of the worktree may stay behind, and nothing else is removed.
    const git::GitGateway cleanup = gateway_.without_token();
    const auto clean_up = [&] { remove_deploy_worktree(cleanup, road->folders, directory); };
    // Detached at the commit the deploy checked: no branch moves until the commit step swaps it. Locked
    // from its making, so the deploys know it as theirs. A whole checkout, whatever the repository's
    // sparse-checkout patterns, and no hook of the user's runs there: git runs what it runs as it makes a
    // worktree (its HEAD's update, the checkout, the index's write) with the hooks folder turned off.
    const git::GitGateway making = in_worktree(gateway_);
    auto added = making.execute(repository, {"worktree", "add", "--detach", "--lock", "--reason",
                                             std::string(kWorktreeLockReason), directory_text, start});
    if (!added || added->exit_code != 0) {
        // A git stopped part of the way leaves the worktree behind.
        clean_up();
        if (!added) {
            return with_notice(std::unexpected(
                failed_step(kWorktreeNotMadeSentence, GitError::from_gateway(added.error()), road->branch)));
        }
        // Files of the commit the repository lacks and no promisor remote gave.
        if (git::says_content_not_held(added->stderr_text)) {
            return with_notice(std::unexpected(GitError::branch_content_not_held(road->compared_name, road->branch)));
        }
        return with_notice(std::unexpected(
            failed_step(kWorktreeNotMadeSentence, worktree_add_failure(*added, repository, directory), road->branch)));
    }
    if (branch_view) {
        auto view = make_branch_view(directory, road->folders, road->branch_ref);
        if (!view) {
            clean_up();
            return with_notice(std::unexpected(failed_step(kWorktreeNotMadeSentence, view.error(), road->branch)));
        }
        if (auto identity = check_identity(gateway_, *view, repository); !identity) {
            clean_up();
            return with_notice(std::unexpected(identity.error()));
        }
        road->commit_from = std::move(*view);
    }
    auto outcome = write_and_commit(repository, directory, start, rows, fls_documents, source_label, *road, compared,
                                    source, token);
    if (before_cleanup) before_cleanup();
    clean_up();
    return with_notice(std::move(outcome));
}

}  // namespace ambrel::deployment::git_deploy
