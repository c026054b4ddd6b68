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

// One staging of a plan in the temporary worktree, stage by stage: what git stores of each written file decides
// which rows fail (FailedRows decides how), and what the index then holds, what the commit must change.
class Staging {
public:
    Staging(const git::GitGateway& gateway, const std::filesystem::path& repository,
            const std::filesystem::path& worktree, const std::string& start, std::string_view branch,
            const ToStage& what)
        : gateway_(gateway),
          indexing_(gateway),
          repository_(repository),
          worktree_(worktree),
          start_(start),
          branch_(branch),
          plan_(what.plan),
          earlier_(what.failed),
          actions_(what.actions),
          executable_(what.executable) {}

    std::expected<StagedPlan, GitError> run(const std::optional<git::checkin::Configuration>& known) {
        // One reading of the worktree's configuration: how git takes the files in, and which filters the index
        // writes turn off.
        auto configuration = known ? std::expected<git::checkin::Configuration, GitError>(*known)
                                   : git::checkin::read_configuration(gateway_, worktree_);
        if (!configuration) return writing(configuration.error());
        auto filters_off = filters_off_settings(*configuration, branch_);
        if (!filters_off) return std::unexpected(std::move(filters_off.error()));
        // Writing the index re-hashes the files it cannot tell from their stat data: through no filter.
        indexing_ = with_settings(gateway_, *filters_off);
        auto taken = how_taken_in(*configuration);
        if (!taken) return writing(taken.error());

        StagedPlan staged;
        if (auto held = fail_filtered(*taken, staged.failed); !held) return std::unexpected(held.error());
        for (const Action& action : actions_) {
            const std::string& path =
                std::visit([](const auto& one) -> const std::string& { return one.path; }, action);
            if (staged.failed.holds(path)) continue;
            (std::holds_alternative<WriteFile>(action) ? staged.written : staged.removed).push_back(path);
        }
        if (auto gone = remove_entries(staged.removed); !gone) return writing(gone.error());
        auto ours = add_blobs(staged.written);
        if (!ours) return writing(ours.error());

        // A file git's checkout may write otherwise than its blob (line endings, "$Id$", a working-tree-encoding)
        // is written by git's checkout, then taken in as git adds a file: what git stores of the file a checkout
        // gives. Where that is not the blob, git would not give back what the source holds: under
        // core.safecrlf=true, git's own add refuses such line endings, and the row fails.
        std::vector<std::string> converted;
        for (const std::string& path : staged.written) {
            if (taken->at(path).converted) converted.push_back(path);
        }
        auto again = take_in_again(converted, *ours, *configuration);
        if (!again) return writing(again.error());
        if (auto held = fail_refused_by_safecrlf(again->trip.refused, staged.failed); !held) {
            return std::unexpected(held.error());
        }
        // What the index holds of each written file: the blob staged, or the one git stored of it taken in again.
        const auto entry_of = [&](const std::string& path) {
            TreeEntry entry = ours->at(path);
            if (const auto stored = again->trip.stored.find(path); stored != again->trip.stored.end()) {
                entry.id = stored->second;
            }
            return entry;
        };

        // The index read back against the start: what the commit will change.
        auto read = read_back(*ours, *again, entry_of);
        if (!read) return writing(read.error());
        auto& [changes, passed_over] = *read;
        if (auto held = fail_passed_over(passed_over, staged.failed); !held) return std::unexpected(held.error());
        // The files of the rows that failed here go back to the start's entries: nothing of such a row is staged.
        std::vector<std::string> back;
        for (const std::string& path : staged.failed.paths()) {
            if (changes.contains(path)) back.push_back(path);
        }
        if (!back.empty()) {
            auto restored = fed(indexing_, repository_, worktree_, {"update-index", "-z", "--index-info"},
                                entries_back(changes, back));
            if (!restored) return writing(restored.error());
        }
        std::erase_if(staged.written, [&](const std::string& path) { return staged.failed.holds(path); });
        std::erase_if(staged.removed, [&](const std::string& path) { return staged.failed.holds(path); });
        for (const std::string& path : staged.written) {
            if (changes.contains(path)) staged.expected[path] = entry_of(path);
        }
        for (const std::string& path : staged.removed) {
            const auto found = changes.find(path);
            if (found != changes.end() && !found->second.after) staged.expected[path] = std::nullopt;
        }
        for (const auto& [path, entry] : staged.expected) staged.changed.insert(path);
        fail_stored_unchanged(*taken, staged.changed, staged.failed);
        return staged;
    }

private:
    // git failing as it takes the deploy's files in is a failure to write the commit.
    std::unexpected<GitError> writing(const GitError& reason) const {
        return std::unexpected(failed_step(kCommitNotWrittenSentence, reason, branch_));
    }

    // How git takes each written file in, as its attributes and the configuration say.
    std::expected<std::map<std::string, TakenIn>, GitError> how_taken_in(
        const git::checkin::Configuration& configuration) const {
        std::map<std::string, TakenIn> taken;
        std::vector<std::string> written;
        for (const Action& action : actions_) {
            if (const auto* write = std::get_if<WriteFile>(&action)) written.push_back(write->path);
        }
        if (written.empty()) return taken;
        const std::filesystem::path scrubbed[] = {repository_, worktree_};
        auto attributes = git::checkin::read_attributes(gateway_, worktree_, written, scrubbed);
        if (!attributes) return std::unexpected(std::move(attributes.error()));
        for (const Action& action : actions_) {
            if (const auto* write = std::get_if<WriteFile>(&action)) {
                taken[write->path] = taken_in(*write, (*attributes)[write->path], configuration);
            }
        }
        return taken;
    }

    // Fails the rows that go ahead and rest on one of `paths` with `reason`; a path that no row rests on refuses the
    // deploy with `lone` of it.
    std::expected<void, GitError> fail_rows(const std::set<std::string>& paths,
                                            const std::function<std::string(const std::string&)>& lone,
                                            const RowReason& reason, FailedRows& failed) const {
        if (const auto path = of_no_row(plan_, paths)) return std::unexpected(GitError::command_failed(lone(*path)));
        failed.fail_resting_on(plan_, paths, reason, &earlier_);
        return {};
    }

    // A row with a file git would store through a clean filter fails, none of its files staged.
    std::expected<void, GitError> fail_filtered(const std::map<std::string, TakenIn>& taken, FailedRows& failed) const {
        std::set<std::string> filtered;
        for (const auto& [path, in] : taken) {
            if (in.filter) filtered.insert(path);
        }
        return fail_rows(
            filtered,
            [&](const std::string& path) {
                return fmt::format(fmt::runtime(kFilteredFileSentence), shown(path), shown(branch_),
                                   shown(*taken.at(path).filter));
            },
            [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
                return fmt::format(fmt::runtime(kFilteredSentence), result.key.metadata_type.wire_id(),
                                   shown(result.key.name), shown(branch_), shown(*taken.at(path).filter), shown(path));
            },
            failed);
    }

    // A row with a file git refuses under core.safecrlf=true fails, with git's words.
    std::expected<void, GitError> fail_refused_by_safecrlf(const std::map<std::string, std::string>& refused,
                                                           FailedRows& failed) const {
        std::set<std::string> paths;
        for (const auto& [path, words] : refused) paths.insert(path);
        return fail_rows(
            paths,
            [&](const std::string& path) {
                return fmt::format(fmt::runtime(kSafeCrlfFileSentence), shown(path), shown(branch_), refused.at(path));
            },
            [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
                return fmt::format(fmt::runtime(kSafeCrlfSentence), result.key.metadata_type.wire_id(),
                                   shown(result.key.name), shown(branch_), refused.at(path), shown(path));
            },
            failed);
    }

    // A row with a file the index does not hold as staged (a path git refuses to store) fails.
    std::expected<void, GitError> fail_passed_over(const std::set<std::string>& passed_over, FailedRows& failed) const {
        return fail_rows(
            passed_over,
            [&](const std::string& path) {
                return fmt::format(fmt::runtime(kRefusedFileSentence), shown(path), shown(branch_));
            },
            [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
                return fmt::format(fmt::runtime(kRefusedPathSentence), result.key.metadata_type.wire_id(),
                                   shown(result.key.name), shown(path), shown(branch_));
            },
            failed);
    }

    // A row git stores as the branch already holds it is no success: it would come back on every compare.
    void fail_stored_unchanged(const std::map<std::string, TakenIn>& taken, const std::set<std::string>& changed,
                               FailedRows& failed) const {
        for (const auto& [index, paths] : plan_.result_paths) {
            const domain::ComponentDeploymentResult& result = plan_.results.at(index);
            if (result.status != domain::ComponentDeploymentStatus::Succeeded || earlier_.failed(index) ||
                failed.failed(index) || paths.empty()) {
                continue;
            }
            if (std::ranges::any_of(paths, [&](const std::string& path) { return changed.contains(path); })) continue;
            std::vector<std::string> by;
            for (const std::string& path : paths) {
                const auto found = taken.find(path);
                if (found == taken.end()) continue;
                for (const std::string& name : found->second.converted_by) {
                    if (std::ranges::find(by, name) == by.end()) by.push_back(name);
                }
            }
            const std::string since =
                by.empty()
                    ? std::string()
                    : fmt::format(", since {} makes git store what this deploy wrote that way", fmt::join(by, " and "));
            failed.fail(plan_, index,
                        fmt::format(fmt::runtime(kStoredUnchangedSentence), result.key.metadata_type.wire_id(),
                                    shown(result.key.name), shown(branch_), since));
        }
    }

    // The removed files out of the index. Each command takes its paths on its standard input: one run however many
    // there are.
    std::expected<void, GitError> remove_entries(const std::vector<std::string>& removed) const {
        if (removed.empty()) return {};
        std::string names;
        for (const std::string& path : removed) names.append(path).push_back('\0');
        auto gone = fed(indexing_, repository_, worktree_, {"update-index", "--force-remove", "-z", "--stdin"}, names);
        if (!gone) return std::unexpected(gone.error());
        return {};
    }

    // The blob of each written file, its bytes as the source holds them, in the index with the mode the file has
    // on disk, as `git checkout <source> -- <path>` puts it there: answers the entries staged.
    std::expected<std::map<std::string, TreeEntry>, GitError> add_blobs(const std::vector<std::string>& written) const {
        std::map<std::string, TreeEntry> ours;
        if (written.empty()) return ours;
        auto ids = hashed(gateway_, repository_, worktree_, written);
        if (!ids) return std::unexpected(ids.error());
        std::string entries;
        for (std::size_t k = 0; k < ids->size(); ++k) {
            const std::string& path = written[k];
            const std::string_view mode = executable_.contains(path) ? kExecutableIndexMode : kRegularMode;
            const TreeEntry& entry = ours[path] = TreeEntry{std::string(mode), (*ids)[k]};
            entries += fmt::format("{} {}\t", entry.mode, entry.id);
            entries.append(path).push_back('\0');
        }
        auto added = fed(indexing_, repository_, worktree_,
                         {"update-index", "--add", "--replace", "-z", "--index-info"}, entries);
        if (!added) return std::unexpected(added.error());
        return ours;
    }

    // What taking the converted files in again made: the files git passed over (a path it refuses to store has no
    // entry to check out), and the round trip of the rest.
    struct TakenAgain {
        std::set<std::string> passed_over;
        RoundTrip trip;
    };

    std::expected<TakenAgain, GitError> take_in_again(const std::vector<std::string>& converted,
                                                      const std::map<std::string, TreeEntry>& ours,
                                                      const git::checkin::Configuration& configuration) const {
        TakenAgain again;
        if (converted.empty()) return again;
        auto held = index_ids(indexing_, repository_, worktree_, converted);
        if (!held) return std::unexpected(held.error());
        std::vector<std::string> checked_out;
        for (std::size_t k = 0; k < converted.size(); ++k) {
            if ((*held)[k] == ours.at(converted[k]).id) {
                checked_out.push_back(converted[k]);
            } else {
                again.passed_over.insert(converted[k]);
            }
        }
        if (checked_out.empty()) return again;
        std::set<std::string> of_branch;
        for (const Action& action : actions_) {
            const auto* write = std::get_if<WriteFile>(&action);
            if (write != nullptr && write->origin == Origin::Branch) of_branch.insert(write->path);
        }
        auto trip = round_trip(indexing_, repository_, worktree_, start_, checked_out, of_branch, configuration, ours);
        if (!trip) return std::unexpected(trip.error());
        again.trip = std::move(*trip);
        return again;
    }

    // What the index holds differently from the start, and the written files it passed over besides those taken in
    // again: a written file the listing does not name is stored as the start holds it, or passed over by git. The
    // plan read what the start holds of most; the index is asked of the rest.
    struct ReadBack {
        std::map<std::string, RawChange> changes;
        std::set<std::string> passed_over;
    };

    std::expected<ReadBack, GitError> read_back(const std::map<std::string, TreeEntry>& ours, const TakenAgain& again,
                                                const std::function<TreeEntry(const std::string&)>& entry_of) const {
        auto changes = read_raw_changes(indexing_, repository_, worktree_,
                                        {"diff-index", "--cached", "-r", "-z", "--no-renames", start_, "--"});
        if (!changes) return std::unexpected(changes.error());
        ReadBack read{std::move(*changes), again.passed_over};
        std::vector<std::string> asked;
        for (const auto& [path, staged] : ours) {
            if (read.changes.contains(path) || read.passed_over.contains(path) || again.trip.refused.contains(path)) {
                continue;
            }
            const auto start_entry = plan_.start_entries.find(path);
            if (start_entry == plan_.start_entries.end()) {
                asked.push_back(path);
            } else if (start_entry->second != entry_of(path)) {
                read.passed_over.insert(path);
            }
        }
        if (!asked.empty()) {
            auto held = index_ids(indexing_, repository_, worktree_, asked);
            if (!held) return std::unexpected(held.error());
            for (std::size_t k = 0; k < asked.size(); ++k) {
                if ((*held)[k] != entry_of(asked[k]).id) read.passed_over.insert(asked[k]);
            }
        }
        return read;
    }

    const git::GitGateway& gateway_;
    // The gateway of the index's writes: every filter driver turned off, once the configuration is read.
    git::GitGateway indexing_;
    const std::filesystem::path& repository_;
    const std::filesystem::path& worktree_;
    const std::string& start_;
    std::string_view branch_;
    const Plan& plan_;
    const FailedRows& earlier_;
    const std::vector<Action>& actions_;
    const std::set<std::string>& executable_;
};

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
                                               std::string_view branch, const ToStage& what,
                                               const std::optional<git::checkin::Configuration>& known) {
    return Staging(gateway, repository, worktree, start, branch, what).run(known);
}

}  // namespace ambrel::deployment::git_deploy
