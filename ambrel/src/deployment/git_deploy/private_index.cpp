#include "deployment/git_deploy/private_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "git/blob_id.hpp"
#include "git/checkin.hpp"
#include "platform_fs/below.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kRegularMode = "100644";
constexpr std::string_view kExecutableMode = "100755";
// How "cat-file --batch-check" ends the line of an object the repository holds as a blob.
constexpr std::string_view kBlobWord = " blob";
constexpr std::string_view kFolderPrefix = "git-index";
constexpr std::string_view kIndexName = "index";
constexpr std::string_view kScratchName = "files";
constexpr std::string_view kBlobsName = "blobs";
constexpr std::string_view kMakeStep = "Could not make the deploy's index";
// The private folder's record: what tells it from a folder of the same name made by someone else.
constexpr std::string_view kRecordName = "quillary-record";
constexpr std::string_view kFolderMark = "Quillary: the private folder of a deploy";
// How a setting of the configuration, not an attribute, is named.
constexpr std::string_view kSettingPrefix = "core.";
// The index is read whole, whatever the repository's sparse-checkout patterns, and written without hooks.
constexpr std::string_view kWholeIndex[] = {"core.sparseCheckout=false", "index.sparse=false"};
// How many names a deploy tries for its private folder before it gives up.
constexpr std::size_t kNamesTried = 1000;

// Shared by every deploy of the process: the number of the next private folder.
std::atomic<std::uint64_t> folder_seq{0};

// git over the private index `file`, with the configuration of `git_dir` and `scratch` as its work tree: no hook,
// the whole index.
git::GitGateway private_gateway(const git::GitGateway& gateway, const std::filesystem::path& git_dir,
                                const std::filesystem::path& scratch, const std::filesystem::path& file) {
    git::GitGateway over = gateway.with_environment("GIT_DIR", git_dir.native())
                               .with_environment("GIT_WORK_TREE", scratch.native())
                               .with_environment("GIT_INDEX_FILE", file.native())
                               .with_setting(std::string(kNoHooks));
    for (const std::string_view setting : kWholeIndex) over = over.with_setting(std::string(setting));
    return over;
}

// Runs one git command over the index with `input` on its standard input; a failure as a GitError.
std::expected<git::GitCommandOutput, GitError> fed(const git::GitGateway& gateway,
                                                   const std::filesystem::path& repository,
                                                   const std::vector<std::string>& args, const std::string& input) {
    auto output = gateway.execute_with_input(repository, args, input);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository, repository));
    return std::move(*output);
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

// Whether git refused a path it will not store ("invalid path '{path}'", or "error: Invalid path").
bool refuses_path(std::string_view printed) { return printed.find("nvalid path") != std::string_view::npos; }

// How git takes a file the deploy makes in, as its attributes and the configuration say.
struct TakenIn {
    // The clean filter git would run (its driver's name).
    std::optional<std::string> filter;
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
    if (conversion.line_endings != git::checkin::LineEndings::Kept &&
        write.text().find('\r') != std::string_view::npos) {
        const std::string by = git::checkin::line_endings_by(attributes, configuration.autocrlf);
        if (!by.empty()) {
            taken.converted_by.push_back(by.starts_with(kSettingPrefix) ? by : fmt::format("the attribute {}", by));
        }
    }
    if (conversion.ident && write.text().find("$Id") != std::string_view::npos) {
        taken.converted_by.emplace_back("the attribute ident");
    }
    return taken;
}

// One staging of a plan in the private index, stage by stage: what git stores of each written file decides which
// rows fail (FailedRows decides how), and what the index then holds, what the commit must change.
class Staging {
public:
    Staging(PrivateIndex& index, std::string_view branch, const ToStage& what,
            const git::checkin::Configuration& configuration)
        : index_(index),
          repository_(index.repository()),
          branch_(branch),
          plan_(what.plan),
          earlier_(what.failed),
          actions_(what.actions),
          source_(what.source),
          start_(what.start),
          read_as_(what.read_as),
          configuration_(configuration) {}

    std::expected<StagedPlan, GitError> run() {
        // Each written file goes in as the source's own blob, or as a file the deploy makes. Which of the blobs the
        // source keeps at the written paths the repository holds is asked while the written bytes are hashed and git
        // reads the start into the index: none of the three waits on another.
        StagedPlan staged;
        std::vector<const WriteFile*> made;
        std::map<std::string, TreeEntry> sourced;
        std::vector<std::string> removed;
        std::optional<std::expected<git::GitCommandOutput, git::GitGatewayError>> read;
        std::expected<std::set<std::string>, GitError> lacking = std::set<std::string>();
        std::vector<std::pair<const WriteFile*, std::optional<SourceBlob>>> writes;
        for (const Action& action : actions_) {
            if (const auto* write = std::get_if<WriteFile>(&action)) {
                writes.emplace_back(write, source_blob(*write));
            } else {
                removed.push_back(std::get<RemoveFile>(action).path);
            }
        }
        const std::function<void()> steps[] = {
            [&] {
                for (const auto& [write, blob] : writes) {
                    if (auto entry = blob ? source_entry(*write, *blob) : std::nullopt) {
                        sourced.emplace(write->path, std::move(*entry));
                    } else {
                        made.push_back(write);
                    }
                }
            },
            [&] { lacking = lacking_blobs(writes); },
            [&] {
                read = index_.gateway().execute(repository_, start_ ? std::vector<std::string>{"read-tree", *start_}
                                                                    : std::vector<std::string>{"read-tree", "--empty"});
            }};
        concurrency::side_by_side(steps);
        if (!*read || (*read)->exit_code != 0) return writing(failure_of(*read, repository_, repository_));

        auto taken = how_taken_in(made);
        if (!taken) return writing(taken.error());
        if (auto held = fail_filtered(*taken, staged.failed); !held) return std::unexpected(held.error());

        if (auto gone = remove_entries(removed, staged.failed); !gone) return writing(gone.error());
        if (auto put = put_source_entries(sourced, lacking, staged.failed); !put) return writing(put.error());
        std::map<std::string, std::string> refused;
        std::set<std::string> refused_paths;
        if (auto added = add_made(made, staged.failed, refused, refused_paths); !added) {
            // A file the deploy could not write (a full disk) is named as it is.
            if (added.error().kind() == GitError::Kind::FileSystem) return std::unexpected(added.error());
            return writing(added.error());
        }
        if (auto held = fail_refused(refused, staged.failed); !held) return std::unexpected(held.error());

        // The index written as a tree, read back against the start: what the commit will change.
        auto changes = written_tree(staged);
        if (!changes) return writing(changes.error());
        // A source entry the index does not hold as put there, or a new file the deploy makes that it does not hold:
        // a path git passed over, refusing to store it.
        for (const auto& [path, entry] : sourced) {
            if (staged.failed.holds(path)) continue;
            const auto change = changes->find(path);
            const std::optional<TreeEntry> held = change != changes->end() ? change->second.after : start_entry(path);
            if (held != entry) refused_paths.insert(path);
        }
        for (const WriteFile* write : made) {
            const std::string& path = write->path;
            if (staged.failed.holds(path) || start_entry(path)) continue;
            const auto change = changes->find(path);
            if (change == changes->end() || !change->second.after) refused_paths.insert(path);
        }
        if (auto held = fail_passed_over(refused_paths, staged.failed); !held) return std::unexpected(held.error());

        // The files of the rows that failed go back to the start's entries: nothing of such a row is staged.
        std::vector<std::string> back;
        for (const std::string& path : staged.failed.paths()) {
            if (changes->contains(path)) back.push_back(path);
        }
        if (!back.empty()) {
            auto restored = fed(index_.gateway(), repository_, {"update-index", "-z", "--index-info"},
                                entries_back(*changes, back));
            if (!restored) return writing(restored.error());
        }
        for (const auto& [path, change] : *changes) {
            if (staged.failed.holds(path) || !plan_.staged.contains(path)) continue;
            staged.expected[path] = change.after;
            staged.changed.insert(path);
        }
        if (back.empty()) {
            staged.tree_changes = std::move(*changes);
        } else if (auto again = written_tree(staged); !again) {
            return writing(again.error());
        } else {
            staged.tree_changes = std::move(*again);
        }
        fail_stored_unchanged(*taken, staged.changed, staged.failed);
        return staged;
    }

private:
    // The index written as a tree ("write-tree", which writes the index again as it does: its runs turn the hooks
    // folder off), kept in `staged`, and what that tree changes against the start.
    std::expected<std::map<std::string, RawChange>, GitError> written_tree(StagedPlan& staged) const {
        auto written = index_.gateway().execute(repository_, {"write-tree"});
        if (!written || written->exit_code != 0)
            return std::unexpected(failure_of(written, repository_, index_.scratch()));
        const std::string_view tree = text::trim(written->stdout_text);
        if (!git::gateway::is_object_id(tree)) {
            return std::unexpected(GitError::command_failed("git write-tree gave an answer this deploy cannot read."));
        }
        staged.tree = std::string(tree);
        return read_raw_changes(
            index_.gateway(), repository_, repository_,
            {"diff-tree", "-r", "-z", "--no-renames", start_ ? *start_ : std::string(kEmptyTree), staged.tree, "--"});
    }

    // git failing as it takes the deploy's files in is a failure to write the commit, or, where it needed an object
    // the repository does not hold, a branch that cannot be read.
    std::unexpected<GitError> writing(const GitError& reason) const {
        if (git::says_content_not_held(reason.message())) {
            return std::unexpected(GitError::branch_content_not_held(read_as_, branch_));
        }
        return std::unexpected(failed_step(kCommitNotWrittenSentence, reason, branch_));
    }

    // What the start holds at `path`, as the plan read it; none where it holds nothing or the plan did not read it.
    std::optional<TreeEntry> start_entry(const std::string& path) const {
        const auto found = plan_.start_entries.find(path);
        return found == plan_.start_entries.end() ? std::nullopt : found->second;
    }

    // The blob the source keeps at a written file's path, and whether it keeps the file executable: none for a file
    // that comes from no source branch (an org's file, a document the deploy made).
    struct SourceBlob {
        const std::string* id = nullptr;
        bool executable = false;
    };
    std::optional<SourceBlob> source_blob(const WriteFile& write) const {
        if (write.origin != Origin::Source || write.received.empty() || source_.blobs.empty()) return std::nullopt;
        const std::string received = text::compose(write.received);
        const auto blob = source_.blobs.find(received);
        if (blob == source_.blobs.end()) return std::nullopt;
        return SourceBlob{&blob->second, source_.executable.contains(received)};
    }

    // The source's own entry of a written file: its blob where the bytes are those the compare read at the source
    // (none otherwise: one the user edited), with the source's mode.
    static std::optional<TreeEntry> source_entry(const WriteFile& write, const SourceBlob& blob) {
        std::string id = git::sha1_blob_id(write.text());
        if (id != *blob.id) return std::nullopt;
        return TreeEntry{std::string(blob.executable ? kExecutableMode : kRegularMode), std::move(id)};
    }

    // How git takes each file the deploy makes in, as the target's attributes (read from the private index, which
    // holds the target's .gitattributes) and the configuration say.
    std::expected<std::map<std::string, TakenIn>, GitError> how_taken_in(
        const std::vector<const WriteFile*>& made) const {
        std::map<std::string, TakenIn> taken;
        if (made.empty()) return taken;
        std::vector<std::string> paths;
        for (const WriteFile* write : made) paths.push_back(write->path);
        const std::filesystem::path scrubbed[] = {repository_, index_.scratch()};
        auto attributes = git::checkin::read_attributes(index_.gateway(), repository_, paths, scrubbed);
        if (!attributes) return std::unexpected(std::move(attributes.error()));
        for (const WriteFile* write : made) {
            taken[write->path] = taken_in(*write, (*attributes)[write->path], configuration_);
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

    // A row with a file git refuses to take in fails, with git's words.
    std::expected<void, GitError> fail_refused(const std::map<std::string, std::string>& refused,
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

    // A row with a file git will not store at its path fails.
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

    // The removed files out of the index, in one run.
    std::expected<void, GitError> remove_entries(const std::vector<std::string>& removed,
                                                 const FailedRows& failed) const {
        std::string names;
        for (const std::string& path : removed) {
            if (!failed.holds(path)) names.append(path).push_back('\0');
        }
        if (names.empty()) return {};
        auto gone = fed(index_.gateway(), repository_, {"update-index", "--force-remove", "-z", "--stdin"}, names);
        if (!gone) return std::unexpected(gone.error());
        return {};
    }

    // The blobs the source keeps at the written paths that the repository does not hold as blobs, asked of each
    // before the bytes are known to be the source's: what is asked of the others goes unused.
    std::expected<std::set<std::string>, GitError> lacking_blobs(
        const std::vector<std::pair<const WriteFile*, std::optional<SourceBlob>>>& writes) const {
        std::set<std::string> lacking;
        std::vector<const std::string*> ids;
        for (const auto& [write, blob] : writes) {
            if (blob) ids.push_back(blob->id);
        }
        if (ids.empty()) return lacking;
        std::string asked;
        for (const std::string* id : ids) asked.append(*id).push_back('\n');
        // Every id is given at once: git's answers are written as its buffer fills, not a line at a time.
        auto present = fed(index_.gateway(), repository_,
                           {"cat-file", "--buffer", "--batch-check=%(objectname) %(objecttype)"}, asked);
        if (!present) return std::unexpected(present.error());
        std::string_view rest = present->stdout_text;
        for (const std::string* id : ids) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const bool blob =
                line.size() == id->size() + kBlobWord.size() && line.starts_with(*id) && line.ends_with(kBlobWord);
            if (!blob) lacking.insert(*id);
        }
        return lacking;
    }

    // The source's own entries, each blob written first where the repository lacks it (a source in another
    // repository, a file the source's working tree changed; `lacking`, as asked of every source entry): as its bytes
    // are, through no filter.
    std::expected<void, GitError> put_source_entries(const std::map<std::string, TreeEntry>& sourced,
                                                     const std::expected<std::set<std::string>, GitError>& lacking,
                                                     const FailedRows& failed) const {
        std::vector<std::pair<std::string, const TreeEntry*>> entries;
        for (const auto& [path, entry] : sourced) {
            if (!failed.holds(path)) entries.emplace_back(path, &entry);
        }
        if (entries.empty()) return {};
        if (!lacking) return std::unexpected(lacking.error());
        std::set<std::string> written;
        for (const auto& [path, entry] : entries) {
            if (lacking->contains(entry->id)) written.insert(entry->id);
        }
        if (!written.empty()) {
            if (auto blobs = write_blobs(sourced, written); !blobs) return blobs;
        }
        std::string info;
        for (const auto& [path, entry] : entries) {
            info += fmt::format("{} {}\t", entry->mode, entry->id);
            info.append(path).push_back('\0');
        }
        auto put = fed(index_.gateway(), repository_, {"update-index", "-z", "--index-info"}, info);
        if (!put) return std::unexpected(put.error());
        return {};
    }

    // Writes the blobs of `lacking` as the written files hold them, through no filter, in one run.
    std::expected<void, GitError> write_blobs(const std::map<std::string, TreeEntry>& sourced,
                                              const std::set<std::string>& lacking) const {
        const std::filesystem::path folder = index_.beside(kBlobsName);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(GitError::file_system(kMakeStep, error));
        std::string lines;
        std::size_t n = 0;
        for (const Action& action : actions_) {
            const auto* write = std::get_if<WriteFile>(&action);
            if (write == nullptr) continue;
            const auto entry = sourced.find(write->path);
            if (entry == sourced.end() || !lacking.contains(entry->second.id)) continue;
            const std::filesystem::path file = folder / std::to_string(n++);
            if (const std::error_code written = platform_fs::files::write_new_private_file(file, write->text())) {
                return std::unexpected(GitError::file_system(kMakeStep, written));
            }
            lines.append(file.native()).push_back('\n');
        }
        auto hashed = fed(index_.gateway(), repository_, {"hash-object", "-w", "--no-filters", "--stdin-paths"}, lines);
        if (!hashed) return std::unexpected(hashed.error());
        return {};
    }

    // The files the deploy makes, written into the scratch folder and taken in as `git add` takes them in at their
    // paths (one run; where git refuses one, each on its own, to name the ones it refuses).
    std::expected<void, GitError> add_made(const std::vector<const WriteFile*>& made, const FailedRows& failed,
                                           std::map<std::string, std::string>& refused,
                                           std::set<std::string>& refused_paths) const {
        std::vector<std::string> paths;
        for (const WriteFile* write : made) {
            if (failed.holds(write->path)) continue;
            const auto start = start_entry(write->path);
            const bool executable = start && start->mode == kExecutableMode;
            if (auto written = write_scratch(write->path, write->text(), executable); !written) return written;
            paths.push_back(write->path);
        }
        if (paths.empty()) return {};
        std::string names;
        for (const std::string& path : paths) names.append(path).push_back('\0');
        // git's words untranslated, so that a refusal is told from another failure.
        const git::GitGateway adding = index_.gateway().with_environment("LC_ALL", "C");
        auto added = adding.execute_with_input(repository_, {"update-index", "--add", "-z", "--stdin"}, names);
        if (!added) return std::unexpected(GitError::from_gateway(added.error()));
        if (added->exit_code == 0) return {};
        for (const std::string& path : paths) {
            auto one = adding.execute(repository_, {"update-index", "--add", "--", path});
            if (!one) return std::unexpected(GitError::from_gateway(one.error()));
            if (one->exit_code == 0) continue;
            if (refuses_path(one->stderr_text)) {
                refused_paths.insert(path);
            } else if (auto words = refusal_words(one->stderr_text, path)) {
                refused.emplace(path, std::move(*words));
            } else {
                return std::unexpected(command_failed(*one, repository_, index_.scratch()));
            }
        }
        return {};
    }

    // A file of the deploy's own in the scratch folder, made as git's checkout makes one (its folders one at a
    // time, never through a link).
    std::expected<void, GitError> write_scratch(const std::string& path, std::string_view content,
                                                bool executable) const {
        const std::error_code error =
            platform_fs::below::replace_file(index_.scratch(), path, content, executable ? 0777 : 0666);
        if (error) return std::unexpected(file_not_written(kWriteFileStep, path, error, branch_));
        return {};
    }

    PrivateIndex& index_;
    const std::filesystem::path& repository_;
    std::string_view branch_;
    const Plan& plan_;
    const FailedRows& earlier_;
    const std::vector<Action>& actions_;
    const ComparedSource& source_;
    const std::optional<std::string>& start_;
    std::string_view read_as_;
    const git::checkin::Configuration& configuration_;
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

namespace {

// Whether `path` is `folder` or lies below it, both as the file system resolves them.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    const std::filesystem::path container = std::filesystem::weakly_canonical(folder, error);
    if (error || container.empty()) return false;
    auto it = resolved.begin();
    for (const std::filesystem::path& part : container) {
        if (it == resolved.end() || *it != part) return false;
        ++it;
    }
    return true;
}

// Makes `folder` (the folders above it too) where it is missing, and answers whether it is a folder of this user's
// that no one else may write: a link, another user's folder or one others may write holds no private folder.
std::error_code make_base(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return error;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return platform_fs::files::last_error();
    struct stat there {};
    if (::lstat(folder.c_str(), &there) != 0) return platform_fs::files::last_error();
    if (!S_ISDIR(there.st_mode) || there.st_uid != ::getuid() || (there.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::make_error_code(std::errc::permission_denied);
    }
    return {};
}

}  // namespace

std::filesystem::path deploy_base(const std::filesystem::path& base_directory, const RepositoryFolders& repository) {
    for (const std::filesystem::path* folder : {&repository.folder, &repository.git_dir, &repository.common_dir}) {
        if (!folder->empty() && lies_in(base_directory, *folder)) {
            std::error_code error;
            const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
            return (error ? std::filesystem::path("/tmp") : temporary) / fmt::format("quillary-{}", ::getuid());
        }
    }
    return base_directory;
}

std::expected<PrivateIndex, GitError> PrivateIndex::make(const git::GitGateway& gateway,
                                                         const std::filesystem::path& base_directory,
                                                         const std::filesystem::path& repository,
                                                         const std::filesystem::path& git_dir) {
    if (const std::error_code error = make_base(base_directory)) {
        return std::unexpected(GitError::file_system(kMakeStep, error));
    }
    for (std::size_t tried = 0; tried < kNamesTried; ++tried) {
        const std::filesystem::path folder =
            base_directory / fmt::format("{}-{}-{}", kFolderPrefix, ::getpid(), folder_seq.fetch_add(1));
        auto hold = FolderHold::take(folder);
        if (!hold) return std::unexpected(GitError::file_system(kMakeStep, hold.error()));
        if (!*hold) continue;
        // A name another process made a folder at, or anything else there, is passed over.
        if (::mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(GitError::file_system(kMakeStep, platform_fs::files::last_error()));
        }
        PrivateIndex index(gateway, folder, std::move(**hold), repository, git_dir);
        if (const std::error_code written =
                platform_fs::files::write_new_private_file(folder / kRecordName, std::string(kFolderMark) + "\n")) {
            return std::unexpected(GitError::file_system(kMakeStep, written));
        }
        if (::mkdir(index.scratch_.c_str(), 0700) != 0) {
            return std::unexpected(GitError::file_system(kMakeStep, platform_fs::files::last_error()));
        }
        return index;
    }
    return std::unexpected(GitError::file_system(kMakeStep, std::make_error_code(std::errc::file_exists)));
}

PrivateIndex::PrivateIndex(const git::GitGateway& gateway, std::filesystem::path folder, FolderHold hold,
                           std::filesystem::path repository, const std::filesystem::path& git_dir)
    : folder_(std::move(folder)),
      hold_(std::move(hold)),
      file_(folder_ / kIndexName),
      scratch_(folder_ / kScratchName),
      repository_(std::move(repository)),
      git_dir_(git_dir),
      gateway_(private_gateway(gateway, git_dir_, scratch_, file_)) {}

PrivateIndex::PrivateIndex(PrivateIndex&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      hold_(std::move(other.hold_)),
      file_(std::move(other.file_)),
      scratch_(std::move(other.scratch_)),
      repository_(std::move(other.repository_)),
      git_dir_(std::move(other.git_dir_)),
      gateway_(std::move(other.gateway_)) {
    other.hold_.reset();
}

PrivateIndex::~PrivateIndex() {
    if (folder_.empty()) return;
    std::error_code ignored;
    // Everything below is the deploy's own; a link in it is removed, never followed.
    std::filesystem::remove_all(folder_, ignored);
}

git::GitGateway PrivateIndex::over(const std::filesystem::path& index_file) const {
    return gateway_.with_environment("GIT_INDEX_FILE", index_file.native());
}

void PrivateIndex::add_settings(const std::vector<std::string>& settings) {
    gateway_ = with_settings(gateway_, settings);
}

void remove_abandoned_private_folders(const std::filesystem::path& base_directory) {
    constexpr std::string_view kHoldSuffix = ".lock";
    std::error_code error;
    std::set<std::filesystem::path> folders;
    for (std::filesystem::directory_iterator it(base_directory, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().native();
        if (name.ends_with(kHoldSuffix)) name.resize(name.size() - kHoldSuffix.size());
        // "git-index-{pid}-{n}", the name the deploys give it.
        const std::string_view rest = std::string_view(name).substr(std::min(name.size(), kFolderPrefix.size() + 1));
        if (!name.starts_with(fmt::format("{}-", kFolderPrefix)) || rest.empty() ||
            rest.find_first_not_of("0123456789-") != std::string_view::npos) {
            continue;
        }
        folders.insert(base_directory / name);
    }
    for (const std::filesystem::path& folder : folders) {
        struct stat there {};
        const bool present = ::lstat(folder.c_str(), &there) == 0;
        if (present) {
            // Only a folder that holds the record of a deploy's is one.
            auto record = platform_fs::files::read_regular_file(folder / kRecordName, kFolderMark.size() + 1);
            if (!S_ISDIR(there.st_mode) || !record || *record != std::string(kFolderMark) + "\n") continue;
        } else {
            // Beside no folder, only an empty lock file of this user's, the way a hold leaves it.
            std::filesystem::path lock = folder;
            lock += kHoldSuffix;
            if (::lstat(lock.c_str(), &there) != 0 || !S_ISREG(there.st_mode) || there.st_size != 0 ||
                there.st_uid != ::geteuid()) {
                continue;
            }
        }
        // A live process holds its own; one taken goes with the hold.
        auto hold = FolderHold::take(folder);
        if (!hold || !*hold || !present) continue;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

std::expected<StagedPlan, GitError> stage_plan(PrivateIndex& index, std::string_view branch, const ToStage& what,
                                               const git::checkin::Configuration& configuration) {
    return Staging(index, branch, what, configuration).run();
}

}  // namespace ambrel::deployment::git_deploy
