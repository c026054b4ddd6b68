// Branches in the shapes teams keep them, read as one side of a compare through real git: a package
// directory a Mac wrote decomposed (NFD), an object's folder or a labels document kept as a symbolic link, a
// package directory, a type folder or main/default kept as a link, a package directory in a submodule, a
// submodule in a package directory whose commit the repository lacks, a submodule's path the working tree
// keeps as a link, a partial clone that lacks the files (or the folders) of a branch it never checked out, a
// file under a clean filter that `git status` calls unchanged, and a package directory the branch lacks.
// What a side holds is read, or said, never left out without a word, and nothing outside the repository is
// read.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "git/component_listing.hpp"
#include "git/executable_files.hpp"
#include "git/materialize.hpp"
#include "git/promisor.hpp"
#include "git/reader.hpp"
#include "git/submodules.hpp"
#include "git_helpers.hpp"
#include "support/acting_runner.hpp"
#include "support/doubles.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

using metadata_types::MetadataType;
using testing::GitRepo;
using Texts = std::vector<std::string>;
using Reasons = std::map<MetadataType, std::map<std::string, std::string>>;

constexpr std::string_view kShapeMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
    "    <apiVersion>64.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";
const std::string kShapeClasses = "force-app/main/default/classes/";

void put_class(const GitRepo& repo, const std::string& folder, const std::string& name, std::string_view body) {
    repo.write(folder + name + ".cls", "public class " + name + " { /* " + std::string(body) + " */ }\n");
    repo.write(folder + name + ".cls-meta.xml", kShapeMeta);
}

std::string shape_project(const Texts& directories) {
    std::string text = "{\n  \"packageDirectories\": [";
    for (std::size_t k = 0; k < directories.size(); ++k) {
        text += (k == 0 ? "" : ", ") + std::string("{ \"path\": \"") + directories[k] + "\" }";
    }
    return text + "],\n  \"sourceApiVersion\": \"64.0\"\n}\n";
}

class BranchShapes : public ::testing::Test {
protected:
    void SetUp() override { AMBREL_REQUIRE_GIT(); }

    // The side's members of `type`, read as the branch "release" at `ref` (none: its working tree).
    Texts names(const GitContentReader& reader, MetadataType type) {
        auto project = SfdxProject::read(reader);
        EXPECT_TRUE(project) << (project ? "" : project.error().message());
        if (!project) return {};
        auto rows = git::list_components(reader, *project, type, documents_);
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
        Texts out;
        if (rows) {
            for (const auto& row : *rows) out.push_back(row.api_name);
        }
        return out;
    }

    std::expected<MaterializeReport, GitError> materialize(const GitContentReader& reader, const Selection& selection,
                                                           const std::filesystem::path& target) {
        auto project = SfdxProject::read(reader);
        if (!project) return std::unexpected(project.error());
        return git::materialize(reader, *project, selection, target, documents_);
    }

    GitContentReader side(const GitRepo& repo, std::optional<std::string> ref) const {
        return GitContentReader(logged_.gateway, repo.path(), std::move(ref), std::string("release"));
    }

    testing::TempDir dir_;
    test::LoggedGateway logged_;
    ContainerDocuments documents_ = metadata_container_documents();
};

// sfdx-project.json names äpp as git keeps names on Linux and Windows (composed, NFC), and a Mac wrote the
// folder decomposed (NFD): a file system folding Unicode normalisation shows the CLI that folder as äpp, so
// its components are the package directory's, judged by the .forceignore kept there, and each file of a
// bundle is received under its composed name, as the org holds it (a file renamed from one form to the other
// is the same file). A bundle holding one name in both forms keeps both, for the deploy to refuse.
TEST_F(BranchShapes, APackageDirectoryKeptDecomposedIsItsComposedNamesFolder) {
    const std::string nfd = "a\xCC\x88pp";  // äpp, its a and its diaeresis apart
    const std::string kept = nfd + "/main/default/";
    const std::string view_nfd =
        "u\xCC\x88"
        "bersicht.js";
    const std::string view_nfc =
        "\xC3\xBC"
        "bersicht.js";  // übersicht.js
    const GitRepo repo(dir_.path(), "mac");
    repo.write("sfdx-project.json", shape_project({"\xC3\xA4pp"}));
    put_class(repo, kept + "classes/", "K", "kept");
    put_class(repo, kept + "classes/", "HiddenOne", "hidden");
    repo.write(nfd + "/.forceignore", "**/Hidden*\n");
    repo.write(kept + "lwc/card/card.js", "export default class C {}\n");
    repo.write(kept + "lwc/card/" + view_nfd, "export const a = 1;\n");
    repo.write(kept + "lwc/twins/twins.js", "export default class T {}\n");
    repo.write(kept + "lwc/twins/" + view_nfd, "export const a = 1;\n");
    repo.write(kept + "lwc/twins/" + view_nfc, "export const a = 2;\n");
    repo.commit_all("a package directory macOS wrote decomposed");
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader = side(repo, from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        EXPECT_EQ(names(reader, MetadataType::ApexClass), Texts{"K"});
        EXPECT_EQ(names(reader, MetadataType::LightningComponentBundle), (Texts{"card", "twins"}));
        testing::TempDir target;
        auto report = materialize(
            reader, {{MetadataType::ApexClass, {"K"}}, {MetadataType::LightningComponentBundle, {"card", "twins"}}},
            target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(test::files_below(target.path()),
                  (Texts{"classes/K.cls", "classes/K.cls-meta.xml", "lwc/card/card.js", "lwc/card/" + view_nfc,
                         "lwc/twins/twins.js", "lwc/twins/" + view_nfd, "lwc/twins/" + view_nfc}));
        EXPECT_EQ(testing::read_file(target.path() / "classes/K.cls"), "public class K { /* kept */ }\n");
        EXPECT_EQ(report->warnings, Texts{});
        EXPECT_EQ(report->unreadable, Reasons{});
        // A deploy commits these files by the blobs the folder keeps, each known by the path it is received at.
        auto project = SfdxProject::read(reader);
        ASSERT_TRUE(project);
        auto files = git::source_files(reader, project->package_directories);
        ASSERT_TRUE(files) << files.error().message();
        const auto blob = [&](const std::string& path) {
            return std::string(text::trim(repo.git({"rev-parse", "HEAD:" + path})));
        };
        EXPECT_EQ(files->blobs.at("classes/K.cls"), blob(kept + "classes/K.cls"));
        EXPECT_EQ(files->blobs.at("lwc/card/" + view_nfc), blob(kept + "lwc/card/" + view_nfd));
    }
}

// An object's folder, a field's file or a labels document kept as a symbolic link holds nothing git keeps
// there: the object, the field, and every label (a labels document so kept may hold any of them) cannot be
// compared, naming the link, on both roads. The fields of an object whose folder is a link are named by the
// object, so that the fields the other side gives are said not comparable too; the field kept as a file
// beside a linked one is copied.
TEST_F(BranchShapes, AnObjectFolderOrALabelsDocumentKeptAsALinkCannotBeCompared) {
    const std::string objects = "force-app/main/default/objects/";
    const std::string labels = "force-app/main/default/labels/";
    const GitRepo repo(dir_.path(), "links");
    repo.write("sfdx-project.json", shape_project({"force-app"}));
    repo.write("linked/Linked__c/Linked__c.object-meta.xml", "<CustomObject/>");
    repo.write("linked/Linked__c/fields/A__c.field-meta.xml", "<CustomField/>");
    std::filesystem::create_directories(repo.path() / objects);
    std::filesystem::create_directory_symlink("../../../../linked/Linked__c", repo.path() / (objects + "Linked__c"));
    repo.write(objects + "Account/fields/X__c.field-meta.xml", "<CustomField>x</CustomField>");
    repo.write("linked/Y__c.field-meta.xml", "<CustomField>y</CustomField>");
    std::filesystem::create_symlink("../../../../../../linked/Y__c.field-meta.xml",
                                    repo.path() / (objects + "Account/fields/Y__c.field-meta.xml"));
    repo.write("linked/labels.xml",
               "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\"><labels><fullName>Hello</fullName>"
               "</labels></CustomLabels>");
    std::filesystem::create_directories(repo.path() / labels);
    std::filesystem::create_symlink("../../../../linked/labels.xml",
                                    repo.path() / (labels + "CustomLabels.labels-meta.xml"));
    repo.commit_all("links");
    const auto linked = [](const std::string& path) {
        return path +
               " is a symbolic link in release, which the compare does not follow; keep the file itself there to "
               "compare it.";
    };
    const MetadataType label = *metadata_types::generic_type_by_api_name("CustomLabel");
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader = side(repo, from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        testing::TempDir target;
        auto report = materialize(reader,
                                  {{MetadataType::CustomObject, {"Linked__c"}},
                                   {MetadataType::CustomField, {"Account", "Linked__c"}},
                                   {label, {"Hello"}}},
                                  target.path());
        // The source lists what it keeps as a link by the name the link's path gives, so that its row is there.
        EXPECT_EQ(names(reader, MetadataType::CustomObject), Texts{"Linked__c"});
        EXPECT_EQ(names(reader, MetadataType::CustomField), (Texts{"Account", "Linked__c"}));
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->unreadable,
                  (Reasons{{MetadataType::CustomObject, {{"Linked__c", linked(objects + "Linked__c")}}},
                           {MetadataType::CustomField,
                            {{"Account.Y__c", linked(objects + "Account/fields/Y__c.field-meta.xml")},
                             {"Linked__c", linked(objects + "Linked__c")}}},
                           {label, {{"Hello", linked(labels + "CustomLabels.labels-meta.xml")}}}}));
        EXPECT_EQ(report->skipped, (Selection{{MetadataType::CustomObject, {"Linked__c"}}, {label, {"Hello"}}}));
        EXPECT_EQ(test::files_below(target.path()), Texts{"objects/Account/fields/X__c.field-meta.xml"});
    }
}

// A package directory in a submodule (vendor/lib/force-app, the submodule at vendor/lib) or that is one
// (shared) is read from the submodule's repository at the commit the branch records, as the CLI reading the
// working tree sees it, on both roads; where no repository holds that commit (a submodule never set up, or
// one whose recorded commit was never fetched), the compare names the package directory and the submodule,
// with what to run.
TEST_F(BranchShapes, APackageDirectoryInASubmoduleIsReadFromTheSubmodulesRepository) {
    const GitRepo lib(dir_.path(), "lib");
    put_class(lib, kShapeClasses, "S", "lib");
    lib.commit_all("lib");
    const GitRepo shared(dir_.path(), "shared");
    put_class(shared, "main/default/classes/", "T", "shared");
    shared.commit_all("shared");
    const GitRepo repo(dir_.path(), "super");
    repo.write("sfdx-project.json", shape_project({"force-app", "vendor/lib/force-app", "shared"}));
    put_class(repo, kShapeClasses, "Own", "own");
    repo.commit_all("own");
    repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.path().string(), "vendor/lib"});
    repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", shared.path().string(), "shared"});
    repo.commit_all("submodules");
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader = side(repo, from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        EXPECT_EQ(names(reader, MetadataType::ApexClass), (Texts{"Own", "S", "T"}));
        testing::TempDir target;
        auto report = materialize(reader, {{MetadataType::ApexClass, {"S", "T"}}}, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings, Texts{});
        EXPECT_EQ(testing::read_file(target.path() / "classes/S.cls"), "public class S { /* lib */ }\n");
        EXPECT_EQ(testing::read_file(target.path() / "classes/T.cls"), "public class T { /* shared */ }\n");
    }

    // A branch that records a commit of lib that this repository never fetched.
    const std::string first = repo.branch();
    put_class(lib, kShapeClasses, "S", "ahead");
    const std::string ahead = lib.commit_all("ahead");
    repo.git({"checkout", "-q", "-b", "ahead"});
    repo.git({"update-index", "--cacheinfo", "160000," + ahead + ",vendor/lib"});
    repo.git({"commit", "-q", "-m", "lib ahead"});
    repo.git({"checkout", "-q", "--detach"});
    const std::string unread =
        "release keeps the package directory vendor/lib/force-app in the submodule vendor/lib, at a commit (" + ahead +
        ") that the repository does not hold, so the compare cannot read it; set the submodule up (git submodule "
        "update --init -- vendor/lib) or fetch that commit into it, and compare again.";
    {
        const GitContentReader reader = side(repo, "ahead");
        EXPECT_EQ(names(reader, MetadataType::ApexClass), (Texts{"Own", "T"}));
        testing::TempDir target;
        auto report = materialize(reader, {{MetadataType::ApexClass, {"Own", "S"}}}, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings, Texts{unread});
        // What the submodule may keep is never read as missing: S cannot be compared, naming the submodule.
        EXPECT_EQ(report->unreadable, (Reasons{{MetadataType::ApexClass, {{"S", unread}}}}));
        EXPECT_EQ(test::files_below(target.path()), (Texts{"classes/Own.cls", "classes/Own.cls-meta.xml"}));
    }

    // A clone whose submodules were never set up holds neither commit.
    repo.git({"checkout", "-q", first});
    const auto clone = dir_.path() / "clone";
    testing::run_git(dir_.path(), {"clone", "-q", repo.path().string(), clone.string()});
    const GitRepo cloned = GitRepo::existing(clone);
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "clone, ref" : "clone, working tree");
        const GitContentReader reader = side(cloned, from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        testing::TempDir target;
        auto report = materialize(reader, {{MetadataType::ApexClass, {"Own", "S", "T"}}}, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings.size(), 2u);
        for (const std::string& warning : report->warnings) {
            EXPECT_TRUE(warning.starts_with("release keeps the package directory ")) << warning;
            EXPECT_NE(warning.find("that the repository does not hold, so the compare cannot read it"),
                      std::string::npos)
                << warning;
        }
        EXPECT_EQ(test::files_below(target.path()), (Texts{"classes/Own.cls", "classes/Own.cls-meta.xml"}));
    }
}

// What a side keeps behind a symbolic link or in a submodule whose commit the repository lacks is never read,
// and never taken for missing: a link at the default package directory (where a new component goes), at a type
// folder or at main/default, a submodule inside a package directory that no repository holds the recorded commit
// of, and one inside a submodule so, each leave the components they would hold not comparable (never ADD), naming
// the link or the submodule, on both roads; what the side keeps in its own files beside them is read. A link at
// another package directory holds none of them but the label (a labels document of any package directory may
// hold it): only what the other side keeps behind it.
TEST_F(BranchShapes, ALinkOrAnUnreadSubmoduleOnTheWayLeavesTheRowsItWouldHoldNotComparable) {
    const MetadataType label = *metadata_types::generic_type_by_api_name("CustomLabel");
    const std::string missing_commit(40, 'e');
    const auto linked = [](const std::string& path) {
        return path +
               " is a symbolic link in release, which the compare does not follow; keep the file itself there to "
               "compare it.";
    };
    const std::string unread_submodule =
        "release keeps the submodule force-app/vendor in the package directory force-app, at a commit (" +
        missing_commit +
        ") that the repository does not hold, so the compare cannot read what it holds; set the submodule up (git "
        "submodule update --init -- force-app/vendor) or fetch that commit into it, and compare again.";
    const std::string unread_nested =
        "release keeps the submodule force-app/vendor/inner in the package directory force-app, at a commit (" +
        missing_commit +
        ") that the repository does not hold, so the compare cannot read what it holds; set the submodule up (git "
        "submodule update --init --recursive -- force-app/vendor) or fetch that commit into it, and compare again.";
    struct Case {
        std::string name;
        Texts directories;
        // Makes the shape in the repository.
        std::function<void(const GitRepo&)> make;
        // The reason every component the side does not keep itself gets.
        std::string reason;
    };
    const auto link_folder = [](const GitRepo& repo, const std::string& folder, const std::string& to) {
        std::filesystem::create_directories((repo.path() / folder).parent_path());
        std::filesystem::create_directory_symlink(to, repo.path() / folder);
    };
    const std::vector<Case> cases{
        {"the default package directory",
         {"shared-app", "force-app"},
         [&](const GitRepo& repo) {
             repo.write("elsewhere/main/default/classes/Gone.cls", "public class Gone {}\n");
             link_folder(repo, "shared-app", "elsewhere");
         },
         linked("shared-app")},
        {"another package directory",
         {"force-app", "shared-app"},
         [&](const GitRepo& repo) {
             repo.write("elsewhere/main/default/classes/Gone.cls", "public class Gone {}\n");
             link_folder(repo, "shared-app", "elsewhere");
         },
         "none"},
        {"a type folder",
         {"force-app"},
         [&](const GitRepo& repo) {
             repo.write("elsewhere/Gone.cls", "public class Gone {}\n");
             link_folder(repo, "force-app/main/default/classes", "../../../elsewhere");
             link_folder(repo, "force-app/main/default/labels", "../../../elsewhere");
             link_folder(repo, "force-app/main/default/objects", "../../../elsewhere");
         },
         ""},
        {"main/default",
         {"force-app"},
         [&](const GitRepo& repo) {
             repo.write("elsewhere/classes/Gone.cls", "public class Gone {}\n");
             link_folder(repo, "force-app/main/default", "../../elsewhere");
         },
         linked("force-app/main/default")},
        {"a submodule whose commit the repository lacks",
         {"force-app"},
         [&](const GitRepo& repo) {
             repo.write(".gitmodules", "[submodule \"vendor\"]\n\tpath = force-app/vendor\n\turl = ../vendor\n");
             repo.git({"update-index", "--add", "--cacheinfo", "160000," + missing_commit + ",force-app/vendor"});
             std::filesystem::create_directories(repo.path() / "force-app/vendor");
         },
         unread_submodule},
        {"a submodule inside a submodule, at a commit the repository lacks",
         {"force-app"},
         [&](const GitRepo& repo) {
             // The vendored repository records its own submodule at a commit nothing holds.
             const GitRepo vendor(dir_.path(), "nested-vendor");
             put_class(vendor, "classes/", "VendorUtil", "vendor");
             vendor.write(".gitmodules", "[submodule \"inner\"]\n\tpath = inner\n\turl = ../inner\n");
             vendor.git({"update-index", "--add", "--cacheinfo", "160000," + missing_commit + ",inner"});
             std::filesystem::create_directories(vendor.path() / "inner");
             vendor.commit_all("vendor");
             repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", vendor.path().string(),
                       "force-app/vendor"});
         },
         unread_nested},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GitRepo repo(dir_.path(), "ways-" + std::to_string(&c - cases.data()));
        repo.write("sfdx-project.json", shape_project(c.directories));
        put_class(repo, "force-app/main/lib/classes/", "Own", "own");
        repo.write("force-app/main/lib/lwc/card/card.js", "export default class Card {}\n");
        c.make(repo);
        repo.commit_all("a way");
        for (const bool from_ref : {true, false}) {
            SCOPED_TRACE(from_ref ? "ref" : "working tree");
            const GitContentReader reader = side(repo, from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
            testing::TempDir target;
            auto report = materialize(reader,
                                      {{MetadataType::ApexClass, {"Gone", "Own"}},
                                       {MetadataType::LightningComponentBundle, {"card", "gone"}},
                                       {MetadataType::CustomObject, {"Thing__c"}},
                                       {MetadataType::CustomField, {"Thing__c"}},
                                       {label, {"Hello"}}},
                                      target.path());
            ASSERT_TRUE(report) << report.error().message();
            // Where one link holds each type folder, each row names its own.
            const auto reason = [&](std::string_view folder) {
                return c.reason.empty() ? linked("force-app/main/default/" + std::string(folder)) : c.reason;
            };
            Reasons expected{{MetadataType::ApexClass, {{"Gone", reason("classes")}}},
                             {MetadataType::CustomObject, {{"Thing__c", reason("objects")}}},
                             {MetadataType::CustomField, {{"Thing__c", reason("objects")}}},
                             {label, {{"Hello", reason("labels")}}}};
            // The type folder's link holds no bundle: lwc is no folder of it.
            if (c.name != "a type folder") expected[MetadataType::LightningComponentBundle]["gone"] = reason("lwc");
            // A link at another package directory holds no component this side lacks, but a label: a labels
            // document of any package directory may hold it.
            if (c.reason == "none") expected = Reasons{{label, {{"Hello", linked("shared-app")}}}};
            EXPECT_EQ(report->unreadable, expected);
            EXPECT_EQ(test::files_below(target.path()),
                      (Texts{"classes/Own.cls", "classes/Own.cls-meta.xml", "lwc/card/card.js"}));
            if (c.reason == unread_submodule || c.reason == unread_nested) {
                EXPECT_EQ(report->warnings, Texts{c.reason});
            }
        }
    }
}

// A submodule's path the working tree keeps as a symbolic link to a repository elsewhere (the checked-out
// branch committed it so), a folder above it kept so, a `.git` there that is a link, or the submodule's git
// folder below `.git/modules` kept as a link, or a name in .gitmodules that would lead out of `.git/modules`: the
// branch that records a gitlink there, at a commit only that other repository holds, is never read through it. Its
// class cannot be compared, naming the submodule, and no git runs in a folder outside the repository.
TEST_F(BranchShapes, ASubmodulesPathKeptAsALinkIsNeverReadThrough) {
    const GitRepo elsewhere(dir_.path(), "elsewhere");
    put_class(elsewhere, "main/default/classes/", "Outside", "outside-only");
    const std::string outside(text::trim(elsewhere.commit_all("outside")));
    struct Case {
        std::string name;
        // Makes the working tree's way to libs/shared, or the submodule's git folder, lead to `elsewhere`.
        std::function<void(const GitRepo&)> make;
        // The submodule's name in .gitmodules, which names its git folder below .git/modules.
        std::string named = "libs/shared";
    };
    const std::vector<Case> cases{
        {"the submodule's path",
         [&](const GitRepo& repo) {
             std::filesystem::create_directories(repo.path() / "libs");
             std::filesystem::create_directory_symlink(elsewhere.path(), repo.path() / "libs/shared");
         }},
        {"a folder above it",
         [&](const GitRepo& repo) {
             std::filesystem::create_directories(dir_.path() / "above");
             if (!std::filesystem::exists(dir_.path() / "above/shared")) {
                 std::filesystem::create_directory_symlink(elsewhere.path(), dir_.path() / "above/shared");
             }
             std::filesystem::create_directory_symlink(dir_.path() / "above", repo.path() / "libs");
         }},
        {"its .git",
         [&](const GitRepo& repo) {
             std::filesystem::create_directories(repo.path() / "libs/shared");
             std::filesystem::create_directory_symlink(elsewhere.path() / ".git", repo.path() / "libs/shared/.git");
         }},
        {"its git folder below .git/modules",
         [&](const GitRepo& repo) {
             std::filesystem::create_directories(repo.path() / ".git/modules/libs");
             std::filesystem::create_directory_symlink(elsewhere.path() / ".git",
                                                       repo.path() / ".git/modules/libs/shared");
         }},
        // git refuses such a name; from .git/modules it leads to the other repository's git folder.
        {"a name in .gitmodules that leads out of .git/modules",
         [](const GitRepo& repo) { std::filesystem::create_directories(repo.path() / ".git/modules"); },
         "../../../elsewhere/.git"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GitRepo repo(dir_.path(), "super-" + std::to_string(&c - cases.data()));
        repo.write("sfdx-project.json", shape_project({"force-app", "libs/shared"}));
        put_class(repo, kShapeClasses, "Own", "own");
        repo.commit_all("own");
        repo.git({"checkout", "-q", "-b", "feature"});
        repo.write(".gitmodules",
                   fmt::format("[submodule \"{}\"]\n\tpath = libs/shared\n\turl = ../elsewhere\n", c.named));
        repo.git({"update-index", "--add", "--cacheinfo", "160000," + outside + ",libs/shared"});
        std::filesystem::create_directories(repo.path() / "libs/shared");
        repo.commit_all("a gitlink at libs/shared");
        repo.git({"checkout", "-q", "-"});
        std::filesystem::remove_all(repo.path() / "libs");
        c.make(repo);

        auto* runner = new test::FailingRunner({});
        const test::LoggedGateway recorded{std::unique_ptr<process::ProcessRunner>(runner)};
        const GitContentReader reader(recorded.gateway, repo.path(), std::string("feature"), std::string("release"));
        auto project = SfdxProject::read(reader);
        ASSERT_TRUE(project) << project.error().message();
        EXPECT_EQ(submodules::repositories_of(recorded.gateway, repo.path(), std::string("feature"),
                                              Gitlink{"libs/shared", outside, {}}),
                  std::vector<std::filesystem::path>{});
        testing::TempDir target;
        auto report = git::materialize(reader, *project, {{MetadataType::ApexClass, {"Outside", "Own"}}}, target.path(),
                                       documents_);
        ASSERT_TRUE(report) << report.error().message();
        const std::string unread =
            "release keeps the package directory libs/shared in the submodule libs/shared, at a commit (" + outside +
            ") that the repository does not hold, so the compare cannot read it; set the submodule up (git submodule "
            "update --init -- libs/shared) or fetch that commit into it, and compare again.";
        EXPECT_EQ(report->unreadable, (Reasons{{MetadataType::ApexClass, {{"Outside", unread}}}}));
        EXPECT_EQ(test::files_below(target.path()), (Texts{"classes/Own.cls", "classes/Own.cls-meta.xml"}));
        for (const auto& call : runner->calls()) {
            if (call.size() < 3 || call[1] != "-C") continue;
            EXPECT_TRUE(call[2].starts_with(repo.path().string())) << call[2];
        }
    }
}

// A package directory sfdx-project.json lists and the branch lacks is said, on both roads: the CLI refuses
// such a project.
TEST_F(BranchShapes, APackageDirectoryTheBranchLacksIsAWarning) {
    const GitRepo repo(dir_.path(), "lacking");
    repo.write("sfdx-project.json", shape_project({"force-app", "gone-app"}));
    put_class(repo, kShapeClasses, "Own", "own");
    repo.commit_all("one package directory of two");
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader = side(repo, from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        testing::TempDir target;
        auto report = materialize(reader, {{MetadataType::ApexClass, {"Own"}}}, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings,
                  Texts{"release does not hold the package directory gone-app that its sfdx-project.json lists, so "
                        "nothing of it is compared; the Salesforce CLI refuses such a project."});
    }
}

// A partial clone (`git clone --filter=blob:none` of a repository served through file://) whose branch
// feature, never checked out, lists the classes A (changed) and B (new) and the bundle card, whose content
// the clone lacks.
class PartialClone : public BranchShapes {
protected:
    void SetUp() override {
        BranchShapes::SetUp();
        const GitRepo origin(dir_.path(), "origin");
        origin.write("sfdx-project.json", shape_project({"force-app"}));
        put_class(origin, kShapeClasses, "A", "main");
        origin.commit_all("main");
        const std::string first = origin.branch();
        origin.git({"checkout", "-q", "-b", "feature"});
        put_class(origin, kShapeClasses, "A", "feature");
        put_class(origin, kShapeClasses, "B", "feature");
        origin.write(kCard + "card.js", "export default class Card {}\n");
        origin.write(kCard + "card.js-meta.xml", "<LightningComponentBundle/>");
        origin.commit_all("feature");
        origin.git({"checkout", "-q", first});
        origin.git({"config", "uploadpack.allowFilter", "true"});
        origin_url_ = "file://" + origin.path().string();
        testing::run_git(dir_.path(), {"clone", "-q", "--filter=blob:none", origin_url_, "clone"});
        clone_ = std::make_unique<GitRepo>(GitRepo::existing(dir_.path() / "clone"));
        clone_->git({"branch", "-q", "feature", "origin/feature"});
    }

    static const Selection& selection() {
        static const Selection kSelection{{MetadataType::ApexClass, {"A", "B"}},
                                          {MetadataType::LightningComponentBundle, {"card"}}};
        return kSelection;
    }

    // What a materialisation of the selection wrote: the classes' bodies and the bundle's files.
    static Texts written(const std::filesystem::path& target) {
        Texts out{testing::read_file(target / "classes/A.cls"), testing::read_file(target / "classes/B.cls")};
        for (std::string& file : test::files_below(target / "lwc")) out.push_back(std::move(file));
        return out;
    }

    inline static const std::string kCard = "force-app/main/default/lwc/card/";
    std::string origin_url_;
    std::unique_ptr<GitRepo> clone_;
};

// The branch is read as git's own commands read it: what the clone lacks of its package directories is
// fetched from its promisor remote in one batch (as `git checkout` fetches what it writes), for a branch
// never checked out and for the files a sparse checkout of the checked-out branch left out.
TEST_F(PartialClone, WhatTheBranchLacksIsFetchedInOneBatch) {
    const Texts expected{"public class A { /* feature */ }\n", "public class B { /* feature */ }\n", "card/card.js",
                         "card/card.js-meta.xml"};
    {
        const GitContentReader reader = side(*clone_, "feature");
        testing::TempDir target;
        auto report = materialize(reader, selection(), target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->unreadable, Reasons{});
        EXPECT_EQ(written(target.path()), expected);
        EXPECT_EQ(logged_.count("git fetch origin"), 1u);
    }
    // The checked-out branch, its bundle left out by a sparse checkout: the index names what the clone lacks.
    testing::run_git(dir_.path(),
                     {"clone", "-q", "--filter=blob:none", "--sparse", "--branch", "feature", origin_url_, "sparse"});
    const GitRepo sparse = GitRepo::existing(dir_.path() / "sparse");
    sparse.git({"sparse-checkout", "set", "force-app/main/default/classes"});
    ASSERT_FALSE(std::filesystem::exists(sparse.path() / kCard));
    const GitContentReader reader = side(sparse, std::nullopt);
    testing::TempDir target;
    auto report = materialize(reader, selection(), target.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->unreadable, Reasons{});
    EXPECT_EQ(written(target.path()), expected);
    EXPECT_EQ(logged_.count("git fetch origin"), 2u);
}

// What a checkout of a commit would fetch is listed without a fetch: each file of the commit the clone lacks
// (git's own view: an object check allowed no fetch does not find it), and none once they are fetched.
TEST_F(PartialClone, WhatACheckoutOfACommitLacksIsListedThenFetchedInOneBatch) {
    const std::string commit(text::trim(clone_->git({"rev-parse", "feature"})));
    std::set<std::string> expected;
    std::istringstream listed(clone_->git({"ls-tree", "-r", "feature"}));
    for (std::string mode, type, id, path; listed >> mode >> type >> id && std::getline(listed, path);) {
        if (testing::try_git(clone_->path(), {"-c", "protocol.allow=never", "cat-file", "-e", id}).exit_code != 0) {
            expected.insert(id);
        }
    }
    ASSERT_FALSE(expected.empty());
    auto lacking = promisor::lacking_below(logged_.gateway, clone_->path(), commit);
    ASSERT_TRUE(lacking) << lacking.error().message();
    EXPECT_EQ(std::set<std::string>(lacking->begin(), lacking->end()), expected);
    auto remotes = promisor::remotes(logged_.gateway, clone_->path());
    ASSERT_TRUE(remotes) << remotes.error().message();
    auto failure = promisor::fetch(logged_.gateway, clone_->path(), *remotes, *lacking);
    ASSERT_TRUE(failure) << failure.error().message();
    EXPECT_EQ(*failure, std::nullopt);
    EXPECT_EQ(promisor::lacking_below(logged_.gateway, clone_->path(), commit), std::vector<std::string>{});
    EXPECT_EQ(logged_.count("git fetch origin"), 1u);
}

// A promisor remote that cannot be reached is named, with its URL and git's words, and what to run; once
// what it says works (`git fetch origin` runs without an error), the branch is read.
TEST_F(PartialClone, ARemoteThatCannotBeReachedIsNamedWithAdviceThatWorks) {
    const std::string nowhere = "file://" + (dir_.path() / "nowhere").string();
    clone_->git({"remote", "set-url", "origin", nowhere});
    {
        const GitContentReader reader = side(*clone_, "feature");
        testing::TempDir target;
        auto report = materialize(reader, selection(), target.path());
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->unreadable[MetadataType::ApexClass].size(), 2u);
        const std::string& said = report->unreadable[MetadataType::ApexClass]["A"];
        EXPECT_TRUE(said.starts_with(kShapeClasses +
                                     "A.cls in release cannot be read: the repository does not hold its content, and "
                                     "git could not fetch it from the promisor remote origin (" +
                                     nowhere + "): "))
            << said;
        EXPECT_TRUE(said.ends_with(" Once `git fetch origin` runs without an error, compare again.")) << said;
        EXPECT_EQ(logged_.count("git fetch origin"), 1u);
    }
    clone_->git({"remote", "set-url", "origin", origin_url_});
    clone_->git({"fetch", "-q", "origin"});
    const GitContentReader reader = side(*clone_, "feature");
    testing::TempDir target;
    auto report = materialize(reader, selection(), target.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->unreadable, Reasons{});
    EXPECT_EQ(testing::read_file(target.path() / "classes/B.cls"), "public class B { /* feature */ }\n");
}

// The fetch keeps git's time-out (past it, the sentence says so) and the operation's token (cancelled, the
// read ends as cancelled, and nothing is fetched).
TEST_F(PartialClone, TheFetchKeepsTheTimeOutAndTheCancel) {
    {
        const test::LoggedGateway failing(std::make_unique<test::FailingRunner>(
            std::vector<test::FailingRunner::Rule>{{"fetch", test::Failure::TimedOut}}));
        const GitContentReader reader(failing.gateway, clone_->path(), std::string("feature"), std::string("release"));
        testing::TempDir target;
        auto report = materialize(reader, selection(), target.path());
        ASSERT_TRUE(report) << report.error().message();
        const std::string& said = report->unreadable[MetadataType::ApexClass]["B"];
        EXPECT_NE(said.find("promisor remote origin (" + origin_url_ +
                            "): The git command timed out. Once `git fetch origin` runs without an error"),
                  std::string::npos)
            << said;
    }
    testing::TestToken token;
    const test::LoggedGateway acting(std::make_unique<testing::ActingRunner>(
        [&token](std::size_t, std::string_view command, const std::vector<std::string>&) {
            if (command == "fetch") token.cancel();
        }));
    const GitGateway bound = acting.gateway.with_token(token);
    const GitContentReader reader(bound, clone_->path(), std::string("feature"), std::string("release"));
    testing::TempDir target;
    auto report = materialize(reader, selection(), target.path());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "The git command was cancelled.");
    EXPECT_NE(testing::try_git(clone_->path(),
                               {"-c", "protocol.allow=never", "cat-file", "-e", "feature:" + kShapeClasses + "B.cls"})
                  .exit_code,
              0);
}

// A clone filtered with `tree:0` lacks the folders of every commit it never checked out, as well as their files:
// the branch is read as git's own checkout reads it, its folders fetched from the promisor remote in one batch
// (a tree fetched without its files brings every folder below it), then the files it lacks in another.
class TreelessClone : public PartialClone {
protected:
    void SetUp() override {
        PartialClone::SetUp();
        if (HasFatalFailure()) return;
        testing::run_git(dir_.path(), {"clone", "-q", "--filter=tree:0", origin_url_, "treeless"});
        treeless_ = std::make_unique<GitRepo>(GitRepo::existing(dir_.path() / "treeless"));
        treeless_->git({"branch", "-q", "feature", "origin/feature"});
    }

    std::unique_ptr<GitRepo> treeless_;
};

TEST_F(TreelessClone, ABranchNeverCheckedOutIsReadAsGitsCheckoutReadsIt) {
    const GitContentReader reader = side(*treeless_, "feature");
    testing::TempDir target;
    auto report = materialize(reader, selection(), target.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->unreadable, Reasons{});
    EXPECT_EQ(written(target.path()), (Texts{"public class A { /* feature */ }\n", "public class B { /* feature */ }\n",
                                             "card/card.js", "card/card.js-meta.xml"}));
    EXPECT_EQ(logged_.count("git fetch origin"), 2u);
}

// What a checkout of a commit of such a clone would fetch, fetched in as few batches as git needs: the folders,
// then the files below them; nothing is left lacking.
TEST_F(TreelessClone, WhatACheckoutOfACommitLacksIsFetchedFoldersFirst) {
    const std::string commit(text::trim(treeless_->git({"rev-parse", "feature"})));
    auto remotes = promisor::remotes(logged_.gateway, treeless_->path());
    ASSERT_TRUE(remotes) << remotes.error().message();
    auto failure = promisor::fetch_lacking_below(logged_.gateway, treeless_->path(), *remotes, commit);
    ASSERT_TRUE(failure) << failure.error().message();
    EXPECT_EQ(*failure, std::nullopt);
    EXPECT_EQ(promisor::lacking_below(logged_.gateway, treeless_->path(), commit), std::vector<std::string>{});
    EXPECT_EQ(logged_.count("git fetch origin"), 2u);
}

// A promisor remote that cannot be reached for the folders is named, with its URL, git's words and what to run;
// once what it says works, the branch is read.
TEST_F(TreelessClone, ARemoteThatCannotBeReachedForTheFoldersIsNamedWithAdviceThatWorks) {
    const std::string nowhere = "file://" + (dir_.path() / "nowhere").string();
    treeless_->git({"remote", "set-url", "origin", nowhere});
    {
        const GitContentReader reader = side(*treeless_, "feature");
        testing::TempDir target;
        auto report = materialize(reader, selection(), target.path());
        ASSERT_FALSE(report);
        const std::string& said = report.error().message();
        EXPECT_TRUE(
            said.starts_with("release cannot be read: the repository does not hold its folders, and git could "
                             "not fetch them from the promisor remote origin (" +
                             nowhere + "): "))
            << said;
        EXPECT_TRUE(said.ends_with(" Once `git fetch origin` runs without an error, compare again.")) << said;
    }
    treeless_->git({"remote", "set-url", "origin", origin_url_});
    ASSERT_EQ(testing::try_git(treeless_->path(), {"fetch", "-q", "origin"}).exit_code, 0);
    const GitContentReader reader = side(*treeless_, "feature");
    testing::TempDir target;
    auto report = materialize(reader, selection(), target.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(testing::read_file(target.path() / "classes/B.cls"), "public class B { /* feature */ }\n");
}

// In the checked-out branch, a file git stores through a clean filter whose stat data git cannot trust (a
// racily clean one right after a checkout, a touched one) is asked of git as `git status` asks it, running
// the filter: what git then calls unchanged is read as the index holds it; what git calls changed cannot be
// read as git would store it, and says so.
TEST_F(BranchShapes, AFilteredFileGitStatusCallsUnchangedIsReadAsTheIndexHoldsIt) {
    const GitRepo repo(dir_.path(), "filtered");
    repo.git({"config", "filter.rev.clean", "sed -e 's/\\$Rev:[^$]*\\$/$Rev$/'"});
    repo.git({"config", "filter.rev.smudge", "cat"});
    repo.write(".gitattributes", "*.cls filter=rev\n");
    repo.write("sfdx-project.json", shape_project({"force-app"}));
    for (const std::string name : {"Racy", "Touched", "Changed"}) {
        repo.write(kShapeClasses + name + ".cls", "// $Rev: 42 $\npublic class " + name + " {}\n");
        repo.write(kShapeClasses + name + ".cls-meta.xml", kShapeMeta);
    }
    // Newer than the index git is about to write: its entry stays racily clean, as right after a checkout.
    std::filesystem::last_write_time(repo.path() / (kShapeClasses + "Racy.cls"),
                                     std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    repo.commit_all("filtered classes");
    ASSERT_EQ(repo.git({"show", "HEAD:" + kShapeClasses + "Racy.cls"}), "// $Rev$\npublic class Racy {}\n");
    std::filesystem::last_write_time(repo.path() / (kShapeClasses + "Touched.cls"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    repo.write(kShapeClasses + "Changed.cls", "// $Rev: 43 $\npublic class Changed { Integer count; }\n");
    // What `git status` calls changed: Changed.cls alone (asked without writing the index it refreshes).
    ASSERT_EQ(repo.git({"--no-optional-locks", "status", "--porcelain", "--untracked-files=no"}),
              " M " + kShapeClasses + "Changed.cls\n");
    const std::string index = testing::read_file(repo.path() / ".git/index");

    const GitContentReader reader = side(repo, std::nullopt);
    ASSERT_TRUE(reader.ensure_listed("force-app"));
    EXPECT_EQ(reader.read_file(kShapeClasses + "Racy.cls"), "// $Rev$\npublic class Racy {}\n");
    EXPECT_EQ(reader.read_file(kShapeClasses + "Touched.cls"), "// $Rev$\npublic class Touched {}\n");
    auto changed = reader.read_file(kShapeClasses + "Changed.cls");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(),
              kShapeClasses +
                  "Changed.cls in release has uncommitted changes that git stores only after its clean filter "
                  "\"rev\", which a compare does not run; commit them to compare it.");
    // Nothing of the user's repository changed: git's view is refreshed by their own `git status` only.
    EXPECT_EQ(testing::read_file(repo.path() / ".git/index"), index);
}

}  // namespace
}  // namespace ambrel::git
