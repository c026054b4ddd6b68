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
#include "deployment/git_deploy/road.hpp"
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

// What one deploy was asked to do, as its caller gave it.
struct Request {
    const std::filesystem::path& repository;
    const endpoint::GitBranchRef& branch;
    const std::vector<domain::ComponentDifference>& rows;
    const FlsDocuments& fls_documents;
    std::string_view source_label;
    const domain::CancellationToken& token;
    const std::optional<ComparedTarget>& compared;
    const ComparedSource& source;
};

// What every stage of one deploy works with: the gateway of its git runs, whose reading of letter case was decided
// before the deploy began, and the orchestrator's own parts.
struct DeployContext {
    git::GitGateway gateway;
    const std::filesystem::path& base_directory;
    const git::ContainerDocuments& documents;
    std::size_t argument_budget;
    const DeployFileSystem& file_system;
};

// The temporary worktree of one deploy: its folder, held by this process for the whole deploy, and where the commit
// is written (the view of the branch made in its git folder; empty: the repository).
struct TemporaryWorktree {
    std::filesystem::path directory;
    WorktreeHold hold;
    std::filesystem::path commit_from;
};

std::unexpected<GitError> cancelled() {
    return std::unexpected(GitError::command_failed(std::string(kCancelledSentence)));
}

// The gateway of every git run of a deploy to `repository`. The deploy's git reads the file system as it is: a
// repository copied from a machine that folds letter case may say core.ignorecase=true where the file system does
// not, and git would then stage a file renamed only in letter case as a deletion alone. Where the repository's
// working tree and the temporary worktrees (below `base_directory`) both lie on file systems known not to fold
// letter case, every git run of the deploy says so; elsewhere the guarded write refuses another spelling of an
// existing name.
git::GitGateway reading_file_systems_as_they_are(const git::GitGateway& gateway,
                                                 const std::filesystem::path& base_directory,
                                                 const std::filesystem::path& repository) {
    std::error_code ignored;
    std::filesystem::create_directories(base_directory, ignored);
    if (folds_letter_case(repository / ".git") == false && folds_letter_case(base_directory) == false) {
        return gateway.with_setting(std::string(kCaseSensitiveFileSystem));
    }
    return gateway;
}

// The request checked before git sees a name of it: a repository (not a bare one), and branch names that are names,
// never options or revision syntax, a new branch's verified by git. Answers what the run that found the repository
// said, where one run could say it.
std::expected<std::optional<RepositoryAnswers>, GitError> check_request(const git::GitGateway& gateway,
                                                                        const Request& request) {
    const std::filesystem::path& repository = request.repository;
    const endpoint::GitBranchRef& branch = request.branch;
    const git::GitRepoInspector inspector(gateway);
    const std::string local_name(branch.local_name());
    // A local branch the deploy moves is read in the same run, where its name passes the rule below.
    const std::optional<std::string> asked_ref =
        !branch.create && !branch.remote && git::branch_name::is_branch_name(local_name)
            ? std::optional<std::string>(fmt::format(fmt::runtime(kLocalRefFormat), local_name))
            : std::nullopt;
    auto asked = inspector.require_repository_asking(repository, repository_questions(asked_ref));
    if (!asked) return std::unexpected(asked.error());
    std::optional<RepositoryAnswers> answers =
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
    if (request.token.is_cancelled()) return cancelled();
    return answers;
}

// Whether the commit is written from a view of the branch made with the temporary worktree: on the worktree road,
// where a setting of the configuration depends on the branch HEAD names.
bool writes_from_branch_view(const Road& road) { return !road.in_place && road.on_branch; }

// The road to the branch (road.hpp), with what the deploy takes along of the repository: its hooks folder, how git
// takes files in there and whether the configuration depends on the branch; the content a partial clone lacks of
// the commit the road builds on is fetched (a cancel stops the deploy until then). A repository without an author
// identity is refused here, where the commit does not depend on the branch HEAD names.
std::expected<Road, GitError> find_road(const git::GitGateway& gateway, const Request& request,
                                        const std::optional<RepositoryAnswers>& answers) {
    const std::filesystem::path& repository = request.repository;
    auto folders =
        answers ? repository_folders_from(
                      std::pair<std::string_view, std::string_view>(answers->git_dir, answers->common_dir), repository)
                : read_repository_folders(gateway, repository);
    if (!folders) return std::unexpected(folders.error());
    if (answers) folders->own_view = answers->own_view;
    auto road =
        choose_road(gateway, repository, request.branch, std::move(*folders), answers ? answers->tip : std::nullopt);
    if (!road) return std::unexpected(road.error());
    auto hooks = answers ? hooks_folder_from(answers->hooks, repository) : hooks_folder(gateway, repository);
    if (!hooks) return std::unexpected(hooks.error());
    road->hooks_path = std::move(*hooks);
    if (road->start) {
        auto configuration = read_repository_configuration(gateway, repository);
        auto fetched = configuration ? fetch_lacking_content(gateway, repository, configuration->remotes, *road->start,
                                                             road->compared_name, road->branch)
                                     : std::unexpected(configuration.error());
        if (!fetched) {
            if (request.token.is_cancelled()) return cancelled();
            return std::unexpected(fetched.error());
        }
        road->checkin = std::move(configuration->checkin);
        road->checkin_in_worktrees = configuration->same_in_worktrees;
        road->on_branch = configuration->on_branch;
    }
    // The commit takes the identity the user's own commit on the branch takes: read where HEAD names the branch,
    // which on the worktree road, where the configuration depends on it, is the view made with the worktree.
    if (!writes_from_branch_view(*road)) {
        if (auto identity = check_identity(gateway, repository, repository); !identity) {
            return std::unexpected(identity.error());
        }
    }
    return road;
}

// The commit the temporary worktree is made at: the road's start, or for a repository's first commit an empty root.
std::expected<std::string, GitError> worktree_start(const git::GitGateway& gateway,
                                                    const std::filesystem::path& repository, const Road& road) {
    if (road.start) return *road.start;
    auto root = empty_root(gateway, repository);
    if (!root) return std::unexpected(failed_step(kWorktreeNotMadeSentence, root.error(), road.branch));
    return std::move(*root);
}

// The temporary worktree, detached at `start`: the first free name below `base_directory`, held for the whole
// deploy (one that another process holds, or where a folder or a registration whose folder is away already is, is
// passed over, and nothing of it is touched), and where the commit is written from. Nothing of a worktree that
// could not be made stays behind.
std::expected<TemporaryWorktree, GitError> make_worktree(const git::GitGateway& gateway,
                                                         const std::filesystem::path& base_directory,
                                                         const std::filesystem::path& repository, const Road& road,
                                                         const std::string& start) {
    std::error_code created_error;
    std::filesystem::create_directories(base_directory, created_error);
    if (created_error) return std::unexpected(GitError::file_system(kCreateWorktreeStep, created_error));
    std::filesystem::path directory;
    std::optional<WorktreeHold> hold;
    for (std::size_t tried = 0; !hold; ++tried) {
        if (tried == kWorktreeNamesTried) {
            return std::unexpected(
                GitError::file_system(kCreateWorktreeStep, std::make_error_code(std::errc::file_exists)));
        }
        directory =
            base_directory / fmt::format("{}-{}-{}", kWorktreeNamePrefix, ::getpid(), worktree_seq.fetch_add(1));
        auto taken = WorktreeHold::take(directory);
        if (!taken) return std::unexpected(GitError::file_system(kCreateWorktreeStep, taken.error()));
        if (!*taken) continue;
        struct stat present {};
        if (::lstat(directory.c_str(), &present) == 0 || errno != ENOENT || registration_of(road.folders, directory)) {
            continue;
        }
        hold.emplace(std::move(**taken));
    }

    // The folder's own bytes: a decoded name would be another folder when it is not UTF-8.
    const std::string directory_text = directory.native();
    // Runs even after a cancel: nothing of the worktree may stay behind, and nothing else is removed.
    const auto clean_up = [&] { remove_deploy_worktree(gateway.without_token(), road.folders, directory); };
    // Detached at the commit the deploy checked: no branch moves until the commit step swaps it. Locked
    // from its making, so the deploys know it as theirs. A whole checkout, whatever the repository's
    // sparse-checkout patterns, and no hook of the user's runs there: git runs what it runs as it makes a
    // worktree (its HEAD's update, the checkout, the index's write) with the hooks folder turned off.
    const git::GitGateway making = in_worktree(gateway);
    auto added = making.execute(repository, {"worktree", "add", "--detach", "--lock", "--reason",
                                             std::string(kWorktreeLockReason), directory_text, start});
    if (!added || added->exit_code != 0) {
        // A git stopped part of the way leaves the worktree behind.
        clean_up();
        if (!added) {
            return std::unexpected(
                failed_step(kWorktreeNotMadeSentence, GitError::from_gateway(added.error()), road.branch));
        }
        // Files of the commit the repository lacks and no promisor remote gave.
        if (git::says_content_not_held(added->stderr_text)) {
            return std::unexpected(GitError::branch_content_not_held(road.compared_name, road.branch));
        }
        return std::unexpected(
            failed_step(kWorktreeNotMadeSentence, worktree_add_failure(*added, repository, directory), road.branch));
    }
    TemporaryWorktree made{directory, std::move(*hold), {}};
    if (writes_from_branch_view(road)) {
        auto view = make_branch_view(made.directory, road.folders, road.branch_ref);
        if (!view) {
            clean_up();
            return std::unexpected(failed_step(kWorktreeNotMadeSentence, view.error(), road.branch));
        }
        if (auto identity = check_identity(gateway, *view, repository); !identity) {
            clean_up();
            return std::unexpected(identity.error());
        }
        made.commit_from = std::move(*view);
    }
    return made;
}

// The notice of what deploys that were stopped left follows the deploy's own words, whatever it ends with.
std::expected<GitDeploySummary, GitError> with_notice(const std::string& notice,
                                                      std::expected<GitDeploySummary, GitError> outcome) {
    if (notice.empty()) return outcome;
    if (!outcome) {
        return std::unexpected(
            GitError(outcome.error().kind(), fmt::format("{} {}", outcome.error().message(), notice)));
    }
    outcome->notes.insert(outcome->notes.begin(), notice);
    return outcome;
}

// Plans, checks and writes the deploy in the temporary worktree made at `worktree_start`, then runs the commit step.
std::expected<GitDeploySummary, GitError> write_and_commit(const DeployContext& deploy, const Request& request,
                                                           const Road& road, const TemporaryWorktree& made,
                                                           const std::string& worktree_start) {
    const std::filesystem::path& repository = request.repository;
    const std::filesystem::path& worktree = made.directory;
    const std::optional<ComparedTarget>& compared = request.compared;
    // Every git the deploy runs in the worktree runs none of the user's hooks.
    const git::GitGateway whole_checkout = in_worktree(deploy.gateway);
    DestinationFolders target_folders(worktree);
    const PlanContext context{deploy.gateway,
                              deploy.documents,
                              deploy.file_system,
                              repository,
                              worktree,
                              road.branch,
                              PlacesSource{repository, road.start, road.in_place},
                              target_folders};
    auto plan = plan_deploy(context, request.rows, request.fls_documents);
    if (!plan) return std::unexpected(plan.error());

    // A branch that moved since the compare explains a plan left with nothing to write as well.
    if (compared) {
        if (auto refused = refuse_changed_on_road(deploy.gateway, repository, road, compared->commit, *plan,
                                                  deploy.argument_budget);
            !refused) {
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
    const git::GitGateway looking = only_looking(deploy.gateway);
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
    const std::set<std::string> from_source = executable_in_source(actions, plan->package_directories, request.source);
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
    auto written_files = write_actions(deploy.file_system, worktree, actions, road.branch, target_folders);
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
    if (request.token.is_cancelled()) return cancelled();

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
    step.message = fmt::format(fmt::runtime(kCommitMessage), written, request.source_label);
    step.head_ref = road.head_ref;
    // The paths the commit changes, in byte order, and those of them it adds.
    for (const auto& [path, entry] : staged->expected) {
        step.paths.push_back(path);
        if (fresh.files.contains(path)) step.new_paths.push_back(path);
    }
    step.new_folders.assign(fresh.folders.begin(), fresh.folders.end());
    step.expected = std::move(staged->expected);
    step.hooks_path = road.hooks_path;
    step.commit_from = made.commit_from;
    auto commit = run_commit_step(deploy.gateway.without_token(), step);
    if (!commit) return std::unexpected(commit.error());
    return GitDeploySummary{std::move(commit->commit), std::move(results), std::move(commit->notes)};
}

// Makes the temporary worktree, deploys there and removes it.
std::expected<GitDeploySummary, GitError> deploy_in_worktree(const DeployContext& deploy, const Request& request,
                                                             const Road& road, const std::string& start,
                                                             const std::function<void()>& before_cleanup) {
    auto worktree = make_worktree(deploy.gateway, deploy.base_directory, request.repository, road, start);
    if (!worktree) return std::unexpected(worktree.error());
    auto outcome = write_and_commit(deploy, request, road, *worktree, start);
    if (before_cleanup) before_cleanup();
    // Runs even after a cancel: nothing of the worktree may stay behind, and nothing else is removed.
    remove_deploy_worktree(deploy.gateway.without_token(), road.folders, worktree->directory);
    return outcome;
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
    return git_deploy::local_branch_exists(gateway_, repository, name);
}

std::expected<GitDeploySummary, GitError> GitDeployOrchestrator::deploy_with_fls(
    const std::filesystem::path& repository, const endpoint::GitBranchRef& branch,
    const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents,
    std::string_view source_label, const domain::CancellationToken& token,
    const std::optional<ComparedTarget>& compared, const std::function<void()>& before_cleanup,
    const ComparedSource& source) const {
    const Request request{repository, branch, rows, fls_documents, source_label, token, compared, source};
    const DeployContext deploy{reading_file_systems_as_they_are(gateway_, base_directory_, repository), base_directory_,
                               documents_, argument_budget_, *file_system_};
    auto answers = check_request(deploy.gateway, request);
    if (!answers) return std::unexpected(answers.error());
    auto road = find_road(deploy.gateway, request, *answers);
    if (!road) return std::unexpected(road.error());
    // From here on the branch is written: a cancel can no longer stop the deploy half-way.
    if (!token.begin_target_change(domain::TargetChange::Unstoppable)) return cancelled();
    auto start = worktree_start(deploy.gateway, repository, *road);
    if (!start) return std::unexpected(start.error());

    // What a deploy of a server that was stopped left is said, once: a temporary worktree it never removed would stay
    // registered forever, and its locks would refuse every deploy. A working tree that holds changes of it that the
    // branch lacks is not deployed to.
    const StoppedDeploys stopped =
        settle_stopped_deploys(deploy.gateway.without_token(), road->folders, base_directory_);
    remove_abandoned_holds(base_directory_);
    if (road->in_place && reads_unsettled(stopped, repository, road->branch_ref)) {
        return std::unexpected(GitError::command_failed(stopped.notice));
    }
    return with_notice(stopped.notice, deploy_in_worktree(deploy, request, *road, *start, before_cleanup));
}

}  // namespace ambrel::deployment::git_deploy
