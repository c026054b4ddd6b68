// The shared frame, run against all ten parsers with their own root names: a parser that skips a
// step of the frame fails here. Also the two text functions that every module exposes.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata/readers/custom_field_reader.hpp"
#include "metadata/references/context_reader.hpp"
#include "metadata/references/custom_metadata_reader.hpp"
#include "metadata/references/decision_table_reader.hpp"
#include "metadata/references/expression_set_reader.hpp"
#include "metadata/references/lookup_reader.hpp"
#include "metadata/references/reference_parser_frame.hpp"
#include "metadata/references/rollup_reader.hpp"
#include "metadata/references/value_set_reader.hpp"
#include "parsers_under_test.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::testing {
namespace {

// Passed as the document name in the frame and depth tests. Expect::fails builds its texts from
// it, so a case that parsed under another name would not match its expected error.
constexpr std::string_view kFullName = "Deal.Main";
// A custom field reference with one dot, a form that all the parsers accept. A case that expects
// it can therefore share one expectation.
constexpr std::string_view kValue = "Deal.Amount__c";
// U+FEFF in UTF-8. The cases put it before the root once and twice, and the parsers have to skip
// both.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// What a case expects of one parser.
struct Expect {
    // Holds means one entry with the given value, Empty a successful parse without entries, and
    // Fails an error with exactly the given text. Empty and Fails are kept apart because markup
    // that a parser does not count must not turn into an error.
    enum class Kind { Holds, Empty, Fails } kind = Kind::Empty;
    std::string text;  // Holds: the value; Fails: the whole display text

    static Expect holds(std::string_view value) { return {Kind::Holds, std::string(value)}; }
    static Expect empty() { return {Kind::Empty, {}}; }
    // Takes the bare reason and adds the rest of the message: "doctype is not allowed" becomes
    // "Invalid metadata in Deal.Main: doctype is not allowed".
    static Expect fails(std::string_view reason) { return {Kind::Fails, failure(kFullName, reason)}; }
};

using Build = std::function<std::string(const ParserUnderTest&)>;
using Judge = std::function<Expect(const ParserUnderTest&)>;

// Both the text and the expectation are functions of the parser, because the root name, the
// counted markup and the reason for a wrong root differ between parsers. One row thus covers them
// all.
struct FrameCase {
    std::string_view name;
    Build text;
    Judge expect;
};

// Puts the value where this parser looks for one. The value goes in as raw markup, so a case can
// pass references, CDATA, comments or child elements.
std::string counted(const ParserUnderTest& p, std::string_view value) {
    return fmt::format("{}{}{}", p.open_counted, value, p.close_counted);
}

// The same markup with every element name prefixed.
std::string prefixed(std::string_view markup, std::string_view prefix) {
    // Copies each character and inserts the prefix after every "<", or after "</" for an end tag:
    // with prefix m, <a>x</a> becomes <m:a>x</m:a>. It does not tell tags from other markup, so
    // the input must hold no comments, CDATA or processing instructions.
    std::string out;
    for (std::size_t i = 0; i < markup.size(); ++i) {
        out.push_back(markup[i]);
        if (markup[i] != '<') continue;
        // Copies the slash and steps over it, so that the prefix lands between the slash and the
        // name.
        if (i + 1 < markup.size() && markup[i + 1] == '/') out.push_back(markup[++i]);
        out.append(prefix).push_back(':');
    }
    return out;
}

// The message the XML reader gives for the first fault of a text.
std::string reader_message(std::string_view text) {
    // The expected message is taken from the reader rather than written out, so the cases that use
    // it check that a parser passes reader errors on unchanged, whatever their wording.
    xml::Reader reader(xml::strip_leading_boms(text));
    while (true) {
        auto event = reader.next();
        if (!event) return event.error().message();
        // Reached only when the text has no fault for the reader. The returned words then match no
        // parser error, so a badly built case fails instead of passing.
        if (event->kind == xml::EventKind::Eof) return "no reader error";
    }
}

// A value counts as held when some entry is "part:value", or "part:Type__mdt.value" for the record
// fields of a custom metadata record.
bool holds(const std::vector<std::string>& entries, std::string_view value) {
    for (const std::string& entry : entries) {
        // Only the first colon separates the part from the value. For "part:Deal.Amount__c" it is
        // at 4 and the value starts at 5. Without a colon, find gives npos, adding one wraps to 0,
        // and the whole entry is compared.
        const std::size_t colon = entry.find(':');
        const std::string_view after = std::string_view(entry).substr(colon + 1);
        if (after == value || after == fmt::format("Deal__mdt.{}", value)) return true;
    }
    return false;
}

bool is_context(const ParserUnderTest& p) { return p.name == "context"; }

// The expectation is captured by value, so the returned function stays usable after the argument
// is gone.
Judge all(Expect expect) {
    return [expect](const ParserUnderTest&) { return expect; };
}
Judge root_failure() {
    // Reads the reason when the case runs, since each parser names its own root in the message.
    return [](const ParserUnderTest& p) { return Expect::fails(p.root_reason); };
}
// The context parser judges each piece where it stands; the others follow the frame.
Judge unless_context(Expect frame, Expect context) {
    // Where text is broken up by CDATA, a comment or a child element, the other parsers join the
    // pieces or reject the value, while the context parser takes each piece alone. "Deal.Am<!-- x
    // -->ount__c" is Deal.Amount__c for the others and ount__c for context.
    return [frame, context](const ParserUnderTest& p) { return is_context(p) ? context : frame; };
}

const std::vector<FrameCase>& frame_cases() {
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid and the table is not rebuilt for each parser. The lambdas capture nothing and get all
    // they need from the parser passed to them.
    static const std::vector<FrameCase> cases = {
        {"plain value", [](const auto& p) { return document(p.root, counted(p, kValue)); }, all(Expect::holds(kValue))},
        {"one byte-order mark",
         [](const auto& p) { return fmt::format("{}{}", kBom, document(p.root, counted(p, kValue))); },
         all(Expect::holds(kValue))},
        {"two byte-order marks",
         [](const auto& p) { return fmt::format("{}{}{}", kBom, kBom, document(p.root, counted(p, kValue))); },
         all(Expect::holds(kValue))},
        {"root in no namespace",
         [](const auto& p) { return fmt::format("<{}>{}</{}>", p.root, counted(p, kValue), p.root); }, root_failure()},
        {"root in another namespace",
         [](const auto& p) {
             // The root name is right and only the namespace is wrong, so a root check that looked
             // at the name alone would let this through.
             return fmt::format("<{} xmlns=\"urn:other\">{}</{}>", p.root, counted(p, kValue), p.root);
         },
         root_failure()},
        {"root with an undeclared prefix",
         [](const auto& p) { return fmt::format("<m:{}>{}</m:{}>", p.root, counted(p, kValue), p.root); },
         root_failure()},
        {"root and elements prefixed to the namespace",
         [](const auto& p) {
             // The prefix is bound to the metadata namespace, so root and elements mean the same
             // as in the plain document. A parser that compared names with their prefixes would
             // find nothing.
             return fmt::format("<m:{} xmlns:m=\"{}\">{}</m:{}>", p.root, kMetadataNs,
                                prefixed(counted(p, kValue), "m"), p.root);
         },
         all(Expect::holds(kValue))},
        {"prefixed root, counted elements in no namespace",
         [](const auto& p) {
             // Only the prefix m is bound and there is no default namespace. The root passes its
             // check, but the unprefixed elements are in no namespace and are not counted, so the
             // parse succeeds without entries.
             return fmt::format("<m:{} xmlns:m=\"{}\">{}</m:{}>", p.root, kMetadataNs, counted(p, kValue), p.root);
         },
         all(Expect::empty())},
        {"counted elements in another namespace",
         [](const auto& p) {
             // The reverse of the case above: the root takes the default namespace and passes,
             // while the counted elements carry a prefix bound elsewhere.
             return fmt::format("<{} xmlns=\"{}\" xmlns:o=\"urn:other\">{}</{}>", p.root, kMetadataNs,
                                prefixed(counted(p, kValue), "o"), p.root);
         },
         all(Expect::empty())},
        {"empty root element", [](const auto& p) { return fmt::format("<{} xmlns=\"{}\"/>", p.root, kMetadataNs); },
         all(Expect::empty())},
        {"empty root element in no namespace", [](const auto& p) { return fmt::format("<{}/>", p.root); },
         root_failure()},
        {"DOCTYPE before the root",
         [](const auto& p) { return fmt::format("<!DOCTYPE {}>\n{}", p.root, document(p.root, counted(p, kValue))); },
         all(Expect::fails("doctype is not allowed"))},
        {"DOCTYPE inside the root", [](const auto& p) { return document(p.root, counted(p, kValue) + "<!DOCTYPE x>"); },
         all(Expect::fails("doctype is not allowed"))},
        {"DOCTYPE with an internal subset",
         [](const auto& p) {
             // The declared entity is used in a counted value. The expected error is the one for
             // the DOCTYPE, which shows that the parser stops there and does not go on to resolve
             // the entity.
             return fmt::format("<!DOCTYPE {} [<!ENTITY e \"boom\">]>\n{}", p.root,
                                document(p.root, counted(p, "&e;")));
         },
         all(Expect::fails("doctype is not allowed"))},
        {"empty text", [](const auto&) { return std::string(); }, all(Expect::fails("document has no root element"))},
        {"white space only", [](const auto&) { return std::string(" \n\t"); },
         all(Expect::fails("document has no root element"))},
        {"declaration and comments",
         [](const auto&) { return std::string("<?xml version=\"1.0\"?>\n<!-- one -->\n<!-- two -->\n"); },
         all(Expect::fails("document has no root element"))},
        {"unclosed root",
         [](const auto& p) { return fmt::format("<{} xmlns=\"{}\">{}", p.root, kMetadataNs, counted(p, kValue)); },
         all(Expect::fails("document is not properly closed"))},
        {"unclosed element below the root",
         [](const auto& p) { return fmt::format("<{} xmlns=\"{}\"><a>", p.root, kMetadataNs); },
         all(Expect::fails("document is not properly closed"))},
        {"mismatched end tag", [](const auto& p) { return document(p.root, "<a></b>"); },
         [](const auto& p) {
             // The end tag matches no open element. The expectation runs the reader over the same
             // text that the parser receives.
             return Expect{Expect::Kind::Fails, failure(kFullName, reader_message(document(p.root, "<a></b>")))};
         }},
        {"lone ampersand in a counted value", [](const auto& p) { return document(p.root, counted(p, "R&D")); },
         [](const auto& p) {
             // Unlike an unknown entity, a bare ampersand is already refused by the reader. So the
             // context parser fails here too, although it ignores a value that it cannot decode.
             return Expect{Expect::Kind::Fails,
                           failure(kFullName, reader_message(document(p.root, counted(p, "R&D"))))};
         }},
        {"&nbsp; inside a counted element",
         [](const auto& p) { return document(p.root, counted(p, "Deal&nbsp;X__c")); },
         unless_context(Expect::fails("unknown entity: nbsp"), Expect::empty())},
        {"&nbsp; outside a counted element",
         [](const auto& p) {
             // Unknown entities stand both directly under the root and inside an element that no
             // parser counts. Neither is decoded, and the value that follows must still be found.
             return document(p.root, "&nbsp;<description>&nbsp;&undeclared;</description>" + counted(p, kValue));
         },
         all(Expect::holds(kValue))},
        {"character reference naming no character", [](const auto& p) { return document(p.root, counted(p, "&#0;")); },
         unless_context(Expect::fails(xml::decode_char_ref("0").error().description), Expect::empty())},
        {"second top-level element with another name",
         [](const auto& p) {
             // The root check applies to each top-level element, not just to the first. The valid
             // root before this one, with a value already read, does not save the document.
             return document(p.root, counted(p, kValue)) + fmt::format("<Other xmlns=\"{}\"/>", kMetadataNs);
         },
         root_failure()},
        {"second top-level element with the root name",
         [](const auto& p) {
             // The first root is empty, so the value can only come from the second. A parser that
             // stopped at the first closing root tag would return nothing.
             return fmt::format("{}<{} xmlns=\"{}\">{}</{}>", document(p.root, ""), p.root, kMetadataNs,
                                counted(p, kValue), p.root);
         },
         all(Expect::holds(kValue))},
        {"reference to amp", [](const auto& p) { return document(p.root, counted(p, "R&amp;D.Amount__c")); },
         all(Expect::holds("R&D.Amount__c"))},
        {"character references", [](const auto& p) { return document(p.root, counted(p, "&#68;eal.&#x41;mount__c")); },
         all(Expect::holds(kValue))},
        {"CDATA holding an ampersand",
         [](const auto& p) { return document(p.root, counted(p, "<![CDATA[R&D.X__c]]>")); },
         all(Expect::holds("R&D.X__c"))},
        {"CDATA holding a reference is kept as written",
         [](const auto& p) { return document(p.root, counted(p, "<![CDATA[R&amp;D.X__c]]>")); },
         all(Expect::holds("R&amp;D.X__c"))},
        {"text and CDATA joined",
         [](const auto& p) { return document(p.root, counted(p, "Deal.<![CDATA[Amount__c]]>")); },
         unless_context(Expect::holds(kValue), Expect::holds("Amount__c"))},
        {"comment inside a value",
         [](const auto& p) { return document(p.root, counted(p, "Deal.Am<!-- x -->ount__c")); },
         unless_context(Expect::holds(kValue), Expect::holds("ount__c"))},
        {"processing instruction inside a value",
         [](const auto& p) { return document(p.root, counted(p, "Deal.Am<?pi x?>ount__c")); },
         unless_context(Expect::holds(kValue), Expect::holds("ount__c"))},
        {"white space around a value",
         [](const auto& p) { return document(p.root, counted(p, "\r\n \t Deal.Amount__c \u00A0\n")); },
         all(Expect::holds(kValue))},
        {"white space only value", [](const auto& p) { return document(p.root, counted(p, " \r\n\t ")); },
         all(Expect::empty())},
        {"empty value", [](const auto& p) { return document(p.root, counted(p, "")); }, all(Expect::empty())},
        {"value holding a child element",
         [](const auto& p) { return document(p.root, counted(p, "Deal<b>x</b>.A__c")); },
         unless_context(Expect::empty(), Expect::holds(".A__c"))},
        {"value holding an empty-element tag",
         [](const auto& p) { return document(p.root, counted(p, "Deal<b/>.A__c")); },
         unless_context(Expect::empty(), Expect::holds(".A__c"))},
        {"value that is not UTF-8", [](const auto& p) { return document(p.root, counted(p, "Deal.Am\xFFount__c")); },
         all(Expect::empty())},
        {"counted element one level deeper",
         [](const auto& p) { return document(p.root, "<wrapper>" + counted(p, kValue) + "</wrapper>"); },
         unless_context(Expect::empty(), Expect::holds(kValue))},
    };
    return cases;
}

TEST(ReferenceParserFrame, EveryParserFollowsTheFrame) {
    for (const ParserUnderTest& parser : all_parsers()) {
        for (const FrameCase& c : frame_cases()) {
            // Names parser and case together, because the same row runs once for each parser and
            // its name alone would not tell which one failed.
            SCOPED_TRACE(fmt::format("{} / {}", parser.name, c.name));
            const std::string text = c.text(parser);
            const Expect expect = c.expect(parser);
            const Flattened result = parser.parse(kFullName, text);
            switch (expect.kind) {
                case Expect::Kind::Fails:
                    // The error may only be read when there is no value, so this check has to end
                    // the test before the next line.
                    ASSERT_FALSE(result.has_value()) << ::testing::PrintToString(*result);
                    EXPECT_EQ(result.error(), expect.text);
                    break;
                case Expect::Kind::Empty:
                    ASSERT_TRUE(result.has_value()) << result.error();
                    EXPECT_EQ(*result, std::vector<std::string>());
                    break;
                case Expect::Kind::Holds:
                    ASSERT_TRUE(result.has_value()) << result.error();
                    EXPECT_TRUE(holds(*result, expect.text)) << ::testing::PrintToString(*result);
                    // holds() accepts any matching entry. The size check adds that nothing else
                    // was recorded, such as the value a second time or a rejected fragment like
                    // "Deal." beside Amount__c.
                    EXPECT_EQ(result->size(), 1u) << ::testing::PrintToString(*result);
                    break;
            }
        }
    }
}

TEST(ReferenceParserFrame, ErrorsNameTheFullNameAsPassed) {
    // The root has the wrong name and no namespace, so the parse ends at the root check with the
    // lookup parser's own reason.
    const auto error = references::lookup_reader::parse_lookup_references("Deal.Main", "<Nope/>");
    ASSERT_FALSE(error);
    const FieldReadError::Invalid* invalid = error.error().invalid_form();
    // The pointer is null when the error has another form, so it is checked before path and reason
    // are read.
    ASSERT_NE(invalid, nullptr);
    // The path member carries the name unchanged, with no directory or file suffix added. Callers
    // can therefore pass Object.Field where a file path would otherwise stand.
    EXPECT_EQ(invalid->path.native(), "Deal.Main");
    EXPECT_EQ(invalid->reason, "root element must be CustomField");
    EXPECT_EQ(error.error().message(), "Invalid metadata in Deal.Main: root element must be CustomField");
}

TEST(ReferenceParserFrame, ADeeplyNestedDocumentIsReadWithoutRecursion) {
    // Deep enough that a parser calling itself once for each level would run out of stack on a
    // usual thread.
    constexpr std::size_t kDepth = 100'000;
    for (const ParserUnderTest& parser : all_parsers()) {
        SCOPED_TRACE(parser.name);
        std::string unclosed = fmt::format("<{} xmlns=\"{}\">", parser.root, kMetadataNs);
        // Even levels open parameters and odd levels open a, so the parsers meet both names at
        // great depth and the end tags have to follow the same pattern.
        for (std::size_t i = 0; i < kDepth; ++i) unclosed.append(i % 2 == 0 ? "<parameters>" : "<a>");
        std::string text = unclosed;
        // Closes the levels in reverse. The index is unsigned, so it runs from kDepth down to 1
        // and the level is i - 1: the first end tag belongs to level 99,999, which is odd and
        // therefore gets </a>.
        for (std::size_t i = kDepth; i > 0; --i) text.append((i - 1) % 2 == 0 ? "</parameters>" : "</a>");
        text.append(fmt::format("</{}>", parser.root));
        const Flattened closed = parser.parse(kFullName, text);
        ASSERT_TRUE(closed.has_value()) << closed.error();
        // Deep nesting is no error in itself, and as the document holds no text there is nothing
        // to record.
        EXPECT_TRUE(closed->empty());

        // The same depth with no end tags at all. The reader reaches the end of the text with
        // every element still open, which must give the ordinary error.
        const Flattened open = parser.parse(kFullName, unclosed);
        ASSERT_FALSE(open.has_value());
        EXPECT_EQ(open.error(), failure(kFullName, "document is not properly closed"));
    }
}

TEST(ReferenceParserFrame, NoEntityIsEverExpanded) {
    // The classic entity bomb: refused at its DOCTYPE, before any of it could be expanded.
    std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE CustomField [\n<!ENTITY a \"aaaaaaaaaa\">\n";
    for (char c = 'b'; c <= 'j'; ++c) {
        bomb += fmt::format("<!ENTITY {} \"{}\">\n", c, std::string(10, static_cast<char>(c - 1)));
    }
    bomb += "]>\n";
    // The body uses the last entity declared. A parser that merely skipped the DOCTYPE would
    // report an unknown entity here, so the message checked below tells the two apart.
    bomb += document("CustomField", "<referenceTo>&j;</referenceTo>");
    const auto result = references::lookup_reader::parse_lookup_references("A.B", bomb);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), failure("A.B", "doctype is not allowed"));

    // Without a DOCTYPE the entity is unknown where it counts and ignored elsewhere.
    const auto counted_result = references::lookup_reader::parse_lookup_references(
        "A.B", document("CustomField", "<referenceTo>&j;</referenceTo>"));
    // Same body without the DOCTYPE: the reference sits in a counted element, so its name is
    // looked up and refused.
    ASSERT_FALSE(counted_result);
    EXPECT_EQ(counted_result.error().message(), failure("A.B", "unknown entity: j"));
}

// The raw text is what stands between the tags, before any reference is resolved. An expected
// empty text means either an empty input or one that could not be decoded.
struct DecodeCase {
    std::string_view name;
    std::string_view raw;
    std::string_view expected;
};

// Decoding is all or nothing: one bad reference or one invalid byte empties the whole text, so
// "a&nbsp;b" gives "" and not "ab". An empty result therefore does not say whether the input was
// empty or faulty. White space is kept, so trimming is a separate step. "&#65;&#x42;&#x1F600;"
// gives A, B and one character of four UTF-8 bytes.
TEST(ReferenceParserFrame, DecodeTextResolvesOrGivesTheEmptyText) {
    const DecodeCase cases[] = {
        {"plain", "Account", "Account"},
        {"untrimmed", "  a b \n", "  a b \n"},
        {"five entities", "&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"decimal and hexadecimal references", "&#65;&#x42;&#x1F600;", "AB\xF0\x9F\x98\x80"},
        {"empty", "", ""},
        {"invalid UTF-8", "ab\xC3", ""},
        {"surrogate bytes", "\xED\xA0\x80", ""},
        {"unknown entity", "a&nbsp;b", ""},
        {"lone ampersand", "R&D", ""},
        {"ampersand without semicolon", "&amp", ""},
        {"reference naming no character", "&#0;", ""},
        {"reference beyond Unicode", "&#x110000;", ""},
        {"malformed character reference", "&#xZZ;", ""},
        {"entity names are case-sensitive", "&AMP;", ""},
        {"UTF-8 kept", "Caf\xC3\xA9 &amp; cr\xC3\xA8me", "Caf\xC3\xA9 & cr\xC3\xA8me"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(references::reference_parser_frame::decode_text(c.raw), c.expected);
        // Every module's member is the one implementation.
        EXPECT_EQ(references::rollup_reader::decode_text(c.raw), c.expected);
        EXPECT_EQ(references::lookup_reader::decode_text(c.raw), c.expected);
        EXPECT_EQ(references::value_set_reader::decode_text(c.raw), c.expected);
        EXPECT_EQ(references::custom_metadata_reader::decode_text(c.raw), c.expected);
        EXPECT_EQ(references::expression_set_reader::decode_text(c.raw), c.expected);
        EXPECT_EQ(references::decision_table_reader::decode_text(c.raw), c.expected);
    }
}

// The tag is complete markup, because local_name_of takes a reader event and the test has to
// produce one from it.
struct LocalNameCase {
    std::string_view name;
    std::string_view tag;
    std::string_view expected;
};

// Only the first colon splits the name, so a:b:c gives b:c. An invalid byte is replaced by U+FFFD
// and the rest of the name is kept, unlike decode_text, which gives up the whole text.
TEST(ReferenceParserFrame, LocalNameOfIsThePartAfterTheFirstColon) {
    const LocalNameCase cases[] = {
        {"no prefix", "<fieldName>", "fieldName"},
        {"prefix", "<m:fieldName>", "fieldName"},
        {"two colons", "<a:b:c>", "b:c"},
        {"empty-element tag", "<m:item a=\"1\"/>", "item"},
        {"not UTF-8", "<m:f\xFFx>", "f\xEF\xBF\xBDx"},
    };
    for (const LocalNameCase& c : cases) {
        SCOPED_TRACE(c.name);
        xml::Reader reader(c.tag);
        // Reads a single event. The start tags here are never closed, but that would matter only
        // if the reader were asked to go on to the end of the text.
        auto event = reader.next();
        ASSERT_TRUE(event) << event.error().message();
        // The tag ending in "/>" arrives as an Empty event and the others as Start. Both must give
        // their name in the same way.
        ASSERT_TRUE(event->kind == xml::EventKind::Start || event->kind == xml::EventKind::Empty);
        EXPECT_EQ(references::reference_parser_frame::local_name_of(*event), c.expected);
        // The modules below expose the same function under their own names and must agree with the
        // frame on each row, the invalid byte included.
        EXPECT_EQ(references::rollup_reader::local_name_of(*event), c.expected);
        EXPECT_EQ(references::lookup_reader::local_name_of(*event), c.expected);
        EXPECT_EQ(references::value_set_reader::local_name_of(*event), c.expected);
        EXPECT_EQ(references::custom_metadata_reader::local_name_of(*event), c.expected);
        EXPECT_EQ(references::expression_set_reader::local_name_of(*event), c.expected);
        EXPECT_EQ(references::context_reader::local_name_of(*event), c.expected);
    }
}

}  // namespace
}  // namespace ambrel::metadata::testing
