#include "deployment/git_deploy/bring_in.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "platform_fs/below.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using platform_fs::below::EntryKind;

constexpr std::string_view kWriteStep = "Could not write the metadata file";
constexpr std::string_view kReadStep = "Could not read the metadata file";
constexpr std::string_view kRemoveStep = "Could not remove the stale bundle file";
constexpr std::string_view kScratchPrefix = "bring-in-";
// The creation modes git gives a checked-out file, before the umask.
constexpr mode_t kFileMode = 0666;
constexpr mode_t kExecutableMode = 0777;
// The commands the finishing texts print. "HEAD" is the branch they are given on; the paths follow.
constexpr std::string_view kRestoreWords = "git --literal-pathspecs restore --source=HEAD --staged --worktree";
constexpr std::string_view kRemoveWords = "git --literal-pathspecs rm --quiet --force --ignore-unmatch";
constexpr std::string_view kFromGit = "--pathspec-from-file=- --pathspec-file-nul";
// The commit's written ("d": all but deletions) or removed ("D") paths, as git lists them.
constexpr std::string_view kListedByGit = "git diff-tree -r -z --name-only --no-commit-id --root --diff-filter={} {}";
constexpr std::string_view kExcluded = ":(exclude,literal)";

// The paths but those left out, in byte order.
std::vector<std::string> without(const std::vector<std::string>& paths, const std::vector<std::string>& left_out) {
    const std::set<std::string> out(left_out.begin(), left_out.end());
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        if (!out.contains(path)) kept.push_back(path);
    }
    std::ranges::sort(kept);
    return kept;
}

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The index step: every written path's entry as the commit holds it. A restore that fails once the entries
// are in (the post-checkout hook it runs) goes on with the note.
std::expected<std::optional<std::string>, GitError> restore_index(const git::GitGateway& gateway, const BringIn& work) {
    std::optional<git::GitCommandOutput> failed;
    auto ran = git::gateway::execute_in_batches(
        gateway, work.repository,
        {"restore", "--source=" + work.commit, "--staged", "--ignore-skip-worktree-bits", "--"}, work.written,
        work.argument_budget, [&](git::GitCommandOutput& output) {
            if (output.exit_code != 0 && !failed) failed = std::move(output);
            return true;
        });
    if (!ran) return std::unexpected(GitError::from_gateway(ran.error()));
    if (!failed) return std::optional<std::string>();
    const GitError reason = command_failed(*failed, work.repository, work.repository);
    auto differing =
        index_differs_from_commit(gateway, work.repository, work.commit, work.written, work.argument_budget);
    if (!differing || !differing->empty()) return std::unexpected(reason);
    const std::filesystem::path paths[] = {work.repository};
    const std::string said = failed->diagnostic_for(paths);
    return std::optional<std::string>(fmt::format(fmt::runtime(kBringInExitSentence), failed->exit_code,
                                                  said.empty() ? std::string(".") : fmt::format(": {}", said)));
}

// Whether the path's entry on disk is still what the guards saw; the check right before it is written.
bool as_seen(const BringIn& work, const std::string& path) {
    const auto seen = work.seen.disk.find(path);
    return seen != work.seen.disk.end() && seen->second.error == 0 &&
           read_disk_entry(work.repository, path) == seen->second;
}

}  // namespace

std::expected<std::vector<std::string>, GitError> index_differs_from_commit(const git::GitGateway& gateway,
                                                                            const std::filesystem::path& repository,
                                                                            const std::string& commit,
                                                                            const std::vector<std::string>& paths,
                                                                            std::size_t budget) {
    std::vector<std::string> differing;
    auto listed = run_in_batches(gateway, repository, repository,
                                 {"diff-index", "--cached", "-z", "--name-only", "--no-renames", commit, "--"}, paths,
                                 budget, [&](const git::GitCommandOutput& output) {
                                     for (std::string& path : nul_pieces(output.stdout_text))
                                         differing.push_back(std::move(path));
                                 });
    if (!listed) return std::unexpected(listed.error());
    return sorted_unique(std::move(differing));
}

std::expected<BroughtIn, BringInFailure> bring_in(const git::GitGateway& gateway, const BringIn& work) {
    BroughtIn brought;
    const auto failure = [&](GitError reason) {
        return std::unexpected(BringInFailure{std::move(reason), sorted_unique(brought.changed)});
    };
    auto hook_note = restore_index(gateway, work);
    if (!hook_note) return failure(hook_note.error());
    brought.hook_note = std::move(*hook_note);

    // A removed file goes from the disk before it leaves the index, so a stop in between leaves it staged as
    // a deletion that the finishing command completes.
    for (const std::string& path : work.removed) {
        if (!as_seen(work, path)) {
            brought.changed.push_back(path);
            continue;
        }
        if (const std::error_code error = platform_fs::below::remove_file(work.repository, path);
            error && error != std::errc::no_such_file_or_directory) {
            return failure(GitError::file_system(kRemoveStep, error));
        }
    }
    if (auto unstaged =
            run_in_batches(gateway, work.repository, work.repository,
                           {"rm", "--cached", "--quiet", "--ignore-unmatch", "--"}, work.removed, work.argument_budget);
        !unstaged) {
        return failure(unstaged.error());
    }

    // Each file as git would check it out (its filters applied), written only while it is what the guards
    // saw; what was written is kept as its digest for the look afterwards.
    std::map<std::string, DiskEntry> written;
    if (!work.written.empty()) {
        auto scratch = platform_fs::files::PrivateTempDir::create(kScratchPrefix, work.scratch_parent);
        if (!scratch) return failure(GitError::file_system(kWriteStep, scratch.error()));
        if (auto checked_out = run_in_batches(gateway, work.repository, work.repository,
                                              {"checkout-index", "--force", "--ignore-skip-worktree-bits",
                                               "--prefix=" + scratch->path().native() + "/", "--"},
                                              work.written, work.argument_budget);
            !checked_out) {
            return failure(checked_out.error());
        }
        for (const std::string& path : work.written) {
            auto bytes = platform_fs::below::read_file(scratch->path(), path);
            if (!bytes) return failure(GitError::file_system(kReadStep, bytes.error()));
            if (!as_seen(work, path)) {
                brought.changed.push_back(path);
                continue;
            }
            // Renamed over the old file, with the bits git gave the checked-out one, as git replaces a file.
            std::error_code ignored;
            const auto bits = std::filesystem::status(scratch->path() / path, ignored).permissions();
            const mode_t mode = (bits & std::filesystem::perms::owner_exec) != std::filesystem::perms::none
                                    ? kExecutableMode
                                    : kFileMode;
            if (const std::error_code error = platform_fs::below::replace_file(work.repository, path, *bytes, mode)) {
                return failure(GitError::file_system(kWriteStep, error));
            }
            written.emplace(path, regular_file_entry(*bytes));
        }
    }

    // Once more, afterwards: a path the user changed after it was written differs from the commit now.
    auto differing = index_differs_from_commit(gateway, work.repository, work.commit,
                                               deployed_paths(work.written, work.removed), work.argument_budget);
    if (!differing) return failure(differing.error());
    brought.changed.insert(brought.changed.end(), differing->begin(), differing->end());
    for (const auto& [path, entry] : written) {
        if (read_disk_entry(work.repository, path) != entry) brought.changed.push_back(path);
    }
    for (const std::string& path : work.removed) {
        if (read_disk_entry(work.repository, path).kind != EntryKind::Missing) brought.changed.push_back(path);
    }
    brought.changed = sorted_unique(std::move(brought.changed));
    return brought;
}

std::string bring_in_command(const std::string& commit, const std::vector<std::string>& written,
                             const std::vector<std::string>& removed, const std::vector<std::string>& changed) {
    const std::vector<std::string> restored = without(written, changed);
    const std::vector<std::string> deleted = without(removed, changed);
    const auto joined = [](const std::string& first, const std::string& second) {
        if (first.empty()) return second;
        if (second.empty()) return first;
        return fmt::format("{} && {}", first, second);
    };
    const auto printable = [](const std::vector<std::string>& paths) {
        return std::ranges::all_of(paths, [](const std::string& path) { return printable_path(path); });
    };
    if (printable(restored) && printable(deleted)) {
        const std::string named =
            joined(restored.empty() ? std::string() : fmt::format("{} -- {}", kRestoreWords, shell_words(restored)),
                   deleted.empty() ? std::string() : fmt::format("{} -- {}", kRemoveWords, shell_words(deleted)));
        if (named.size() <= kMaxCommandChars) return named;
    }
    // Too long to print, or not printable as it is: git lists the paths, those the user changed left out
    // when they can be named within the bound.
    const auto from_git = [&](std::string_view filter, std::string_view words, const std::string& excluded) {
        return fmt::format("{}{} | {} {}", fmt::format(fmt::runtime(kListedByGit), filter, commit), excluded, words,
                           kFromGit);
    };
    const auto command = [&](const std::string& excluded) {
        return joined(restored.empty() ? std::string() : from_git("d", kRestoreWords, excluded),
                      deleted.empty() ? std::string() : from_git("D", kRemoveWords, excluded));
    };
    if (!changed.empty() && printable(changed)) {
        std::string with_exclusions = command(fmt::format(" -- {}", shell_words(changed, kExcluded)));
        if (with_exclusions.size() <= kMaxCommandChars) return with_exclusions;
    }
    return command({});
}

std::string finish_sentence(const std::string& commit, const std::vector<std::string>& written,
                            const std::vector<std::string>& removed, const std::vector<std::string>& changed) {
    const std::string command = bring_in_command(commit, written, removed, changed);
    if (changed.empty()) return fmt::format(fmt::runtime(kFinishSentence), command);
    if (command.empty()) return fmt::format(fmt::runtime(kFinishChangesOnlySentence), listed_paths(changed));
    return fmt::format(fmt::runtime(kFinishAroundChangesSentence), listed_paths(changed), command);
}

std::string listed_paths(const std::vector<std::string>& paths) {
    std::string words;
    std::size_t named = 0;
    for (const std::string& path : paths) {
        std::string word = shell_word(path);
        if (named > 0 && words.size() + 1 + word.size() > kMaxListedChars) break;
        if (named > 0) words += ' ';
        words += word;
        ++named;
    }
    if (named < paths.size()) words += fmt::format(" and {} more", paths.size() - named);
    return words;
}

}  // namespace ambrel::deployment::git_deploy
