// Branches in the shapes teams keep them, compared (and deployed where a deploy is theirs to judge) branch to
// branch through ambrel-server and the pinned JSON-RPC client, on both roads: a package directory a Mac
// wrote decomposed (NFD) with a bundle file renamed to its decomposed name, an object's folder and a labels
// document kept as symbolic links in either branch, a package directory in a submodule, a submodule's path
// one branch keeps as a link to a repository elsewhere, a submodule inside a package directory, and a package
// directory the branches lack. What a branch holds is compared, or said, never left out without a word; nothing
// outside the repository is read or written, and no component gets a second copy.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace bj = boost::json;

constexpr std::string_view kShapeFeature = "feature";
constexpr std::string_view kShapeNamespace = "xmlns=\"http://soap.sforce.com/2006/04/metadata\"";
constexpr std::string_view kShapeHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

std::string shapes_project(const std::vector<std::string>& directories) {
    std::string text = "{\n  \"packageDirectories\": [";
    for (std::size_t k = 0; k < directories.size(); ++k) {
        text += (k == 0 ? "{ \"path\": \"" : ", { \"path\": \"") + directories[k] + "\"" +
                (k == 0 ? ", \"default\": true }" : " }");
    }
    return text + "],\n  \"sourceApiVersion\": \"64.0\"\n}\n";
}

void put_shape_class(const GitRepo& repo, const std::string& folder, const std::string& name, std::string_view body) {
    repo.write(folder + name + ".cls", "public class " + name + " { /* " + std::string(body) + " */ }\n");
    repo.write(folder + name + ".cls-meta.xml", kSidecar);
}

std::string hello_labels(std::string_view value) {
    return std::string(kShapeHead) + "<CustomLabels " + std::string(kShapeNamespace) +
           ">\n    <labels>\n        <fullName>Hello</fullName>\n        <language>en_US</language>\n        "
           "<protected>false</protected>\n        <shortDescription>Hello</shortDescription>\n        <value>" +
           std::string(value) + "</value>\n    </labels>\n</CustomLabels>\n";
}

// The types compared, each with the names chosen of it, in the order they are opened.
using ShapeSelection = std::vector<std::pair<std::string, std::vector<std::string>>>;

// feature against main: each type opened in turn with the previous type's names chosen, the compare of the
// last; then, with `deploy`, the deploy of every deployable row.
bj::object shapes_script(const std::filesystem::path& repo, const ShapeSelection& types, bool deploy) {
    bj::array steps = steps_to_compare(git_endpoint(repo, kShapeFeature), git_endpoint(repo, kMain), types);
    if (deploy) {
        steps.push_back(
            step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}));
    }
    return {{"steps", std::move(steps)}};
}

// What a session showed: the review's rows ("Type:Name" -> change, and ": reason" when it has one), its
// warnings, and the deploy's results ("Type:Name" -> status, and ": message" when it failed).
struct ShapeShown {
    SessionOutput session;
    std::map<std::string, std::string> rows;
    std::vector<std::string> warnings;
    std::map<std::string, std::string> results;
};

ShapeShown run_shapes(const TempDir& root, const std::filesystem::path& repo, const ShapeSelection& types,
                      bool deploy) {
    ShapeShown shown{run_session(root.path(), shapes_script(repo, types, deploy)), {}, {}, {}};
    EXPECT_EQ(shown.session.exit_code, 0) << shown.session.out;
    if (const auto reviewing = shown.session.last_state("reviewing")) {
        shown.rows = review_rows(*reviewing);
        shown.warnings = review_warnings(*reviewing);
    }
    if (const auto results = shown.session.last_state("results")) {
        for (const auto& value : results->at("summary").at("fieldResults").as_array()) {
            const auto& row = value.as_object();
            const std::string status = text_of(row, "status");
            shown.results[text_of(row, "metadataType") + ":" + text_of(row, "name")] =
                status == "SUCCEEDED" ? status : status + ": " + text_of(row, "message");
        }
    }
    return shown;
}

// Which branch the repository has checked out while the server reads it: the source (read from its working
// tree, the target checked out nowhere) or the target (written in place).
const std::vector<std::string_view> kShapeCheckouts{kShapeFeature, kMain};

std::string shape_linked(const std::string& path, std::string_view branch) {
    return "NOT_COMPARABLE: " + path + " is a symbolic link in " + std::string(branch) +
           ", which the compare does not follow; keep the file itself there to compare it.";
}

// sfdx-project.json names äpp (composed, NFC) and gone-app; a Mac commit on feature moved the package
// directory to its decomposed spelling (NFD), changed the class K, added Fresh and renamed a bundle file to
// its decomposed name with the same bytes. The feature branch is read as the package directory's: K is
// UPDATE, Fresh ADD, the bundle NO_CHANGE, and both go into main's äpp; the package directory neither branch
// holds is said for each.
TEST(GitBranchShapes, APackageDirectoryAMacRespelledIsComparedAsItsComposedFolder) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string nfc = "\xC3\xA4pp";
    const std::string nfd = "a\xCC\x88pp";
    const std::string view_nfc =
        "\xC3\xBC"
        "bersicht.js";
    const std::string view_nfd =
        "u\xCC\x88"
        "bersicht.js";
    for (const std::string_view checked_out : kShapeCheckouts) {
        SCOPED_TRACE(checked_out);
        TempDir root;
        const GitRepo repo(root.path(), "mac");
        repo.write("sfdx-project.json", shapes_project({nfc, "gone-app"}));
        put_shape_class(repo, nfc + "/main/default/classes/", "K", "kept");
        repo.write(nfc + "/main/default/lwc/card/card.js", "export default class Card {}\n");
        repo.write(nfc + "/main/default/lwc/card/card.js-meta.xml", kBundleMeta);
        repo.write(nfc + "/main/default/lwc/card/" + view_nfc, "export const view = 1;\n");
        repo.commit_all("Main");
        repo.git({"branch", "-M", std::string(kMain)});
        repo.git({"checkout", "-q", "-b", std::string(kShapeFeature)});
        repo.git({"mv", nfc, nfd});
        repo.git({"mv", nfd + "/main/default/lwc/card/" + view_nfc, nfd + "/main/default/lwc/card/" + view_nfd});
        put_shape_class(repo, nfd + "/main/default/classes/", "K", "changed");
        put_shape_class(repo, nfd + "/main/default/classes/", "Fresh", "fresh");
        repo.commit_all("On a Mac");
        repo.git({"checkout", "-q", std::string(checked_out)});
        const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

        const ShapeShown shown = run_shapes(
            root, repo.path(), {{"LightningComponentBundle", {"card"}}, {"ApexClass", {"K", "Fresh"}}}, true);
        EXPECT_EQ(shown.rows, (std::map<std::string, std::string>{{"ApexClass:Fresh", "ADD"},
                                                                  {"ApexClass:K", "UPDATE"},
                                                                  {"LightningComponentBundle:card", "NO_CHANGE"}}))
            << shown.session.out;
        for (const std::string_view branch : {kShapeFeature, kMain}) {
            EXPECT_NE(std::ranges::find(shown.warnings,
                                        std::string(branch) +
                                            " does not hold the package directory gone-app that its sfdx-project.json "
                                            "lists, so nothing of it is compared; the Salesforce CLI refuses such a "
                                            "project."),
                      shown.warnings.end())
                << shown.session.out;
        }
        EXPECT_EQ(shown.results,
                  (std::map<std::string, std::string>{{"ApexClass:Fresh", "SUCCEEDED"}, {"ApexClass:K", "SUCCEEDED"}}))
            << shown.session.out;
        const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
        EXPECT_EQ(lines(repo.git({"-c", "core.quotePath=false", "diff", "--name-only", before, after})),
                  (std::vector<std::string>{nfc + "/main/default/classes/Fresh.cls",
                                            nfc + "/main/default/classes/Fresh.cls-meta.xml",
                                            nfc + "/main/default/classes/K.cls"}));
    }
}

// An object's folder and a labels document kept as symbolic links, by the source or by the target: the object,
// each field the other branch gives and the label cannot be compared, naming the link, on both roads, and the
// new class beside them goes in.
TEST(GitBranchShapes, AnObjectFolderOrALabelsDocumentKeptAsALinkIsNotComparable) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string objects = "force-app/main/default/objects/";
    const std::string labels = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
    const std::string object = std::string(kShapeHead) + "<CustomObject " + std::string(kShapeNamespace) +
                               ">\n    <label>Thing</label>\n    <pluralLabel>Things</pluralLabel>\n</CustomObject>\n";
    const std::string field = std::string(kShapeHead) + "<CustomField " + std::string(kShapeNamespace) +
                              ">\n    <fullName>Size__c</fullName>\n    <label>Size</label>\n    <length>80</length>\n"
                              "    <type>Text</type>\n</CustomField>\n";
    // The object and the labels as files, or as links to copies kept elsewhere in the branch.
    const auto keep = [&](const GitRepo& repo, bool as_links, std::string_view value) {
        std::filesystem::remove_all(repo.path() / (objects + "Thing__c"));
        std::filesystem::remove(repo.path() / labels);
        const std::string folder = as_links ? "linked/Thing__c/" : objects + "Thing__c/";
        repo.write(folder + "Thing__c.object-meta.xml", object);
        repo.write(folder + "fields/Size__c.field-meta.xml", field);
        repo.write(as_links ? "linked/labels.xml" : labels, hello_labels(value));
        if (as_links) {
            std::filesystem::create_directories(repo.path() / objects);
            std::filesystem::create_directory_symlink("../../../../linked/Thing__c",
                                                      repo.path() / (objects + "Thing__c"));
            std::filesystem::create_directories((repo.path() / labels).parent_path());
            std::filesystem::create_symlink("../../../../linked/labels.xml", repo.path() / labels);
        }
    };
    // Choosing the object's fields chooses the object too.
    const ShapeSelection selection{{"CustomField", {"Thing__c"}}, {"CustomLabel", {"Hello"}}, {"ApexClass", {"Fresh"}}};
    for (const bool source_links : {true, false}) {
        for (const std::string_view checked_out : kShapeCheckouts) {
            SCOPED_TRACE(std::string(source_links ? "the source keeps the links, " : "the target keeps the links, ") +
                         std::string(checked_out));
            TempDir root;
            const GitRepo repo(root.path(), "links");
            repo.write("sfdx-project.json", shapes_project({"force-app"}));
            put_shape_class(repo, kClasses, "Kept", "kept");
            keep(repo, !source_links, "main");
            repo.commit_all("Main");
            repo.git({"branch", "-M", std::string(kMain)});
            repo.git({"checkout", "-q", "-b", std::string(kShapeFeature)});
            keep(repo, source_links, "feature");
            put_shape_class(repo, kClasses, "Fresh", "fresh");
            repo.commit_all("Feature");
            repo.git({"checkout", "-q", std::string(checked_out)});

            const ShapeShown shown = run_shapes(root, repo.path(), selection, true);
            const std::string_view holder = source_links ? kShapeFeature : kMain;
            EXPECT_EQ(shown.rows, (std::map<std::string, std::string>{
                                      {"ApexClass:Fresh", "ADD"},
                                      {"CustomField:Thing__c.Size__c", shape_linked(objects + "Thing__c", holder)},
                                      {"CustomLabel:Hello", shape_linked(labels, holder)},
                                      {"CustomObject:Thing__c", shape_linked(objects + "Thing__c", holder)}}))
                << shown.session.out;
            EXPECT_EQ(shown.results, (std::map<std::string, std::string>{{"ApexClass:Fresh", "SUCCEEDED"}}))
                << shown.session.out;
        }
    }
}

// A package directory in a submodule (vendor/lib/force-app, the submodule at vendor/lib) is read from the
// submodule's repository at the commit each branch records, as the CLI reading the working tree sees it:
// the class feature changed there is UPDATE, on both roads.
TEST(GitBranchShapes, APackageDirectoryInASubmoduleIsCompared) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string_view checked_out : kShapeCheckouts) {
        SCOPED_TRACE(checked_out);
        TempDir root;
        const GitRepo lib(root.path(), "lib");
        put_shape_class(lib, kClasses, "S", "one");
        lib.commit_all("one");
        const GitRepo repo(root.path(), "super");
        repo.write("sfdx-project.json", shapes_project({"force-app", "vendor/lib/force-app"}));
        put_shape_class(repo, kClasses, "Own", "own");
        repo.commit_all("Own");
        repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "vendor/lib"});
        repo.commit_all("Main");
        repo.git({"branch", "-M", std::string(kMain)});
        repo.git({"checkout", "-q", "-b", std::string(kShapeFeature)});
        put_shape_class(lib, kClasses, "S", "two");
        lib.commit_all("two");
        run_git(repo.path() / "vendor/lib", {"-c", "protocol.file.allow=always", "pull", "-q"});
        repo.commit_all("Feature");
        repo.git({"checkout", "-q", std::string(checked_out)});
        repo.git({"submodule", "update", "-q"});

        const ShapeShown shown = run_shapes(root, repo.path(), {{"ApexClass", {"Own", "S"}}}, false);
        EXPECT_EQ(shown.rows,
                  (std::map<std::string, std::string>{{"ApexClass:Own", "NO_CHANGE"}, {"ApexClass:S", "UPDATE"}}))
            << shown.session.out;
        EXPECT_EQ(shown.warnings, (std::vector<std::string>{"Dependency discovery is unavailable for a git source."}))
            << shown.session.out;
    }
}

// The files of `folder` and the commit it has checked out, to tell that nothing changed there.
std::string folder_state(const GitRepo& folder) {
    return folder.head() + "\n" + folder.git({"status", "--porcelain", "--untracked-files=all", "--ignored"});
}

// main keeps libs/shared, a package directory, as a committed symbolic link to a repository elsewhere on disk;
// feature records a gitlink there, at a commit only that repository holds. Nothing of that repository is read
// or committed, on both roads (main checked out in the folder named, or checked out nowhere while the branch
// there keeps the link too): its class cannot be compared, naming the submodule this repository cannot read,
// and the deploy commits the repository's own class alone.
TEST(GitBranchShapes, ALinkAtASubmodulesPathIsNeverFollowedOutOfTheRepository) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string_view checked_out : {kMain, std::string_view("other")}) {
        SCOPED_TRACE(checked_out);
        TempDir root;
        const GitRepo elsewhere(root.path(), "elsewhere");
        put_shape_class(elsewhere, "main/default/classes/", "Outside", "outside-only");
        const std::string outside = trimmed(elsewhere.commit_all("outside"));
        const GitRepo repo(root.path(), "super");
        repo.write("sfdx-project.json", shapes_project({"force-app", "libs/shared"}));
        put_shape_class(repo, kClasses, "Own", "own");
        std::filesystem::create_directories(repo.path() / "libs");
        std::filesystem::create_directory_symlink("../../elsewhere", repo.path() / "libs/shared");
        repo.commit_all("Main");
        repo.git({"branch", "-M", std::string(kMain)});
        repo.git({"checkout", "-q", "-b", std::string(kShapeFeature)});
        repo.git({"rm", "-q", "libs/shared"});
        repo.write(".gitmodules", "[submodule \"libs/shared\"]\n\tpath = libs/shared\n\turl = ../elsewhere\n");
        repo.git({"update-index", "--add", "--cacheinfo", "160000," + outside + ",libs/shared"});
        std::filesystem::create_directories(repo.path() / "libs/shared");
        put_shape_class(repo, kClasses, "Own", "changed");
        repo.commit_all("Feature");
        std::filesystem::remove(repo.path() / "libs/shared");
        repo.git({"checkout", "-q", "-f", "-B", std::string(checked_out), std::string(kMain)});
        ASSERT_TRUE(std::filesystem::is_symlink(repo.path() / "libs/shared"));
        const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));
        const std::string outside_before = folder_state(elsewhere);

        const ShapeShown shown = run_shapes(root, repo.path(), {{"ApexClass", {"Outside", "Own"}}}, true);
        EXPECT_EQ(shown.rows,
                  (std::map<std::string, std::string>{
                      {"ApexClass:Outside",
                       "NOT_COMPARABLE: feature keeps the package directory libs/shared in the submodule libs/shared, "
                       "at a commit (" +
                           outside +
                           ") that the repository does not hold, so the compare cannot read it; set the submodule up "
                           "(git submodule update --init -- libs/shared) or fetch that commit into it, and compare "
                           "again."},
                      {"ApexClass:Own", "UPDATE"}}))
            << shown.session.out;
        EXPECT_EQ(shown.session.out.find("outside-only"), std::string::npos) << shown.session.out;
        EXPECT_EQ(shown.results, (std::map<std::string, std::string>{{"ApexClass:Own", "SUCCEEDED"}}))
            << shown.session.out;
        const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
        EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                  (std::vector<std::string>{kClasses + "Own.cls"}));
        EXPECT_EQ(folder_state(elsewhere), outside_before);
        EXPECT_TRUE(std::filesystem::is_symlink(repo.path() / "libs/shared"));
    }
}

// force-app/vendor is a submodule inside the package directory, and a class it keeps changes between the
// branches: the compare reads it from the submodule's repository (UPDATE), and the deploy never writes it a
// second copy below the branch's own folders: its row fails naming the submodule, and the repository's own
// class is committed, on both roads.
TEST(GitBranchShapes, ASubmoduleInAPackageDirectoryGetsNoSecondCopy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const std::string_view checked_out : kShapeCheckouts) {
        SCOPED_TRACE(checked_out);
        TempDir root;
        const GitRepo vendor(root.path(), "vendor");
        put_shape_class(vendor, "classes/", "VendorUtil", "one");
        vendor.commit_all("one");
        const GitRepo repo(root.path(), "super");
        repo.write("sfdx-project.json", shapes_project({"force-app"}));
        put_shape_class(repo, kClasses, "Own", "own");
        repo.commit_all("Own");
        repo.git(
            {"-c", "protocol.file.allow=always", "submodule", "add", "-q", vendor.path().string(), "force-app/vendor"});
        repo.commit_all("Main");
        repo.git({"branch", "-M", std::string(kMain)});
        repo.git({"checkout", "-q", "-b", std::string(kShapeFeature)});
        put_shape_class(vendor, "classes/", "VendorUtil", "two");
        vendor.commit_all("two");
        run_git(repo.path() / "force-app/vendor", {"-c", "protocol.file.allow=always", "pull", "-q"});
        put_shape_class(repo, kClasses, "Own", "changed");
        repo.commit_all("Feature");
        repo.git({"checkout", "-q", std::string(checked_out)});
        repo.git({"submodule", "update", "-q"});
        const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

        const ShapeShown shown = run_shapes(root, repo.path(), {{"ApexClass", {"Own", "VendorUtil"}}}, true);
        EXPECT_EQ(shown.rows,
                  (std::map<std::string, std::string>{{"ApexClass:Own", "UPDATE"}, {"ApexClass:VendorUtil", "UPDATE"}}))
            << shown.session.out;
        EXPECT_EQ(shown.results,
                  (std::map<std::string, std::string>{
                      {"ApexClass:Own", "SUCCEEDED"},
                      {"ApexClass:VendorUtil",
                       "FAILED: ApexClass VendorUtil would be written to "
                       "force-app/vendor/classes/VendorUtil.cls-meta.xml, which lies in the submodule force-app/vendor "
                       "of main; a deploy does not write into a submodule: deploy it to that submodule's own "
                       "repository. Nothing was written for it."}}))
            << shown.session.out;
        const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
        EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                  (std::vector<std::string>{kClasses + "Own.cls"}));
        EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", std::string(kMain), "--", kClasses}),
                  kClasses + "Own.cls\n" + kClasses + "Own.cls-meta.xml\n");
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
