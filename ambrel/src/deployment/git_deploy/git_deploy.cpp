#include "deployment/git_deploy/git_deploy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <iterator>
#include <set>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/commit_context.hpp"
#include "deployment/git_deploy/commit_step.hpp"
#include "deployment/git_deploy/fast_forward.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/guards.hpp"
#include "deployment/git_deploy/planner.hpp"
#include "deployment/git_deploy/private_index.hpp"
#include "deployment/git_deploy/road.hpp"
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

constexpr std::string_view kCommitMessage = "Quillary: {} component(s) from {}";
constexpr std::string_view kBareSentence = "A bare repository cannot be a deployment target.";
constexpr std::string_view kCancelledSentence = "The deployment was cancelled.";
constexpr std::string_view kNothingToCommitSentence = "The deployment produced no files to commit.";
// The key of a setting included only where HEAD names a branch, as `git config` lists it.
constexpr std::string_view kOnBranchCondition = "includeif.onbranch:";
// The hooks folder as git printed it, when it is not UTF-8 and not found below the repository.
constexpr std::string_view kHooksNotUtf8Sentence =
    "git names the repository's hooks folder {}, a path that is not UTF-8 text, which this deploy could not find.";
// For a file system that does not fold letter case, whatever the repository's configuration says.
constexpr std::string_view kCaseSensitiveFileSystem = "core.ignorecase=false";

// The hooks folder the user's own commands use, as an absolute path: a relative core.hooksPath is
// relative to the top of the working tree, where git runs hooks, and the deploy's ref updates may run
// in another folder.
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

// The keys of a setting that depends on the branch HEAD names.
constexpr std::string_view kOnBranchKeys = "^includeif\\.onbranch:.+$";

// What the deploy reads of the repository's configuration, in one run: its promisor remotes, how git takes
// files in there (none where git could not read it: the look at the working tree reads it again, and says
// why), and whether a setting depends on the branch HEAD names (an includeIf "onbranch:").
struct RepositoryConfiguration {
    std::vector<git::PromisorRemote> remotes;
    std::optional<git::checkin::Configuration> checkin;
    bool on_branch = false;
};

std::expected<RepositoryConfiguration, GitError> read_repository_configuration(
    const git::GitGateway& gateway, const std::filesystem::path& repository) {
    const std::string keys =
        fmt::format("{}|{}|{}", git::promisor::kPromisorKeys, git::checkin::kCheckinKeys, kOnBranchKeys);
    auto output = gateway.execute(repository, {"config", "-z", "--get-regexp", keys});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    auto checkin = git::checkin::configuration_from(*output, repository);
    RepositoryConfiguration configuration{git::promisor::remotes_from(*output),
                                          checkin ? std::optional(std::move(*checkin)) : std::nullopt, false};
    // "{key} LF {value} NUL", or "{key} NUL" for a key given without a value.
    for (const std::string_view piece : nul_pieces(output->stdout_text)) {
        if (piece.substr(0, piece.find('\n')).starts_with(kOnBranchCondition)) configuration.on_branch = true;
    }
    return configuration;
}

// The files, links and folders of `commit` that a partial clone lacks, fetched in one batch from its promisor
// `remotes` before the deploy reads the commit (its documents, and the entries its private index takes files in
// beside), as the user's own checkout would fetch them:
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
    // Where its private folders go (deploy_base): known once the repository's folders are.
    std::filesystem::path base_directory;
    const git::ContainerDocuments& documents;
    std::size_t argument_budget;
};

std::unexpected<GitError> cancelled() {
    return std::unexpected(GitError::command_failed(std::string(kCancelledSentence)));
}

// The gateway of every git run of a deploy to `repository`. The deploy's git reads the file system as it is: a
// repository copied from a machine that folds letter case may say core.ignorecase=true where the file system does
// not, and git would then stage a file renamed only in letter case as a deletion alone. Where the repository's
// working tree and the deploy's private folders (below `base_directory`) both lie on file systems known not to
// fold letter case, every git run of the deploy says so; elsewhere the plan refuses another spelling of an
// existing name.
git::GitGateway reading_file_systems_as_they_are(const git::GitGateway& gateway,
                                                 const std::filesystem::path& base_directory,
                                                 const std::filesystem::path& repository) {
    // The folder itself, or the nearest folder above it that exists: nothing is made for the look.
    std::filesystem::path probed = base_directory;
    std::error_code ignored;
    while (probed.has_relative_path() && !std::filesystem::exists(probed, ignored)) probed = probed.parent_path();
    if (folds_letter_case(repository / ".git") == false && folds_letter_case(probed) == false) {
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

// The road to the branch (road.hpp), with what the deploy takes along of the repository: its hooks folder, how git
// takes files in there and whether the configuration depends on the branch; the content a partial clone lacks of
// the commit the road builds on is fetched (a cancel stops the deploy until then). For a local branch that is its
// own ref, whose commit the run that found the repository read, the road's questions do not wait on one another:
// whether git takes the name, the working trees, the configuration, and whether git has an author identity in the
// repository's git folder (`identity`, for the commit's context), asked side by side and each answer then taken up
// in its turn, as where they are asked one after another.
std::expected<Road, GitError> find_road(const git::GitGateway& gateway, const Request& request,
                                        const std::optional<RepositoryAnswers>& answers,
                                        std::optional<IdentityAnswer>& identity) {
    const std::filesystem::path& repository = request.repository;
    auto folders =
        answers ? repository_folders_from(
                      std::pair<std::string_view, std::string_view>(answers->git_dir, answers->common_dir), repository)
                : read_repository_folders(gateway, repository);
    if (!folders) return std::unexpected(folders.error());
    if (answers) folders->own_view = answers->own_view;
    const std::optional<std::pair<std::string, std::string>> asked_tip = answers ? answers->tip : std::nullopt;
    EarlyAnswers early;
    std::optional<std::expected<RepositoryConfiguration, GitError>> early_configuration;
    if (is_own_tip(asked_tip, fmt::format(fmt::runtime(kLocalRefFormat), request.branch.local_name()))) {
        const git::GitRepoInspector inspector(gateway);
        // Two threads of questions: the road's, and what the commit takes along.
        const std::function<void()> questions[] = {
            [&] {
                early.valid_name = inspector.is_valid_branch_name(repository, request.branch.name);
                early.worktrees = list_worktrees(gateway, *folders);
            },
            [&] {
                early_configuration = read_repository_configuration(gateway, repository);
                identity = CommitContext::ask_identity(gateway, folders->git_dir, repository);
            }};
        concurrency::side_by_side(questions);
    }
    auto road = choose_road(gateway, repository, request.branch, std::move(*folders), asked_tip, std::move(early));
    if (!road) return std::unexpected(road.error());
    auto hooks = answers ? hooks_folder_from(answers->hooks, repository) : hooks_folder(gateway, repository);
    if (!hooks) return std::unexpected(hooks.error());
    road->hooks_path = std::move(*hooks);
    if (road->start) {
        auto configuration =
            early_configuration ? std::move(*early_configuration) : read_repository_configuration(gateway, repository);
        auto fetched = configuration ? fetch_lacking_content(gateway, repository, configuration->remotes, *road->start,
                                                             road->compared_name, road->branch)
                                     : std::unexpected(configuration.error());
        if (!fetched) {
            if (request.token.is_cancelled()) return cancelled();
            return std::unexpected(fetched.error());
        }
        road->checkin = std::move(configuration->checkin);
        road->on_branch = configuration->on_branch;
    }
    return road;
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

// The files the writes add (none in the commit the deploy builds on), and the rules that say which of them git
// ignores: the .gitignore files of that commit in every folder on their way, and those among the writes.
struct NewFiles {
    std::set<std::string> files;
    std::map<std::string, std::string> rules;
};

NewFiles new_files_of(const Plan& plan, const std::vector<Action>& actions, const git::GitContentReader* start_files) {
    constexpr std::string_view kGitignoreName = ".gitignore";
    NewFiles found;
    std::set<std::string> folders{std::string()};
    for (const Action& action : actions) {
        const auto* write = std::get_if<WriteFile>(&action);
        if (write == nullptr) continue;
        const std::size_t slash = write->path.rfind('/');
        if (std::string_view(write->path).substr(slash == std::string::npos ? 0 : slash + 1) == kGitignoreName) {
            found.rules[write->path] = std::string(write->text());
        }
        const auto start = plan.start_entries.find(write->path);
        if (start != plan.start_entries.end() && start->second) continue;
        found.files.insert(write->path);
        for (std::string_view folder = write->path; folder.find('/') != std::string_view::npos;) {
            folder = folder.substr(0, folder.rfind('/'));
            if (!folders.emplace(folder).second) break;
        }
    }
    if (found.files.empty() || start_files == nullptr) return found;
    for (const std::string& folder : folders) {
        const std::string rules =
            folder.empty() ? std::string(kGitignoreName) : folder + "/" + std::string(kGitignoreName);
        if (found.rules.contains(rules)) continue;
        if (auto text = start_files->read_file(rules)) found.rules.emplace(rules, std::move(*text));
    }
    return found;
}

// The first of `fresh` that git ignores in `directory` (a working tree the user's files are in), or, without one,
// by the commit's own rules and the deploy's (written into a folder of the private index's for the question
// alone): kIgnoredDestinationSentence where a file the working tree holds is there, else
// kIgnoredNewDestinationSentence. git would refuse to add such a file.
std::expected<void, GitError> refuse_ignored(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                             const std::optional<std::filesystem::path>& directory,
                                             const NewFiles& fresh, const PrivateIndex& index) {
    if (fresh.files.empty()) return {};
    std::filesystem::path asked_in;
    git::GitGateway asking = only_looking(gateway);
    if (directory) {
        asked_in = *directory;
    } else {
        asked_in = index.beside("rules");
        std::error_code made;
        std::filesystem::create_directories(asked_in, made);
        if (made) return std::unexpected(GitError::file_system("Could not make the deploy's index", made));
        for (const auto& [path, text] : fresh.rules) {
            if (const std::error_code error = platform_fs::below::replace_file(asked_in, path, text, 0666)) {
                return std::unexpected(GitError::file_system("Could not make the deploy's index", error));
            }
        }
        asking = index.over(index.beside("rules-index")).with_environment("GIT_WORK_TREE", asked_in.native());
    }
    auto ignored = ignored_paths(asking, repository, asked_in, fresh.files, IndexRead::No);
    if (!ignored) return std::unexpected(ignored.error());
    if (ignored->empty()) return {};
    const std::string& first = *ignored->begin();
    auto kind = directory ? platform_fs::below::entry_kind(*directory, first)
                          : std::expected<EntryKind, std::error_code>(EntryKind::Missing);
    const bool existing = kind && *kind != EntryKind::Missing;
    return std::unexpected(GitError::command_failed(fmt::format(
        fmt::runtime(existing ? kIgnoredDestinationSentence : kIgnoredNewDestinationSentence),
        diagnostics::sanitize::replace_control_characters(first), endpoint::repo_directory_name(repository))));
}

// Plans, checks and stages the deploy in its private index, then runs the commit step.
std::expected<GitDeploySummary, GitError> plan_and_commit(const DeployContext& deploy, const Request& request,
                                                          const Road& road, const CommitContext& commit_context) {
    const std::filesystem::path& repository = request.repository;
    const std::optional<ComparedTarget>& compared = request.compared;
    // The files of the commit the deploy builds on, read from git's objects: nothing is checked out.
    std::optional<git::GitContentReader> start_files;
    if (road.start) start_files.emplace(deploy.gateway, repository, *road.start, road.branch);
    const PlanContext context{deploy.gateway,
                              deploy.documents,
                              repository,
                              road.branch,
                              PlacesSource{repository, road.start, road.in_place},
                              start_files ? &*start_files : nullptr};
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
    const std::vector<Action> actions = actions_without(std::move(plan->actions), guarded);
    auto index = PrivateIndex::make(deploy.gateway, deploy.base_directory, repository, commit_context.git_dir());
    if (!index) return std::unexpected(index.error());
    // git would refuse to add a new file that it ignores: refused before anything is staged, by the branch's own
    // rules and the deploy's, and in place in the user's working tree, which then receives the files. A path the
    // commit holds is tracked, never an ignored file, so only the new ones are asked about.
    const NewFiles fresh = new_files_of(*plan, actions, context.start_files);
    if (road.in_place) {
        if (auto refused = refuse_ignored(deploy.gateway, repository, repository, fresh, *index); !refused) {
            return std::unexpected(refused.error());
        }
    }
    if (auto refused = refuse_ignored(commit_context.gateway(deploy.gateway), repository, std::nullopt, fresh, *index);
        !refused) {
        return std::unexpected(refused.error());
    }

    // How git takes files in where the user's own commit on the branch is made, every filter driver turned off.
    auto configuration = road.checkin && commit_context.git_dir() == road.folders.git_dir
                             ? std::expected<git::checkin::Configuration, GitError>(*road.checkin)
                             : git::checkin::read_configuration(commit_context.gateway(deploy.gateway), repository);
    if (!configuration)
        return std::unexpected(failed_step(kCommitNotWrittenSentence, configuration.error(), road.branch));
    auto filters_off = filters_off_settings(*configuration, road.branch);
    if (!filters_off) return std::unexpected(std::move(filters_off.error()));
    index->add_settings(*filters_off);
    auto staged =
        stage_plan(*index, road.branch,
                   ToStage{*plan, guarded, actions, request.source, road.start, road.compared_name}, *configuration);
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
    step.index = &*index;
    const git::GitGateway committing = commit_context.gateway(deploy.gateway.without_token());
    step.context = &committing;
    step.branch = road.branch;
    step.branch_ref = road.branch_ref;
    step.read_as = road.compared_name;
    step.start = road.start.value_or(std::string(kEmptyTree));
    step.first_commit = !road.start.has_value();
    step.expected_tip = road.expected_tip;
    step.message = fmt::format(fmt::runtime(kCommitMessage), written, request.source_label);
    step.head_ref = road.head_ref;
    // The paths the commit changes, in byte order, and those of them it adds.
    for (const auto& [path, entry] : staged->expected) {
        step.paths.push_back(path);
        if (fresh.files.contains(path)) step.new_paths.push_back(path);
    }
    for (const std::string& folder : plan->new_folders) {
        if (std::ranges::any_of(step.new_paths, [&](const std::string& path) {
                return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
            })) {
            step.new_folders.push_back(folder);
        }
    }
    step.expected = std::move(staged->expected);
    step.tree = std::move(staged->tree);
    step.tree_changes = std::move(staged->tree_changes);
    step.hooks_path = road.hooks_path;
    auto commit = run_commit_step(deploy.gateway.without_token(), std::move(step));
    if (!commit) return std::unexpected(commit.error());
    return GitDeploySummary{std::move(commit->commit), std::move(results), std::move(commit->notes)};
}

}  // namespace

GitDeployOrchestrator::GitDeployOrchestrator(const git::GitGateway& gateway, std::filesystem::path base_directory,
                                             const git::ContainerDocuments& documents, std::size_t argument_budget)
    : gateway_(gateway),
      base_directory_(std::move(base_directory)),
      documents_(documents),
      argument_budget_(std::max<std::size_t>(argument_budget, 1)) {}

std::expected<bool, GitError> GitDeployOrchestrator::local_branch_exists(const std::filesystem::path& repository,
                                                                         std::string_view name) const {
    return git_deploy::local_branch_exists(gateway_, repository, name);
}

std::expected<GitDeploySummary, GitError> GitDeployOrchestrator::deploy_with_fls(
    const std::filesystem::path& repository, const endpoint::GitBranchRef& branch,
    const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents,
    std::string_view source_label, const domain::CancellationToken& token,
    const std::optional<ComparedTarget>& compared, const ComparedSource& source) const {
    const Request request{repository, branch, rows, fls_documents, source_label, token, compared, source};
    DeployContext deploy{reading_file_systems_as_they_are(gateway_, base_directory_, repository), base_directory_,
                         documents_, argument_budget_};
    auto answers = check_request(deploy.gateway, request);
    if (!answers) return std::unexpected(answers.error());
    std::optional<IdentityAnswer> identity;
    auto road = find_road(deploy.gateway, request, *answers, identity);
    if (!road) return std::unexpected(road.error());
    deploy.base_directory = deploy_base(base_directory_, road->folders);
    // Where git reads the configuration of the user's own commit on the branch: a repository without an author
    // identity there is refused before anything is written.
    auto commit_context =
        CommitContext::make(deploy.gateway, road->folders, road->branch_ref, road->in_place, road->on_branch);
    if (!commit_context) return std::unexpected(commit_context.error());
    if (auto held = commit_context->check_identity(deploy.gateway, repository, identity ? &*identity : nullptr);
        !held) {
        return std::unexpected(held.error());
    }
    // From here on the branch is written: a cancel can no longer stop the deploy half-way.
    if (!token.begin_target_change(domain::TargetChange::Unstoppable)) return cancelled();

    // What a deploy of a server that was stopped left is said, once: its locks would refuse every deploy. A working
    // tree that holds changes of it that the branch lacks is not deployed to.
    const StoppedDeploys stopped =
        settle_stopped_deploys(deploy.gateway.without_token(), road->folders, deploy.base_directory);
    if (road->in_place && reads_unsettled(stopped, repository, road->branch_ref)) {
        return std::unexpected(GitError::command_failed(stopped.notice));
    }
    return with_notice(stopped.notice, plan_and_commit(deploy, request, *road, *commit_context));
}

}  // namespace ambrel::deployment::git_deploy
