// Direct children of an expression set version's root, and the definition name rule.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata/adaptation/expression_set_version_status.hpp"
#include "support/documents.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::adaptation::expression_set_version_status {
namespace {

using ambrel::testing::kBom;
using ambrel::testing::kNs;

// The body follows the root's start tag with nothing between, so a text or offset reflects just
// what the case writes. It is passed as a format argument, so braces in it would be kept as they
// are.
std::string version(std::string_view body) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ExpressionSetDefinitionVersion xmlns=\"{}\">{}"
        "</ExpressionSetDefinitionVersion>\n",
        kNs, body);
}

struct TextCase {
    std::string_view name;
    std::string document;
    // No value means the child was not found, while an empty string means it was found with no
    // usable text.
    std::optional<std::string> text;
};

// The first child with separate start and end tags supplies the text: an empty-element tag is
// passed over and the next child read, but a start tag followed at once by its end tag gives empty
// text. Nothing is trimmed. An entity that cannot be decoded empties its whole run, so A, nbsp, B
// gives an empty string rather than AB. Text inside nested elements is skipped, so A, nested x, C
// gives AC, and a comment leaves the text around it joined.
TEST(RootChild, TheFirstDirectChildInTheMetadataNamespace) {
    const TextCase cases[] = {
        {"plain", version("<status>Active</status><expressionSetDefinition>Pricing_Main</expressionSetDefinition>"),
         "Pricing_Main"},
        {"absent", version("<status>Active</status>"), std::nullopt},
        {"not trimmed", version("<expressionSetDefinition>\n  Pricing_Main </expressionSetDefinition>"),
         "\n  Pricing_Main "},
        {"references decoded", version("<expressionSetDefinition>A&amp;B&#95;C</expressionSetDefinition>"), "A&B_C"},
        {"an undecodable run counts as empty", version("<expressionSetDefinition>A&nbsp;B</expressionSetDefinition>"),
         ""},
        {"CDATA kept as written", version("<expressionSetDefinition><![CDATA[R&D]]></expressionSetDefinition>"), "R&D"},
        {"text of nested elements left out", version("<expressionSetDefinition>A<b>x</b>C</expressionSetDefinition>"),
         "AC"},
        {"the first of two",
         version("<expressionSetDefinition>A</expressionSetDefinition>"
                 "<expressionSetDefinition>B</expressionSetDefinition>"),
         "A"},
        {"an empty-element child captures nothing",
         version("<expressionSetDefinition/><expressionSetDefinition>B</expressionSetDefinition>"), "B"},
        {"only an empty-element child", version("<expressionSetDefinition/>"), std::nullopt},
        {"empty child", version("<expressionSetDefinition></expressionSetDefinition>"), ""},
        {"nested deeper", version("<x><expressionSetDefinition>A</expressionSetDefinition></x>"), std::nullopt},
        {"another namespace", version("<o:expressionSetDefinition xmlns:o=\"urn:o\">A</o:expressionSetDefinition>"),
         std::nullopt},
        {"prefixed names",
         fmt::format("<m:ExpressionSetDefinitionVersion xmlns:m=\"{}\">"
                     "<m:expressionSetDefinition>P</m:expressionSetDefinition>"
                     "</m:ExpressionSetDefinitionVersion>",
                     kNs),
         "P"},
        {"empty root", fmt::format("<ExpressionSetDefinitionVersion xmlns=\"{}\"/>", kNs), std::nullopt},
        {"a DTD entity is never expanded",
         "<!DOCTYPE ExpressionSetDefinitionVersion [<!ENTITY e \"Injected\">]>" +
             version("<expressionSetDefinition>&e;</expressionSetDefinition>"),
         ""},
        {"comments inside do not split the text",
         version("<expressionSetDefinition>Pricing<!-- c -->_Main</expressionSetDefinition>"), "Pricing_Main"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto child = root_child(c.document, kDefinitionElement);
        ASSERT_TRUE(child) << child.error().message();
        // Presence is compared first, so the text is read below only when both sides have one.
        ASSERT_EQ(child->has_value(), c.text.has_value());
        if (c.text) {
            EXPECT_EQ((*child)->text, *c.text);
        }
    }
}

// The offsets point into the whole document, marks included, so they can be used on it directly.
// Each mark takes 3 bytes: with two of them content_begin is 6 greater than the position of Active
// in body.
TEST(RootChild, OffsetsFrameTheContentAndCountLeadingByteOrderMarks) {
    const std::string body = version("<status>Active</status>");
    for (int boms = 0; boms < 3; ++boms) {
        SCOPED_TRACE(boms);
        std::string document;
        for (int i = 0; i < boms; ++i) document += kBom;
        document += body;
        const auto child = root_child(document, "status");
        ASSERT_TRUE(child) << child.error().message();
        ASSERT_TRUE(child->has_value());
        const RootChild& status = **child;
        EXPECT_EQ(status.text, "Active");
        EXPECT_EQ(document.substr(status.content_begin, status.content_end - status.content_begin), "Active");
        EXPECT_EQ(status.content_begin, body.find("Active") + 3 * static_cast<std::size_t>(boms));
    }
}

struct ErrorCase {
    std::string_view name;
    std::string document;
    std::string message;
};

// Text that ends before the root is closed is an error, and empty text counts as such. A root
// without a namespace and one in another namespace are reported alike, by a phrase in place of the
// name.
TEST(RootChild, DocumentsThatCannotBeRead) {
    // The last end tag in this text is the root's, so cutting there leaves the child complete and
    // just the root open.
    const std::string truncated = version("<expressionSetDefinition>A</expressionSetDefinition>");
    const ErrorCase cases[] = {
        {"another root",
         fmt::format("<ExpressionSetDefinition xmlns=\"{}\"><expressionSetDefinition>A</expressionSetDefinition>"
                     "</ExpressionSetDefinition>",
                     kNs),
         "the root element is `ExpressionSetDefinition`, not `ExpressionSetDefinitionVersion`"},
        {"no namespace", "<ExpressionSetDefinitionVersion><status>Active</status></ExpressionSetDefinitionVersion>",
         "the root element is `outside the metadata namespace`, not `ExpressionSetDefinitionVersion`"},
        {"another namespace", "<ExpressionSetDefinitionVersion xmlns=\"urn:o\"/>",
         "the root element is `outside the metadata namespace`, not `ExpressionSetDefinitionVersion`"},
        {"root not closed", truncated.substr(0, truncated.rfind("</")), "the document has no closing root element"},
        {"child not closed", version("").substr(0, version("").rfind("</")) + "<expressionSetDefinition>A",
         "the document has no closing root element"},
        {"empty document", "", "the document has no closing root element"},
        {"only byte-order marks", std::string(kBom) + std::string(kBom), "the document has no closing root element"},
        {"only a declaration", "<?xml version=\"1.0\"?>", "the document has no closing root element"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto child = root_child(c.document, kDefinitionElement);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().message(), c.message);
        EXPECT_EQ(static_cast<std::string>(child.error()), c.message);
    }
}

// The expected wording is taken from xml::Reader by reading the same document until it fails, so
// the test keeps holding when the reader's messages change, as long as root_child passes them on
// unaltered.
TEST(RootChild, MalformedMarkupGivesTheReadersDescription) {
    const std::string document = version("<expressionSetDefinition>A</expressionSetDefinitionX>");
    xml::Reader reader(document);
    std::string expected;
    while (true) {
        const auto event = reader.next();
        if (!event) {
            expected = event.error().message();
            break;
        }
        // Reaching the end would mean the markup was accepted, leaving nothing to compare;
        // stopping here also keeps the loop from running on.
        ASSERT_NE(event->kind, xml::EventKind::Eof);
    }
    const auto child = root_child(document, kDefinitionElement);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), expected);
    // Rules out that the two messages match just because both are empty.
    EXPECT_FALSE(expected.empty());
}

// The 200000 nested elements come before the wanted child, so the reader has to find its way back
// to the root's level to see that child as direct, without a stack frame for each level.
TEST(RootChild, DeepNestingAndLargeDocumentsAreReadWithoutRecursion) {
    std::string deep;
    constexpr int kDepth = 200000;
    for (int i = 0; i < kDepth; ++i) deep += "<a>";
    for (int i = 0; i < kDepth; ++i) deep += "</a>";
    const auto nested =
        root_child(version(deep + "<expressionSetDefinition>D</expressionSetDefinition>"), kDefinitionElement);
    ASSERT_TRUE(nested) << nested.error().message();
    ASSERT_TRUE(nested->has_value());
    EXPECT_EQ((*nested)->text, "D");

    // One run of 10 MiB, or 10485760 characters, which must come back without being cut short.
    const std::string large(10 * 1024 * 1024, 'x');
    const auto big =
        root_child(version("<expressionSetDefinition>" + large + "</expressionSetDefinition>"), kDefinitionElement);
    ASSERT_TRUE(big);
    ASSERT_TRUE(big->has_value());
    EXPECT_EQ((*big)->text.size(), large.size());
}

// Letters outside ASCII are refused both at the start and later on, as are a leading digit or
// underscore, an empty name and a trailing line feed.
TEST(IsValidDefinitionName, AnAsciiLetterThenLettersDigitsOrUnderscores) {
    // clang-format off
    const std::pair<std::string_view, bool> cases[] = {
        {"A_1", true},    {"Pricing_Main", true}, {"a__b__", true}, {"", false},       {"1A", false},
        {"_A", false},    {"A-B", false},        {"A B", false},   {" A", false},     {"Prix_\xC3\xA9t\xC3\xA9", false},
        {"\xC3\x89t\xC3\xA9", false},            {"A\n", false},   {"A.B", false},
    };
    // clang-format on
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_valid_definition_name(name), valid);
    }
    // Length alone does not make a name invalid, at least up to 100000 characters.
    EXPECT_TRUE(is_valid_definition_name(std::string(100000, 'A')));
}

}  // namespace
}  // namespace ambrel::metadata::adaptation::expression_set_version_status
