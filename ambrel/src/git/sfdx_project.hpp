#pragma once

// The SFDX project of a repository side: `SfdxProject` is the part of sfdx-project.json the system relies on:
// the package directories that are safe relative paths, in file order (each trimmed, without trailing "/", and
// without "." and empty segments as the CLI reads them: "./force-app" is force-app; ".." stays refused), the one
// marked default, and the refused entries. What lies below them is indexed by git/component_index.hpp, listed by
// git/component_listing.hpp and copied by git/materialize.hpp.
//
// Failures of `read` and `from_file` (GitError):
//   NotAnSfdxProject "The {source|target} branch {branch} is not an SFDX project (missing
//                    sfdx-project.json)." (the file is missing: the only failure a side that may be
//                    empty accepts)
//   UnusableSfdxProject "The {source|target} branch {branch} has an sfdx-project.json that lists no
//                    package directory." or "The {source|target} branch {branch} lists package
//                    directories, but none of them is a safe relative path: {refused}"
//   the reader's failure of sfdx-project.json unchanged (not UTF-8, too large, a link, a git run that
//   failed, timed out or was cancelled)
//
// Plain values and pure functions; safe on any thread as far as the reader is.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_error.hpp"
#include "git/reader.hpp"

namespace ambrel::git {

inline constexpr std::string_view kSfdxProjectFile = "sfdx-project.json";
inline constexpr std::string_view kMainDefault = "main/default";

struct ParsedSfdxProject;

struct SfdxProject {
    // Safe package directories, normalised, in file order, without duplicates; never empty.
    std::vector<std::string> package_directories;
    // Normalised entries that are not safe relative paths, in file order, without duplicates.
    std::vector<std::string> refused_directories;
    // Where a deploy puts a component the branch does not keep yet: the place in `package_directories`
    // of the first entry marked "default": true, else of the first.
    std::size_t default_directory = 0;

    // The project, or none and the refused entries for a file that lists no safe directory.
    static ParsedSfdxProject from_text(std::string_view text);
    // The project of the branch the reader reads; the sentences name `side` and the reader's branch.
    static std::expected<SfdxProject, GitError> read(const GitContentReader& reader,
                                                     BranchSide side = BranchSide::Source);
    // What `read` makes of the outcome of reading sfdx-project.json (its text, or the reader's failure).
    static std::expected<SfdxProject, GitError> from_file(const std::expected<std::string, GitError>& file,
                                                          BranchSide side, std::string_view branch);

    // "<package directory>/main/default" per package directory, in order (where a deploy writes a new
    // component; components are read from anywhere below the package directories).
    std::vector<std::string> prefixes() const;

    friend bool operator==(const SfdxProject&, const SfdxProject&) = default;
};

struct ParsedSfdxProject {
    std::optional<SfdxProject> project;
    // Empty when a project results.
    std::vector<std::string> refused;
};

}  // namespace ambrel::git
