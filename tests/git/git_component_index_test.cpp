// The component index of a side: where it keeps each component, what its .forceignore excludes, and
// the sentence of a .forceignore that cannot be read.

#include "git/component_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "spread_fixture.hpp"

namespace ambrel::git::test {
namespace {

using metadata_types::MetadataType;
namespace spread = testing::spread;

std::expected<ComponentIndex, GitError> index_of(const GitContentReader& reader, BranchSide side = BranchSide::Source) {
    auto project = SfdxProject::read(reader, side);
    if (!project) return std::unexpected(project.error());
    return ComponentIndex::read(reader, *project, side);
}

// The path a deploy writes a component at below main/default, for a name its type accepts.
std::vector<std::string> usual_paths(MetadataType type) {
    using metadata_types::ContentFormat;
    const ContentFormat& format = type.descriptor().content_format;
    if (std::holds_alternative<ContentFormat::Bundle>(format.value)) {
        return {*format.bundle_file_path("sample", "sample.js")};
    }
    if (std::holds_alternative<ContentFormat::SourceFile>(format.value)) {
        const std::string body = *format.body_path("Sample");
        return {body, body + "-meta.xml"};
    }
    for (const std::string_view name : {"Account.Sample__c", "Account-Sample", "Sample", "Sample__c"}) {
        if (auto path = format.decomposed_path(name); path && *path) return {**path};
    }
    ADD_FAILURE() << type.wire_id() << " renders no path";
    return {};
}

// Every file a deploy writes for a component of any type lies where the index finds that component
// again, below main/default and in any other folder of a package directory: a write is never a file
// the next compare cannot see.
TEST(ComponentIndexPaths, EveryTypesUsualPathIsFoundWhereverItLies) {
    for (const MetadataType type : metadata_types::all_metadata_types()) {
        if (type.is_data_record()) continue;
        for (const std::string& path : usual_paths(type)) {
            SCOPED_TRACE(fmt::format("{} {}", type.wire_id(), path));
            EXPECT_EQ(canonical_file_path("main/default/" + path), path);
            EXPECT_EQ(canonical_file_path("main/tdtm/" + path), path);
        }
    }
}

// The index finds each component where the branch keeps it, by the path it has below main/default: a
// class's body, a trigger's, a bundle's folder, each folder of an object and each labels document.
TEST_F(SpreadProjectTest, TheIndexFindsEachComponentWhereTheBranchKeepsIt) {
    const std::string fields_elsewhere(spread::kFieldElsewherePath);
    const std::vector<std::pair<std::string, Texts>> cases{
        {"classes/AccountService.cls", {"force-app/main/default/classes/AccountService.cls"}},
        {"classes/Households.cls", {std::string(spread::kDomainClassPath)}},
        {"classes/TDTM_Runnable.cls", {std::string(spread::kTdtmClassPath)}},
        {"triggers/TDTM_Account.trigger", {std::string(spread::kTriggerPath)}},
        {"lwc/brokerCard", {std::string(spread::kBundleFolder)}},
        {"objects/Broker__c",
         {"force-app/main/default/objects/Broker__c", fields_elsewhere.substr(0, fields_elsewhere.find("/fields/"))}},
        {"objects/Broker__c/fields/Rating__c.field-meta.xml", {fields_elsewhere}},
        {"labels/CustomLabels.labels-meta.xml",
         {"force-app/main/default/labels/CustomLabels.labels-meta.xml", std::string(spread::kTdtmLabelsPath)}},
    };
    for (const bool from_ref : {true, false}) {
        SCOPED_TRACE(from_ref ? "ref" : "working tree");
        const auto read = reader(from_ref);
        auto index = index_of(*read);
        ASSERT_TRUE(index) << index.error().message();
        for (const auto& [canonical, expected] : cases) {
            Texts found;
            for (const ComponentLocation& location : index->locations_of(canonical)) found.push_back(location.path);
            EXPECT_EQ(found, expected) << canonical;
        }
    }
}

// The index names each location with its place in the project, answers for any path whether the
// branch's .forceignore excludes it, and holds no excluded file and nothing inside a static resource.
TEST_F(SpreadProjectTest, TheIndexHoldsLocationsAndTheBranchsIgnoreRules) {
    const auto read = reader(true);
    auto index = index_of(*read);
    ASSERT_TRUE(index) << index.error().message();
    const auto bundle = index->locations_of("lwc/brokerCard");
    ASSERT_EQ(bundle.size(), 1u);
    const std::string folder(spread::kBundleFolder);
    EXPECT_EQ(bundle.front(), (ComponentLocation{folder,
                                                 "lwc/brokerCard",
                                                 0,
                                                 false,
                                                 true,
                                                 {folder + "/brokerCard.html", folder + "/brokerCard.js",
                                                  folder + "/brokerCard.js-meta.xml"}}));
    const auto field = index->locations_of("objects/Broker__c/fields/Rating__c.field-meta.xml");
    ASSERT_EQ(field.size(), 1u);
    EXPECT_EQ(field.front().path, spread::kFieldElsewherePath);
    EXPECT_TRUE(index->ignore().denies(spread::kBundleTestPath));
    EXPECT_TRUE(index->ignore().denies("force-app/main/lwcComponentLibrary/lwc/jsconfig.json"));
    EXPECT_FALSE(index->ignore().denies(folder + "/brokerCard.js"));
    EXPECT_TRUE(index->locations_of("classes/Example.cls").empty());
    EXPECT_TRUE(index->locations_of("classes/MockHttp.cls").empty());
    const auto classes = index->locations_of("classes/AccountService.cls");
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_TRUE(classes.front().main_default);
    EXPECT_EQ(classes.front().files, (Texts{"force-app/main/default/classes/AccountService.cls",
                                            "force-app/main/default/classes/AccountService.cls-meta.xml"}));
}

// Without a .forceignore the CLI excludes nothing, not even a dot file: every file of a bundle is part
// of it. An empty file is the CLI's defaults alone: dot files are left out, Jest tests are part of their
// bundle.
TEST_F(SpreadProjectTest, WithoutAForceIgnoreNothingIsExcludedAndAnEmptyOneIsTheDefaults) {
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty file" : "no file");
        if (empty) {
            repo_->write(".forceignore", "");
        } else {
            std::filesystem::remove(repo_->path() / ".forceignore");
        }
        repo_->write(std::string(spread::kBundleFolder) + "/.eslintrc.json", "{}");
        repo_->git({"add", "-A"});
        repo_->git({"commit", "-q", "--allow-empty", "-m", "ignore rules"});
        for (const bool from_ref : {true, false}) {
            SCOPED_TRACE(from_ref ? "ref" : "working tree");
            const auto read = reader(from_ref);
            auto index = index_of(*read);
            ASSERT_TRUE(index) << index.error().message();
            const auto bundle = index->locations_of("lwc/brokerCard");
            ASSERT_EQ(bundle.size(), 1u);
            const std::string folder(spread::kBundleFolder);
            Texts files{folder + "/__tests__/brokerCard.test.js", folder + "/__tests__/data/broker.json",
                        folder + "/brokerCard.html", folder + "/brokerCard.js", folder + "/brokerCard.js-meta.xml"};
            if (!empty) files.insert(files.begin(), folder + "/.eslintrc.json");
            EXPECT_EQ(bundle.front().files, files);
        }
    }
}

// A .forceignore in a package directory is the one the CLI reads for it, judged from that folder: it
// wins over the root's, and one below the package directory is never read.
TEST_F(SpreadProjectTest, APackageDirectorysOwnForceIgnoreWinsOverTheRoots) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;
        bool tests_excluded;
    };
    const Case cases[] = {
        {"package directory", {{"force-app/.forceignore", "/main/lwcComponentLibrary/lwc/*/__tests__/\n"}}, true},
        {"both", {{".forceignore", "*.md\n"}, {"force-app/.forceignore", "**/__tests__/**\n"}}, true},
        {"root ignored", {{".forceignore", "**/__tests__/**\n"}, {"force-app/.forceignore", "*.md\n"}}, false},
        {"below", {{"force-app/main/.forceignore", "**/__tests__/**\n"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        repo_->git({"rm", "-q", "--ignore-unmatch", "--", ".forceignore", "force-app/.forceignore",
                    "force-app/main/.forceignore"});
        for (const auto& [path, text] : c.files) repo_->write(path, text);
        repo_->git({"add", "-A"});
        repo_->git({"commit", "-q", "--allow-empty", "-m", c.name});
        for (const bool from_ref : {true, false}) {
            SCOPED_TRACE(from_ref ? "ref" : "working tree");
            const auto read = reader(from_ref);
            auto index = index_of(*read);
            ASSERT_TRUE(index) << index.error().message();
            const auto bundle = index->locations_of("lwc/brokerCard");
            ASSERT_EQ(bundle.size(), 1u);
            const std::string test = std::string(spread::kBundleFolder) + "/__tests__/brokerCard.test.js";
            EXPECT_EQ(!std::ranges::binary_search(bundle.front().files, test), c.tests_excluded);
            EXPECT_EQ(index->ignore().denies(spread::kBundleTestPath), c.tests_excluded);
        }
    }
}

// Every labels document is the project's one CustomLabels container, whatever its file is called: each
// is one more place of "labels/CustomLabels.labels-meta.xml".
TEST_F(SpreadProjectTest, EveryLabelsDocumentIsAPlaceOfTheCustomLabels) {
    const std::string library = "force-app/main/infrastructure/labels/fflib-Apex-Common-CustomLabels.labels-meta.xml";
    repo_->write(library, "<CustomLabels xmlns=\"http://soap.sforce.com/2006/04/metadata\"/>\n");
    repo_->git({"add", "-A"});
    repo_->git({"commit", "-q", "-m", "a library's labels"});
    const auto read = reader(true);
    auto index = index_of(*read);
    ASSERT_TRUE(index) << index.error().message();
    Texts paths;
    for (const ComponentLocation& location : index->locations_of("labels/CustomLabels.labels-meta.xml")) {
        paths.push_back(location.path);
    }
    EXPECT_NE(std::ranges::find(paths, library), paths.end());
    EXPECT_NE(std::ranges::find(paths, std::string(spread::kTdtmLabelsPath)), paths.end());
    EXPECT_TRUE(index->locations_of("labels/fflib-Apex-Common-CustomLabels.labels-meta.xml").empty());
    EXPECT_EQ(canonical_file_path("main/x/labels/Any.labels-meta.xml"), "labels/CustomLabels.labels-meta.xml");
}

// A .forceignore that is there but cannot be read fails either side with its own sentence, naming the
// side, the branch and why.
TEST_F(SpreadProjectTest, AForceIgnoreThatCannotBeReadFailsEitherSide) {
    struct Case {
        std::string name;
        // The bytes; "->" and a name: a link; "/": a folder.
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"not UTF-8", "**/__tests__/**\ncaf\xe9\n", "it is not UTF-8 text"},
        {"too large", std::string(metadata_types::kMaxComponentDocumentBytes + 1, '#'), "it is larger than 10 MB"},
        {"a link", "->sfdx-project.json", "it is not a regular file"},
        {"a folder", "/", "it is not a regular file"},
    };
    const std::filesystem::path file = repo_->path() / ".forceignore";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file);
        if (c.text == "/") {
            repo_->write(".forceignore/rules", "x");
        } else if (c.text.starts_with("->")) {
            std::filesystem::create_symlink(c.text.substr(2), file);
        } else {
            repo_->write(".forceignore", c.text);
        }
        repo_->git({"add", "-A"});
        repo_->git({"commit", "-q", "--allow-empty", "-m", c.name});
        for (const bool from_ref : {true, false}) {
            SCOPED_TRACE(from_ref ? "ref" : "working tree");
            const auto read = reader(from_ref);
            for (const auto& [side, word] :
                 {std::pair{BranchSide::Source, "source"}, std::pair{BranchSide::Target, "target"}}) {
                auto index = index_of(*read, side);
                ASSERT_FALSE(index);
                EXPECT_EQ(index.error().kind(), GitError::Kind::UnusableSfdxProject);
                EXPECT_EQ(
                    index.error().message(),
                    fmt::format("The {} branch main has a .forceignore that cannot be read: {}.", word, c.reason));
            }
        }
    }
}

}  // namespace
}  // namespace ambrel::git::test
