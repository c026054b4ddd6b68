/*
 * Tests reading the components of one metadata type from a source tree through read_components,
 * which answers with a list or an error whose message is a finished sentence. Small trees written
 * by the tests pin single rules: which files make a component, what the error says, which
 * documents count as blank or broken. Two tests run over the corpus projects, and in the second
 * the read from disk is the reference for the read from memory and for find_components, which
 * works from file names alone. The last test checks how paths are named relative to a tree's root.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/readers/component_reading.hpp"
#include "metadata/readers/source_folder.hpp"
#include "metadata/readers/source_tree.hpp"
#include "metadata_types/metadata_type.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "support/source_tree.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"

namespace ambrel::metadata {
namespace {

using metadata_types::MetadataType;
using ::testing::Contains;
using ::testing::IsEmpty;
using testing::metadata_document;
using testing::names_of;
using testing::SourceTree;

TEST(ComponentReading, RecordDataTypesAreRefusedBeforeAnyFileIsTouched) {
    // A folder that does not exist would make any reader answer an empty list, not this sentence.
    const auto read = readers::read_components(MetadataType::DataRecord(0), "/nonexistent/for/sure");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "Revenue Cloud records are not retrieved as metadata.");
}

TEST(ComponentReading, EveryFixedTypeReachesItsReader) {
    SourceTree tree;
    tree.file("objects/Account/fields/Amount__c.field-meta.xml",
              metadata_document("CustomField", "<type>Number</type><length>5</length><required>true</required>"));
    tree.file("objects/Account/Account.object-meta.xml", metadata_document("CustomObject", "<label>Account</label>"));
    // An Apex class takes two files: the body Foo.cls and its sidecar Foo.cls-meta.xml. Triggers
    // and pages follow the same pairing, which is why later tests write both.
    tree.file("classes/Foo.cls", "class");
    tree.file("classes/Foo.cls-meta.xml", metadata_document("ApexClass", ""));
    tree.file("lwc/cmp/cmp.js", "js");
    tree.file("flows/F.flow-meta.xml", metadata_document("Flow", ""));
    tree.file("layouts/Account-Account Layout.layout-meta.xml", metadata_document("Layout", ""));
    tree.file("flexipages/P.flexipage-meta.xml", metadata_document("FlexiPage", ""));

    struct Case {
        MetadataType type;
        std::vector<std::string> names;
    };
    // Account appears under CustomObject and CustomMetadataType alike, so the read does not sort
    // object files by the ending of their names. Types without files, such as ApexTrigger here,
    // give an empty list and not an error.
    const Case cases[] = {
        {MetadataType::CustomField, {"Account.Amount__c"}},
        {MetadataType::CustomObject, {"Account"}},
        {MetadataType::CustomMetadataType, {"Account"}},
        {MetadataType::ApexClass, {"Foo"}},
        {MetadataType::ApexTrigger, {}},
        {MetadataType::LightningComponentBundle, {"cmp"}},
        {MetadataType::AuraDefinitionBundle, {}},
        {MetadataType::Flow, {"F"}},
        {MetadataType::Layout, {"Account-Account Layout"}},
        {*MetadataType::from_api_name("FlexiPage"), {"P"}},
        {MetadataType::ProductBundle, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.wire_id());
        const auto read = readers::read_components(c.type, tree.root());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(names_of(*read), c.names);
    }
    const auto fields = readers::read_components(MetadataType::CustomField, tree.root());
    ASSERT_TRUE(fields.has_value());
    EXPECT_TRUE(fields->front().required);
    // Attributes are found by position, so adding or moving one shifts these indexes. A custom
    // field has 8; index 4 holds the length, here 5, and index 7 the label, which a later test
    // reads.
    EXPECT_EQ(fields->front().attributes.size(), 8u);
    EXPECT_EQ(fields->front().attributes[4].number_value(), 5);
}

TEST(ComponentReading, AReaderErrorBecomesItsDisplayText) {
    SourceTree tree;
    // The file name says flexipage but the root element says CustomTab: the name selects the file,
    // the root decides whether it is accepted.
    const auto page = tree.file("flexipages/P.flexipage-meta.xml", metadata_document("CustomTab", ""));
    const auto read = readers::read_components(*MetadataType::from_api_name("FlexiPage"), tree.root());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(),
              "Invalid flexi page metadata in " + page.string() + ": root element must be FlexiPage");
}

// Gives tests a string to compare even when a value holds no text and text_value() returns null;
// dereferencing that would crash the run instead of failing one expectation.
std::string text_of(const domain::AttributeValue& value) {
    const std::string* text = value.text_value();
    return text != nullptr ? *text : std::string("(absent)");
}

// Differs from a Metadata API document in the default namespace on the root, which unprefixed
// elements in body inherit. Both root and body are inserted unescaped, so callers pass ready XML.
std::string tooling_document(std::string_view root, std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(root) +
           " xmlns=\"urn:metadata.tooling.soap.sforce.com\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
           std::string(body) + "\n</" + std::string(root) + ">\n";
}

TEST(ComponentReading, DocumentsInTheToolingNamespaceReadAsMetadataApiDocuments) {
    SourceTree tree;
    const std::string sidecar = tooling_document("ApexClass", "<apiVersion>28.0</apiVersion><status>Active</status>");
    tree.file("classes/PagedResult.cls", "public class PagedResult {}");
    tree.file("classes/PagedResult.cls-meta.xml", sidecar);
    tree.file("triggers/T.trigger", "trigger T on Account (before insert) {}");
    tree.file("triggers/T.trigger-meta.xml", tooling_document("ApexTrigger", "<apiVersion>30.0</apiVersion>"));
    tree.file("objects/Account/fields/F__c.field-meta.xml", tooling_document("CustomField", "<label>F</label>"));
    tree.file("objects/Account/Account.object-meta.xml", tooling_document("CustomObject", "<label>Account</label>"));
    tree.file("flows/F.flow-meta.xml", tooling_document("Flow", "<label>Flow</label>"));
    tree.file("flexipages/P.flexipage-meta.xml", tooling_document("FlexiPage", ""));
    tree.file("labels/CustomLabels.labels-meta.xml",
              tooling_document("CustomLabels", "<labels><fullName>Greeting</fullName></labels>"));

    const auto classes = readers::read_components(MetadataType::ApexClass, tree.root());
    ASSERT_TRUE(classes.has_value()) << classes.error().message();
    ASSERT_EQ(names_of(*classes), std::vector<std::string>{"PagedResult"});
    // The version stays text, 28.0, and is not turned into a number. Index 0 is the API version
    // and index 1 the status.
    EXPECT_EQ(text_of(classes->front().attributes[0]), "28.0");
    EXPECT_EQ(text_of(classes->front().attributes[1]), "Active");
    // The document stays as written: it is deployed and committed byte for byte.
    EXPECT_EQ(classes->front().document, sidecar);

    struct Case {
        MetadataType type;
        std::vector<std::string> names;
    };
    // CustomLabel reads labels out of the CustomLabels container, so its row shows that the
    // namespace is also accepted there, for the container and for the elements inside it.
    const Case cases[] = {
        {MetadataType::ApexTrigger, {"T"}},
        {MetadataType::CustomField, {"Account.F__c"}},
        {MetadataType::CustomObject, {"Account"}},
        {MetadataType::Flow, {"F"}},
        {*MetadataType::from_api_name("FlexiPage"), {"P"}},
        {*MetadataType::from_api_name("CustomLabel"), {"Greeting"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.wire_id());
        const auto read = readers::read_components(c.type, tree.root());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(names_of(*read), c.names);
    }
    const auto fields = readers::read_components(MetadataType::CustomField, tree.root());
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(text_of(fields->front().attributes[7]), "F");
}

TEST(ComponentReading, AnInvalidDocumentIsNamedByItsOwnKind) {
    struct Case {
        MetadataType type;
        std::string file;
        std::string kind;
        std::string root;
    };
    // CustomObject and PlatformEvent read the same file and want the same root, CustomObject, yet
    // the sentence names the type that was asked for. That is why the table keeps root apart from
    // kind.
    const Case cases[] = {
        {MetadataType::ApexClass, "classes/PagedResult.cls-meta.xml", "Apex class", "ApexClass"},
        {MetadataType::ApexTrigger, "triggers/T.trigger-meta.xml", "Apex trigger", "ApexTrigger"},
        {MetadataType::ApexPage, "pages/P.page-meta.xml", "Visualforce page", "ApexPage"},
        {MetadataType::CustomField, "objects/Account/fields/F__c.field-meta.xml", "custom field", "CustomField"},
        {MetadataType::CustomObject, "objects/Account/Account.object-meta.xml", "custom object", "CustomObject"},
        {MetadataType::PlatformEvent, "objects/Account/Account.object-meta.xml", "platform event", "CustomObject"},
        {MetadataType::Flow, "flows/F.flow-meta.xml", "flow", "Flow"},
        {MetadataType::Layout, "layouts/A-A.layout-meta.xml", "page layout", "Layout"},
        {*MetadataType::from_api_name("IPAddressRange"), "IPAddressRanges/R.IPAddressRange-meta.xml",
         "IP address range", "IPAddressRange"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.wire_id());
        SourceTree tree;
        // A sidecar alone yields no component, so the Apex rows need a body beside the broken
        // sidecar. The other rows do not depend on these files.
        tree.file("classes/PagedResult.cls", "public class PagedResult {}");
        tree.file("triggers/T.trigger", "trigger T on Account (before insert) {}");
        tree.file("pages/P.page", "<apex:page/>");
        const auto path = tree.file(c.file, metadata_document("Wrong", ""));
        const auto read = readers::read_components(c.type, tree.root());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(),
                  "Invalid " + c.kind + " metadata in " + path.string() + ": root element must be " + c.root);
    }
}

// A document with markup but no root element is no document of its type; an empty one, or one of white
// space alone, still reads.
TEST(ComponentReading, ADocumentWithoutARootElementIsRefusedUnlessBlank) {
    struct Reader {
        MetadataType type;
        std::string file;
        std::string root;
    };
    // Here root is the element the document must have, which for CustomLabel is the container
    // CustomLabels and not the type's own name.
    const Reader readers_of[] = {
        {MetadataType::ApexClass, "classes/PagedResult.cls-meta.xml", "ApexClass"},
        {MetadataType::CustomField, "objects/Account/fields/F__c.field-meta.xml", "CustomField"},
        {MetadataType::CustomObject, "objects/Account/Account.object-meta.xml", "CustomObject"},
        {MetadataType::Flow, "flows/F.flow-meta.xml", "Flow"},
        {*MetadataType::from_api_name("IPAddressRange"), "IPAddressRanges/R.IPAddressRange-meta.xml", "IPAddressRange"},
        {*MetadataType::from_api_name("ValidationRule"), "objects/Account/validationRules/V.validationRule-meta.xml",
         "ValidationRule"},
        {*MetadataType::from_api_name("CustomLabel"), "labels/CustomLabels.labels-meta.xml", "CustomLabels"},
    };
    // The first three have markup but no element, and an XML declaration alone counts among them;
    // the last two are blank. With seven readers this makes 35 trees, each holding one document
    // under test.
    const std::pair<std::string_view, std::string_view> documents[] = {
        {"a comment", "<!-- nothing here -->\n"},
        {"a processing instruction", "<?target data?>"},
        {"a declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
        {"empty", ""},
        {"white space", " \n\t\r\n"},
    };
    for (const Reader& reader : readers_of) {
        for (const auto& [what, document] : documents) {
            SCOPED_TRACE(std::string(reader.type.wire_id()) + ", " + std::string(what));
            SourceTree tree;
            tree.file("classes/PagedResult.cls", "public class PagedResult {}");
            const auto path = tree.file(reader.file, document);
            const auto read = readers::read_components(reader.type, tree.root());
            // The same predicate on the text decides which answer is expected, so a new row needs
            // no flag. A successful read holds no error, so the loop moves on before the checks on
            // error().
            if (text::is_blank(document)) {
                EXPECT_TRUE(read.has_value()) << read.error().message();
                continue;
            }
            ASSERT_FALSE(read.has_value());
            // The kind between the two ends is left open here; the test above compares the full
            // sentence for its own table of types.
            EXPECT_THAT(read.error().message(),
                        ::testing::AllOf(::testing::StartsWith("Invalid "),
                                         ::testing::EndsWith(" metadata in " + path.string() +
                                                             ": root element must be " + reader.root)));
        }
    }
}

TEST(ComponentReading, DocumentsThatAreNotWellFormedAreRefused) {
    const std::string ns = "http://soap.sforce.com/2006/04/metadata";
    struct Case {
        std::string name;
        std::string document;
        std::string reason;
    };
    const Case cases[] = {
        {"root never closed", "<Flow xmlns=\"" + ns + "\">\n<label>F</label>\n",
         "root element <Flow> is not closed at line 3, column 1"},
        {"end tag after the root", "<Flow xmlns=\"" + ns + "\"/>\n</label>",
         "end tag </label> has no open element at line 2, column 1"},
        {"words after the root", "<Flow xmlns=\"" + ns + "\"></Flow>\nstray",
         "text after the end of the root element <Flow> at line 2, column 1"},
        {"element after the root", "<Flow xmlns=\"" + ns + "\"></Flow>\n<label>F</label>",
         "element <label> after the end of the root element <Flow> at line 2, column 1"},
        {"second root", "<Flow xmlns=\"" + ns + "\"></Flow>\n<Flow xmlns=\"" + ns + "\"></Flow>\n",
         "element <Flow> after the end of the root element <Flow> at line 2, column 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SourceTree tree;
        const auto path = tree.file("flows/F.flow-meta.xml", c.document);
        const auto read = readers::read_components(MetadataType::Flow, tree.root());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), "Invalid flow metadata in " + path.string() + ": " + c.reason);
    }
}

TEST(ComponentReading, MissingOrLinkedTypeFoldersGiveEmptyListsForEveryType) {
    // This tree mixes object files, object children, Apex, a bundle, single documents and a
    // container, so that the links made from it below have something to hide for each of these
    // layouts.
    SourceTree real;
    real.file("objects/Account/Account.object-meta.xml", metadata_document("CustomObject", ""));
    real.file("objects/Account/fields/F__c.field-meta.xml", metadata_document("CustomField", ""));
    real.file("objects/Account/listViews/All.listView-meta.xml", metadata_document("ListView", ""));
    real.file("classes/Foo.cls", "class");
    real.file("classes/Foo.cls-meta.xml", metadata_document("ApexClass", ""));
    real.file("lwc/cmp/cmp.js", "js");
    real.file("flows/F.flow-meta.xml", metadata_document("Flow", ""));
    real.file("layouts/A-A.layout-meta.xml", metadata_document("Layout", ""));
    real.file("flexipages/P.flexipage-meta.xml", metadata_document("FlexiPage", ""));
    real.file("labels/CustomLabels.labels-meta.xml",
              metadata_document("CustomLabels", "<labels><fullName>L</fullName></labels>"));

    SourceTree empty;
    SourceTree linked;
    // Each top-level entry of real becomes a link of the same name in linked, so the paths below
    // the root look the same and the link is the one difference.
    for (const auto& entry : std::filesystem::directory_iterator(real.root())) {
        linked.link(entry.path().filename(), entry.path());
    }
    for (const MetadataType type : metadata_types::all_metadata_types()) {
        SCOPED_TRACE(type.wire_id());
        // An empty result through linked would mean little if the documents behind the links could
        // not be read, so the direct read has to succeed first.
        const auto direct = readers::read_components(type, real.root());
        ASSERT_TRUE(direct.has_value()) << direct.error().message();
        for (const SourceTree* tree : {&empty, &linked}) {
            const auto read = readers::read_components(type, tree->root());
            ASSERT_TRUE(read.has_value()) << read.error().message();
            EXPECT_THAT(*read, IsEmpty());
        }
    }
}

// Every document of the corpus projects reads through its reader without error.
TEST(ComponentReading, TheCorpusReadsWithoutError) {
    const std::filesystem::path corpus = ambrel::testing::corpus_dir();
    if (!std::filesystem::is_directory(corpus)) AMBREL_SKIP_UNLESS_CI("metadata corpus missing");
    std::map<std::string, std::set<std::string>> names;  // "project/type" -> names
    for (const char* project : {"dreamhouse-lwc", "ebikes-lwc"}) {
        const std::filesystem::path root = corpus / project / "force-app/main/default";
        // A missing project folder would read as empty lists without any error, so its presence is
        // asserted before the reads.
        ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
        for (const MetadataType type : metadata_types::all_metadata_types()) {
            SCOPED_TRACE(std::string(project) + " " + std::string(type.wire_id()));
            const auto read = readers::read_components(type, root);
            ASSERT_TRUE(read.has_value()) << read.error().message();
            for (const std::string& name : names_of(*read)) {
                // The project is part of the key, so a name found in one project cannot satisfy a
                // check on the other.
                names[std::string(project) + "/" + std::string(type.wire_id())].insert(name);
            }
        }
    }
    // Looking up a type that gave no names creates an empty set under operator[], so a misspelt
    // key fails the Contains lines but would pass the IsEmpty ones.
    EXPECT_THAT(names["dreamhouse-lwc/CustomField"], Contains("Broker__c.Email__c"));
    EXPECT_THAT(names["dreamhouse-lwc/CustomObject"], Contains("Property__c"));
    EXPECT_THAT(names["ebikes-lwc/PlatformEvent"], Contains("Manufacturing_Event__e"));
    EXPECT_THAT(names["dreamhouse-lwc/ListView"], Contains("Property__c.All"));
    EXPECT_THAT(names["dreamhouse-lwc/CompactLayout"], Contains("Property__c.Property_Compact_Layout"));
    EXPECT_THAT(names["dreamhouse-lwc/Flow"], Contains("Create_property"));
    EXPECT_THAT(names["dreamhouse-lwc/LightningComponentBundle"], Contains("paginator"));
    EXPECT_THAT(names["dreamhouse-lwc/AuraDefinitionBundle"], Contains("pageTemplate_2_7_3"));
    EXPECT_FALSE(names["dreamhouse-lwc/FlexiPage"].empty());
    EXPECT_FALSE(names["dreamhouse-lwc/CustomTab"].empty());
    EXPECT_FALSE(names["ebikes-lwc/PermissionSet"].empty());
    EXPECT_FALSE(names["ebikes-lwc/Layout"].empty());
    // The corpus keeps Apex sidecars without their bodies, so no Apex component comes out.
    EXPECT_THAT(names["dreamhouse-lwc/ApexClass"], IsEmpty());
    EXPECT_THAT(names["ebikes-lwc/ApexPage"], IsEmpty());
}

// The files below `root`, by their "/"-separated paths below it, as a tree held in memory holds them.
std::map<std::string, std::string, std::less<>> files_below(const std::filesystem::path& root) {
    std::map<std::string, std::string, std::less<>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Folders leave no entry of their own, so the map knows a folder only through the paths of
        // the files below it, and an empty folder vanishes.
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes as they are, since documents from memory and disk are
        // compared for equality.
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace(entry.path().lexically_relative(root).generic_string(),
                      std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return files;
}

// A tree held in memory reads as the same files on disk, for every type: the same components, paths
// included. What the readers find of it, from the names of its files alone, is what they read, and the
// files each found component names are all it is read from: a tree of those files alone reads it whole.
TEST(ComponentReading, ATreeInMemoryReadsAsTheSameFilesOnDisk) {
    const std::filesystem::path corpus = ambrel::testing::corpus_dir();
    if (!std::filesystem::is_directory(corpus)) AMBREL_SKIP_UNLESS_CI("metadata corpus missing");
    for (const char* project : {"dreamhouse-lwc", "ebikes-lwc"}) {
        SourceTree disk;
        std::filesystem::copy(corpus / project / "force-app/main/default", disk.root(),
                              std::filesystem::copy_options::recursive);
        // The corpus keeps Apex sidecars without their bodies; a class, a trigger and a page with theirs, and a
        // bundle with a nested folder.
        disk.file("classes/Held.cls", "public class Held {}");
        disk.file("classes/Held.cls-meta.xml", metadata_document("ApexClass", "<apiVersion>65.0</apiVersion>"));
        disk.file("triggers/T.trigger", "trigger T on Account (before insert) {}");
        disk.file("triggers/T.trigger-meta.xml", metadata_document("ApexTrigger", "<status>Active</status>"));
        disk.file("pages/P.page", "<apex:page/>");
        disk.file("pages/P.page-meta.xml", metadata_document("ApexPage", "<label>P</label>"));
        // The bundle has a sidecar at its top and a script two folders down, in sub/deeper, so
        // files below the bundle's first level take part in the comparison.
        disk.file("lwc/nested/nested.js-meta.xml", metadata_document("LightningComponentBundle", ""));
        disk.file("lwc/nested/sub/deeper/part.js", "export default 1;");
        // The map is a snapshot, so it is taken after the last file is written. The tree gets the
        // disk tree's own root because source paths are part of the comparison and would differ
        // under another root.
        const readers::MemorySourceTree memory(disk.root(), files_below(disk.root()));
        for (const MetadataType type : metadata_types::all_metadata_types()) {
            if (type.is_data_record()) continue;
            SCOPED_TRACE(std::string(project) + " " + std::string(type.wire_id()));
            const auto on_disk = readers::read_components(type, disk.root());
            ASSERT_TRUE(on_disk.has_value()) << on_disk.error().message();
            const auto in_memory = readers::read_components(type, memory);
            ASSERT_TRUE(in_memory.has_value()) << in_memory.error().message();
            EXPECT_EQ(*in_memory, *on_disk);

            const auto found = readers::find_components(type, memory);
            ASSERT_TRUE(found.has_value()) << found.error().message();
            // Children of a container document are named inside it, and find_components goes by
            // file names alone, so it finds none for such types. The checks below would have
            // nothing to work on, and the found names would not match those read from disk.
            if (std::holds_alternative<metadata_types::ContentFormat::ContainerDocument>(
                    type.descriptor().content_format.value)) {
                EXPECT_THAT(*found, IsEmpty());
                continue;
            }
            std::vector<std::string> found_names;
            readers::SkippedNames every;
            for (const readers::FoundComponent& component : *found) {
                found_names.push_back(component.name);
                every.insert(component.name);
                SCOPED_TRACE(component.name);
                // Holds just the files the found component names. The at() call throws if one of
                // them is not in the tree, so a wrong path fails the test here instead of giving a
                // smaller tree.
                std::map<std::string, std::string, std::less<>> own;
                for (const std::string& file : component.files) own.emplace(file, memory.files().at(file));
                const auto alone = readers::read_components(type, readers::MemorySourceTree(disk.root(), own));
                ASSERT_TRUE(alone.has_value()) << alone.error().message();
                // A second component would mean that a neighbour's files are listed as this
                // component's own, and an empty list that a needed file is not listed.
                ASSERT_EQ(alone->size(), 1u);
                // The reference is looked up by name and not by position, since the order of the
                // found components is compared with the disk order only after the loop.
                const auto whole = std::ranges::find_if(
                    *on_disk, [&](const domain::MetadataComponent& each) { return each.key.name == component.name; });
                ASSERT_NE(whole, on_disk->end());
                EXPECT_EQ(alone->front(), *whole);
            }
            // A component missed by the search or a different order shows here; the loop above
            // tests just those that were found.
            EXPECT_EQ(found_names, names_of(*on_disk));
            // Every component left out, nothing is read.
            const auto none = readers::read_components(type, memory, &every);
            ASSERT_TRUE(none.has_value()) << none.error().message();
            EXPECT_THAT(*none, IsEmpty());
        }
    }
}

// A found component's files are named below the tree's root as the path's lexical relation to it names them,
// whatever the spelling of the path.
TEST(ComponentReading, FilesAreNamedBelowTheRootAsTheirLexicalRelationToIt) {
    struct Case {
        std::string root;
        std::string path;
    };
    // The expected value is computed at run time by lexically_relative, so rows give spellings
    // only. Under /w/main/default, the path /w/main/defaultx/classes/A.cls yields
    // ../defaultx/classes/A.cls, which a cut at a shared text prefix would get wrong, and
    // /w/other/classes/A.cls yields ../../other/classes/A.cls. A dot or dot-dot part after the
    // root stays as written, since lexically_relative does not normalise, so one row gives
    // ./classes/A.cls. The folder ..x is an ordinary name, not a step upward.
    const std::vector<Case> cases = {
        {"/w/main/default", "/w/main/default/objects/A__c/fields/F__c.field-meta.xml"},
        {"/w/main/default", "/w/main/default/classes/A.cls"},
        {"main/default", "main/default/classes/A.cls"},
        {"/w/main/default", "/w/main/default/./classes/A.cls"},
        {"/w/main/default", "/w/main/default/classes/../classes/A.cls"},
        {"/w/main/default", "/w/main/default/classes//A.cls"},
        {"/w/main/default", "/w/main/default/classes/"},
        {"/w/main/default", "/w/main/defaultx/classes/A.cls"},
        {"/w/main/default", "/w/other/classes/A.cls"},
        {"/w/main/default/", "/w/main/default/classes/A.cls"},
        {"/w/./main/default", "/w/./main/default/classes/A.cls"},
        {"/w/main/default", "/w/main/default/.hidden/A.cls"},
        {"/w/main/default", "/w/main/default/..x/A.cls"},
        {"", "classes/A.cls"},
    };
    for (const Case& c : cases) {
        // The tree holds no files, so the result can depend on its root and the given path but not
        // on whether the tree has that file.
        const readers::MemorySourceTree tree(c.root, {});
        EXPECT_EQ(readers::source_folder::below_root(tree, c.path),
                  std::filesystem::path(c.path).lexically_relative(c.root).generic_string())
            << c.root << " " << c.path;
    }
}

}  // namespace
}  // namespace ambrel::metadata
