// What a branch keeps one level further than its own files, compared and deployed branch to branch through
// ambrel-server and the pinned JSON-RPC client, on both roads (the target checked out and written in place, or
// the source checked out and read from its working tree while the commit is made in a temporary worktree): a
// submodule inside a submodule inside a package directory is read from its own repository and never gets a
// second copy, and a symbolic link the user made in the checked-out working tree where git records a folder
// is named, while no process of the server, git's children included, opens anything behind it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/access_times.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace bj = boost::json;

// The last package.xml import's summary the session published, if any.
std::optional<bj::object> import_summary(const SessionOutput& session) {
    std::optional<bj::object> summary;
    for (const auto& state : session.states()) {
        if (const auto* found = state.if_contains("importSummary"); found != nullptr && found->is_object()) {
            summary = found->as_object();
        }
    }
    return summary;
}

// A text field's document.
std::string field(std::string_view name) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomField "
           "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <fullName>" +
           std::string(name) + "</fullName>\n    <label>" + std::string(name) +
           "</label>\n    <length>80</length>\n    <type>Text</type>\n</CustomField>\n";
}

// The object Acct__c in `folder` (its object's folder, ending in a slash): its definition, the field A__c and the
// validation rule Check.
void put_account(const GitRepo& repo, const std::string& folder) {
    repo.write(folder + "Acct__c.object-meta.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomObject "
               "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <label>Acct</label>\n"
               "    <pluralLabel>Accts</pluralLabel>\n</CustomObject>\n");
    repo.write(folder + "fields/A__c.field-meta.xml", field("A__c"));
    repo.write(folder + "validationRules/Check.validationRule-meta.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ValidationRule "
               "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    <fullName>Check</fullName>\n"
               "    <active>true</active>\n    <errorConditionFormula>false</errorConditionFormula>\n"
               "    <errorMessage>No.</errorMessage>\n</ValidationRule>\n");
}

constexpr std::string_view kNestedFeature = "feature";

// The row of a component the feature branch may keep behind the link at `link`.
std::string behind_link_row(std::string_view link) {
    return "NOT_COMPARABLE: " + std::string(link) + " is a symbolic link in " + std::string(kNestedFeature) +
           ", which the compare does not follow; keep the file itself there to compare it.";
}
constexpr std::string_view kNestedAllowFile = "protocol.file.allow=always";
const std::string kNestedLwc = "force-app/main/default/lwc/";

void put_nested_class(const GitRepo& repo, const std::string& folder, const std::string& name, std::string_view body) {
    repo.write(folder + name + ".cls", "public class " + name + " { /* " + std::string(body) + " */ }\n");
    repo.write(folder + name + ".cls-meta.xml", kSidecar);
}

void put_nested_bundle(const GitRepo& repo, const std::string& folder, const std::string& name, std::string_view body) {
    repo.write(folder + name + "/" + name + ".js", "export default class Card { /* " + std::string(body) + " */ }\n");
    repo.write(folder + name + "/" + name + ".js-meta.xml", kBundleMeta);
}

// The two roads: the branch checked out while the server runs, and whether the target is written in place.
struct NestedRoad {
    std::string_view checked_out;
    bool in_place = false;
};
const std::vector<NestedRoad> kNestedRoads{{kMain, true}, {kNestedFeature, false}};

// What a session showed: the review's rows ("Type:Name" -> change, and ": reason" when it has one), its
// warnings, and the deploy's results ("Type:Name" -> status, and ": message" when it failed).
struct NestedShown {
    SessionOutput session;
    std::map<std::string, std::string> rows;
    std::vector<std::string> warnings;
    std::map<std::string, std::string> results;
    // The error screen's message and details, where the deploy ended there.
    std::string error;
};

// feature against main, the checked-out one of them read from its working tree: each type opened in turn, the
// compare of the chosen names and the deploy of every deployable row.
NestedShown nested_compare_and_deploy(const TempDir& root, const std::filesystem::path& repo, const NestedRoad& road,
                                      const std::vector<std::pair<std::string, std::vector<std::string>>>& types) {
    bj::array steps = steps_to_compare(git_endpoint(repo, kNestedFeature, road.checked_out == kNestedFeature),
                                       git_endpoint(repo, kMain, road.checked_out == kMain), types);
    steps.push_back(step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}));
    NestedShown shown{run_session(root.path(), {{"steps", std::move(steps)}}), {}, {}, {}, {}};
    EXPECT_EQ(shown.session.exit_code, 0) << shown.session.out;
    if (const auto reviewing = shown.session.last_state("reviewing")) {
        shown.rows = review_rows(*reviewing);
        shown.warnings = review_warnings(*reviewing);
    }
    if (const auto error = shown.session.last_state("error")) {
        shown.error = text_of(*error, "message") + " " + text_of(*error, "details");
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

// force-app/vendor is a submodule inside the package directory, and inner a submodule of it that keeps the
// class InnerUtil; feature records other commits of both, where InnerUtil changed. The compare reads InnerUtil
// from inner's own repository (UPDATE), and the deploy never writes it a second copy below the branch's own
// folders: its row fails naming the submodule it would be written into, and the repository's own class is
// committed alone, on both roads.
TEST(GitNestedWays, ASubmoduleInsideASubmoduleGetsNoSecondCopy) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const NestedRoad& road : kNestedRoads) {
        SCOPED_TRACE(road.checked_out);
        TempDir root;
        const GitRepo inner(root.path(), "inner");
        put_nested_class(inner, "classes/", "InnerUtil", "one");
        inner.commit_all("one");
        const GitRepo vendor(root.path(), "vendor");
        put_nested_class(vendor, "classes/", "VendorUtil", "one");
        vendor.git({"-c", std::string(kNestedAllowFile), "submodule", "add", "-q", inner.path().string(), "inner"});
        vendor.commit_all("vendor");
        const GitRepo repo(root.path(), "super");
        repo.write("sfdx-project.json", kProjectFile);
        put_nested_class(repo, kClasses, "Own", "own");
        repo.commit_all("Own");
        repo.git({"-c", std::string(kNestedAllowFile), "submodule", "add", "-q", vendor.path().string(),
                  "force-app/vendor"});
        repo.git({"-c", std::string(kNestedAllowFile), "submodule", "update", "-q", "--init", "--recursive"});
        repo.commit_all("Main");
        repo.git({"branch", "-M", std::string(kMain)});
        repo.git({"checkout", "-q", "-b", std::string(kNestedFeature)});
        put_nested_class(inner, "classes/", "InnerUtil", "two");
        inner.commit_all("two");
        const std::filesystem::path vendored = repo.path() / "force-app/vendor";
        run_git(vendored / "inner", {"-c", std::string(kNestedAllowFile), "pull", "-q", "origin", inner.branch()});
        run_git(vendored,
                {"-c", "user.name=Vendor", "-c", "user.email=vendor@example.com", "commit", "-q", "-am", "inner two"});
        put_nested_class(repo, kClasses, "Own", "changed");
        repo.commit_all("Feature");
        repo.git({"checkout", "-q", std::string(road.checked_out)});
        repo.git({"-c", std::string(kNestedAllowFile), "submodule", "update", "-q", "--init", "--recursive"});
        const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

        const NestedShown shown =
            nested_compare_and_deploy(root, repo.path(), road, {{"ApexClass", {"InnerUtil", "Own"}}});
        EXPECT_EQ(shown.rows,
                  (std::map<std::string, std::string>{{"ApexClass:InnerUtil", "UPDATE"}, {"ApexClass:Own", "UPDATE"}}))
            << shown.session.out;
        EXPECT_EQ(shown.results,
                  (std::map<std::string, std::string>{
                      {"ApexClass:InnerUtil",
                       "FAILED: ApexClass InnerUtil would be written to "
                       "force-app/vendor/inner/classes/InnerUtil.cls-meta.xml, which lies in the submodule "
                       "force-app/vendor of main; a deploy does not write into a submodule: deploy it to that "
                       "submodule's own repository. Nothing was written for it."},
                      {"ApexClass:Own", "SUCCEEDED"}}))
            << shown.session.out;
        const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
        EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                  (std::vector<std::string>{kClasses + "Own.cls"}));
        EXPECT_EQ(repo.git({"ls-tree", "-r", "--name-only", std::string(kMain), "--", kClasses}),
                  kClasses + "Own.cls\n" + kClasses + "Own.cls-meta.xml\n");
    }
}

// The user moved a folder of the checked-out branch out of the repository and left a symbolic link in its place,
// which git does not record: the index still holds the folder's files. That folder is the Lightning web
// components' type folder, or a folder above a second package directory (libs, of libs/pkg). The bundle behind
// the link is not compared, naming the link; the classes beside it are compared; and no process of the server, git
// included, reads or lists anything behind the link, nor changes it, on both roads. Read from the source's working
// tree, the classes are deployed; the target's working tree, which git would have to write its index for (and
// git writing an index reads a file behind such a link whose stat data match its entry), takes no commit while the
// link stands there, and says so.
TEST(GitNestedWays, ALinkOnlyInTheWorkingTreeIsNamedAndNeverFollowed) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        // Where the bundle lies, and the folder on its way the user links.
        std::string bundles;
        std::string link;
    };
    const Case cases[] = {{"the type folder", kNestedLwc, "force-app/main/default/lwc"},
                          {"a folder above a package directory", "libs/pkg/main/default/lwc/", "libs"}};
    for (const Case& shape : cases) {
        for (const NestedRoad& road : kNestedRoads) {
            SCOPED_TRACE(shape.name + ", " + std::string(road.checked_out));
            TempDir root;
            const GitRepo repo(root.path(), "project");
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": "
                       "\"libs/pkg\" }],\n  \"sourceApiVersion\": \"64.0\"\n}\n");
            put_nested_class(repo, kClasses, "Kept", "main");
            put_nested_bundle(repo, shape.bundles, "card", "main");
            repo.commit_all("Main");
            repo.git({"branch", "-M", std::string(kMain)});
            repo.git({"checkout", "-q", "-b", std::string(kNestedFeature)});
            put_nested_class(repo, kClasses, "Kept", "feature");
            put_nested_class(repo, kClasses, "Added", "feature");
            put_nested_bundle(repo, shape.bundles, "card", "feature");
            repo.commit_all("Feature");
            repo.git({"checkout", "-q", std::string(road.checked_out)});
            // The same bytes outside, so that only reading them could tell them apart from the index's.
            const std::filesystem::path outside = root.path() / "outside";
            std::filesystem::create_directories(outside);
            std::filesystem::rename(repo.path() / shape.link, outside / "moved");
            std::filesystem::create_directory_symlink(outside / "moved", repo.path() / shape.link);
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));
            const UntouchedTree untouched(outside);
            AMBREL_REQUIRE_ACCESS_TIMES(untouched);

            const NestedShown shown = nested_compare_and_deploy(
                root, repo.path(), road, {{"LightningComponentBundle", {"card"}}, {"ApexClass", {"Added", "Kept"}}});
            EXPECT_EQ(untouched.touched(), std::vector<std::string>{}) << shown.session.out;
            EXPECT_EQ(shown.rows,
                      (std::map<std::string, std::string>{
                          {"ApexClass:Added", "ADD"},
                          {"ApexClass:Kept", "UPDATE"},
                          {"LightningComponentBundle:card",
                           "NOT_COMPARABLE: " + shape.link + " is a symbolic link in " + std::string(road.checked_out) +
                               ", which the compare does not follow; keep the file itself there to compare it."}}))
                << shown.session.out;
            const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
            if (road.in_place) {
                EXPECT_NE(shown.error.find("The working tree in " + repo.path().string() +
                                           " holds a symbolic link where git records a folder (" + shape.link +
                                           "), and git would read what lies behind it as the working tree takes the "
                                           "commit, so nothing was committed to main. Put the folder back there, or "
                                           "commit the link, and deploy again."),
                          std::string::npos)
                    << shown.session.out;
                EXPECT_EQ(after, before);
            } else {
                EXPECT_EQ(shown.results, (std::map<std::string, std::string>{{"ApexClass:Added", "SUCCEEDED"},
                                                                             {"ApexClass:Kept", "SUCCEEDED"}}))
                    << shown.session.out;
                EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                          (std::vector<std::string>{kClasses + "Added.cls", kClasses + "Added.cls-meta.xml",
                                                    kClasses + "Kept.cls"}));
            }
            EXPECT_TRUE(std::filesystem::is_symlink(repo.path() / shape.link));
        }
    }
}

// The members the selection screen listed of a type, in the last listing of it.
std::vector<std::string> listed_members(const SessionOutput& session, std::string_view type) {
    std::vector<std::string> names;
    for (const auto& state : session.states()) {
        if (text_of(state, "kind") != "selecting" || text_of(state, "currentType") != type) continue;
        names.clear();
        for (const auto& component : state.at("components").as_array()) {
            names.push_back(text_of(component.as_object(), "apiName"));
        }
    }
    return names;
}

// A monorepo's vendored package: sfdx-project.json lists force-app (the default) and vendor-pkg, which one branch
// keeps as a symbolic link to packages/vendor-pkg (a folder no package directory lists) and the other as a folder
// of its own holding the class Vendor. Vendor cannot be compared, naming the link, whichever branch keeps it; the
// link holds nothing else, so the new class Fresh in force-app is ADD and is committed, on both roads.
TEST(GitNestedWays, APackageDirectoryKeptAsALinkHoldsOnlyWhatLiesBehindIt) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string vendor = "vendor-pkg/main/default/classes/";
    const auto keep_vendor = [&](const GitRepo& repo, bool as_link, std::string_view body) {
        std::filesystem::remove_all(repo.path() / "vendor-pkg");
        if (as_link) {
            put_nested_class(repo, "packages/vendor-pkg/main/default/classes/", "Vendor", body);
            std::filesystem::create_directory_symlink("packages/vendor-pkg", repo.path() / "vendor-pkg");
        } else {
            put_nested_class(repo, vendor, "Vendor", body);
        }
    };
    for (const bool source_links : {false, true}) {
        for (const NestedRoad& road : kNestedRoads) {
            SCOPED_TRACE(std::string(source_links ? "the source keeps the link, " : "the target keeps the link, ") +
                         std::string(road.checked_out));
            TempDir root;
            const GitRepo repo(root.path(), "monorepo");
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": "
                       "\"vendor-pkg\" }],\n  \"sourceApiVersion\": \"64.0\"\n}\n");
            put_nested_class(repo, kClasses, "Kept", "main");
            keep_vendor(repo, !source_links, "main");
            repo.commit_all("Main");
            repo.git({"branch", "-M", std::string(kMain)});
            repo.git({"checkout", "-q", "-b", std::string(kNestedFeature)});
            keep_vendor(repo, source_links, "feature");
            put_nested_class(repo, kClasses, "Fresh", "feature");
            repo.commit_all("Feature");
            repo.git({"checkout", "-q", std::string(road.checked_out)});
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

            const NestedShown shown =
                nested_compare_and_deploy(root, repo.path(), road, {{"ApexClass", {"Fresh", "Kept", "Vendor"}}});
            // The target's link holds Vendor, which the source offers from its own folder; the source's link holds
            // the target's Vendor, which the source offers too.
            EXPECT_EQ(listed_members(shown.session, "ApexClass"), (std::vector<std::string>{"Fresh", "Kept", "Vendor"}))
                << shown.session.out;
            const std::string holder(source_links ? kNestedFeature : kMain);
            EXPECT_EQ(shown.rows,
                      (std::map<std::string, std::string>{
                          {"ApexClass:Fresh", "ADD"},
                          {"ApexClass:Kept", "NO_CHANGE"},
                          {"ApexClass:Vendor", "NOT_COMPARABLE: vendor-pkg is a symbolic link in " + holder +
                                                   ", which the compare does not follow; keep the file itself there "
                                                   "to compare it."}}))
                << shown.session.out;
            EXPECT_EQ(shown.results, (std::map<std::string, std::string>{{"ApexClass:Fresh", "SUCCEEDED"}}))
                << shown.session.out;
            const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
            EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                      (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
        }
    }
}

// The source keeps a folder on the way to its classes and labels, or its labels document, as a symbolic link to a
// copy elsewhere in the branch (no package directory lists it): its classes' type folder, main/default, the
// package directory itself, or the labels document. What the target keeps there is offered by the selection
// screen and by a package.xml import (never "not found in the source branch"), and its rows are NOT_COMPARABLE
// naming the link, on both roads; what the source reads as usual compares as usual.
TEST(GitNestedWays, WhatTheTargetKeepsBehindALinkOfTheSourceIsOfferedAndNotComparable) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string labels = "force-app/main/default/labels/CustomLabels.labels-meta.xml";
    const std::string labels_text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
        "    <labels>\n        <fullName>Hello</fullName>\n        <language>en_US</language>\n        "
        "<protected>false</protected>\n        <shortDescription>Hello</shortDescription>\n        <value>hi</value>\n"
        "    </labels>\n</CustomLabels>\n";
    const std::string manifest_text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
        "    <types>\n        <members>Gone</members>\n        <members>Kept</members>\n        "
        "<name>ApexClass</name>\n"
        "    </types>\n    <types>\n        <members>Hello</members>\n        <name>CustomLabel</name>\n    </types>\n"
        "    <version>64.0</version>\n</Package>\n";
    struct Case {
        // The link the source keeps, and whether the classes and the label lie behind it.
        std::string link;
        bool classes = false;
        bool label = false;
    };
    const Case cases[] = {{"force-app/main/default/classes", true, false},
                          {"force-app/main/default", true, true},
                          {"force-app", true, true},
                          {labels, false, true}};
    for (const Case& shape : cases) {
        for (const NestedRoad& road : kNestedRoads) {
            SCOPED_TRACE(shape.link + ", " + std::string(road.checked_out));
            TempDir root;
            const GitRepo repo(root.path(), "linked-source");
            repo.write("sfdx-project.json", kProjectFile);
            put_nested_class(repo, kClasses, "Gone", "main");
            put_nested_class(repo, kClasses, "Kept", "main");
            repo.write(labels, labels_text);
            repo.commit_all("Main");
            repo.git({"branch", "-M", std::string(kMain)});
            repo.git({"checkout", "-q", "-b", std::string(kNestedFeature)});
            // The same files, kept behind the link.
            const std::filesystem::path linked = repo.path() / shape.link;
            const std::filesystem::path kept = repo.path() / "stash" / linked.filename();
            std::filesystem::create_directories(kept.parent_path());
            std::filesystem::rename(linked, kept);
            std::filesystem::create_symlink(std::filesystem::relative(kept, linked.parent_path()), linked);
            repo.commit_all("Feature");
            repo.git({"checkout", "-q", std::string(road.checked_out)});
            const std::filesystem::path manifest = root.path() / "package.xml";
            std::ofstream(manifest) << manifest_text;

            bj::array steps =
                steps_to_compare(git_endpoint(repo.path(), kNestedFeature, road.checked_out == kNestedFeature),
                                 git_endpoint(repo.path(), kMain, road.checked_out == kMain),
                                 {{"ApexClass", {"Gone", "Kept"}}, {"CustomLabel", {"Hello"}}});
            steps.insert(steps.begin() + 2,
                         step("workflow/importManifest", {{"path", manifest.string()}}, {"selecting"}));
            const SessionOutput session = run_session(root.path(), {{"steps", std::move(steps)}});
            ASSERT_EQ(session.exit_code, 0) << session.out;
            const std::optional<bj::object> summary = import_summary(session);
            ASSERT_TRUE(summary) << session.out;
            EXPECT_EQ(summary->at("imported"), 3) << session.out;
            EXPECT_EQ(summary->at("warnings"), bj::array()) << session.out;
            EXPECT_EQ(listed_members(session, "ApexClass"), (std::vector<std::string>{"Gone", "Kept"})) << session.out;
            EXPECT_EQ(listed_members(session, "CustomLabel"), (std::vector<std::string>{"Hello"})) << session.out;
            const std::string behind = behind_link_row(shape.link);
            const auto reviewing = session.last_state("reviewing");
            ASSERT_TRUE(reviewing) << session.out;
            EXPECT_EQ(review_rows(*reviewing),
                      (std::map<std::string, std::string>{{"ApexClass:Gone", shape.classes ? behind : "NO_CHANGE"},
                                                          {"ApexClass:Kept", shape.classes ? behind : "NO_CHANGE"},
                                                          {"CustomLabel:Hello", shape.label ? behind : "NO_CHANGE"}}))
                << session.out;
        }
    }
}

// The source keeps a folder on the way to an object as a symbolic link to a copy elsewhere in the branch: the
// object's own folder, the objects type folder, main/default or the package directory itself, the default one or
// another. The object, every field and the validation rule the target keeps behind the link are offered by the
// selection screen and by a package.xml import, and their rows are NOT_COMPARABLE naming the link, on both roads;
// the link holds nothing else, so the new class in the other package directory is ADD and is committed. (Choosing
// the object's fields chooses the object too.)
TEST(GitNestedWays, TheFieldsTheTargetKeepsBehindALinkOfTheSourceAreOfferedAndNotComparable) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string manifest_text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Package xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
        "    <types>\n        <members>Fresh</members>\n        <name>ApexClass</name>\n    </types>\n"
        "    <types>\n        <members>Acct__c.A__c</members>\n        <members>Acct__c.B__c</members>\n"
        "        <name>CustomField</name>\n    </types>\n"
        "    <types>\n        <members>Acct__c</members>\n        <name>CustomObject</name>\n    </types>\n"
        "    <types>\n        <members>Acct__c.Check</members>\n        <name>ValidationRule</name>\n    </types>\n"
        "    <version>64.0</version>\n</Package>\n";
    struct Case {
        // The link the source keeps, and the package directory that keeps the object (the other one keeps the
        // classes).
        std::string link;
        std::string home;
    };
    const Case cases[] = {{"force-app/main/default/objects/Acct__c", "force-app"},
                          {"force-app/main/default/objects", "force-app"},
                          {"force-app/main/default", "force-app"},
                          {"force-app", "force-app"},
                          {"extra/main/default/objects/Acct__c", "extra"},
                          {"extra", "extra"}};
    for (const auto& [link, home] : cases) {
        const std::string object = home + "/main/default/objects/Acct__c/";
        const std::string classes = (home == "extra" ? "force-app" : "extra") + std::string("/main/default/classes/");
        for (const NestedRoad& road : kNestedRoads) {
            SCOPED_TRACE(link + ", " + std::string(road.checked_out));
            TempDir root;
            const GitRepo repo(root.path(), "linked-object");
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": "
                       "\"extra\" }],\n  \"sourceApiVersion\": \"64.0\"\n}\n");
            put_account(repo, object);
            repo.write(object + "fields/B__c.field-meta.xml", field("B__c"));
            put_nested_class(repo, classes, "Kept", "main");
            repo.commit_all("Main");
            repo.git({"branch", "-M", std::string(kMain)});
            repo.git({"checkout", "-q", "-b", std::string(kNestedFeature)});
            // The same files, kept behind the link.
            const std::filesystem::path linked = repo.path() / link;
            const std::filesystem::path kept = repo.path() / "stash" / linked.filename();
            std::filesystem::create_directories(kept.parent_path());
            std::filesystem::rename(linked, kept);
            std::filesystem::create_symlink(std::filesystem::relative(kept, linked.parent_path()), linked);
            put_nested_class(repo, classes, "Fresh", "feature");
            repo.commit_all("Feature");
            repo.git({"checkout", "-q", std::string(road.checked_out)});
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));
            const std::filesystem::path manifest = root.path() / "package.xml";
            std::ofstream(manifest) << manifest_text;

            bj::array steps = steps_to_compare(
                git_endpoint(repo.path(), kNestedFeature, road.checked_out == kNestedFeature),
                git_endpoint(repo.path(), kMain, road.checked_out == kMain),
                {{"CustomField", {"Acct__c"}}, {"ValidationRule", {"Acct__c.Check"}}, {"ApexClass", {"Fresh"}}});
            steps.insert(steps.begin() + 2,
                         step("workflow/importManifest", {{"path", manifest.string()}}, {"selecting"}));
            steps.push_back(
                step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}));
            const SessionOutput session = run_session(root.path(), {{"steps", std::move(steps)}});
            ASSERT_EQ(session.exit_code, 0) << session.out;
            const std::optional<bj::object> summary = import_summary(session);
            ASSERT_TRUE(summary) << session.out;
            // Every member is found: the fields stand for their object.
            EXPECT_EQ(summary->at("warnings"),
                      (bj::array{"Field member 'Acct__c.A__c' was widened to object 'Acct__c'.",
                                 "Field member 'Acct__c.B__c' was widened to object 'Acct__c'."}))
                << session.out;
            EXPECT_EQ(listed_members(session, "CustomField"), (std::vector<std::string>{"Acct__c"})) << session.out;
            EXPECT_EQ(listed_members(session, "ValidationRule"), (std::vector<std::string>{"Acct__c.Check"}))
                << session.out;
            const std::string behind = behind_link_row(link);
            const auto reviewing = session.last_state("reviewing");
            ASSERT_TRUE(reviewing) << session.out;
            EXPECT_EQ(review_rows(*reviewing),
                      (std::map<std::string, std::string>{{"ApexClass:Fresh", "ADD"},
                                                          {"CustomField:Acct__c.A__c", behind},
                                                          {"CustomField:Acct__c.B__c", behind},
                                                          {"CustomObject:Acct__c", behind},
                                                          {"ValidationRule:Acct__c.Check", behind}}))
                << session.out;
            std::map<std::string, std::string> results;
            if (const auto shown = session.last_state("results")) {
                for (const auto& value : shown->at("summary").at("fieldResults").as_array()) {
                    const auto& row = value.as_object();
                    results[text_of(row, "metadataType") + ":" + text_of(row, "name")] = text_of(row, "status");
                }
            }
            EXPECT_EQ(results, (std::map<std::string, std::string>{{"ApexClass:Fresh", "SUCCEEDED"}})) << session.out;
            const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
            EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                      (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
        }
    }
}

// The checked-out source's working tree keeps a folder on the way to an object (the objects type folder, or the
// object's own folder) as a symbolic link to a copy outside the repository, where git records the folder. The
// object, every field and the validation rule the target keeps there get rows NOT_COMPARABLE naming the link, also
// where the object's other folder (main/sales) gives its definition and the rest: a field only behind the link is
// not comparable, the others are compared. The target (main) is committed in a temporary worktree or in place where
// a linked worktree has it checked out; the new class is ADD and is committed.
TEST(GitNestedWays, TheFieldsTheTargetKeepsBehindALinkOnlyInTheSourcesWorkingTreeAreNotComparable) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string link;
        // Where the object's definition, A__c and the validation rule lie: behind the link with B__c, or in a
        // second folder of the package directory that no link holds.
        std::string object;
    };
    const std::string behind_link = "force-app/main/default/objects/Acct__c/";
    const Case cases[] = {{"force-app/main/default/objects/Acct__c", behind_link},
                          {"force-app/main/default/objects", behind_link},
                          {"force-app/main/default/objects", "force-app/main/sales/objects/Acct__c/"}};
    for (const auto& [link, object] : cases) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(link + ", " + object +
                         (in_place ? ", main checked out in a linked worktree" : ", main checked out nowhere"));
            TempDir root;
            const GitRepo repo(root.path(), "linked-object");
            repo.write("sfdx-project.json", kProjectFile);
            put_account(repo, object);
            repo.write(behind_link + "fields/B__c.field-meta.xml", field("B__c"));
            put_nested_class(repo, kClasses, "Kept", "main");
            repo.commit_all("Main");
            repo.git({"branch", "-M", std::string(kMain)});
            repo.git({"checkout", "-q", "-b", std::string(kNestedFeature)});
            put_nested_class(repo, kClasses, "Fresh", "feature");
            repo.commit_all("Feature");
            if (in_place) repo.git({"worktree", "add", "-q", (root.path() / "main-tree").string(), std::string(kMain)});
            // The same files outside the repository, the link in their place only on disk.
            const std::filesystem::path outside = root.path() / "outside";
            std::filesystem::create_directories(outside);
            std::filesystem::rename(repo.path() / link, outside / "moved");
            std::filesystem::create_directory_symlink(outside / "moved", repo.path() / link);
            const std::string before = trimmed(repo.git({"rev-parse", std::string(kMain)}));

            // In place, the target is the linked worktree that has main checked out.
            const std::filesystem::path target = in_place ? root.path() / "main-tree" : repo.path();
            bj::array steps = steps_to_compare(
                git_endpoint(repo.path(), kNestedFeature, true), git_endpoint(target, kMain, in_place),
                {{"CustomField", {"Acct__c"}}, {"ValidationRule", {"Acct__c.Check"}}, {"ApexClass", {"Fresh"}}});
            steps.push_back(
                step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", "NONE"}}, {"error", "results"}));
            const SessionOutput session = run_session(root.path(), {{"steps", std::move(steps)}});
            ASSERT_EQ(session.exit_code, 0) << session.out;
            std::map<std::string, std::string> results;
            if (const auto shown = session.last_state("results")) {
                for (const auto& value : shown->at("summary").at("fieldResults").as_array()) {
                    const auto& row = value.as_object();
                    results[text_of(row, "metadataType") + ":" + text_of(row, "name")] = text_of(row, "status");
                }
            }
            const auto reviewing = session.last_state("reviewing");
            ASSERT_TRUE(reviewing) << session.out;
            const std::string behind = behind_link_row(link);
            // What no link holds is compared.
            const std::string kept = object == behind_link ? behind : "NO_CHANGE";
            EXPECT_EQ(review_rows(*reviewing),
                      (std::map<std::string, std::string>{{"ApexClass:Fresh", "ADD"},
                                                          {"CustomField:Acct__c.A__c", kept},
                                                          {"CustomField:Acct__c.B__c", behind},
                                                          {"CustomObject:Acct__c", kept},
                                                          {"ValidationRule:Acct__c.Check", kept}}))
                << session.out;
            EXPECT_EQ(results, (std::map<std::string, std::string>{{"ApexClass:Fresh", "SUCCEEDED"}})) << session.out;
            const std::string after = trimmed(repo.git({"rev-parse", std::string(kMain)}));
            EXPECT_EQ(lines(repo.git({"diff", "--name-only", before, after})),
                      (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
            if (in_place) {
                EXPECT_TRUE(std::filesystem::exists(root.path() / "main-tree" / kClasses / "Fresh.cls"));
            }
            EXPECT_TRUE(std::filesystem::is_symlink(repo.path() / link));
        }
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
