// The project file of a branch (sfdx-project.json), each type's listing from a branch, and the copying of selected
// components into a metadata directory, as a compare reads them.

#include "git/component_listing.hpp"
#include "git/materialize.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "git/fls.hpp"
#include "git_helpers.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::git {
namespace {

using metadata_types::MetadataType;
using testing::GitRepo;
using Texts = std::vector<std::string>;

MetadataType generic(std::string_view name) {
    auto type = metadata_types::generic_type_by_api_name(name);
    EXPECT_TRUE(type) << name;
    return *type;
}

TEST(SfdxProjectFromText, NormalisesAndRefuses) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<Texts> accepted;
        Texts refused;
    };
    // clang-format off
    const Case cases[] = {
        {"blank and slash", R"({"packageDirectories":[{"path":" force-app/ "}]})", Texts{"force-app"}, {}},
        {"duplicates", R"({"packageDirectories":[{"path":"force-app"},{"path":"force-app//"}]})", Texts{"force-app"}, {}},
        {"blank before slash", R"({"packageDirectories":[{"path":"force-app /"}]})", Texts{"force-app "}, {}},
        {"one refused", R"({"packageDirectories":[{"path":"force-app"},{"path":"../outside"}]})", Texts{"force-app"},
         {}},
        {"all unsafe", R"({"packageDirectories":[{"path":"/abs"},{"path":"a\\b"},{"path":"a/../b"},{"path":"./.."},{"path":"."},{"path":"x\u0001y"}]})",
         std::nullopt, Texts{"/abs", "a\\b", "a/../b", "..", ".", "x\x01y"}},
        {"dot and empty segments", R"({"packageDirectories":[{"path":"./force-app"},{"path":"force-app//x"},{"path":"a/./b/"},{"path":".//force-app/."}]})",
         Texts{"force-app", "force-app/x", "a/b"}, {}},
        {"skipped elements", R"({"packageDirectories":[{"path":3},{},"force-app",{"path":"///"},{"path":"  "}]})",
         std::nullopt, {}},
        {"object", R"({"packageDirectories":{"path":"x"}})", std::nullopt, {}},
        {"not json", "packageDirectories", std::nullopt, {}},
        {"empty array", R"({"packageDirectories":[]})", std::nullopt, {}},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), std::nullopt, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedSfdxProject parsed = SfdxProject::from_text(c.text);
        if (c.accepted) {
            ASSERT_TRUE(parsed.project);
            EXPECT_EQ(parsed.project->package_directories, *c.accepted);
        } else {
            EXPECT_FALSE(parsed.project);
            EXPECT_EQ(parsed.refused, c.refused);
        }
    }
    const auto one_refused =
        SfdxProject::from_text(R"({"packageDirectories":[{"path":"force-app"},{"path":"../outside"}]})");
    EXPECT_EQ(one_refused.project->refused_directories, Texts{"../outside"});
    EXPECT_EQ(one_refused.project->prefixes(), Texts{"force-app/main/default"});
}

// The package directory a deploy puts a new component in: the first entry marked "default": true
// among those read (its spelling normalised as every entry is), else the first read.
TEST(SfdxProjectFromText, TheDefaultEntryIsTheFirstMarkedDefault) {
    struct Case {
        std::string text;
        std::string directory;
    };
    const Case cases[] = {
        {R"({"packageDirectories":[{"path":"a"},{"path":"b","default":true}]})", "b"},
        {R"({"packageDirectories":[{"path":" app "}]})", "app"},
        {R"({"packageDirectories":[{"path":"force-app/"},{"path":"other"}]})", "force-app"},
        {R"({"packageDirectories":[{"path":"other"},{"path":"force-app/","default":true}]})", "force-app"},
        {R"({"packageDirectories":[{"path":"a"},{"path":"b","default":"true"}]})", "a"},
        {R"({"packageDirectories":[{"path":"../x","default":true},{"path":"a"},{"path":"b","default":true}]})", "b"},
        {R"({"packageDirectories":[{"path":"a"},{"path":"b","default":true},{"path":"a/","default":true}]})", "b"},
        {R"({"packageDirectories":[{"path":"b"},{"path":"a"},{"path":"b/","default":true}]})", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ParsedSfdxProject parsed = SfdxProject::from_text(c.text);
        ASSERT_TRUE(parsed.project);
        EXPECT_EQ(parsed.project->package_directories.at(parsed.project->default_directory), c.directory);
    }
}

using test::files_below;

TEST(SfdxProjectFromText, AHugeFileWithManyEntriesParses) {
    std::string text = R"({"packageDirectories":[)";
    for (int i = 0; i < 20000; ++i) text += fmt::format(R"({{"path":"app{}"}},)", i);
    text += R"({"path":"last"}], "padding":")" + std::string(4 << 20, 'x') + "\"}";
    const auto parsed = SfdxProject::from_text(text);
    ASSERT_TRUE(parsed.project);
    EXPECT_EQ(parsed.project->package_directories.size(), 20001u);
}

// What a materialisation names as not comparable, by type and name.
using Reasons = std::map<MetadataType, std::map<std::string, std::string>>;

class ListingAndCopyTest : public ::testing::Test {
protected:
    // Materialises `selection` of the fixture's repository, read as the branch "release" at HEAD or
    // from its working tree, into `target`.
    std::expected<MaterializeReport, GitError> materialize_release(bool from_ref, const Selection& selection,
                                                                   const std::filesystem::path& target) {
        const GitContentReader reader(logged_.gateway, repo_->path(),
                                      from_ref ? std::optional<std::string>("HEAD") : std::nullopt,
                                      std::string("release"));
        auto project = SfdxProject::read(reader);
        if (!project) return std::unexpected(project.error());
        return git::materialize(reader, *project, selection, target, documents_);
    }

    void SetUp() override {
        AMBREL_REQUIRE_GIT();
        repo_ = std::make_unique<GitRepo>(dir_.path(), "repo");
        const std::string a = "force-app/main/default/";
        const std::string b = "second-app/main/default/";
        repo_->write("sfdx-project.json",
                     R"({"packageDirectories":[{"path":"force-app"},{"path":"second-app","default":true}]})");
        repo_->write(a + "classes/Foo.cls", "foo one");
        repo_->write(a + "classes/Foo.cls-meta.xml", "foo meta");
        repo_->write(a + "classes/OnlyMeta.cls-meta.xml", "meta");
        repo_->write(a + "classes/sub/Bar.cls", "bar");
        repo_->write(a + "classes/ns__Pkg.cls", "packaged");
        repo_->write(a + "lwc/myComp/myComp.js", "js");
        repo_->write(a + "lwc/myComp/sub/deep.js", "deep");
        repo_->write(a + "lwc/jsconfig.json", "{}");
        repo_->write(a + "objects/Account/fields/X__c.field-meta.xml", "field");
        repo_->write(a + "objects/Thing__c/Thing__c.object-meta.xml", "object");
        repo_->write(a + "objects/Account/validationRules/Rule_1.validationRule-meta.xml", "rule");
        repo_->write(a + "objects/Account/validationRules/Bad.Rule.validationRule-meta.xml", "rule");
        repo_->write(a + "labels/CustomLabels.labels-meta.xml",
                     "<?xml version=\"1.0\"?>\n<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n    "
                     "<labels><fullName>Zeta</fullName></labels>\n"
                     "    <labels><fullName>Alpha</fullName></labels>\n</CustomLabels>\n");
        repo_->write(a + "labels/Other.labels-meta.xml",
                     "<CustomLabels "
                     "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n<labels><fullName>Hidden</fullName></"
                     "labels>\n</CustomLabels>\n");
        repo_->write(a + "sharingRules/Account.sharingRules-meta.xml",
                     "<SharingRules "
                     "xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n<sharingOwnerRules><fullName>Own</fullName></"
                     "sharingOwnerRules>\n"
                     "<sharingCriteriaRules><fullName>Crit</fullName></sharingCriteriaRules>\n</SharingRules>\n");
        repo_->write(a + "sharingRules/Broken.sharingRules-meta.xml", "<SharingRules");
        repo_->write(a + "quickActions/Account.Do.quickAction-meta.xml", "qa");
        repo_->write(a + "profiles/Admin.profile-meta.xml", "admin one");
        repo_->write(a + "profiles/sub/Nested.profile-meta.xml", "nested");
        repo_->write(a + "profiles/.profile-meta.xml", "empty name");
        repo_->write(a + "permissionsets/b.permissionset-meta.xml", "b");
        repo_->write(a + "permissionsets/B.permissionset-meta.xml", "B");
        repo_->write(b + "classes/Foo.cls", "foo two");
        repo_->write(b + "classes/Zed.cls", "zed");
        repo_->write(b + "profiles/Admin.profile-meta.xml", "admin two");
        repo_->write("force-app/other/classes/Out.cls", "outside main/default");
        repo_->commit_all("project");
    }

    std::vector<std::string> names(const GitContentReader& reader, MetadataType type) {
        auto project = SfdxProject::read(reader);
        EXPECT_TRUE(project);
        auto rows = git::list_components(reader, *project, type, documents_);
        EXPECT_TRUE(rows) << rows.error().message();
        std::vector<std::string> out;
        for (const auto& row : *rows) {
            EXPECT_EQ(row.label, row.api_name);
            EXPECT_EQ(row.origin, domain::ListingOrigin::Unpackaged);
            out.push_back(row.api_name);
        }
        return out;
    }

    testing::TempDir dir_;
    std::unique_ptr<GitRepo> repo_;
    test::LoggedGateway logged_;
    ContainerDocuments documents_ = metadata_container_documents();
};

TEST_F(ListingAndCopyTest, ListsEachTypeByItsRules) {
    struct Case {
        MetadataType type;
        Texts expected;
    };
    const Case cases[] = {
        // A body is found wherever it lies below a package directory: in a subfolder of "classes" and
        // outside main/default too (both lie in a "classes" folder, so even without a -meta.xml).
        {MetadataType::ApexClass, {"Bar", "Foo", "Out", "Zed"}},
        {MetadataType::LightningComponentBundle, {"myComp"}},
        {MetadataType::CustomObject, {"Thing__c"}},
        {generic("ValidationRule"), {"Account.Rule_1"}},
        // Every labels document holds labels, whatever its file is called.
        {generic("CustomLabel"), {"Alpha", "Hidden", "Zeta"}},
        {generic("SharingOwnerRule"), {"Account.Own"}},
        {generic("SharingCriteriaRule"), {"Account.Crit"}},
        {generic("QuickAction"), {"Account.Do"}},
        {MetadataType::ProductBundle, {}},
        {MetadataType::ConstraintModel, {}},
    };
    for (const bool from_ref : {false, true}) {
        const GitContentReader reader(logged_.gateway, repo_->path(),
                                      from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.type.wire_id()) + (from_ref ? " at ref" : " in working tree"));
            EXPECT_EQ(names(reader, c.type), c.expected);
        }
    }
}

// A branch lists only names its type's member rule accepts, the rule an org selection passes: real
// names of generic types with hyphens or quotes are listed, names that would fail a compare are not,
// and those are given apart so a compare can name them.
TEST_F(ListingAndCopyTest, ListingSkipsNamesTheMemberRuleRefuses) {
    const std::string a = "force-app/main/default/";
    repo_->write(a + "classes/Bad-Name.cls", "x");
    repo_->write(a + "classes/Line\nFeed.cls", "x");
    repo_->write(a + "classes/Quote\"s.cls", "x");
    repo_->write(a + "lwc/a<b>/a.js", "x");
    repo_->write(a + "audience/Default_E-Bikes.audience-meta.xml", "x");
    repo_->write(a + "audience/Partner's \"VIP\" <Tier>.audience-meta.xml", "x");
    repo_->write(a + "audience/...audience-meta.xml", "x");
    repo_->write(a + "audience/Two\nLines.audience-meta.xml", "x");
    repo_->commit_all("odd names");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader(logged_.gateway, repo_->path(),
                                      from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        EXPECT_EQ(names(reader, MetadataType::ApexClass), (Texts{"Bar", "Foo", "Out", "Zed"}));
        EXPECT_EQ(names(reader, MetadataType::LightningComponentBundle), (Texts{"myComp"}));
        EXPECT_EQ(names(reader, generic("Audience")), (Texts{"Default_E-Bikes", "Partner's \"VIP\" <Tier>"}));
        auto project = SfdxProject::read(reader);
        ASSERT_TRUE(project);
        const auto refused = [&](MetadataType type) {
            auto listed = git::refused_member_names(reader, *project, type, documents_);
            EXPECT_TRUE(listed) << listed.error().message();
            return listed ? *listed : Texts{};
        };
        EXPECT_EQ(refused(MetadataType::ApexClass), (Texts{"Bad-Name", "Line\nFeed", "Quote\"s"}));
        EXPECT_EQ(refused(MetadataType::LightningComponentBundle), (Texts{"a<b>"}));
        // "...audience-meta.xml" is a dot file, which only a .forceignore's default exclusions would leave
        // out: the project has none, so the CLI reads it too.
        EXPECT_EQ(refused(generic("Audience")), (Texts{"..", "Two\nLines"}));
    }
}

TEST_F(ListingAndCopyTest, CustomFieldListsEveryObjectFolderWithAFile) {
    const GitContentReader reader(logged_.gateway, repo_->path(), std::string("HEAD"));
    const Texts listed = names(reader, MetadataType::CustomField);
    EXPECT_NE(std::ranges::find(listed, "Account"), listed.end());
}

TEST_F(ListingAndCopyTest, OneCatFileChildAndOneListingOfEveryPackageDirectoryForAWholeListingAndMaterialising) {
    {
        const GitContentReader reader(logged_.gateway, repo_->path(), std::string("HEAD"));
        auto project = SfdxProject::read(reader);
        ASSERT_TRUE(project);
        Selection selection;
        for (MetadataType type : metadata_types::all_metadata_types()) {
            if (type.is_data_record()) continue;
            auto rows = git::list_components(reader, *project, type, documents_);
            ASSERT_TRUE(rows) << rows.error().message();
            for (const auto& row : *rows) selection[type].insert(row.api_name);
        }
        testing::TempDir target;
        ASSERT_TRUE(git::materialize(reader, *project, selection, target.path(), documents_));
    }
    // sfdx-project.json is listed on its own (reads go by listed id), then every package directory in
    // one run.
    EXPECT_EQ(logged_.count("git ls-tree"), 2u);
    EXPECT_EQ(logged_.count("git cat-file"), 1u);
    EXPECT_EQ(logged_.commands().size(), 3u);
}

// Only a missing project file says that the branch is not an SFDX project; a file that is there but
// gives no package directory is a defect of its own kind, and a file that cannot be read as it stands
// keeps the reader's failure. Each sentence names the side and the branch.
TEST_F(ListingAndCopyTest, ReadTellsAMissingProjectFromOneThatCannotBeUsed) {
    GitRepo other(dir_.path(), "other");
    other.write("README.md", "x");
    other.commit_all("start");
    const std::filesystem::path project = other.path() / "sfdx-project.json";
    struct Case {
        std::string name;
        // The file's bytes; none: no file; "->" and a name: a link to that file; "/": a folder holding a
        // good project file; "160000": a submodule (an empty folder in the working tree, as git leaves one).
        std::optional<std::string> text;
        GitError::Kind kind;
        // With "{side}" for the side's word.
        std::string message;
    };
    const Case cases[] = {
        {"missing", std::nullopt, GitError::Kind::NotAnSfdxProject,
         "The {side} branch release is not an SFDX project (missing sfdx-project.json)."},
        {"not JSON", "not json", GitError::Kind::UnusableSfdxProject,
         "The {side} branch release has an sfdx-project.json that lists no package directory."},
        {"no usable path", R"({"packageDirectories":[{"path":3},"force-app"]})", GitError::Kind::UnusableSfdxProject,
         "The {side} branch release has an sfdx-project.json that lists no package directory."},
        {"only unsafe paths", R"({"packageDirectories":[{"path":"/etc"},{"path":"..\\x"}]})",
         GitError::Kind::UnusableSfdxProject,
         "The {side} branch release lists package directories, but none of them is a safe relative path: etc, ..\\x"},
        {"not UTF-8", "{\"packageDirectories\":[{\"path\":\"caf\xe9\"}]}", GitError::Kind::UnreadableDocument,
         "sfdx-project.json in release is not UTF-8 text."},
        {"too large", std::string(metadata_types::kMaxComponentDocumentBytes + 1, ' '),
         GitError::Kind::UnreadableDocument,
         "sfdx-project.json in release is larger than 10 MB, the limit for one component document."},
        {"a link", "->real.json", GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: sfdx-project.json"},
        {"a folder", "/", GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: sfdx-project.json"},
        {"a submodule", "160000", GitError::Kind::UnsafePath,
         "The repository entry at this metadata path is not a regular file: sfdx-project.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(project);
        if (c.text == "/") {
            other.write("sfdx-project.json/sfdx-project.json", R"({"packageDirectories":[{"path":"a"}]})");
        } else if (c.text == "160000") {
            // The previous case's files leave the index before the submodule takes their place.
            other.git({"add", "-A"});
            other.git({"update-index", "--add", "--cacheinfo",
                       "160000,1111111111111111111111111111111111111111,sfdx-project.json"});
            std::filesystem::create_directory(project);
        } else if (c.text && c.text->starts_with("->")) {
            other.write("real.json", R"({"packageDirectories":[{"path":"a"}]})");
            std::filesystem::create_symlink(c.text->substr(2), project);
        } else if (c.text) {
            other.write("sfdx-project.json", *c.text);
        }
        other.git({"add", "-A"});
        other.git({"commit", "-q", "--allow-empty", "-m", c.name});
        // The working tree, a ref by name, and the commit itself (as a compare reads a branch).
        for (const std::optional<std::string>& ref : {std::optional<std::string>(), std::optional<std::string>("HEAD"),
                                                      std::optional<std::string>(other.head())}) {
            SCOPED_TRACE(ref.value_or("working tree"));
            const GitContentReader reader(logged_.gateway, other.path(), ref, "release");
            for (const auto& [side, word] :
                 {std::pair{BranchSide::Source, "source"}, std::pair{BranchSide::Target, "target"}}) {
                auto project = SfdxProject::read(reader, side);
                ASSERT_FALSE(project);
                std::string message = c.message;
                if (const std::size_t at = message.find("{side}"); at != std::string::npos) {
                    message.replace(at, 6, word);
                }
                EXPECT_EQ(project.error().kind(), c.kind);
                EXPECT_EQ(project.error().message(), message);
            }
        }
    }
}

// A read that git could not finish is not a missing file: it keeps its own failure.
TEST_F(ListingAndCopyTest, ReadKeepsAFailedGitRunAsItIs) {
    const testing::TestToken cancelled([] { return true; });
    const GitGateway bound = logged_.gateway.with_token(cancelled);
    const GitContentReader reader(bound, repo_->path(), std::string("HEAD"), "release");
    auto project = SfdxProject::read(reader, BranchSide::Target);
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().kind(), GitError::Kind::CommandFailed);
    EXPECT_EQ(project.error().message(), "The git command was cancelled.");
}

TEST_F(ListingAndCopyTest, MaterialisesTheSelectedFilesOnce) {
    const GitContentReader reader(logged_.gateway, repo_->path(), std::string("HEAD"));
    auto project = SfdxProject::read(reader);
    ASSERT_TRUE(project);
    testing::TempDir target;
    const Selection selection{
        {MetadataType::ApexClass, {"Foo", "Missing"}},
        {MetadataType::LightningComponentBundle, {"myComp"}},
        {generic("CustomLabel"), {"Alpha", "Zeta"}},
        {MetadataType::CustomField, {"Account"}},
    };
    ASSERT_TRUE(git::materialize(reader, *project, selection, target.path(), documents_));
    EXPECT_EQ(files_below(target.path()),
              (Texts{"classes/Foo.cls", "classes/Foo.cls-meta.xml", "labels/CustomLabels.labels-meta.xml",
                     "lwc/myComp/myComp.js", "lwc/myComp/sub/deep.js", "objects/Account/fields/X__c.field-meta.xml",
                     "objects/Account/validationRules/Bad.Rule.validationRule-meta.xml",
                     "objects/Account/validationRules/Rule_1.validationRule-meta.xml"}));
    // The first package directory wins.
    EXPECT_EQ(testing::read_file(target.path() / "classes/Foo.cls"), "foo one");
    EXPECT_TRUE(git::materialize(reader, *project, {}, target.path(), documents_));
}

TEST_F(ListingAndCopyTest, ACancelDuringMaterialisingStopsBeforeTheNextFile) {
    for (const std::optional<std::string>& ref : {std::optional<std::string>("HEAD"), std::optional<std::string>()}) {
        SCOPED_TRACE(ref.value_or("working tree"));
        testing::TempDir target;
        // Cancelled as soon as the first file is on disk.
        const testing::TestToken token([&target] {
            std::error_code ignored;
            return std::filesystem::exists(target.path() / "classes", ignored);
        });
        const GitGateway bound = logged_.gateway.with_token(token);
        const GitContentReader reader(bound, repo_->path(), ref);
        auto project = SfdxProject::read(reader);
        ASSERT_TRUE(project);
        const Selection selection{{MetadataType::ApexClass, {"Foo", "Zed"}},
                                  {MetadataType::LightningComponentBundle, {"myComp"}}};
        auto result = git::materialize(reader, *project, selection, target.path(), documents_, token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "The git command was cancelled.");
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target.path())) {
            if (entry.is_regular_file()) ++files;
        }
        EXPECT_EQ(files, 1u);
    }
}

TEST_F(ListingAndCopyTest, MaterialisingNeverOverwritesNorFollowsALinkInTheTarget) {
    const GitContentReader reader(logged_.gateway, repo_->path(), std::string("HEAD"));
    auto project = SfdxProject::read(reader);
    ASSERT_TRUE(project);
    const Selection selection{{MetadataType::ApexClass, {"Foo"}}};
    {
        testing::TempDir target;
        std::filesystem::create_directories(target.path() / "classes");
        { std::ofstream(target.path() / "classes/Foo.cls") << "mine"; }
        auto result = git::materialize(reader, *project, selection, target.path(), documents_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "The repository contains an unsafe metadata path. Offending path: classes/Foo.cls");
        EXPECT_EQ(testing::read_file(target.path() / "classes/Foo.cls"), "mine");
    }
    {
        testing::TempDir target;
        testing::TempDir outside;
        std::filesystem::create_directory_symlink(outside.path(), target.path() / "classes");
        auto result = git::materialize(reader, *project, selection, target.path(), documents_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), GitError::Kind::UnsafePath);
        EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    }
}

// A component the branch cannot give whole (a file whose path is not safe, a document that is not
// UTF-8, a name its type refuses) is skipped whole, never failing the others: a refused name with its
// warning, the others with the sentence saying why they cannot be compared; what it wrote before is
// taken out again.
TEST_F(ListingAndCopyTest, MaterialisingSkipsAComponentItCannotGiveWhole) {
    const std::string a = "force-app/main/default/";
    repo_->write(a + "lwc/myComp/bad\x01name.js", "x");
    repo_->write(a + "classes/Latin.cls", "public class Latin { String s = 'caf\xe9'; }");
    repo_->write(a + "classes/Latin.cls-meta.xml", "<meta/>");
    repo_->write(a + "classes/Meta.cls", "class Meta {}");
    repo_->write(a + "classes/Meta.cls-meta.xml", "<ApexClass>\xff</ApexClass>");
    repo_->commit_all("unusable");
    testing::TempDir target;
    const Selection selection{
        {MetadataType::ApexClass, {"Foo", "Latin", "Meta", "Bad\nName"}},
        {MetadataType::LightningComponentBundle, {"myComp"}},
    };
    auto report = materialize_release(true, selection, target.path());
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->warnings,
              (Texts{"Bad Name (ApexClass) was skipped: its name is not a valid member name of its type.",
                     "ApexClass Foo is kept in two package directories of release (force-app/main/default/classes/"
                     "Foo.cls, second-app/main/default/classes/Foo.cls); compared from "
                     "force-app/main/default/classes/Foo.cls."}));
    EXPECT_EQ(
        report->unreadable,
        (Reasons{{MetadataType::ApexClass,
                  {{"Latin", "force-app/main/default/classes/Latin.cls in release is not UTF-8 text."},
                   {"Meta", "force-app/main/default/classes/Meta.cls-meta.xml in release is not UTF-8 text."}}},
                 {MetadataType::LightningComponentBundle,
                  {{"myComp",
                    "The repository contains an unsafe metadata path. Offending path: lwc/myComp/bad name.js"}}}}));
    EXPECT_EQ(report->skipped, (Selection{{MetadataType::ApexClass, {"Bad\nName", "Latin", "Meta"}},
                                          {MetadataType::LightningComponentBundle, {"myComp"}}}));
    EXPECT_EQ(files_below(target.path()), (Texts{"classes/Foo.cls", "classes/Foo.cls-meta.xml"}));
}

// An object folder holds many components: each file is judged as the component it belongs to. A field
// that is not UTF-8 is its own reason (object and field named), and every other field, the object's
// definition and the files of other types are copied; a definition that is not UTF-8 takes only the
// object's row out; a list view that is not UTF-8 hides nothing of the four object-folder types.
TEST_F(ListingAndCopyTest, MaterialisingJudgesAnObjectFolderFileByFile) {
    const std::string a = "force-app/main/default/objects/";
    repo_->write(a + "Gadget__c/Gadget__c.object-meta.xml", "<CustomObject/>");
    repo_->write(a + "Gadget__c/fields/A__c.field-meta.xml", "<CustomField>a</CustomField>");
    repo_->write(a + "Gadget__c/fields/L__c.field-meta.xml", "<CustomField>caf\xe9</CustomField>");
    repo_->write(a + "Gadget__c/listViews/All.listView-meta.xml", "<ListView>caf\xe9</ListView>");
    repo_->write(a + "Gadget__c/validationRules/Size.validationRule-meta.xml", "<ValidationRule/>");
    repo_->write(a + "Broken__c/Broken__c.object-meta.xml", "<CustomObject>\xff</CustomObject>");
    repo_->write(a + "Broken__c/fields/B__c.field-meta.xml", "<CustomField>b</CustomField>");
    repo_->commit_all("object folders");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        const Selection selection{
            {MetadataType::CustomField, {"Broken__c", "Gadget__c"}},
            {MetadataType::CustomObject, {"Broken__c", "Gadget__c"}},
            {generic("ListView"), {"Gadget__c.All"}},
        };
        auto report = materialize_release(from_ref, selection, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->warnings.empty());
        EXPECT_EQ(
            report->unreadable,
            (Reasons{
                {MetadataType::CustomField,
                 {{"Gadget__c.L__c", a + "Gadget__c/fields/L__c.field-meta.xml in release is not UTF-8 text."}}},
                {MetadataType::CustomObject,
                 {{"Broken__c", a + "Broken__c/Broken__c.object-meta.xml in release is not UTF-8 text."}}},
                {generic("ListView"),
                 {{"Gadget__c.All", a + "Gadget__c/listViews/All.listView-meta.xml in release is not UTF-8 text."}}}}));
        EXPECT_EQ(report->skipped,
                  (Selection{{MetadataType::CustomObject, {"Broken__c"}}, {generic("ListView"), {"Gadget__c.All"}}}));
        EXPECT_EQ(files_below(target.path()),
                  (Texts{"objects/Broken__c/fields/B__c.field-meta.xml", "objects/Gadget__c/Gadget__c.object-meta.xml",
                         "objects/Gadget__c/fields/A__c.field-meta.xml",
                         "objects/Gadget__c/validationRules/Size.validationRule-meta.xml"}));
    }
}

// A class, trigger or page whose -meta.xml companion is missing cannot be compared: it is named with
// its body's path, and nothing of it is copied.
TEST_F(ListingAndCopyTest, ASourceFileWithoutItsCompanionIsNotComparable) {
    const std::string a = "force-app/main/default/";
    repo_->write(a + "classes/Lonely.cls", "public class Lonely {}");
    repo_->write(a + "triggers/Alone.trigger", "trigger Alone on Account (before insert) {}");
    repo_->write(a + "pages/Bare.page", "<apex:page/>");
    repo_->write(a + "pages/Whole.page", "<apex:page/>");
    repo_->write(a + "pages/Whole.page-meta.xml", "<ApexPage/>");
    repo_->commit_all("bodies alone");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        const Selection selection{
            {MetadataType::ApexClass, {"Lonely"}},
            {MetadataType::ApexTrigger, {"Alone"}},
            {MetadataType::ApexPage, {"Bare", "Whole"}},
        };
        auto report = materialize_release(from_ref, selection, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(
            report->unreadable,
            (Reasons{
                {MetadataType::ApexClass, {{"Lonely", a + "classes/Lonely.cls has no -meta.xml in release."}}},
                {MetadataType::ApexTrigger, {{"Alone", a + "triggers/Alone.trigger has no -meta.xml in release."}}},
                {MetadataType::ApexPage, {{"Bare", a + "pages/Bare.page has no -meta.xml in release."}}}}));
        EXPECT_EQ(report->skipped, (Selection{{MetadataType::ApexClass, {"Lonely"}},
                                              {MetadataType::ApexTrigger, {"Alone"}},
                                              {MetadataType::ApexPage, {"Bare"}}}));
        EXPECT_EQ(files_below(target.path()), (Texts{"pages/Whole.page", "pages/Whole.page-meta.xml"}));
    }
}

// A class, trigger or page whose -meta.xml companion lies in the branch without its body cannot be
// compared either: it is named with its companion's path, and nothing of it is copied.
TEST_F(ListingAndCopyTest, ACompanionWithoutItsBodyIsNotComparable) {
    const std::string a = "force-app/main/default/";
    repo_->write(a + "triggers/Shell.trigger-meta.xml", "<ApexTrigger/>");
    repo_->write(a + "pages/Husk.page-meta.xml", "<ApexPage/>");
    repo_->commit_all("companions alone");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        const Selection selection{
            {MetadataType::ApexClass, {"Foo", "OnlyMeta"}},
            {MetadataType::ApexTrigger, {"Shell"}},
            {MetadataType::ApexPage, {"Husk"}},
        };
        auto report = materialize_release(from_ref, selection, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(
            report->unreadable,
            (Reasons{
                {MetadataType::ApexClass, {{"OnlyMeta", a + "classes/OnlyMeta.cls-meta.xml has no body in release."}}},
                {MetadataType::ApexTrigger, {{"Shell", a + "triggers/Shell.trigger-meta.xml has no body in release."}}},
                {MetadataType::ApexPage, {{"Husk", a + "pages/Husk.page-meta.xml has no body in release."}}}}));
        EXPECT_EQ(report->skipped, (Selection{{MetadataType::ApexClass, {"OnlyMeta"}},
                                              {MetadataType::ApexTrigger, {"Shell"}},
                                              {MetadataType::ApexPage, {"Husk"}}}));
        EXPECT_EQ(files_below(target.path()), (Texts{"classes/Foo.cls", "classes/Foo.cls-meta.xml"}));
    }
}

// Package directories that sfdx-project.json lists but that are no safe relative path are never read:
// the compare says so once, naming them as the project file lists them.
TEST_F(ListingAndCopyTest, RefusedPackageDirectoriesAreNamedInAWarning) {
    repo_->write(
        "sfdx-project.json",
        R"({"packageDirectories":[{"path":"force-app"},{"path":"a/../other"},{"path":"../shared"},{"path":"second-app","default":true}]})");
    repo_->commit_all("refused package directories");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        auto report =
            materialize_release(from_ref, {{MetadataType::LightningComponentBundle, {"myComp"}}}, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings,
                  Texts{"release lists package directories that are not read: a/../other, ../shared."});
        EXPECT_EQ(files_below(target.path()), (Texts{"lwc/myComp/myComp.js", "lwc/myComp/sub/deep.js"}));
    }
}

// A component kept in two package directories is compared as the first holds it, never mixed from
// both, and a warning names both places.
TEST_F(ListingAndCopyTest, AComponentInTwoPackageDirectoriesIsComparedFromTheFirst) {
    const std::string a = "force-app/main/default/";
    const std::string b = "second-app/main/default/";
    repo_->write(b + "classes/Foo.cls-meta.xml", "foo meta two");
    repo_->write(b + "lwc/myComp/extra.js", "only in the second");
    repo_->write(b + "objects/Account/fields/X__c.field-meta.xml", "field two");
    repo_->write(b + "objects/Account/fields/Y__c.field-meta.xml", "only in the second");
    repo_->commit_all("second copies");
    testing::TempDir target;
    const Selection selection{
        {MetadataType::CustomField, {"Account"}},
        {MetadataType::ApexClass, {"Foo"}},
        {MetadataType::LightningComponentBundle, {"myComp"}},
        {generic("Profile"), {"Admin"}},
    };
    auto report = materialize_release(true, selection, target.path());
    ASSERT_TRUE(report) << report.error().message();
    const auto twice = [&](std::string_view type, std::string_view name, std::string_view path) {
        return fmt::format("{} {} is kept in two package directories of release ({}{}, {}{}); compared from {}{}.",
                           type, name, a, path, b, path, a, path);
    };
    EXPECT_EQ(
        report->warnings,
        (Texts{twice("CustomField", "Account.X__c", "objects/Account/fields/X__c.field-meta.xml"),
               twice("ApexClass", "Foo", "classes/Foo.cls"), twice("LightningComponentBundle", "myComp", "lwc/myComp"),
               twice("Profile", "Admin", "profiles/Admin.profile-meta.xml")}));
    EXPECT_TRUE(report->unreadable.empty());
    EXPECT_TRUE(report->skipped.empty());
    EXPECT_EQ(testing::read_file(target.path() / "classes/Foo.cls"), "foo one");
    EXPECT_EQ(testing::read_file(target.path() / "classes/Foo.cls-meta.xml"), "foo meta");
    EXPECT_FALSE(std::filesystem::exists(target.path() / "lwc/myComp/extra.js"));
    EXPECT_EQ(testing::read_file(target.path() / "objects/Account/fields/X__c.field-meta.xml"), "field");
    EXPECT_EQ(testing::read_file(target.path() / "objects/Account/fields/Y__c.field-meta.xml"), "only in the second");
    EXPECT_EQ(testing::read_file(target.path() / "profiles/Admin.profile-meta.xml"), "admin one");
}

constexpr std::string_view kMetadataNs = "http://soap.sforce.com/2006/04/metadata";

// What the compare reads of each member of the type in a materialised folder: the member's document,
// rendered around its element by the container-document reader.
std::map<std::string, std::string> compared_members(MetadataType type, const std::filesystem::path& folder) {
    auto components = metadata::readers::ContainerChildMetadataReader::read(type, folder);
    EXPECT_TRUE(components) << components.error().message();
    std::map<std::string, std::string> out;
    if (!components) return out;
    for (const auto& component : *components) out.emplace(component.key.name, component.document);
    return out;
}

// The document the compare reads for a member whose element is `xml`.
std::string compared_document(MetadataType type, std::string_view xml) {
    const auto& format =
        std::get<metadata_types::ContentFormat::ContainerDocument>(type.descriptor().content_format.value);
    const std::string children[] = {std::string(xml)};
    return metadata::readers::container_child_reader::render_container_document(format.container_type, children);
}

// A member of a container document (a custom label, a sharing rule) is held by a package directory
// only when that directory's document holds it. It is compared from the first document that holds it,
// its element byte for byte; a member that only a later directory's document holds is compared from
// that document (its element placed beside the first document's, whose bytes stay as they are); only a
// member that two documents really hold is named in a warning, with those two documents.
TEST_F(ListingAndCopyTest, AContainerMemberIsComparedFromTheFirstDocumentThatHoldsIt) {
    const std::string a = "force-app/main/default/";
    const std::string b = "second-app/main/default/";
    const std::string one = "<labels><fullName>One</fullName><value>one  only in the first</value></labels>";
    const std::string both_first =
        "<labels>\n        <fullName>Both</fullName>\n        <value>first</value>\n    </labels>";
    const std::string both_second = "<labels><fullName>Both</fullName><value>second</value></labels>";
    const std::string two = "<labels>\t<fullName>Two</fullName><value>two\tonly in the second</value></labels>";
    const std::string first_labels = fmt::format(
        "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CustomLabels xmlns=\"{}\">\n    {}\n    {}\n"
        "    <!-- the end of the first -->\n</CustomLabels>\n",
        kMetadataNs, one, both_first);
    repo_->write(a + "labels/CustomLabels.labels-meta.xml", first_labels);
    repo_->write(
        b + "labels/CustomLabels.labels-meta.xml",
        fmt::format("<CustomLabels xmlns=\"{}\"><!-- second -->{}{}</CustomLabels>", kMetadataNs, both_second, two));
    const std::string own = "<sharingOwnerRules><fullName>Own</fullName></sharingOwnerRules>";
    const std::string crit_first = "<sharingCriteriaRules><fullName>Crit</fullName></sharingCriteriaRules>";
    const std::string crit_second =
        "<sharingCriteriaRules><fullName>Crit</fullName><label>second</label></sharingCriteriaRules>";
    const std::string later =
        "<sharingOwnerRules><fullName>Later</fullName><label>only in the second</label></sharingOwnerRules>";
    const std::string guest = "<sharingGuestRules><fullName>Guest</fullName></sharingGuestRules>";
    repo_->write(b + "sharingRules/Account.sharingRules-meta.xml",
                 fmt::format("<SharingRules xmlns=\"{}\">\n{}\n{}\n{}\n</SharingRules>\n", kMetadataNs, crit_second,
                             later, guest));
    // A document that holds none of its members: the member comes from the later one.
    const std::string escalation = "<escalationRule><fullName>Late</fullName><active>true</active></escalationRule>";
    repo_->write(a + "escalationRules/Case.escalationRules-meta.xml",
                 fmt::format("<EscalationRules xmlns=\"{}\"/>", kMetadataNs));
    repo_->write(b + "escalationRules/Case.escalationRules-meta.xml",
                 fmt::format("<EscalationRules xmlns=\"{}\">{}</EscalationRules>", kMetadataNs, escalation));
    repo_->commit_all("containers in two package directories");

    const MetadataType label = generic("CustomLabel");
    const MetadataType criteria = generic("SharingCriteriaRule");
    const MetadataType owner = generic("SharingOwnerRule");
    const MetadataType guest_rule = generic("SharingGuestRule");
    const MetadataType escalation_rule = generic("EscalationRule");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        const Selection selection{
            {label, {"Both", "Nowhere", "One", "Two"}}, {criteria, {"Account.Crit"}},
            {owner, {"Account.Later", "Account.Own"}},  {guest_rule, {"Account.Guest"}},
            {escalation_rule, {"Case.Late"}},
        };
        auto report = materialize_release(from_ref, selection, target.path());
        ASSERT_TRUE(report) << report.error().message();
        const auto twice = [&](std::string_view type, std::string_view name, std::string_view path) {
            return fmt::format("{} {} is kept in two package directories of release ({}{}, {}{}); compared from {}{}.",
                               type, name, a, path, b, path, a, path);
        };
        EXPECT_EQ(report->warnings,
                  (Texts{twice("CustomLabel", "Both", "labels/CustomLabels.labels-meta.xml"),
                         twice("SharingCriteriaRule", "Account.Crit", "sharingRules/Account.sharingRules-meta.xml")}));
        EXPECT_TRUE(report->unreadable.empty());
        EXPECT_TRUE(report->skipped.empty());

        struct Case {
            MetadataType type;
            std::map<std::string, std::string> compared;
        };
        const Case cases[] = {
            {label, {{"Both", both_first}, {"One", one}, {"Two", two}}},
            {criteria, {{"Account.Crit", crit_first}}},
            {owner, {{"Account.Later", later}, {"Account.Own", own}}},
            {guest_rule, {{"Account.Guest", guest}}},
            {escalation_rule, {{"Case.Late", escalation}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.type.wire_id());
            std::map<std::string, std::string> expected;
            for (const auto& [name, xml] : c.compared) expected.emplace(name, compared_document(c.type, xml));
            EXPECT_EQ(compared_members(c.type, target.path()), expected);
        }
        // The first document keeps its bytes; the later member's element is placed after its last member.
        const std::size_t after_both = first_labels.find(both_first) + both_first.size();
        EXPECT_EQ(testing::read_file(target.path() / "labels/CustomLabels.labels-meta.xml"),
                  first_labels.substr(0, after_both) + "\n    " + two + first_labels.substr(after_both));
    }
}

// A container document that cannot be read or parsed may hold any member: a member is taken from the
// first document that holds it or may hold it. The first package directory's such document is copied
// as it stands (what cannot be read is the member's row, as for any component); a later one's cannot be
// placed beside the first, so the member is a row that says why. A document that may hold the member
// is never named in the warning, and a member whose element cannot be read beside the first
// document's members is a row of its own while the first document's members are compared.
TEST_F(ListingAndCopyTest, AContainerDocumentThatCannotBeReadOrParsedMayHoldAnyMember) {
    const std::string a = "force-app/main/default/";
    const std::string b = "second-app/main/default/";
    const std::string one = "<labels><fullName>One</fullName></labels>";
    repo_->write(a + "labels/CustomLabels.labels-meta.xml",
                 fmt::format("<CustomLabels xmlns=\"{}\">{}</CustomLabels>", kMetadataNs, one));
    repo_->write(b + "labels/CustomLabels.labels-meta.xml",
                 fmt::format("<CustomLabels xmlns=\"{}\"><labels><fullName>Two</fullName><value>caf\xe9</value>"
                             "</labels>{}</CustomLabels>",
                             kMetadataNs, one));
    // The first package directory's Broken document does not parse.
    repo_->write(b + "sharingRules/Broken.sharingRules-meta.xml",
                 fmt::format("<SharingRules xmlns=\"{}\"><sharingOwnerRules><fullName>B</fullName></sharingOwnerRules>"
                             "</SharingRules>",
                             kMetadataNs));
    const std::string mine = "<sharingOwnerRules><fullName>Mine</fullName></sharingOwnerRules>";
    repo_->write(a + "sharingRules/Contact.sharingRules-meta.xml",
                 fmt::format("<SharingRules xmlns=\"{}\">{}</SharingRules>", kMetadataNs, mine));
    repo_->write(b + "sharingRules/Contact.sharingRules-meta.xml",
                 fmt::format("<SharingRules xmlns=\"{}\"><sharingOwnerRules><fullName>Theirs</fullName>", kMetadataNs));
    repo_->write(a + "assignmentRules/Case.assignmentRules-meta.xml",
                 fmt::format("<AssignmentRules xmlns=\"{}\">caf\xe9</AssignmentRules>", kMetadataNs));
    repo_->write(b + "assignmentRules/Case.assignmentRules-meta.xml",
                 fmt::format("<AssignmentRules xmlns=\"{}\"><assignmentRule><fullName>Route</fullName></assignmentRule>"
                             "</AssignmentRules>",
                             kMetadataNs));
    // The first declares the metadata namespace under a prefix, the second as the default one.
    const std::string keep = "<md:escalationRule><md:fullName>Keep</md:fullName></md:escalationRule>";
    const std::string first_escalation =
        fmt::format("<md:EscalationRules xmlns:md=\"{}\">{}</md:EscalationRules>", kMetadataNs, keep);
    repo_->write(a + "escalationRules/Case.escalationRules-meta.xml", first_escalation);
    repo_->write(b + "escalationRules/Case.escalationRules-meta.xml",
                 fmt::format("<EscalationRules xmlns=\"{}\"><escalationRule><fullName>Late</fullName></escalationRule>"
                             "</EscalationRules>",
                             kMetadataNs));
    repo_->commit_all("containers that cannot be read");

    const MetadataType label = generic("CustomLabel");
    const MetadataType owner = generic("SharingOwnerRule");
    const MetadataType assignment = generic("AssignmentRule");
    const MetadataType escalation = generic("EscalationRule");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        const Selection selection{
            {label, {"One", "Two"}},
            {owner, {"Broken.B", "Contact.Mine", "Contact.Theirs"}},
            {assignment, {"Case.Route"}},
            {escalation, {"Case.Keep", "Case.Late"}},
        };
        auto report = materialize_release(from_ref, selection, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->warnings, Texts{});
        const std::string late_reason = fmt::format(
            "EscalationRule Case.Late in {}{} of release cannot be compared: {}{} declares its namespaces differently.",
            b, "escalationRules/Case.escalationRules-meta.xml", a, "escalationRules/Case.escalationRules-meta.xml");
        EXPECT_EQ(report->unreadable,
                  (Reasons{{label, {{"Two", b + "labels/CustomLabels.labels-meta.xml in release is not UTF-8 text."}}},
                           {owner,
                            {{"Contact.Theirs", b + "sharingRules/Contact.sharingRules-meta.xml in release cannot be "
                                                    "read: it is not a valid SharingRules document."}}},
                           {assignment,
                            {{"Case.Route", a + "assignmentRules/Case.assignmentRules-meta.xml in release is not UTF-8 "
                                                "text."}}},
                           {escalation, {{"Case.Late", late_reason}}}}));
        EXPECT_EQ(report->skipped, (Selection{{label, {"Two"}},
                                              {owner, {"Contact.Theirs"}},
                                              {assignment, {"Case.Route"}},
                                              {escalation, {"Case.Late"}}}));
        EXPECT_EQ(files_below(target.path()),
                  (Texts{"escalationRules/Case.escalationRules-meta.xml", "labels/CustomLabels.labels-meta.xml",
                         "sharingRules/Broken.sharingRules-meta.xml", "sharingRules/Contact.sharingRules-meta.xml"}));
        EXPECT_EQ(testing::read_file(target.path() / "sharingRules/Broken.sharingRules-meta.xml"), "<SharingRules");
        EXPECT_EQ(testing::read_file(target.path() / "escalationRules/Case.escalationRules-meta.xml"),
                  first_escalation);
        EXPECT_EQ(compared_members(label, target.path()),
                  (std::map<std::string, std::string>{{"One", compared_document(label, one)}}));
    }
}

// Only a container document that two package directories hold is parsed: each once, whatever number
// of its members is selected, and the document put together for a later member once more to check it.
// With one package directory nothing is parsed.
TEST_F(ListingAndCopyTest, OnlyAContainerKeptInTwoPackageDirectoriesIsParsed) {
    // The labels document of another name is one more place of the labels: only the usual one stays.
    repo_->git({"rm", "-q", "--", "force-app/main/default/labels/Other.labels-meta.xml"});
    std::size_t parsed = 0;
    ContainerDocuments counting = documents_;
    counting.parse = [&parsed, this](std::string_view text, std::string_view path, std::string_view root) {
        ++parsed;
        return documents_.parse(text, path, root);
    };
    const Selection selection{{generic("CustomLabel"), {"Alpha", "Beta", "Zeta"}},
                              {generic("SharingOwnerRule"), {"Account.Own"}},
                              {generic("SharingCriteriaRule"), {"Account.Crit"}}};
    struct Case {
        std::string name;
        std::string project;
        bool second_labels;
        std::size_t parsed;
    };
    const Case cases[] = {
        {"one package directory", R"({"packageDirectories":[{"path":"force-app"}]})", true, 0},
        {"one of two holds the documents", R"({"packageDirectories":[{"path":"force-app"},{"path":"second-app"}]})",
         false, 0},
        {"both hold the labels", R"({"packageDirectories":[{"path":"force-app"},{"path":"second-app"}]})", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        repo_->write("sfdx-project.json", c.project);
        const std::string second = "second-app/main/default/labels/CustomLabels.labels-meta.xml";
        if (c.second_labels) {
            repo_->write(second, fmt::format("<CustomLabels xmlns=\"{}\"><labels><fullName>Beta</fullName></labels>"
                                             "</CustomLabels>",
                                             kMetadataNs));
        } else {
            std::filesystem::remove(repo_->path() / second);
        }
        repo_->commit_all(c.name);
        const GitContentReader reader(logged_.gateway, repo_->path(), std::string("HEAD"));
        auto project = SfdxProject::read(reader);
        ASSERT_TRUE(project);
        testing::TempDir target;
        parsed = 0;
        auto report = git::materialize(reader, *project, selection, target.path(), counting);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(parsed, c.parsed);
    }
}

// The metadata folder of a new workspace project may not exist yet: it is made with its parents.
TEST_F(ListingAndCopyTest, MaterialisingCreatesAMissingTargetFolder) {
    const GitContentReader reader(logged_.gateway, repo_->path(), std::string("HEAD"));
    auto project = SfdxProject::read(reader);
    ASSERT_TRUE(project);
    testing::TempDir parent;
    const std::filesystem::path target = parent.path() / "project" / "force-app" / "main" / "default";
    ASSERT_TRUE(git::materialize(reader, *project, {}, target, documents_));
    EXPECT_FALSE(std::filesystem::exists(parent.path() / "project"));
    auto report = git::materialize(reader, *project, {{MetadataType::ApexClass, {"Foo"}}}, target, documents_);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(testing::read_file(target / "classes/Foo.cls"), "foo one");
}

// A name that is not UTF-8 is skipped at listing on every road and counted for the compare.
TEST_F(ListingAndCopyTest, NamesThatAreNotUtf8AreCountedAndNeverCopied) {
    repo_->write(
        "force-app/main/default/classes/Bad\xff"
        "File.cls",
        "class Bad {}");
    repo_->commit_all("odd name");
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader(logged_.gateway, repo_->path(),
                                      from_ref ? std::optional<std::string>("HEAD") : std::nullopt);
        auto project = SfdxProject::read(reader);
        ASSERT_TRUE(project);
        EXPECT_EQ(names(reader, MetadataType::ApexClass), (Texts{"Bar", "Foo", "Out", "Zed"}));
        testing::TempDir target;
        auto report =
            git::materialize(reader, *project, {{MetadataType::ApexClass, {"Foo"}}}, target.path(), documents_);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->names_not_utf8, 1u);
        // Only Foo's second copy is named; the name that is not UTF-8 is counted, never a warning.
        const std::string side = from_ref ? "HEAD" : "the working tree";
        EXPECT_EQ(report->warnings,
                  (Texts{"ApexClass Foo is kept in two package directories of " + side +
                         " (force-app/main/default/classes/Foo.cls, second-app/main/default/classes/Foo.cls); "
                         "compared from force-app/main/default/classes/Foo.cls."}));
    }
}

// A name kept decomposed (NFD, as macOS writes it) is the component of its composed name, as the org and a
// file system folding normalisation hold one: listed and copied under the composed name, and kept in two
// places where both spellings are kept, the warning telling the two paths apart by their code points.
TEST_F(ListingAndCopyTest, ANameKeptDecomposedIsTheComponentOfItsComposedName) {
    const std::string layouts = "force-app/main/default/layouts/";
    const std::string composed =
        "Account-\xC3\x9C"
        "ber uns";  // Account-Über uns
    const std::string decomposed =
        "Account-U\xCC\x88"
        "ber uns";
    repo_->write(layouts + decomposed + ".layout-meta.xml", "decomposed");
    repo_->write("second-app/main/default/layouts/" + composed + ".layout-meta.xml", "composed");
    repo_->commit_all("a layout in both forms");
    const MetadataType layout = MetadataType::Layout;
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const GitContentReader reader(logged_.gateway, repo_->path(),
                                      from_ref ? std::optional<std::string>("HEAD") : std::nullopt,
                                      std::string("release"));
        EXPECT_EQ(names(reader, layout), Texts{composed});
        testing::TempDir target;
        auto report = materialize_release(from_ref, {{layout, {composed}}}, target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(testing::read_file(target.path() / ("layouts/" + composed + ".layout-meta.xml")), "decomposed");
        EXPECT_FALSE(std::filesystem::exists(target.path() / ("layouts/" + decomposed + ".layout-meta.xml")));
        EXPECT_EQ(report->warnings,
                  Texts{"Layout " + composed +
                        " is kept in two package directories of release "
                        "(force-app/main/default/layouts/Account-U\\u0308ber uns.layout-meta.xml, "
                        "second-app/main/default/layouts/Account-\\u00DCber uns.layout-meta.xml); compared from "
                        "force-app/main/default/layouts/Account-U\\u0308ber uns.layout-meta.xml."});
    }
}

// A file of a component, or a bundle's folder, kept as a symbolic link holds nothing git keeps there, and a
// bundle's file named in bytes that are not UTF-8 can be read under no name: such a component cannot be
// compared, naming that file, on both roads; a link the .forceignore excludes is no file of the bundle.
TEST_F(ListingAndCopyTest, AComponentWithALinkOrABundleFileNamedBeyondUtf8CannotBeCompared) {
    const std::string a = "force-app/main/default/";
    std::filesystem::create_symlink("../../../../../shared.css", repo_->path() / (a + "lwc/myComp/linked.css"));
    repo_->write("shared-card/card.js", "card");
    std::filesystem::create_directory_symlink("../../../../shared-card", repo_->path() / (a + "lwc/card"));
    repo_->write(a + "lwc/odd/odd.js", "odd");
    repo_->write(a + "lwc/odd/odd\xFF.css", "odd");
    repo_->write(a + "lwc/quiet/quiet.js", "quiet");
    std::filesystem::create_symlink("../../../../../shared.css", repo_->path() / (a + "lwc/quiet/ignored.css"));
    repo_->write("force-app/.forceignore", "**/ignored.css\n");
    std::filesystem::create_directories(repo_->path() / (a + "layouts"));
    std::filesystem::create_symlink("../../../../shared.xml",
                                    repo_->path() / (a + "layouts/Account-Linked.layout-meta.xml"));
    repo_->write("shared.css", "css");
    repo_->write("shared.xml", "<Layout/>");
    repo_->commit_all("links and names");
    const auto linked = [](std::string_view path) {
        return std::string(path) +
               " is a symbolic link in release, which the compare does not follow; keep the file itself there to "
               "compare it.";
    };
    for (const bool from_ref : {false, true}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        testing::TempDir target;
        auto report = materialize_release(from_ref,
                                          {{MetadataType::LightningComponentBundle, {"card", "myComp", "odd", "quiet"}},
                                           {MetadataType::Layout, {"Account-Linked"}}},
                                          target.path());
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(
            report->unreadable,
            (std::map<MetadataType, std::map<std::string, std::string>>{
                {MetadataType::LightningComponentBundle,
                 {{"card", linked(a + "lwc/card")},
                  {"myComp", linked(a + "lwc/myComp/linked.css")},
                  {"odd", a + "lwc/odd/odd\xEF\xBF\xBD.css in release is named in bytes that are not UTF-8 "
                              "(U+FFFD stands for them here), which the compare cannot read; rename it to "
                              "compare its bundle."}}},
                {MetadataType::Layout, {{"Account-Linked", linked(a + "layouts/Account-Linked.layout-meta.xml")}}},
            }));
        EXPECT_FALSE(std::filesystem::exists(target.path() / "lwc/myComp"));
        EXPECT_EQ(testing::read_file(target.path() / "lwc/quiet/quiet.js"), "quiet");
    }
}

// Profiles and permission sets are listed and read where the CLI finds them (a profile in a sub-folder of
// profiles too), each once, the first package directory's document read.
TEST_F(ListingAndCopyTest, PermissionContainers) {
    const GitContentReader reader(logged_.gateway, repo_->path(), std::nullopt);
    auto project = SfdxProject::read(reader);
    ASSERT_TRUE(project);
    auto index = ComponentIndex::read(reader, *project);
    ASSERT_TRUE(index) << index.error().message();
    auto listed = fls::list_containers(*index);
    ASSERT_TRUE(listed);
    using domain::FlsContainerKind;
    EXPECT_EQ(*listed, (std::vector<FlsContainerFile>{{FlsContainerKind::PermissionSet, "B"},
                                                      {FlsContainerKind::PermissionSet, "b"},
                                                      {FlsContainerKind::Profile, "Admin"},
                                                      {FlsContainerKind::Profile, "Nested"}}));
    const std::vector<FlsContainerId> requested{{FlsContainerKind::Profile, "Admin"},
                                                {FlsContainerKind::Profile, "a/b"},
                                                {FlsContainerKind::Profile, "None"},
                                                {FlsContainerKind::Profile, "Nested"}};
    auto documents = fls::read_documents(*index, requested);
    ASSERT_TRUE(documents);
    ASSERT_EQ(documents->size(), 2u);
    EXPECT_EQ(documents->at({FlsContainerKind::Profile, "Admin"}), "admin one");
    EXPECT_EQ(documents->at({FlsContainerKind::Profile, "Nested"}), "nested");
    EXPECT_EQ(fls::container_relative_path(FlsContainerKind::PermissionSet, "X"),
              "permissionsets/X.permissionset-meta.xml");
    EXPECT_FALSE(fls::container_relative_path(FlsContainerKind::Profile, ""));
}

}  // namespace
}  // namespace ambrel::git
