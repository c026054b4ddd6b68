#pragma once

// What a project's ".forceignore" excludes, judged as the Salesforce CLI judges it. The CLI reads the
// file at the project root (where sfdx-project.json lies), puts its own default exclusions in front of
// its lines, and matches every path relative to that root with gitignore-style rules: a line is a
// pattern unless it is blank, starts with "#", or ends with a single backslash; "!" negates; the last
// rule that matches a path decides; letter case does not count; and a file below a folder that a rule
// excludes is excluded whatever a later "!" rule says (each folder on the way is judged first, as
// "{folder}/"). Every pattern becomes the regular expression the CLI's matcher makes of it, run here
// with RE2; a pattern whose expression RE2 cannot take (a character class only JavaScript accepts)
// matches nothing.
//
// A project without the file is judged by the default exclusions alone: dot files and folders (except
// what the CLI keeps below ".sf/orgs"), "*.dup" files and the package2 descriptor and manifest files.
//
// Failures of `from_file` (GitError):
//   UnusableSfdxProject "The {source|target} branch {branch} has a .forceignore that cannot be read:
//                    {reason}." (reason: "it is not UTF-8 text", "it is larger than 10 MB", "it is not a
//                    regular file", "permission denied", "the repository does not hold its content", ...)
//   a git run that failed, timed out or was cancelled keeps its own failure.
//
// Immutable once made; `denies` may be called from any thread. Copies share the compiled rules.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git/git_error.hpp"

namespace ambrel::git {

inline constexpr std::string_view kForceIgnoreFile = ".forceignore";

class ForceIgnore {
public:
    // Looks a folder up by its view, without a copy.
    struct FolderHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view folder) const noexcept { return std::hash<std::string_view>{}(folder); }
    };
    // Verdicts on folders ("{folder}/") already judged, so that the files of one folder judge it once;
    // and the folder of the last file asked about when neither it nor a folder above it is excluded
    // (the files of a listing come folder by folder).
    struct FolderVerdicts {
        std::unordered_map<std::string, bool, FolderHash, std::equal_to<>> judged;
        std::string open_folder;
    };

    // The default exclusions alone.
    static ForceIgnore defaults();
    // The default exclusions followed by the lines of a .forceignore text.
    static ForceIgnore from_text(std::string_view text);

    // What reading .forceignore gave (its text, or the reader's failure): a missing file is the
    // defaults alone; the sentences name `side` and `branch`.
    static std::expected<ForceIgnore, GitError> from_file(const std::expected<std::string, GitError>& file,
                                                          BranchSide side, std::string_view branch);

    // Whether the file at `path` ("/"-separated, relative to the project root) is excluded.
    bool denies(std::string_view path) const;
    bool denies(std::string_view path, FolderVerdicts& folders) const;

    // The JavaScript expression source the CLI's matcher makes of one pattern line (after a leading
    // "!"), or none for a line that is no pattern. Exposed so tests can hold it against the CLI's own.
    static std::optional<std::string> expression_source(std::string_view line);

private:
    struct Rules;

    explicit ForceIgnore(std::shared_ptr<Rules> rules) : rules_(std::move(rules)) {}

    // Whether the last rule matching `path` excludes it (no parent folder judged).
    bool last_rule_excludes(std::string_view path) const;

    // Shared by copies; its one-by-one expressions are compiled once, under their own once-flag.
    std::shared_ptr<Rules> rules_;
};

}  // namespace ambrel::git
