#include "deployment/git_deploy/staging.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "diagnostics/sanitize.hpp"
#include "git/checkin.hpp"
#include "git/checkin_attributes.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kRegularMode = "100644";
constexpr std::string_view kExecutableIndexMode = "100755";
// Files given to one run of "hash-object", and the most runs side by side: a few runs share a large deploy's
// files; a small one takes one run.
constexpr std::size_t kFilesPerHashRun = 1'024;
constexpr std::size_t kMostHashRuns = 4;
// How a setting of the configuration, not an attribute, is named.
constexpr std::string_view kSettingPrefix = "core.";

// How git takes a written file in, as its attributes and the configuration say.
struct TakenIn {
    // The clean filter git would run instead (its driver's name).
    std::optional<std::string> filter;
    // Whether git's checkout of the file's blob may write other bytes than the blob's (line endings, "$Id$", a
    // working-tree-encoding): such a file is written by git's checkout, and taken in again as git adds it.
    bool converted = false;
    // What may convert the file, as a row's sentence names it: line endings by the attribute or setting that
    // decides them, where the bytes hold a carriage return; "$Id$" by the attribute ident, where they hold one.
    std::vector<std::string> converted_by;
};

TakenIn taken_in(const WriteFile& write, const git::checkin::Attributes& attributes,
                 const git::checkin::Configuration& configuration) {
    TakenIn taken;
    const git::checkin::Conversion conversion =
        git::checkin::stored_conversion(attributes, configuration.autocrlf, configuration.filters);
    if (conversion.not_applied) {
        taken.filter = attributes.filter;
        return taken;
    }
    const std::string& encoding = attributes.encoding;
    const bool encoded = !encoding.empty() && encoding != git::checkin::kAttributeUnspecified &&
                         encoding != git::checkin::kAttributeUnset && encoding != git::checkin::kAttributeSet;
    taken.converted = conversion.line_endings != git::checkin::LineEndings::Kept || conversion.ident || encoded;
    if (conversion.line_endings != git::checkin::LineEndings::Kept && write.content.find('\r') != std::string::npos) {
        const std::string by = git::checkin::line_endings_by(attributes, configuration.autocrlf);
        if (!by.empty()) {
            taken.converted_by.push_back(by.starts_with(kSettingPrefix) ? by : fmt::format("the attribute {}", by));
        }
    }
    if (conversion.ident && write.content.find("$Id") != std::string::npos) {
        taken.converted_by.emplace_back("the attribute ident");
    }
    return taken;
}

// A path as one line of "hash-object --stdin-paths", which reads a line starting with a double quote as
// a C-quoted name: a path that would not stand as a line by itself (a line feed or a carriage return in
// it, or a double quote first) goes quoted, every other as it is.
std::string path_line(const std::string& path) {
    if (!path.starts_with('"') && path.find_first_of("\n\r") == std::string::npos) return path + '\n';
    std::string line = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            line += fmt::format("\\{:03o}", byte);
        } else {
            line += c;
        }
    }
    return line + "\"\n";
}

// Runs one git command in the worktree with the input on its standard input.
std::expected<git::GitCommandOutput, GitError> fed(const git::GitGateway& gateway,
                                                   const std::filesystem::path& repository,
                                                   const std::filesystem::path& worktree,
                                                   const std::vector<std::string>& args, const std::string& input) {
    auto output = gateway.execute_with_input(worktree, args, input);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository, worktree));
    return std::move(*output);
}

// The object id the index holds for each path, in order; empty for a path it does not hold. One run of
// "cat-file --batch-check" with the names NUL-separated, whatever bytes they hold.
std::expected<std::vector<std::string>, GitError> index_ids(const git::GitGateway& gateway,
                                                            const std::filesystem::path& repository,
                                                            const std::filesystem::path& worktree,
                                                            const std::vector<std::string>& paths) {
    std::string names;
    for (const std::string& path : paths) names.append(":").append(path).push_back('\0');
    auto listed = fed(gateway, repository, worktree, {"cat-file", "--batch-check=%(objectname)", "-z"}, names);
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Each answer is a line: the id, or the name asked followed by " missing" (the name may hold a line feed).
    std::vector<std::string> ids;
    std::string_view rest = listed->stdout_text;
    for (const std::string& path : paths) {
        const std::string missing = ":" + path + " missing\n";
        if (rest.starts_with(missing)) {
            ids.emplace_back();
            rest.remove_prefix(missing.size());
            continue;
        }
        const std::size_t end = rest.find('\n');
        const std::string_view id = rest.substr(0, end);
        if (!git::gateway::is_object_id(id)) {
            return std::unexpected(GitError::command_failed("git cat-file gave an answer this deploy cannot read."));
        }
        ids.emplace_back(id);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return ids;
}

// The blob of each file as it stands below the worktree, written to the repository's objects through no
// filter: one run of "hash-object" for the files given.
std::expected<std::vector<std::string>, GitError> hashed_in_one_run(const git::GitGateway& gateway,
                                                                    const std::filesystem::path& repository,
                                                                    const std::filesystem::path& worktree,
                                                                    std::span<const std::string> paths) {
    std::string lines;
    for (const std::string& path : paths) lines += path_line(path);
    auto output = fed(gateway, repository, worktree, {"hash-object", "-w", "--no-filters", "--stdin-paths"}, lines);
    if (!output) return std::unexpected(output.error());
    std::vector<std::string> ids;
    for (std::string_view rest = output->stdout_text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        ids.emplace_back(text::trim(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (ids.size() != paths.size() || !std::ranges::all_of(ids, git::gateway::is_object_id)) {
        return std::unexpected(GitError::command_failed(
            fmt::format("git hash-object gave {} object ids for {} files.", ids.size(), paths.size())));
    }
    return ids;
}

// The blob of each file, as `hashed_in_one_run` gives it. One run reads and hashes its files one after another;
// a large deploy's files are shared among a few runs side by side, each given a run of the paths in order.
std::expected<std::vector<std::string>, GitError> hashed(const git::GitGateway& gateway,
                                                         const std::filesystem::path& repository,
                                                         const std::filesystem::path& worktree,
                                                         const std::vector<std::string>& paths) {
    const std::size_t runs =
        std::clamp<std::size_t>((paths.size() + kFilesPerHashRun - 1) / kFilesPerHashRun, 1, kMostHashRuns);
    const std::size_t share = (paths.size() + runs - 1) / runs;
    std::vector<std::optional<std::expected<std::vector<std::string>, GitError>>> answers(runs);
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k < runs; ++k) {
        const std::size_t from = std::min(paths.size(), k * share);
        const std::span<const std::string> run_paths =
            std::span(paths).subspan(from, std::min(share, paths.size() - from));
        tasks.emplace_back(
            [&, k, run_paths] { answers[k] = hashed_in_one_run(gateway, repository, worktree, run_paths); });
    }
    concurrency::side_by_side(tasks);
    std::vector<std::string> ids;
    ids.reserve(paths.size());
    for (std::size_t k = 0; k < runs; ++k) {
        if (!*answers[k]) return std::unexpected(std::move(answers[k]->error()));
        std::ranges::move(**answers[k], std::back_inserter(ids));
    }
    return ids;
}

// git's own words of its refusal to take `path` in ("CRLF would be replaced by LF"), from what it printed:
// "fatal: {words} in {path}".
std::optional<std::string> refusal_words(std::string_view printed, std::string_view path) {
    constexpr std::string_view kFatal = "fatal: ";
    const std::size_t at = printed.find(kFatal);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = printed.substr(at + kFatal.size());
    line = text::trim(line.substr(0, line.find('\n')));
    const std::string suffix = fmt::format(" in {}", path);
    if (!line.ends_with(suffix) || line.size() == suffix.size()) return std::nullopt;
    return std::string(line.substr(0, line.size() - suffix.size()));
}

// The entries of `paths` in the index as `ours` holds them (mode and blob), their files left as they are.
std::expected<void, GitError> entries_of(const git::GitGateway& indexing, const std::filesystem::path& repository,
                                         const std::filesystem::path& worktree, const std::vector<std::string>& paths,
                                         const std::map<std::string, TreeEntry>& ours) {
    std::string entries;
    for (const std::string& path : paths) {
        const TreeEntry& entry = ours.at(path);
        entries += fmt::format("{} {}\t", entry.mode, entry.id);
        entries.append(path).push_back('\0');
    }
    auto put = fed(indexing, repository, worktree, {"update-index", "-z", "--index-info"}, entries);
    if (!put) return std::unexpected(put.error());
    return {};
}

// The entries of `paths` in the index back to what the commit `start` holds there (none where it holds nothing),
// their files left as they are.
std::expected<void, GitError> entries_of_start(const git::GitGateway& indexing, const std::filesystem::path& repository,
                                               const std::filesystem::path& worktree, const std::string& start,
                                               const std::vector<std::string>& paths) {
    std::string names;
    for (const std::string& path : paths) names.append(path).push_back('\0');
    auto reset = fed(indexing, repository, worktree,
                     {"reset", "-q", start, "--pathspec-from-file=-", "--pathspec-file-nul"}, names);
    if (!reset) return std::unexpected(reset.error());
    return {};
}

// What git makes of the files of a round trip: the blob it stores of each file where that is not the one staged,
// and the files it refuses under core.safecrlf=true, with its words.
struct RoundTrip {
    std::map<std::string, std::string> stored;
    std::map<std::string, std::string> refused;
};

// The round trip of the files at `paths`, whose blobs the index holds (`ours`): git's checkout writes each file as
// it writes one there (no smudge filter runs); then git takes each in again as it adds a file whose index entry is
// what the user's own git would hold there (whether the entry holds CRLF decides what git guesses of the file's
// line endings where it converts them automatically), through no filter: for the source's own bytes that blob, as
// after `git checkout {source} -- {path}`, so a blob the source stores with CRLF stays as it is; for a document
// made of the branch's own (`of_branch`), what the commit `start` holds there, as after the user's own edit of the
// branch's file. Where what git stores is not the blob, and core.safecrlf is true, git's own add of the file, with
// that setting and the same entry in the index, says whether it refuses it.
std::expected<RoundTrip, GitError> round_trip(const git::GitGateway& indexing, const std::filesystem::path& repository,
                                              const std::filesystem::path& worktree, const std::string& start,
                                              const std::vector<std::string>& paths,
                                              const std::set<std::string>& of_branch,
                                              const git::checkin::Configuration& configuration,
                                              const std::map<std::string, TreeEntry>& ours) {
    std::string names;
    for (const std::string& path : paths) names.append(path).push_back('\0');
    git::GitGateway checkout = indexing;
    for (const std::string& driver : configuration.drivers) {
        checkout = checkout.with_setting(fmt::format("filter.{}.smudge=", driver));
    }
    auto written = fed(checkout, repository, worktree, {"checkout-index", "-f", "-z", "--stdin"}, names);
    if (!written) return std::unexpected(written.error());
    // The entries git guesses from: the staged blob (in the index already, or put back `again`), or for a document
    // of the branch's own the branch's entry.
    const auto guess_from = [&](const std::vector<std::string>& some, bool again) -> std::expected<void, GitError> {
        std::vector<std::string> branch_made;
        std::vector<std::string> source_made;
        for (const std::string& path : some) (of_branch.contains(path) ? branch_made : source_made).push_back(path);
        if (!branch_made.empty()) {
            if (auto back = entries_of_start(indexing, repository, worktree, start, branch_made); !back) return back;
        }
        if (again && !source_made.empty()) return entries_of(indexing, repository, worktree, source_made, ours);
        return {};
    };
    if (auto guessed = guess_from(paths, false); !guessed) return std::unexpected(guessed.error());
    // The entries keep no stat data of the files just written: git takes each in again.
    auto added = fed(indexing.with_setting("core.safecrlf=false"), repository, worktree,
                     {"update-index", "--add", "-z", "--stdin"}, names);
    if (!added) return std::unexpected(added.error());
    auto stored = index_ids(indexing, repository, worktree, paths);
    if (!stored) return std::unexpected(stored.error());
    RoundTrip trip;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if ((*stored)[k] == ours.at(paths[k]).id) continue;
        if (!git::gateway::is_object_id((*stored)[k])) {
            return std::unexpected(GitError::command_failed("git update-index left a file of this deploy out."));
        }
        trip.stored.emplace(paths[k], (*stored)[k]);
        if (configuration.safecrlf != git::checkin::SafeCrlf::True) continue;
        // The file taken in again as it was, with the setting: git's words untranslated.
        if (auto back = guess_from({paths[k]}, true); !back) return std::unexpected(back.error());
        auto asked =
            indexing.with_environment("LC_ALL", "C").execute(worktree, {"update-index", "--add", "--", paths[k]});
        if (!asked) return std::unexpected(GitError::from_gateway(asked.error()));
        if (asked->exit_code == 0) continue;
        auto words = refusal_words(asked->stderr_text, paths[k]);
        if (!words) return std::unexpected(command_failed(*asked, repository, worktree));
        trip.refused.emplace(paths[k], std::move(*words));
    }
    return trip;
}

}  // namespace

std::expected<std::vector<std::string>, GitError> filters_off_settings(const git::checkin::Configuration& configuration,
                                                                       std::string_view branch) {
    auto settings = git::checkin::filters_off_settings(configuration);
    if (!settings) {
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kFilterNotTurnedOffSentence), shown(branch), shown(settings.error()))));
    }
    return std::move(*settings);
}

git::GitGateway with_settings(const git::GitGateway& gateway, const std::vector<std::string>& settings) {
    git::GitGateway set = gateway;
    for (const std::string& setting : settings) set = set.with_setting(setting);
    return set;
}

std::expected<StagedPlan, GitError> stage_plan(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                               const std::filesystem::path& worktree, const std::string& start,
                                               std::string_view branch, Plan& plan,
                                               const std::set<std::string>& executable,
                                               const std::optional<git::checkin::Configuration>& known) {
    const std::filesystem::path scrubbed[] = {repository, worktree};
    // git failing as it takes the deploy's files in is a failure to write the commit.
    const auto writing = [&](const GitError& reason) {
        return std::unexpected(failed_step(kCommitNotWrittenSentence, reason, branch));
    };
    std::vector<const WriteFile*> writes;
    std::vector<std::string> written_paths;
    std::vector<std::string> removed;
    for (const Action& action : plan.actions) {
        if (const auto* write = std::get_if<WriteFile>(&action)) {
            writes.push_back(write);
            written_paths.push_back(write->path);
        } else {
            removed.push_back(std::get<RemoveFile>(action).path);
        }
    }

    // One reading of the worktree's configuration: how git takes the files in, and which filters the index
    // writes turn off.
    auto configuration = known ? std::expected<git::checkin::Configuration, GitError>(*known)
                               : git::checkin::read_configuration(gateway, worktree);
    if (!configuration) return writing(configuration.error());
    auto filters_off = filters_off_settings(*configuration, branch);
    if (!filters_off) return std::unexpected(std::move(filters_off.error()));
    std::map<std::string, TakenIn> taken;
    if (!writes.empty()) {
        auto attributes = git::checkin::read_attributes(gateway, worktree, written_paths, scrubbed);
        if (!attributes) return writing(attributes.error());
        for (const WriteFile* write : writes)
            taken[write->path] = taken_in(*write, (*attributes)[write->path], *configuration);
    }

    // A row with a file git would store through a clean filter fails, none of its files staged.
    FailedRows failed;
    std::set<std::string> filtered;
    for (const auto& [path, in] : taken) {
        if (in.filter) filtered.insert(path);
    }
    if (const auto lone = of_no_row(plan, filtered)) {
        return std::unexpected(GitError::command_failed(fmt::format(fmt::runtime(kFilteredFileSentence), shown(*lone),
                                                                    shown(branch), shown(*taken.at(*lone).filter))));
    }
    failed.fail_resting_on(
        plan, filtered, [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
            return fmt::format(fmt::runtime(kFilteredSentence), result.key.metadata_type.wire_id(),
                               shown(result.key.name), shown(branch), shown(*taken.at(path).filter), shown(path));
        });

    StagedPlan staged;
    for (const std::string& path : written_paths) {
        if (!failed.holds(path)) staged.written.push_back(path);
    }
    for (std::string& path : removed) {
        if (!failed.holds(path)) staged.removed.push_back(std::move(path));
    }
    // Writing the index re-hashes the files it cannot tell from their stat data: through no filter.
    const git::GitGateway indexing = with_settings(gateway, *filters_off);
    // Each command takes its paths on its standard input: one run however many there are.
    if (!staged.removed.empty()) {
        std::string names;
        for (const std::string& path : staged.removed) names.append(path).push_back('\0');
        auto gone = fed(indexing, repository, worktree, {"update-index", "--force-remove", "-z", "--stdin"}, names);
        if (!gone) return writing(gone.error());
    }

    // The blob of each written file, its bytes as the source holds them, in the index with the mode the file has
    // on disk, as `git checkout <source> -- <path>` puts it there.
    std::map<std::string, TreeEntry> ours;
    std::vector<std::string> converted;
    if (!staged.written.empty()) {
        auto ids = hashed(gateway, repository, worktree, staged.written);
        if (!ids) return writing(ids.error());
        std::string entries;
        for (std::size_t k = 0; k < ids->size(); ++k) {
            const std::string& path = staged.written[k];
            const std::string_view mode = executable.contains(path) ? kExecutableIndexMode : kRegularMode;
            const TreeEntry& entry = ours[path] = TreeEntry{std::string(mode), (*ids)[k]};
            entries += fmt::format("{} {}\t", entry.mode, entry.id);
            entries.append(path).push_back('\0');
            if (taken.at(path).converted) converted.push_back(path);
        }
        auto added =
            fed(indexing, repository, worktree, {"update-index", "--add", "--replace", "-z", "--index-info"}, entries);
        if (!added) return writing(added.error());
    }

    // A file git's checkout may write otherwise than its blob (line endings, "$Id$", a working-tree-encoding) is
    // written by git's checkout, then taken in as git adds a file: what git stores of the file a checkout gives.
    // Where that is not the blob, git would not give back what the source holds: under core.safecrlf=true, git's
    // own add refuses such line endings, and the row fails.
    std::set<std::string> refused;
    std::map<std::string, std::string> round_trips;
    if (!converted.empty()) {
        // A path git passes over (one it refuses to store) has no entry to check out.
        auto held = index_ids(indexing, repository, worktree, converted);
        if (!held) return writing(held.error());
        std::vector<std::string> checked_out;
        for (std::size_t k = 0; k < converted.size(); ++k) {
            if ((*held)[k] == ours.at(converted[k]).id) {
                checked_out.push_back(converted[k]);
            } else {
                refused.insert(converted[k]);
            }
        }
        if (!checked_out.empty()) {
            std::set<std::string> of_branch;
            for (const WriteFile* write : writes) {
                if (write->origin == Origin::Branch) of_branch.insert(write->path);
            }
            auto trips =
                round_trip(indexing, repository, worktree, start, checked_out, of_branch, *configuration, ours);
            if (!trips) return writing(trips.error());
            for (const auto& [path, id] : trips->stored) ours.at(path).id = id;
            round_trips = std::move(trips->refused);
        }
    }
    std::set<std::string> tripped;
    for (const auto& [path, words] : round_trips) tripped.insert(path);
    if (const auto lone = of_no_row(plan, tripped)) {
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kSafeCrlfFileSentence), shown(*lone), shown(branch), round_trips.at(*lone))));
    }
    failed.fail_resting_on(
        plan, tripped, [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
            return fmt::format(fmt::runtime(kSafeCrlfSentence), result.key.metadata_type.wire_id(),
                               shown(result.key.name), shown(branch), round_trips.at(path), shown(path));
        });

    // The index read back against the start: what the commit will change.
    auto changes = read_raw_changes(indexing, repository, worktree,
                                    {"diff-index", "--cached", "-r", "-z", "--no-renames", start, "--"});
    if (!changes) return writing(changes.error());
    // A written file the listing does not name: stored as the start holds it, or passed over by git. The plan
    // read what the start holds of most; the index is asked of the rest.
    std::vector<std::string> asked;
    for (const auto& [path, entry] : ours) {
        if (changes->contains(path) || refused.contains(path) || round_trips.contains(path)) continue;
        const auto start_entry = plan.start_entries.find(path);
        if (start_entry == plan.start_entries.end()) {
            asked.push_back(path);
        } else if (start_entry->second != entry) {
            refused.insert(path);
        }
    }
    if (!asked.empty()) {
        auto held = index_ids(indexing, repository, worktree, asked);
        if (!held) return writing(held.error());
        for (std::size_t k = 0; k < asked.size(); ++k) {
            if ((*held)[k] != ours.at(asked[k]).id) refused.insert(asked[k]);
        }
    }
    if (const auto lone = of_no_row(plan, refused)) {
        return std::unexpected(
            GitError::command_failed(fmt::format(fmt::runtime(kRefusedFileSentence), shown(*lone), shown(branch))));
    }
    failed.fail_resting_on(
        plan, refused, [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
            return fmt::format(fmt::runtime(kRefusedPathSentence), result.key.metadata_type.wire_id(),
                               shown(result.key.name), shown(path), shown(branch));
        });
    // The files of the rows that failed here go back to the start's entries: nothing of such a row is staged.
    std::vector<std::string> back;
    for (const std::string& path : failed.paths()) {
        if (changes->contains(path)) back.push_back(path);
    }
    if (!back.empty()) {
        auto restored =
            fed(indexing, repository, worktree, {"update-index", "-z", "--index-info"}, entries_back(*changes, back));
        if (!restored) return writing(restored.error());
    }
    std::erase_if(staged.written, [&](const std::string& path) { return failed.holds(path); });
    std::erase_if(staged.removed, [&](const std::string& path) { return failed.holds(path); });
    for (const std::string& path : staged.written) {
        if (changes->contains(path)) staged.expected[path] = ours.at(path);
    }
    for (const std::string& path : staged.removed) {
        const auto found = changes->find(path);
        if (found != changes->end() && !found->second.after) staged.expected[path] = std::nullopt;
    }
    for (const auto& [path, entry] : staged.expected) staged.changed.insert(path);

    // A row git stores as the branch already holds it is no success: it would come back on every compare.
    for (const auto& [index, paths] : plan.result_paths) {
        const domain::ComponentDeploymentResult& result = plan.results.at(index);
        if (result.status != domain::ComponentDeploymentStatus::Succeeded || failed.failed(index) || paths.empty()) {
            continue;
        }
        if (std::ranges::any_of(paths, [&](const std::string& path) { return staged.changed.contains(path); })) {
            continue;
        }
        std::vector<std::string> by;
        for (const std::string& path : paths) {
            const auto found = taken.find(path);
            if (found == taken.end()) continue;
            for (const std::string& name : found->second.converted_by) {
                if (std::ranges::find(by, name) == by.end()) by.push_back(name);
            }
        }
        const std::string since = by.empty() ? std::string()
                                             : fmt::format(", since {} makes git store what this deploy wrote that way",
                                                           fmt::join(by, " and "));
        failed.fail(plan, index,
                    fmt::format(fmt::runtime(kStoredUnchangedSentence), result.key.metadata_type.wire_id(),
                                shown(result.key.name), shown(branch), since));
    }
    plan.results = results_with(plan, failed);
    return staged;
}

}  // namespace ambrel::deployment::git_deploy
