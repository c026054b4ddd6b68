#pragma once

// The one error of the git repository module. Every kind carries one final message, built once from
// the fixed sentences below, and that message is what the user reads:
//   GitUnusable      "Git is not usable on this machine. Run 'git version' in a terminal and install or
//                    repair git until it prints a version." (alone or followed by a detail)
//   UnsafePath       "The repository contains an unsafe metadata path." / "... Offending path: {}",
//                    "The repository entry at this metadata path is not a regular file: {}",
//                    "The repository already contains this file under a different spelling that this
//                    filesystem treats as the same name: {}",
//                    "The plugin could not derive a repository path for this component: {}",
//                    "{link} is a symbolic link in the repository, which a deploy does not write through;
//                    nothing was written to {path}."
//   NotARepository   "The selected path is not a git repository." (alone or with a detail)
//   NotAnSfdxProject "The {source|target} branch {branch} is not an SFDX project (missing
//                    sfdx-project.json).", "The repository's sfdx-project.json could not be parsed."
//                    (with "Refused package directories: {}")
//   UnusableSfdxProject "The {source|target} branch {branch} has an sfdx-project.json that lists no
//                    package directory.", "The {source|target} branch {branch} lists package
//                    directories, but none of them is a safe relative path: {}", "The {source|target}
//                    branch {branch} has a .forceignore that cannot be read: {reason}."
//   UnreadableDocument "{path} in {branch} is not UTF-8 text.", "{path} in {branch} is larger than 10 MB,
//                    the limit for one component document.", "{path} in {branch} cannot be read: {reason}."
//                    (reason: the description of the file-system error's kind, "permission denied"; or
//                    "the repository does not hold its content" for a listed file whose object is gone),
//                    "{path} in {branch} cannot be read: the repository does not hold its content, and git
//                    could not fetch it from the promisor remote {remote} ({url}): {git's words} Once `git
//                    fetch {remote}` runs without an error, compare again.",
//                    "{path} in {branch} has uncommitted changes that git stores only after its {what},
//                    which a compare does not run; commit them to compare it." (what: "clean filter
//                    \"{name}\"", "working-tree-encoding {encoding}"), "{path} in {branch} may have changed
//                    since it was committed: git cannot tell without its {what}, which a compare does not
//                    run. `git status` refreshes git's view of the file; commit any change it then shows,
//                    and compare again.", "{path} is unmerged in {branch}; resolve it to compare it."
//   CommandFailed    "{branch} cannot be read: the repository does not hold its folders, and git could not
//                    fetch them from the promisor remote {remote} ({url}): {git's words} Once `git fetch {remote}`
//                    runs without an error, compare again." (a clone filtered of its folders), and sentences of
//                    their callers
//   FileNotFound, FileSystem, CannotInitialize: sentences of their callers.
// Paths inside messages have their control characters replaced by spaces. Plain data; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ambrel::git {

struct GitGatewayError;

inline constexpr std::string_view kGitUnusableSentence =
    "Git is not usable on this machine. Run 'git version' in a terminal and install or repair git until it "
    "prints a version.";
inline constexpr std::string_view kUnsafePathSentence = "The repository contains an unsafe metadata path.";
inline constexpr std::string_view kNotARepositorySentence = "The selected path is not a git repository.";
inline constexpr std::string_view kNotARegularFileSentence =
    "The repository entry at this metadata path is not a regular file:";
inline constexpr std::string_view kAliasedDestinationSentence =
    "The repository already contains this file under a different spelling that this filesystem treats as the "
    "same name:";
inline constexpr std::string_view kUndeliverableSentence =
    "The plugin could not derive a repository path for this component:";
inline constexpr std::string_view kUnparsableManifestSentence =
    "The repository's sfdx-project.json could not be parsed.";
// The project-file sentences, filled with the side's word and the branch.
inline constexpr std::string_view kMissingSfdxProjectFormat =
    "The {} branch {} is not an SFDX project (missing sfdx-project.json).";
inline constexpr std::string_view kNoPackageDirectoryFormat =
    "The {} branch {} has an sfdx-project.json that lists no package directory.";
inline constexpr std::string_view kNoSafePackageDirectoryFormat =
    "The {} branch {} lists package directories, but none of them is a safe relative path: {}";
// The side's word, the branch and the reason ("it is not UTF-8 text", "permission denied", ...).
inline constexpr std::string_view kUnreadableForceIgnoreFormat =
    "The {} branch {} has a .forceignore that cannot be read: {}.";
inline constexpr std::string_view kFileNotFoundSentence = "The file does not exist in the selected branch.";
inline constexpr std::string_view kHyphenRefusedSentence =
    "A branch name must not be empty, and a branch or revision name must not start with a hyphen.";

// Which side of a compare a branch is, as the sentences about its project name it.
enum class BranchSide : std::uint8_t { Source, Target };

// "source" or "target".
std::string_view side_word(BranchSide side) noexcept;

class GitError {
public:
    enum class Kind : std::uint8_t {
        NotARepository,
        NotAnSfdxProject,
        FileNotFound,
        UnsafePath,
        CommandFailed,
        FileSystem,
        CannotInitialize,
        GitUnusable,
        // A file of the branch that is no usable text document: not UTF-8, above the size limit, or
        // there but not readable.
        UnreadableDocument,
        // An sfdx-project.json that is there but names no usable package directory, or a .forceignore
        // that is there but cannot be read. Unlike a missing project file, no side is ever read as
        // empty because of it.
        UnusableSfdxProject,
    };

    GitError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

    static GitError unsafe_path_at(std::string_view path);
    static GitError not_a_regular_file(std::string_view path);
    static GitError aliased_destination(std::string_view path);
    static GitError undeliverable_component(std::string_view component);
    // UnsafePath: `link`, a folder on the way to `path`, is a symbolic link, which a deploy never writes
    // through.
    static GitError link_on_the_way(std::string_view link, std::string_view path);
    // CommandFailed: the commit of `read` (a branch, or the base of a new one) lists files whose objects the
    // repository does not hold and has no remote to fetch from, so nothing was committed to `branch`.
    static GitError branch_content_not_held(std::string_view read, std::string_view branch);
    // CommandFailed: as `branch_content_not_held`, where git could not fetch the objects from the promisor
    // remote `remote` (at `url`, empty when none is configured), for `reason` (git's cleaned words).
    static GitError branch_content_not_fetched(std::string_view read, std::string_view branch, std::string_view remote,
                                               std::string_view url, std::string_view reason);
    static GitError unparsable_manifest_paths(std::span<const std::string> refused);
    // NotAnSfdxProject: the branch has no sfdx-project.json.
    static GitError missing_sfdx_project(BranchSide side, std::string_view branch);
    // UnusableSfdxProject: the branch's sfdx-project.json lists no package directory, or (with
    // `refused`) only ones that are not safe relative paths.
    static GitError no_package_directory(BranchSide side, std::string_view branch,
                                         std::span<const std::string> refused);
    // UnusableSfdxProject: the branch's .forceignore is there but cannot be read, for `reason`.
    static GitError unreadable_force_ignore(BranchSide side, std::string_view branch, std::string_view reason);
    // "{step}: {description}" with the fixed description of the error's kind.
    static GitError file_system(std::string_view step, std::error_code error);
    // The same, naming the file or folder `path` the step could not write: "{step} {path}: {reason}".
    static GitError file_system_at(std::string_view step, std::string_view path, std::error_code error);
    static GitError not_utf8_text(std::string_view path, std::string_view branch);
    static GitError document_too_large(std::string_view path, std::string_view branch);
    // UnreadableDocument: a regular file of the branch that is there but could not be read.
    static GitError unreadable_file(std::string_view path, std::string_view branch, std::error_code error);
    // UnreadableDocument: a file the branch lists whose object the repository does not hold (a partial
    // clone that cannot fetch it, a damaged repository).
    static GitError content_not_held(std::string_view path, std::string_view branch);
    // UnreadableDocument: a file the branch lists whose object the repository (a partial clone) lacks and git
    // could not fetch from the promisor remote `remote` (at `url`, empty when none is configured), for
    // `reason` (git's cleaned words).
    static GitError content_not_fetched(std::string_view path, std::string_view branch, std::string_view remote,
                                        std::string_view url, std::string_view reason);
    // CommandFailed: the branch `branch` of a partial clone filtered of its folders (tree:0) whose trees the
    // repository lacks, where git could not fetch them from the promisor remote `remote` (at `url`, empty when
    // none is configured), for `reason` (git's cleaned words).
    static GitError folders_not_fetched(std::string_view branch, std::string_view remote, std::string_view url,
                                        std::string_view reason);
    // UnreadableDocument: a working-tree file whose changes git would store only after a conversion that
    // a compare does not make (`what`: its clean filter, its working-tree encoding).
    static GitError not_converted(std::string_view path, std::string_view branch, std::string_view what);
    // UnreadableDocument: a tracked working-tree file whose stat data no longer matches the index and whose
    // clean filter or working-tree encoding (`what`) a compare does not apply, so git cannot tell without
    // it whether the file changed (a touched file is clean to `git status`, which runs the filter).
    static GitError undecided_change(std::string_view path, std::string_view branch, std::string_view what);
    // UnreadableDocument: a working-tree file in the middle of a merge (unmerged index entries), which git
    // cannot commit as it stands.
    static GitError unmerged(std::string_view path, std::string_view branch);
    static GitError command_failed(std::string message) { return {Kind::CommandFailed, std::move(message)}; }
    static GitError from_gateway(const GitGatewayError& error);

    friend bool operator==(const GitError&, const GitError&) = default;

private:
    Kind kind_;
    std::string message_;
};

// Whether git's error output says it needed an object the repository does not hold and may not fetch
// (a partial clone's missing file: "could not fetch {id} from promisor remote").
bool says_content_not_held(std::string_view git_output);

// The short description of a file-system error's kind that ends every FileSystem message: "not
// found", "permission denied", "already exists", "not a directory", ...; for a kind outside the table
// the system's own text of the error ("Input/output error").
std::string io_error_description(std::error_code error);

}  // namespace ambrel::git
