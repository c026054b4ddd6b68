// Generated projects from fixed seeds, compared and deployed branch to branch, with git as the oracle.
//
// Each seed writes a real repository: a target and a source branch of an SFDX project with one to four
// package directories (a path sometimes written with a trailing slash; sometimes force-app and
// force-app/sub both listed, in either order, each with its own nearest .forceignore), classes,
// Lightning web components with Jest tests, objects with fields kept in more than one folder, labels in
// CustomLabels.labels-meta.xml and in labels documents of other names, placed below main/default or
// elsewhere in a package directory, profiles and permission sets, and .forceignore files at the root, in
// a package directory, in a folder above one or below one (where the Salesforce CLI never reads it),
// whose lines may exclude Jest tests, a labels document, every label or permission documents. The source
// branch changes, adds, moves, deletes and renames components (a class, a bundle, a label, an object's
// folder, a field, a permission set or a profile to a name that differs only in letter case), may keep
// two spellings of one name (two classes, bundles, labels, fields, permission sets or profiles, an
// object's definition and a field of it in folders of two spellings), grants its fields in its
// permission documents and may hold a permission set the target keeps only where its rules exclude it
// (or keeps nowhere while its rules exclude the destination); the target may rename its labels
// document, a permission set or a profile in letter case, or keep a second labels document of the usual
// name in another letter case; either branch may gain or lose a rule the other keeps (the source alone
// one over permission sets or over bundle definitions); sometimes another writer commits to the target
// after the compare. A package directory may be named beyond ASCII ("über", "pkg/cöre",
// "äpps/sales/main"), and the target may keep one under another spelling that a file system folding
// letter case and Unicode normalisation holds as the same folder (a letter's case turned, or a letter
// decomposed as macOS writes it), now and then with its .forceignore inside, and often one where it keeps a
// component the source changes, so that a row of the deploy reaches the respelling; the source may keep one
// decomposed too, as a commit made on a Mac may, and either branch may keep a labels document as a symbolic
// link to a copy outside the package directories; where no other link or submodule is drawn on the way, the
// source may keep an object's one folder as a link to a copy outside the repository. One branch may keep a
// folder on the way (a package directory, a folder above one, main/default, a type's or an object's folder) or a
// component's own file or folder (a class, its -meta.xml, a bundle) as a link outside the repository, or a
// submodule there: one whose commit the repository holds or not, one holding a submodule of its own (held or not),
// or one both branches record at different commits; beside a submodule one branch keeps (or a link), the other may
// keep a link (or a submodule) elsewhere. Where nothing else is drawn on the way, the target may keep a class in a
// submodule whose own submodule is at a commit no repository holds, and the deploy then carries a new permission
// set row that submodule may keep, which must fail naming it, as a new permission set's document must. The branch
// checked out may hold, on disk only, a link where git records a
// folder (a type's folder, `main`, a folder above a package directory), whatever else the seed draws: another
// writer's commit, the user's acts while the deploy runs, a file the user leaves or stages. On the in-place road the
// checked-out target may hold CRLF on disk (`eol=crlf` in .gitattributes, or core.autocrlf) while git
// stores LF, and after the compare the user may stage a file of their own in the folder of a bundle the
// deploy writes, or add it as an intent to add (`git add -N`). The repository may keep its git folder apart
// (`git init --separate-git-dir`, `.git` a file naming it) or elsewhere behind a `.git` link, and while the
// deploy runs the user may act: commit, switch or stage in the checked-out target, check the target out,
// or start rebasing it (in the repository, or on the road checked out nowhere, in a linked worktree of it), rebase a
// branch stacked on it with --update-refs in a linked worktree, or rebase it in a linked worktree then
// locked and moved away, which git counts as the branch in use, so nothing may be committed to it.
//
// The side under test is the server's own: the service the server builds lists the source's components
// of each type and compares the two branches; the server's container screen offers the containers, its
// ports read the chosen ones of both branches and merge them for the rows' permissions; the deploy
// commits the compare's differing rows (all of them, or a seeded subset) with those documents to the
// target at the commit the compare read, on both roads (a worktree, or in place on the checked-out
// branch).
//
// The oracle never asks the library: where a component lies and which files are its own comes from the
// shapes the generator writes; what a .forceignore excludes comes from `git check-ignore` over a
// .gitignore holding the CLI's default lines and the file's text, asked about paths relative to the
// folder holding it, where the nearest file upward from each package directory holding the path counts
// and the path is kept when any of them keeps it (none: nothing is excluded); a bundle file either
// branch's rules exclude is part of neither side's compare, and a bundle whose definition a side's rules
// exclude cannot be compared; what the deploy did comes from the commits: each deployed component where
// the target keeps it (a new label in the first labels document the target keeps named
// CustomLabels.labels-meta.xml in any letter case, else a new one below main/default of the default
// package directory), every other component and every other label of a labels document unchanged, byte
// for byte; rows that spell one name in two letter cases, and rows and permission documents the target
// keeps in another letter case or only where its rules exclude them, fail with their sentences; the
// container screen refuses a container the target keeps in another letter case; and nothing the deploy
// writes lies beside a name that differs from it only in letter case. Letter case is folded as a file
// system that folds letter case and Unicode normalisation folds it, for the letters the generator writes
// (the oracle's own table; where a name differs only in normalisation, the refusal says so and shows the
// names by their code points, from the same table); a package directory kept under another spelling is judged by the
// .forceignore kept there, as such a file system shows it to the CLI. The compare reads a package directory
// kept decomposed as the one it composes to (by the same table), with the .forceignore kept there, and says of
// every label, where a branch keeps a labels document as a link that counts, that it cannot be compared,
// naming the link.
//
// AMBREL_PROPERTY_SEED=N runs seed N alone (in the shard that holds it; the other shards skip), to
// reproduce a failure: a value that names no seed fails every shard, and under CI the variable fails
// every shard, which then runs all its seeds.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/compare/comparison_session.hpp"
#include "app/deploy/org_bindings.hpp"
#include "app/use_cases.hpp"
#include "cli/cache.hpp"
#include "deployment/git_deploy/git_deploy.hpp"
#include "diagnostics/sanitize.hpp"
#include "dispatch/dispatcher.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/container_documents.hpp"
#include "git/gateway.hpp"
#include "git/source_files.hpp"
#include "logging/log_sink.hpp"
#include "metadata_types/metadata_type.hpp"
#include "process/process_runner.hpp"
#include "progress/progress.hpp"
#include "support/access_times.hpp"
#include "support/acting_runner.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "support/test_variables.hpp"
#include "text/text.hpp"
#include "wiring/fls_ports.hpp"
#include "wiring/full_read.hpp"
#include "wiring/git_ports.hpp"
#include "wiring/machine_without_sf.hpp"
#include "wiring/real_service_factory.hpp"
#include "wiring/wiring_context.hpp"

namespace ambrel::git::test {
namespace {

using metadata_types::MetadataType;
using Tree = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

// Seeds 0 .. kSeeds - 1, spread over kShards tests so that a parallel run shares them out and each shard, a
// process of its own, stays well within its time limit on a loaded machine.
constexpr std::size_t kSeeds = 400;
constexpr std::size_t kShards = 40;

// Whether every component the target keeps where the source may keep it unread must have its row, not comparable,
// naming why: behind a link the source keeps (a type's folder, main/default, a package directory or a folder above
// one, an object's folder, a labels document, a link only in the source's working tree) or where a submodule the
// repository cannot read may hold it; such a row is always accepted.
constexpr bool kSourceLinksGiveRows = true;

// The CLI's own lines, which come before a .forceignore's text.
constexpr std::string_view kDefaultIgnoreLines =
    "**/*.dup\n**/.*\n!.sf\n**/.sf/**\n!**/.sf/orgs\n!**/.sf/orgs/**\n**/.sf/orgs/*/**\n"
    "!**/.sf/orgs/*/remoteMetadata\n!**/.sf/orgs/*/remoteMetadata/**\n**/package2-descriptor.json\n"
    "**/package2-manifest.json\n";
constexpr std::string_view kForceIgnore = ".forceignore";
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kExcludedSentenceEnd =
    ", which the branch's .forceignore excludes; nothing was written for it.";
// The user's own changes in the checked-out target: the README edited, a file of theirs untracked.
constexpr std::string_view kReadme = "README.md";
constexpr std::string_view kUserFile = "notes/mine.txt";
// The folder a hook manager keeps its hooks in, which git ignores and core.hooksPath names (husky's).
constexpr std::string_view kManagerHooks = ".husky/_/";
constexpr std::string_view kAttributes = ".gitattributes";
// A tree's entry that is a symbolic link: this mark, then the link's target.
constexpr std::string_view kLinkMark = "\x01link:";

bool is_link(const std::string& content) { return content.starts_with(kLinkMark); }

enum class Kind { Class, Bundle, Object, Field, Label };

std::string_view type_word(Kind kind) {
    switch (kind) {
        case Kind::Class: return "ApexClass";
        case Kind::Bundle: return "LightningComponentBundle";
        case Kind::Object: return "CustomObject";
        case Kind::Field: return "CustomField";
        case Kind::Label: return "CustomLabel";
    }
    return "";
}

MetadataType type_of(Kind kind) {
    switch (kind) {
        case Kind::Class: return MetadataType::ApexClass;
        case Kind::Bundle: return MetadataType::LightningComponentBundle;
        case Kind::Object: return MetadataType::CustomObject;
        case Kind::Field: return MetadataType::CustomField;
        case Kind::Label: return *metadata_types::generic_type_by_api_name("CustomLabel");
    }
    return MetadataType::ApexClass;
}

// A component's key: "{type}:{name}".
struct Key {
    Kind kind = Kind::Class;
    std::string name;
    auto operator<=>(const Key&) const = default;
    std::string text() const { return fmt::format("{} {}", type_word(kind), name); }
};

std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string join(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    return fmt::format("{}/{}", a, b);
}

Texts split(std::string_view text, char separator) {
    Texts pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The letters beyond ASCII the generator writes in names, each composed in lower case, with the other
// spellings a file system that folds letter case and Unicode normalisation holds as it: upper case, and
// either case decomposed (the base letter and U+0308, as macOS writes it).
const std::vector<std::pair<std::string, Texts>>& beyond_ascii_letters() {
    static const std::vector<std::pair<std::string, Texts>> kLetters{
        {"\xC3\xA4", {"\xC3\x84", "a\xCC\x88", "A\xCC\x88"}},
        {"\xC3\xB6", {"\xC3\x96", "o\xCC\x88", "O\xCC\x88"}},
        {"\xC3\xBC", {"\xC3\x9C", "u\xCC\x88", "U\xCC\x88"}},
    };
    return kLetters;
}

// A name as a file system that folds letter case and Unicode normalisation holds it, for the letters the
// generator writes: every spelling of a letter beyond ASCII as that letter composed in lower case, and
// ASCII letters in lower case.
std::string folded(std::string text) {
    for (const auto& [composed, forms] : beyond_ascii_letters()) {
        for (const std::string& form : forms) {
            for (std::size_t at = 0; (at = text.find(form, at)) != std::string::npos; at += composed.size()) {
                text.replace(at, form.size(), composed);
            }
        }
    }
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A name as a file system that folds Unicode normalisation but not letter case holds it, for the letters the
// generator writes: each decomposed letter (its base letter and U+0308) composed, in its own case.
std::string composed(std::string text) {
    for (const auto& [lower, forms] : beyond_ascii_letters()) {
        const std::pair<std::string, std::string> pairs[] = {{forms[1], lower}, {forms[2], forms[0]}};
        for (const auto& [decomposed, letter] : pairs) {
            for (std::size_t at = 0; (at = text.find(decomposed, at)) != std::string::npos; at += letter.size()) {
                text.replace(at, decomposed.size(), letter);
            }
        }
    }
    return text;
}

// A name as the deploy's sentences show names that differ only in normalisation: each character beyond
// ASCII the generator writes by its code point ("\u00E4", "\u0308").
std::string by_code_points(std::string text) {
    static const std::pair<std::string_view, std::string_view> kCodePoints[] = {
        {"\xC3\xA4", "\\u00E4"}, {"\xC3\x84", "\\u00C4"}, {"\xC3\xB6", "\\u00F6"}, {"\xC3\x96", "\\u00D6"},
        {"\xC3\xBC", "\\u00FC"}, {"\xC3\x9C", "\\u00DC"}, {"\xCC\x88", "\\u0308"}};
    for (const auto& [bytes, shown] : kCodePoints) {
        for (std::size_t at = 0; (at = text.find(bytes, at)) != std::string::npos; at += shown.size()) {
            text.replace(at, bytes.size(), shown);
        }
    }
    return text;
}

// The files of `tree` below `folder`, by their path in it.
Tree files_below(const Tree& tree, const std::string& folder) {
    Tree files;
    for (auto at = tree.lower_bound(folder + "/"); at != tree.end() && at->first.starts_with(folder + "/"); ++at)
        files[at->first.substr(folder.size() + 1)] = at->second;
    return files;
}

// ---- Labels documents, in the one shape the generator writes (the deploy keeps each element's bytes).

// The label elements of a labels document by full name, each from "<labels>" to "</labels>".
std::map<std::string, std::string> label_blocks(std::string_view text) {
    std::map<std::string, std::string> blocks;
    std::size_t at = 0;
    while ((at = text.find("<labels>", at)) != std::string_view::npos) {
        const std::size_t end = text.find("</labels>", at);
        if (end == std::string_view::npos) break;
        const std::string_view block = text.substr(at, end + 9 - at);
        const std::size_t name_at = block.find("<fullName>");
        const std::size_t name_end = block.find("</fullName>");
        if (name_at != std::string_view::npos && name_end != std::string_view::npos) {
            blocks.emplace(std::string(block.substr(name_at + 10, name_end - name_at - 10)), std::string(block));
        }
        at = end;
    }
    return blocks;
}

std::string label_block(std::string_view name, std::string_view value) {
    return fmt::format(
        "<labels>\n        <fullName>{0}</fullName>\n        <language>en_US</language>\n        "
        "<protected>false</protected>\n        <shortDescription>{0}</shortDescription>\n        "
        "<value>{1}</value>\n    </labels>",
        name, value);
}

std::string labels_document(const std::map<std::string, std::string>& blocks) {
    std::string text = std::string(kXmlHead) + "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n";
    for (const auto& [name, block] : blocks) text += "    " + block + "\n";
    return text + "</CustomLabels>\n";
}

// ---- Where components lie: the shapes the generator writes, read back from any tree.

// One place of a component: its folder (a labels document for a label), and its files relative to that
// folder ("" holds a label's element).
struct Place {
    std::string location;
    std::size_t package_directory = 0;
    bool main_default = false;
    Tree files;
    friend bool operator==(const Place&, const Place&) = default;
};
using Components = std::map<Key, std::vector<Place>>;

// The folder of `path` that keeps the package directory `directory`: the directory itself, or, with
// `any_form`, a folder whose name is the directory's in another Unicode normalisation form (a Mac's decomposed
// one), as a file system folding it shows the CLI that folder; none when `path` lies below neither.
std::optional<std::string> kept_folder_of(const std::string& directory, std::string_view path, bool any_form) {
    if (directory.empty()) return std::string();
    if (path.starts_with(directory + "/")) return directory;
    if (!any_form) return std::nullopt;
    std::size_t from = 0;
    std::size_t end = std::string_view::npos;
    for (std::size_t i = 0, n = static_cast<std::size_t>(std::ranges::count(directory, '/')) + 1; i < n; ++i) {
        end = path.find('/', from);
        if (end == std::string_view::npos) return std::nullopt;
        from = end + 1;
    }
    std::string folder(path.substr(0, end));
    if (composed(folder) != directory) return std::nullopt;
    return folder;
}

// The package directory holding `path` (the first of the project's order), or none.
std::optional<std::size_t> package_directory_of(const Texts& directories, std::string_view path,
                                                bool any_form = false) {
    for (std::size_t i = 0; i < directories.size(); ++i) {
        if (kept_folder_of(directories[i], path, any_form)) return i;
    }
    return std::nullopt;
}

// Places in holding order: package directories in the project's order, below main/default first, then by
// path.
bool holding_order(const Place& a, const Place& b) {
    return std::tuple(a.package_directory, !a.main_default, a.location) <
           std::tuple(b.package_directory, !b.main_default, b.location);
}

// Every package directory that holds `path` (nested ones hold the same path), in the project's order.
std::vector<std::size_t> holding_directories(const Texts& directories, std::string_view path, bool any_form = false) {
    std::vector<std::size_t> holding;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        if (kept_folder_of(directories[i], path, any_form)) holding.push_back(i);
    }
    return holding;
}

// The components of `tree` whose files `keep` keeps, each place in holding order (with `any_form`, a package
// directory is also found in a folder that keeps it in another normalisation form). A link is no file of any.
Components components_of(const Tree& tree, const Texts& directories,
                         const std::function<bool(const std::string&)>& keep, bool any_form = false) {
    std::map<Key, std::map<std::string, Place>> found;
    for (const auto& [path, content] : tree) {
        const auto directory = package_directory_of(directories, path, any_form);
        if (!directory || !keep(path) || is_link(content)) continue;
        const std::string prefix = *kept_folder_of(directories[*directory], path, any_form);
        const std::string relative = prefix.empty() ? path : path.substr(prefix.size() + 1);
        const Texts segments = split(relative, '/');
        const auto place = [&](Key key, std::string location) -> Place& {
            Place& held = found[std::move(key)][location];
            held.location = std::move(location);
            held.package_directory = *directory;
            held.main_default = relative.starts_with("main/default/");
            return held;
        };
        const auto folder = [&](std::size_t count) {
            std::string out = prefix;
            for (std::size_t i = 0; i < count; ++i) out = join(out, segments[i]);
            return out;
        };
        const auto claim = std::ranges::find_if(
            segments, [](const std::string& segment) { return segment == "lwc" || segment == "objects"; });
        if (claim != segments.end()) {
            const auto at = static_cast<std::size_t>(claim - segments.begin());
            if (at + 2 >= segments.size()) continue;
            const std::string& owner = segments[at + 1];
            std::string rest;
            for (std::size_t i = at + 2; i < segments.size(); ++i) rest = join(rest, segments[i]);
            if (*claim == "lwc") {
                place({Kind::Bundle, owner}, folder(at + 2)).files[rest] = content;
            } else if (rest == owner + ".object-meta.xml") {
                place({Kind::Object, owner}, folder(at + 2)).files[rest] = content;
            } else if (segments.size() == at + 4 && segments[at + 2] == "fields" &&
                       segments[at + 3].ends_with(".field-meta.xml")) {
                const std::string field = segments[at + 3].substr(0, segments[at + 3].size() - 15);
                place({Kind::Field, owner + "." + field}, folder(at + 2)).files[rest] = content;
            }
            continue;
        }
        const std::string file = segments.back();
        if (file.ends_with(".cls")) {
            const auto meta = tree.find(path + "-meta.xml");
            if (meta == tree.end() || !keep(meta->first) || is_link(meta->second)) continue;
            Place& held = place({Kind::Class, file.substr(0, file.size() - 4)}, parent_of(path));
            held.files[file] = content;
            held.files[file + "-meta.xml"] = meta->second;
        } else if (file.ends_with(".labels-meta.xml")) {
            for (auto& [name, block] : label_blocks(content)) place({Kind::Label, name}, path).files[""] = block;
        }
    }
    Components out;
    for (auto& [key, places] : found) {
        auto& list = out[key];
        for (auto& [location, held] : places) list.push_back(std::move(held));
        std::ranges::stable_sort(list, holding_order);
    }
    return out;
}

// ---- What a .forceignore excludes, told by git.

struct Rules {
    std::string folder;  // "" for the project's root
    std::string text;
};

// The nearest .forceignore from the package directory upward to the root.
std::optional<Rules> nearest_rules(const Tree& tree, std::string_view package_directory) {
    std::string folder(package_directory);
    while (true) {
        if (auto found = tree.find(join(folder, kForceIgnore)); found != tree.end())
            return Rules{folder, found->second};
        if (folder.empty()) return std::nullopt;
        folder = parent_of(folder);
    }
}

class IgnoreOracle {
public:
    explicit IgnoreOracle(const std::filesystem::path& parent) : repo_(parent, "ignore-oracle") {
        repo_.git({"config", "core.ignorecase", "true"});
        // Paths beyond ASCII come back as they were asked.
        repo_.git({"config", "core.quotePath", "false"});
    }

    // Asks git, in one run per batch, about the paths not asked about yet.
    void prefetch(const std::string& rules, const std::set<std::string>& paths) {
        Texts asked;
        for (const std::string& path : paths) {
            if (!answers_.contains({rules, path})) asked.push_back(path);
        }
        if (asked.empty()) return;
        repo_.write(".gitignore", std::string(kDefaultIgnoreLines) + rules);
        for (std::size_t start = 0; start < asked.size(); start += 300) {
            std::vector<std::string> args{"check-ignore", "--no-index", "--"};
            const std::size_t end = std::min(asked.size(), start + 300);
            args.insert(args.end(), asked.begin() + static_cast<std::ptrdiff_t>(start),
                        asked.begin() + static_cast<std::ptrdiff_t>(end));
            const testing::GitRun run = testing::try_git(repo_.path(), args);
            EXPECT_TRUE(run.exit_code == 0 || run.exit_code == 1) << run.err;
            std::set<std::string> ignored;
            for (const std::string& line : split(run.out, '\n')) {
                if (!line.empty()) ignored.insert(line);
            }
            for (std::size_t i = start; i < end; ++i) answers_[{rules, asked[i]}] = ignored.contains(asked[i]);
        }
    }

    bool excluded(const std::string& rules, const std::string& path) {
        if (!answers_.contains({rules, path})) prefetch(rules, {path});
        return answers_.at({rules, path});
    }

private:
    testing::GitRepo repo_;
    std::map<std::pair<std::string, std::string>, bool> answers_;
};

// What one tree's .forceignore files exclude, path by path.
class Exclusions {
public:
    // With `any_form`, a package directory is also kept in a folder of another normalisation form, whose
    // nearest .forceignore upward judges its paths.
    Exclusions(const Tree& tree, const Texts& directories, IgnoreOracle& oracle, bool any_form = false)
        : tree_(tree), directories_(directories), oracle_(oracle), any_form_(any_form) {
        std::map<std::string, std::set<std::string>> asked;
        for (const auto& [path, content] : tree) {
            for (auto& [rules, relative] : questions_of(path)) asked[rules].insert(relative);
        }
        for (const auto& [rules, paths] : asked) oracle_.prefetch(rules, paths);
    }

    // Asks about the paths in one run per .forceignore.
    void ask(const Tree& paths) const {
        std::map<std::string, std::set<std::string>> asked;
        for (const auto& [path, content] : paths) {
            for (auto& [rules, relative] : questions_of(path)) asked[rules].insert(relative);
        }
        for (const auto& [rules, relative] : asked) oracle_.prefetch(rules, relative);
    }

    // Excluded when every package directory holding the path has rules that exclude it: the CLI's view
    // is the union of its walks of each package directory.
    bool excluded(const std::string& path) const {
        const auto questions = questions_of(path);
        return !questions.empty() && std::ranges::all_of(questions, [&](const auto& question) {
            return oracle_.excluded(question.first, question.second);
        });
    }

private:
    // For each package directory that holds `path`, the rules that judge it there and the path relative
    // to their folder; none when one of them has no rules (it keeps every path), or none holds it.
    std::vector<std::pair<std::string, std::string>> questions_of(const std::string& path) const {
        std::vector<std::pair<std::string, std::string>> questions;
        for (const std::size_t directory : holding_directories(directories_, path, any_form_)) {
            const auto rules = nearest_rules(tree_, *kept_folder_of(directories_[directory], path, any_form_));
            if (!rules) return {};
            questions.emplace_back(rules->text, rules->folder.empty() ? path : path.substr(rules->folder.size() + 1));
        }
        return questions;
    }

    const Tree& tree_;
    const Texts& directories_;
    IgnoreOracle& oracle_;
    bool any_form_ = false;
};

// ---- The generator.

struct Project {
    Texts directories;  // normalised, in the file's order
    std::size_t default_directory = 0;
};

// How the checked-out branch's working tree holds line endings: as stored, or as CRLF by
// `.gitattributes` or by core.autocrlf, while git stores LF.
enum class LineEndings { Stored, Attributes, AutoCrlf };

class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <typename T>
    const T& one_of(const std::vector<T>& items) {
        return items[pick(items.size())];
    }
    std::string token() { return fmt::format("v{}", ++tokens_); }
    std::string name(std::string_view prefix) { return fmt::format("{}{}", prefix, ++names_); }
    void note(std::string line) { notes_.push_back(std::move(line)); }
    const Texts& notes() const { return notes_; }

private:
    std::mt19937_64 rng_;
    int tokens_ = 0;
    int names_ = 0;
    Texts notes_;
};

Texts class_folders(const std::string& p) {
    return {p + "/main/default/classes", p + "/main/default/classes", p + "/main/lib/classes", p + "/domain",
            p + "/legacy/classes",       p + "/main/old/classes",     p + "/main/scratch"};
}
Texts lwc_folders(const std::string& p) {
    return {p + "/main/default/lwc", p + "/main/default/lwc", p + "/main/ui/lwc", p + "/legacy/lwc"};
}
Texts object_roots(const std::string& p) {
    return {p + "/main/default/objects", p + "/main/default/objects", p + "/main/sales/objects", p + "/legacy/objects"};
}
Texts label_documents(const std::string& p) {
    return {p + "/main/default/labels/CustomLabels.labels-meta.xml",
            p + "/main/default/labels/CustomLabels.labels-meta.xml",
            p + "/infra/labels/Common-CustomLabels.labels-meta.xml", p + "/main/default/labels/Extra.labels-meta.xml"};
}

void put_class(Tree& tree, const std::string& folder, const std::string& name, const std::string& token) {
    tree[fmt::format("{}/{}.cls", folder, name)] = fmt::format("public class {} {{ /* {} */ }}\n", name, token);
    tree[fmt::format("{}/{}.cls-meta.xml", folder, name)] =
        std::string(kXmlHead) +
        "<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <apiVersion>60.0</apiVersion>\n    "
        "<status>Active</status>\n</ApexClass>\n";
}

void put_bundle(Tree& tree, const std::string& folder, const std::string& name, const std::string& token, bool tests) {
    const std::string bundle = join(folder, name);
    tree[fmt::format("{}/{}.js", bundle, name)] = fmt::format(
        "import {{ LightningElement }} from 'lwc';\nexport default class C extends LightningElement {{}} "
        "// {}\n",
        token);
    tree[fmt::format("{}/{}.html", bundle, name)] = fmt::format("<template><p>{}</p></template>\n", token);
    tree[fmt::format("{}/{}.js-meta.xml", bundle, name)] =
        std::string(kXmlHead) +
        "<LightningComponentBundle xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
        "<apiVersion>60.0</apiVersion>\n    <isExposed>false</isExposed>\n</LightningComponentBundle>\n";
    if (tests) {
        tree[fmt::format("{}/__tests__/{}.test.js", bundle, name)] =
            fmt::format("describe('{}', () => {{ it('renders', () => {{}}); }}); // {}\n", name, token);
    }
}

void put_object(Tree& tree, const std::string& root, const std::string& object, const std::string& token) {
    tree[fmt::format("{}/{}/{}.object-meta.xml", root, object, object)] =
        std::string(kXmlHead) + fmt::format(
                                    "<CustomObject xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                                    "<label>{}</label>\n    <pluralLabel>{}s</pluralLabel>\n</CustomObject>\n",
                                    token, token);
}

void put_field(Tree& tree, const std::string& root, const std::string& object, const std::string& field,
               const std::string& token) {
    tree[fmt::format("{}/{}/fields/{}.field-meta.xml", root, object, field)] =
        std::string(kXmlHead) + fmt::format(
                                    "<CustomField xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                                    "<fullName>{}</fullName>\n    <label>{}</label>\n    <length>80</length>\n    "
                                    "<type>Text</type>\n</CustomField>\n",
                                    field, token);
}

void put_label(Tree& tree, const std::string& document, const std::string& name, const std::string& value) {
    auto blocks = tree.contains(document) ? label_blocks(tree.at(document)) : std::map<std::string, std::string>();
    blocks[name] = label_block(name, value);
    tree[document] = labels_document(blocks);
}

void drop_label(Tree& tree, const std::string& document, const std::string& name) {
    auto blocks = label_blocks(tree.at(document));
    blocks.erase(name);
    if (blocks.empty()) {
        tree.erase(document);
    } else {
        tree[document] = labels_document(blocks);
    }
}

// Every place of every component in the tree, whatever the rules.
Components all_components(const Tree& tree, const Project& project) {
    return components_of(tree, project.directories, [](const std::string&) { return true; });
}

// The files of one place (a label's document is shared: not listed).
Texts files_of(const Key& key, const Place& place) {
    Texts files;
    if (key.kind == Kind::Label) return files;
    for (const auto& [relative, content] : place.files) files.push_back(join(place.location, relative));
    return files;
}

// A permission document of the target's, or a new one, chosen for the deploy with a document text.
struct Permission {
    domain::FlsContainerKind kind = domain::FlsContainerKind::Profile;
    std::string name;
    std::string text;
};

std::string permission_folder(domain::FlsContainerKind kind) {
    return kind == domain::FlsContainerKind::Profile ? "profiles" : "permissionsets";
}
std::string permission_file(domain::FlsContainerKind kind, std::string_view name) {
    return kind == domain::FlsContainerKind::Profile ? fmt::format("{}.profile-meta.xml", name)
                                                     : fmt::format("{}.permissionset-meta.xml", name);
}
std::string permission_document(domain::FlsContainerKind kind, std::string_view token,
                                const std::vector<std::string>& fields = {}) {
    const std::string_view root = kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet";
    std::string grants;
    for (const std::string& field : fields) {
        grants += fmt::format(
            "    <fieldPermissions>\n        <editable>true</editable>\n        <field>{}</field>\n        "
            "<readable>true</readable>\n    </fieldPermissions>\n",
            field);
    }
    return std::string(kXmlHead) + fmt::format(
                                       "<{0} xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                                       "<description>{1}</description>\n{2}</{0}>\n",
                                       root, token, grants);
}

// The permission documents of a tree the generator writes ("{directory}/main/default/{folder}/{file}"), by
// kind and name, each with its paths in holding order; `keep` says which count.
std::map<std::pair<domain::FlsContainerKind, std::string>, std::vector<std::string>> permission_documents(
    const Tree& tree, const Texts& directories, const std::function<bool(const std::string&)>& keep,
    bool any_form = false) {
    std::map<std::pair<domain::FlsContainerKind, std::string>, std::vector<std::pair<std::size_t, std::string>>> found;
    for (const auto& [path, content] : tree) {
        for (const auto kind : {domain::FlsContainerKind::Profile, domain::FlsContainerKind::PermissionSet}) {
            const std::string folder =
                "/main/default/" +
                (kind == domain::FlsContainerKind::Profile ? std::string("profiles") : std::string("permissionsets")) +
                "/";
            const std::string suffix =
                kind == domain::FlsContainerKind::Profile ? ".profile-meta.xml" : ".permissionset-meta.xml";
            const std::size_t at = path.find(folder);
            if (at == std::string::npos || !path.ends_with(suffix) || !keep(path)) continue;
            const std::string file = path.substr(at + folder.size());
            const auto directory = package_directory_of(directories, path, any_form);
            if (!directory || file.find('/') != std::string::npos || file.size() == suffix.size() || is_link(content)) {
                continue;
            }
            found[{kind, file.substr(0, file.size() - suffix.size())}].emplace_back(*directory, path);
        }
    }
    std::map<std::pair<domain::FlsContainerKind, std::string>, std::vector<std::string>> out;
    for (auto& [id, places] : found) {
        std::ranges::sort(places);
        for (auto& [directory, path] : places) out[id].push_back(std::move(path));
    }
    return out;
}

// What a branch keeps on the way to its components that the compare never follows: a symbolic link to a folder
// outside the repository (at a package directory, a folder above one, main/default, a type's folder or an object's
// folder), a submodule (at a package directory, above one, or inside one) whose commit the repository holds in
// `.git/modules` or does not, or a submodule's path the branch checked out keeps as a link to the submodule's own
// repository outside, while the other branch records the gitlink there (at a commit only that repository holds).
enum class WayShape { Link, Submodule, LinkedSubmodule };
struct DrawnWay {
    WayShape shape = WayShape::Link;
    // The branch that keeps the link or the gitlink (for LinkedSubmodule: the gitlink; the other keeps the link).
    bool in_source = false;
    std::string path;
    // A submodule whose commit the repository holds (in `.git/modules/{path}`).
    bool readable = false;
    // Where the link leads, below the folder "outside" beside the repository (LinkedSubmodule: the submodule's
    // repository).
    std::string outside;
    // A submodule of the submodule, at "inner" in it, holds the moved class (a Submodule at {directory}/vendor):
    // its commit held in the outer one's modules folder (`.git/modules/{path}/modules/inner`) or not.
    bool nested = false;
    bool inner_readable = false;
    // The other branch records a gitlink there too, to an earlier commit of the same submodule (each branch's
    // files below the path are that branch's commit).
    bool both = false;
};

// What every file outside the repository holds, so that anything read from there shows.
constexpr std::string_view kOutsideMark = "outside-the-repository";

// `content` of the file `path` with kOutsideMark in a comment its kind allows after its end.
std::string marked_outside(const std::string& path, const std::string& content) {
    if (path.ends_with(".xml")) return content + "<!-- " + std::string(kOutsideMark) + " -->\n";
    return content + "// " + std::string(kOutsideMark) + "\n";
}

struct Generated {
    Project project;
    LineEndings line_endings = LineEndings::Stored;
    // Seeded choice among the container screen's choices: every one it offers, and sometimes one it
    // refuses all the same.
    // The repository says core.ignorecase=true (copied from a machine that folds letter case) when the
    // deploy runs.
    bool ignore_case = false;
    bool force_refused_choice = false;
    std::uint64_t choice_seed = 0;
    // Seeded choice of the compare's rows to deploy: all of them, or those this picks.
    bool subset = false;
    std::uint64_t subset_seed = 0;
    Tree base;
    Tree target;
    Tree source;
    std::optional<Tree> later;
    bool in_place = false;
    // In place, the user leaves an uncommitted .gitattributes at the top of the working tree, which the
    // deploy reads whenever it stages anything.
    bool dirty_attributes = false;
    // The deploy also carries a PermissionSet or Profile row spelled as one of its permission documents in
    // another letter case (its seed, to pick which).
    bool permission_twin_row = false;
    std::uint64_t permission_twin_seed = 0;
    // The target keeps a package directory (its place in the project) under another spelling.
    std::optional<std::pair<std::size_t, std::string>> respelled;
    // In place, the user stages a file of their own in the folder of a bundle the deploy writes (its seed,
    // to pick which).
    bool staged_in_bundle = false;
    std::uint64_t staged_seed = 0;
    // The source keeps a package directory (its place in the project) decomposed (NFD), as a Mac commit may.
    std::optional<std::pair<std::size_t, std::string>> source_decomposed;
    // A labels document a branch keeps as a symbolic link: whether the source keeps it, and its path.
    std::optional<std::pair<bool, std::string>> linked_labels;
    // What one branch keeps behind a symbolic link, or in a submodule, at some level (DrawnWay).
    std::optional<DrawnWay> way;
    // Beside a submodule one branch keeps, a link the other keeps (a Link, away from the submodule's path).
    std::optional<DrawnWay> other_way;
    // What the links lead to, outside the repository: files below the folder "outside" beside it, each marked
    // kOutsideMark.
    Tree outside;
};

class ProjectGenerator {
public:
    // `more_` draws what the later widenings of the generator add, and `wider_` what the widening to names
    // beyond ASCII adds, so that what the first draws make of a seed stays what it was.
    explicit ProjectGenerator(std::uint64_t seed)
        : g_(seed),
          more_(seed ^ 0x9e3779b97f4a7c15ULL),
          wider_(seed ^ 0x51ced0e5a11ULL),
          reach_(seed ^ 0x2545f4914f6cdd1dULL),
          shapes_(seed ^ 0x6a09e667f3bcc909ULL),
          ways_(seed ^ 0x3c6ef372fe94f82bULL),
          linked_(seed ^ 0xa54ff53a5f1d36f1ULL),
          nested_(seed ^ 0x510e527fade682d1ULL),
          paired_(seed ^ 0x1f83d9abfb41bd6bULL),
          inner_(seed ^ 0x5be0cd19137e2179ULL) {}

    Generated generate() {
        Generated out;
        // A file outside every package directory, which the user edits in their working tree.
        out.base[std::string(kReadme)] = "# project\n";
        make_project(out);
        make_components(out.base, out.project);
        make_rules(out.base, out.project);
        out.in_place = g_.chance(0.5);
        g_.note(out.in_place ? "road: in place" : "road: worktree");
        if (out.in_place) {
            const std::size_t roll = g_.pick(10);
            out.line_endings = roll < 3   ? LineEndings::Attributes
                               : roll < 5 ? LineEndings::AutoCrlf
                                          : LineEndings::Stored;
            if (out.line_endings == LineEndings::Attributes) {
                out.base[".gitattributes"] = "*.cls text eol=crlf\n*.xml text eol=crlf\n*.js text eol=crlf\n";
            }
            g_.note(out.line_endings == LineEndings::Attributes ? "  working tree: eol=crlf by .gitattributes"
                    : out.line_endings == LineEndings::AutoCrlf ? "  working tree: core.autocrlf=true"
                                                                : "  working tree: as stored");
        }
        out.target = out.base;
        if (g_.chance(0.5)) {
            g_.note("target:");
            for (std::size_t i = 0, n = 1 + g_.pick(2); i < n; ++i) target_change(out.target, out.project);
        }
        if (g_.chance(0.25)) toggle_rule(out.target, out.project, "target");
        if (g_.chance(0.4)) target_letter_case(out.target, out.project);
        out.source = out.base;
        g_.note("source:");
        for (std::size_t i = 0, n = 1 + g_.pick(5); i < n; ++i) source_change(out.source, out.project);
        if (g_.chance(0.25)) toggle_rule(out.source, out.project, "source");
        source_letter_case_and_permissions(out);
        one_name_one_file(out);
        if (out.line_endings == LineEndings::Stored && g_.chance(0.3)) line_endings_apart(out);
        if (g_.chance(0.45)) {
            g_.note("later commit on the target:");
            const Components source = all_components(out.source, out.project);
            const Components target = all_components(out.target, out.project);
            for (const auto& [key, places] : source) {
                const auto there = target.find(key);
                if (there == target.end() || there->second.front().files != places.front().files) focus_.insert(key);
            }
            Tree later = out.target;
            later_change(later, out);
            out.later = std::move(later);
        }
        choose_permission_picks(out);
        out.subset = g_.chance(0.3);
        out.subset_seed = g_.pick(1u << 30);
        if (out.subset) g_.note("deploys a seeded subset of the rows");
        // Last, from a stream of their own, so that what the earlier draws make of a seed stays what it was.
        decompose_source_directory(out);
        link_labels_document(out);
        draw_way(out);
        draw_other_way(out);
        link_source_object(out);
        draw_unread_inner(out);
        return out;
    }

    const Texts& notes() const { return g_.notes(); }

private:
    void make_project(Generated& out) {
        Texts pool{"force-app", "pkg/core", "extra", "apps/sales/main"};
        std::ranges::shuffle(pool, std::mt19937_64(g_.pick(1u << 30)));
        std::size_t n = 1 + g_.pick(3);
        out.project.directories.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n));
        if (g_.chance(0.25)) {
            // Nested package directories: force-app and force-app/sub, in either order.
            if (std::ranges::find(out.project.directories, "force-app") == out.project.directories.end())
                out.project.directories.back() = "force-app";
            const std::size_t at = g_.pick(n + 1);
            out.project.directories.insert(out.project.directories.begin() + static_cast<std::ptrdiff_t>(at),
                                           "force-app/sub");
            ++n;
        }
        beyond_ascii(out.project.directories);
        const bool marked = g_.chance(0.6);
        out.project.default_directory = marked ? g_.pick(n) : 0;
        // The package directory written with a trailing slash; n for none.
        const std::size_t slashed = g_.chance(0.15) ? g_.pick(n) : n;
        std::string json = "{\n  \"packageDirectories\": [\n";
        for (std::size_t i = 0; i < n; ++i) {
            json += fmt::format(
                "    {{ \"path\": \"{}{}\"{} }}{}\n", out.project.directories[i], slashed == i ? "/" : "",
                marked && i == out.project.default_directory ? ", \"default\": true" : "", i + 1 < n ? "," : "");
        }
        json += "  ],\n  \"sourceApiVersion\": \"60.0\"\n}\n";
        out.base["sfdx-project.json"] = json;
        g_.note("sfdx-project.json: " + json);
    }

    // A package directory named beyond ASCII, as a project may be ("über", "pkg/cöre", "äpps/sales/main"),
    // its letters composed as git on Linux and Windows keep them.
    void beyond_ascii(Texts& directories) {
        static const std::map<std::string, std::string> kBeyond{{"extra",
                                                                 "\xC3\xBC"
                                                                 "ber"},
                                                                {"pkg/core", "pkg/c\xC3\xB6re"},
                                                                {"apps/sales/main", "\xC3\xA4pps/sales/main"}};
        if (!wider_.chance(0.5)) return;
        std::vector<std::string*> named;
        for (std::string& directory : directories) {
            if (kBeyond.contains(directory)) named.push_back(&directory);
        }
        if (named.empty()) return;
        std::string& chosen = *named[wider_.pick(named.size())];
        chosen = kBeyond.at(chosen);
    }

    std::string class_name() {
        const std::size_t roll = g_.pick(10);
        return g_.name(roll < 2 ? "Scratch" : roll < 3 ? "ScratchKeep" : roll < 5 ? "Helper" : "Svc");
    }

    void add_class(Tree& tree, const Project& project, std::string_view why) {
        const std::string name = class_name();
        const std::string folder = g_.one_of(class_folders(g_.one_of(project.directories)));
        put_class(tree, folder, name, g_.token());
        g_.note(fmt::format("  {} class {} in {}", why, name, folder));
    }

    void add_bundle(Tree& tree, const Project& project, std::string_view why) {
        const std::string name = g_.name(g_.chance(0.2) ? "draft" : "card");
        const std::string folder = g_.one_of(lwc_folders(g_.one_of(project.directories)));
        const bool tests = g_.chance(0.6);
        put_bundle(tree, folder, name, g_.token(), tests);
        if (g_.chance(0.3)) tree[folder + "/jsconfig.json"] = "{ \"compilerOptions\": {} }\n";
        if (g_.chance(0.2)) tree[folder + "/README.md"] = "# components\n";
        g_.note(fmt::format("  {} bundle {} in {}{}", why, name, folder, tests ? " with __tests__" : ""));
    }

    void add_object(Tree& tree, const Project& project, std::string_view why) {
        const std::string object = g_.name("Obj") + "__c";
        const std::string root = g_.one_of(object_roots(g_.one_of(project.directories)));
        put_object(tree, root, object, g_.token());
        g_.note(fmt::format("  {} object {} in {}", why, object, root));
        for (std::size_t i = 0, n = 1 + g_.pick(3); i < n; ++i) add_field(tree, project, object, root, why);
    }

    void add_field(Tree& tree, const Project& project, const std::string& object, const std::string& root,
                   std::string_view why) {
        const std::string field = g_.name(g_.chance(0.2) ? "Legacy" : "F") + "__c";
        const std::string where = g_.chance(0.8) ? root : g_.one_of(object_roots(g_.one_of(project.directories)));
        put_field(tree, where, object, field, g_.token());
        g_.note(fmt::format("  {} field {}.{} in {}", why, object, field, where));
    }

    void add_label(Tree& tree, const Project& project, std::string_view why) {
        const std::string name = g_.name("Lab");
        const std::string document = g_.one_of(label_documents(g_.one_of(project.directories)));
        put_label(tree, document, name, g_.token());
        g_.note(fmt::format("  {} label {} in {}", why, name, document));
    }

    void make_components(Tree& tree, const Project& project) {
        g_.note("base:");
        for (const std::string& directory : project.directories) {
            const Project one{{directory}, 0};
            for (std::size_t i = 0, n = 2 + g_.pick(3); i < n; ++i) add_class(tree, one, "has");
            for (std::size_t i = 0, n = 1 + g_.pick(2); i < n; ++i) add_bundle(tree, one, "has");
            for (std::size_t i = 0, n = g_.pick(2); i < n; ++i) add_object(tree, one, "has");
            for (std::size_t i = 0, n = 1 + g_.pick(3); i < n; ++i) add_label(tree, one, "has");
            for (std::size_t i = 0, n = g_.pick(3); i < n; ++i) add_permission(tree, directory);
        }
    }

    void add_permission(Tree& tree, const std::string& directory) {
        const auto kind = g_.chance(0.5) ? domain::FlsContainerKind::Profile : domain::FlsContainerKind::PermissionSet;
        const std::string name = g_.name(g_.chance(0.4) ? "Secret" : "Perm");
        const std::string path =
            fmt::format("{}/main/default/{}/{}", directory, permission_folder(kind), permission_file(kind, name));
        tree[path] = permission_document(kind, g_.token());
        g_.note(fmt::format("  has {}", path));
    }

    // The lines of a .forceignore in `folder`, realistic ones on which git and the CLI agree.
    std::string rules_text(const std::string& folder, const Project& project) {
        if (g_.chance(0.08)) return "";
        Texts lines;
        if (g_.chance(0.2)) lines.emplace_back("# generated");
        if (g_.chance(0.6)) lines.emplace_back("**/__tests__/**");
        if (g_.chance(0.4)) lines.emplace_back("**/jsconfig.json");
        if (g_.chance(0.3)) lines.emplace_back("*.md");
        if (g_.chance(0.4)) {
            lines.emplace_back("**/classes/Scratch*");
            if (g_.chance(0.5)) lines.emplace_back("!**/classes/ScratchKeep*");
        }
        if (g_.chance(0.3)) lines.emplace_back("legacy/");
        if (g_.chance(0.3)) {
            Texts below;
            for (const std::string& directory : project.directories) {
                if (folder.empty() || directory == folder || directory.starts_with(folder + "/")) {
                    below.push_back(folder.empty()        ? directory
                                    : directory == folder ? std::string()
                                                          : directory.substr(folder.size() + 1));
                }
            }
            if (!below.empty()) lines.push_back("/" + join(g_.one_of(below), "main/old/"));
        }
        if (g_.chance(0.3)) lines.emplace_back("**/lwc/draft*/**");
        if (g_.chance(0.3)) lines.emplace_back("**/fields/Legacy*");
        if (g_.chance(0.25)) lines.emplace_back("**/Extra.labels-meta.xml");
        if (g_.chance(0.2)) lines.emplace_back("infra/");
        if (g_.chance(0.4)) lines.emplace_back("**/profiles/**");
        if (g_.chance(0.5)) lines.emplace_back("**/permissionsets/Secret*");
        if (g_.chance(0.15)) lines.emplace_back("");
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }

    void put_rules(Tree& tree, const std::string& folder, const Project& project) {
        const std::string text = rules_text(folder, project);
        tree[join(folder, kForceIgnore)] = text;
        g_.note(fmt::format("  {} holds:\n{}", join(folder, kForceIgnore), text));
    }

    void make_rules(Tree& tree, const Project& project) {
        const std::string inside = g_.one_of(project.directories);
        const std::size_t mode = g_.pick(7);
        if (mode == 0) g_.note("  no .forceignore");
        if (mode == 1 || mode == 3 || mode == 5) put_rules(tree, "", project);
        if (mode == 2 || mode == 3 || mode == 6) put_rules(tree, inside, project);
        if (mode == 4 || mode == 6) {
            // A folder above a package directory, where one is nested.
            const std::string above = parent_of(inside);
            put_rules(tree, above, project);
        }
        if (std::ranges::find(project.directories, "force-app/sub") != project.directories.end() && g_.chance(0.6)) {
            // Each nested package directory with its own nearest rules.
            put_rules(tree, inside == "force-app" ? "force-app/sub" : "force-app", project);
        }
        if (mode == 5 || g_.chance(0.2)) {
            // Below a package directory: the CLI never reads it.
            const std::string below = inside + "/main";
            tree[join(below, kForceIgnore)] = "**/*.cls\n**/lwc/**\n**/*.labels-meta.xml\n";
            g_.note(fmt::format("  {} (never read) holds: **/*.cls **/lwc/** **/*.labels-meta.xml",
                                join(below, kForceIgnore)));
        }
    }

    // A component of the tree, any place of it.
    std::optional<std::pair<Key, Place>> some_component(const Tree& tree, const Project& project,
                                                        std::function<bool(const Key&, const Place&)> filter = {}) {
        std::vector<std::pair<Key, Place>> all;
        for (const auto& [key, places] : all_components(tree, project)) {
            for (const Place& place : places) {
                if (!filter || filter(key, place)) all.emplace_back(key, place);
            }
        }
        if (all.empty()) return std::nullopt;
        // Another writer mostly touches what the deploy is about to write.
        std::vector<std::pair<Key, Place>> focused;
        for (const auto& item : all) {
            if (focus_.contains(item.first)) focused.push_back(item);
        }
        if (!focused.empty() && g_.chance(0.7)) return focused[g_.pick(focused.size())];
        return all[g_.pick(all.size())];
    }

    void modify(Tree& tree, const Project& project, std::string_view who) {
        auto found = some_component(tree, project);
        if (!found) return;
        const auto& [key, place] = *found;
        const std::string token = g_.token();
        switch (key.kind) {
            case Kind::Class: put_class(tree, place.location, key.name, token); break;
            case Kind::Bundle: {
                const std::string file = join(place.location, key.name + ".js");
                if (tree.contains(file)) tree[file] += "// " + token + "\n";
                break;
            }
            case Kind::Object: put_object(tree, parent_of(place.location), key.name, token); break;
            case Kind::Field: {
                const std::size_t dot = key.name.find('.');
                put_field(tree, parent_of(place.location), key.name.substr(0, dot), key.name.substr(dot + 1), token);
                break;
            }
            case Kind::Label: put_label(tree, place.location, key.name, token); break;
        }
        g_.note(fmt::format("  {} changes {} at {}", who, key.text(), place.location));
    }

    void edit_tests(Tree& tree, const Project& project) {
        auto found =
            some_component(tree, project, [](const Key& key, const Place&) { return key.kind == Kind::Bundle; });
        if (!found) return;
        const auto& [key, place] = *found;
        const std::string file = fmt::format("{}/__tests__/{}.test.js", place.location, key.name);
        tree[file] += "// " + g_.token() + "\n";
        g_.note(fmt::format("  source changes the Jest test {}", file));
    }

    void remove(Tree& tree, const Project& project, std::string_view who, bool keep_tests) {
        auto found = some_component(tree, project, [&](const Key& key, const Place&) {
            return key.kind != Kind::Object && (!keep_tests || key.kind == Kind::Bundle);
        });
        if (!found) return;
        const auto& [key, place] = *found;
        if (key.kind == Kind::Label) {
            drop_label(tree, place.location, key.name);
        } else {
            for (const std::string& file : files_of(key, place)) {
                if (keep_tests && file.find("/__tests__/") != std::string::npos) continue;
                tree.erase(file);
            }
        }
        g_.note(fmt::format("  {} removes {} from {}{}", who, key.text(), place.location,
                            keep_tests ? " (its Jest tests stay)" : ""));
    }

    void move(Tree& tree, const Project& project, std::string_view who) {
        auto found =
            some_component(tree, project, [](const Key& key, const Place&) { return key.kind != Kind::Object; });
        if (!found) return;
        const auto& [key, place] = *found;
        const std::string directory = g_.one_of(project.directories);
        std::string to;
        switch (key.kind) {
            case Kind::Class: to = g_.one_of(class_folders(directory)); break;
            case Kind::Bundle: to = join(g_.one_of(lwc_folders(directory)), key.name); break;
            case Kind::Field:
                to = join(g_.one_of(object_roots(directory)), key.name.substr(0, key.name.find('.')));
                break;
            case Kind::Label: to = g_.one_of(label_documents(directory)); break;
            case Kind::Object: return;
        }
        if (to == place.location) return;
        if (key.kind == Kind::Label) {
            const std::string block = place.files.at("");
            drop_label(tree, place.location, key.name);
            auto blocks = tree.contains(to) ? label_blocks(tree.at(to)) : std::map<std::string, std::string>();
            blocks[key.name] = block;
            tree[to] = labels_document(blocks);
        } else {
            for (const auto& [relative, content] : place.files) {
                tree.erase(join(place.location, relative));
                tree[join(to, relative)] = content;
            }
        }
        g_.note(fmt::format("  {} moves {} from {} to {}", who, key.text(), place.location, to));
    }

    void add(Tree& tree, const Project& project, std::string_view who) {
        const std::size_t roll = g_.pick(10);
        if (roll < 3) {
            add_class(tree, project, who);
        } else if (roll < 5) {
            add_bundle(tree, project, who);
        } else if (roll < 7) {
            add_label(tree, project, who);
        } else if (roll < 9) {
            auto object =
                some_component(tree, project, [](const Key& key, const Place&) { return key.kind == Kind::Object; });
            if (!object) return add_object(tree, project, who);
            add_field(tree, project, object->first.name, parent_of(object->second.location), who);
        } else {
            add_object(tree, project, who);
        }
    }

    // A line more in the .forceignore that judges one package directory, or a new file in it.
    void edit_rules(Tree& tree, const Project& project, std::string_view who) {
        const std::string directory = g_.one_of(project.directories);
        auto rules = nearest_rules(tree, directory);
        if (!rules || g_.chance(0.25)) {
            put_rules(tree, directory, project);
            g_.note(fmt::format("  {} writes {}", who, join(directory, kForceIgnore)));
            return;
        }
        const std::string file = join(rules->folder, kForceIgnore);
        if (g_.chance(0.2)) {
            tree.erase(file);
            g_.note(fmt::format("  {} deletes {}", who, file));
            return;
        }
        static const Texts kLines{"**/__tests__/**",  "**/classes/Scratch*",     "legacy/",
                                  "**/lwc/draft*/**", "**/fields/Legacy*",       "**/jsconfig.json",
                                  "**/__tests__/**",  "**/Extra.labels-meta.xml"};
        toggle_line(tree, *rules, g_.one_of(kLines), who);
    }

    // Adds the line to the rules, or drops it where they hold it.
    void toggle_line(Tree& tree, const Rules& rules, const std::string& line, std::string_view who) {
        const std::string file = join(rules.folder, kForceIgnore);
        const auto lines = split(rules.text, '\n');
        if (std::ranges::find(lines, line) != lines.end()) {
            std::string text;
            for (const std::string& kept : lines) {
                if (kept != line && !kept.empty()) text += kept + "\n";
            }
            tree[file] = text;
            g_.note(fmt::format("  {} drops {} from {}", who, line, file));
        } else {
            tree[file] = rules.text + line + "\n";
            g_.note(fmt::format("  {} adds {} to {}", who, line, file));
        }
    }

    // One branch's rules gain or lose a line the other's keep: a bundle's Jest tests, a labels document
    // or every label then count on one side only.
    void toggle_rule(Tree& tree, const Project& project, std::string_view who) {
        static const Texts kLines{"**/__tests__/**", "**/__tests__/**", "**/Extra.labels-meta.xml", "**/labels/**"};
        const std::string directory = g_.one_of(project.directories);
        const Rules rules = nearest_rules(tree, directory).value_or(Rules{directory, ""});
        toggle_line(tree, rules, g_.one_of(kLines), who);
    }

    void target_change(Tree& tree, const Project& project) {
        const std::size_t roll = g_.pick(10);
        if (roll < 4) return modify(tree, project, "target");
        if (roll < 7) return edit_rules(tree, project, "target");
        add(tree, project, "target adds");
    }

    void source_change(Tree& tree, const Project& project) {
        const std::size_t roll = g_.pick(24);
        if (roll < 7) return modify(tree, project, "source");
        if (roll < 12) return add(tree, project, "source adds");
        if (roll < 16) return move(tree, project, "source");
        if (roll < 18) return remove(tree, project, "source", false);
        if (roll < 20) return edit_tests(tree, project);
        if (roll < 23) return rename_case(tree, project);
        edit_rules(tree, project, "source");
    }

    // The source renames a class, a bundle or a label to a name that differs only in letter case.
    void rename_case(Tree& tree, const Project& project) {
        auto found = some_component(tree, project, [](const Key& key, const Place&) {
            return key.kind == Kind::Class || key.kind == Kind::Bundle || key.kind == Kind::Label;
        });
        if (!found) return;
        const auto& [key, place] = *found;
        std::string to = key.name;
        to[0] = std::isupper(static_cast<unsigned char>(to[0])) != 0 ? static_cast<char>(std::tolower(to[0]))
                                                                     : static_cast<char>(std::toupper(to[0]));
        if (key.kind == Kind::Label) {
            const std::string block = place.files.at("");
            drop_label(tree, place.location, key.name);
            auto blocks = tree.contains(place.location) ? label_blocks(tree.at(place.location))
                                                        : std::map<std::string, std::string>();
            std::string renamed = block;
            for (std::size_t at = 0; (at = renamed.find(key.name, at)) != std::string::npos; at += to.size())
                renamed.replace(at, key.name.size(), to);
            blocks[to] = renamed;
            tree[place.location] = labels_document(blocks);
        } else {
            const std::string folder = key.kind == Kind::Bundle ? join(parent_of(place.location), to) : place.location;
            for (const auto& [relative, content] : place.files) {
                tree.erase(join(place.location, relative));
                std::string file = relative;
                if (file.starts_with(key.name)) file = to + file.substr(key.name.size());
                if (const std::size_t slash = file.rfind('/');
                    slash != std::string::npos && file.substr(slash + 1).starts_with(key.name)) {
                    file = file.substr(0, slash + 1) + to + file.substr(slash + 1 + key.name.size());
                }
                tree[join(folder, file)] = content;
            }
        }
        g_.note(fmt::format("  source renames {} at {} to {}", key.text(), place.location, to));
    }

    // ---- Letter case, twins, permission documents and rules only the source holds.

    // The target keeps its labels document, a permission set or a profile under a name that differs only
    // in letter case, or a second labels document of the usual name in another letter case beside the
    // first.
    void target_letter_case(Tree& tree, const Project& project) {
        if (g_.chance(0.5)) {
            // The document a new label goes into: the first of the usual name, in holding order.
            for (const std::string& directory : project.directories) {
                const std::string path = directory + "/main/default/labels/CustomLabels.labels-meta.xml";
                if (!tree.contains(path)) continue;
                const std::string renamed = parent_of(path) + "/customlabels.labels-meta.xml";
                if (g_.chance(0.7)) {
                    tree[renamed] = tree.at(path);
                    tree.erase(path);
                    g_.note(fmt::format("  target renames {} to {}", path, renamed));
                } else {
                    const std::string name = g_.name("Lab");
                    put_label(tree, renamed, name, g_.token());
                    g_.note(fmt::format("  target keeps {} (label {}) beside {}", renamed, name, path));
                }
                return;
            }
        }
        rename_permission_case(tree, project, "target");
    }

    // A permission set or a profile renamed to a name that differs only in letter case.
    void rename_permission_case(Tree& tree, const Project& project, std::string_view who) {
        const auto documents = permission_documents(tree, project.directories, [](const std::string&) { return true; });
        if (documents.empty()) return;
        auto it = documents.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(g_.pick(documents.size())));
        const std::string& path = it->second.front();
        const std::string& name = it->first.second;
        const std::string to = flip_first(name);
        const std::string renamed = parent_of(path) + "/" + permission_file(it->first.first, to);
        tree[renamed] = tree.at(path);
        tree.erase(path);
        g_.note(fmt::format("  {} renames {} to {}", who, path, renamed));
    }

    static std::string flip_first(std::string name) {
        name[0] = std::isupper(static_cast<unsigned char>(name[0])) != 0 ? static_cast<char>(std::tolower(name[0]))
                                                                         : static_cast<char>(std::toupper(name[0]));
        return name;
    }

    // Another spelling of a package directory's name that a file system folding letter case and Unicode
    // normalisation holds as the same folder, and that differs from it in letter case (a deploy refuses it): its
    // first letter beyond ASCII upper-cased, or upper-cased and decomposed; else its first letter's case turned.
    // (A folder that differs in normalisation alone is the package directory itself to a deploy; the deploy's
    // own tests hold that case.)
    static std::string respelled(const std::string& name, Generator& draw) {
        for (const auto& [composed, forms] : beyond_ascii_letters()) {
            const std::size_t at = name.find(composed);
            if (at == std::string::npos) continue;
            return name.substr(0, at) + forms[draw.chance(0.5) ? 0 : 2] + name.substr(at + composed.size());
        }
        return flip_first(name);
    }

    // What the source does besides its ordinary changes: renames in letter case, twins, field grants in its
    // permission documents (and a new one), and a rule only it holds.
    void source_letter_case_and_permissions(Generated& out) {
        Tree& tree = out.source;
        const Project& project = out.project;
        if (g_.chance(0.3)) rename_case_more(tree, project);
        if (g_.chance(0.25)) rename_bundle_file_case(tree, project);
        out.ignore_case = g_.chance(0.3);
        if (out.ignore_case) g_.note("the repository says core.ignorecase=true when the deploy runs");
        if (g_.chance(0.35)) add_twins(tree, project);
        if (g_.chance(0.35)) add_source_permission(tree, project);
        if (g_.chance(0.3)) hide_target_permission(out);
        if (g_.chance(0.35)) toggle_source_only_rule(tree, project);
        grant_fields(tree, project);
    }

    // A permission set the target keeps only where its rules exclude it (a line of the rules of its package
    // directory names the file), or keeps nowhere while its rules exclude where the deploy would write it;
    // the source keeps it in the default package directory: the container screen offers it as new.
    void hide_target_permission(Generated& out) {
        const Project& project = out.project;
        const std::string name = g_.name("Hidden");
        const bool kept = g_.chance(0.6);
        const std::string directory =
            kept ? g_.one_of(project.directories) : project.directories[project.default_directory];
        const std::string file = permission_file(domain::FlsContainerKind::PermissionSet, name);
        const std::string hidden = fmt::format("{}/main/default/permissionsets/{}", directory, file);
        if (kept) out.target[hidden] = permission_document(domain::FlsContainerKind::PermissionSet, g_.token());
        const Rules rules = nearest_rules(out.target, directory).value_or(Rules{directory, ""});
        const std::string line = "/" + (rules.folder.empty() ? hidden : hidden.substr(rules.folder.size() + 1));
        out.target[join(rules.folder, kForceIgnore)] = rules.text + line + "\n";
        const std::string shown =
            fmt::format("{}/main/default/permissionsets/{}", project.directories[project.default_directory], file);
        out.source[shown] = permission_document(domain::FlsContainerKind::PermissionSet, g_.token());
        g_.note(fmt::format("  target {} {}, its rules exclude it ({} in {}); the source keeps {}",
                            kept ? "keeps" : "does not keep", hidden, line, join(rules.folder, kForceIgnore), shown));
    }

    // The source renames an object's folder, a field or a permission document to a name that differs
    // only in letter case.
    void rename_case_more(Tree& tree, const Project& project) {
        const std::size_t roll = g_.pick(3);
        if (roll == 2) return rename_permission_case(tree, project, "source");
        auto found = some_component(tree, project, [&](const Key& key, const Place&) {
            return roll == 0 ? key.kind == Kind::Object : key.kind == Kind::Field;
        });
        if (!found) return;
        const auto& [key, place] = *found;
        if (key.kind == Kind::Object) {
            // The whole folder, its definition named after it.
            const std::string to = flip_first(key.name);
            const std::string folder = join(parent_of(place.location), to);
            for (const auto& [path, content] : files_below(tree, place.location)) {
                tree.erase(join(place.location, path));
                tree[join(folder, path == key.name + ".object-meta.xml" ? to + ".object-meta.xml" : path)] = content;
            }
            g_.note(fmt::format("  source renames the folder {} to {}", place.location, folder));
            return;
        }
        const std::size_t dot = key.name.find('.');
        const std::string field = key.name.substr(dot + 1);
        const std::string from = join(place.location, "fields/" + field + ".field-meta.xml");
        put_field(tree, place.location, key.name.substr(0, dot), flip_first(field), g_.token());
        tree.erase(from);
        g_.note(fmt::format("  source renames {} to {}", from, flip_first(field)));
    }

    // The source renames a file of a bundle to a name that differs only in letter case.
    void rename_bundle_file_case(Tree& tree, const Project& project) {
        auto found =
            some_component(tree, project, [](const Key& key, const Place&) { return key.kind == Kind::Bundle; });
        if (!found) return;
        const auto& [key, place] = *found;
        const std::string from = join(place.location, key.name + ".html");
        if (!tree.contains(from)) return;
        const std::string to = join(place.location, flip_first(key.name) + ".html");
        tree[to] = tree.at(from);
        tree.erase(from);
        g_.note(fmt::format("  source renames {} to {}", from, to));
    }

    // The source keeps two spellings of one name, as a case-only rename made without `git mv` on a
    // machine that folds letter case leaves them.
    void add_twins(Tree& tree, const Project& project) {
        const std::string directory = g_.one_of(project.directories);
        const std::size_t roll = g_.pick(8);
        if (roll == 0) {
            const std::string name = g_.name("Twin");
            put_class(tree, g_.one_of(class_folders(directory)), name, g_.token());
            put_class(tree, g_.one_of(class_folders(g_.one_of(project.directories))), flip_first(name), g_.token());
            g_.note(fmt::format("  source adds the classes {} and {}", name, flip_first(name)));
        } else if (roll == 1) {
            const std::string name = g_.name("pane");
            put_bundle(tree, g_.one_of(lwc_folders(directory)), name, g_.token(), false);
            put_bundle(tree, g_.one_of(lwc_folders(directory)), flip_first(name), g_.token(), false);
            g_.note(fmt::format("  source adds the bundles {} and {}", name, flip_first(name)));
        } else if (roll == 2) {
            const std::string name = g_.name("Hi");
            put_label(tree, g_.one_of(label_documents(directory)), name, g_.token());
            put_label(tree, g_.one_of(label_documents(g_.one_of(project.directories))), flip_first(name), g_.token());
            g_.note(fmt::format("  source adds the labels {} and {}", name, flip_first(name)));
        } else if (roll == 3) {
            // An object's definition in one folder, a field of it in a folder of the other spelling.
            const std::string object = g_.name("Gad") + "__c";
            const std::string root = g_.one_of(object_roots(directory));
            put_object(tree, root, object, g_.token());
            put_field(tree, root, flip_first(object), g_.name("F") + "__c", g_.token());
            g_.note(fmt::format("  source adds the object {} and a field in {}/{}", object, root, flip_first(object)));
        } else if (roll == 4) {
            auto object =
                some_component(tree, project, [](const Key& key, const Place&) { return key.kind == Kind::Object; });
            if (!object) return;
            const std::string field = g_.name("Size") + "__c";
            const std::string root = parent_of(object->second.location);
            put_field(tree, root, object->first.name, field, g_.token());
            put_field(tree, root, object->first.name, flip_first(field), g_.token());
            g_.note(fmt::format("  source adds the fields {}.{} and {}", object->first.name, field, flip_first(field)));
        } else {
            const auto kind =
                g_.chance(0.5) ? domain::FlsContainerKind::Profile : domain::FlsContainerKind::PermissionSet;
            const std::string name = g_.name("Pair");
            for (const std::string& spelling : {name, flip_first(name)}) {
                tree[fmt::format("{}/main/default/{}/{}", directory, permission_folder(kind),
                                 permission_file(kind, spelling))] = permission_document(kind, g_.token());
            }
            g_.note(fmt::format("  source adds the {} {} and {}", permission_folder(kind), name, flip_first(name)));
        }
    }

    // A permission set or profile only the source holds, which the container screen offers as new.
    void add_source_permission(Tree& tree, const Project& project) {
        const auto kind = g_.chance(0.7) ? domain::FlsContainerKind::PermissionSet : domain::FlsContainerKind::Profile;
        const std::string path =
            fmt::format("{}/main/default/{}/{}", g_.one_of(project.directories), permission_folder(kind),
                        permission_file(kind, g_.name(g_.chance(0.4) ? "Secret" : "NewSet")));
        tree[path] = permission_document(kind, g_.token());
        g_.note(fmt::format("  source adds {}", path));
    }

    // Every permission document of the source grants some of the source's fields, so that a deploy of
    // them has grants to carry.
    void grant_fields(Tree& tree, const Project& project) {
        std::vector<std::string> fields;
        for (const auto& [key, places] : all_components(tree, project)) {
            if (key.kind == Kind::Field) fields.push_back(key.name);
        }
        if (fields.empty()) return;
        for (const auto& [id, paths] :
             permission_documents(tree, project.directories, [](const std::string&) { return true; })) {
            for (const std::string& path : paths) tree[path] = permission_document(id.first, g_.token(), fields);
        }
    }

    // A rule the source alone gains or loses: the permission documents the target's rules exclude, or
    // the definitions of bundles (the CLI refuses a bundle whose definition its rules exclude).
    void toggle_source_only_rule(Tree& tree, const Project& project) {
        static const Texts kLines{"**/permissionsets/Secret*", "**/permissionsets/Secret*", "**/*.js-meta.xml",
                                  "**/card*.js-meta.xml"};
        const std::string directory = g_.one_of(project.directories);
        const Rules rules = nearest_rules(tree, directory).value_or(Rules{directory, ""});
        toggle_line(tree, rules, g_.one_of(kLines), "source");
    }

    // The container screen's choices the deploy takes: every one offered, and now and then one refused.
    void choose_permission_picks(Generated& out) {
        out.force_refused_choice = g_.chance(0.4);
        out.choice_seed = g_.pick(1u << 30);
        if (out.force_refused_choice) g_.note("chooses a refused container as well, when there is one");
    }

    void later_change(Tree& tree, Generated& out) {
        const std::size_t roll = g_.pick(20);
        if (roll < 5) return modify(tree, out.project, "another writer");
        if (roll < 9) return remove(tree, out.project, "another writer", true);
        if (roll < 13) return move(tree, out.project, "another writer");
        if (roll < 17) {
            edit_rules(tree, out.project, "another writer");
            return;
        }
        tree["notes.txt"] = "notes " + g_.token() + "\n";
        g_.note("  another writer adds notes.txt");
    }

    // Names the org reads as one and files the deploy reads: a bundle of the source holding two files whose
    // names differ only in letter case (a case-only rename made without `git mv`), the target keeping the
    // default package directory's classes folder as "Classes", an uncommitted .gitattributes in the
    // checked-out target, and a permission row beside a permission document of another spelling.
    // The source stores a class it keeps with CRLF (committed from a Windows editor without conversion) where the
    // target's attributes say `*.cls text`, which would store it as LF were it added there: the user's own checkout
    // of it commits the source's blob as it is.
    void line_endings_apart(Generated& out) {
        std::vector<std::string> classes;
        for (const auto& [path, content] : out.source) {
            if (path.ends_with(".cls") && !is_link(content) && content.find('\r') == std::string::npos &&
                out.target.contains(path)) {
                classes.push_back(path);
            }
        }
        if (classes.empty()) return;
        const std::string& chosen = classes[g_.pick(classes.size())];
        std::string crlf;
        for (const char c : out.source.at(chosen)) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        out.source[chosen] = crlf + "// stored with CRLF\r\n";
        std::string& attributes = out.target[".gitattributes"];
        if (attributes.find("*.cls text\n") == std::string::npos) attributes += "*.cls text\n";
        g_.note("  the source stores " + chosen + " with CRLF; the target says *.cls text");
    }

    void one_name_one_file(Generated& out) {
        if (more_.chance(0.25)) {
            std::vector<std::pair<Key, Place>> bundles;
            for (const auto& [key, places] : all_components(out.source, out.project)) {
                if (key.kind == Kind::Bundle && !key.name.starts_with("draft"))
                    bundles.emplace_back(key, places.front());
            }
            if (!bundles.empty()) {
                const auto& [key, place] = bundles[more_.pick(bundles.size())];
                const std::string twin = join(place.location, flip_first(key.name) + ".js");
                out.source[twin] = "export const twin = '" + more_.token() + "';\n";
                g_.note(fmt::format("  source keeps {} beside {}", twin, join(place.location, key.name + ".js")));
            }
        }
        if (more_.chance(0.25)) {
            const std::string lower = out.project.directories[out.project.default_directory] + "/main/default/classes/";
            const std::string upper = out.project.directories[out.project.default_directory] + "/main/default/Classes/";
            Tree moved;
            for (auto it = out.target.begin(); it != out.target.end();) {
                if (!it->first.starts_with(lower)) {
                    ++it;
                    continue;
                }
                moved[upper + it->first.substr(lower.size())] = std::move(it->second);
                it = out.target.erase(it);
            }
            if (!moved.empty()) {
                out.target.merge(moved);
                g_.note(fmt::format("  target keeps {} as {}", lower, upper));
            }
        }
        out.dirty_attributes = out.in_place && more_.chance(0.15);
        if (out.dirty_attributes) g_.note("the user leaves an uncommitted .gitattributes at the top");
        out.permission_twin_row = more_.chance(0.35);
        out.permission_twin_seed = more_.pick(1u << 30);
        // Most of the seeds that drew no respelling respell a package directory a row reaches, from
        // a stream of their own, so that what the earlier draws make of a seed stays what it was.
        if (more_.chance(0.3)) {
            respell_package_directory(out);
        } else if (reach_.chance(0.8)) {
            respell_reached_directory(out);
        }
        out.staged_in_bundle = out.in_place && more_.chance(0.3);
        out.staged_seed = more_.pick(1u << 30);
    }

    // The target keeps a package directory other than the default under another spelling (its first
    // letter's case turned, as a checkout on a file system that folds letter case may have committed it; for
    // a name beyond ASCII, its first such letter's case turned, or that letter decomposed as macOS writes
    // it, in either case): one that lies in no other, nor holds one; now and then one that holds a
    // .forceignore, which a file system that folds letter case reads as that package directory's.
    void respell_package_directory(Generated& out) {
        const Texts& directories = out.project.directories;
        std::vector<std::size_t> candidates;
        std::vector<std::size_t> with_rules;
        for (const std::size_t k : respellable(out)) {
            const std::string& directory = directories[k];
            if (std::ranges::any_of(out.target, [&](const auto& entry) {
                    return entry.first.starts_with(directory + "/") && entry.first.ends_with(".forceignore");
                })) {
                with_rules.push_back(k);
                continue;
            }
            candidates.push_back(k);
        }
        // A name beyond ASCII, where the project has one, is the one respelled more often than not.
        std::vector<std::size_t> beyond;
        for (const std::vector<std::size_t>* among : {&candidates, &with_rules}) {
            std::ranges::copy_if(*among, std::back_inserter(beyond), [&](std::size_t k) {
                return std::ranges::any_of(directories[k],
                                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
            });
        }
        std::size_t k = 0;
        if (!beyond.empty() && wider_.chance(0.6)) {
            k = beyond[wider_.pick(beyond.size())];
        } else if (!with_rules.empty() && wider_.chance(0.5)) {
            k = with_rules[wider_.pick(with_rules.size())];
        } else if (!candidates.empty()) {
            k = candidates[more_.pick(candidates.size())];
        } else {
            return;
        }
        respell(out, k, respelled(directories[k], wider_));
    }

    // The package directories the target may keep under another spelling: any but the default, that lies in
    // no other nor holds one.
    static std::vector<std::size_t> respellable(const Generated& out) {
        const Texts& directories = out.project.directories;
        std::vector<std::size_t> found;
        for (std::size_t k = 0; k < directories.size(); ++k) {
            const std::string& directory = directories[k];
            if (k == out.project.default_directory) continue;
            if (std::ranges::any_of(directories, [&](const std::string& other) {
                    return other != directory &&
                           (other.starts_with(directory + "/") || directory.starts_with(other + "/"));
                })) {
                continue;
            }
            found.push_back(k);
        }
        return found;
    }

    // The target keeps under another spelling a package directory where it keeps a component the source
    // holds otherwise (changed, moved, or in other files), so that a row of the deploy reaches the respelling,
    // not only the compare; a name beyond ASCII, where one is reached, more often than not, its letter
    // decomposed and its case turned more often than not (else its case turned, or both). Draws from `reach_`
    // alone.
    void respell_reached_directory(Generated& out) {
        const Texts& directories = out.project.directories;
        const Components source = all_components(out.source, out.project);
        const Components target = all_components(out.target, out.project);
        std::set<std::size_t> reached;
        for (const auto& [key, places] : source) {
            const auto there = target.find(key);
            if (there == target.end() || there->second == places) continue;
            for (const Place& place : there->second) {
                if (const auto k = package_directory_of(directories, place.location)) reached.insert(*k);
            }
        }
        std::vector<std::size_t> candidates;
        std::ranges::copy_if(respellable(out), std::back_inserter(candidates),
                             [&](std::size_t k) { return reached.contains(k); });
        if (candidates.empty()) return;
        std::vector<std::size_t> beyond;
        std::ranges::copy_if(candidates, std::back_inserter(beyond), [&](std::size_t k) {
            return std::ranges::any_of(directories[k], [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        });
        const std::vector<std::size_t>& among = !beyond.empty() && reach_.chance(0.8) ? beyond : candidates;
        const std::size_t k = among[reach_.pick(among.size())];
        // A letter beyond ASCII is decomposed (as macOS writes it), its case turned, more often than not.
        std::string spelling = respelled(directories[k], reach_);
        for (const auto& [lower, forms] : beyond_ascii_letters()) {
            const std::size_t at = directories[k].find(lower);
            if (at != std::string::npos && reach_.chance(0.6)) {
                spelling = directories[k].substr(0, at) + forms[2] + directories[k].substr(at + lower.size());
                break;
            }
        }
        respell(out, k, spelling);
        g_.note("  (a package directory a row reaches)");
    }

    // Moves what the target keeps below package directory `k` to `spelling`.
    void respell(Generated& out, std::size_t k, const std::string& spelling) {
        const Texts& directories = out.project.directories;
        const std::string lower = directories[k] + "/";
        Tree moved;
        for (auto it = out.target.begin(); it != out.target.end();) {
            if (!it->first.starts_with(lower)) {
                ++it;
                continue;
            }
            moved[spelling + "/" + it->first.substr(lower.size())] = std::move(it->second);
            it = out.target.erase(it);
        }
        if (moved.empty()) return;
        out.target.merge(moved);
        out.respelled.emplace(k, spelling);
        g_.note(fmt::format("  target keeps the package directory {} as {}", directories[k], spelling));
    }

    // The source keeps a package directory named beyond ASCII (one that lies in no other nor holds one)
    // decomposed, as a commit made on a Mac may: its first letter beyond ASCII as the base letter and U+0308.
    void decompose_source_directory(Generated& out) {
        const Texts& directories = out.project.directories;
        std::vector<std::size_t> candidates;
        for (std::size_t k = 0; k < directories.size(); ++k) {
            const std::string& directory = directories[k];
            const bool nests = std::ranges::any_of(directories, [&](const std::string& other) {
                return other != directory && (other.starts_with(directory + "/") || directory.starts_with(other + "/"));
            });
            if (!nests && composed(directory) == directory &&
                std::ranges::any_of(directory, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                candidates.push_back(k);
            }
        }
        if (candidates.empty() || !shapes_.chance(0.6)) return;
        const std::size_t k = candidates[shapes_.pick(candidates.size())];
        std::string spelling = directories[k];
        for (const auto& [lower, forms] : beyond_ascii_letters()) {
            if (const std::size_t at = spelling.find(lower); at != std::string::npos) {
                spelling.replace(at, lower.size(), forms[1]);
                break;
            }
        }
        if (spelling == directories[k]) return;
        const std::string prefix = directories[k] + "/";
        Tree moved;
        for (auto it = out.source.begin(); it != out.source.end();) {
            if (!it->first.starts_with(prefix)) {
                ++it;
                continue;
            }
            moved[spelling + "/" + it->first.substr(prefix.size())] = std::move(it->second);
            it = out.source.erase(it);
        }
        if (moved.empty()) return;
        out.source.merge(moved);
        out.source_decomposed.emplace(k, spelling);
        g_.note(fmt::format("the source keeps the package directory {} decomposed, as {}", directories[k], spelling));
    }

    // A branch keeps one of its labels documents as a symbolic link to a copy outside every package directory,
    // as a team sharing one may.
    void link_labels_document(Generated& out) {
        if (!shapes_.chance(0.15)) return;
        const bool in_source = shapes_.chance(0.5);
        Tree& tree = in_source ? out.source : out.target;
        Texts documents;
        for (const auto& [path, content] : tree) {
            if (path.ends_with(".labels-meta.xml") && !is_link(content) &&
                package_directory_of(out.project.directories, path, true)) {
                documents.push_back(path);
            }
        }
        if (documents.empty()) return;
        const std::string document = documents[shapes_.pick(documents.size())];
        const std::string shared = fmt::format("shared/{}.labels.xml", in_source ? "source" : "target");
        tree[shared] = tree.at(document);
        std::string up;
        for (const char c : document) {
            if (c == '/') up += "../";
        }
        tree[document] = std::string(kLinkMark) + up + shared;
        out.linked_labels.emplace(in_source, document);
        g_.note(fmt::format("the {} keeps {} as a link to {}", in_source ? "source" : "target", document, shared));
    }

    // Where one branch keeps a submodule (its gitlink at one commit) or a link, the other now and then keeps a link
    // or a submodule on the way to its components too, at a path that is neither the first one's nor on the way to it
    // nor below it. The submodule is the seed's `way`, the link its `other_way`.
    void draw_other_way(Generated& out) {
        if (!out.way || out.way->both || out.way->shape == WayShape::LinkedSubmodule || !paired_.chance(0.7)) return;
        const bool link_first = out.way->shape == WayShape::Link;
        DrawnWay first = std::move(*out.way);
        out.way.reset();
        DrawnWay forced;
        forced.shape = link_first ? WayShape::Submodule : WayShape::Link;
        forced.in_source = !first.in_source;
        forced.path = first.path;
        draw_way(out, paired_, forced);
        if (!out.way) {
            out.way = std::move(first);
        } else if (link_first) {
            out.other_way = std::move(first);
        } else {
            out.other_way = std::move(out.way);
            out.way = std::move(first);
        }
    }

    // Where nothing else was drawn on the way, the target now and then keeps one of its classes in a submodule
    // inside a package directory whose own submodule, inner, is at a commit no repository holds (what a deploy may
    // not write beside).
    void draw_unread_inner(Generated& out) {
        if (out.way || out.later || !inner_.chance(0.3)) return;
        DrawnWay forced;
        forced.shape = WayShape::Submodule;
        forced.in_source = false;
        forced.nested = true;
        draw_way(out, inner_, forced);
    }

    // One branch keeps a link or a submodule on the way to its components (DrawnWay), now and then; `forced` a Link
    // of the side it names, away from its path, or (`nested`) a submodule of the side it names inside a package
    // directory, whose own submodule's commit no repository holds.
    void draw_way(Generated& out) { draw_way(out, ways_, std::nullopt); }
    void draw_way(Generated& out, Generator& ways, const std::optional<DrawnWay>& forced) {
        if (!forced && !ways.chance(0.35)) return;
        const Texts& directories = out.project.directories;
        const std::size_t roll = ways.pick(10);
        DrawnWay way;
        way.shape = roll < 5 ? WayShape::Link : roll < 8 ? WayShape::Submodule : WayShape::LinkedSubmodule;
        way.in_source = ways.chance(0.5);
        if (forced) {
            way.shape = forced->shape;
            way.in_source = forced->in_source;
        }
        way.readable = way.shape == WayShape::Submodule && ((forced && forced->nested) || ways.chance(0.5));
        // The link of a linked submodule lies in the branch checked out, whose working tree holds it: the gitlink in
        // the other.
        if (way.shape == WayShape::LinkedSubmodule) way.in_source = out.in_place;
        const bool target_side = way.shape == WayShape::LinkedSubmodule || !way.in_source;
        // A way in the target stays out of a later writer's commit, whose changes it would hide.
        if (out.later && target_side) return;
        // A package directory either branch keeps under another spelling is passed over.
        std::vector<std::size_t> plain;
        for (std::size_t k = 0; k < directories.size(); ++k) {
            if ((out.respelled && out.respelled->first == k) ||
                (out.source_decomposed && out.source_decomposed->first == k)) {
                continue;
            }
            plain.push_back(k);
        }
        if (plain.empty()) return;
        const std::string& directory = directories[plain[ways.pick(plain.size())]];
        Tree& tree = way.in_source ? out.source : out.target;
        Texts candidates{directory};
        if (const std::size_t slash = directory.find('/'); slash != std::string::npos) {
            candidates.push_back(directory.substr(0, slash));
        }
        if (way.shape == WayShape::Link) {
            for (const std::string_view folder : {"main/default", "main/default/classes", "main/default/lwc",
                                                  "main/default/objects", "main/default/labels"}) {
                candidates.push_back(join(directory, folder));
            }
            const std::string objects = directory + "/main/default/objects/";
            for (const auto& [path, content] : tree) {
                if (!path.starts_with(objects)) continue;
                const std::string object =
                    objects + path.substr(objects.size(), path.find('/', objects.size()) - objects.size());
                if (std::ranges::find(candidates, object) == candidates.end()) candidates.push_back(object);
            }
            // A component's own file or folder: a class's source or its -meta.xml, a bundle's folder (one of each
            // at most, so that the folders above stay as likely).
            Texts own;
            for (const auto& [path, content] : tree) {
                if (!path.starts_with(directory + "/") || is_link(content)) continue;
                if ((path.ends_with(".cls") || path.ends_with(".cls-meta.xml")) &&
                    path.find("/main/default/classes/") != std::string::npos) {
                    own.push_back(path);
                } else if (const std::size_t lwc = path.find("/main/default/lwc/"); lwc != std::string::npos) {
                    const std::size_t end = path.find('/', lwc + 18);
                    if (end != std::string::npos && std::ranges::find(own, path.substr(0, end)) == own.end())
                        own.push_back(path.substr(0, end));
                }
            }
            for (const std::string_view kind : {".cls", ".cls-meta.xml", "/lwc/"}) {
                Texts of_kind;
                for (const std::string& path : own) {
                    if (kind == "/lwc/" ? path.find("/lwc/") != std::string::npos : path.ends_with(kind))
                        of_kind.push_back(path);
                }
                if (!of_kind.empty()) candidates.push_back(of_kind[ways.pick(of_kind.size())]);
            }
        } else {
            candidates.push_back(directory + "/vendor");
        }
        if (forced && forced->nested) {
            candidates.assign(1, directory + "/vendor");
        } else if (forced) {
            const std::string& away = forced->path;
            std::erase_if(candidates, [&](const std::string& path) {
                return path == away || path.starts_with(away + "/") || away.starts_with(path + "/");
            });
            if (candidates.empty()) return;
        }
        way.path = candidates[ways.pick(candidates.size())];
        const std::string below = way.path + "/";
        // Another link there stays as the generator made it; a submodule inside a package directory gets one of the
        // branch's classes (a class the other branch changes, now and then), moved there.
        for (const auto& [path, content] : tree) {
            if ((path == way.path || path.starts_with(below)) && is_link(content)) return;
        }
        if (way.path == directory + "/vendor") {
            std::vector<std::string> classes;
            for (const auto& [path, content] : tree) {
                if (path.starts_with(directory + "/") && path.ends_with(".cls") && tree.contains(path + "-meta.xml") &&
                    !is_link(tree.at(path + "-meta.xml"))) {
                    classes.push_back(path);
                }
            }
            if (classes.empty()) return;
            const std::string moved = classes[ways.pick(classes.size())];
            const std::string file = moved.substr(moved.rfind('/') + 1);
            if (forced && forced->nested) {
                way.nested = true;
            } else if (way.shape == WayShape::Submodule && way.readable && nested_.chance(0.5)) {
                way.nested = true;
                way.inner_readable = nested_.chance(0.5);
            }
            for (const std::string& from : {moved, moved + "-meta.xml"}) {
                const std::string to =
                    below + (way.nested ? "inner/classes/" : "classes/") + from.substr(from.rfind('/') + 1);
                if (tree.contains(to)) return;
                tree[to] = tree.at(from);
                tree.erase(from);
            }
            g_.note(fmt::format("the {} keeps {} in its submodule {}{}", way.in_source ? "source" : "target", file,
                                way.path,
                                way.nested ? fmt::format(", in that submodule's own submodule inner (its commit {})",
                                                         way.inner_readable ? "held" : "held nowhere")
                                           : ""));
        }
        // Where the other branch keeps files there too, now and then it records them as a gitlink of its own, to
        // an earlier commit of the same submodule.
        if (way.shape == WayShape::Submodule && !way.nested && !out.later && !forced && nested_.chance(0.5)) {
            const Tree& other = way.in_source ? out.target : out.source;
            way.both = std::ranges::any_of(other,
                                           [&](const auto& entry) {
                                               return entry.first.starts_with(below) && !is_link(entry.second);
                                           }) &&
                       std::ranges::none_of(other, [&](const auto& entry) {
                           return (entry.first == way.path || entry.first.starts_with(below)) && is_link(entry.second);
                       });
            if (way.both) g_.note("  the other branch records a gitlink there too, at an earlier commit");
        }
        if (way.shape == WayShape::Link && tree.contains(way.path)) {
            // A single file: its copy outside, the link in its place.
            way.outside = fmt::format("way-{}", ways.pick(1u << 20));
            out.outside[way.outside] = marked_outside(way.path, tree.at(way.path));
            std::string up;
            for (const char c : way.path) {
                if (c == '/') up += "../";
            }
            tree[way.path] = std::string(kLinkMark) + up + "../outside/" + way.outside;
            g_.note(fmt::format("the {} keeps the file {} as a link to a file outside the repository",
                                way.in_source ? "source" : "target", way.path));
            out.way = std::move(way);
            return;
        }
        Tree held;
        for (const auto& [path, content] : tree) {
            if (path.starts_with(below)) held[path.substr(below.size())] = content;
        }
        if (held.empty()) return;
        way.outside = fmt::format("way-{}", ways.pick(1u << 20));
        if (way.shape != WayShape::Submodule) {
            // The files go outside the repository; the branch that links there keeps the link alone.
            Tree& linking = way.shape == WayShape::Link ? tree : (way.in_source ? out.target : out.source);
            for (const auto& [relative, content] : held) {
                out.outside[join(way.outside, relative)] = marked_outside(relative, content);
            }
            std::erase_if(linking, [&](const auto& entry) { return entry.first.starts_with(below); });
            if (linking.contains(way.path)) return;
            std::string up;
            for (const char c : way.path) {
                if (c == '/') up += "../";
            }
            linking[way.path] = std::string(kLinkMark) + up + "../outside/" + way.outside;
        }
        if (way.shape == WayShape::LinkedSubmodule) {
            // The branch that records the gitlink keeps, as far as the oracle knows, what the submodule holds.
            for (const auto& [relative, content] : held) tree[below + relative] = marked_outside(relative, content);
        }
        g_.note(fmt::format("the {} keeps {} {}", way.in_source ? "source" : "target", way.path,
                            way.shape == WayShape::Link ? "as a link to a folder outside the repository"
                            : way.shape == WayShape::Submodule
                                ? (way.readable ? "in a submodule its repository holds"
                                                : "in a submodule at a commit its repository lacks")
                                : "in a submodule the other branch keeps there as a link to its repository outside"));
        out.way = std::move(way);
    }

    // Where no link or submodule was drawn, the source now and then keeps an object's one folder below main/default
    // as a symbolic link to a copy outside the repository: the object is listed by the name the link's path gives,
    // and its row cannot be compared.
    void link_source_object(Generated& out) {
        if (out.way || !linked_.chance(0.15)) return;
        const Texts& directories = out.project.directories;
        Texts folders;
        for (std::size_t k = 0; k < directories.size(); ++k) {
            if ((out.respelled && out.respelled->first == k) ||
                (out.source_decomposed && out.source_decomposed->first == k)) {
                continue;
            }
            const std::string objects = directories[k] + "/main/default/objects/";
            for (const auto& [path, content] : out.source) {
                if (!path.starts_with(objects)) continue;
                const std::string folder =
                    objects + path.substr(objects.size(), path.find('/', objects.size()) - objects.size());
                if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
            }
        }
        // An object the source keeps in that folder alone (in any letter case), with no link in it.
        const auto lower = [](std::string text) {
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        std::erase_if(folders, [&](const std::string& folder) {
            const std::string object = lower("/objects/" + folder.substr(folder.rfind('/') + 1) + "/");
            return std::ranges::any_of(out.source, [&](const auto& entry) {
                if (entry.first.starts_with(folder + "/")) return is_link(entry.second);
                return lower(entry.first).find(object) != std::string::npos;
            });
        });
        if (folders.empty()) return;
        DrawnWay way;
        way.in_source = true;
        way.path = folders[linked_.pick(folders.size())];
        way.outside = fmt::format("way-{}", linked_.pick(1u << 20));
        const std::string below = way.path + "/";
        for (const auto& [path, content] : out.source) {
            if (path.starts_with(below)) {
                out.outside[join(way.outside, path.substr(below.size()))] = marked_outside(path, content);
            }
        }
        std::erase_if(out.source, [&](const auto& entry) { return entry.first.starts_with(below); });
        std::string up;
        for (const char c : way.path) {
            if (c == '/') up += "../";
        }
        out.source[way.path] = std::string(kLinkMark) + up + "../outside/" + way.outside;
        g_.note(fmt::format("the source keeps {} as a link to a folder outside the repository", way.path));
        out.way = std::move(way);
    }

    Generator g_;
    Generator more_;
    Generator wider_;
    Generator reach_;
    Generator shapes_;
    Generator ways_;
    Generator linked_;
    Generator nested_;
    Generator paired_;
    Generator inner_;
    std::set<Key> focus_;
};

// ---- Writing the commits.

// A submodule of a branch: its path, and the repository that holds its commit (made of the branch's files below
// the path where it is not there yet, or, `each_branch`, anew for each branch); one `readable` is cloned into the
// repository's `.git/modules/{path}`. A `nested` one keeps what lies below "inner/" in a submodule of its own,
// made beside it, and cloned into `.git/modules/{path}/modules/inner` when `inner_readable`.
struct CommittedSubmodule {
    std::string path;
    std::filesystem::path repository;
    bool readable = false;
    bool each_branch = false;
    bool nested = false;
    bool inner_readable = false;
};

// Commits `files` as the whole tree of the repository at `where` (made if need be), with a gitlink at `gitlink`
// to the commit named, and answers the commit.
std::string commit_whole_tree(const std::filesystem::path& where, const Tree& files,
                              const std::optional<std::pair<std::string, std::string>>& gitlink = std::nullopt) {
    if (!std::filesystem::exists(where / ".git")) {
        const testing::GitRepo made(where.parent_path(), where.filename().string());
    }
    for (const auto& entry : std::filesystem::directory_iterator(where)) {
        if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
    }
    const testing::GitRepo repo = testing::GitRepo::existing(where);
    for (const auto& [path, content] : files) repo.write(path, content);
    repo.git({"add", "-A"});
    if (gitlink) repo.git({"update-index", "--add", "--cacheinfo", "160000," + gitlink->second + "," + gitlink->first});
    repo.git({"commit", "-q", "--allow-empty", "-m", "the submodule"});
    return std::string(text::trim(repo.git({"rev-parse", "HEAD"})));
}

// Copies the repository at `from` into the bare one at `into` (made if need be), every commit it holds so far:
// copied, never linked, so that a read of the copy's objects never shows as a read of the repository.
void hold_commits(const std::filesystem::path& into, const std::filesystem::path& from) {
    if (!std::filesystem::exists(into / "HEAD")) {
        std::filesystem::create_directories(into.parent_path());
        testing::run_git(into.parent_path(), {"clone", "-q", "--bare", "--no-local", from.string(), into.string()});
        return;
    }
    testing::run_git(into, {"fetch", "-q", "--no-tags", from.string(), "+HEAD:refs/heads/later"});
}

// Makes the working tree hold `to` where it held `from`, and commits; what `to` holds below `submodule`'s path is
// that submodule's, which the commit records as a gitlink at its repository's commit.
void commit_tree(const testing::GitRepo& repo, const Tree& from, const Tree& to, std::string_view message,
                 const std::optional<CommittedSubmodule>& submodule = std::nullopt) {
    Tree own = to;
    std::string gitlink;
    if (submodule) {
        const std::string below = submodule->path + "/";
        Tree held;
        std::erase_if(own, [&](const auto& entry) {
            if (!entry.first.starts_with(below)) return false;
            held[entry.first.substr(below.size())] = entry.second;
            return true;
        });
        if (!std::filesystem::exists(submodule->repository / ".git") || submodule->each_branch) {
            std::optional<std::pair<std::string, std::string>> inner;
            if (submodule->nested) {
                Tree inner_files;
                std::erase_if(held, [&](const auto& entry) {
                    if (!entry.first.starts_with("inner/")) return false;
                    inner_files[entry.first.substr(6)] = entry.second;
                    return true;
                });
                const std::filesystem::path inner_repository = submodule->repository.string() + "-inner";
                inner.emplace("inner", commit_whole_tree(inner_repository, inner_files));
            }
            gitlink = commit_whole_tree(submodule->repository, held, inner);
        } else {
            gitlink = std::string(text::trim(testing::run_git(submodule->repository, {"rev-parse", "HEAD"})));
        }
    }
    for (const auto& [path, content] : from) {
        if (!own.contains(path)) std::filesystem::remove(repo.path() / path);
    }
    for (const auto& [path, content] : own) {
        const auto was = from.find(path);
        if (was != from.end() && was->second == content) continue;
        // Never written through a link that stood there.
        if (was != from.end()) std::filesystem::remove(repo.path() / path);
        if (is_link(content)) {
            std::filesystem::create_directories((repo.path() / path).parent_path());
            // A folder whose files went (a folder now kept as a link) goes too.
            if (std::filesystem::is_directory(std::filesystem::symlink_status(repo.path() / path))) {
                std::filesystem::remove_all(repo.path() / path);
            }
            std::filesystem::create_symlink(content.substr(kLinkMark.size()), repo.path() / path);
        } else {
            repo.write(path, content);
        }
    }
    repo.git({"add", "-A"});
    if (submodule) {
        std::filesystem::create_directories(repo.path() / submodule->path);
        repo.git({"update-index", "--add", "--cacheinfo", "160000," + gitlink + "," + submodule->path});
        const std::filesystem::path modules = repo.path() / ".git/modules" / submodule->path;
        if (submodule->readable) hold_commits(modules, submodule->repository);
        if (submodule->readable && submodule->nested && submodule->inner_readable) {
            hold_commits(modules / "modules/inner", submodule->repository.string() + "-inner");
        }
    }
    repo.git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
}

// ---- The side under test: the server's own compare of the two branches.

struct Compared {
    std::vector<domain::ComponentDifference> rows;
    std::vector<std::string> warnings;
    std::optional<std::string> target_commit;
    // What the compare kept of the source's files, which the deploy commits by their blobs.
    git::SourceFiles source_files;
    std::string error;
    // The rows as the review shows them, and those a straightforward full read of the same selection gives.
    std::vector<std::string> lines;
    server::wiring::test::FullRead full_read;
};

// Lists the source's components of each type as the server offers them beside the target (what the target keeps
// behind a link of the source's among them), selects them all, and compares
// the branches through the service the server builds: two operations, as a session runs them, each
// looking at a branch once.
Compared server_compare(const std::filesystem::path& folder, const endpoint::DeployEndpoint& source,
                        const endpoint::DeployEndpoint& target) {
    Compared out;
    std::filesystem::create_directories(folder / "root");
    const auto factory =
        server::wiring::real_service_factory(cli::CliCommandCache::create(), wiring_test::no_sf_anywhere(folder));
    const auto parts = factory(folder / "root", progress::ProgressSink::disabled(), logging::LogSink::disabled());
    const domain::NeverCancelled never;
    parts.cli_cache->start_operation(cli::CacheScope::ReadOnlyCommands);
    app::compare::CompareSelection selection;
    for (const Kind kind : {Kind::Class, Kind::Bundle, Kind::Object, Kind::Field, Kind::Label}) {
        auto listed = parts.use_cases->list_source_objects(source, target, type_of(kind), never);
        if (!listed) {
            out.error = listed.error().detail_text();
            break;
        }
        // Fields are selected by their object.
        for (const auto& object : *listed)
            selection[type_of(kind)].insert(
                object.api_name.substr(0, kind == Kind::Field ? object.api_name.find('.') : std::string::npos));
    }
    parts.cli_cache->end_operation();
    if (!out.error.empty()) return out;
    parts.cli_cache->start_operation(cli::CacheScope::ReadOnlyCommands);
    auto session = parts.use_cases->compare_endpoints(source, target, selection,
                                                      metadata_types::LayoutComparisonMode::Whole, never);
    parts.cli_cache->end_operation();
    if (!session) {
        out.error = session.error().detail_text();
        return out;
    }
    out.rows = (*session)->rows();
    out.warnings = (*session)->warnings();
    out.target_commit = (*session)->target_commit();
    out.lines = server::wiring::test::row_lines(**session);
    out.full_read = server::wiring::test::full_read_compare(folder / "full-read", source, target, selection);
    out.source_files = (*session)->source_files();
    return out;
}

endpoint::DeployEndpoint branch_endpoint(const std::filesystem::path& repository, std::string name, bool current) {
    return endpoint::DeployEndpoint{
        endpoint::DeployEndpoint::Git{repository, endpoint::GitBranchRef{std::move(name), {}, {}, current, false}}};
}

std::string ascii_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- What the user, or another writer, does while a git command of the deploy runs.

enum class EventKind {
    None,
    UserCommits,
    UserSwitches,
    UserStages,
    WriterMoves,
    UserChecksOutTarget,
    UserRebases,
    UserRebasesUpdatingRefs,
    UserRebasesAway,
};

struct Event {
    EventKind kind = EventKind::None;
    // The deploy's git command before which it happens: its sub-command and words it holds.
    std::string command;
    Texts words;
    std::string note;
    // Set once it happened: the exit status of the user's command and the target's commit right after.
    bool happened = false;
    int exit_code = 0;
    std::string tip;
    // Where a rebase the user started runs (the repository, or a linked worktree of the target), and where
    // that linked worktree was moved once locked, when it was.
    std::filesystem::path rebasing;
    std::optional<std::filesystem::path> away;
};

// A rebase of the branch checked out in `folder` that stops at once, at a "break" put before its first
// commit; the user's uncommitted changes are stashed for it.
constexpr std::string_view kBreakFirst = "sequence.editor=sed -i '1i break'";

// Whether the event starts a rebase that counts the target in use.
bool rebases(EventKind kind) {
    return kind == EventKind::UserRebases || kind == EventKind::UserRebasesUpdatingRefs ||
           kind == EventKind::UserRebasesAway;
}

Event planned(EventKind kind, std::string command, Texts words, std::string note) {
    Event event;
    event.kind = kind;
    event.command = std::move(command);
    event.words = std::move(words);
    event.note = std::move(note);
    return event;
}

// A seed's event, from a stream of its own, so that the generated project stays what it was.
Event choose_event(std::uint64_t seed, bool in_place) {
    std::mt19937_64 rng(seed ^ 0x5eedfe7e475ULL);
    const std::size_t roll = std::uniform_int_distribution<std::size_t>(0, 99)(rng);
    if (in_place) {
        if (roll < 10)
            return planned(EventKind::UserCommits, "commit-tree", {},
                           "the user commits the README while the deploy commits");
        if (roll < 20)
            return planned(EventKind::UserSwitches, "worktree", {"add"},
                           "the user checks out a new branch once the deploy found the target checked out, before it "
                           "looks at the working tree: the target, checked out nowhere then, takes the commit alone");
        if (roll < 30)
            return planned(EventKind::UserStages, "read-tree", {"-m"},
                           "the user stages the README while the working tree takes the commit");
        if (roll < 40)
            return planned(EventKind::WriterMoves, "update-ref", {},
                           "another writer moves the target right before the swap");
        if (roll < 48)
            return planned(EventKind::UserRebases, "commit-tree", {},
                           "the user starts rebasing the target, stopped at a break, while the deploy commits");
        if (roll < 54)
            return planned(EventKind::UserRebasesUpdatingRefs, "commit-tree", {},
                           "the user rebases a branch stacked on the target with --update-refs in a linked worktree "
                           "(the target detached meanwhile, then checked out again), stopped at a break, while the "
                           "deploy commits");
        if (roll < 60)
            return planned(EventKind::UserRebasesAway, "commit-tree", {},
                           "the user checks the target out in a linked worktree too, starts rebasing it there, stopped "
                           "at a break, then locks that worktree and moves its folder away, while the deploy commits");
        return {};
    }
    if (roll < 12)
        return planned(EventKind::UserChecksOutTarget, "commit-tree", {},
                       "the user checks the target out while the deploy commits");
    if (roll < 24)
        return planned(EventKind::UserChecksOutTarget, "update-ref", {},
                       "the user checks the target out right before the swap");
    if (roll < 34)
        return planned(EventKind::WriterMoves, "update-ref", {},
                       "another writer moves the target right before the swap");
    if (roll < 42)
        return planned(EventKind::UserRebases, "commit-tree", {},
                       "the user checks the target out in a linked worktree and starts rebasing it, stopped at a "
                       "break, while the deploy commits");
    if (roll < 50)
        return planned(EventKind::UserRebasesUpdatingRefs, "commit-tree", {},
                       "the user rebases a branch stacked on the target with --update-refs in a linked worktree, "
                       "stopped at a break, while the deploy commits");
    if (roll < 58)
        return planned(EventKind::UserRebasesAway, "commit-tree", {},
                       "the user checks the target out in a linked worktree, starts rebasing it, stopped at a break, "
                       "then locks that worktree and moves its folder away, while the deploy commits");
    return {};
}

// ---- A hook of the repository that would act where the deploy makes its commit, as a user's hook might there.

enum class HookKind {
    None,
    CheckoutStages,
    CheckoutMovesHead,
    CheckoutNeedsDependencies,
    IndexChangeStages,
    CommitRefuses,
    MessageNamesBranch,
    AmendStages,
    AmendUnstages,
    AmendChangesBytes,
    AmendChangesMode,
    CommittedMovesHead
};

struct Hook {
    HookKind kind = HookKind::None;
    // The hook's file name, and what it runs there.
    std::string name;
    std::string action;
    std::string note;
    // Whether the hooks folder is one the repository names in core.hooksPath, ignored by git (husky's ".husky/_"),
    // rather than the git folder's own.
    bool manager = false;
};

// The file a hook that stages writes at the top of the worktree.
constexpr std::string_view kHookedFile = "hooked.txt";

// A seed's hook, from a stream of its own, so that the generated project stays what it was; only a seed whose
// deploy no one else acts on gets one. Whatever it would do, it must never run.
Hook choose_hook(std::uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x4009c0de5ULL);
    const std::size_t roll = std::uniform_int_distribution<std::size_t>(0, 99)(rng);
    const bool manager = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    const std::string stage = fmt::format("printf 'hooked\\n' > {0} && git add -f -- {0}", kHookedFile);
    const std::string move_head =
        "git update-ref --no-deref HEAD \"$(git commit-tree 'HEAD^{tree}' -p HEAD -m hooked)\"";
    const std::string amend = "git commit -q --amend --no-edit --no-verify --allow-empty";
    const auto hook = [&](HookKind kind, std::string name, std::string action, std::string note) {
        return Hook{kind, std::move(name), std::move(action), std::move(note), manager};
    };
    if (roll < 8) {
        return hook(HookKind::CheckoutStages, "post-checkout", stage,
                    "post-checkout hook that stages a file of its own as a worktree is checked out");
    }
    if (roll < 16) {
        return hook(HookKind::CheckoutMovesHead, "post-checkout", move_head,
                    "post-checkout hook that moves HEAD onto a commit of its own");
    }
    if (roll < 24) {
        return hook(HookKind::CheckoutNeedsDependencies, "post-checkout", "[ -d node_modules ] || exit 1",
                    "post-checkout hook that needs the project's node_modules");
    }
    if (roll < 30) {
        return hook(HookKind::IndexChangeStages, "post-index-change",
                    "[ -e " + std::string(kHookedFile) + " ] || { " + stage + "; }",
                    "post-index-change hook that stages a file of its own");
    }
    if (roll < 36) {
        return hook(HookKind::CommitRefuses, "pre-commit", "exit 1", "pre-commit hook that refuses every commit");
    }
    if (roll < 44) {
        return hook(HookKind::MessageNamesBranch, "prepare-commit-msg",
                    "set -e\nbranch=$(git symbolic-ref --short HEAD)\nsed -i \"1s/^/[$branch] /\" \"$1\"",
                    "prepare-commit-msg hook that prefixes the message with the branch's name");
    }
    if (roll < 52) {
        return hook(HookKind::AmendStages, "post-commit", stage + " && " + amend,
                    "post-commit hook that amends the commit with a file of its own");
    }
    if (roll < 58) {
        return hook(HookKind::AmendUnstages, "post-commit",
                    "git diff-tree --root -r --name-only -z --no-commit-id HEAD | head -z -n 1 | xargs -0 -r git rm -q "
                    "--cached -- && " +
                        amend,
                    "post-commit hook that amends the commit without the first path it holds");
    }
    if (roll < 62) {
        return hook(HookKind::AmendChangesBytes, "post-commit",
                    "p=$(git diff-tree --root -r --name-only -z --no-commit-id --diff-filter=AM HEAD | head -z -n 1 | "
                    "tr -d '\\000')\n[ -n \"$p\" ] || exit 0\nprintf '\\n// hooked\\n' >> \"$p\" && git add -- "
                    "\":(literal)$p\" && " +
                        amend,
                    "post-commit hook that appends a line to the first file the commit changes and amends it");
    }
    if (roll < 66) {
        return hook(HookKind::AmendChangesMode, "post-commit",
                    "p=$(git diff-tree --root -r --name-only -z --no-commit-id --diff-filter=AM HEAD | head -z -n 1 | "
                    "tr -d '\\000')\n[ -n \"$p\" ] || exit 0\nchmod +x \"$p\" && git add -- \":(literal)$p\" && " +
                        amend,
                    "post-commit hook that makes the first file the commit changes executable and amends it");
    }
    if (roll < 72) {
        return hook(HookKind::CommittedMovesHead, "post-commit", move_head,
                    "post-commit hook that moves HEAD onto a commit of its own");
    }
    return {};
}

// How the repository keeps its git folder: in its own `.git`, kept apart (`git init --separate-git-dir`,
// `.git` a file naming it), or elsewhere with `.git` a link to it. Chosen from a stream of its own, so that
// the generated project stays what it was.
enum class GitFolder { Own, KeptApart, Linked };

GitFolder choose_git_folder(std::uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x917f01de7ULL);
    const std::size_t roll = std::uniform_int_distribution<std::size_t>(0, 99)(rng);
    return roll < 15 ? GitFolder::KeptApart : roll < 30 ? GitFolder::Linked : GitFolder::Own;
}

// Runs the event's command in the repository; a rebase on the road checked out nowhere runs in a linked worktree of
// the target at `linked`.
void happen(Event& event, const std::filesystem::path& repository, bool in_place, const std::filesystem::path& linked) {
    testing::GitRun ran;
    switch (event.kind) {
        case EventKind::None: return;
        case EventKind::UserCommits:
            ran = testing::try_git(repository, {"commit", "-q", "-m", "mine", "--", std::string(kReadme)});
            break;
        case EventKind::UserSwitches: ran = testing::try_git(repository, {"checkout", "-q", "-b", "mine"}); break;
        case EventKind::UserStages: ran = testing::try_git(repository, {"add", "--", std::string(kReadme)}); break;
        case EventKind::WriterMoves: {
            // A commit of the same tree: it moves the branch and touches no place.
            const std::string commit(
                text::trim(testing::run_git(repository, {"commit-tree", "refs/heads/target^{tree}", "-p",
                                                         "refs/heads/target", "-m", "another writer"})));
            ran = testing::try_git(repository, {"update-ref", "refs/heads/target", commit});
            break;
        }
        case EventKind::UserChecksOutTarget: ran = testing::try_git(repository, {"checkout", "-q", "target"}); break;
        case EventKind::UserRebases:
            event.rebasing = in_place ? repository : linked;
            if (!in_place) ran = testing::try_git(repository, {"worktree", "add", "-q", linked.string(), "target"});
            if (ran.exit_code == 0) {
                ran = testing::try_git(event.rebasing,
                                       {"-c", std::string(kBreakFirst), "rebase", "-q", "-i", "--autostash", "HEAD~1"});
            }
            break;
        case EventKind::UserRebasesUpdatingRefs: {
            // git leaves a branch checked out anywhere out of the update-refs: in place, the target is detached
            // while the rebase starts, then checked out again (which git allows).
            event.rebasing = linked;
            const auto then = [&](const std::filesystem::path& folder, const std::vector<std::string>& args) {
                if (ran.exit_code == 0) ran = testing::try_git(folder, args);
            };
            if (in_place) then(repository, {"checkout", "-q", "--detach"});
            then(repository, {"worktree", "add", "-q", "-b", "stacked", linked.string(), "target"});
            if (ran.exit_code == 0) std::ofstream(linked / "stacked.txt") << "stacked\n";
            then(linked, {"add", "stacked.txt"});
            then(linked, {"commit", "-q", "-m", "stacked"});
            then(linked, {"-c", std::string(kBreakFirst), "rebase", "-q", "-i", "--update-refs", "HEAD~2"});
            if (in_place) then(repository, {"checkout", "-q", "target"});
            break;
        }
        case EventKind::UserRebasesAway: {
            event.rebasing = linked;
            const std::filesystem::path away = linked.string() + "-away";
            const auto then = [&](const std::filesystem::path& folder, const std::vector<std::string>& args) {
                if (ran.exit_code == 0) ran = testing::try_git(folder, args);
            };
            // In place the target is checked out in the repository already: the user forces a second checkout.
            then(repository,
                 in_place ? std::vector<std::string>{"worktree", "add", "-q", "--force", linked.string(), "target"}
                          : std::vector<std::string>{"worktree", "add", "-q", linked.string(), "target"});
            then(linked, {"-c", std::string(kBreakFirst), "rebase", "-q", "-i", "HEAD~1"});
            then(repository, {"worktree", "lock", "--reason", "its drive is away", linked.string()});
            if (ran.exit_code == 0) {
                std::filesystem::rename(linked, away);
                event.away = away;
            }
            break;
        }
    }
    event.happened = true;
    event.exit_code = ran.exit_code;
    event.tip = std::string(text::trim(testing::run_git(repository, {"rev-parse", "refs/heads/target"})));
}

// Every file below the folder by its "/"-separated path, the repository's .git folder left out.
Tree files_of_folder(const std::filesystem::path& folder) {
    Tree files;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        // Taken apart lexically: a link to a folder elsewhere is the link, never where it leads.
        const std::string path = it->path().lexically_relative(folder).generic_string();
        if (it->is_symlink()) {
            files[path] = std::string(kLinkMark) + std::filesystem::read_symlink(it->path()).generic_string();
        } else if (it->is_regular_file()) {
            files[path] = testing::read_file(it->path());
        }
    }
    return files;
}

// The files a fresh checkout of the commit writes, as the repository's attributes and configuration
// convert them: git reads the commit into an index of its own and checks every entry out below `scratch`.
// A fresh checkout of `commit`, as git writes it into an empty folder: its files, and those git calls modified
// right after writing them (a file the commit stores otherwise than git would store it now, say with CRLF where
// the attributes say `text`: the user's own checkout of it shows it modified as well).
struct FreshCheckout {
    Tree files;
    std::set<std::string> modified;
};

// Git trusts an index entry whose file's size and times match it, unless the file is as new as the index itself
// ("racily clean"): then it reads the file. Whether a file stored otherwise than git would store it now shows as
// modified thus turns on whether the index was written in the file's own second. Dating the index before every
// file makes git read each one, so what it says turns on the content alone, in the user's repository as here.
void make_git_read_every_file(const std::filesystem::path& index) {
    std::error_code error;
    const auto long_ago = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::January / 1 / 2001}});
    std::filesystem::last_write_time(index, long_ago, error);
    EXPECT_FALSE(error) << index << ": " << error.message();
}

FreshCheckout fresh_checkout(const std::filesystem::path& repository, const std::string& commit,
                             const std::filesystem::path& scratch) {
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch / "files");
    const process::DefaultProcessRunner runner;
    const domain::NeverCancelled never;
    const std::vector<process::EnvironmentPair> index{{"GIT_INDEX_FILE", (scratch / "index").string()},
                                                      {"GIT_WORK_TREE", (scratch / "files").string()}};
    FreshCheckout out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"read-tree", commit}, std::vector<std::string>{"checkout-index", "-a", "-f", "-u"},
          std::vector<std::string>{"ls-files", "-z", "--modified"}}) {
        std::vector<std::string> argv{"git", "-C", repository.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto ran = runner.run_with_env(argv, std::nullopt, std::chrono::seconds(60), never, index);
        EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->stderr_text : ran.error().message());
        if (args.front() == "checkout-index") make_git_read_every_file(scratch / "index");
        if (ran && args.front() == "ls-files") {
            for (std::string& path : split(ran->stdout_text, '\0')) {
                if (!path.empty()) out.modified.insert(std::move(path));
            }
        }
    }
    out.files = files_of_folder(scratch / "files");
    return out;
}

// ---- One seed.

struct Finding {
    std::string invariant;
    std::string detail;
};

// One side of the compare as the oracle sees it: its tree, the rules, the components the CLI sees.
struct SideView {
    const Tree& tree;
    Exclusions rules;
    Components seen;
};

class SeedRun {
public:
    SeedRun(std::uint64_t seed, const std::filesystem::path& dir, IgnoreOracle& oracle)
        : seed_(seed), dir_(dir), oracle_(oracle) {}

    std::vector<Finding> run() {
        ProjectGenerator generator(seed_);
        generated_ = generator.generate();
        notes_ = generator.notes();
        const Project& project = generated_.project;
        testing::GitRepo repo(dir_, "repo");
        // What the links lead to, outside the repository; a linked submodule's repository there holds its commit.
        for (const auto& [path, content] : generated_.outside) {
            std::filesystem::create_directories((dir_ / "outside" / path).parent_path());
            std::ofstream(dir_ / "outside" / path, std::ios::binary) << content;
        }
        const std::optional<DrawnWay>& way = generated_.way;
        std::optional<CommittedSubmodule> submodule;
        if (way && way->shape != WayShape::Link) {
            const std::filesystem::path held = way->shape == WayShape::Submodule ? dir_ / "submodules" / way->outside
                                                                                 : dir_ / "outside" / way->outside;
            if (way->shape == WayShape::LinkedSubmodule) {
                const testing::GitRepo outside(held.parent_path(), held.filename().string());
                outside.commit_all("the submodule, outside the repository");
            }
            std::filesystem::create_directories(held.parent_path());
            submodule = CommittedSubmodule{way->path, held, way->readable, way->both, way->nested, way->inner_readable};
        }
        const auto submodule_of = [&](bool source) {
            return submodule && (way->in_source == source || way->both) ? submodule : std::nullopt;
        };
        commit_tree(repo, {}, generated_.base, "base");
        repo.git({"checkout", "-q", "-b", "target"});
        commit_tree(repo, generated_.base, generated_.target, "target", submodule_of(false));
        repo.git({"checkout", "-q", "-b", "source", "HEAD~1"});
        commit_tree(repo, generated_.base, generated_.source, "source", submodule_of(true));
        if (submodule) {
            for (const bool side : {true, false}) {
                if (!submodule_of(side)) continue;
                const std::string commit(
                    text::trim(repo.git({"rev-parse", (side ? "source:" : "target:") + way->path})));
                gitlink_commits_[{side, way->path}] = commit;
                if (way->nested) {
                    gitlink_commits_[{side, way->path + "/inner"}] =
                        text::trim(testing::run_git(submodule->repository, {"rev-parse", commit + ":inner"}));
                }
            }
        }
        std::filesystem::create_directories(dir_ / "outside");
        const std::string compared(text::trim(repo.git({"rev-parse", "target"})));
        switch (choose_git_folder(seed_)) {
            case GitFolder::Own: break;
            case GitFolder::KeptApart:
                // git moves the folder it re-initialises and leaves `.git` a file naming it.
                repo.git({"init", "-q", "--separate-git-dir", (dir_ / "kept-apart.git").string()});
                notes_.push_back("the git folder is kept apart (.git is a file naming it)");
                covered_.insert("deploys where the git folder is kept apart");
                break;
            case GitFolder::Linked:
                std::filesystem::rename(repo.path() / ".git", dir_ / "linked.git");
                std::filesystem::create_directory_symlink(dir_ / "linked.git", repo.path() / ".git");
                notes_.push_back("the git folder lies elsewhere, .git a link to it");
                covered_.insert("deploys where .git is a link to a git folder elsewhere");
                break;
        }
        // The checked-out target, its files written anew as a checkout writes them (CRLF where the
        // attributes or core.autocrlf say so, while git stores LF).
        const auto check_out_target = [&] {
            if (generated_.line_endings != LineEndings::Stored) {
                for (const auto& entry : std::filesystem::directory_iterator(repo.path())) {
                    if (entry.path().filename() != ".git") std::filesystem::remove_all(entry.path());
                }
            }
            repo.git({"checkout", "-q", "-f", "target"});
        };
        if (generated_.in_place) {
            if (generated_.line_endings == LineEndings::AutoCrlf) repo.git({"config", "core.autocrlf", "true"});
            check_out_target();
        }
        link_in_working_tree(repo);
        outside_before_ = files_of_folder(dir_ / "outside");
        Watched watched = watch_outside();

        // The compare reads nothing of a submodule whose commit the repository lacks.
        source_read_ = readable_view(generated_.source, true);
        target_read_ = readable_view(generated_.target, false);
        // The compare, as the server runs it.
        const Compared compare = server_compare(dir_ / "server", branch_endpoint(repo.path(), "source", false),
                                                branch_endpoint(repo.path(), "target", generated_.in_place));
        for (const std::string& warning : compare.warnings) notes_.push_back("the compare warns: " + warning);
        check_untouched(watched, "compare");
        if (files_of_folder(dir_ / "outside") != outside_before_) {
            found("compare: a file outside the repository changed", "");
        }
        if (!compare.error.empty()) {
            // A source whose every component lies behind a link or in a submodule it cannot read offers none.
            const bool none_offered =
                compare.error == "Select at least one component to compare." &&
                visible(source_read_, Exclusions(source_read_, project.directories, oracle_, true), true).empty() &&
                linked_source_rows().empty();
            if (!none_offered) found("compare fails", compare.error);
            return findings_;
        }
        if (compare.target_commit != compared)
            found("compare: not the target's commit", compare.target_commit.value_or(""));
        // The rows are those a straightforward full read gives, field by field.
        if (!compare.full_read.error.empty()) {
            found("compare: a full read fails", compare.full_read.error);
        } else if (compare.lines != compare.full_read.rows) {
            found("compare: not the rows of a full read",
                  fmt::format("the compare's:\n    {}\na full read's:\n    {}", fmt::join(compare.lines, "\n    "),
                              fmt::join(compare.full_read.rows, "\n    ")));
        }
        // The compare reads a package directory kept in another normalisation form as the package directory.
        SideView source{source_read_, Exclusions(source_read_, project.directories, oracle_, true), {}};
        SideView target{target_read_, Exclusions(target_read_, project.directories, oracle_, true), {}};
        source.seen = visible(source.tree, source.rules, true);
        target.seen = visible(target.tree, target.rules, true);
        if (generated_.source_decomposed) {
            covered_.insert("compares a source that keeps a package directory decomposed (NFD)");
        }
        if (generated_.respelled && generated_.respelled->second.find("\xCC\x88") != std::string::npos &&
            composed(generated_.respelled->second) == project.directories[generated_.respelled->first]) {
            covered_.insert("compares a target that keeps a package directory decomposed (NFD)");
        }
        check_ways(compare);
        std::vector<domain::ComponentDifference> rows = check_compare(compare.rows, source, target);

        // Another writer, after the compare.
        Tree tip = target_read_;
        std::string tip_commit = compared;
        if (generated_.later) {
            // The folder the user replaced by a link is back while that commit is made, and the link again after.
            put_working_tree_back(repo);
            if (!generated_.in_place) repo.git({"checkout", "-q", "target"});
            commit_tree(repo, generated_.target, *generated_.later, "another writer");
            tip_commit = repo.head();
            if (!generated_.in_place) repo.git({"checkout", "-q", "source"});
            // The files that commit wrote as they are stored, as a checkout writes them.
            if (generated_.in_place && generated_.line_endings != LineEndings::Stored) check_out_target();
            if (working_link_) {
                make_working_link(repo);
                outside_before_ = files_of_folder(dir_ / "outside");
            }
            tip = readable_view(*generated_.later, false);
        }
        if (rows.empty()) return findings_;
        if (generated_.in_place) {
            // The user's own changes, which the deploy keeps as they are.
            repo.write(kReadme, "# project\nmine\n");
            repo.write(kUserFile, "mine\n");
            if (generated_.dirty_attributes) {
                const auto held = tip.find(std::string(kAttributes));
                repo.write(std::string(kAttributes),
                           (held == tip.end() ? std::string() : held->second) + "# the user's own\n");
            }
            if (generated_.ignore_case) plant_hidden_file(repo, rows, source, tip);
            if (generated_.staged_in_bundle) plant_staged_file(repo, rows, source, tip);
        }
        event_ = choose_event(seed_, generated_.in_place);
        if (event_.kind != EventKind::None) notes_.push_back("while the deploy runs, " + event_.note);
        if (event_.kind == EventKind::None) hook_ = choose_hook(seed_);
        if (hook_.kind != HookKind::None) install_hook(repo);
        covered_.insert(generated_.in_place ? "deploys in place" : "deploys checked out nowhere");
        if (generated_.respelled) {
            const auto& [k, spelling] = *generated_.respelled;
            if (std::ranges::any_of(spelling, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                covered_.insert(
                    spelling.find("\xCC\x88") != std::string::npos
                        ? "deploys where the target keeps a package directory decomposed (NFD)"
                        : "deploys where the target keeps a package directory in another case beyond ASCII");
            }
            if (generated_.target.contains(spelling + "/" + std::string(kForceIgnore))) {
                covered_.insert(
                    "deploys where the target keeps a package directory and its .forceignore under another "
                    "spelling");
            }
        }
        if (generated_.line_endings != LineEndings::Stored) covered_.insert("deploys into a CRLF working tree");
        if (generated_.subset) covered_.insert("deploys a subset of the rows");
        if (std::ranges::find(project.directories, "force-app/sub") != project.directories.end())
            covered_.insert("deploys with nested package directories");

        if (generated_.ignore_case) {
            // Set once the branches are made, as a repository copied from a machine that folds letter case
            // holds it.
            repo.git({"config", "core.ignorecase", "true"});
            covered_.insert("deploys where core.ignorecase=true on a file system that does not fold letter case");
        }
        watched = watch_outside();
        permissions_ = permissions_through_ports(repo.path(), rows);
        deployment::git_deploy::FlsDocuments permissions;
        for (const Permission& permission : permissions_)
            permissions[{permission.kind, permission.name}] = permission.text;
        std::vector<domain::ComponentDifference> deployed = rows;
        if (auto twin = permission_twin_row()) {
            notes_.push_back(fmt::format("the deploy also carries the {} row {}",
                                         twin->source.key.metadata_type.wire_id(), twin->source.key.name));
            deployed.push_back(std::move(*twin));
        }
        if (auto beside = row_beside_unread_submodule()) {
            notes_.push_back(
                fmt::format("the deploy also carries the new PermissionSet row {}, which the target's "
                            "submodule inside a submodule may keep",
                            beside->source.key.name));
            deployed.push_back(std::move(*beside));
        }
        const GitGateway deploying(std::make_unique<testing::ActingRunner>(
            [&](std::size_t, std::string_view command, const std::vector<std::string>& argv) {
                if (event_.happened || event_.kind == EventKind::None || command != event_.command) return;
                for (const std::string& word : event_.words) {
                    if (std::ranges::find(argv, word) == argv.end()) return;
                }
                // What the user's own command reads outside the repository (their checkout through a link they made)
                // is theirs: what the deploy read so far is judged now, and the times are set again for the rest.
                check_untouched(watched, "deploy");
                happen(event_, repo.path(), generated_.in_place, dir_ / "rebasing");
                watched = watch_outside();
            }));
        const deployment::git_deploy::GitDeployOrchestrator orchestrator(deploying, dir_ / "workspace", documents_);
        const endpoint::GitBranchRef ref{"target", std::nullopt, std::nullopt, generated_.in_place, false};
        auto summary = orchestrator.deploy_with_fls(repo.path(), ref, deployed, permissions, "dev", never_,
                                                    deployment::git_deploy::ComparedTarget{compare.target_commit},
                                                    compare.source_files);
        check_untouched(watched, "deploy");
        if (event_.happened) covered_.insert("the user or another writer acts while the deploy runs");
        if (working_link_) {
            if (event_.happened)
                covered_.insert("the user acts while the working tree holds a link where git records a folder");
            if (generated_.later)
                covered_.insert(
                    "another writer commits while the working tree holds a link where git records a folder");
            if (hidden_file_ || staged_file_)
                covered_.insert("the user plants a file in a working tree holding a link where git records a folder");
        }
        check_deploy(repo, rows, source, tip, tip_commit, summary);
        if (files_of_folder(dir_ / "outside") != outside_before_) {
            found("deploy: a file outside the repository changed", "");
        }
        if (rebases(event_.kind) && event_.happened) {
            // The rebase goes as the user would end it; the branch and the user's changes come back as they were.
            covered_.insert(event_.kind == EventKind::UserRebases ? "refuses a target that the user is rebasing"
                            : event_.kind == EventKind::UserRebasesAway
                                ? "refuses a target rebased in a linked worktree locked and moved away"
                                : "refuses a target that a rebase under way is to update (--update-refs)");
            if (event_.away) {
                std::filesystem::rename(*event_.away, event_.rebasing);
                repo.git({"worktree", "unlock", event_.rebasing.string()});
            }
            const testing::GitRun aborted = testing::try_git(event_.rebasing, {"rebase", "--abort"});
            if (aborted.exit_code != 0) found("deploy: the user's rebase cannot be aborted", aborted.err);
            if (text::trim(repo.git({"rev-parse", "target"})) != event_.tip)
                found("deploy: the target is not where the aborted rebase left it", "");
            if (event_.rebasing != repo.path()) repo.git({"worktree", "remove", "--force", event_.rebasing.string()});
        }
        put_working_tree_back(repo);
        check_working_tree(repo, summary);
        return findings_;
    }

    const Texts& notes() const { return notes_; }
    // What this seed put to the test, for the shard's tally.
    const std::set<std::string>& covered() const { return covered_; }

private:
    // Where the repository says core.ignorecase=true on a file system that does not fold letter case, the
    // user leaves an untracked file in the folder of a bundle the deploy writes, named like a tracked file
    // there in another letter case ("Card3.js" beside "card3.js"): git told that the file system folds
    // letter case takes it for the tracked file and does not show it, so only a deploy whose git reads the
    // file system as it is sees it, and refuses.
    void plant_hidden_file(const testing::GitRepo& repo, const std::vector<domain::ComponentDifference>& rows,
                           const SideView& source, const Tree& tip_tree) {
        const Project& project = generated_.project;
        SideView tip{tip_tree, Exclusions(tip_tree, project.directories, oracle_), {}};
        tip.seen = visible(tip.tree, tip.rules);
        twins_ = twins_of(rows);
        for (const auto& row : rows) {
            const Key key{kind_of(row), row.source.key.name};
            if (key.kind != Kind::Bundle) continue;
            const Expected want = expected_of(key, source, tip);
            if (want.fails || !want.variants.empty() || !want.twin.empty() || !want.respelled.empty()) continue;
            const std::string tracked = join(want.location, key.name + ".js");
            const std::string hidden = join(want.location, flip_first_letter(key.name) + ".js");
            if (!tip.tree.contains(tracked) || tip.tree.contains(hidden) || behind_working_link(hidden)) continue;
            repo.write(hidden, "mine\n");
            hidden_file_ = hidden;
            notes_.push_back("the user leaves " + hidden + " untracked beside " + tracked);
            return;
        }
    }

    // After the compare, the user stages a file of their own in the folder of a bundle the deploy writes:
    // the file the deploy writes there in another letter case, or a new one; now and then as an
    // intent-to-add entry (`git add -N`), which `git commit -a` takes in. Never committed, it is theirs as
    // an untracked file is, so the deploy refuses it.
    void plant_staged_file(const testing::GitRepo& repo, const std::vector<domain::ComponentDifference>& rows,
                           const SideView& source, const Tree& tip_tree) {
        const Project& project = generated_.project;
        SideView tip{tip_tree, Exclusions(tip_tree, project.directories, oracle_), {}};
        tip.seen = visible(tip.tree, tip.rules);
        twins_ = twins_of(rows);
        Generator pick(generated_.staged_seed);
        std::vector<std::string> choices;
        for (const auto& row : rows) {
            const Key key{kind_of(row), row.source.key.name};
            if (key.kind != Kind::Bundle) continue;
            const Expected want = expected_of(key, source, tip);
            if (want.fails || !want.variants.empty() || !want.twin.empty() || !want.respelled.empty()) continue;
            for (const std::string& file : {flip_first_letter(key.name) + ".js", std::string("staged.js")}) {
                const std::string path = join(want.location, file);
                if (tip.tree.contains(path) || path == hidden_file_ || behind_working_link(path)) continue;
                Tree asked{{path, ""}};
                tip.rules.ask(asked);
                if (!tip.rules.excluded(path)) choices.push_back(path);
            }
        }
        if (choices.empty()) return;
        const std::string staged = choices[pick.pick(choices.size())];
        staged_intent_ = pick.chance(0.4);
        repo.write(staged, "mine\n");
        if (staged_intent_) {
            repo.git({"add", "-N", "--", staged});
        } else {
            repo.git({"add", "--", staged});
        }
        staged_file_ = staged;
        notes_.push_back(fmt::format("the user stages {}{} after the compare", staged,
                                     staged_intent_ ? " as an intent to add" : ""));
    }

    // The places the deploy reads that the user changed on purpose, in byte order.
    Texts planted_read_places() const {
        Texts planted;
        if (generated_.dirty_attributes) planted.emplace_back(kAttributes);
        if (hidden_file_) planted.push_back(*hidden_file_);
        if (staged_file_) planted.push_back(*staged_file_);
        std::ranges::sort(planted);
        return planted;
    }

    static std::string flip_first_letter(std::string name) {
        name[0] = std::isupper(static_cast<unsigned char>(name[0])) != 0 ? static_cast<char>(std::tolower(name[0]))
                                                                         : static_cast<char>(std::toupper(name[0]));
        return name;
    }

    // A PermissionSet or Profile row that spells the name of one of the deploy's permission documents in
    // another letter case (the source keeping Sales and sales, its row deployed and the other chosen on the
    // container screen): none when the seed says so, or when no spelling is free.
    std::optional<domain::ComponentDifference> permission_twin_row() {
        if (!generated_.permission_twin_row || permissions_.empty()) return std::nullopt;
        Generator pick(generated_.permission_twin_seed);
        const Permission& document = permissions_[pick.pick(permissions_.size())];
        std::string name = document.name;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == document.name) name = ascii_lower(name);
        if (std::ranges::any_of(permissions_, [&](const Permission& other) {
                return other.kind == document.kind && other.name == name;
            })) {
            return std::nullopt;
        }
        domain::ComponentDifference row;
        row.source.key = {*metadata_types::generic_type_by_api_name(
                              document.kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet"),
                          name};
        row.source.document = permission_document(document.kind, pick.token());
        row.change = domain::ChangeKind::Add;
        permission_row_ = Permission{document.kind, name, row.source.document};
        return row;
    }

    // What the deploy says of a component or document the target's own files do not keep, where the target keeps
    // a submodule inside a submodule at a commit no repository holds (that submodule may keep it); none where the
    // target keeps no submodule so.
    std::optional<std::string> unread_inner_sentence(std::string_view type, std::string_view name) const {
        const std::optional<DrawnWay>& way = generated_.way;
        if (!way || way->in_source || way->shape != WayShape::Submodule || !way->readable || !way->nested ||
            way->inner_readable) {
            return std::nullopt;
        }
        const std::string inner = way->path + "/inner";
        const auto commit = gitlink_commits_.find({false, inner});
        if (commit == gitlink_commits_.end()) return std::nullopt;
        return fmt::format(fmt::runtime(deployment::git_deploy::kUnreadSubmoduleSentence), type, name, "target", inner,
                           commit->second, "--recursive -- " + way->path);
    }

    // A new PermissionSet row, of a name no document of the deploy spells in any letter case, where the target
    // keeps a submodule inside a submodule at a commit no repository holds: that submodule may keep it, so the
    // row must fail naming it, and nothing of it is written.
    std::optional<domain::ComponentDifference> row_beside_unread_submodule() {
        beside_row_.reset();
        Generator pick(seed_ ^ 0x9b05688c2b3e6c1fULL);
        const std::string name = fmt::format("Vendored{}", pick.pick(1u << 20));
        auto sentence = unread_inner_sentence("PermissionSet", name);
        if (!sentence) return std::nullopt;
        const auto same = [&](const Permission& other) { return folded(other.name) == folded(name); };
        if (std::ranges::any_of(permissions_, same) || (permission_row_ && same(*permission_row_))) return std::nullopt;
        domain::ComponentDifference row;
        row.source.key = {*metadata_types::generic_type_by_api_name("PermissionSet"), name};
        row.source.document = permission_document(domain::FlsContainerKind::PermissionSet, pick.token());
        row.change = domain::ChangeKind::Add;
        beside_row_ = BesideRow{name, std::move(*sentence)};
        return row;
    }

    void found(std::string invariant, std::string detail) {
        findings_.push_back({std::move(invariant), std::move(detail)});
    }

    // The components the CLI sees in the tree; with `any_form`, also in a package directory kept in another
    // normalisation form, as the compare reads one (the deploy's view of the target keeps its own rules).
    Components visible(const Tree& tree, const Exclusions& rules, bool any_form = false) const {
        return components_of(
            tree, generated_.project.directories, [&](const std::string& path) { return !rules.excluded(path); },
            any_form);
    }

    // ---- Nothing outside the repository is opened or changed, by any process.

    // The folders beside the repository whose files no process may open: what the links lead to, and the
    // repositories the submodules were made from; their access times set far in the past.
    using Watched = std::vector<std::pair<std::string, testing::UntouchedTree>>;
    Watched watch_outside() const {
        Watched trees;
        for (const std::string_view name : {"outside", "submodules"}) {
            if (std::filesystem::exists(dir_ / name)) trees.emplace_back(name, testing::UntouchedTree(dir_ / name));
        }
        return trees;
    }

    // Whatever the step opened, listed, wrote or removed there is a finding; a file system that records no
    // access times cannot show it, which fails under CI.
    void check_untouched(const Watched& trees, std::string_view step) {
        for (const auto& [name, tree] : trees) {
            if (const auto& unseen = tree.unseen_reason()) {
                if (testing::under_ci()) found(fmt::format("{}: cannot tell what was read outside", step), *unseen);
                continue;
            }
            covered_.insert(fmt::format("{} opens nothing outside the repository, by access times", step));
            if (const std::vector<std::string> touched = tree.touched(); !touched.empty()) {
                found(fmt::format("{}: a process opened or changed what lies outside the repository", step),
                      fmt::format("below {}: {}", name, fmt::join(touched, ", ")));
            }
        }
    }

    // ---- A link only in the working tree: the branch checked out holds, on disk, a symbolic link where git records
    // a folder (a type's folder, `main`, or a folder above a package directory), leading to the folder's own files
    // moved outside the repository. The compare reads the branch checked out from its working tree, so the link is
    // that branch's as a committed one would be: in place the target's, whose rows behind it cannot be compared,
    // naming it, and whose deploy refuses; on the road checked out nowhere the source's.
    void link_in_working_tree(const testing::GitRepo& repo) {
        Generator draw(seed_ ^ 0xbb67ae8584caa73bULL);
        if (!draw.chance(0.35)) return;
        const bool source = !generated_.in_place;
        const SideWays ways = ways_of(source);
        if (ways.link || ways.read || ways.unread) return;
        if (generated_.way && generated_.way->shape == WayShape::LinkedSubmodule) return;
        const Tree& tree = source ? generated_.source : generated_.target;
        Texts candidates;
        for (const std::string& directory : generated_.project.directories) {
            if (const std::size_t slash = directory.find('/'); slash != std::string::npos) {
                candidates.push_back(directory.substr(0, slash));
            }
            candidates.push_back(directory + "/main");
            for (const std::string_view folder : {"classes", "lwc", "objects"}) {
                candidates.push_back(directory + "/main/default/" + std::string(folder));
            }
        }
        // A package directory kept under another spelling stays out of the link's way, and so does what leads to it.
        Texts respelled;
        if (generated_.respelled && !source) respelled.push_back(generated_.respelled->second);
        if (generated_.source_decomposed && source) respelled.push_back(generated_.source_decomposed->second);
        std::erase_if(candidates, [&](const std::string& folder) {
            if (std::ranges::any_of(respelled, [&](const std::string& spelling) {
                    return spelling == folder || spelling.starts_with(folder + "/") ||
                           folder.starts_with(spelling + "/");
                })) {
                return true;
            }
            bool held = false;
            for (const auto& [path, content] : tree) {
                if (!path.starts_with(folder + "/")) continue;
                if (is_link(content)) return true;
                held = true;
            }
            return !held;
        });
        if (candidates.empty()) return;
        const std::string link = candidates[draw.pick(candidates.size())];
        const std::filesystem::path moved = dir_ / "outside" / fmt::format("working-tree-{}", draw.pick(1u << 20));
        working_link_ = WorkingLink{link, moved};
        make_working_link(repo);
        covered_.insert(source ? "compares a source whose working tree holds a link where git records a folder"
                               : "compares a target whose working tree holds a link where git records a folder");
        notes_.push_back(fmt::format("the working tree of the {} holds {} as a link to a folder outside the repository",
                                     source ? "source" : "target", link));
    }

    // The folder's files moved outside the repository, and the link to them in its place.
    void make_working_link(const testing::GitRepo& repo) const {
        std::filesystem::create_directories(working_link_->moved.parent_path());
        std::filesystem::rename(repo.path() / working_link_->path, working_link_->moved);
        std::filesystem::create_directory_symlink(working_link_->moved, repo.path() / working_link_->path);
    }

    // The folder back where the link stood, as the user would put it, so that the working tree is theirs again
    // (unless a checkout of the user's put a folder there already).
    void put_working_tree_back(const testing::GitRepo& repo) const {
        if (!working_link_) return;
        const std::filesystem::path at = repo.path() / working_link_->path;
        if (!std::filesystem::is_symlink(at)) return;
        std::filesystem::remove(at);
        std::filesystem::rename(working_link_->moved, at);
    }

    // Whether the path lies behind the link only in the working tree, where nothing is written.
    bool behind_working_link(const std::string& path) const {
        return working_link_ && path.starts_with(working_link_->path + "/");
    }

    // The link only in the working tree of the side (true: the source), which the compare reads as that branch:
    // the branch checked out is read from its working tree, as the repository says (the target in place, the
    // source on the road checked out nowhere).
    std::optional<std::string> working_link_of(bool source) const {
        if (!working_link_ || generated_.in_place == source) return std::nullopt;
        return working_link_->path;
    }
    std::optional<std::string> target_working_link() const { return working_link_of(false); }
    // The link only in the working tree where the target is checked out when the deploy ends: the user who
    // checks out a branch of their own while the deploy runs takes the working tree, link and all, with them, and
    // one who checks the target out where the source was makes the link the target's, unless their checkout put
    // the folder back.
    std::optional<std::string> checked_out_target_link(const testing::GitRepo& repo) const {
        const bool done = event_.happened && event_.exit_code == 0;
        if (event_.kind == EventKind::UserSwitches && done) return std::nullopt;
        if (working_link_ && !generated_.in_place && event_.kind == EventKind::UserChecksOutTarget && done &&
            std::filesystem::is_symlink(repo.path() / working_link_->path)) {
            return working_link_->path;
        }
        return target_working_link();
    }

    // ---- What a link or a submodule on the way holds (DrawnWay).

    // A side as the compare can read it: nothing of a submodule whose commit the repository lacks.
    Tree readable_view(const Tree& tree, bool source) const {
        if (const auto link = working_link_of(source)) {
            // The working tree read as the branch holds the link where the commit keeps the folder.
            Tree out = tree;
            std::erase_if(out, [&](const auto& entry) { return entry.first.starts_with(*link + "/"); });
            out[*link] = std::string(kLinkMark) + working_link_->moved.string();
            return out;
        }
        const SideWays ways = ways_of(source);
        if (!ways.unread) return tree;
        Tree out = tree;
        std::erase_if(out, [&](const auto& entry) { return entry.first.starts_with(*ways.unread + "/"); });
        return out;
    }

    // Where a side keeps a link (`link`) or a submodule it cannot read (`unread`) or can (`read`), as drawn.
    struct SideWays {
        std::optional<std::string> link;
        std::optional<std::string> unread;
        std::optional<std::string> read;
    };
    SideWays ways_of(bool source) const {
        SideWays out;
        const std::optional<DrawnWay>& way = generated_.way;
        if (const auto link = working_link_of(source)) out.link = *link;
        if (!way) return out;
        if (way->shape == WayShape::Link && way->in_source == source) out.link = way->path;
        if (way->shape == WayShape::LinkedSubmodule) (way->in_source == source ? out.unread : out.link) = way->path;
        if (way->shape == WayShape::Submodule && (way->in_source == source || way->both)) {
            (way->readable ? out.read : out.unread) = way->path;
            if (way->readable && way->nested && !way->inner_readable) out.unread = way->path + "/inner";
        }
        if (const auto& other = generated_.other_way; other && other->in_source == source) out.link = other->path;
        return out;
    }

    // The folder below main/default that holds the usual places of components of the kind.
    static std::string_view type_folder(Kind kind) {
        switch (kind) {
            case Kind::Class: return "classes";
            case Kind::Bundle: return "lwc";
            case Kind::Object:
            case Kind::Field: return "objects";
            case Kind::Label: return "labels";
        }
        return "";
    }

    // Whether the link at `link` may hold the component the target lacks: a link on the way to the usual place of
    // the component in the default package directory (at it or above it, at main or main/default, or at the type's
    // folder there), where a component the target lacks would go; one on the way to another package directory
    // holds a label (a labels document of any package directory may hold it) and what the source keeps behind it.
    bool link_covers(const std::string& link, const Key& key, const SideView& source) const {
        const Project& project = generated_.project;
        for (std::size_t k = 0; k < project.directories.size(); ++k) {
            const std::string& directory = project.directories[k];
            if (directory != link && !directory.starts_with(link + "/") && link != directory + "/main" &&
                link != directory + "/main/default" &&
                link != directory + "/main/default/" + std::string(type_folder(key.kind))) {
                continue;
            }
            if (k == project.default_directory || key.kind == Kind::Label) return true;
            // An object's parts go where the object is kept: any part of it the source keeps behind the link.
            const std::string object = key.name.substr(0, key.name.find('.'));
            const bool part = key.kind == Kind::Object || key.kind == Kind::Field;
            for (const auto& [other, places] : source.seen) {
                const bool same = part ? (other.kind == Kind::Object && other.name == object) ||
                                             (other.kind == Kind::Field && other.name.starts_with(object + "."))
                                       : other == key;
                if (!same) continue;
                for (const Place& place : places) {
                    if (place.location == link || place.location.starts_with(link + "/")) return true;
                }
            }
        }
        return false;
    }

    // The component whose own file or folder the link is: a class by its source or its -meta.xml, a bundle by its
    // folder; none for any other link.
    static std::optional<Key> linked_component(const std::string& link) {
        const std::string file = link.substr(link.rfind('/') + 1);
        if (const std::size_t lwc = link.find("/main/default/lwc/");
            lwc != std::string::npos && link.find('/', lwc + 18) == std::string::npos) {
            return Key{Kind::Bundle, file};
        }
        if (link.find("/main/default/classes/") == std::string::npos) return std::nullopt;
        if (file.ends_with(".cls")) return Key{Kind::Class, file.substr(0, file.size() - 4)};
        if (file.ends_with(".cls-meta.xml")) return Key{Kind::Class, file.substr(0, file.size() - 13)};
        return std::nullopt;
    }

    // Whether the link is an object's folder that the component belongs to (the object, or a field of it).
    static bool links_the_object(const std::string& link, const Key& key) {
        if (key.kind != Kind::Object && key.kind != Kind::Field) return false;
        const std::string object = key.name.substr(0, key.name.find('.'));
        return link.ends_with("/main/default/objects/" + object);
    }

    // Whether the side keeps the component in its own files, as the compare judges it: an object and a field by any
    // folder of the object, a label by a labels document that holds it.
    static bool keeps(const Key& key, const SideView& side) {
        if (key.kind == Kind::Field || key.kind == Kind::Object) {
            const std::string object = key.name.substr(0, key.name.find('.'));
            return std::ranges::any_of(side.seen, [&](const auto& entry) {
                const Key& other = entry.first;
                return (other.kind == Kind::Object && other.name == object) ||
                       (other.kind == Kind::Field && other.name.starts_with(object + "."));
            });
        }
        return side.seen.contains(key);
    }

    // The sentence of a submodule of the side at `path` whose commit the repository does not hold, as the compare
    // says it of the first package directory (in the project's order) the submodule holds or lies in.
    std::string unread_submodule_sentence(const std::string& path, std::string_view branch) const {
        const bool source = branch == "source";
        const auto commit = gitlink_commits_.find({source, path});
        const std::string& at = commit == gitlink_commits_.end() ? path : commit->second;
        // A submodule of a submodule is set up with the outermost one, recursively.
        const bool nested = generated_.way && path != generated_.way->path;
        const std::string setup = nested ? "--init --recursive -- " + generated_.way->path : "--init -- " + path;
        for (const std::string& directory : generated_.project.directories) {
            const std::string advice = fmt::format(
                "set the submodule up (git submodule update {}) or fetch that commit into it, and compare again.",
                setup);
            if (directory == path || directory.starts_with(path + "/")) {
                return fmt::format(
                    "{} keeps the package directory {} in the submodule {}, at a commit ({}) that the repository does "
                    "not hold, so the compare cannot read it; {}",
                    branch, directory, path, at, advice);
            }
            if (path.starts_with(directory + "/")) {
                return fmt::format(
                    "{} keeps the submodule {} in the package directory {}, at a commit ({}) that the repository does "
                    "not hold, so the compare cannot read what it holds; {}",
                    branch, path, directory, at, advice);
            }
        }
        return {};
    }

    static std::string link_sentence(const std::string& link, std::string_view branch) {
        return fmt::format(
            "{} is a symbolic link in {}, which the compare does not follow; keep the file itself there to compare it.",
            link, branch);
    }

    // Why the compare cannot compare a component the source keeps, for what the target keeps on the way to it: a
    // link at the object's folder (the object and its fields), or, where the target does not keep the component
    // in its own files, a link on the way to its usual place or a submodule the repository cannot read.
    std::optional<std::string> way_reason(const Key& key, const SideView& source, const SideView& target) const {
        const SideWays ways = ways_of(false);
        if (ways.link && (links_the_object(*ways.link, key) || linked_component(*ways.link) == key))
            return link_sentence(*ways.link, "target");
        if (keeps(key, target)) return std::nullopt;
        if (ways.link && link_covers(*ways.link, key, source)) return link_sentence(*ways.link, "target");
        if (ways.unread) return unread_submodule_sentence(*ways.unread, "target");
        return std::nullopt;
    }

    // The rows a source that keeps an object's folder as a link gives, by the name the link's path gives: the
    // object, not comparable, naming the link.
    std::map<Key, std::string> linked_source_rows() const {
        std::map<Key, std::string> rows;
        const SideWays ways = ways_of(true);
        if (!ways.link) return rows;
        if (const auto key = linked_component(*ways.link);
            key && package_directory_of(generated_.project.directories, *ways.link)) {
            rows[*key] = link_sentence(*ways.link, "source");
            return rows;
        }
        constexpr std::string_view kObjects = "/main/default/objects/";
        const std::size_t at = ways.link->find(kObjects);
        if (at == std::string::npos || !package_directory_of(generated_.project.directories, *ways.link)) return rows;
        rows[Key{Kind::Object, ways.link->substr(at + kObjects.size())}] = link_sentence(*ways.link, "source");
        return rows;
    }

    // The first file a deploy would write of the component (where the tip keeps it, else in its new place), and
    // why it writes nothing: a link of the tip's on the way, or a submodule there.
    std::optional<std::string> way_block(const Key& key, const SideView& source, const SideView& tip) const {
        const SideWays ways = ways_of(false);
        if (!ways.link && !ways.read) return std::nullopt;
        const Project& project = generated_.project;
        const std::string deploy_prefix = project.directories[project.default_directory] + "/main/default";
        const auto kept = tip.seen.find(key);
        const bool held = kept != tip.seen.end() && kept->second.size() == 1;
        const std::string object = key.name.substr(0, key.name.find('.'));
        std::string first;
        switch (key.kind) {
            case Kind::Class:
                first = join(held ? kept->second.front().location : kept_folder(tip, deploy_prefix + "/classes"),
                             key.name + ".cls-meta.xml");
                break;
            case Kind::Bundle:
                first = join(held ? kept->second.front().location : deploy_prefix + "/lwc/" + key.name,
                             source.seen.at(key).front().files.begin()->first);
                break;
            case Kind::Object:
                first = join(held ? kept->second.front().location : deploy_prefix + "/objects/" + key.name,
                             key.name + ".object-meta.xml");
                break;
            case Kind::Field:
                first = join(held ? kept->second.front().location : new_field_folder(object, tip),
                             "fields/" + key.name.substr(object.size() + 1) + ".field-meta.xml");
                break;
            case Kind::Label: first = held ? kept->second.front().location : new_label_document(tip); break;
        }
        if (ways.read && first.starts_with(*ways.read + "/")) {
            return fmt::format(fmt::runtime(deployment::git_deploy::kInSubmoduleSentence), type_word(key.kind),
                               key.name, first, *ways.read, "target");
        }
        if (ways.link && (first == *ways.link || first.starts_with(*ways.link + "/"))) {
            return fmt::format(fmt::runtime(deployment::git_deploy::kLinkedDestinationSentence), *ways.link, "target",
                               type_word(key.kind), key.name);
        }
        return std::nullopt;
    }

    // Nothing of what lies outside the repository reaches a row, and a submodule either side keeps but cannot read
    // is named in a warning.
    void check_ways(const Compared& compare) {
        for (const auto& row : compare.rows) {
            bool outside = row.source.document.find(kOutsideMark) != std::string::npos ||
                           (row.source.body && row.source.body->text.find(kOutsideMark) != std::string::npos);
            for (const auto& [file, content] : row.source.bundle_files) {
                outside = outside || content.find(kOutsideMark) != std::string::npos;
            }
            if (outside)
                found("compare: a row holds what lies outside the repository",
                      Key{kind_of(row), row.source.key.name}.text());
        }
        const std::optional<DrawnWay>& way = generated_.way;
        if (!way) return;
        if (const auto& other = generated_.other_way) {
            covered_.insert(way->nested ? "compares a submodule inside a submodule in one branch, a link in the other"
                                        : "compares a submodule in one branch and a link in the other");
            covered_.insert("compares a branch that keeps a folder as a link outside the repository");
            if (linked_component(other->path)) {
                covered_.insert("compares a branch that keeps a component's own file or folder as a link");
                covered_.insert("compares a component's own file or folder kept as a link beside a submodule");
            }
        }
        if (way->nested) {
            covered_.insert(way->inner_readable ? "compares a submodule inside a submodule, both held"
                                                : "compares a submodule inside a submodule at a commit held nowhere");
        }
        if (way->both) covered_.insert("compares gitlinks both branches record at different commits");
        if (way->shape == WayShape::Link && linked_component(way->path)) {
            covered_.insert("compares a branch that keeps a component's own file or folder as a link");
        }
        covered_.insert(way->shape == WayShape::Link
                            ? "compares a branch that keeps a folder as a link outside the repository"
                        : way->shape == WayShape::LinkedSubmodule
                            ? "compares a submodule one branch keeps as a link to its repository outside"
                        : way->readable ? "compares a branch with a submodule its repository holds"
                                        : "compares a branch with a submodule at a commit its repository lacks");
        for (const bool side : {true, false}) {
            const SideWays ways = ways_of(side);
            if (!ways.unread) continue;
            const std::string sentence = unread_submodule_sentence(*ways.unread, side ? "source" : "target");
            if (std::ranges::find(compare.warnings, sentence) == compare.warnings.end()) {
                found("compare: a submodule the repository cannot read is not named in a warning", sentence);
            }
        }
    }

    // The first labels document (in byte order) the side keeps as a link where it counts (in a package
    // directory, its rules keeping it), as the compare finds it; none when there is none.
    std::optional<std::string> linked_labels(const SideView& side) const {
        for (const auto& [path, content] : side.tree) {
            if (!is_link(content) || !path.ends_with(".labels-meta.xml")) continue;
            if (package_directory_of(generated_.project.directories, path, true) && !side.rules.excluded(path)) {
                return path;
            }
        }
        return std::nullopt;
    }

    // The sentence of a component the compare cannot compare because a side keeps it with a link: every label,
    // where a side keeps a labels document so (the source's first, which is read first).
    std::optional<std::string> linked_reason(const Key& key, const SideView& source, const SideView& target) const {
        if (key.kind != Kind::Label) return std::nullopt;
        for (const auto& [side, branch] : {std::pair{&source, "source"}, std::pair{&target, "target"}}) {
            if (const auto link = linked_labels(*side)) {
                return fmt::format(
                    "{} is a symbolic link in {}, which the compare does not follow; keep the file itself there to "
                    "compare it.",
                    *link, branch);
            }
        }
        return std::nullopt;
    }

    // A bundle's files, by their path in it, that neither side's rules exclude where that side keeps the
    // bundle (a side that keeps none judges nothing); the definition always counts.
    Tree bundle_view(const Key& key, const Tree& files, const std::string& source_at, const SideView& source,
                     const std::string* target_at, const SideView& target) {
        Tree view;
        for (const auto& [file, content] : files) {
            const bool definition = file == key.name + ".js-meta.xml";
            const bool by_source = source.rules.excluded(join(source_at, file));
            const bool by_target = target_at != nullptr && target.rules.excluded(join(*target_at, file));
            if (by_source != by_target) covered_.insert("compares a bundle file one side's rules exclude");
            const bool excluded = by_source || by_target;
            if (definition || !excluded) view[file] = content;
        }
        return view;
    }

    // What the compare must say of a component the source keeps.
    // The reasons a side gives for a bundle whose definition its rules exclude (the CLI refuses such a
    // bundle): none when neither side keeps the bundle so.
    std::set<std::string> excluded_definition_reasons(const Key& key, const SideView& source,
                                                      const SideView& target) const {
        std::set<std::string> reasons;
        if (key.kind != Kind::Bundle) return reasons;
        for (const auto& [side, branch] : {std::pair{&source, "source"}, std::pair{&target, "target"}}) {
            const auto kept = side->seen.find(key);
            if (kept == side->seen.end()) continue;
            const std::string definition = join(kept->second.front().location, key.name + ".js-meta.xml");
            if (side->tree.contains(definition) && side->rules.excluded(definition)) {
                reasons.insert(
                    fmt::format("{} in {} is the definition of its bundle, which the branch's .forceignore excludes.",
                                definition, branch));
            }
        }
        return reasons;
    }

    // Why a component the source keeps cannot be compared, for a link the source keeps at its object's folder (which
    // may hold more of the object) or at its own file or folder.
    std::optional<std::string> source_link_reason(const Key& key) const {
        const SideWays ways = ways_of(true);
        if (ways.link && (links_the_object(*ways.link, key) || linked_component(*ways.link) == key)) {
            return link_sentence(*ways.link, "source");
        }
        return std::nullopt;
    }

    domain::ChangeKind expected_change(const Key& key, const SideView& source, const SideView& target) {
        const Place& held = source.seen.at(key).front();
        if (!excluded_definition_reasons(key, source, target).empty() || linked_reason(key, source, target) ||
            source_link_reason(key) || way_reason(key, source, target)) {
            return domain::ChangeKind::NotComparable;
        }
        const auto there = target.seen.find(key);
        if (there == target.seen.end()) return domain::ChangeKind::Add;
        if (key.kind != Kind::Bundle)
            return there->second.front().files == held.files ? domain::ChangeKind::NoChange
                                                             : domain::ChangeKind::Update;
        const std::string& target_at = there->second.front().location;
        const Tree theirs = files_below(source.tree, held.location);
        const Tree ours = files_below(target.tree, target_at);
        return bundle_view(key, theirs, held.location, source, &target_at, target) ==
                       bundle_view(key, ours, held.location, source, &target_at, target)
                   ? domain::ChangeKind::NoChange
                   : domain::ChangeKind::Update;
    }

    // Every component the source keeps has its row with the change the oracle sees, and no other row
    // is there; answers the rows to deploy (every differing one, or a seeded subset).
    std::vector<domain::ComponentDifference> check_compare(const std::vector<domain::ComponentDifference>& rows,
                                                           const SideView& source, const SideView& target) {
        std::map<Key, const domain::ComponentDifference*> by_key;
        // What the source keeps as a link is a row of its own, said not comparable.
        const std::map<Key, std::string> linked_rows = linked_source_rows();
        // So is what the target keeps where the source may keep it unread (and the source nowhere else): behind a
        // link of the source's, or where such a link or a submodule the repository cannot read may hold it; a
        // labels document the source keeps as a link may hold any label.
        // Each with the sentences its row may give: where two ways may hold it, either one's.
        std::map<Key, std::set<std::string>> behind_source_link;
        const SideWays source_ways = ways_of(true);
        const std::optional<std::string> source_labels = linked_labels(source);
        // An object the source keeps under another letter case is the source's (the org folds the two).
        const auto keeps_folded = [&source](const Key& key) {
            if (key.kind != Kind::Object && key.kind != Kind::Field) return false;
            const std::string object = text::to_ascii_lower(key.name.substr(0, key.name.find('.')));
            return std::ranges::any_of(source.seen, [&](const auto& entry) {
                const Key& other = entry.first;
                return (other.kind == Kind::Object || other.kind == Kind::Field) &&
                       text::to_ascii_lower(other.name.substr(0, other.name.find('.'))) == object;
            });
        };
        for (const auto& [key, places] : target.seen) {
            if (linked_rows.contains(key)) continue;
            const bool behind =
                source_ways.link && std::ranges::any_of(places, [&](const Place& place) {
                    return place.location == *source_ways.link || place.location.starts_with(*source_ways.link + "/");
                });
            // A field behind the link is the target's even where the source keeps its object elsewhere too.
            const bool own_field = key.kind == Kind::Field && behind && !source.seen.contains(key);
            if (!own_field && (keeps(key, source) || keeps_folded(key))) continue;
            std::set<std::string> sentences;
            if (const auto& link = source_ways.link; link && (behind || link_covers(*link, key, target))) {
                sentences.insert(link_sentence(*link, "source"));
            }
            if (key.kind == Kind::Label && source_labels) sentences.insert(link_sentence(*source_labels, "source"));
            if (sentences.empty() && source_ways.unread) {
                sentences.insert(unread_submodule_sentence(*source_ways.unread, "source"));
            }
            if (!sentences.empty()) behind_source_link[key] = std::move(sentences);
        }
        for (const auto& row : rows) {
            const Key key{kind_of(row), row.source.key.name};
            if (!by_key.emplace(key, &row).second) found("compare: two rows for one component", key.text());
            if (const auto behind = behind_source_link.find(key); behind != behind_source_link.end()) {
                covered_.insert("compares what the target keeps behind a link the source keeps");
                if (row.change != domain::ChangeKind::NotComparable ||
                    !behind->second.contains(row.block_reason.value_or(""))) {
                    found(
                        "compare: a component the target keeps behind a link of the source's is not refused with "
                        "its sentence",
                        fmt::format("{}: {} {}", key.text(), domain::wire_id(row.change),
                                    row.block_reason.value_or("")));
                }
                continue;
            }
            if (const auto linked = linked_rows.find(key); linked != linked_rows.end()) {
                covered_.insert("compares an object's folder the source keeps as a link");
                if (row.change != domain::ChangeKind::NotComparable ||
                    row.block_reason.value_or("") != linked->second) {
                    found("compare: a component the source keeps as a link is not refused with its sentence",
                          fmt::format("{}: {} {}", key.text(), domain::wire_id(row.change),
                                      row.block_reason.value_or("")));
                }
                continue;
            }
            // A submodule of the source's that the repository cannot read may hold any component the target names.
            const bool unread_may_hold =
                source_ways.unread && row.change == domain::ChangeKind::NotComparable &&
                row.block_reason.value_or("") == unread_submodule_sentence(*source_ways.unread, "source");
            if (!source.seen.contains(key) && !unread_may_hold)
                found("compare: a row for a component the source does not keep",
                      fmt::format("{} {} {}", key.text(), domain::wire_id(row.change), row.block_reason.value_or("")));
        }
        for (const auto& [key, sentence] : linked_rows) {
            if (!by_key.contains(key)) found("compare: a component the source keeps as a link has no row", key.text());
        }
        if (kSourceLinksGiveRows) {
            for (const auto& [key, sentences] : behind_source_link) {
                if (!by_key.contains(key)) {
                    found("compare: a component the target keeps behind a link of the source's has no row",
                          fmt::format("{} ({})", key.text(), fmt::join(sentences, " or ")));
                }
            }
        }
        std::vector<domain::ComponentDifference> differing;
        for (const auto& [key, places] : source.seen) {
            const domain::ChangeKind want = expected_change(key, source, target);
            const auto row = by_key.find(key);
            if (row == by_key.end()) {
                found("compare: a component the source keeps has no row",
                      fmt::format("{} ({})", key.text(), domain::wire_id(want)));
                continue;
            }
            const domain::ComponentDifference& got = *row->second;
            if (got.change != want) {
                found("compare: a row's change is not the oracle's",
                      fmt::format("{}: {}, the oracle {} {}", key.text(), domain::wire_id(got.change),
                                  domain::wire_id(want), got.block_reason.value_or("")));
                continue;
            }
            if (want == domain::ChangeKind::NotComparable) {
                if (const auto reason = linked_reason(key, source, target)) {
                    covered_.insert("compares no label where a branch keeps a labels document as a link");
                    if (got.block_reason.value_or("") != *reason) {
                        found(
                            "compare: a label where a branch keeps a labels document as a link is not refused "
                            "with its sentence",
                            fmt::format("{}: {}, the oracle {}", key.text(), got.block_reason.value_or(""), *reason));
                    }
                    continue;
                }
                if (const auto reason = source_link_reason(key);
                    reason && excluded_definition_reasons(key, source, target).empty()) {
                    covered_.insert("compares no component the source may keep behind a link");
                    if (got.block_reason.value_or("") != *reason) {
                        found("compare: a component the source may keep behind a link is not refused with its sentence",
                              fmt::format("{}: {}, the oracle {}", key.text(), got.block_reason.value_or(""), *reason));
                    }
                    continue;
                }
                if (const auto reason = way_reason(key, source, target);
                    reason && excluded_definition_reasons(key, source, target).empty()) {
                    covered_.insert("compares no component the target may keep behind a link or in a submodule");
                    if (got.block_reason.value_or("") != *reason) {
                        found(
                            "compare: a component the target may keep behind a link or in a submodule is not "
                            "refused with its sentence",
                            fmt::format("{}: {}, the oracle {}", key.text(), got.block_reason.value_or(""), *reason));
                    }
                    continue;
                }
                covered_.insert("compares no bundle whose definition a side's rules exclude");
                if (!excluded_definition_reasons(key, source, target).contains(got.block_reason.value_or(""))) {
                    found("compare: a bundle whose definition a side's rules exclude is not refused with its sentence",
                          fmt::format("{}: {}", key.text(), got.block_reason.value_or("")));
                }
                continue;
            }
            if (want == domain::ChangeKind::NoChange) continue;
            if (!got.deployable) {
                found("compare: a differing row is not deployable",
                      fmt::format("{}: {}", key.text(), got.block_reason.value_or("")));
                continue;
            }
            differing.push_back(got);
        }
        if (!generated_.subset || differing.size() < 2) return differing;
        std::vector<domain::ComponentDifference> deployed;
        std::mt19937_64 pick(generated_.subset_seed);
        for (const auto& row : differing) {
            if (std::bernoulli_distribution(0.5)(pick)) deployed.push_back(row);
        }
        if (deployed.empty()) deployed.push_back(differing.front());
        return deployed;
    }

    // Where the deploy must put a row's component in the tip, and what every path it touches must hold
    // afterwards.
    struct Expected {
        std::string location;
        std::map<std::string, std::optional<std::string>> after;  // repository path -> content, none: absent
        std::string block;                                        // a label's element
        std::set<std::string> excluded;
        bool fails = false;
        // Where the tip keeps the component under a name that differs only in letter case, what the
        // refusal names (a part of an object kept in an object's folder so named names that object), and
        // where the deploy would have written it.
        std::set<std::string> variants;
        std::string variant_type;
        std::string variant_name;
        std::string written;
        // The sentence of a row another row of the deploy spells in another letter case.
        std::string twin;
        // Where the tip keeps the component (a part of an object: its object's folder; a label: any labels
        // document) below the package directory it keeps under another spelling; the refusal names where
        // the deploy would have written it (`written`).
        std::set<std::string> respelled;
        // Those of them where the tip keeps the component under its own name (no letter of it in another case).
        std::set<std::string> respelled_same_name;
        // The sentence of a row whose way in the tip holds a link or a submodule (way_block).
        std::string blocked;
    };

    // The names a row writes that the org reads without letter case (a part of an object: its object's
    // too), as the deploy compares them across its rows.
    static Texts spellings_of(const Key& key) {
        switch (key.kind) {
            case Kind::Class: return {"classes/" + key.name};
            case Kind::Bundle: return {"lwc/" + key.name};
            case Kind::Label: return {"labels/" + key.name};
            case Kind::Object: return {"objects/" + key.name};
            case Kind::Field: {
                const std::size_t dot = key.name.find('.');
                return {"objects/" + key.name.substr(0, dot), "objects/" + key.name};
            }
        }
        return {};
    }

    // Each deployed row that spells a name another row spells in another letter case, with its sentence
    // naming the first such other row.
    static std::map<Key, std::string> twins_of(const std::vector<domain::ComponentDifference>& rows) {
        std::vector<Key> keys;
        for (const auto& row : rows) keys.push_back(Key{kind_of(row), row.source.key.name});
        std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> spelled;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            for (const std::string& spelling : spellings_of(keys[i])) {
                spelled[folded(spelling)].emplace_back(i, spelling);
            }
        }
        std::map<std::size_t, std::size_t> first_other;
        for (const auto& [folded, entries] : spelled) {
            for (const auto& [row, spelling] : entries) {
                for (const auto& [other, other_spelling] : entries) {
                    if (other == row || other_spelling == spelling) continue;
                    auto [it, inserted] = first_other.emplace(row, other);
                    if (!inserted) it->second = std::min(it->second, other);
                }
            }
        }
        std::map<Key, std::string> out;
        for (const auto& [row, other] : first_other) {
            out[keys[row]] =
                fmt::format(fmt::runtime(deployment::git_deploy::kTwinRowsSentence), type_word(keys[row].kind),
                            keys[row].name, type_word(keys[other].kind), keys[other].name);
        }
        return out;
    }

    // The labels document a new label goes into: the first the tip keeps whose file name is
    // CustomLabels.labels-meta.xml in any letter case, in holding order, else a new one below main/default
    // of the default package directory.
    std::string new_label_document(const SideView& tip) const {
        const Project& project = generated_.project;
        std::vector<Place> documents;
        for (const auto& [other, places] : tip.seen) {
            if (other.kind != Kind::Label) continue;
            for (const Place& place : places) {
                if (folded(place.location).ends_with("/customlabels.labels-meta.xml")) documents.push_back(place);
            }
        }
        std::ranges::stable_sort(documents, holding_order);
        return documents.empty() ? project.directories[project.default_directory] +
                                       "/main/default/labels/CustomLabels.labels-meta.xml"
                                 : documents.front().location;
    }

    // The object's folder a new field goes into: the one holding the object's definition, else the first
    // that holds anything of the object, else a new one below main/default of the default package directory.
    std::string new_field_folder(const std::string& object, const SideView& tip) const {
        const Project& project = generated_.project;
        std::vector<Place> folders;
        for (const auto& [other, places] : tip.seen) {
            if ((other.kind == Kind::Object && other.name == object) ||
                (other.kind == Kind::Field && other.name.starts_with(object + "."))) {
                folders.insert(folders.end(), places.begin(), places.end());
            }
        }
        const auto definition = tip.seen.find(Key{Kind::Object, object});
        if (definition != tip.seen.end()) return definition->second.front().location;
        if (!folders.empty()) {
            std::ranges::stable_sort(folders, holding_order);
            return folders.front().location;
        }
        return project.directories[project.default_directory] + "/main/default/objects/" + object;
    }

    // The package directory the tip keeps under another spelling as a file system that folds letter case
    // shows it to the CLI: its files at the paths the project file spells (its .forceignore among them),
    // and the tip with them in it, whose rules judge them.
    struct RespelledView {
        Tree files;
        Tree tip;
    };
    RespelledView respelled_view(const SideView& tip) const {
        RespelledView view{{}, tip.tree};
        const auto& [k, spelling] = *generated_.respelled;
        const std::string& directory = generated_.project.directories[k];
        for (const auto& [path, content] : tip.tree) {
            if (path.starts_with(spelling + "/")) view.files[directory + path.substr(spelling.size())] = content;
        }
        view.tip.insert(view.files.begin(), view.files.end());
        return view;
    }

    // The components the tip keeps below the package directory it keeps under another spelling, found as
    // in the directory the spelling folds to (the rules there judging them, its own .forceignore taken from
    // below the spelling), their places as the tip spells them.
    Components respelled_components(const SideView& tip) const {
        if (!generated_.respelled) return {};
        const auto& [k, spelling] = *generated_.respelled;
        const std::string& directory = generated_.project.directories[k];
        const RespelledView view = respelled_view(tip);
        const Exclusions rules(view.tip, generated_.project.directories, oracle_);
        Components found =
            components_of(view.files, {directory}, [&](const std::string& path) { return !rules.excluded(path); });
        for (auto& [key, places] : found) {
            for (Place& place : places) place.location = spelling + place.location.substr(directory.size());
        }
        return found;
    }

    // Where the tip keeps the object of a part of an object (or the object) in a folder whose name
    // differs only in letter case; and the component itself under such a name. Below the package
    // directory the tip keeps under another spelling, any spelling counts, the object's folder before the
    // component, a labels document before any label it holds.
    void letter_case_variants(const Key& key, const SideView& tip, Expected& out) const {
        const Components respelled = respelled_components(tip);
        // `same` says whether the place keeps the component under its own name.
        const auto respelled_by = [&](const std::function<bool(const Key&)>& counts, bool files,
                                      const std::function<bool(const Key&)>& same) {
            for (const auto& [other, places] : respelled) {
                if (!counts(other)) continue;
                const bool own_name = same(other);
                for (const Place& place : places) {
                    if (!files) {
                        out.respelled.insert(place.location);
                        if (own_name) out.respelled_same_name.insert(place.location);
                        continue;
                    }
                    for (const auto& [file, content] : place.files) {
                        const std::string path = join(place.location, file);
                        out.respelled.insert(path);
                        if (own_name) out.respelled_same_name.insert(path);
                    }
                }
            }
        };
        if (key.kind == Kind::Object || key.kind == Kind::Field) {
            const std::string object = key.name.substr(0, key.name.find('.'));
            for (const auto& [other, places] : tip.seen) {
                if (other.kind != Kind::Object && other.kind != Kind::Field) continue;
                const std::string theirs = other.name.substr(0, other.name.find('.'));
                if (theirs == object || folded(theirs) != folded(object)) continue;
                for (const Place& place : places) out.variants.insert(place.location);
            }
            if (out.variants.empty()) {
                respelled_by(
                    [&](const Key& other) {
                        return (other.kind == Kind::Object || other.kind == Kind::Field) &&
                               folded(other.name.substr(0, other.name.find('.'))) == folded(object);
                    },
                    false, [&](const Key& other) { return other.name.substr(0, other.name.find('.')) == object; });
            }
            if (!out.variants.empty() || !out.respelled.empty()) {
                out.variant_type = type_word(Kind::Object);
                out.variant_name = object;
                return;
            }
        }
        if (key.kind == Kind::Label) {
            // Every labels document is the project's one CustomLabels, whatever its file is called.
            respelled_by([](const Key& other) { return other.kind == Kind::Label; }, false,
                         [](const Key&) { return true; });
            if (!out.respelled.empty()) {
                out.variant_type = type_word(key.kind);
                out.variant_name = key.name;
                return;
            }
        }
        for (const auto& [other, places] : tip.seen) {
            if (other.kind != key.kind || other.name == key.name || folded(other.name) != folded(key.name)) continue;
            for (const Place& place : places) {
                if (key.kind == Kind::Label) {
                    out.variants.insert(fmt::format("{} in {}", other.name, place.location));
                } else if (key.kind == Kind::Bundle) {
                    out.variants.insert(place.location);
                } else {
                    for (const auto& [file, content] : place.files) out.variants.insert(join(place.location, file));
                }
            }
        }
        if (out.variants.empty()) {
            respelled_by(
                [&](const Key& other) { return other.kind == key.kind && folded(other.name) == folded(key.name); },
                key.kind == Kind::Class, [&](const Key& other) { return other.name == key.name; });
        }
        out.variant_type = type_word(key.kind);
        out.variant_name = key.name;
    }

    // A type folder as the tip spells it: the folder itself where the tip holds a file below it, else the
    // first folder in byte order whose name differs from it only in letter case, else the folder.
    static std::string kept_folder(const SideView& tip, const std::string& folder) {
        const std::string below = folder + "/";
        const std::string want = folded(below);
        const auto depth = std::ranges::count(below, '/');
        std::optional<std::string> other;
        for (const auto& [path, content] : tip.tree) {
            if (path.starts_with(below)) return folder;
            // The path's folders as deep as the type folder.
            std::size_t end = 0;
            for (auto level = depth; level > 0 && end != std::string::npos; --level) {
                end = path.find('/', end);
                if (end != std::string::npos) ++end;
            }
            if (!other && end != std::string::npos && folded(path.substr(0, end)) == want) {
                other = path.substr(0, end - 1);
            }
        }
        return other.value_or(folder);
    }

    Expected expected_of(const Key& key, const SideView& source, const SideView& tip) const {
        const Project& project = generated_.project;
        const std::string deploy_prefix = project.directories[project.default_directory] + "/main/default";
        Expected out;
        if (const auto twin = twins_.find(key); twin != twins_.end()) {
            out.twin = twin->second;
            return out;
        }
        const Place& from = source.seen.at(key).front();
        // Two files of a bundle whose names differ only in letter case: the org reads them as one file.
        if (key.kind == Kind::Bundle) {
            std::map<std::string, std::string> first;
            for (const auto& [file, content] : from.files) {
                const auto [held, inserted] = first.emplace(folded(file), file);
                if (inserted) continue;
                out.twin = fmt::format(fmt::runtime(deployment::git_deploy::kTwinBundleFilesSentence),
                                       type_word(key.kind), key.name, held->second, file);
                return out;
            }
        }
        if (auto blocked = way_block(key, source, tip)) {
            out.blocked = std::move(*blocked);
            out.fails = true;
            return out;
        }
        letter_case_variants(key, tip, out);
        const auto kept = tip.seen.find(key);
        const bool held = kept != tip.seen.end() && kept->second.size() == 1;
        const std::string object = key.name.substr(0, key.name.find('.'));
        if (!out.variants.empty() || !out.respelled.empty()) {
            // Where the deploy would have written it, which its refusal names (for a label kept below another
            // spelling of its package directory, the labels document).
            switch (key.kind) {
                case Kind::Class:
                    out.written =
                        join(held ? kept->second.front().location : kept_folder(tip, deploy_prefix + "/classes"),
                             key.name + ".cls");
                    break;
                case Kind::Bundle:
                    out.written = held ? kept->second.front().location : deploy_prefix + "/lwc/" + key.name;
                    break;
                case Kind::Label: {
                    const std::string document = held ? kept->second.front().location : new_label_document(tip);
                    out.written = out.respelled.empty() ? fmt::format("{} in {}", key.name, document) : document;
                    break;
                }
                case Kind::Object:
                case Kind::Field: {
                    const std::string folder = held                      ? kept->second.front().location
                                               : key.kind == Kind::Field ? new_field_folder(object, tip)
                                                                         : deploy_prefix + "/objects/" + object;
                    out.written = key.kind == Kind::Field && out.variant_type != type_word(Kind::Object)
                                      ? join(folder, "fields/" + key.name.substr(object.size() + 1) + ".field-meta.xml")
                                      : folder;
                    break;
                }
            }
            return out;
        }
        switch (key.kind) {
            case Kind::Class:
                out.location = held ? kept->second.front().location : kept_folder(tip, deploy_prefix + "/classes");
                for (const auto& [file, content] : from.files) out.after[join(out.location, file)] = content;
                break;
            case Kind::Bundle: {
                out.location = held ? kept->second.front().location : deploy_prefix + "/lwc/" + key.name;
                const Tree theirs = files_below(source.tree, from.location);
                const Tree ours = files_below(tip.tree, out.location);
                Tree asked;
                for (const auto& [file, content] : theirs) asked[join(out.location, file)];
                tip.rules.ask(asked);
                std::size_t written = 0;
                for (const auto& [file, content] : from.files) {
                    const std::string path = join(out.location, file);
                    if (tip.rules.excluded(path)) {
                        out.excluded.insert(path);
                    } else {
                        ++written;
                    }
                }
                out.fails = !from.files.empty() && written == 0;
                if (out.fails) {
                    out.excluded.insert(out.location);
                    break;
                }
                // A file either side's rules exclude is neither written nor removed; the others are the
                // source's.
                std::set<std::string> files;
                for (const auto& [file, content] : theirs) files.insert(file);
                for (const auto& [file, content] : ours) files.insert(file);
                for (const std::string& file : files) {
                    const std::string path = join(out.location, file);
                    const bool excluded =
                        file != key.name + ".js-meta.xml" &&
                        (source.rules.excluded(join(from.location, file)) || tip.rules.excluded(path));
                    const Tree& side = excluded ? ours : theirs;
                    const auto there = side.find(file);
                    out.after[path] = there == side.end() ? std::nullopt : std::optional(there->second);
                }
                return out;
            }
            case Kind::Object:
                out.location = held ? kept->second.front().location : deploy_prefix + "/objects/" + key.name;
                out.after[join(out.location, key.name + ".object-meta.xml")] = from.files.begin()->second;
                break;
            case Kind::Field: {
                out.location = held ? kept->second.front().location : new_field_folder(object, tip);
                out.after[join(out.location, "fields/" + key.name.substr(object.size() + 1) + ".field-meta.xml")] =
                    from.files.begin()->second;
                break;
            }
            case Kind::Label: {
                out.block = from.files.at("");
                out.location = held ? kept->second.front().location : new_label_document(tip);
                if (tip.rules.excluded(out.location)) out.excluded.insert(out.location);
                out.fails = !out.excluded.empty();
                return out;
            }
        }
        Tree asked;
        for (const auto& [path, content] : out.after) asked[path];
        tip.rules.ask(asked);
        for (const auto& [path, content] : out.after) {
            if (tip.rules.excluded(path)) out.excluded.insert(path);
        }
        out.fails = !out.excluded.empty();
        return out;
    }

    // Where the deploy must put a permission document, and whether it fails (why, with which sentence and
    // change) or writes.
    struct ExpectedPermission {
        std::string type;
        std::string destination;
        bool fails = false;
        bool writes = false;
        domain::ChangeKind change = domain::ChangeKind::Add;
        std::string sentence;
        std::string why;
    };

    // The permission documents the tip keeps where the CLI sees them, and all of them.
    using PermissionPlaces = std::map<std::pair<domain::FlsContainerKind, std::string>, std::vector<std::string>>;
    PermissionPlaces visible_permissions(const SideView& side, bool any_form = false) const {
        return permission_documents(
            side.tree, generated_.project.directories,
            [&](const std::string& path) { return !side.rules.excluded(path); }, any_form);
    }

    // Where the deploy writes the document: where the tip keeps it, else below main/default of the
    // default package directory.
    std::string permission_destination(const Permission& permission, const PermissionPlaces& visible) const {
        const Project& project = generated_.project;
        const auto found = visible.find({permission.kind, permission.name});
        if (found != visible.end()) return found->second.front();
        return join(project.directories[project.default_directory],
                    "main/default/" +
                        join(permission_folder(permission.kind), permission_file(permission.kind, permission.name)));
    }

    // The first document of the same kind the tip keeps under a name that differs only in letter case.
    static std::optional<std::string> other_spelling(domain::FlsContainerKind kind, const std::string& name,
                                                     const PermissionPlaces& visible) {
        for (const auto& [id, paths] : visible) {
            if (id.first == kind && id.second != name && folded(id.second) == folded(name)) return paths.front();
        }
        return std::nullopt;
    }

    ExpectedPermission expected_of(const Permission& permission, const SideView& tip) const {
        ExpectedPermission out;
        out.type = permission.kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet";
        const PermissionPlaces visible = visible_permissions(tip);
        const bool found = visible.contains({permission.kind, permission.name});
        out.destination = permission_destination(permission, visible);
        out.change = found ? domain::ChangeKind::Update : domain::ChangeKind::Add;
        const auto fail = [&](std::string why, std::string sentence) {
            out.fails = true;
            out.why = std::move(why);
            out.sentence = std::move(sentence);
            return out;
        };
        // A row of the deploy, then another document, that spells one name in two letter cases: the row
        // comes first.
        if (permission_row_ && permission_row_->kind == permission.kind &&
            folded(permission_row_->name) == folded(permission.name)) {
            return fail("refuses a permission row and document of one name in two letter cases",
                        fmt::format(fmt::runtime(deployment::git_deploy::kTwinRowsSentence), out.type, permission.name,
                                    out.type, permission_row_->name));
        }
        for (const Permission& other : permissions_) {
            if (other.kind == permission.kind && other.name != permission.name &&
                folded(other.name) == folded(permission.name)) {
                return fail("refuses two permission documents of one name in two letter cases",
                            fmt::format(fmt::runtime(deployment::git_deploy::kTwinRowsSentence), out.type,
                                        permission.name, out.type, other.name));
            }
        }
        if (const auto kept = other_spelling(permission.kind, permission.name, visible)) {
            return fail("refuses a permission document kept in another letter case",
                        letter_case_sentence(out.type, permission.name, *kept, out.destination));
        }
        if (generated_.respelled) {
            // Below the package directory kept under another spelling, judged as in the one it folds to.
            const auto& [k, spelling] = *generated_.respelled;
            const std::string& directory = generated_.project.directories[k];
            const RespelledView view = respelled_view(tip);
            const Exclusions rules(view.tip, generated_.project.directories, oracle_);
            // Each place, with whether it keeps the document under the permission's own name.
            std::map<std::string, bool> kept;
            for (const auto& [id, paths] : permission_documents(
                     view.files, {directory}, [&](const std::string& path) { return !rules.excluded(path); })) {
                if (id.first != permission.kind || folded(id.second) != folded(permission.name)) continue;
                for (const std::string& path : paths) {
                    kept.emplace(spelling + path.substr(directory.size()), id.second == permission.name);
                }
            }
            if (!kept.empty()) {
                const auto& [first, own_name] = *kept.begin();
                return fail("refuses a permission document kept below another spelling of its package directory",
                            letter_case_sentence(out.type, permission.name, first, out.destination,
                                                 respelled_in_normalisation() && own_name));
            }
        }
        if (!found) {
            const auto all =
                permission_documents(tip.tree, generated_.project.directories, [](const std::string&) { return true; });
            // The org reads the hidden one as this one in any letter case.
            std::vector<std::string> hidden;
            for (const auto& [id, paths] : all) {
                if (id.first == permission.kind && folded(id.second) == folded(permission.name))
                    hidden.insert(hidden.end(), paths.begin(), paths.end());
            }
            if (!hidden.empty()) {
                return fail("refuses a permission document kept only where the rules exclude it",
                            fmt::format(fmt::runtime(deployment::git_deploy::kExcludedDestinationSentence), out.type,
                                        permission.name, std::ranges::min(hidden)));
            }
        }
        if (tip.rules.excluded(out.destination)) {
            return fail("refuses an excluded permission document",
                        fmt::format(fmt::runtime(deployment::git_deploy::kExcludedDestinationSentence), out.type,
                                    permission.name, out.destination));
        }
        if (!found && permission.kind == domain::FlsContainerKind::PermissionSet) {
            if (auto held = unread_inner_sentence(out.type, permission.name)) {
                return fail("refuses a new permission document a submodule inside a submodule may keep",
                            std::move(*held));
            }
        }
        out.writes = found || permission.kind == domain::FlsContainerKind::PermissionSet;
        return out;
    }

    static std::string letter_case_sentence(std::string_view type, std::string_view name, std::string_view kept,
                                            std::string_view written, bool normalisation = false) {
        return fmt::format(fmt::runtime(deployment::git_deploy::kOtherLetterCaseSentence),
                           letter_case_reason(type, name, kept, written, normalisation));
    }

    // Whether the target keeps a package directory under a spelling that differs from the project's only in
    // Unicode normalisation (a letter decomposed, its case kept).
    bool respelled_in_normalisation() const {
        return generated_.respelled &&
               composed(generated_.respelled->second) == generated_.project.directories[generated_.respelled->first];
    }
    // Where the kept name differs from the one written only in Unicode normalisation (`normalisation`: its
    // package directory, or its own name, decomposed), the names look alike: the sentence says so, shows both
    // by their code points and asks for the composed name.
    static std::string letter_case_reason(std::string_view type, std::string_view name, std::string_view kept,
                                          std::string_view written, bool normalisation = false) {
        if (normalisation) {
            const bool kept_composed = composed(std::string(kept)) == kept;
            return fmt::format(fmt::runtime(deployment::git_deploy::kOtherNormalisationReason), type, name, "target",
                               by_code_points(std::string(kept)), by_code_points(std::string(written)),
                               kept_composed ? deployment::git_deploy::kRenameInBranchFix
                                             : deployment::git_deploy::kComposeInBranchFix);
        }
        return fmt::format(fmt::runtime(deployment::git_deploy::kOtherLetterCaseReason), type, name, "target", kept,
                           written);
    }

    // The permission documents of the deploy, through the server's own ports as a deploy to a branch
    // reads them: the container screen's choices (every one it offers, and with the seed's say one it
    // refuses), the source's and the target's documents of them, merged for the rows' permissions.
    std::vector<Permission> permissions_through_ports(const std::filesystem::path& repository,
                                                      const std::vector<domain::ComponentDifference>& rows) {
        std::vector<Permission> out;
        choices_.clear();
        read_ = {};
        const domain::SelectedPermissions selection = app::deploy::associate_selected_permissions(rows);
        std::filesystem::create_directories(dir_ / "fls");
        const auto cache = cli::CliCommandCache::create();
        const auto context = server::wiring::make_wiring_context(dir_ / "fls", nullptr, nullptr, cache, "sf");
        const auto ports = server::wiring::make_git_dependencies(context);
        const endpoint::DeployEndpoint source = branch_endpoint(repository, "source", false);
        const endpoint::DeployEndpoint target = branch_endpoint(repository, "target", generated_.in_place);
        // One operation, as a deploy runs it: each branch is looked at once.
        cache->start_operation(cli::CacheScope::ReadOnlyCommands);
        const auto fail = [&](std::string_view what, const app::WorkflowFailure& failure) {
            found(fmt::format("permission documents: {}", what), failure.detail_text());
            cache->end_operation();
            return std::vector<Permission>();
        };
        auto choices = server::wiring::build_container_matching(context)(source, target, never_);
        if (!choices) return fail("the container screen fails", choices.error());
        choices_ = *choices;
        std::vector<domain::FlsContainer> chosen;
        std::vector<app::ports::ContainerKey> pairs;
        std::vector<const domain::FlsContainerChoice*> refused;
        for (const auto& choice : *choices) {
            if (!choice.selectable) refused.push_back(&choice);
        }
        std::mt19937_64 pick(generated_.choice_seed);
        const domain::FlsContainerChoice* forced =
            generated_.force_refused_choice && !refused.empty()
                ? refused[std::uniform_int_distribution<std::size_t>(0, refused.size() - 1)(pick)]
                : nullptr;
        for (const auto& choice : *choices) {
            if (!choice.selectable && &choice != forced) continue;
            domain::FlsContainer container;
            container.id = fmt::format("chosen:{}:{}", domain::name(choice.kind), choice.api_name);
            container.api_name = choice.api_name;
            container.label = choice.api_name;
            container.kind = choice.kind;
            container.retrievable = true;
            chosen.push_back(std::move(container));
            pairs.emplace_back(choice.kind, choice.api_name);
        }
        if (forced != nullptr) covered_.insert("chooses a container the screen refuses");
        if (chosen.empty() || selection.empty()) {
            cache->end_operation();
            return out;
        }
        const auto all = selection.all_subjects();
        const std::set<domain::PermissionSubject> subjects(all.begin(), all.end());
        auto source_documents = ports->container_document_reading(source, chosen, subjects, never_);
        if (!source_documents) return fail("reading the source's fails", source_documents.error());
        auto target_documents = ports->git_container_reading(target, pairs, never_);
        if (!target_documents) return fail("reading the target's fails", target_documents.error());
        read_.asked.assign(pairs.begin(), pairs.end());
        read_.source = *source_documents;
        read_.target = *target_documents;
        auto merged =
            ports->container_document_merge(*source_documents, *target_documents, selection, domain::FlsMode::Additive);
        if (!merged) return fail("merging fails", merged.error());
        cache->end_operation();
        for (auto& [id, text] : merged->documents) out.push_back({id.first, id.second, std::move(text)});
        return out;
    }

    // Each side's documents of the chosen containers were read where the CLI finds them: the first the
    // side keeps where its rules do not exclude it, none when there is none.
    void check_documents_read(const SideView& source, const SideView& deployed_tip) {
        // The ports read a branch as the compare reads it: a package directory kept in another normalisation
        // form too.
        const SideView tip{
            deployed_tip.tree, Exclusions(deployed_tip.tree, generated_.project.directories, oracle_, true), {}};
        for (const auto& [side, read, name] :
             {std::tuple{&source, &read_.source, "source"}, std::tuple{&tip, &read_.target, "target"}}) {
            const PermissionPlaces visible = visible_permissions(*side, true);
            for (const auto& id : read_.asked) {
                const auto kept = visible.find(id);
                const auto got = read->find(id);
                const std::optional<std::string> want =
                    kept == visible.end() ? std::nullopt : std::optional(side->tree.at(kept->second.front()));
                const std::optional<std::string> had = got == read->end() ? std::nullopt : std::optional(got->second);
                if (want != had) {
                    found("permission documents: a side's document is not read where the CLI finds it",
                          fmt::format("{} {} of the {}: read {}, kept {}", domain::name(id.first), id.second, name,
                                      had ? "a document" : "none",
                                      kept == visible.end() ? "none where the rules keep it" : kept->second.front()));
                }
            }
        }
    }

    // Every choice of the container screen that the target keeps under a name that differs only in
    // letter case is refused with the sentence its deploy would give; no other is refused so.
    void check_choices(const SideView& tip) {
        const PermissionPlaces visible = visible_permissions(tip);
        for (const auto& choice : choices_) {
            const std::string type = choice.kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet";
            const Permission asked{choice.kind, choice.api_name, {}};
            const auto kept = other_spelling(choice.kind, choice.api_name, visible);
            const std::string reason = choice.block_reason.value_or("");
            if (kept) {
                covered_.insert("refuses a container kept in another letter case on the container screen");
                const std::string want =
                    letter_case_reason(type, choice.api_name, *kept, permission_destination(asked, visible));
                if (choice.selectable || reason != want) {
                    found("container screen: a container kept in another letter case is not refused with its sentence",
                          fmt::format("{} {}: {}", type, choice.api_name, choice.selectable ? "selectable" : reason));
                }
            } else if (reason.find("a name that differs only in letter case") != std::string::npos) {
                found("container screen: a container refused for a letter case the target does not keep",
                      fmt::format("{} {}: {}", type, choice.api_name, reason));
            }
        }
    }

    // The tip after the deploy: the tip before it with the commit's changes.
    Tree after_deploy(const testing::GitRepo& repo, const Tree& tip, const std::string& commit,
                      std::set<std::string>& changed) const {
        Tree out = tip;
        const std::string listing =
            repo.git({"diff-tree", "-r", "--no-renames", "--name-status", "-z", commit + "^", commit});
        const Texts pieces = split(listing, '\0');
        std::vector<std::string> written;
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
            const std::string& status = pieces[i];
            const std::string& path = pieces[i + 1];
            if (status.empty() || path.empty()) break;
            changed.insert(path);
            if (status == "D") {
                out.erase(path);
            } else {
                written.push_back(path);
            }
        }
        for (const std::string& path : written) out[path] = repo.git({"show", commit + ":" + path});
        return out;
    }

    // The user's own `git checkout source -- {paths}` replayed for every path the commit changed that the source
    // keeps there: the commit holds the source's own blob and mode at each (a document the deploy merges into the
    // branch's own, a labels or permission document, is the branch's, not the source's).
    void check_replayed_checkout(const testing::GitRepo& repo, const std::set<std::string>& changed,
                                 const std::string& commit) {
        std::vector<std::string> paths;
        for (const std::string& path : changed) {
            if (path.ends_with(".labels-meta.xml") || path.ends_with(".profile-meta.xml") ||
                path.ends_with(".permissionset-meta.xml")) {
                continue;
            }
            paths.push_back(path);
        }
        if (paths.empty()) return;
        // "{mode} {id}" by path, as `git ls-tree` prints the entries of `revision` at the paths.
        const auto entries_at = [&](const std::string& revision) {
            std::vector<std::string> args{"ls-tree", "-z", "--format=%(objectmode) %(objectname)%x09%(path)", revision,
                                          "--"};
            args.insert(args.end(), paths.begin(), paths.end());
            std::map<std::string, std::string> entries;
            for (const std::string& entry : split(repo.git(args), '\0')) {
                const std::size_t tab = entry.find('\t');
                if (tab != std::string::npos) entries[entry.substr(tab + 1)] = entry.substr(0, tab);
            }
            return entries;
        };
        const auto source = entries_at("source");
        const auto committed = entries_at(commit);
        for (const auto& [path, entry] : source) {
            const auto got = committed.find(path);
            if (got == committed.end()) continue;
            covered_.insert("commits each file taken from the source as the user's own checkout of it");
            if (got->second != entry) {
                found("deploy: a file taken from the source is not the user's own checkout of it",
                      fmt::format("{}: {}, the source {}", path, got->second, entry));
            }
        }
    }

    void check_deploy(const testing::GitRepo& repo, const std::vector<domain::ComponentDifference>& rows,
                      const SideView& source, const Tree& tip_tree, const std::string& tip_commit,
                      const std::expected<deployment::git_deploy::GitDeploySummary, GitError>& summary) {
        const Project& project = generated_.project;
        SideView tip{tip_tree, Exclusions(tip_tree, project.directories, oracle_), {}};
        tip.seen = visible(tip.tree, tip.rules);
        twins_ = twins_of(rows);
        std::map<Key, Expected> expected;
        // Whether the deploy changes nothing of the branch (a bundle that differs only in a file the
        // target excludes, rows that all fail): such a deploy has nothing to commit.
        bool changes_nothing = true;
        for (const auto& row : rows) {
            const Key key{kind_of(row), row.source.key.name};
            expected[key] = expected_of(key, source, tip);
            if (expected[key].twin.find(" holds the files ") != std::string::npos) {
                covered_.insert("fails a bundle holding two files of one name in two letter cases");
            }
            if (key.kind == Kind::Class && expected[key].location.ends_with("/main/default/Classes")) {
                covered_.insert("writes a class into the type folder the target keeps as Classes");
            }
            changes_nothing = changes_nothing && writes_nothing(key, expected[key], tip);
        }
        check_choices(tip);
        check_documents_read(source, tip);
        std::vector<ExpectedPermission> permissions;
        for (const Permission& permission : permissions_) {
            permissions.push_back(expected_of(permission, tip));
            const ExpectedPermission& want = permissions.back();
            const auto held = tip.tree.find(want.destination);
            changes_nothing =
                changes_nothing && (!want.writes || (held != tip.tree.end() && held->second == permission.text));
        }
        // A later commit that changed which .forceignore judges a package directory, or its text, must
        // refuse the deploy.
        bool rules_moved = false;
        if (generated_.later) {
            for (const std::string& directory : project.directories) {
                const auto before = nearest_rules(generated_.target, directory);
                const auto after = nearest_rules(*generated_.later, directory);
                if (before.has_value() != after.has_value() ||
                    (before && (before->folder != after->folder || before->text != after->text))) {
                    rules_moved = true;
                }
            }
        }
        const std::string branch_tip(text::trim(repo.git({"rev-parse", "target"})));
        // Where the target stands when nothing was committed: where the deploy found it, or where the user's
        // command or another writer put it while the deploy ran.
        const std::string unmoved = event_.happened ? event_.tip : tip_commit;
        // No hook of the repository runs where the deploy makes its commit, whatever the deploy ends with.
        if (hook_ran()) {
            found("deploy: ran the " + hook_.note + " where it makes its commit",
                  summary ? summary->commit : summary.error().message());
        } else if (hook_.kind != HookKind::None) {
            covered_.insert("runs no hook of the repository where the deploy makes its commit");
            if (hook_.manager) covered_.insert("runs no hook of a hook manager's ignored folder (core.hooksPath)");
        }
        if (!summary) {
            const std::string& message = summary.error().message();
            const bool compare_again = message.find(" changed since the compare in ") != std::string::npos &&
                                       message.ends_with("; compare again.");
            if (compare_again) {
                if (!generated_.later || !later_touches_a_place_read(rows))
                    found("deploy: refused for a commit that touched no place the deploy reads", message);
            } else if (const auto link = checked_out_target_link(repo);
                       link && message == fmt::format(fmt::runtime(deployment::git_deploy::kLinkedWorkingTreeSentence),
                                                      repo.path().string(), *link, "target")) {
                covered_.insert(generated_.in_place
                                    ? "refuses a working tree holding a link where git records a folder"
                                    : "refuses a target the user checked out where the working tree holds a link");
            } else if (refused_for_the_event(message)) {
                covered_.insert("commits nothing when the user or another writer acts");
            } else if (const Texts planted = planted_read_places();
                       !planted.empty() &&
                       message == fmt::format(fmt::runtime(deployment::git_deploy::kDirtyReadPlacesSentence),
                                              diagnostics::sanitize::refused_directory_list(planted))) {
                if (generated_.dirty_attributes)
                    covered_.insert("refuses an uncommitted .gitattributes the deploy reads");
                if (hidden_file_) {
                    covered_.insert("refuses an untracked file git told the file system folds letter case would hide");
                }
                if (staged_file_) {
                    covered_.insert(staged_intent_ ? "refuses an intent-to-add entry in a bundle's folder"
                                                   : "refuses a file only the index holds in a bundle's folder");
                }
            } else if (!(changes_nothing && message == "The deployment produced no files to commit.")) {
                found("deploy: refused", message);
            }
            if (branch_tip != unmoved) found("deploy: a refused deploy moved the branch", branch_tip);
            return;
        }
        if (event_demands_refusal()) found("deploy: committed although " + event_.note, summary->commit);
        if (const auto link = checked_out_target_link(repo); link && !summary->commit.empty()) {
            found("deploy: committed although the working tree holds a link where git records a folder",
                  fmt::format("{} (commit {})", *link, summary->commit));
        } else if (working_link_ && !summary->commit.empty()) {
            covered_.insert(generated_.in_place
                                ? "commits once the user switched away from a working tree holding a link"
                                : "commits from a source whose working tree holds a link where git records a folder");
        }
        if (hook_.kind != HookKind::None && !summary->commit.empty()) {
            covered_.insert("commits the deploy's own commit where a hook of the repository would change it");
        }
        if (hidden_file_ && !summary->commit.empty()) {
            found("deploy: committed although an untracked file stands in the folder of a bundle it writes",
                  *hidden_file_);
        }
        if (staged_file_ && !summary->commit.empty()) {
            found("deploy: committed although a file only the index holds stands in the folder of a bundle it writes",
                  *staged_file_);
        }
        if (generated_.dirty_attributes && !summary->commit.empty()) {
            found("deploy: committed although the .gitattributes it reads holds an uncommitted change",
                  summary->commit);
        }
        if (rules_moved) found("deploy: a .forceignore changed since the compare did not refuse the deploy", "");

        std::map<Key, const domain::ComponentDeploymentResult*> results;
        std::map<std::pair<std::string, std::string>, const domain::ComponentDeploymentResult*> permission_results;
        for (const auto& result : summary->results) {
            const std::string type(result.key.metadata_type.wire_id());
            if (type == "Profile" || type == "PermissionSet") {
                permission_results[{type, result.key.name}] = &result;
            } else {
                results[Key{kind_of_type(result.key.metadata_type), result.key.name}] = &result;
            }
        }
        if (results.size() != rows.size()) {
            found("deploy: not one result per row", fmt::format("{} rows, {} results", rows.size(), results.size()));
        }
        for (std::size_t i = 0; i < permissions.size(); ++i) {
            const ExpectedPermission& want = permissions[i];
            const Permission& permission = permissions_[i];
            const auto result = permission_results.find({want.type, permission.name});
            covered_.insert(want.fails    ? want.why
                            : want.writes ? "writes a permission document"
                                          : "passes over a profile the target lacks");
            if (want.fails && (result == permission_results.end() || result->second->message != want.sentence ||
                               result->second->status != domain::ComponentDeploymentStatus::Failed ||
                               result->second->operation != want.change)) {
                found("deploy: a refused permission document does not fail with its sentence",
                      fmt::format("{} {} -> {} ({}, expected {} {:?}): {}", want.type, permission.name,
                                  want.destination, want.why, domain::wire_id(want.change), want.sentence,
                                  result == permission_results.end()
                                      ? "no result"
                                      : fmt::format("{} {}", domain::wire_id(result->second->operation),
                                                    result->second->message)));
            }
            if (!want.fails && result != permission_results.end()) {
                found("deploy: a permission document has a result",
                      fmt::format("{} {}: {}", want.type, permission.name, result->second->message));
            }
        }
        if (permission_row_) {
            // It fails naming the first document of its kind, in name order, that spells it otherwise.
            const std::string type =
                permission_row_->kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet";
            std::optional<std::string> other;
            for (const Permission& permission : permissions_) {
                if (permission.kind != permission_row_->kind || permission.name == permission_row_->name ||
                    folded(permission.name) != folded(permission_row_->name)) {
                    continue;
                }
                if (!other || permission.name < *other) other = permission.name;
            }
            const auto result = permission_results.find({type, permission_row_->name});
            const std::string sentence = other ? fmt::format(fmt::runtime(deployment::git_deploy::kTwinRowsSentence),
                                                             type, permission_row_->name, type, *other)
                                               : std::string();
            covered_.insert("fails a permission row beside its document of another spelling");
            if (result == permission_results.end() || result->second->message != sentence ||
                result->second->status != domain::ComponentDeploymentStatus::Failed) {
                found("deploy: a permission row spelled as a document in another letter case does not fail both",
                      fmt::format("{} {} (expected {:?}): {}", type, permission_row_->name, sentence,
                                  result == permission_results.end() ? "no result" : result->second->message));
            }
        }
        if (beside_row_) {
            const auto result = permission_results.find({"PermissionSet", beside_row_->name});
            covered_.insert("refuses a new row a submodule inside a submodule may keep");
            if (result == permission_results.end() || result->second->message != beside_row_->sentence ||
                result->second->status != domain::ComponentDeploymentStatus::Failed) {
                found("deploy: a new row a submodule inside a submodule may keep does not fail naming it",
                      fmt::format("PermissionSet {} (expected {:?}): {}", beside_row_->name, beside_row_->sentence,
                                  result == permission_results.end() ? "no result" : result->second->message));
            }
        }
        if (summary->commit.empty()) {
            // Every row failed where the deploy planned it: nothing is committed, and each row says why.
            if (branch_tip != unmoved) found("deploy: a deploy that committed nothing moved the branch", branch_tip);
            for (const auto& [key, result] : results) {
                const auto want = expected.find(key);
                if (result->status != domain::ComponentDeploymentStatus::Failed || want == expected.end() ||
                    (!want->second.fails && want->second.variants.empty() && want->second.twin.empty() &&
                     want->second.respelled.empty())) {
                    found("deploy: a row that should be written got no commit",
                          fmt::format("{}: {}", key.text(), result->message));
                }
            }
            return;
        }
        if (branch_tip != summary->commit) found("deploy: the target is not the reported commit", branch_tip);
        if (text::trim(repo.git({"rev-parse", summary->commit + "^"})) != tip_commit) {
            found("deploy: the commit's parent is not the branch's tip", summary->commit);
            return;
        }
        std::set<std::string> changed;
        Tree after = after_deploy(repo, tip.tree, summary->commit, changed);
        check_replayed_checkout(repo, changed, summary->commit);
        SideView after_view{after, Exclusions(after, project.directories, oracle_), {}};
        after_view.seen = visible(after, after_view.rules);

        // Every path the deploy may change, and the labels it deploys.
        std::set<std::string> allowed;
        std::set<std::string> labels;
        for (const auto& row : rows) {
            const Key key{kind_of(row), row.source.key.name};
            const Expected& want = expected.at(key);
            const auto result = results.find(key);
            if (result == results.end()) {
                found("deploy: a row has no result", key.text());
                continue;
            }
            const bool succeeded = result->second->status == domain::ComponentDeploymentStatus::Succeeded;
            const std::string& message = result->second->message;
            if (!want.twin.empty()) {
                covered_.insert("refuses rows of one deploy that spell one name in two letter cases");
                if (succeeded || message != want.twin) {
                    found("deploy: a row another row spells in another letter case does not fail with its sentence",
                          fmt::format("{} ({}): {}, expected {}", key.text(), succeeded ? "SUCCEEDED" : "FAILED",
                                      message, want.twin));
                }
                continue;
            }
            if (!want.blocked.empty()) {
                covered_.insert(want.blocked.find(" which lies in the submodule ") != std::string::npos
                                    ? "refuses a row the target keeps in a submodule"
                                    : "refuses a row whose way in the target holds a link");
                if (succeeded || message != want.blocked) {
                    found("deploy: a row whose way holds a link or a submodule does not fail with its sentence",
                          fmt::format("{} ({}): {}, expected {}", key.text(), succeeded ? "SUCCEEDED" : "FAILED",
                                      message, want.blocked));
                }
                continue;
            }
            if (!want.respelled.empty()) {
                covered_.insert("refuses a component kept below another spelling of its package directory");
                if (generated_.respelled && generated_.respelled->second.find("\xCC\x88") != std::string::npos) {
                    covered_.insert("refuses a component kept below a package directory kept decomposed (NFD)");
                }
                const bool sentence = !succeeded && std::ranges::any_of(want.respelled, [&](const std::string& path) {
                    return message == letter_case_sentence(
                                          want.variant_type, want.variant_name, path, want.written,
                                          respelled_in_normalisation() && want.respelled_same_name.contains(path));
                });
                if (!sentence) {
                    std::vector<std::string> kept;
                    for (const std::string& path : want.respelled) kept.push_back(path);
                    found(
                        "deploy: a row the target keeps below another spelling of its package directory does not "
                        "fail with its sentence",
                        fmt::format("{} ({}; kept as {}): {}", key.text(), succeeded ? "SUCCEEDED" : "FAILED",
                                    fmt::join(kept, ", "), message));
                }
                continue;
            }
            if (!want.variants.empty()) {
                covered_.insert(want.variant_type == type_word(key.kind)
                                    ? "refuses a name kept in another letter case"
                                    : "refuses a part of an object whose folder is kept in another letter case");
                const bool sentence = !succeeded && std::ranges::any_of(want.variants, [&](const std::string& path) {
                    return message == letter_case_sentence(want.variant_type, want.variant_name, path, want.written);
                });
                if (!sentence) {
                    found("deploy: a row the target keeps in another letter case does not fail with its sentence",
                          fmt::format("{} ({}; kept as {}, written as {}): {}", key.text(),
                                      succeeded ? "SUCCEEDED" : "FAILED", fmt::join(want.variants, ", "), want.written,
                                      message));
                }
                continue;
            }
            if (want.fails) {
                covered_.insert(key.kind == Kind::Label ? "refuses a label whose document is excluded"
                                                        : "refuses a component whose destination is excluded");
                const std::string start = fmt::format("{} would be written to ", key.text());
                const bool sentence = !succeeded && message.starts_with(start) &&
                                      message.ends_with(kExcludedSentenceEnd) &&
                                      want.excluded.contains(message.substr(
                                          start.size(), message.size() - start.size() - kExcludedSentenceEnd.size()));
                if (!sentence) {
                    found("deploy: a row whose destination the target excludes does not fail with its sentence",
                          fmt::format("{} -> {} ({}): {}", key.text(), want.location,
                                      succeeded ? "SUCCEEDED" : "FAILED", message));
                }
                continue;
            }
            if (!succeeded) {
                found("deploy: a row failed", fmt::format("{}: {}", key.text(), message));
                continue;
            }
            for (const auto& [path, content] : want.after) allowed.insert(path);
            if (key.kind == Kind::Label) {
                if (!tip.seen.contains(key)) covered_.insert("places a new label");
                labels.insert(key.name);
                allowed.insert(want.location);
            }
            check_written(key, want, after, after_view.seen);
        }
        for (std::size_t i = 0; i < permissions.size(); ++i) {
            const ExpectedPermission& want = permissions[i];
            if (!want.writes) continue;
            allowed.insert(want.destination);
            const auto now = after.find(want.destination);
            if (now == after.end() || now->second != permissions_[i].text)
                found("deploy: a permission document is not written where the target keeps it", want.destination);
        }
        for (const std::string& path : changed) {
            if (after_view.rules.excluded(path))
                found("deploy: a path the target excludes was written or removed", path);
            if (path.ends_with(".labels-meta.xml")) {
                // Every other label of a labels document stays in it, byte for byte.
                const auto blocks_of = [&path](const Tree& tree) {
                    const auto held = tree.find(path);
                    return held == tree.end() ? std::map<std::string, std::string>() : label_blocks(held->second);
                };
                const auto before = blocks_of(tip.tree);
                const auto now = blocks_of(after);
                std::set<std::string> names;
                for (const auto& [name, block] : before) names.insert(name);
                for (const auto& [name, block] : now) names.insert(name);
                for (const std::string& name : names) {
                    if (labels.contains(name)) continue;
                    covered_.insert("keeps the other labels of a written document");
                    const auto was = before.find(name);
                    const auto is = now.find(name);
                    if (was == before.end() || is == now.end() || was->second != is->second)
                        found("deploy: a label outside the deployed rows changed", fmt::format("{} in {}", name, path));
                }
                if (!allowed.contains(path) && !(before.empty() && now.empty()))
                    found("deploy: a labels document no row places changed", path);
                continue;
            }
            if (!allowed.contains(path)) found("deploy: a file outside the deployed rows changed", path);
        }
        check_letter_case_copies(tip.tree, after, changed);
        for (const auto& [key, places] : after_view.seen) {
            const auto before = tip.seen.find(key);
            const std::size_t had = before == tip.seen.end() ? 0 : before->second.size();
            if (places.size() > std::max<std::size_t>(1, had)) {
                Texts where;
                for (const Place& place : places) where.push_back(place.location);
                found("deploy: a second copy", fmt::format("{} in {}", key.text(), fmt::join(where, ", ")));
            }
        }
        if (generated_.later) check_not_undone(after, after_view.seen);
    }

    // No file the deploy wrote, nor a folder on its way, lies beside another whose name differs only in
    // letter case that was not there before: the org reads the two as one component, a file system that
    // folds letter case as one file.
    void check_letter_case_copies(const Tree& before, const Tree& after, const std::set<std::string>& changed) {
        const auto spellings = [](const Tree& tree) {
            std::map<std::string, std::set<std::string>> out;
            for (const auto& [path, content] : tree) {
                for (std::size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
                    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
                    out[folded(prefix)].insert(prefix);
                    if (slash == std::string::npos) break;
                }
            }
            return out;
        };
        const auto was = spellings(before);
        const auto now = spellings(after);
        std::set<std::string> reported;
        for (const std::string& path : changed) {
            if (!after.contains(path)) continue;
            for (std::size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
                const std::string key = folded(slash == std::string::npos ? path : path.substr(0, slash));
                const auto& spelled = now.at(key);
                const auto earlier = was.find(key);
                if (spelled.size() > 1 && spelled.size() > (earlier == was.end() ? 0 : earlier->second.size()) &&
                    reported.insert(key).second) {
                    found("deploy: a name written beside one that differs only in letter case",
                          fmt::format("{}", fmt::join(spelled, ", ")));
                }
                if (slash == std::string::npos) break;
            }
        }
    }

    // Puts the seed's hook among the repository's hooks, where "git rev-parse --git-path hooks" says they are, or in
    // a hook manager's folder that git ignores and core.hooksPath names. It acts only in a worktree below the
    // deploy's workspace, and leaves a mark that it ran there.
    void install_hook(const testing::GitRepo& repo) {
        notes_.push_back(fmt::format("a {}{}", hook_.note, hook_.manager ? ", in .husky/_ (core.hooksPath)" : ""));
        std::filesystem::path hooks;
        if (hook_.manager) {
            hooks = repo.path() / kManagerHooks;
            std::filesystem::create_directories(hooks);
            std::ofstream(hooks / ".gitignore") << "*\n";
            repo.git({"config", "core.hooksPath", ".husky/_"});
        } else {
            hooks = std::filesystem::path(text::trim(repo.git({"rev-parse", "--git-path", "hooks"})));
            if (hooks.is_relative()) hooks = repo.path() / hooks;
        }
        std::filesystem::create_directories(hooks);
        const std::string workspace = (std::filesystem::canonical(dir_) / "workspace").string();
        const std::filesystem::path file = hooks / hook_.name;
        std::ofstream(file) << fmt::format(
            "#!/bin/sh\ncase \"$(pwd -P)\" in\n  '{}'/*) ;;\n  *) exit 0 ;;\nesac\n: > '{}'\n{}\n", workspace,
            hook_mark().string(), hook_.action);
        std::filesystem::permissions(file, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }

    std::filesystem::path hook_mark() const { return dir_ / "hook-ran"; }

    bool hook_ran() const { return hook_.kind != HookKind::None && std::filesystem::exists(hook_mark()); }

    // Whether the event is one that must leave nothing committed: a commit of the user's or another writer's
    // that moved the target, or a rebase of the target the user started.
    bool event_demands_refusal() const {
        if (!event_.happened || event_.exit_code != 0) return false;
        return event_.kind == EventKind::UserCommits || event_.kind == EventKind::WriterMoves || rebases(event_.kind);
    }

    bool refused_for_the_event(const std::string& message) const {
        if (!event_demands_refusal()) return false;
        if (event_.kind == EventKind::UserRebasesUpdatingRefs) {
            const auto sentence = [](const std::filesystem::path& folder) {
                return fmt::format(
                    "target is to be updated by the rebase under way in {} (git rebase --update-refs), so nothing was "
                    "committed to it. Continue the rebase there (git rebase --continue) or abort it (git rebase "
                    "--abort), then compare and deploy again.",
                    folder.string());
            };
            return message == sentence(event_.rebasing) ||
                   message == sentence(std::filesystem::weakly_canonical(event_.rebasing));
        }
        if (rebases(event_.kind)) {
            const auto sentence = [](const std::filesystem::path& folder) {
                return fmt::format(
                    "target is being rebased in {}, so nothing was committed to it. Continue the rebase there (git "
                    "rebase --continue) or abort it (git rebase --abort), then compare and deploy again.",
                    folder.string());
            };
            return message == sentence(event_.rebasing) ||
                   message == sentence(std::filesystem::weakly_canonical(event_.rebasing));
        }
        return message == "target changed while this deploy was writing; nothing was committed to it. Compare again.";
    }

    // Whether the commit made after the compare changed a place the deploy reads: the project file, a
    // .forceignore, a file of a deployed component wherever either side of that commit keeps it, a labels
    // document when a label is deployed, a file in the folder of a deployed object (or of a deployed field's
    // object), or a deployed permission document.
    bool later_touches_a_place_read(const std::vector<domain::ComponentDifference>& rows) const {
        const Tree& before = generated_.target;
        const Tree& later = *generated_.later;
        std::set<std::string> changed;
        for (const auto& [path, content] : before) {
            const auto now = later.find(path);
            if (now == later.end() || now->second != content) changed.insert(path);
        }
        for (const auto& [path, content] : later) {
            if (!before.contains(path)) changed.insert(path);
        }
        std::set<Key> keys;
        std::set<std::string> objects;
        bool labels = false;
        for (const auto& row : rows) {
            const Key key{kind_of(row), row.source.key.name};
            keys.insert(key);
            labels = labels || key.kind == Kind::Label;
            if (key.kind == Kind::Object || key.kind == Kind::Field)
                objects.insert(key.name.substr(0, key.name.find('.')));
        }
        std::set<std::string> read;
        for (const Tree* tree : {&before, &later}) {
            for (const auto& [key, places] : all_components(*tree, generated_.project)) {
                if (!keys.contains(key)) continue;
                for (const Place& place : places) {
                    if (key.kind == Kind::Label) read.insert(place.location);
                    for (const std::string& file : files_of(key, place)) read.insert(file);
                }
            }
        }
        for (const Permission& permission : permissions_) {
            read.insert("/" + permission_file(permission.kind, permission.name));
        }
        return std::ranges::any_of(changed, [&](const std::string& path) {
            const std::string name = path.substr(path.rfind('/') + 1);
            if (path == "sfdx-project.json" || name == kForceIgnore || read.contains(path)) return true;
            if (labels && path.ends_with(".labels-meta.xml")) return true;
            if (read.contains("/" + name) &&
                (path.find("/profiles/") != std::string::npos || path.find("/permissionsets/") != std::string::npos)) {
                return true;
            }
            return std::ranges::any_of(objects, [&](const std::string& object) {
                return path.find("/objects/" + object + "/") != std::string::npos;
            });
        });
    }

    // After every seed in place, and every seed whose user checked the target out: git status shows
    // exactly the user's own changes, and every file of the working tree is what a fresh checkout of HEAD
    // writes (the user's own files aside).
    void check_working_tree(const testing::GitRepo& repo,
                            const std::expected<deployment::git_deploy::GitDeploySummary, GitError>& summary) {
        const bool checked_out =
            event_.kind == EventKind::UserChecksOutTarget && event_.happened && event_.exit_code == 0;
        if (!generated_.in_place && !checked_out) return;
        std::map<std::string, std::string> want;
        if (generated_.in_place) {
            const bool staged = event_.kind == EventKind::UserStages && event_.happened && event_.exit_code == 0;
            const bool committed = event_.kind == EventKind::UserCommits && event_.happened && event_.exit_code == 0;
            if (!committed) want[std::string(kReadme)] = staged ? "M " : " M";
            want[std::string(kUserFile)] = "??";
            if (staged_file_) want[*staged_file_] = staged_intent_ ? " A" : "A ";
            if (generated_.dirty_attributes) {
                const std::string head(text::trim(repo.git({"rev-parse", "HEAD"})));
                const bool tracked =
                    !text::trim(repo.git({"ls-tree", "--name-only", head, "--", std::string(kAttributes)})).empty();
                want[std::string(kAttributes)] = tracked ? " M" : "??";
            }
        }
        const std::string head(text::trim(repo.git({"rev-parse", "HEAD"})));
        const FreshCheckout checkout = fresh_checkout(repo.path(), head, dir_ / "fresh");
        // A file git calls modified right after its own checkout writes it, it calls so here too.
        for (const std::string& path : checkout.modified) {
            if (want.try_emplace(path, " M").second)
                covered_.insert("keeps a file git calls modified once checked out");
        }
        std::filesystem::path index(text::trim(repo.git({"rev-parse", "--git-path", "index"})));
        make_git_read_every_file(index.is_absolute() ? index : repo.path() / index);
        std::map<std::string, std::string> status;
        for (const std::string& entry :
             split(repo.git({"status", "--porcelain=v1", "-z", "--untracked-files=all"}), '\0')) {
            if (entry.size() > 3) status[entry.substr(3)] = entry.substr(0, 2);
        }
        const auto shown = [](const std::map<std::string, std::string>& lines) {
            Texts out;
            for (const auto& [path, letters] : lines) out.push_back(fmt::format("{:?} {}", letters, path));
            return fmt::format("[{}]", fmt::join(out, ", "));
        };
        if (status != want) {
            found("deploy: git status shows more or less than the user's own changes",
                  fmt::format("{}, the user's own: {}{}", shown(status), shown(want),
                              summary ? "" : " (refused: " + summary.error().message() + ")"));
        }
        const Tree& fresh = checkout.files;
        const Tree disk = files_of_folder(repo.path());
        std::set<std::string> paths;
        for (const auto& [path, content] : fresh) paths.insert(path);
        for (const auto& [path, content] : disk) paths.insert(path);
        for (const std::string& path : paths) {
            if (generated_.in_place && (path == kReadme || path == kUserFile || path == hidden_file_ ||
                                        path == staged_file_ || (generated_.dirty_attributes && path == kAttributes))) {
                continue;
            }
            // The hook manager's folder is the user's own, which git ignores.
            if (hook_.manager && path.starts_with(kManagerHooks)) continue;
            const auto a = fresh.find(path);
            const auto b = disk.find(path);
            if (a == fresh.end() || b == disk.end() || a->second != b->second) {
                found("deploy: a file of the working tree is not what a fresh checkout of HEAD writes",
                      fmt::format("{} ({})", path,
                                  a == fresh.end() ? "not in HEAD"
                                  : b == disk.end()
                                      ? "missing on disk"
                                      : fmt::format("{:?} on disk, {:?} checked out", b->second, a->second)));
            }
        }
    }

    static bool writes_nothing(const Key& key, const Expected& want, const SideView& tip) {
        if (want.fails || !want.variants.empty() || !want.twin.empty() || !want.respelled.empty()) return true;
        if (key.kind == Kind::Label) {
            const auto kept = tip.seen.find(key);
            return kept != tip.seen.end() && kept->second.size() == 1 &&
                   kept->second.front().files.at("") == want.block;
        }
        return std::ranges::all_of(want.after, [&](const auto& entry) {
            const auto held = tip.tree.find(entry.first);
            return entry.second ? held != tip.tree.end() && held->second == *entry.second : held == tip.tree.end();
        });
    }

    void check_written(const Key& key, const Expected& want, const Tree& after, const Components& after_seen) {
        if (key.kind == Kind::Label) {
            const auto kept = after_seen.find(key);
            if (kept == after_seen.end()) {
                found("deploy: a deployed component is not in the tip", key.text());
                return;
            }
            if (kept->second.front().files.at("") != want.block) {
                found("deploy: a deployed component differs from the source's", key.text());
            }
            if (kept->second.front().location != want.location) {
                found(
                    "deploy: a deployed label is not in its expected document",
                    fmt::format("{} in {}, expected in {}", key.text(), kept->second.front().location, want.location));
            }
            return;
        }
        Texts wrong;
        for (const auto& [path, content] : want.after) {
            const auto now = after.find(path);
            const bool same = content ? now != after.end() && now->second == *content : now == after.end();
            if (!same) {
                wrong.push_back(fmt::format("{} ({})", path,
                                            !content ? "must be absent"
                                            : now == after.end()
                                                ? "missing"
                                                : fmt::format("{:?}, the source's {:?}", now->second, *content)));
            }
        }
        if (!wrong.empty()) {
            found("deploy: a deployed component differs from the source's",
                  fmt::format("{} at {}: {}", key.text(), want.location, fmt::join(wrong, ", ")));
        }
    }

    // Every change the later commit made is still in the tip.
    void check_not_undone(const Tree& after, const Components& after_seen) {
        const Tree& before = generated_.target;
        const Tree& later = *generated_.later;
        std::set<std::string> paths;
        for (const auto& [path, content] : before) {
            if (!later.contains(path) || later.at(path) != content) paths.insert(path);
        }
        for (const auto& [path, content] : later) {
            if (!before.contains(path)) paths.insert(path);
        }
        for (const std::string& path : paths) {
            const auto now = after.find(path);
            const auto then = later.find(path);
            const bool same =
                (now == after.end()) == (then == later.end()) && (now == after.end() || now->second == then->second);
            if (!same && !path.ends_with(".labels-meta.xml")) found("deploy: a later commit was undone", path);
        }
        const Project& project = generated_.project;
        const Exclusions before_rules(before, project.directories, oracle_);
        const Exclusions later_rules(later, project.directories, oracle_);
        const Components before_seen = visible(before, before_rules);
        const Components later_seen = visible(later, later_rules);
        std::set<Key> keys;
        for (const auto& [key, places] : before_seen) keys.insert(key);
        for (const auto& [key, places] : later_seen) keys.insert(key);
        for (const Key& key : keys) {
            const auto b = before_seen.find(key);
            const auto l = later_seen.find(key);
            const std::vector<Place> none;
            const auto& was = b == before_seen.end() ? none : b->second;
            const auto& became = l == later_seen.end() ? none : l->second;
            if (was == became) continue;
            const auto a = after_seen.find(key);
            const auto& is = a == after_seen.end() ? none : a->second;
            if (is != became) {
                Texts where;
                for (const Place& place : is) where.push_back(place.location);
                Texts meant;
                for (const Place& place : became) meant.push_back(place.location);
                found("deploy: a later commit was undone",
                      fmt::format("{}: now [{}], the later commit left [{}]", key.text(), fmt::join(where, ", "),
                                  fmt::join(meant, ", ")));
            }
        }
    }

    static Kind kind_of_type(MetadataType type) {
        for (const Kind kind : {Kind::Class, Kind::Bundle, Kind::Object, Kind::Field, Kind::Label}) {
            if (type_of(kind) == type) return kind;
        }
        return Kind::Class;
    }
    static Kind kind_of(const domain::ComponentDifference& row) { return kind_of_type(row.source.key.metadata_type); }

    std::uint64_t seed_;
    std::filesystem::path dir_;
    IgnoreOracle& oracle_;
    Generated generated_;
    Texts notes_;
    // The container screen's choices, and the permission documents the deploy was given.
    std::vector<domain::FlsContainerChoice> choices_;
    std::vector<Permission> permissions_;
    // The permission row the deploy carries beside its documents, if any.
    std::optional<Permission> permission_row_;
    // The deploy's new row beside the target's unread submodule inside a submodule, with the sentence it must fail
    // with.
    struct BesideRow {
        std::string name;
        std::string sentence;
    };
    std::optional<BesideRow> beside_row_;
    // The untracked file the user left beside a tracked one of another letter case, if any.
    std::optional<std::string> hidden_file_;
    // The file the user staged in the folder of a bundle the deploy writes, if any, and whether as an
    // intent-to-add entry.
    std::optional<std::string> staged_file_;
    bool staged_intent_ = false;
    // The chosen containers and each side's documents of them, as the ports read them.
    struct DocumentsRead {
        std::vector<std::pair<domain::FlsContainerKind, std::string>> asked;
        std::map<std::pair<domain::FlsContainerKind, std::string>, std::string> source;
        std::map<std::pair<domain::FlsContainerKind, std::string>, std::string> target;
    } read_;
    // The failure of each deployed row another row spells in another letter case.
    std::map<Key, std::string> twins_;
    // Each side as the compare can read it (readable_view), the commit a submodule drawn records, and what lay
    // outside the repository before the compare.
    Tree source_read_;
    Tree target_read_;
    // The commit each side's gitlink records, by side (true: the source) and path.
    std::map<std::pair<bool, std::string>, std::string> gitlink_commits_;
    Tree outside_before_;
    // The link only in the working tree of the branch checked out, and where its folder's files went.
    struct WorkingLink {
        std::string path;
        std::filesystem::path moved;
    };
    std::optional<WorkingLink> working_link_;
    std::vector<Finding> findings_;
    std::set<std::string> covered_;
    Event event_;
    Hook hook_;
    ContainerDocuments documents_ = metadata_container_documents();
    domain::NeverCancelled never_;
};

class GitBranchPropertyTest : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
    }
};

// Every seed of the shard: every component the source keeps has its row with the change the oracle sees,
// and no other row is there; after the deploy each deployed component equals the source's where the
// target keeps it, once, and nothing else changed; nothing the target's .forceignore excludes is written
// or removed, and a row (or permission document) that would write there fails with its sentence, as a
// row (or permission document) the target keeps under another letter case, or that another of the
// deploy spells so, does with its own; nothing is written beside a name that differs from it only in
// letter case; a commit made after the compare is never undone; no process, git's children included, opens,
// lists or changes anything outside the repository (access and modification times of everything there, set far
// in the past before the compare and before the deploy; a file system that records no access times fails under
// CI).
TEST_P(GitBranchPropertyTest, GeneratedProjectsCompareAndDeployAsGitSays) {
    testing::TempDir scratch;
    IgnoreOracle oracle(scratch.path());
    std::map<std::string, std::size_t> tally;
    const auto chosen = testing::property_seeds(GetParam(), kShards, kSeeds);
    if (!chosen.elsewhere.empty()) GTEST_SKIP() << chosen.elsewhere;
    for (const std::size_t seed : chosen.seeds) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        testing::TempDir dir;
        SeedRun run(seed, dir.path(), oracle);
        const std::vector<Finding> findings = run.run();
        for (const std::string& what : run.covered()) ++tally[what];
        if (findings.empty()) continue;
        std::string text;
        for (const Finding& finding : findings) text += fmt::format("  [{}] {}\n", finding.invariant, finding.detail);
        ADD_FAILURE() << fmt::format("seed {}:\n{}the generated project:\n{}", seed, text,
                                     fmt::join(run.notes(), "\n"));
    }
    std::string shown;
    for (const auto& [what, seeds] : tally) shown += fmt::format("  {}: {} seed(s)\n", what, seeds);
    fmt::print("What the shard's seeds put to the test:\n{}", shown);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GitBranchPropertyTest, ::testing::Range<std::size_t>(0, kShards));

}  // namespace
}  // namespace ambrel::git::test
