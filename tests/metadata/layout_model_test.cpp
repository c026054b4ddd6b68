/*
 * Checks how page layout XML becomes a model of sections, columns, items and related lists, and
 * how layout files are picked out of a source folder. Parser tests hand text straight to
 * parse_layout_model, while reader tests build a temporary tree and look at the components that
 * LayoutMetadataReader::read returns. The corpus test joins the two: name, document and source
 * path of a component from the reader go into the parser. Results are tested with ASSERT before
 * they are dereferenced, because a failed one holds an error instead of a value.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/layout/layout_model.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "support/documents.hpp"
#include "support/mode_bits.hpp"
#include "support/source_tree.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata {
namespace {

namespace fs = std::filesystem;
using layout::layout_reader::parse_layout_model;
using metadata_types::is_packaged_layout;
using ::testing::ElementsAre;

using ambrel::testing::kNs;

// Binary mode and stream buffer iterators keep each byte as it stands, line ends and white space
// included, which the raw text comparisons below rely on. A file that cannot be opened gives an
// empty string, so a missing fixture only shows in the checks that follow.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening the stream drops earlier content, so a test can write the same path again with another
// document. The stream closes on return, which puts the bytes in the file before a reader runs.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Shared by the model test and the reader tests. Changing its items, their order or its related
// lists means changing the indexes and counts expected below.
const fs::path kFixture = ambrel::testing::tests_dir() / "fixtures/metadata/Account-Account_Layout.layout-meta.xml";

// The exact bytes of the `n`-th element starting with `open` in the text.
std::string element_text(const std::string& text, std::string_view open, std::string_view close, int n) {
    // `n` counts from zero across the whole text and must be lower than the number of matches: a
    // search that finds nothing leaves `at` at npos, which is no valid start for substr. The first
    // `close` after the start ends the slice, so this suits elements that do not nest in their own
    // kind.
    std::size_t at = 0;
    // Starting one past the last match moves the search on; from `at` itself, find would return
    // the same element again. With n = 2 the loop runs three times and stops at the third match.
    for (int i = 0; i <= n; ++i) at = text.find(open, i == 0 ? 0 : at + 1);
    // The length runs to the end of the closing tag. With `at` at 10 and a 14-character `close`
    // found at 40, it is 40 + 14 - 10 = 44.
    return text.substr(at, text.find(close, at) + close.size() - at);
}

TEST(LayoutModel, ModelsSectionsColumnsItemsAndRelatedListsInDocumentOrder) {
    const std::string text = read_text(kFixture);
    auto model = parse_layout_model("Account-Account Layout", text, kFixture);
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(model->name, "Account-Account Layout");
    // The size checks are ASSERTs because later lines index into the same vectors; going on after
    // a wrong count could read past the end.
    ASSERT_EQ(model->sections.size(), 4u);

    const layout::LayoutSection& first = model->sections[0];
    EXPECT_EQ(first.label, "Information");
    // The occurrence counts earlier sections with the same label, so the first "Information" has 0
    // and the next one 1. Label and occurrence together tell the two apart.
    EXPECT_EQ(first.occurrence, 0u);
    EXPECT_EQ(first.custom_label, "false");
    EXPECT_EQ(first.detail_heading, "true");
    EXPECT_EQ(first.edit_heading, "true");
    EXPECT_EQ(first.style, "TwoColumnsTopToBottom");
    ASSERT_EQ(first.columns.size(), 3u);
    // The item numbers passed to element_text run through the whole document, not through one
    // column. The item that became Other is number 1 and still counts, though it carries no text,
    // so the component after it is 2. The empty column adds none, so the third column starts at 3.
    const std::string item = "<layoutItems>";
    const std::string item_end = "</layoutItems>";
    EXPECT_THAT(
        first.columns[0],
        ElementsAre(
            layout::LayoutItem{layout::LayoutItem::Field{"Name", element_text(text, item, item_end, 0), "Required"}},
            layout::LayoutItem{layout::LayoutItem::Other{}},
            layout::LayoutItem{layout::LayoutItem::Component{"AccountSummary", element_text(text, item, item_end, 2),
                                                             layout::LayoutComponentKind::Page}}));
    EXPECT_TRUE(first.columns[1].empty());  // an empty column is kept
    EXPECT_THAT(
        first.columns[2],
        ElementsAre(layout::LayoutItem{layout::LayoutItem::Component{"Pipeline", element_text(text, item, item_end, 3),
                                                                     layout::LayoutComponentKind::Report}},
                    layout::LayoutItem{layout::LayoutItem::Field{"Industry__c", element_text(text, item, item_end, 4),
                                                                 std::nullopt}}));

    const layout::LayoutSection& second = model->sections[1];
    EXPECT_EQ(second.label, "Information");
    EXPECT_EQ(second.occurrence, 1u);
    // A missing style is nullopt, whereas a missing label further down is an empty string.
    EXPECT_EQ(second.style, std::nullopt);
    ASSERT_EQ(second.columns.size(), 1u);
    // The raw text is written out here instead of being cut from the fixture, so this item is
    // checked without relying on element_text.
    EXPECT_THAT(second.columns[0],
                ElementsAre(layout::LayoutItem{layout::LayoutItem::Field{
                    "Phone", "<layoutItems><field>Phone</field><behavior>Edit</behavior></layoutItems>", "Edit"}}));

    // Unlabelled sections share one count; an empty label element counts as no label.
    EXPECT_EQ(model->sections[2].label, "");
    EXPECT_EQ(model->sections[2].occurrence, 0u);
    EXPECT_EQ(model->sections[2].columns.size(), 1u);
    EXPECT_EQ(model->sections[3].occurrence, 1u);
    EXPECT_TRUE(model->sections[3].columns.empty());

    ASSERT_EQ(model->related_lists.size(), 2u);  // the list without a relatedList child is left out
    const layout::RelatedListItem& contacts = model->related_lists[0];
    EXPECT_EQ(contacts.related_list, "RelatedContactList");
    EXPECT_EQ(contacts.raw, element_text(text, "<relatedLists>", "</relatedLists>", 0));
    EXPECT_THAT(contacts.fields, ElementsAre("NAME", "CONTACT.TITLE"));
    EXPECT_THAT(contacts.custom_buttons, ElementsAre("New_Thing"));
    EXPECT_THAT(contacts.exclude_buttons, ElementsAre("New", "ChangeOwner"));
    EXPECT_EQ(contacts.sort_field, "NAME");
    EXPECT_EQ(contacts.sort_order, "Asc");
    // An entry with an empty name keeps its place in the list. Its missing parts become empty
    // vectors and nullopt.
    EXPECT_EQ(model->related_lists[1].related_list, "");
    EXPECT_TRUE(model->related_lists[1].fields.empty());
    EXPECT_EQ(model->related_lists[1].sort_field, std::nullopt);
}

TEST(LayoutModel, ComponentItemsAndFailures) {
    const std::string text = "<Layout xmlns=\"" + kNs +
                             "\"><layoutSections><layoutColumns>"
                             "<layoutItems><canvas> </canvas><x:page xmlns:x='urn:x'>P</x:page></layoutItems>"
                             "<layoutItems><analyticsCloudComponent>Dash</analyticsCloudComponent></layoutItems>"
                             "<layoutItems><customLink>Link</customLink><field> </field></layoutItems>"
                             "</layoutColumns></layoutSections></Layout>";
    auto model = parse_layout_model("A-B", text, "p");
    ASSERT_TRUE(model) << model.error().message();
    const auto& column = model->sections.at(0).columns.at(0);
    ASSERT_EQ(column.size(), 3u);
    // Neither child names a component: the canvas holds only white space, and the page is bound to
    // the namespace urn:x, not to that of the layout. The item still keeps its place as Other, so
    // the ones after it stay at 1 and 2.
    EXPECT_TRUE(std::holds_alternative<layout::LayoutItem::Other>(column[0].value));
    EXPECT_EQ(std::get<layout::LayoutItem::Component>(column[1].value).kind,
              layout::LayoutComponentKind::AnalyticsCloudComponent);
    // The blank field beside the link does not turn the item into a Field, so the variant holds a
    // Component and std::get does not throw.
    EXPECT_EQ(std::get<layout::LayoutItem::Component>(column[2].value).name, "Link");

    // The root has the right local name but no namespace, and the error still says it must be
    // Layout. The path goes into the message exactly as passed in; no such file has to exist.
    auto failed = parse_layout_model("A-B", "<Layout/>", "layouts/A-B.layout-meta.xml");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Invalid page layout metadata in layouts/A-B.layout-meta.xml: root element must be Layout");
}

TEST(LayoutModel, TheFirstChildOfEachComponentNameDecidesForItsKind) {
    // Many empty page elements, a later page with a name (never read: the first page decides) and
    // then a report with a name. Each kind is looked at once, so the item reads in linear time.
    std::string repeated;
    for (int i = 0; i < 3000; ++i) repeated += "<page/>";
    // In the first item an empty field gives way to the page. In the second, the first of 3001
    // pages is empty, so the kind Page yields nothing even though the last one holds "Late", and
    // the report supplies the name.
    const std::string text = "<Layout xmlns=\"" + kNs +
                             "\"><layoutSections><layoutColumns>"
                             "<layoutItems><field></field><page>Overview</page></layoutItems>"
                             "<layoutItems>" +
                             repeated +
                             "<page>Late</page><report>Pipeline</report></layoutItems>"
                             "</layoutColumns></layoutSections></Layout>";
    auto model = parse_layout_model("A-B", text, "p");
    ASSERT_TRUE(model) << model.error().message();
    const auto& column = model->sections.at(0).columns.at(0);
    ASSERT_EQ(column.size(), 2u);
    const auto& page = std::get<layout::LayoutItem::Component>(column[0].value);
    EXPECT_EQ(page.kind, layout::LayoutComponentKind::Page);
    EXPECT_EQ(page.name, "Overview");
    const auto& report = std::get<layout::LayoutItem::Component>(column[1].value);
    EXPECT_EQ(report.kind, layout::LayoutComponentKind::Report);
    EXPECT_EQ(report.name, "Pipeline");
}

TEST(PackagedLayouts, LookAtThePrefixAfterTheFirstHyphenOrTheWholeName) {
    struct Case {
        std::string_view name;
        bool packaged;
    };
    // In these rows a prefix starts with a letter, has 1 to 15 characters and may hold a single
    // underscore. "Account-Layout-ns__More" is cut at its first hyphen, and the remaining
    // "Layout-ns__More" does not start with a prefix. Without a hyphen the whole name is tested:
    // "ns__Thing__c" has a prefix before its custom ending, while "Thing__c" has just the ending.
    const Case cases[] = {
        {"Account-Account Layout", false},
        {"Account-abcdefghijklmno__Layout", true},    // a 15-character prefix
        {"Account-abcdefghijklmnop__Layout", false},  // 16 characters are no prefix
        {"Account-a__Layout", true},
        {"Account-a_b__Layout", true},
        {"Account-1ns__Layout", false},
        {"Account-_ns__Layout", false},
        {"ns__Obj__c-Layout", false},  // a namespaced object does not make the layout packaged
        {"Account-Layout-ns__More", false},
        {"ns__Thing__c", true},
        {"Thing__c", false},
        {"Plain", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_packaged_layout(c.name), c.packaged) << c.name;
}

using ambrel::testing::names_of;

TEST(LayoutReader, ReadsTheLayoutsFolderSortedAndSkipsWhatIsNotALayoutFile) {
    ambrel::testing::TempDir root;
    // A source folder without a layouts entry is a success with no components, not an error.
    auto none = layout::LayoutMetadataReader::read(root.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    const fs::path layouts = root.path() / "layouts";
    fs::create_directory(layouts);
    const std::string valid = read_text(kFixture);
    const std::string with_bom = "\xEF\xBB\xBF" + valid;
    // Z is written before A, so the sorted result cannot simply mirror the order of writing.
    write_text(layouts / "Z-Last.layout-meta.xml", valid);
    write_text(layouts / "A-First.layout-meta.xml", with_bom);
    // The text of these files would not parse, and one bad document fails the whole read, so
    // taking in any of them would give an error instead of a longer list. They cover a packaged
    // name, an empty name before the suffix, a suffix in the wrong case and another extension.
    write_text(layouts / "Account-ns__Managed.layout-meta.xml", "not even XML");
    write_text(layouts / ".layout-meta.xml", "not even XML");
    write_text(layouts / "Upper-Case.LAYOUT-META.XML", "not even XML");
    write_text(layouts / "Other.txt", "not even XML");
    // A matching name is not enough, as a folder and a link are skipped too. The link leads to a
    // valid layout, so following it would add L-Link between the two names expected below.
    fs::create_directory(layouts / "Sub-Folder.layout-meta.xml");
    fs::create_symlink(layouts / "Z-Last.layout-meta.xml", layouts / "L-Link.layout-meta.xml");

    auto components = layout::LayoutMetadataReader::read(root.path());
    ASSERT_TRUE(components) << components.error().message();
    EXPECT_THAT(names_of(*components), ElementsAre("A-First", "Z-Last"));
    const domain::MetadataComponent& first = components->at(0);
    EXPECT_EQ(first.key.metadata_type, metadata_types::MetadataType::Layout);
    EXPECT_EQ(first.document, with_bom);  // the mark stays in the component text
    EXPECT_EQ(first.source_path, layouts / "A-First.layout-meta.xml");
    EXPECT_TRUE(first.attributes.empty());
    EXPECT_FALSE(first.body.has_value());
    EXPECT_FALSE(first.required);

    // A "layouts" entry that is a link to a real folder is not read.
    ambrel::testing::TempDir linked;
    // The target holds two layouts that were read without error above, so an empty result comes
    // from the link being passed over.
    fs::create_directory_symlink(layouts, linked.path() / "layouts");
    auto through_link = layout::LayoutMetadataReader::read(linked.path());
    ASSERT_TRUE(through_link);
    EXPECT_TRUE(through_link->empty());
}

TEST(LayoutReader, OneBadDocumentFailsTheWholeRead) {
    ambrel::testing::TempDir root;
    const fs::path layouts = root.path() / "layouts";
    fs::create_directory(layouts);
    // The good file sorts before the bad one, yet the result is an error and not a list with one
    // component.
    write_text(layouts / "A-Good.layout-meta.xml", read_text(kFixture));
    write_text(layouts / "B-Bad.layout-meta.xml", "<Layout xmlns=\"" + kNs + "\"><label>");
    auto broken = layout::LayoutMetadataReader::read(root.path());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "Invalid page layout metadata in " +
                                            (layouts / "B-Bad.layout-meta.xml").string() +
                                            ": layout root is not closed");

    // 0xC3 opens a two-byte UTF-8 sequence and "(" is no continuation byte, so the document is
    // refused for its encoding although its tags match.
    write_text(layouts / "B-Bad.layout-meta.xml", "<Layout xmlns=\"" + kNs + "\">\xC3(</Layout>");
    auto not_utf8 = layout::LayoutMetadataReader::read(root.path());
    ASSERT_FALSE(not_utf8);
    // The pointer is checked with ASSERT because the next line reads through it. Only the start of
    // the reason is compared, so the decoder's detail after it may vary.
    ASSERT_NE(not_utf8.error().invalid_form(), nullptr);
    EXPECT_TRUE(not_utf8.error().invalid_form()->reason.starts_with("metadata is not valid UTF-8: "));

    {
        const ambrel::testing::ModeBitsBind bound;  // root too is held to the permission bits
        if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
        // Valid content replaces the broken bytes, so the permission bits are the one reason left
        // for a failure. The write comes before the bits are removed, since afterwards the file
        // could not be opened for writing.
        write_text(layouts / "B-Bad.layout-meta.xml", read_text(kFixture));
        fs::permissions(layouts / "B-Bad.layout-meta.xml", fs::perms::none);
        auto unreadable = layout::LayoutMetadataReader::read(root.path());
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error().message(), "Could not read layout metadata");
    }
}

TEST(LayoutReader, ReadsAndModelsTheCorpusLayouts) {
    const fs::path corpus = ambrel::testing::corpus_dir();
    std::error_code ec;
    // The error_code overload gives false for a missing folder instead of throwing, so the failure
    // comes with the message that names the path.
    ASSERT_TRUE(fs::is_directory(corpus, ec)) << "no corpus under " << corpus;
    std::size_t layouts_seen = 0;
    for (const auto& project : fs::directory_iterator(corpus)) {
        const fs::path source = project.path() / "force-app/main/default";
        if (!fs::is_directory(source / "layouts")) continue;
        auto components = layout::LayoutMetadataReader::read(source);
        ASSERT_TRUE(components) << components.error().message();
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(source / "layouts")) {
            // This counts by file name alone, while the reader also drops packaged names, folders
            // and links. The sizes agree only as long as the corpus has none of those, so adding a
            // packaged layout to it makes the check below fail.
            files += entry.path().filename().string().ends_with(".layout-meta.xml") ? 1 : 0;
        }
        EXPECT_EQ(components->size(), files) << source;
        for (const auto& component : *components) {
            auto model = parse_layout_model(component.key.name, component.document, component.source_path);
            ASSERT_TRUE(model) << model.error().message();
            EXPECT_FALSE(model->sections.empty()) << component.key.name;
            for (const auto& section : model->sections) {
                for (const auto& column : section.columns) {
                    for (const auto& item : column) {
                        if (const auto* field = std::get_if<layout::LayoutItem::Field>(&item.value)) {
                            // Raw text must span from tag to tag with nothing around it. The plain
                            // opening tag also means that corpus items carry no prefix or
                            // attributes.
                            EXPECT_TRUE(field->raw.starts_with("<layoutItems>")) << field->raw;
                            EXPECT_TRUE(field->raw.ends_with("</layoutItems>")) << field->raw;
                        }
                    }
                }
            }
            ++layouts_seen;
        }
    }
    // Without this check the test would pass on a corpus with no layouts at all, since the loops
    // would compare nothing.
    EXPECT_GT(layouts_seen, 0u);
}

}  // namespace
}  // namespace ambrel::metadata
