/*
 * Checks how a component's type and name become the texts shown for both projects, and how a
 * bundle folder becomes one text. Each fixture test fills rows_ with the compared components,
 * writes files under the source or target root, and then calls resolve, which hands both to
 * resolve_component_source. The rows decide whether a request is accepted, and the files decide
 * which texts are present. A side that is missing or cannot be read is nullopt inside a successful
 * result, while errors are kept for refused requests.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component_source/component_source.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/test_paths.hpp"

namespace ambrel::component_source {
namespace {

namespace fs = std::filesystem;
using domain::ComponentDifference;
using metadata_types::MetadataType;

// Fills in only the source key, the one part these tests need to make a component count as
// compared; everything else keeps its default.
ComponentDifference row(MetadataType type, std::string name) {
    ComponentDifference difference;
    difference.source.key = {type, std::move(name)};
    return difference;
}

class ComponentSourceTest : public ::testing::Test {
protected:
    // Both roots lie below the temporary folder rather than at it, which leaves room for files
    // that belong to neither project.
    fs::path source_root() const { return dir_.path() / "source-project"; }
    fs::path target_root() const { return dir_.path() / "target-project"; }

    // Puts kProjectSourceFolder between root and relative, so a write to dir_.path() itself lands
    // outside both projects. The stream is a temporary that closes at the end of its statement, so
    // the bytes are on disk before a test resolves anything.
    void write(const fs::path& root, const std::string& relative, const std::string& content) const {
        const fs::path path = root / kProjectSourceFolder / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // Fixes the labels to dev and repo@main, and without override_path the source body is looked
    // for in the project.
    std::expected<ComponentSource, ComponentSourceError> resolve(MetadataType type, std::string_view name,
                                                                 std::optional<fs::path> override_path = {}) const {
        return resolve_component_source(rows_, "dev", "repo@main", source_root(), target_root(), type, name,
                                        override_path);
    }

    testing::TempDir dir_;
    // Has to be filled before resolve is called, since a name without a row is refused.
    std::vector<ComponentDifference> rows_;
};

TEST_F(ComponentSourceTest, ApexClassOnlyInTheTarget) {
    rows_ = {row(MetadataType::ApexClass, "Invoice")};
    write(target_root(), "classes/Invoice.cls", "public class Invoice {}");
    write(target_root(), "classes/Invoice.cls-meta.xml", "<ApexClass/>");
    const auto source = resolve(MetadataType::ApexClass, "Invoice");
    ASSERT_TRUE(source);
    // Comparing the whole struct also pins the labels and the two absent source texts, not just
    // the target side.
    EXPECT_EQ(*source, (ComponentSource{.source_label = "dev",
                                        .target_label = "repo@main",
                                        .source_text = std::nullopt,
                                        .target_text = "public class Invoice {}",
                                        .source_metadata_text = std::nullopt,
                                        .target_metadata_text = "<ApexClass/>"}));
}

// The edit file replaces the source body alone; the metadata text still comes from the project.
TEST_F(ComponentSourceTest, EditedSourceBodyComesFromTheEditFile) {
    rows_ = {row(MetadataType::ApexClass, "Invoice")};
    write(source_root(), "classes/Invoice.cls", "original");
    write(source_root(), "classes/Invoice.cls-meta.xml", "<meta/>");
    const fs::path edit = dir_.path() / "edits" / "Invoice.cls";
    fs::create_directories(edit.parent_path());
    std::ofstream(edit) << "edited";
    const auto source = resolve(MetadataType::ApexClass, "Invoice", edit);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->source_text, "edited");
    EXPECT_EQ(source->source_metadata_text, "<meta/>");

    // An edit file that cannot be read gives no source text. It does not fall back to "original"
    // from the project, and the call as a whole still succeeds.
    const auto unreadable = resolve(MetadataType::ApexClass, "Invoice", dir_.path() / "edits" / "absent");
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->source_text, std::nullopt);
}

// The key names one element after "::", but only the part before it names the file. The layout
// document is itself the body, so there is no separate metadata text.
TEST_F(ComponentSourceTest, LayoutElementRowShowsTheWholeLayout) {
    rows_ = {row(MetadataType::Layout, "Account-Account Layout::field:Name")};
    write(source_root(), "layouts/Account-Account Layout.layout-meta.xml", "<Layout>source</Layout>");
    write(target_root(), "layouts/Account-Account Layout.layout-meta.xml", "<Layout>target</Layout>");
    const auto source = resolve(MetadataType::Layout, "Account-Account Layout::field:Name");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->source_text, "<Layout>source</Layout>");
    EXPECT_EQ(source->target_text, "<Layout>target</Layout>");
    EXPECT_EQ(source->source_metadata_text, std::nullopt);
}

TEST_F(ComponentSourceTest, GenericTypeDocument) {
    // The dereference relies on CustomTab being a known generic type.
    const MetadataType tab = *metadata_types::generic_type_by_api_name("CustomTab");
    rows_ = {row(tab, "Invoice__c")};
    write(source_root(), "tabs/Invoice__c.tab-meta.xml", "<CustomTab/>");
    const auto source = resolve(tab, "Invoice__c");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->source_text, "<CustomTab/>");
    EXPECT_EQ(source->target_text, std::nullopt);
}

// Each file gives a header line, its text, a newline if the text does not end in one, and then one
// more newline. So a.js, which ends in a newline, gains one, while "x" and the empty file gain
// two.
TEST_F(ComponentSourceTest, BundleFilesInPathOrderWithHeaders) {
    rows_ = {row(MetadataType::LightningComponentBundle, "card")};
    write(source_root(), "lwc/card/a.js", "export default 1;\n");
    write(source_root(), "lwc/card/b/c.js", "x");
    write(source_root(), "lwc/card/empty.txt", "");
    // The byte FF cannot occur in UTF-8, so this file is left out of the text while the rest of
    // the bundle is still shown.
    write(source_root(), "lwc/card/bad.bin", "\xFF\xFE");
    write(dir_.path(), "secret.txt", "secret");
    // The link points outside the source project, and following it would put "secret" into the
    // result.
    fs::create_symlink(dir_.path() / kProjectSourceFolder / "secret.txt",
                       source_root() / kProjectSourceFolder / "lwc/card/linked.js");
    const auto source = resolve(MetadataType::LightningComponentBundle, "card");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->source_text,
              "=== a.js ===\nexport default 1;\n\n"
              "=== b/c.js ===\nx\n\n"
              "=== empty.txt ===\n\n\n");
    EXPECT_EQ(source->target_text, std::nullopt);
    EXPECT_EQ(source->source_metadata_text, std::nullopt);
}

TEST_F(ComponentSourceTest, BundleFolderThatIsALinkIsNotRead) {
    rows_ = {row(MetadataType::AuraDefinitionBundle, "panel")};
    write(dir_.path(), "elsewhere/panel/panel.cmp", "<aura:component/>");
    // The parent folder must exist before the link is made, and panel itself must not.
    fs::create_directories(source_root() / kProjectSourceFolder / "aura");
    fs::create_directory_symlink(dir_.path() / kProjectSourceFolder / "elsewhere/panel",
                                 source_root() / kProjectSourceFolder / "aura/panel");
    // A real folder with the same content on the target side shows that the link, not the content,
    // makes the source absent.
    write(target_root(), "aura/panel/panel.cmp", "<aura:component/>");
    const auto source = resolve(MetadataType::AuraDefinitionBundle, "panel");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->source_text, std::nullopt);
    EXPECT_EQ(source->target_text, "=== panel.cmp ===\n<aura:component/>\n\n");
}

TEST_F(ComponentSourceTest, ProjectFilesThatAreLinksOrNotUtf8AreAbsent) {
    rows_ = {row(MetadataType::ApexClass, "Invoice")};
    write(dir_.path(), "secret.txt", "secret");
    fs::create_directories(source_root() / kProjectSourceFolder / "classes");
    fs::create_symlink(dir_.path() / kProjectSourceFolder / "secret.txt",
                       source_root() / kProjectSourceFolder / "classes/Invoice.cls");
    // C0 80 is an overlong form of the zero byte, which UTF-8 forbids, so the whole text is absent
    // rather than repaired.
    write(target_root(), "classes/Invoice.cls", "bad \xC0\x80 bytes");
    fs::create_directories(target_root() / kProjectSourceFolder / "classes");
    // Opening a FIFO for reading normally waits for a writer, so a resolver that opened it like a
    // plain file would hang here.
    ASSERT_EQ(::mkfifo((target_root() / kProjectSourceFolder / "classes/Invoice.cls-meta.xml").c_str(), 0600), 0);
    const auto source = resolve(MetadataType::ApexClass, "Invoice");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->source_text, std::nullopt);
    EXPECT_EQ(source->target_text, std::nullopt);
    EXPECT_EQ(source->target_metadata_text, std::nullopt);
}

TEST_F(ComponentSourceTest, Refusals) {
    const MetadataType tab = *metadata_types::generic_type_by_api_name("CustomTab");
    // The malformed names get rows of their own, so their refusal comes from the name and not from
    // a missing row.
    rows_ = {
        row(MetadataType::ApexClass, "../escape"),
        row(MetadataType::ApexClass, "back\\slash"),
        row(tab, "a/b"),
        row(MetadataType::Flow, "1starts_with_digit"),
        row(MetadataType::LightningComponentBundle, ".."),
        row(MetadataType::CustomField, "NoDot"),
        row(MetadataType::DataRecord(15), "Widget"),
        row(MetadataType::ApexClass, "Invoice"),
    };
    struct Case {
        MetadataType type;
        std::string_view name;
        ComponentSourceError::Kind kind;
    };
    using Kind = ComponentSourceError::Kind;
    // Lookup is exact in both parts of the key: "invoice" differs from "Invoice" by case, and
    // ApexTrigger differs by type. DataRecord(15) has a row and is refused as unsupported, while
    // DataRecord(14) has none and is reported as not compared.
    const Case cases[] = {
        {MetadataType::ApexClass, "../escape", Kind::NotInComparison},
        {MetadataType::ApexClass, "back\\slash", Kind::NotInComparison},
        {tab, "a/b", Kind::NotInComparison},
        {MetadataType::Flow, "1starts_with_digit", Kind::NotInComparison},
        {MetadataType::LightningComponentBundle, "..", Kind::NotInComparison},
        {MetadataType::CustomField, "NoDot", Kind::NotInComparison},
        {MetadataType::ApexClass, "invoice", Kind::NotInComparison},
        {MetadataType::ApexTrigger, "Invoice", Kind::NotInComparison},
        {MetadataType::DataRecord(15), "Widget", Kind::UnsupportedType},
        {MetadataType::DataRecord(14), "Widget", Kind::NotInComparison},
    };
    for (const Case& c : cases) {
        const auto source = resolve(c.type, c.name);
        // Must be an ASSERT, since error() may not be read from a result that holds a value.
        ASSERT_FALSE(source) << c.name;
        EXPECT_EQ(source.error().kind, c.kind) << c.name;
    }
    EXPECT_EQ(ComponentSourceError{Kind::NotInComparison}.message(),
              "The requested component is not part of the active comparison.");
    EXPECT_EQ(ComponentSourceError{Kind::UnsupportedType}.message(),
              "Viewing this metadata type is not supported yet.");
}

// A folder that holds only an empty subfolder counts as having no files, so the result is nullopt
// and not an empty string.
TEST(ReadBundle, MissingOrEmptyFolderHasNoText) {
    testing::TempDir dir;
    EXPECT_EQ(read_bundle(dir.path(), "lwc/none"), std::nullopt);
    fs::create_directories(dir.path() / kProjectSourceFolder / "lwc/empty/sub");
    EXPECT_EQ(read_bundle(dir.path(), "lwc/empty"), std::nullopt);
}

}  // namespace
}  // namespace ambrel::component_source
