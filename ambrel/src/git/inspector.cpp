#include "git/inspector.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/branch_name.hpp"
#include "git/reader.hpp"
#include "git/repo_path.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kProjectFile = "sfdx-project.json";
constexpr std::string_view kRemoteRefPrefix = "refs/remotes/";
constexpr std::string_view kRemoteHead = "HEAD";
constexpr std::array<std::string_view, 5> kToolchainMarkers{"xcrun: error", "invalid active developer path",
                                                            "missing xcrun", "no developer tools were found",
                                                            "xcode-select: error"};

// What git says of a repository of another user (its messages are not translated), and the command it
// gives that trusts the repository, up to the path.
constexpr std::string_view kDubiousOwnershipMark = "detected dubious ownership in repository at";
constexpr std::string_view kTrustCommand = "git config --global --add safe.directory ";

std::string with_detail(std::string_view sentence, std::string_view detail) {
    const std::string_view trimmed = text::trim(detail);
    if (trimmed.empty()) return std::string(sentence);
    return fmt::format("{} {}", sentence, trimmed);
}

GitError not_a_repository(std::string_view detail) {
    return {GitError::Kind::NotARepository, with_detail(kNotARepositorySentence, detail)};
}

// The local branch that a full ref names ("refs/heads/{name}"); none for "HEAD" (detached) or any
// other ref.
std::optional<std::string> local_branch_of(std::string_view ref) {
    if (!ref.starts_with(kLocalRefPrefix) || ref.size() == kLocalRefPrefix.size()) return std::nullopt;
    return std::string(ref.substr(kLocalRefPrefix.size()));
}

// git refuses a repository that belongs to another user ("detected dubious ownership"), and names the command
// that trusts it, whose path the message gives whole: the user runs it as it is.
std::optional<GitError> refused_for_owner(const GitCommandOutput& output) {
    const std::string_view said = output.stderr_text;
    if (said.find(kDubiousOwnershipMark) == std::string_view::npos) return std::nullopt;
    const std::size_t command = said.find(kTrustCommand);
    if (command == std::string_view::npos) return std::nullopt;
    std::string_view folder = said.substr(command + kTrustCommand.size());
    folder = folder.substr(0, folder.find('\n'));
    return GitError(
        GitError::Kind::NotARepository,
        fmt::format(fmt::runtime(kOtherOwnerSentence), diagnostics::sanitize::replace_control_characters(folder),
                    diagnostics::sanitize::replace_control_characters(folder)));
}

std::string diagnostic_of(const GitCommandOutput& output, const std::filesystem::path& path) {
    const std::filesystem::path paths[] = {path};
    return output.diagnostic_for(paths);
}

// The top of the working tree git printed for `path`, as the folder it is: never another folder whose
// name holds U+FFFD where git's name holds bytes that are not UTF-8.
std::expected<std::filesystem::path, GitError> top_folder(std::string_view printed, const std::filesystem::path& path) {
    if (auto top = repo_path::printed_path(printed, path)) return std::move(*top);
    return std::unexpected(not_a_repository(
        fmt::format(fmt::runtime(kTopNotUtf8Detail), diagnostics::sanitize::replace_control_characters(printed))));
}

}  // namespace

std::optional<GitError> GitRepoInspector::broken_toolchain_failure(std::string_view diagnostic) const {
    const std::string lowered = text::to_lower(diagnostic);
    bool broken = false;
    for (std::string_view marker : kToolchainMarkers) {
        if (lowered.find(marker) != std::string::npos) broken = true;
    }
    if (!broken) {
        // A probe stopped by the caller's token says nothing about git: the command was cancelled.
        const auto usable = gateway_.probe_version();
        if (!usable) return GitError::from_gateway(usable.error());
        if (*usable) return std::nullopt;
    }
    return GitError(GitError::Kind::GitUnusable, with_detail(kGitUnusableSentence, diagnostic));
}

namespace {

// Why the path cannot be a repository, told before git runs there; else whether its folder can be read.
std::expected<bool, GitError> folder_before_git(const std::filesystem::path& path) {
    // The system would look at the path only up to the NUL: at another folder than the one named.
    if (platform_fs::files::holds_nul(path.native())) return std::unexpected(not_a_repository(kPathHoldsNulDetail));
    bool readable = true;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return std::unexpected(not_a_repository(kPathMissingDetail));
        if (errno == EACCES) return std::unexpected(not_a_repository(kPermissionDeniedDetail));
    } else if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(not_a_repository(kPathIsFileDetail));
    } else {
        DIR* directory = ::opendir(path.c_str());
        if (directory != nullptr) {
            ::closedir(directory);
        } else if (errno == EACCES) {
            readable = false;
        }
    }
    return readable;
}

}  // namespace

std::expected<void, GitError> GitRepoInspector::require_repository(const std::filesystem::path& path) const {
    auto folder = folder_before_git(path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const bool readable = *folder;
    auto output = gateway_.execute(path, {"rev-parse", "--git-dir"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code == 0) return {};
    if (auto refused = refused_for_owner(*output)) return std::unexpected(std::move(*refused));
    const std::string diagnostic = diagnostic_of(*output, path);
    if (auto broken = broken_toolchain_failure(diagnostic)) return std::unexpected(std::move(*broken));
    if (readable) return std::unexpected(not_a_repository(diagnostic));
    std::string message = fmt::format("{} {}", kNotARepositorySentence, kPermissionDeniedDetail);
    if (!diagnostic.empty()) message += " " + diagnostic;
    return std::unexpected(GitError(GitError::Kind::NotARepository, std::move(message)));
}

std::expected<std::optional<std::string>, GitError> GitRepoInspector::require_repository_asking(
    const std::filesystem::path& path, const std::vector<std::string>& questions) const {
    if (auto folder = folder_before_git(path); !folder) return std::unexpected(std::move(folder.error()));
    std::vector<std::string> args{"rev-parse"};
    args.insert(args.end(), questions.begin(), questions.end());
    auto output = gateway_.execute(path, args);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code == 0) return std::optional<std::string>(std::move(output->stdout_text));
    // Where the questions fail together, "--git-dir" alone tells whether, and why not, the path is a
    // repository.
    if (auto required = require_repository(path); !required) return std::unexpected(std::move(required.error()));
    return std::optional<std::string>();
}

std::expected<std::filesystem::path, GitError> GitRepoInspector::resolve_repo_root(
    const std::filesystem::path& path) const {
    auto output = gateway_.execute(path, {"rev-parse", "--show-toplevel"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code == 0) {
        const std::string_view top = repo_path::printed_line(output->stdout_text);
        if (top.empty()) return std::unexpected(not_a_repository({}));
        return top_folder(top, path);
    }
    if (auto refused = refused_for_owner(*output)) return std::unexpected(std::move(*refused));
    const std::string diagnostic = diagnostic_of(*output, path);
    if (auto broken = broken_toolchain_failure(diagnostic)) return std::unexpected(std::move(*broken));
    return std::unexpected(not_a_repository(diagnostic));
}

std::expected<bool, GitError> GitRepoInspector::is_bare(const std::filesystem::path& path) const {
    auto output = gateway_.execute(path, {"rev-parse", "--is-bare-repository"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(GitError::command_failed(diagnostic_of(*output, path)));
    return text::trim(output->stdout_text) == "true";
}

std::expected<RepositoryLocation, GitError> GitRepoInspector::locate(
    const std::filesystem::path& path, bool with_current_branch, const std::optional<std::string>& branch_ref) const {
    // The branch's ref is asked only beside HEAD's.
    const bool with_branch = with_current_branch && branch_ref.has_value();
    // A path that is no readable folder (or that holds a NUL) gets require_repository's own answer.
    if (platform_fs::files::holds_nul(path.native())) return std::unexpected(not_a_repository(kPathHoldsNulDetail));
    struct stat status {};
    DIR* directory = ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? ::opendir(path.c_str()) : nullptr;
    if (directory != nullptr) {
        ::closedir(directory);
        std::vector<std::string> args{"rev-parse", "--git-dir", "--is-bare-repository", "--show-toplevel"};
        // HEAD's commit, then its full ref, never a short name: git shortens a branch that shares its
        // name with a tag to "heads/{name}". A detached HEAD prints "HEAD" for the ref. The branch's ref
        // goes beside HEAD: its object, then the full ref git took it for, which must be the ref itself (git
        // takes "refs/heads/{ref}" where the ref is missing, and names a symbolic ref's target).
        // "--symbolic-full-name" holds for every name after it.
        if (with_branch) {
            args.insert(args.end(), {"HEAD", *branch_ref, "--symbolic-full-name", "HEAD", *branch_ref});
        } else if (with_current_branch) {
            args.insert(args.end(), {"HEAD", "--symbolic-full-name", "HEAD"});
        }
        auto output = gateway_.execute(path, args);
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        // One line per question, the second "false": a working tree whose top is the third, taken whole
        // (a folder's name may end with white space). A bare repository fails on --show-toplevel, a HEAD
        // without a commit on "HEAD" and a missing branch on its ref: each goes step by step.
        const std::string_view text = output->stdout_text;
        std::vector<std::string_view> lines;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                lines.push_back(text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        const std::size_t answers = with_branch ? 7 : with_current_branch ? 5 : 3;
        if (output->exit_code == 0 && lines.size() == answers && text::trim(lines[1]) == "false") {
            const std::string_view top = lines[2];
            const std::string_view head = with_current_branch ? text::trim(lines[3]) : std::string_view();
            if (!top.empty() && (!with_current_branch || gateway::is_object_id(head))) {
                auto folder = top_folder(top, path);
                if (!folder) return std::unexpected(folder.error());
                RepositoryLocation location;
                location.root = std::move(*folder);
                if (with_current_branch) {
                    location.current_known = true;
                    location.current = local_branch_of(text::trim(lines[with_branch ? 5 : 4]));
                    location.head_commit = std::string(head);
                }
                if (with_branch && gateway::is_object_id(text::trim(lines[4])) && lines[6] == *branch_ref) {
                    location.branch = VerifiedBranch{*branch_ref, std::string(text::trim(lines[4]))};
                }
                return location;
            }
        }
    }
    if (auto required = require_repository(path); !required) return std::unexpected(required.error());
    auto bare = is_bare(path);
    if (!bare) return std::unexpected(bare.error());
    RepositoryLocation location;
    if (*bare) {
        location.root = path;
        location.bare = true;
        return location;
    }
    auto root = resolve_repo_root(path);
    if (!root) return std::unexpected(root.error());
    location.root = std::move(*root);
    return location;
}

std::expected<std::optional<std::string>, GitError> GitRepoInspector::current_branch(
    const std::filesystem::path& path) const {
    // The full ref, as `locate` asks for it; "-q" keeps a detached HEAD quiet.
    auto output = gateway_.execute(path, {"symbolic-ref", "-q", "HEAD"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::optional<std::string>();
    return local_branch_of(text::trim(output->stdout_text));
}

std::vector<GitBranchInfo> inspector::parse_branches(std::string_view output,
                                                     const std::optional<std::string>& current) {
    std::vector<GitBranchInfo> branches;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line);
        if (line.starts_with(kLocalRefPrefix) && line.size() > kLocalRefPrefix.size()) {
            const std::string_view name = line.substr(kLocalRefPrefix.size());
            branches.push_back({std::string(name), std::nullopt, current && *current == name});
        } else if (line.starts_with(kRemoteRefPrefix)) {
            const std::string_view rest = line.substr(kRemoteRefPrefix.size());
            const std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
            if (rest.substr(slash + 1) == kRemoteHead) continue;
            branches.push_back({std::string(rest), std::string(rest.substr(0, slash)), false});
        }
    }
    return branches;
}

std::expected<std::vector<GitBranchInfo>, GitError> GitRepoInspector::branches(
    const std::filesystem::path& path, const std::optional<std::string>& current) const {
    auto output = gateway_.execute(path, {"for-each-ref", "--format=%(refname)", "refs/heads", "refs/remotes"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(GitError::command_failed(diagnostic_of(*output, path)));
    return inspector::parse_branches(output->stdout_text, current);
}

std::expected<bool, GitError> GitRepoInspector::is_valid_branch_name(const std::filesystem::path& path,
                                                                     std::string_view name) const {
    // The rule first: a name git would read as an option or as a revision never reaches it.
    if (!branch_name::is_branch_name(name)) return false;
    auto output = gateway_.execute(path, {"check-ref-format", "--branch", std::string(name)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    // git expands "@{-1}" and the like to another branch's name: only the name itself is a branch name.
    return output->exit_code == 0 && text::trim(output->stdout_text) == name;
}

std::expected<std::string, GitError> GitRepoInspector::verify_branch(const std::filesystem::path& path,
                                                                     std::string_view name, BranchRole role) const {
    auto verified = resolve_branch(path, name, role);
    if (!verified) return std::unexpected(std::move(verified.error()));
    return std::move(verified->ref);
}

std::expected<VerifiedBranch, GitError> GitRepoInspector::resolve_branch(const std::filesystem::path& path,
                                                                         std::string_view name, BranchRole role) const {
    auto valid = is_valid_branch_name(path, name);
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) {
        const std::string_view sentence = role == BranchRole::New    ? kInvalidNewBranchSentence
                                          : role == BranchRole::Base ? kInvalidBaseSentence
                                                                     : kInvalidBranchSentence;
        return std::unexpected(GitError::command_failed(std::string(sentence)));
    }
    if (role == BranchRole::New) return VerifiedBranch{};
    std::vector<std::string_view> prefixes;
    if (role != BranchRole::Remote) prefixes.push_back(kLocalRefPrefix);
    if (role != BranchRole::Local) prefixes.push_back(kRemoteRefPrefix);
    for (const std::string_view prefix : prefixes) {
        std::string ref = fmt::format("{}{}", prefix, name);
        auto output = gateway_.execute(path, {"show-ref", "--verify", ref});
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        if (output->exit_code != 0) continue;
        // "<object id> SP <ref> LF"
        std::string object;
        const std::string_view line = output->stdout_text;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos && gateway::is_object_id(line.substr(0, space)) &&
            text::trim_end(line.substr(space + 1)) == ref) {
            object = std::string(line.substr(0, space));
        }
        return VerifiedBranch{std::move(ref), std::move(object)};
    }
    return std::unexpected(GitError::command_failed(
        fmt::format(fmt::runtime(kMissingBranchSentence), diagnostics::sanitize::replace_control_characters(name))));
}

std::expected<GitRepoInspection, GitError> GitRepoInspector::inspect(const std::filesystem::path& path,
                                                                     const RepositoryLocation* location) const {
    if (location == nullptr) {
        if (auto required = require_repository(path); !required) return std::unexpected(required.error());
    }
    std::expected<std::optional<std::string>, GitError> current =
        location != nullptr && location->current_known ? location->current : current_branch(path);
    if (!current) return std::unexpected(current.error());
    auto listed = branches(path, *current);
    if (!listed) return std::unexpected(listed.error());
    // On a branch the working tree counts (uncommitted files included); detached, HEAD's tree, at the commit
    // the location found where it told it.
    std::optional<std::string> ref;
    if (!*current) ref = location != nullptr && location->head_commit ? *location->head_commit : std::string("HEAD");
    const GitContentReader reader(gateway_, path, std::move(ref));
    const bool has_project = reader.read_file(kProjectFile).has_value();
    return GitRepoInspection{std::move(*listed), std::move(*current), has_project};
}

bool inspector::can_initialize_repository(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) return false;
    std::filesystem::path current = std::filesystem::canonical(path, error);
    if (error) return false;
    for (;;) {
        const auto is = [&](const std::filesystem::path& entry, std::filesystem::file_type type) {
            std::error_code ignored;
            return std::filesystem::symlink_status(entry, ignored).type() == type;
        };
        if (is(current / "HEAD", std::filesystem::file_type::regular) &&
            is(current / "objects", std::filesystem::file_type::directory) &&
            is(current / "refs", std::filesystem::file_type::directory)) {
            return false;
        }
        std::error_code entry_error;
        const auto dot_git = std::filesystem::symlink_status(current / ".git", entry_error);
        if (dot_git.type() != std::filesystem::file_type::not_found) return false;
        if (entry_error && entry_error != std::errc::no_such_file_or_directory) return false;
        if (!current.has_relative_path()) return true;
        current = current.parent_path();
    }
}

bool GitRepoInspector::can_initialize(const std::filesystem::path& path) const {
    return inspector::can_initialize_repository(path) && gateway_.is_usable();
}

std::expected<void, GitError> GitRepoInspector::initialize_repository(const std::filesystem::path& path) const {
    if (!inspector::can_initialize_repository(path)) {
        return std::unexpected(GitError(GitError::Kind::CannotInitialize, std::string(kCannotInitializeSentence)));
    }
    auto output = gateway_.execute(path, {"init"});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) {
        const std::string diagnostic = diagnostic_of(*output, path);
        if (auto broken = broken_toolchain_failure(diagnostic)) return std::unexpected(std::move(*broken));
        return std::unexpected(GitError::command_failed(diagnostic));
    }
    std::error_code error;
    if (std::filesystem::symlink_status(path / ".git", error).type() == std::filesystem::file_type::not_found) {
        return std::unexpected(GitError(GitError::Kind::CannotInitialize, std::string(kInitNotCreatedSentence)));
    }
    return {};
}

}  // namespace ambrel::git
