#include "deployment/git_deploy/staging.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
// How a setting of the configuration, not an attribute, is named.
constexpr std::string_view kSettingPrefix = "core.";

// What taking one written file in found.
struct TakenIn {
    // The clean filter git would run instead (its driver's name).
    std::optional<std::string> filter;
    // What converted the bytes, as the row's sentence names it; empty when the bytes stand as written.
    std::vector<std::string> converted_by;
    // Under core.safecrlf=true, what "git add" refuses of the line endings as written (git's words).
    std::optional<std::string> refused_round_trip;
};

// The index's object of a path, through one object reader started on the first question.
class IndexBlobs {
public:
    IndexBlobs(const git::GitGateway& gateway, const std::filesystem::path& worktree)
        : gateway_(gateway), worktree_(worktree) {}

    // Whether the index entry of `path` keeps CRLF line endings as text (git then leaves them alone).
    bool keeps_crlf(const std::string& path) {
        if (!reader_ || !reader_->usable()) {
            auto started = gateway_.start_object_reader(worktree_);
            if (!started) return false;
            reader_ = std::move(*started);
        }
        auto object = reader_->read(":" + path);
        return object && object->kind == git::GitObject::Kind::Blob && git::checkin::keeps_crlf(object->bytes);
    }

private:
    const git::GitGateway& gateway_;
    const std::filesystem::path& worktree_;
    std::unique_ptr<git::ObjectReader> reader_;
};

// Takes the written file in as git would with the server's own conversions, writing it back when that
// changes it.
std::expected<TakenIn, GitError> take_in(const WriteFile& write, const git::checkin::Attributes& attributes,
                                         const git::checkin::Configuration& configuration,
                                         const std::filesystem::path& worktree, IndexBlobs& index) {
    TakenIn taken;
    const git::checkin::Conversion conversion =
        git::checkin::stored_conversion(attributes, configuration.autocrlf, configuration.filters);
    if (conversion.not_applied) {
        taken.filter = attributes.filter;
        return taken;
    }
    if (configuration.safecrlf == git::checkin::SafeCrlf::True) {
        const git::checkin::RoundTrip trip =
            git::checkin::round_trip(write.content, attributes, configuration.autocrlf, configuration.eol,
                                     [&] { return index.keeps_crlf(write.path); });
        if (trip != git::checkin::RoundTrip::Kept) {
            taken.refused_round_trip = std::string(git::checkin::round_trip_words(trip));
            return taken;
        }
    }
    git::checkin::Conversion line_endings = conversion;
    line_endings.ident = false;
    std::string stored =
        git::checkin::to_git(write.content, line_endings, [&] { return index.keeps_crlf(write.path); });
    if (stored != write.content) {
        const std::string by = git::checkin::line_endings_by(attributes, configuration.autocrlf);
        taken.converted_by.push_back(by.starts_with(kSettingPrefix) ? by : fmt::format("the attribute {}", by));
    }
    if (conversion.ident) {
        std::string folded = git::checkin::to_git(
            stored, git::checkin::Conversion{git::checkin::LineEndings::Kept, true, std::nullopt}, {});
        if (folded != stored) taken.converted_by.emplace_back("the attribute ident");
        stored = std::move(folded);
    }
    if (stored != write.content) {
        if (const std::error_code error =
                platform_fs::below::write_file(worktree, write.path, stored, platform_fs::below::WriteMode::Replace)) {
            return std::unexpected(GitError::file_system(kWriteFileStep, error));
        }
    }
    return taken;
}

// The mode git gives the file on disk, as "git add" would: executable or not.
std::string_view mode_of(const std::filesystem::path& worktree, const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(worktree / std::filesystem::path(path), error);
    if (!error && (status.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none) {
        return kExecutableIndexMode;
    }
    return kRegularMode;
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

std::expected<git::GitGateway, GitError> with_filters_off(const git::GitGateway& gateway,
                                                          const std::filesystem::path& worktree,
                                                          std::string_view branch) {
    auto configuration = git::checkin::read_configuration(gateway, worktree);
    if (!configuration) return std::unexpected(std::move(configuration.error()));
    auto settings = filters_off_settings(*configuration, branch);
    if (!settings) return std::unexpected(std::move(settings.error()));
    return with_settings(gateway, *settings);
}

std::expected<StagedPlan, GitError> stage_plan(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                               const std::filesystem::path& worktree, const std::string& start,
                                               std::string_view branch, Plan& plan) {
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

    // One reading of the worktree's configuration: how git would take the files in, and which filters the
    // index writes and the commit turn off.
    auto configuration = git::checkin::read_configuration(gateway, worktree);
    if (!configuration) return writing(configuration.error());
    auto filters_off = filters_off_settings(*configuration, branch);
    if (!filters_off) return std::unexpected(std::move(filters_off.error()));
    std::map<std::string, TakenIn> taken;
    if (!writes.empty()) {
        auto attributes = git::checkin::read_attributes(gateway, worktree, written_paths, scrubbed);
        if (!attributes) return writing(attributes.error());
        IndexBlobs index(gateway, worktree);
        for (const WriteFile* write : writes) {
            auto in = take_in(*write, (*attributes)[write->path], *configuration, worktree, index);
            if (!in) return std::unexpected(std::move(in.error()));
            taken[write->path] = std::move(*in);
        }
    }

    // A row with a file git would store through a clean filter fails, none of its files staged; so does one
    // with a file whose line endings core.safecrlf=true makes "git add" refuse.
    std::set<std::string> held_back;
    std::set<std::string> of_rows;
    for (const auto& [index, paths] : plan.result_paths) {
        of_rows.insert(paths.begin(), paths.end());
        const auto refused = std::ranges::find_if(paths, [&](const std::string& path) {
            const auto found = taken.find(path);
            return found != taken.end() && (found->second.filter || found->second.refused_round_trip);
        });
        if (refused == paths.end()) continue;
        const TakenIn& in = taken.at(*refused);
        domain::ComponentDeploymentResult& result = plan.results.at(index);
        result.status = domain::ComponentDeploymentStatus::Failed;
        result.message =
            in.filter ? fmt::format(fmt::runtime(kFilteredSentence), result.key.metadata_type.wire_id(),
                                    shown(result.key.name), shown(branch), shown(*in.filter), shown(*refused))
                      : fmt::format(fmt::runtime(kSafeCrlfSentence), result.key.metadata_type.wire_id(),
                                    shown(result.key.name), shown(branch), *in.refused_round_trip, shown(*refused));
        held_back.insert(paths.begin(), paths.end());
    }
    for (const auto& [path, in] : taken) {
        if (of_rows.contains(path)) continue;
        if (in.filter) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kFilteredFileSentence), shown(path), shown(branch), shown(*in.filter))));
        }
        if (in.refused_round_trip) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kSafeCrlfFileSentence), shown(path), shown(branch), *in.refused_round_trip)));
        }
    }

    StagedPlan staged;
    // The entry each written file is staged with.
    std::map<std::string, TreeEntry> ours;
    for (const std::string& path : written_paths) {
        if (!held_back.contains(path)) staged.written.push_back(path);
    }
    for (std::string& path : removed) {
        if (!held_back.contains(path)) staged.removed.push_back(std::move(path));
    }
    // Writing the index re-hashes the files it cannot tell from their stat data: through no filter.
    const git::GitGateway indexing = with_settings(gateway, *filters_off);
    staged.filters_off = std::move(*filters_off);
    // Each command takes its paths on its standard input: one run however many there are.
    if (!staged.removed.empty()) {
        std::string names;
        for (const std::string& path : staged.removed) names.append(path).push_back('\0');
        auto gone = fed(indexing, repository, worktree, {"update-index", "--force-remove", "-z", "--stdin"}, names);
        if (!gone) return writing(gone.error());
    }
    if (!staged.written.empty()) {
        std::string lines;
        for (const std::string& path : staged.written) lines += path_line(path);
        auto hashed = fed(gateway, repository, worktree, {"hash-object", "-w", "--no-filters", "--stdin-paths"}, lines);
        if (!hashed) return writing(hashed.error());
        std::vector<std::string> ids;
        std::string_view rest = hashed->stdout_text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            ids.emplace_back(text::trim(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        if (ids.size() != staged.written.size() || !std::ranges::all_of(ids, git::gateway::is_object_id)) {
            return writing(GitError::command_failed(
                fmt::format("git hash-object gave {} object ids for {} files.", ids.size(), staged.written.size())));
        }
        // "<mode> SP <id> TAB <path> NUL" for each file.
        std::string entries;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const std::string& path = staged.written[k];
            const TreeEntry& entry = ours[path] = TreeEntry{std::string(mode_of(worktree, path)), ids[k]};
            entries += fmt::format("{} {}\t", entry.mode, entry.id);
            entries.append(path).push_back('\0');
        }
        auto added =
            fed(indexing, repository, worktree, {"update-index", "--add", "--replace", "-z", "--index-info"}, entries);
        if (!added) return writing(added.error());
    }

    // The index read back against the start: what the commit will change.
    auto changes = read_raw_changes(indexing, repository, worktree,
                                    {"diff-index", "--cached", "-r", "-z", "--no-renames", start, "--"});
    if (!changes) return writing(changes.error());
    const std::set<std::string> removed_paths(staged.removed.begin(), staged.removed.end());
    // The paths whose entries go back to the start's: what a hook staged, then the files of rows that fail here.
    std::vector<std::string> back;
    std::vector<std::string> unlisted;
    std::set<std::string> refused;
    for (const auto& [path, change] : *changes) {
        if (!ours.contains(path) && !removed_paths.contains(path)) back.push_back(path);
    }
    for (const auto& [path, entry] : ours) {
        const auto found = changes->find(path);
        if (found == changes->end()) {
            unlisted.push_back(path);
        } else if (found->second.after == entry) {
            staged.expected[path] = entry;
        } else {
            refused.insert(path);
        }
    }
    for (const std::string& path : staged.removed) {
        const auto found = changes->find(path);
        if (found != changes->end() && !found->second.after) staged.expected[path] = std::nullopt;
    }
    // A written file the listing does not name: stored as the start holds it, or passed over by git. The plan
    // read what the start holds of most; the index is asked of the rest.
    std::vector<std::string> asked;
    for (const std::string& path : unlisted) {
        const auto start_entry = plan.start_entries.find(path);
        if (start_entry == plan.start_entries.end()) {
            asked.push_back(path);
        } else if (start_entry->second != ours.at(path)) {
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
    if (!refused.empty()) {
        std::set<std::string> failed_paths;
        for (const auto& [index, paths] : plan.result_paths) {
            const auto first =
                std::ranges::find_if(paths, [&](const std::string& path) { return refused.contains(path); });
            if (first == paths.end()) continue;
            domain::ComponentDeploymentResult& result = plan.results.at(index);
            result.status = domain::ComponentDeploymentStatus::Failed;
            result.message = fmt::format(fmt::runtime(kRefusedPathSentence), result.key.metadata_type.wire_id(),
                                         shown(result.key.name), shown(*first), shown(branch));
            failed_paths.insert(paths.begin(), paths.end());
        }
        for (const std::string& path : refused) {
            if (!failed_paths.contains(path)) {
                return std::unexpected(GitError::command_failed(
                    fmt::format(fmt::runtime(kRefusedFileSentence), shown(path), shown(branch))));
            }
        }
        for (const std::string& path : failed_paths) {
            if (staged.expected.erase(path) > 0 || changes->contains(path)) back.push_back(path);
        }
        std::erase_if(staged.written, [&](const std::string& path) { return failed_paths.contains(path); });
        std::erase_if(staged.removed, [&](const std::string& path) { return failed_paths.contains(path); });
    }
    if (!back.empty()) {
        auto restored =
            fed(indexing, repository, worktree, {"update-index", "-z", "--index-info"}, entries_back(*changes, back));
        if (!restored) return writing(restored.error());
    }
    for (const auto& [path, entry] : staged.expected) staged.changed.insert(path);

    // A row git stores as the branch already holds it is no success: it would come back on every compare.
    for (const auto& [index, paths] : plan.result_paths) {
        domain::ComponentDeploymentResult& result = plan.results.at(index);
        if (result.status != domain::ComponentDeploymentStatus::Succeeded || paths.empty()) continue;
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
        result.status = domain::ComponentDeploymentStatus::Failed;
        result.message = fmt::format(fmt::runtime(kStoredUnchangedSentence), result.key.metadata_type.wire_id(),
                                     shown(result.key.name), shown(branch), since);
    }
    return staged;
}

}  // namespace ambrel::deployment::git_deploy
