#include "deployment/git_deploy/guards.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/private_index.hpp"
#include "diagnostics/sanitize.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/checkin_attributes.hpp"
#include "git/submodules.hpp"
#include "platform_fs/below.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

// The exit status of "check-ignore" when none of the paths is ignored.
constexpr std::int32_t kCheckIgnoreNoneIgnored = 1;
// How git/checkin.hpp names a clean filter it does not run, before the driver's name.
constexpr std::string_view kCleanFilterWords = "clean filter ";
// Where the workspace holds an object's files, and the ending of its definition's name.
constexpr std::string_view kObjectDefinitionSuffix = ".object-meta.xml";

bool below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool below_any(std::string_view path, const std::vector<std::string>& folders) {
    return std::ranges::any_of(folders, [&](const std::string& folder) { return below(path, folder); });
}

// The plan's file places (its destinations and the project file included) and folder places.
std::pair<std::vector<std::string>, std::vector<std::string>> files_and_folders(const Plan& plan) {
    std::set<std::string> files = plan.staged;
    // The project file decided where every component goes.
    files.emplace(kProjectFile);
    std::vector<std::string> folders;
    for (const Place& place : plan.places) {
        if (place.folder) {
            folders.push_back(place.path);
        } else {
            files.insert(place.path);
        }
    }
    return {std::vector<std::string>(files.begin(), files.end()), std::move(folders)};
}

// The folders below which `commit` holds a file that is part of a component: one the target's
// .forceignore excludes keeps no folder.
std::expected<std::set<std::string>, GitError> existing_folders(const git::GitGateway& gateway,
                                                                const std::filesystem::path& repository,
                                                                const std::optional<std::string>& commit,
                                                                const std::vector<std::string>& folders,
                                                                const git::ForceIgnore& ignore, std::size_t budget) {
    std::set<std::string> existing;
    if (!commit || folders.empty()) return existing;
    std::vector<std::string> listed;
    git::ForceIgnore::FolderVerdicts verdicts;
    auto run = run_in_batches(gateway, repository, repository,
                              {"ls-tree", "-r", "--name-only", "-z", "--full-tree", *commit, "--"}, folders, budget,
                              [&](const git::GitCommandOutput& output) {
                                  for (std::string& path : nul_pieces(output.stdout_text)) {
                                      if (!ignore.denies(path, verdicts)) listed.push_back(std::move(path));
                                  }
                              });
    if (!run) return std::unexpected(run.error());
    for (const std::string& folder : folders) {
        if (std::ranges::any_of(listed, [&](const std::string& path) { return below(path, folder); })) {
            existing.insert(folder);
        }
    }
    return existing;
}

// One entry of "status --porcelain=v1 -z": its two status letters, its path and, for a rename or a
// copy, the path it came from.
struct StatusEntry {
    char index = ' ';
    char worktree = ' ';
    std::string path;
    std::optional<std::string> from;
};

std::vector<StatusEntry> status_entries(std::string_view output) {
    std::vector<std::string_view> pieces;
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        pieces.push_back(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    }
    std::vector<StatusEntry> entries;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view entry = pieces[i];
        if (entry.size() < 4) continue;
        StatusEntry parsed{entry[0], entry[1], std::string(entry.substr(3)), std::nullopt};
        if ((entry[0] == 'R' || entry[0] == 'C') && i + 1 < pieces.size()) parsed.from = std::string(pieces[++i]);
        entries.push_back(std::move(parsed));
    }
    return entries;
}

// Whether a repository path is a file of one of the plan's components in a place other than those the
// plan looked at, wherever it lies below a package directory of the target: a second place of the
// component. A file below a folder the plan looked at (a bundle's, an object's) follows that folder's
// rules.
bool elsewhere_in_plan(std::string_view path, const Plan& plan, const std::vector<std::string>& folders) {
    if (plan.components.empty() || below_any(path, folders)) return false;
    const auto component = component_path_of(path, plan.package_directories);
    return component && names_asked_component(*component, plan.components) && !plan.ignore.denies(path);
}

// Whether a component's file taken away below a folder the plan looked at changes what the deploy would
// do: below a bundle's folder any does (the bundle is written whole); below an object's folder only the
// object's definition or a file the plan writes or removes, since the deploy brings back no other file of
// the object.
bool removal_counts(const std::string& path, const Plan& plan) {
    if (plan.staged.contains(path)) return true;
    const auto component = component_path_of(path, plan.package_directories);
    if (!component || !component->starts_with(kObjectsFolder)) return true;
    const std::string_view rest = std::string_view(*component).substr(kObjectsFolder.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return true;
    return rest.substr(slash + 1) == fmt::format("{}{}", rest.substr(0, slash), kObjectDefinitionSuffix);
}

// The pathspecs of the places the guards look at in the working tree: the project file, the package
// directories and the files looked at outside them (the .forceignore files above them), after "--".
std::vector<std::string> guarded_pathspecs(const Plan& plan, const std::set<std::string>& files) {
    std::vector<std::string> pathspecs{"--", std::string(kProjectFile)};
    pathspecs.insert(pathspecs.end(), plan.package_directories.begin(), plan.package_directories.end());
    for (const std::string& file : files) {
        if (file != kProjectFile && !below_any(file, plan.package_directories)) pathspecs.push_back(file);
    }
    return pathspecs;
}

// Whether an untracked file at `path`, below a folder the plan looked at, is part of a bundle the compare
// read: a file of a bundle's folder that the rules keep (an object's folder holds components of its own).
bool untracked_counts(const std::string& path, const Plan& plan) {
    const auto component = component_path_of(path, plan.package_directories);
    return component && !component->starts_with(kObjectsFolder) && !plan.ignore.denies(path);
}

// Why the checked-out branch's working tree refuses the deploy: the places with uncommitted changes (the
// files it would change, then those it reads), the files git ignores that it reads, with the command that
// tracks them, then the marked files by their mark, each with the command that clears it.
std::string working_tree_refusal(const std::vector<std::string>& dirty, const std::vector<std::string>& ignored,
                                 const std::vector<MarkedFile>& marked, const std::set<std::string>& staged) {
    std::vector<std::string> sentences;
    const auto written = [&](const std::string& path) { return staged.contains(path); };
    for (const bool writes : {true, false}) {
        std::vector<std::string> paths;
        for (const std::string& path : dirty) {
            if (written(path) == writes) paths.push_back(path);
        }
        if (paths.empty()) continue;
        sentences.push_back(fmt::format(fmt::runtime(writes ? kDirtyDestinationsSentence : kDirtyReadPlacesSentence),
                                        diagnostics::sanitize::refused_directory_list(paths)));
    }
    if (!ignored.empty()) {
        sentences.push_back(fmt::format(fmt::runtime(kIgnoredReadFilesSentence),
                                        diagnostics::sanitize::refused_directory_list(ignored), shell_words(ignored)));
    }
    const std::pair<std::string_view, bool MarkedFile::*> marks[] = {
        {"skip-worktree", &MarkedFile::skip_worktree},
        {"assume-unchanged", &MarkedFile::assume_unchanged},
    };
    for (const auto& [mark, carries] : marks) {
        for (const bool writes : {true, false}) {
            std::vector<std::string> paths;
            for (const MarkedFile& file : marked) {
                if (file.*carries && written(file.path) == writes) paths.push_back(file.path);
            }
            if (paths.empty()) continue;
            sentences.push_back(
                fmt::format(fmt::runtime(writes ? kMarkedDestinationsSentence : kMarkedReadPlacesSentence), mark,
                            diagnostics::sanitize::refused_directory_list(paths), mark, shell_words(paths)));
        }
    }
    return fmt::format("{}", fmt::join(sentences, " "));
}

}  // namespace

std::expected<std::vector<std::string>, GitError> changed_since_compare(const git::GitGateway& gateway,
                                                                        const std::filesystem::path& repository,
                                                                        const std::optional<std::string>& compared,
                                                                        const std::optional<std::string>& current,
                                                                        const Plan& plan, std::size_t budget) {
    if (compared == current) return std::vector<std::string>{};
    auto [files, folders] = files_and_folders(plan);
    std::vector<std::string> leading;
    if (compared && current) {
        leading = {"diff-tree", "-r", "--name-only", "-z", "--no-renames", *compared, *current, "--"};
    } else {
        leading = {"ls-tree", "-r", "--name-only", "-z", "--full-tree", current ? *current : *compared, "--"};
    }
    std::set<std::string> changed;
    auto listed = run_in_batches(gateway, repository, repository, leading, files, budget,
                                 [&](const git::GitCommandOutput& output) {
                                     for (std::string& path : nul_pieces(output.stdout_text))
                                         changed.insert(std::move(path));
                                 });
    if (!listed) return std::unexpected(listed.error());
    // A component of the plan that came, went or changed anywhere else in a package directory.
    if (!plan.components.empty() && !plan.package_directories.empty()) {
        auto elsewhere = run_in_batches(gateway, repository, repository, leading, plan.package_directories, budget,
                                        [&](const git::GitCommandOutput& output) {
                                            for (std::string& path : nul_pieces(output.stdout_text)) {
                                                if (elsewhere_in_plan(path, plan, folders))
                                                    changed.insert(std::move(path));
                                            }
                                        });
        if (!elsewhere) return std::unexpected(elsewhere.error());
    }
    // A folder counts when it came or went, judged by the files that are part of a component: a file
    // changed inside a folder that stays is no other place.
    auto before = existing_folders(gateway, repository, compared, folders, plan.ignore, budget);
    if (!before) return std::unexpected(before.error());
    auto after = existing_folders(gateway, repository, current, folders, plan.ignore, budget);
    if (!after) return std::unexpected(after.error());
    std::ranges::set_symmetric_difference(*before, *after, std::inserter(changed, changed.end()));
    // A component's file taken away below a folder the plan looked at: the deploy would bring it back.
    if (compared && current && !folders.empty()) {
        git::ForceIgnore::FolderVerdicts verdicts;
        auto removed = run_in_batches(
            gateway, repository, repository,
            {"diff-tree", "-r", "--name-only", "-z", "--no-renames", "--diff-filter=D", *compared, *current, "--"},
            folders, budget, [&](const git::GitCommandOutput& output) {
                for (std::string& path : nul_pieces(output.stdout_text)) {
                    if (!plan.ignore.denies(path, verdicts) && removal_counts(path, plan))
                        changed.insert(std::move(path));
                }
            });
        if (!removed) return std::unexpected(removed.error());
    }
    return std::vector<std::string>(changed.begin(), changed.end());
}

std::expected<UncommittedChanges, GitError> uncommitted_changes(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const Plan& plan,
    const std::optional<git::checkin::Configuration>& known) {
    const auto [file_list, folders] = files_and_folders(plan);
    const std::set<std::string> files(file_list.begin(), file_list.end());
    std::vector<std::string> args{"status", "--porcelain=v1", "-z", "--untracked-files=all"};
    const std::vector<std::string> pathspecs = guarded_pathspecs(plan, files);
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
    // git status re-hashes a file its stat data cannot tell (a racily clean one, just checked out): through
    // no filter of the repository, as the compare judged it.
    auto configuration = known ? std::expected<git::checkin::Configuration, GitError>(*known)
                               : git::checkin::read_configuration(gateway, repository);
    if (!configuration) return std::unexpected(std::move(configuration.error()));
    auto filters_off = filters_off_settings(*configuration, endpoint::repo_directory_name(repository));
    if (!filters_off) return std::unexpected(std::move(filters_off.error()));
    const git::GitGateway looking = with_settings(gateway, *filters_off);
    auto status = looking.execute(repository, args);
    if (!status) return std::unexpected(GitError::from_gateway(status.error()));
    if (status->exit_code != 0) return std::unexpected(command_failed(*status, repository, repository));
    std::set<std::string> dirty;
    // Tracked files git calls modified in the working tree alone, which only their clean filter may tell
    // from files merely touched.
    std::set<std::string> touched;
    for (const StatusEntry& entry : status_entries(status->stdout_text)) {
        const bool deleted = entry.index == 'D' || entry.worktree == 'D';
        // An entry only the index holds (added, or the far end of a rename or copy, not committed; an
        // intent-to-add entry, " A", which `git commit -a` takes in) is the user's as an untracked file is:
        // their next commit takes it in beside what the deploy writes.
        const bool untracked = entry.index == '?' || entry.index == 'A' || entry.index == 'R' || entry.index == 'C' ||
                               entry.worktree == 'A';
        if (files.contains(entry.path) ||
            (deleted && below_any(entry.path, folders) && removal_counts(entry.path, plan)) ||
            (untracked && below_any(entry.path, folders) && untracked_counts(entry.path, plan)) ||
            elsewhere_in_plan(entry.path, plan, folders)) {
            if (entry.index == ' ' && entry.worktree == 'M' && !configuration->filters.empty()) {
                touched.insert(entry.path);
            } else {
                dirty.insert(entry.path);
            }
        }
        // A rename takes its file away from where it was.
        if (entry.from &&
            (files.contains(*entry.from) || (below_any(*entry.from, folders) && removal_counts(*entry.from, plan)) ||
             elsewhere_in_plan(*entry.from, plan, folders))) {
            dirty.insert(*entry.from);
        }
    }
    UncommittedChanges changes;
    if (!touched.empty()) {
        const std::vector<std::string> paths(touched.begin(), touched.end());
        const std::filesystem::path scrubbed[] = {repository};
        auto attributes = git::checkin::read_attributes(gateway, repository, paths, scrubbed);
        if (!attributes) return std::unexpected(std::move(attributes.error()));
        std::set<std::string> written;
        std::set<std::string> removed;
        for (const Action& action : plan.actions) {
            if (const auto* write = std::get_if<WriteFile>(&action)) {
                written.insert(write->path);
            } else {
                removed.insert(std::get<RemoveFile>(action).path);
            }
        }
        for (const std::string& path : paths) {
            const git::checkin::Conversion conversion =
                git::checkin::conversion_for((*attributes)[path], configuration->autocrlf, configuration->filters);
            if (!conversion.not_applied || !conversion.not_applied->starts_with(kCleanFilterWords)) {
                dirty.insert(path);
            } else if (removed.contains(path)) {
                changes.undecided_removals.emplace(path, *conversion.not_applied);
            } else if (!written.contains(path)) {
                changes.undecided.emplace(path, *conversion.not_applied);
            }
        }
    }
    changes.changed.assign(dirty.begin(), dirty.end());
    return changes;
}

std::expected<std::vector<std::string>, GitError> ignored_read_files(const git::GitGateway& gateway,
                                                                     const std::filesystem::path& repository,
                                                                     const Plan& plan) {
    // git status does not show them, yet the compare read them.
    std::vector<std::string> args{
        "ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--", std::string(kProjectFile)};
    for (std::string& file : git::ForceIgnore::candidate_files(plan.package_directories)) {
        args.push_back(std::move(file));
    }
    args.insert(args.end(), plan.attribute_files.begin(), plan.attribute_files.end());
    auto listed = gateway.execute(repository, args);
    if (!listed) return std::unexpected(GitError::from_gateway(listed.error()));
    if (listed->exit_code != 0) return std::unexpected(command_failed(*listed, repository, repository));
    std::vector<std::string> ignored = nul_pieces(listed->stdout_text);
    std::ranges::sort(ignored);
    return ignored;
}

std::expected<std::vector<MarkedFile>, GitError> marked_files(const git::GitGateway& gateway,
                                                              const std::filesystem::path& repository,
                                                              const Plan& plan) {
    const auto [file_list, folders] = files_and_folders(plan);
    const std::set<std::string> files(file_list.begin(), file_list.end());
    // git status says nothing of a file marked skip-worktree or assume-unchanged: such a file on disk
    // may hold an edit the user keeps out of commits, which the working tree taking the commit would lose.
    std::vector<std::string> listing{"ls-files", "-v", "-z", "--cached"};
    const std::vector<std::string> pathspecs = guarded_pathspecs(plan, files);
    listing.insert(listing.end(), pathspecs.begin(), pathspecs.end());
    auto marked = gateway.execute(repository, listing);
    if (!marked) return std::unexpected(GitError::from_gateway(marked.error()));
    if (marked->exit_code != 0) return std::unexpected(command_failed(*marked, repository, repository));
    std::vector<MarkedFile> found;
    for (const std::string& entry : nul_pieces(marked->stdout_text)) {
        // "<tag> <path>": "S" for skip-worktree, a lower-case tag for assume-unchanged ("s" for both).
        if (entry.size() < 3 || entry[1] != ' ') continue;
        const char tag = entry[0];
        const bool assume_unchanged = tag >= 'a' && tag <= 'z';
        const bool skip_worktree = tag == 'S' || tag == 's';
        if (!assume_unchanged && !skip_worktree) continue;
        std::string path = entry.substr(2);
        if (!files.contains(path) && !below_any(path, folders) && !elsewhere_in_plan(path, plan, folders)) continue;
        auto kind = platform_fs::below::entry_kind(repository, path);
        if (kind && *kind == platform_fs::below::EntryKind::Missing) continue;
        found.push_back({std::move(path), skip_worktree, assume_unchanged});
    }
    std::ranges::sort(found, {}, &MarkedFile::path);
    return found;
}

std::expected<std::set<std::string>, GitError> ignored_paths(const git::GitGateway& gateway,
                                                             const std::filesystem::path& repository,
                                                             const std::filesystem::path& directory,
                                                             const std::set<std::string>& paths, IndexRead index) {
    // A path starting "./" is never read as pathspec magic. All of them go on git's input, in one run.
    std::string probes;
    for (const std::string& path : paths) probes.append("./").append(path).push_back('\0');
    std::vector<std::string> args{"check-ignore", "-z", "--stdin"};
    if (index == IndexRead::No) args.insert(args.begin() + 1, "--no-index");
    auto checked = gateway.execute_with_input(directory, args, probes);
    if (!checked) return std::unexpected(GitError::from_gateway(checked.error()));
    if (checked->exit_code != 0 && checked->exit_code != kCheckIgnoreNoneIgnored) {
        return std::unexpected(command_failed(*checked, repository, directory));
    }
    // "<path> NUL" for each ignored path, as it was given: a name may end in a line feed.
    std::set<std::string> ignored;
    std::string_view rest = checked->stdout_text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        std::string_view path = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (path.starts_with("./")) path.remove_prefix(2);
        if (!path.empty()) ignored.emplace(path);
    }
    return ignored;
}

std::expected<std::optional<std::string>, GitError> link_where_git_records_a_folder(
    const git::GitGateway& gateway, const std::filesystem::path& folder) {
    auto listed = gateway.execute(folder, {"ls-files", "-z"});
    if (!listed) return std::unexpected(GitError::from_gateway(listed.error()));
    if (listed->exit_code != 0) return std::unexpected(command_failed(*listed, folder, folder));
    std::set<std::string, std::less<>> folders;
    for (const std::string& path : nul_pieces(listed->stdout_text)) {
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (!folders.emplace(path.substr(0, slash)).second) break;
        }
    }
    // In byte order a folder comes before what lies below it: what lies below an entry that is no folder is
    // never looked at.
    platform_fs::below::FolderCursor cursor(folder);
    std::optional<std::string> blocked;
    for (const std::string& recorded : folders) {
        if (blocked && git::submodules::at_or_below(recorded, *blocked)) continue;
        auto kind = cursor.entry_kind(recorded);
        if (!kind || *kind == platform_fs::below::EntryKind::Directory) continue;
        if (*kind == platform_fs::below::EntryKind::Link) return recorded;
        blocked = recorded;
    }
    return std::nullopt;
}

std::expected<FailedRows, GitError> guard_working_tree(const git::GitGateway& looking,
                                                       const std::filesystem::path& repository, std::string_view branch,
                                                       const Plan& plan,
                                                       const std::optional<git::checkin::Configuration>& known) {
    // git's status would read through a link the user made where the index records a folder: none may stand
    // there.
    auto linked = link_where_git_records_a_folder(looking, repository);
    if (!linked) return std::unexpected(linked.error());
    if (*linked) {
        return std::unexpected(GitError::command_failed(fmt::format(
            fmt::runtime(kLinkedWorkingTreeSentence), shown(repository.native()), shown(**linked), shown(branch))));
    }
    // The compare read the working tree: none of the places the plan looked at may hold a change of the user's.
    // Three reads that write nothing, side by side.
    std::optional<std::expected<UncommittedChanges, GitError>> dirty_read;
    std::optional<std::expected<std::vector<std::string>, GitError>> ignored_read;
    std::optional<std::expected<std::vector<MarkedFile>, GitError>> marked_read;
    const std::function<void()> reads[] = {
        [&] { dirty_read = uncommitted_changes(looking, repository, plan, known); },
        [&] { ignored_read = ignored_read_files(looking, repository, plan); },
        [&] { marked_read = marked_files(looking, repository, plan); },
    };
    concurrency::side_by_side(reads);
    const auto& dirty = *dirty_read;
    if (!dirty) return std::unexpected(dirty.error());
    const auto& ignored = *ignored_read;
    if (!ignored) return std::unexpected(ignored.error());
    const auto& marked = *marked_read;
    if (!marked) return std::unexpected(marked.error());
    if (!dirty->changed.empty() || !dirty->undecided.empty() || !ignored->empty() || !marked->empty()) {
        std::string refusal = working_tree_refusal(dirty->changed, *ignored, *marked, plan.staged);
        // A file the deploy reads that git cannot judge without its clean filter is said as the compare says
        // it: `git status`, which runs the filter, refreshes git's view of it.
        for (const auto& [path, what] : dirty->undecided) {
            if (!refusal.empty()) refusal += ' ';
            refusal += GitError::undecided_change(path, branch, what).message();
        }
        return std::unexpected(GitError::command_failed(std::move(refusal)));
    }
    // A file the deploy would remove that git cannot judge without its clean filter may hold a change of the
    // user's, which the working tree taking the commit would lose: its row fails, nothing of it written, and the
    // rest goes ahead.
    FailedRows held;
    if (!dirty->undecided_removals.empty()) {
        std::set<std::string> removals;
        for (const auto& [path, what] : dirty->undecided_removals) removals.insert(path);
        held.fail_resting_on(
            plan, removals, [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
                return fmt::format(fmt::runtime(kUndecidedRemovalSentence), result.key.metadata_type.wire_id(),
                                   shown(result.key.name), shown(path), shown(branch),
                                   shown(dirty->undecided_removals.at(path)));
            });
    }
    return held;
}

}  // namespace ambrel::deployment::git_deploy
