// The package component writer over real temporary folders: paths from type and name only, checked
// sources, exclusive files, container documents last and hostile file-system cases.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "deployment/component_batch/component_batch.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/source_tree.hpp"

namespace ambrel::deployment::component_batch {
namespace {

using ambrel::testing::metadata_document;
using ambrel::testing::SourceTree;
using metadata_types::MetadataType;

// Binary mode keeps line ends as written, so contents compare byte for byte. A file that cannot be
// opened reads as an empty string, so comparing with non-empty text also proves that the file
// exists.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The name must be one that from_api_name knows, because its result is dereferenced without a
// test.
MetadataType type(std::string_view api_name) { return *MetadataType::from_api_name(api_name); }

// Sources and package live in two separate trees, so a file found under out was put there by the
// writer or planted by the test. Each test gets a new fixture, but nothing is cleared inside a
// test: loops and second calls that reuse a path have to remove package() themselves.
struct PackageWriter : ::testing::Test {
    SourceTree source;
    SourceTree out;
    // The folder is not made here, so the writer has to create it and the folders below it.
    std::filesystem::path package() const { return out.root() / "force-app"; }
    std::filesystem::path written(std::string_view relative) const {
        return package() / "main/default" / std::string(relative);
    }

    // Puts the document on disk as well as in the component, so the snapshot and its source file
    // agree. The relative path has to be the one that type and name lead to, unless a test wants
    // the mismatch.
    domain::MetadataComponent component(MetadataType metadata_type, std::string name, std::string relative,
                                        std::string document) const {
        domain::MetadataComponent c;
        c.key = {metadata_type, std::move(name)};
        c.document = std::move(document);
        // Reads c.document because the document parameter was moved from on the line above.
        c.source_path = source.file("force-app/main/default/" + relative, c.document);
        return c;
    }
    // The body path is a parameter of its own so that a test can record one that does not fit the
    // name.
    domain::MetadataComponent apex(std::string name, std::string body_path) const {
        auto c = component(MetadataType::ApexClass, name, "classes/" + name + ".cls-meta.xml",
                           metadata_document("ApexClass", "<apiVersion>60.0</apiVersion>"));
        // The body exists in memory only and no .cls file is made in the source tree, so a body
        // found in the package must come from this text.
        c.body = domain::ComponentBody{body_path, "public class " + name + " {}"};
        return c;
    }
};

TEST_F(PackageWriter, WritesDocumentsAndBodiesAtTheirTypePaths) {
    // The dotted name is split for the path: "Account" becomes the folder under objects and
    // "Foo__c" the file name under fields.
    const auto field =
        component(MetadataType::CustomField, "Account.Foo__c", "objects/Account/fields/Foo__c.field-meta.xml",
                  metadata_document("CustomField", "<fullName>Foo__c</fullName>"));
    const auto cls = apex("Mine", "classes/Mine.cls");
    ASSERT_TRUE(package_metadata_components({field, cls}, package()));
    EXPECT_EQ(read(written("objects/Account/fields/Foo__c.field-meta.xml")), field.document);
    EXPECT_EQ(read(written("classes/Mine.cls-meta.xml")), cls.document);
    EXPECT_EQ(read(written("classes/Mine.cls")), "public class Mine {}");
    // An empty batch succeeds, even though the package already holds the files of the call above.
    EXPECT_TRUE(package_metadata_components({}, package()));
}

TEST_F(PackageWriter, ABodyRecordedElsewhereIsRefusedAfterItsDocument) {
    // Type and name lead to classes/Mine.cls, so the recorded classes/Other.cls does not match.
    EXPECT_EQ(package_metadata_components({apex("Mine", "classes/Other.cls")}, package()).error(),
              "Component body destination path does not match the selected component");
    // The document was written before the body was checked and is not taken back, so a failed call
    // can leave a partly filled package.
    EXPECT_TRUE(std::filesystem::exists(written("classes/Mine.cls-meta.xml")));
    EXPECT_FALSE(std::filesystem::exists(written("classes/Other.cls")));
}

TEST_F(PackageWriter, AnExistingDestinationIsNeverOverwrittenFollowedOrBlockedOn) {
    const auto cls = apex("Mine", "classes/Mine.cls");
    struct Case {
        const char* name;
        // A function and not a finished file, because the loop empties the package before each row
        // and the obstacle has to be planted after that.
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"file", [&] { out.file("force-app/main/default/classes/Mine.cls-meta.xml", "old"); }},
        {"dangling link", [&] { out.link("force-app/main/default/classes/Mine.cls-meta.xml", "/nonexistent/x"); }},
        {"fifo", [&] { out.fifo("force-app/main/default/classes/Mine.cls-meta.xml"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(package());
        c.plant();
        // The fifo has no reader. A plain open for writing would wait for one, so a writer that
        // lost its exclusive create would hang here and not merely fail.
        const auto result = package_metadata_components({cls}, package());
        ASSERT_FALSE(result);
        // The expected text is built from the error code, because its wording belongs to the
        // standard library and the platform.
        EXPECT_EQ(result.error(), std::make_error_code(std::errc::file_exists).message());
    }
    // Creating through the dangling link would have made its target, so the target must still be
    // absent.
    EXPECT_FALSE(std::filesystem::exists("/nonexistent/x"));
}

TEST_F(PackageWriter, TwoComponentsOnOnePathKeepTheFirstFile) {
    const auto first = apex("Mine", "classes/Mine.cls");
    auto second = first;
    // The two documents differ in 60.0 and 61.0, which lets the last check tell whose text is on
    // disk.
    second.document = metadata_document("ApexClass", "<apiVersion>61.0</apiVersion>");
    // Without a body, the document is the one file on which the second component can collide.
    second.body.reset();
    EXPECT_EQ(package_metadata_components({first, second}, package()).error(),
              std::make_error_code(std::errc::file_exists).message());
    // The failed batch keeps what the first component wrote, neither replaced nor removed.
    EXPECT_EQ(read(written("classes/Mine.cls-meta.xml")), first.document);
}

TEST_F(PackageWriter, HostileNamesAndSourcesAreRefused) {
    auto good = apex("Mine", "classes/Mine.cls");
    // In the table below "a\x01" and "b" are separate literals because a hex escape takes every
    // hex digit that follows: "\x01b" would be the single character 0x1B.
    struct Case {
        const char* label;
        domain::MetadataComponent component;
        std::string message;
    };
    // Changes the key alone, so the source path still ends in Mine.cls-meta.xml. The expected
    // messages speak of the name or the destination, which means both are checked before the
    // source path is compared.
    auto with_name = [&](std::string name) {
        auto c = good;
        c.key.name = std::move(name);
        return c;
    };
    auto blank = good;
    // Blank space alone counts as an empty snapshot.
    blank.document = " \n";
    auto elsewhere = good;
    // Right file name in the wrong folder. The file exists, so the refusal comes from comparing
    // paths and not from a missing file.
    elsewhere.source_path = source.file("force-app/main/default/other/Mine.cls-meta.xml", good.document);
    auto renamed = good;
    // The reverse case: right folder, wrong file name, which has a message of its own.
    renamed.source_path = source.file("force-app/main/default/classes/Yours.cls-meta.xml", good.document);
    auto no_source = good;
    // The folder Missing is never created, and the answer is the path mismatch message, not a
    // file-system error.
    no_source.source_path = source.root() / "force-app/main/default/classes/Missing/Mine.cls-meta.xml";
    // clang-format off
    const Case cases[] = {
        {"dot dot", with_name(".."), "Invalid Salesforce component API name"},
        {"slash", with_name("a/b"), "Invalid Salesforce component API name"},
        {"backslash", with_name("a\\b"), "Component destination path is not a safe relative path: classes/a\\b.cls-meta.xml"},
        {"control", with_name("a\x01" "b"), "Component destination path is not a safe relative path: classes/a\x01" "b.cls-meta.xml"},
        {"huge", with_name(std::string(1 << 20, 'a')), "Invalid Salesforce component API name"},
        {"blank", blank, "Component metadata snapshot is empty"},
        {"other folder", elsewhere, "Component metadata source path does not match the selected component"},
        {"other file", renamed, "Component metadata source filename does not match the selected component"},
        {"missing folder", no_source, "Component metadata source path does not match the selected component"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Keeps a file left by an earlier row from turning the expected message into a "file
        // exists" one.
        std::filesystem::remove_all(package());
        const auto result = package_metadata_components({c.component}, package());
        ASSERT_FALSE(result);
        // Long names may fail on the path first; either refusal keeps them out.
        if (std::string_view(c.label) == "huge") {
            EXPECT_FALSE(result.error().empty());
        } else {
            EXPECT_EQ(result.error(), c.message);
        }
    }
}

TEST_F(PackageWriter, LinkedSourcesAreRefused) {
    const auto real = apex("Mine", "classes/Mine.cls");
    // A source file that is a link.
    auto linked_file = real;
    // The link sits in a matching folder under a matching name, so the path checks pass and only
    // the kind of the file can refuse it.
    source.link("b/force-app/main/default/classes/Mine.cls-meta.xml", real.source_path);
    linked_file.source_path = source.root() / "b/force-app/main/default/classes/Mine.cls-meta.xml";
    EXPECT_EQ(package_metadata_components({linked_file}, package()).error(),
              "Component metadata source is not a regular file");
    // A source folder that is a link.
    auto linked_folder = real;
    // Here default is a real folder and classes is the link. The file reached through it is
    // regular, so the folders above it have to be examined too.
    source.folder("c/force-app/main/default");
    source.link("c/force-app/main/default/classes", real.source_path.parent_path());
    linked_folder.source_path = source.root() / "c/force-app/main/default/classes/Mine.cls-meta.xml";
    std::filesystem::remove_all(package());
    EXPECT_EQ(package_metadata_components({linked_folder}, package()).error(),
              "Component metadata source ancestry is not a regular metadata path");
}

TEST_F(PackageWriter, ContainerChildrenShareOneDocumentWrittenLastAndSorted) {
    const std::string rules =
        metadata_document("AssignmentRules",
                          "<assignmentRule><fullName>A</fullName><active>true</active></assignmentRule>"
                          "<assignmentRule><fullName>B</fullName><active>false</active></assignmentRule>");
    // Both children carry the whole document and share one source path. The batch gets B before A,
    // so A coming first in the result shows that batch order does not decide.
    const auto b = component(type("AssignmentRule"), "Case.B", "assignmentRules/Case.assignmentRules-meta.xml", rules);
    const auto a = component(type("AssignmentRule"), "Case.A", "assignmentRules/Case.assignmentRules-meta.xml", rules);
    // Two components on one path succeed here, unlike two Apex classes, because children of a
    // container are gathered into one document before it is written.
    ASSERT_TRUE(package_metadata_components({b, a}, package()));
    const std::string document = read(written("assignmentRules/Case.assignmentRules-meta.xml"));
    EXPECT_LT(document.find("<fullName>A</fullName>"), document.find("<fullName>B</fullName>"));
    EXPECT_THAT(document, ::testing::StartsWith("<?xml"));

    auto missing = a;
    // The document holds only A and B, so the part after the dot finds no element.
    missing.key.name = "Case.C";
    // Needed because the container file from the first call would otherwise be in the way of the
    // second.
    std::filesystem::remove_all(package());
    EXPECT_EQ(package_metadata_components({missing}, package()).error(),
              "Component metadata snapshot has no matching element");
}

TEST_F(PackageWriter, ALabelGoesToTheFixedDocument) {
    const std::string labels =
        metadata_document("CustomLabels", "<labels><fullName>Greeting</fullName><value>Hi</value></labels>");
    // The label's own name plays no part in the path, so "Greeting" lands in
    // CustomLabels.labels-meta.xml.
    const auto label = component(type("CustomLabel"), "Greeting", "labels/CustomLabels.labels-meta.xml", labels);
    ASSERT_TRUE(package_metadata_components({label}, package()));
    EXPECT_THAT(read(written("labels/CustomLabels.labels-meta.xml")), ::testing::HasSubstr("<value>Hi</value>"));
}

TEST_F(PackageWriter, BundlesWriteOnlyTheirFiles) {
    domain::MetadataComponent bundle;
    // Neither a document nor a source path is set: for a bundle the listed files are enough.
    bundle.key = {MetadataType::LightningComponentBundle, "card"};
    bundle.bundle_files = {{"card.js", "export default class {}"}, {"card.js-meta.xml", "<x/>"}};
    ASSERT_TRUE(package_metadata_components({bundle}, package()));
    EXPECT_EQ(read(written("lwc/card/card.js")), "export default class {}");

    // The package is not cleared from here on, so the variants below take new names to stay clear
    // of the files in lwc/card.
    auto hyphen = bundle;
    hyphen.key.name = "my-card";
    EXPECT_EQ(package_metadata_components({hyphen}, package()).error(), "Invalid Salesforce component API name");
    auto empty = bundle;
    empty.key.name = "empty";
    empty.bundle_files.clear();
    EXPECT_EQ(package_metadata_components({empty}, package()).error(), "Component bundle snapshot is empty");
    auto unsafe = bundle;
    unsafe.key.name = "other";
    // From lwc/other this path would resolve to lwc/escape.js, the file checked at the end.
    unsafe.bundle_files = {{"../escape.js", "x"}};
    EXPECT_THAT(package_metadata_components({unsafe}, package()).error(),
                ::testing::StartsWith("Component destination path is not a safe relative path: "));
    EXPECT_FALSE(std::filesystem::exists(written("lwc/escape.js")));
}

TEST_F(PackageWriter, NamingRules) {
    struct Case {
        MetadataType type;
        std::string_view name;
        bool valid;
    };
    // The type picks the rule. A field name needs non-empty parts that start with a letter, so
    // "Account..Foo" and "1Account.Foo" fail. A layout needs a hyphen after its object, so
    // "AccountLayout" fails. A profile may hold a colon and inner spaces but no leading one.
    const Case cases[] = {
        {MetadataType::CustomField, "Account.Foo__c", true},
        {MetadataType::CustomField, "", false},
        {MetadataType::CustomField, "Account..Foo", false},
        {MetadataType::CustomField, "Account.Foo.", false},
        {MetadataType::CustomField, "1Account.Foo", false},
        {MetadataType::CustomField, "Account.Foo-Bar__c", false},
        {MetadataType::ApexClass, "My-Class", false},
        {MetadataType::Flow, "My Flow", false},
        {MetadataType::Layout, "Account-Account Layout", true},
        {MetadataType::Layout, "AccountLayout", false},
        {type("Profile"), "Custom: Sales Profile", true},
        {type("Profile"), " Sales", false},
        {type("CustomLabel"), "Greeting", true},
        {type("CustomLabel"), "My-Label", false},
        // Generic members follow the rule the retrieve and a branch's listing follow.
        {type("Audience"), "Default_E-Bikes", true},
        {type("Audience"), "Partner's \"VIP\" <Tier>", true},
        {type("CustomMetadata"), "Setting.Record-1", true},
        {type("Audience"), "", false},
        {type("Audience"), "..", false},
        {type("Audience"), "a/b", false},
        {type("Audience"), "Line\nFeed", false},
        // An object child keeps the object API name rule for its object.
        {type("ValidationRule"), "Account.Amount-Positive", true},
        {type("ValidationRule"), "My-Object.Rule", false},
        {type("ValidationRule"), "Rule", false},
    };
    for (const Case& c : cases) {
        // Names such as the empty one occur under several types, so the trace shows both.
        SCOPED_TRACE(std::string(c.type.wire_id()) + " " + std::string(c.name));
        EXPECT_EQ(valid_component_full_name(c.type, c.name), c.valid);
    }
}

TEST_F(PackageWriter, NewFilesAreCreatedWithTheUsualModeUnderTheMask) {
    // The mask belongs to the whole process, so it is saved here and put back before the checks
    // that can end the test.
    const mode_t old = ::umask(022);
    const auto path = out.root() / "new.txt";
    // A true result means an error, so false is success. EXPECT lets the test run on and restore
    // the mask even when this fails.
    EXPECT_FALSE(write_new_file(path, "abc"));
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Masking with 0777 drops the file type bits. A requested mode of 0666 under the mask 022
    // gives 0644.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_TRUE(write_new_file(path, "again"));
    EXPECT_TRUE(component_batch::is_regular_file(path));
    EXPECT_FALSE(component_batch::is_regular_file(out.root()));
    // A missing path answers false and does not throw.
    EXPECT_FALSE(component_batch::is_regular_file(out.root() / "none"));
}

}  // namespace
}  // namespace ambrel::deployment::component_batch
