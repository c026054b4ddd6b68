/*
 * Checks how a metadata folder is turned into a list of components by running the reader against
 * small source trees built on disk. A tree is filled first, then read for one metadata type, and
 * the result is either the components sorted by name or a single error for the whole read. The
 * cases cover which directory entries count as documents, how a document's root and syntax are
 * judged, and which error form and message a failure carries. One test goes below the listing and
 * calls the document function directly, to reach states that the listing filters out.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/readers/component_reading.hpp"
#include "metadata/readers/generic_reader.hpp"
#include "support/mode_bits.hpp"
#include "support/source_tree.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata {
namespace {

using metadata_types::MetadataType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::metadata_document;
using testing::names_of;
using testing::registry_type;
using testing::SourceTree;

// A valid page shared by the tests. Its text is also compared with what the reader returns, so a
// component has to carry the document unchanged.
const std::string kPage = metadata_document("FlexiPage", "<masterLabel>P</masterLabel>");

// Mixes accepted entries with near misses in one folder, so that a single read shows both the
// filter and the order. The names are created out of order on purpose: the expected order has to
// come from the reader and not from creation.
TEST(GenericReader, KeepsOnlyDocumentsWithTheExactEndingSortedByName) {
    SourceTree tree;
    tree.file("flexipages/b.flexipage-meta.xml", kPage);
    tree.file("flexipages/a.flexipage-meta.xml", kPage);
    tree.file("flexipages/.flexipage-meta.xml", kPage);          // the ending alone
    tree.file("flexipages/c.FLEXIPAGE-meta.xml", kPage);         // another letter case
    tree.file("flexipages/d.flexipage", kPage);                  // no "-meta.xml"
    tree.file("flexipages/ns__Page.flexipage-meta.xml", kPage);  // packaged
    tree.file("flexipages/Zeta.flexipage-meta.xml", kPage);
    tree.file("flexipages/alpha.flexipage-meta.xml", kPage);
    tree.file("flexipages/A_b.flexipage-meta.xml", kPage);
    tree.file("flexipages/Ab.flexipage-meta.xml", kPage);
    // Only the fixed ending is cut from the file name, so the dots inside the name survive and the
    // component is called Rec.With.Dots.
    tree.file("flexipages/Rec.With.Dots.flexipage-meta.xml", kPage);
    tree.file("flexipages/sub.flexipage-meta.xml/x.flexipage-meta.xml", kPage);  // a folder
    // The link points at a valid document of the same tree, so its absence from the result comes
    // from being a link and not from its content.
    tree.link("flexipages/linked.flexipage-meta.xml", tree.root() / "flexipages/a.flexipage-meta.xml");
    tree.fifo("flexipages/fifo.flexipage-meta.xml");

    const auto read = readers::GenericMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The order is by byte value, not alphabetical: capitals come before small letters, so Zeta
    // precedes a, and the underscore (0x5F) sorts before b (0x62), so A_b precedes Ab.
    EXPECT_THAT(names_of(*read), ElementsAre("A_b", "Ab", "Rec.With.Dots", "Zeta", "a", "alpha", "b"));
    const domain::MetadataComponent& first = read->front();
    EXPECT_EQ(first.key.metadata_type, registry_type("FlexiPage"));
    EXPECT_EQ(first.source_path, tree.root() / "flexipages/A_b.flexipage-meta.xml");
    EXPECT_EQ(first.document, kPage);
    // A type read this way fills only the key, the path and the document; attributes, body and the
    // required flag stay empty or false.
    EXPECT_THAT(first.attributes, IsEmpty());
    EXPECT_FALSE(first.body.has_value());
    EXPECT_FALSE(first.required);
}

// A type folder that is absent, is a link or is a plain file counts as having no components. None
// of the three is an error, so a project without pages can still be read.
TEST(GenericReader, MissingOrLinkedTypeFolderGivesNothing) {
    SourceTree tree;
    auto empty = readers::GenericMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_TRUE(empty.has_value());
    EXPECT_THAT(*empty, IsEmpty());

    // The real folder holds a valid page. If the link were followed, the result would have one
    // component, which is what makes the empty list meaningful.
    tree.file("real/a.flexipage-meta.xml", kPage);
    tree.link("flexipages", tree.root() / "real");
    auto linked = readers::GenericMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_TRUE(linked.has_value());
    EXPECT_THAT(*linked, IsEmpty());

    // A second tree is needed because the name flexipages is already taken by the link in the
    // first one.
    SourceTree file_tree;
    file_tree.file("flexipages", "not a folder");
    auto file = readers::GenericMetadataReader::read(registry_type("FlexiPage"), file_tree.root());
    ASSERT_TRUE(file.has_value());
    EXPECT_THAT(*file, IsEmpty());
}

struct DocumentCase {
    std::string name;
    std::string type;
    std::string document;
    // For a failing case this is text to look for inside the error's reason, not always the whole
    // reason. Its first word also decides whether the full message is compared.
    std::string reason;  // empty: read
};

// Runs one document per case through a whole read. Documents that are empty or hold only white
// space are accepted, and an unknown entity does not fail the read, while a wrong root or
// namespace, a doctype, bad UTF-8 and mismatched tags do.
TEST(GenericReader, ValidatesRootNamespaceAndSyntax) {
    const std::string bundle_ns = std::string(readers::kProductBundleNamespaceUri);
    const DocumentCase cases[] = {
        {"empty document", "FlexiPage", "", ""},
        {"white space alone", "FlexiPage", " \n\t", ""},
        {"starts with U+FEFF", "FlexiPage", "\xEF\xBB\xBF" + kPage, ""},
        {"root without namespace", "FlexiPage", "<FlexiPage><a/></FlexiPage>", "root element must be FlexiPage"},
        {"other root", "FlexiPage", metadata_document("CustomTab", ""), "root element must be FlexiPage"},
        {"doctype", "FlexiPage", "<!DOCTYPE FlexiPage>" + kPage, "doctype is not allowed"},
        {"unknown entity anywhere is no error outside wanted elements", "FlexiPage",
         metadata_document("FlexiPage", "<a>&nbsp;</a>"), ""},
        {"not UTF-8", "FlexiPage", metadata_document("FlexiPage", "<a>\xFF</a>"), "metadata is not valid UTF-8: "},
        {"malformed", "FlexiPage", metadata_document("FlexiPage", "<a></b>"), "end tag"},
        {"product bundle in the metadata namespace", "ProductBundle", metadata_document("ProductBundle", ""),
         "root element must be ProductBundle"},
        {"product bundle in its own namespace", "ProductBundle",
         "<ProductBundle xmlns=\"" + bundle_ns + "\"><name>x</name></ProductBundle>", ""},
        {"constraint model in its own namespace", "ConstraintModel",
         "<ConstraintModel xmlns=\"" + std::string(readers::kConstraintModelNamespaceUri) + "\"/>", ""},
    };
    for (const DocumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        SourceTree tree;
        // The two types with a namespace of their own are named by their enumerators; other type
        // names go through the registry lookup. The folder and the wording of the kind further
        // down branch on the same strings, so a new type needs an entry in all three.
        const MetadataType type = c.type == "ProductBundle"     ? MetadataType::ProductBundle
                                  : c.type == "ConstraintModel" ? MetadataType::ConstraintModel
                                                                : registry_type(c.type);
        const std::string folder = c.type == "ProductBundle"     ? "productBundles/x.productBundle-meta.xml"
                                   : c.type == "ConstraintModel" ? "constraintModels/x.constraintModel-meta.xml"
                                                                 : "flexipages/x.flexipage-meta.xml";
        const auto path = tree.file(folder, c.document);
        const auto read = readers::GenericMetadataReader::read(type, tree.root());
        if (c.reason.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().message();
            ASSERT_EQ(read->size(), 1u);
            // The text comes back byte for byte, so the case that starts with U+FEFF still has
            // that mark in the component's document.
            EXPECT_EQ(read->front().document, c.document);
        } else {
            ASSERT_FALSE(read.has_value());
            // The pointer is null when the error is of another form, so it is checked before the
            // path and reason are read through it.
            const auto* invalid = read.error().invalid_form();
            ASSERT_NE(invalid, nullptr);
            EXPECT_EQ(invalid->path, path);
            // A substring search, because the UTF-8 and end tag reasons go on with details that
            // the table leaves out.
            EXPECT_NE(invalid->reason.find(c.reason), std::string::npos) << invalid->reason;
            // Only the root and doctype reasons are given in full in the table, so only for these
            // can the complete message be built, for instance "Invalid flexi page metadata in",
            // the path, then ": doctype is not allowed".
            if (c.reason.starts_with("root") || c.reason.starts_with("doctype")) {
                const std::string kind = c.type == "ProductBundle"     ? "product bundle"
                                         : c.type == "ConstraintModel" ? "constraint model"
                                                                       : "flexi page";
                EXPECT_EQ(read.error().message(),
                          "Invalid " + kind + " metadata in " + path.string() + ": " + c.reason);
            }
        }
    }
}

// The same kind of prefix that keeps ns__Page out of the flexi pages does not exclude a product
// bundle, so the packaged name filter depends on the type.
TEST(GenericReader, PackagedProductBundleNamesAreRead) {
    SourceTree tree;
    tree.file("productBundles/ns__Bundle.productBundle-meta.xml",
              "<ProductBundle xmlns=\"" + std::string(readers::kProductBundleNamespaceUri) + "\"/>");
    const auto read = readers::GenericMetadataReader::read(MetadataType::ProductBundle, tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_THAT(names_of(*read), ElementsAre("ns__Bundle"));
}

// One bad document among good ones gives an error and no partial list. The bad file is third by
// name, with valid files on both sides of it.
TEST(GenericReader, TheThirdOfFiveInvalidFailsTheWholeRead) {
    SourceTree tree;
    for (const char* name : {"a", "b", "d", "e"})
        tree.file(std::string("tabs/") + name + ".tab-meta.xml", metadata_document("CustomTab", ""));
    const auto bad = tree.file("tabs/c.tab-meta.xml", metadata_document("FlexiPage", ""));
    const auto read = readers::GenericMetadataReader::read(registry_type("CustomTab"), tree.root());
    ASSERT_FALSE(read.has_value());
    // Compares the whole error, so the path has to be that of c and the kind has to be filled in
    // as well.
    EXPECT_EQ(read.error(), FieldReadError::invalid(bad, "root element must be CustomTab").of_kind("custom tab"));
}

// The type itself is refused here before any file matters, so there is no path to report. The
// message therefore shows nothing between "in" and the colon.
TEST(GenericReader, WrongContentFormatIsAPathFormErrorWithAnEmptyPath) {
    SourceTree tree;
    const auto read = readers::GenericMetadataReader::read(MetadataType::CustomField, tree.root());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(
        read.error(),
        FieldReadError::invalid({}, "metadata type CustomField is not a single-XML-file type").of_kind("custom field"));
    EXPECT_EQ(read.error().message(),
              "Invalid custom field metadata in : metadata type CustomField is not a single-XML-file type");
}

TEST(GenericReader, UnlistableFolderAndUnreadableDocumentGiveTheFixedMessages) {
    SourceTree tree;
    const testing::ModeBitsBind bound;  // root too is held to the permission bits
    // Checked before any file is made: where permission bits do not bind, the reads below would
    // succeed and the test would say nothing.
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    tree.file("flexipages/a.flexipage-meta.xml", kPage);
    std::filesystem::permissions(tree.root() / "flexipages/a.flexipage-meta.xml", std::filesystem::perms::none);
    auto unreadable = readers::GenericMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message(), "Could not read component metadata");

    // Closing the folder moves the failure one step earlier, from opening a document to listing
    // its directory, which has its own message naming the folder.
    std::filesystem::permissions(tree.root() / "flexipages", std::filesystem::perms::none);
    auto unlistable = readers::GenericMetadataReader::read(registry_type("FlexiPage"), tree.root());
    // Restored before the assertions, since a failed ASSERT returns at once and would leave the
    // folder closed.
    std::filesystem::permissions(tree.root() / "flexipages", std::filesystem::perms::owner_all);
    ASSERT_FALSE(unlistable.has_value());
    EXPECT_EQ(unlistable.error().message(), "Could not list flexipages directory");
}

// Stands for a file replaced between the listing and the opening. Opening a fifo for reading
// normally waits for a writer, so a plain open would hang here instead of failing.
TEST(GenericReader, ADocumentSwappedForAFifoOrLinkIsUnreadableWithoutBlocking) {
    SourceTree tree;
    tree.fifo("flexipages/F.flexipage-meta.xml");
    // Kept outside flexipages, so that the later listing finds only the fifo and the link and its
    // empty result is conclusive.
    const auto page = tree.file("P.flexipage-meta.xml", kPage);
    tree.link("flexipages/L.flexipage-meta.xml", page);
    for (const char* name : {"F", "L"}) {
        SCOPED_TRACE(name);
        const auto read = readers::generic_reader::read_and_validate_document_in_namespace(
            tree.root() / "flexipages" / (std::string(name) + ".flexipage-meta.xml"), "FlexiPage",
            testing::kMetadataNs);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), "Could not read component metadata");
    }
    // The listing itself skips both without opening them.
    const auto listed = readers::GenericMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_TRUE(listed.has_value());
    EXPECT_THAT(*listed, IsEmpty());
}

TEST(GenericReader, NamesThatAreNotUtf8AreReadWithReplacements) {
    SourceTree tree;
    tree.file("flexipages/a\xFF.flexipage-meta.xml", kPage);
    const auto read = readers::GenericMetadataReader::read(registry_type("FlexiPage"), tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD, written here as its three bytes EF
    // BF BD, and the file is still read.
    EXPECT_THAT(names_of(*read), ElementsAre("a\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace ambrel::metadata
