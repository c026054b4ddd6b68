/*
 * Builds small source trees on disk, runs the Apex, bundle and Flow readers over them and checks
 * which components come back, in which order and with what content. Each reader takes the project
 * root, looks in the folder of its type and returns either a sorted list of components or one
 * error. Two outcomes are kept apart throughout: an entry that does not qualify by name or file
 * kind is skipped silently, while a qualifying entry with bad content fails the whole read. A tree
 * lasts for its test, so files added later join those already there on the next read.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/readers/apex_reader.hpp"
#include "metadata/readers/bundle_reader.hpp"
#include "metadata/readers/flow_reader.hpp"
#include "metadata_types/name_rules.hpp"
#include "support/source_tree.hpp"

namespace ambrel::metadata {
namespace {

using metadata_types::MetadataType;
using testing::attribute_texts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::metadata_document;
using testing::names_of;
using testing::SourceTree;

// The sidecar for cases where its content is not the point. Its two values, 65.0 and Active, are
// what the attribute check on Foo expects.
const std::string kClassSidecar =
    metadata_document("ApexClass", "<apiVersion>65.0</apiVersion><status>Active</status>");

// ---------------------------------------------------------------------------------------------
// Apex bodies
// ---------------------------------------------------------------------------------------------

TEST(ApexBodyReader, PairsBodiesWithRegularFileSidecars) {
    SourceTree tree;
    tree.file("classes/Foo.cls", "public class Foo {}");
    tree.file("classes/Foo.cls-meta.xml", kClassSidecar);
    tree.file("classes/Bar.cls", "no sidecar");
    // Has a body and a good sidecar, so the ns__ prefix alone is what keeps it out.
    tree.file("classes/ns__Util.cls", "packaged");
    tree.file("classes/ns__Util.cls-meta.xml", kClassSidecar);
    // Removing the ending leaves an empty name, which is no component.
    tree.file("classes/.cls", "ending alone");
    tree.file("classes/.cls-meta.xml", kClassSidecar);
    // The ending is matched with case, so .CLS is not a class body.
    tree.file("classes/Up.CLS", "other case");
    tree.file("classes/Up.CLS-meta.xml", kClassSidecar);
    tree.folder("classes/Dir.cls");
    tree.file("classes/Baz.cls-meta.xml", kClassSidecar);  // no body
    tree.file("classes/Linked.cls", "body");
    // A link does not count as a sidecar even when it points to a valid one, so Linked is treated
    // like a body without a sidecar.
    tree.link("classes/Linked.cls-meta.xml", tree.root() / "classes/Foo.cls-meta.xml");
    tree.file("real.cls", "x");
    // The same rule for the other half of the pair: the sidecar is a regular file, but the body is
    // a link.
    tree.link("classes/LinkBody.cls", tree.root() / "real.cls");
    tree.file("classes/LinkBody.cls-meta.xml", kClassSidecar);
    // Opening a FIFO for reading blocks until a writer appears, so trying to read this entry would
    // hang the test.
    tree.fifo("classes/Fifo.cls");
    // Names chosen to pin the sort order; their sidecars have an empty status and no apiVersion.
    for (const char* name : {"Zeta", "alpha", "A_b", "Ab"}) {
        tree.file(std::string("classes/") + name + ".cls", name);
        tree.file(std::string("classes/") + name + ".cls-meta.xml", metadata_document("ApexClass", "<status/>"));
    }

    const auto read = readers::ApexBodyReader::read(MetadataType::ApexClass, tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // Byte order, not alphabetical order: capitals come before small letters, so Zeta precedes
    // alpha, and '_' (0x5F) precedes 'b' (0x62), so A_b precedes Ab.
    EXPECT_THAT(names_of(*read), ElementsAre("A_b", "Ab", "Foo", "Zeta", "alpha"));
    const domain::MetadataComponent& foo = (*read)[2];
    EXPECT_EQ(foo.key.metadata_type, MetadataType::ApexClass);
    EXPECT_EQ(attribute_texts(foo), (std::vector<std::string>{"65.0", "Active"}));
    // The source path is the full path of the sidecar, while the body path below is relative to
    // the root.
    EXPECT_EQ(foo.source_path, tree.root() / "classes/Foo.cls-meta.xml");
    EXPECT_EQ(foo.document, kClassSidecar);
    ASSERT_TRUE(foo.body.has_value());
    EXPECT_EQ(foo.body->path, "classes/Foo.cls");
    EXPECT_EQ(foo.body->text, "public class Foo {}");
    // A missing element and an empty one stay distinct: A_b has no apiVersion, giving "<absent>",
    // and its <status/> gives an empty string.
    EXPECT_EQ(attribute_texts((*read)[0]), (std::vector<std::string>{"<absent>", ""}));
}

TEST(ApexBodyReader, BodyPathsOfTriggersAndPages) {
    SourceTree tree;
    tree.file("triggers/T.trigger", "trigger T on Account (before insert) {}");
    tree.file("triggers/T.trigger-meta.xml", metadata_document("ApexTrigger", "<apiVersion>60.0</apiVersion>"));
    tree.file("pages/P.page", "<apex:page/>");
    tree.file("pages/P.page-meta.xml", metadata_document("ApexPage", "<label>P</label>"));
    const auto triggers = readers::ApexBodyReader::read(MetadataType::ApexTrigger, tree.root());
    ASSERT_TRUE(triggers.has_value()) << triggers.error().message();
    ASSERT_EQ(triggers->size(), 1u);
    EXPECT_EQ(triggers->front().body->path, "triggers/T.trigger");
    EXPECT_EQ(attribute_texts(triggers->front()), (std::vector<std::string>{"60.0", "<absent>"}));
    const auto pages = readers::ApexBodyReader::read(MetadataType::ApexPage, tree.root());
    ASSERT_TRUE(pages.has_value()) << pages.error().message();
    ASSERT_EQ(pages->size(), 1u);
    EXPECT_EQ(pages->front().body->path, "pages/P.page");
    // The attributes depend on the type: a page yields apiVersion and label, where classes and
    // triggers yield apiVersion and status.
    EXPECT_EQ(attribute_texts(pages->front()), (std::vector<std::string>{"<absent>", "P"}));
    // A type of another format is no error: nothing to read.
    const auto other = readers::ApexBodyReader::read(MetadataType::Flow, tree.root());
    ASSERT_TRUE(other.has_value());
    EXPECT_THAT(*other, IsEmpty());
}

TEST(ApexBodyReader, Failures) {
    {
        SourceTree tree;
        tree.file("classes/A.cls", "x");
        // The folder and file name say class but the root element says trigger. The content
        // decides, and the mismatch is an error rather than a skip.
        const auto sidecar = tree.file("classes/A.cls-meta.xml", metadata_document("ApexTrigger", ""));
        const auto read = readers::ApexBodyReader::read(MetadataType::ApexClass, tree.root());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(),
                  FieldReadError::invalid(sidecar, "root element must be ApexClass").of_kind("Apex class"));
    }
    {
        SourceTree tree;
        // 0xE9 opens a three-byte sequence in UTF-8 and nothing follows it, so the body cannot be
        // decoded.
        const auto body = tree.file("classes/A.cls", "caf\xE9");
        tree.file("classes/A.cls-meta.xml", kClassSidecar);
        const auto read = readers::ApexBodyReader::read(MetadataType::ApexClass, tree.root());
        ASSERT_FALSE(read.has_value());
        ASSERT_NE(read.error().invalid_form(), nullptr);
        // The error must name the body, since the sidecar next to it is fine.
        EXPECT_EQ(read.error().invalid_form()->path, body);
        EXPECT_TRUE(read.error().message().starts_with("Invalid Apex class metadata in " + body.string() +
                                                       ": metadata is not valid UTF-8: "));
    }
    {
        // A document above the limit is refused with the file's name before it is read whole.
        SourceTree tree;
        // One byte above the limit, the smallest size that must be refused.
        const auto body =
            tree.file("classes/Huge.cls", std::string(metadata_types::kMaxComponentDocumentBytes + 1, 'a'));
        tree.file("classes/Huge.cls-meta.xml", kClassSidecar);
        const auto read = readers::ApexBodyReader::read(MetadataType::ApexClass, tree.root());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(),
                  body.string() + " is larger than 10 MB, the limit for one component document.");
    }
    SourceTree tree;
    tree.fifo("classes/F.cls");
    // Called directly because the reader would skip this file for want of a sidecar. The FIFO is
    // refused instead of blocking, with the message that the caller passed in.
    const auto fifo = readers::apex_reader::read_text(tree.root() / "classes/F.cls", "Could not read Apex source body");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message(), "Could not read Apex source body");
}

// ---------------------------------------------------------------------------------------------
// Bundles
// ---------------------------------------------------------------------------------------------

TEST(BundleReader, OnlyNamedBundlesWithFiles) {
    SourceTree tree;
    // A file directly in lwc belongs to no bundle and is ignored.
    tree.file("lwc/jsconfig.json", "{}");
    tree.file("lwc/myCmp/myCmp.js", "export default class {}");
    tree.file("lwc/myCmp/myCmp.js-meta.xml", "<LightningComponentBundle/>");
    tree.file("lwc/myCmp/__tests__/myCmp.test.js", "test");
    // A.js and a.js must stay two entries, which needs a case-sensitive file system under the
    // test.
    tree.file("lwc/myCmp/A.js", "A");
    tree.file("lwc/myCmp/a.js", "a");
    tree.file("lwc/myCmp/sub/x.js", "x");
    // This folder and the next two each hold a file, so only their names keep them out: a leading
    // digit, a hyphen and a namespace prefix.
    tree.file("lwc/2fa/x.js", "x");
    tree.file("lwc/my-cmp/x.js", "x");
    tree.file("lwc/ns__widget/x.js", "x");
    // Folders alone do not make a bundle, however deep they go.
    tree.folder("lwc/emptyCmp/sub/deeper");
    tree.file("outside/x.js", "x");
    // The only entry is a link, and links are not collected, so linkOnly ends up without files and
    // is dropped.
    tree.link("lwc/linkOnly/x.js", tree.root() / "outside/x.js");
    tree.link("lwc/linkedBundle", tree.root() / "lwc/myCmp");
    // A bad file name costs only that file: the bundle "odd" stays, without the backslash, control
    // character and FIFO entries.
    tree.file("lwc/odd/back\\slash.js", "x");
    tree.file("lwc/odd/ctrl\x01.js", "x");
    tree.file("lwc/odd/ok.js", "ok");
    tree.fifo("lwc/odd/pipe.js");

    const auto read = readers::BundleReader::read(MetadataType::LightningComponentBundle, tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_THAT(names_of(*read), ElementsAre("myCmp", "odd"));
    const domain::MetadataComponent& cmp = (*read)[0];
    std::vector<std::string> keys;
    for (const auto& [key, text] : cmp.bundle_files) keys.push_back(key);
    // Keys are paths inside the bundle with forward slashes, in byte order: 'A' (0x41), '_'
    // (0x5F), 'a' (0x61). Files in subfolders, tests included, are kept.
    EXPECT_THAT(keys,
                ElementsAre("A.js", "__tests__/myCmp.test.js", "a.js", "myCmp.js", "myCmp.js-meta.xml", "sub/x.js"));
    EXPECT_EQ(cmp.bundle_files.at("a.js"), "a");
    // A bundle has no single document, so its source path is the folder and both document and
    // attributes stay empty.
    EXPECT_EQ(cmp.source_path, tree.root() / "lwc/myCmp");
    EXPECT_TRUE(cmp.document.empty());
    EXPECT_THAT(cmp.attributes, IsEmpty());
    EXPECT_EQ((*read)[1].bundle_files, (readers::bundle_reader::BundleFiles{{"ok.js", "ok"}}));
}

TEST(BundleReader, DeepFoldersAndFailures) {
    SourceTree tree;
    std::filesystem::path deep = "aura/deep";
    // 200 nested folders check that depth does not end the walk. The key has 200 times "d/" plus
    // "leaf.txt", 408 characters.
    for (int i = 0; i < 200; ++i) deep /= "d";
    tree.file(deep / "leaf.txt", "leaf");
    const auto read = readers::BundleReader::read(MetadataType::AuraDefinitionBundle, tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    ASSERT_EQ(read->front().bundle_files.size(), 1u);
    EXPECT_TRUE(read->front().bundle_files.begin()->first.ends_with("/d/d/leaf.txt"));

    // The first byte, 0x89, cannot start a UTF-8 character. One such file fails the whole read,
    // although the "deep" bundle in the same tree was read without trouble just before.
    const auto image = tree.file("aura/pic/logo.png", "\x89PNG\r\n\x1A\n\xFF");
    const auto failed = readers::BundleReader::read(MetadataType::AuraDefinitionBundle, tree.root());
    ASSERT_FALSE(failed.has_value());
    ASSERT_NE(failed.error().invalid_form(), nullptr);
    EXPECT_EQ(failed.error().invalid_form()->path, image);

    readers::bundle_reader::BundleFiles files;
    // A folder that cannot be listed is an error here, not an empty bundle.
    const auto missing = readers::bundle_reader::collect_bundle_files(tree.root() / "nothing", "", files);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "Could not list bundle contents");
    EXPECT_TRUE(readers::bundle_reader::BUNDLE_NAME.matches("a_1"));
    EXPECT_FALSE(readers::bundle_reader::BUNDLE_NAME.matches("1a"));
    EXPECT_FALSE(readers::bundle_reader::BUNDLE_NAME.matches("a-b"));
}

// ---------------------------------------------------------------------------------------------
// Flows
// ---------------------------------------------------------------------------------------------

TEST(FlowReader, NamesEntriesAndAttributes) {
    SourceTree tree;
    // The label inside decisions must not be taken, because only direct children of the root
    // count, and of the two status elements the first one wins.
    const std::string flow =
        metadata_document("Flow",
                          "<decisions><label>inner</label></decisions><status>Active</status><label>Alpha</label>"
                          "<apiVersion>65.0</apiVersion><status>Obsolete</status>");
    tree.file("flows/Alpha.flow-meta.xml", flow);
    tree.file("flows/ns__Beta.flow-meta.xml", flow);
    // Has the right content but not the full .flow-meta.xml ending, so it is skipped.
    tree.file("flows/Gamma.flow", flow);
    tree.folder("flows/Delta.flow-meta.xml");
    tree.file("flows/.flow-meta.xml", flow);
    // Starts with a UTF-8 byte order mark. The parser has to accept it, and the stored document
    // must keep those three bytes.
    tree.file("flows/Zeta.flow-meta.xml", "\xEF\xBB\xBF" + flow);
    tree.file("flows/alpha.flow-meta.xml", flow);
    tree.link("flows/Link.flow-meta.xml", tree.root() / "flows/Alpha.flow-meta.xml");
    const auto read = readers::FlowMetadataReader::read(tree.root());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_THAT(names_of(*read), ElementsAre("Alpha", "Zeta", "alpha"));
    // Alpha rather than inner, and Active rather than Obsolete. The fourth attribute has no
    // element in this flow and is reported as absent.
    EXPECT_EQ(attribute_texts(read->front()), (std::vector<std::string>{"Alpha", "Active", "65.0", "<absent>"}));
    EXPECT_EQ((*read)[1].document, "\xEF\xBB\xBF" + flow);
    EXPECT_EQ((*read)[1].key.metadata_type, MetadataType::Flow);
}

TEST(FlowReader, Failures) {
    SourceTree linked;
    linked.file("real/A.flow-meta.xml", metadata_document("Flow", ""));
    // Here the flows folder itself is a link. It is not followed, and the result is an empty list,
    // not an error.
    linked.link("flows", linked.root() / "real");
    const auto empty = readers::FlowMetadataReader::read(linked.root());
    ASSERT_TRUE(empty.has_value());
    EXPECT_THAT(*empty, IsEmpty());

    SourceTree tree;
    // Good flows sort on both sides of the bad one, so the failure must surface wherever it
    // stands, and the good ones are not returned as a partial list.
    for (const char* name : {"A", "B", "D", "E"}) {
        tree.file(std::string("flows/") + name + ".flow-meta.xml", metadata_document("Flow", ""));
    }
    // The root is called Flow but declares no namespace, so the bare element name is not enough to
    // pass.
    const auto bad = tree.file("flows/C.flow-meta.xml", "<Flow><label>x</label></Flow>");
    const auto read = readers::FlowMetadataReader::read(tree.root());
    ASSERT_FALSE(read.has_value());
    // No of_kind here, unlike the Apex case: the flow reader's error keeps the default kind.
    EXPECT_EQ(read.error(), FieldReadError::invalid(bad, "root element must be Flow"));
}

}  // namespace
}  // namespace ambrel::metadata
