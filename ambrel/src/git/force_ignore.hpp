#pragma once

// What a project's ".forceignore" files exclude, judged as the Salesforce CLI judges them. For each
// package directory the CLI takes the nearest ".forceignore" found searching upward from that
// directory to the project root (one below a package directory is never read), and judges that
// directory's paths relative to the folder holding the file. A file puts the CLI's own default
// exclusions in front of its lines (dot files and folders, except what the CLI keeps below ".sf/orgs";
// "*.dup" files; the package2 descriptor and manifest files) and matches with gitignore-style rules: a
// line is a pattern unless it is blank, starts with "#", or ends with a single backslash; "!" negates;
// the last rule that matches a path decides; letter case does not count; and a file below a folder
// that a rule excludes is excluded whatever a later "!" rule says (each folder on the way is judged
// first, as "{folder}/"). Every pattern becomes the regular expression the CLI's matcher makes of it,
// run here with RE2; a pattern whose expression RE2 cannot take (a character class only JavaScript
// accepts) matches nothing.
//
// A package directory without a file above it excludes nothing, not even dot files: the CLI applies its
// defaults only with a file. A file with a line whose expression JavaScript refuses (a range written
// backwards beyond the ASCII letters and digits, an unbalanced parenthesis) makes the CLI drop the whole
// file: such a file excludes nothing, and `warnings` says so ("{branch}'s .forceignore has a line the
// Salesforce CLI cannot read ({line}); it then excludes nothing.", naming a file that is not the
// root's by its path: "{branch}'s force-app/.forceignore has a line ..."). A quantifier bound of 2^31
// or more reads as 2^31-1, as the CLI's Node.js reads it.
//
// Failures of `from_file` and `for_project` (GitError):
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
    // (the files of a listing come folder by folder). One per set of rules, by its place.
    struct FolderVerdicts {
        struct OfRules {
            std::unordered_map<std::string, bool, FolderHash, std::equal_to<>> judged;
            std::string open_folder;
        };
        std::vector<OfRules> rules;
    };
    // Reads a file of the project by its repository path: its text, or the reader's failure
    // (FileNotFound when there is none; a link on the way, which holds no file git keeps, counts as none
    // when the failure names the link, not the file).
    using FileReader = std::function<std::expected<std::string, GitError>(const std::string& path)>;
    // The names of the regular files directly in a folder of the project ("" for its top).
    using FolderLister = std::function<std::expected<std::vector<std::string>, GitError>(const std::string& folder)>;

    // A reader that finds a .forceignore as a file system folding letter case (and Unicode normalisation)
    // finds it: under its own name through `read`, and where there is none, under another spelling of that
    // name in the same folder (".ForceIgnore"), the first such name `names_in` gives in byte order. The
    // spelling found is handed to `found` when there is one.
    static FileReader folded_reader(FileReader read, FolderLister names_in,
                                    std::function<void(const std::string& path)> found = {});

    // Nothing excluded: a project without a .forceignore.
    ForceIgnore() = default;
    // An empty .forceignore at the project root: the default exclusions alone.
    static ForceIgnore defaults();
    // The default exclusions followed by the lines of a .forceignore text at the project root, for every
    // path.
    static ForceIgnore from_text(std::string_view text);

    // What reading the .forceignore at the project root gave (its text, or the reader's failure), for
    // every path: a missing file excludes nothing; the sentences name `side` and `branch`.
    static std::expected<ForceIgnore, GitError> from_file(const std::expected<std::string, GitError>& file,
                                                          BranchSide side, std::string_view branch);
    // The rules of each package directory (in the order sfdx-project.json lists them): the nearest
    // .forceignore upward from it, read with `read`. A path below several package directories (one
    // inside another) is excluded only when each of their rules excludes it; a path below none is
    // judged by the file at the root.
    static std::expected<ForceIgnore, GitError> for_project(const std::vector<std::string>& package_directories,
                                                            const FileReader& read, BranchSide side,
                                                            std::string_view branch);
    // Every place a .forceignore of the package directories may lie, in byte order: one in each package
    // directory and in each folder above one, up to the root. A file appearing or going at one of them
    // changes what is excluded.
    static std::vector<std::string> candidate_files(const std::vector<std::string>& package_directories);

    // Whether the file at `path` ("/"-separated, relative to the project root) is excluded.
    bool denies(std::string_view path) const;
    bool denies(std::string_view path, FolderVerdicts& folders) const;

    // One sentence per file read that the CLI drops whole for a line it cannot read, naming `branch`.
    std::vector<std::string> warnings(std::string_view branch) const;

    // The JavaScript expression source the CLI's matcher makes of one pattern line (after a leading
    // "!"), or none for a line that is no pattern. Exposed so tests can hold it against the CLI's own.
    static std::optional<std::string> expression_source(std::string_view line);
    // Whether JavaScript compiles the expression source (as the CLI's matcher does, case-insensitive,
    // without the Unicode flag).
    static bool javascript_accepts(std::string_view source);

private:
    struct Rules;
    // The rules that judge the paths below `directory` ("" for every path), each taken relative to
    // `base`, the folder holding the file ("" for the root; "{base}/" is cut from the path). No rules:
    // nothing excluded.
    struct Scope {
        std::string directory;
        std::string base;
        std::shared_ptr<Rules> rules;
        std::size_t place = 0;
    };

    static std::shared_ptr<Rules> compile(std::string_view text);
    // Whether the scope's rules exclude `path`, a path below its directory.
    static bool scope_denies(const Scope& scope, std::string_view path, FolderVerdicts& folders);
    static bool denies_relative(Rules& rules, std::string_view path, FolderVerdicts::OfRules& folders);
    // Whether the last rule matching `path` excludes it (no parent folder judged).
    static bool last_rule_excludes(Rules& rules, std::string_view path);

    // The package directories' scopes in order, then the root's for every other path. Shared by copies;
    // the rules' one-by-one expressions are compiled once, under their own once-flag.
    std::vector<Scope> scopes_;
    // The number of distinct rules among the scopes (a FolderVerdicts size).
    std::size_t places_ = 0;
};

}  // namespace ambrel::git
