#include "deployment/git_deploy/commit_context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "platform_fs/files.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kViewStep = "Could not make the deploy's view of the branch";
// How many names a deploy tries for its view before it gives up.
constexpr std::size_t kNamesTried = 1000;
// A view's worktree configuration: the repository's own, included from the view's folder (which lies in the
// common git folder), so that a relative include in it reads as from its own place.
constexpr std::string_view kWorktreeConfig = "[include]\n\tpath = ../config.worktree\n";

// Shared by every deploy of the process: the number of the next view.
std::atomic<std::uint64_t> view_seq{0};

std::unexpected<GitError> view_failed(std::error_code error) {
    return std::unexpected(GitError::file_system(kViewStep, error));
}

// One entry of git's listing of a configuration with its includes ("config -z --list --show-origin --includes"):
// the file it comes from (as git names it, made absolute from where git ran), its key and its value.
struct ConfigEntry {
    std::string origin;
    std::string key;
    std::optional<std::string> value;
};

constexpr std::string_view kFileOrigin = "file:";
constexpr std::string_view kIncludeKey = "include.path";
constexpr std::string_view kIncludeIfPrefix = "includeif.";
constexpr std::string_view kOnBranchPrefix = "includeif.onbranch:";
constexpr std::string_view kPathSuffix = ".path";

std::string normal_path(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return (error ? path.lexically_normal() : canonical).native();
}

std::vector<ConfigEntry> config_entries(std::string_view output, const std::filesystem::path& ran_in) {
    std::vector<ConfigEntry> entries;
    const std::vector<std::string_view> pieces = git::gateway::output_pieces(output, '\0');
    for (std::size_t k = 0; k + 1 < pieces.size(); k += 2) {
        ConfigEntry entry;
        std::string_view origin = pieces[k];
        if (origin.starts_with(kFileOrigin)) {
            origin.remove_prefix(kFileOrigin.size());
            entry.origin = normal_path(ran_in / std::filesystem::path(origin));
        } else {
            entry.origin = std::string(origin);
        }
        const std::string_view key_value = pieces[k + 1];
        const std::size_t feed = key_value.find('\n');
        entry.key = std::string(key_value.substr(0, feed));
        if (feed != std::string_view::npos) entry.value = std::string(key_value.substr(feed + 1));
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool is_include(const ConfigEntry& entry) {
    return entry.value &&
           (entry.key == kIncludeKey || (entry.key.starts_with(kIncludeIfPrefix) && entry.key.ends_with(kPathSuffix)));
}

// The file an include names, as git finds it: "~/" below HOME, a relative path beside the file that names it.
std::string included_file(const ConfigEntry& entry) {
    const std::string& value = *entry.value;
    if (value.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        return normal_path(std::filesystem::path(home == nullptr ? "" : home) / value.substr(2));
    }
    const std::filesystem::path named(value);
    if (named.is_absolute()) return normal_path(named);
    return normal_path(std::filesystem::path(entry.origin).parent_path() / named);
}

// The end of what the include at `at` brought into `entries`: the entries that follow it from the file it names
// (and from what that file includes in turn).
std::size_t included_end(const std::vector<ConfigEntry>& entries, std::size_t at) {
    const std::string file = included_file(entries[at]);
    std::size_t end = at + 1;
    while (end < entries.size() && entries[end].origin == file) {
        end = is_include(entries[end]) ? included_end(entries, end) : end + 1;
    }
    return end;
}

// The place of the `nth` entry of `entries` with the origin, key and value of `entry`.
std::optional<std::size_t> nth_like(const std::vector<ConfigEntry>& entries, const ConfigEntry& entry,
                                    std::size_t nth) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const ConfigEntry& other = entries[k];
        if (other.origin == entry.origin && other.key == entry.key && other.value == entry.value && nth-- == 0) {
            return k;
        }
    }
    return std::nullopt;
}

// The repository's configuration for a commit on the branch: the repository's own listing (`in_repository`), each
// "onbranch:" include replaced by what it brings in the view (`in_view`), where git evaluates it for the branch.
std::vector<ConfigEntry> configuration_for_branch(const std::vector<ConfigEntry>& in_repository,
                                                  const std::vector<ConfigEntry>& in_view) {
    std::vector<ConfigEntry> merged;
    std::map<std::tuple<std::string, std::string, std::optional<std::string>>, std::size_t> seen;
    for (std::size_t k = 0; k < in_repository.size();) {
        const ConfigEntry& entry = in_repository[k];
        merged.push_back(entry);
        if (!is_include(entry) || !entry.key.starts_with(kOnBranchPrefix)) {
            ++k;
            continue;
        }
        const std::size_t nth = seen[{entry.origin, entry.key, entry.value}]++;
        const auto there = nth_like(in_view, entry, nth);
        const std::size_t end = included_end(in_repository, k);
        if (there) {
            merged.insert(merged.end(), in_view.begin() + static_cast<std::ptrdiff_t>(*there + 1),
                          in_view.begin() + static_cast<std::ptrdiff_t>(included_end(in_view, *there)));
        } else {
            merged.insert(merged.end(), in_repository.begin() + static_cast<std::ptrdiff_t>(k + 1),
                          in_repository.begin() + static_cast<std::ptrdiff_t>(end));
        }
        k = end;
    }
    return merged;
}

// The last value of `key` in `entries`.
std::optional<std::string> last_value(const std::vector<ConfigEntry>& entries, std::string_view key) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->key == key) return it->value.value_or(std::string());
    }
    return std::nullopt;
}

// What git is given of the author's and committer's name and email for a commit on the branch, where the server's
// environment does not set them: from the configuration for the branch, as git reads them (author.* before
// user.*).
std::expected<std::vector<std::pair<std::string, std::string>>, GitError> identity_for_branch(
    const git::GitGateway& gateway, const RepositoryFolders& folders, const std::filesystem::path& view) {
    const std::vector<std::string> listing{"config", "-z", "--list", "--show-origin", "--includes"};
    std::vector<ConfigEntry> lists[2];
    const std::filesystem::path git_dirs[] = {folders.git_dir, view};
    for (std::size_t k = 0; k < 2; ++k) {
        auto output = gateway.with_environment("GIT_DIR", git_dirs[k].native()).execute(folders.folder, listing);
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        if (output->exit_code != 0) return std::unexpected(command_failed(*output, folders.folder, folders.folder));
        lists[k] = config_entries(output->stdout_text, folders.folder);
    }
    const std::vector<ConfigEntry> merged = configuration_for_branch(lists[0], lists[1]);
    std::vector<std::pair<std::string, std::string>> identity;
    const struct Part {
        std::string_view variable;
        std::string_view own;
        std::string_view user;
    } parts[] = {{"GIT_AUTHOR_NAME", "author.name", "user.name"},
                 {"GIT_AUTHOR_EMAIL", "author.email", "user.email"},
                 {"GIT_COMMITTER_NAME", "committer.name", "user.name"},
                 {"GIT_COMMITTER_EMAIL", "committer.email", "user.email"}};
    for (const Part& part : parts) {
        if (std::getenv(std::string(part.variable).c_str()) != nullptr) continue;
        auto value = last_value(merged, part.own);
        if (!value) value = last_value(merged, part.user);
        if (value) identity.emplace_back(part.variable, std::move(*value));
    }
    return identity;
}

}  // namespace

std::expected<CommitContext, GitError> CommitContext::make(const git::GitGateway& gateway,
                                                           const RepositoryFolders& folders,
                                                           const std::string& branch_ref, bool in_place,
                                                           bool on_branch) {
    if (in_place || !on_branch) return CommitContext(folders.git_dir, std::nullopt);
    std::error_code error;
    const std::filesystem::path common = std::filesystem::absolute(folders.common_dir, error);
    if (error) return view_failed(error);
    for (std::size_t tried = 0; tried < kNamesTried; ++tried) {
        const std::filesystem::path view =
            common / fmt::format("{}{}-{}", kViewPrefix, ::getpid(), view_seq.fetch_add(1));
        auto hold = FolderHold::take(view);
        if (!hold) return view_failed(hold.error());
        if (!*hold) continue;
        if (::mkdir(view.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return view_failed(platform_fs::files::last_error());
        }
        CommitContext context(view, std::move(**hold));
        // The record first: whatever else is made, a stopped deploy's view is told as its by it.
        for (const auto& [name, text] :
             {std::pair<std::string_view, std::string>{kViewRecordName, std::string(kViewMark) + "\n"},
              {"HEAD", fmt::format("ref: {}\n", branch_ref)},
              {"commondir", "..\n"},
              {"config.worktree", std::string(kWorktreeConfig)}}) {
            if (const std::error_code written = platform_fs::files::write_new_private_file(view / name, text)) {
                return view_failed(written);
            }
        }
        auto identity = identity_for_branch(gateway, folders, view);
        if (!identity) return std::unexpected(identity.error());
        context.identity_ = std::move(*identity);
        return context;
    }
    return view_failed(std::make_error_code(std::errc::file_exists));
}

CommitContext::CommitContext(CommitContext&& other) noexcept
    : git_dir_(std::move(other.git_dir_)), identity_(std::move(other.identity_)), hold_(std::move(other.hold_)) {
    other.hold_.reset();
}

CommitContext::~CommitContext() {
    if (!hold_) return;
    std::error_code ignored;
    // The deploy's own folder, made for this deploy alone.
    std::filesystem::remove_all(git_dir_, ignored);
}

git::GitGateway CommitContext::gateway(const git::GitGateway& gateway) const {
    git::GitGateway in_context = gateway.with_environment("GIT_DIR", git_dir_.native());
    for (const auto& [name, value] : identity_) in_context = in_context.with_environment(name, value);
    return in_context;
}

IdentityAnswer CommitContext::ask_identity(const git::GitGateway& gateway, const std::filesystem::path& git_dir,
                                           const std::filesystem::path& repository) {
    return IdentityAnswer{
        git_dir,
        gateway.with_environment("GIT_DIR", git_dir.native()).execute(repository, {"var", "GIT_AUTHOR_IDENT"})};
}

std::expected<void, GitError> CommitContext::check_identity(const git::GitGateway& gateway,
                                                            const std::filesystem::path& repository,
                                                            const IdentityAnswer* asked) const {
    // The answer asked already holds where git read the same configuration: this context's folder, given nothing
    // more.
    const bool answered = asked != nullptr && !hold_ && identity_.empty() && asked->git_dir == git_dir_;
    auto identity = answered ? asked->output : this->gateway(gateway).execute(repository, {"var", "GIT_AUTHOR_IDENT"});
    if (!identity) return std::unexpected(GitError::from_gateway(identity.error()));
    if (identity->exit_code != 0) {
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kNoAuthorIdentitySentence), endpoint::repo_directory_name(repository))));
    }
    return {};
}

bool is_branch_view(const std::filesystem::path& folder) {
    if (!folder.filename().native().starts_with(kViewPrefix)) return false;
    struct stat there {};
    if (::lstat(folder.c_str(), &there) != 0 || !S_ISDIR(there.st_mode)) return false;
    auto record = platform_fs::files::read_regular_file(folder / kViewRecordName, kViewMark.size() + 1);
    return record && *record == std::string(kViewMark) + "\n";
}

}  // namespace ambrel::deployment::git_deploy
