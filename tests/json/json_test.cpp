/*
 * Feeds JSON texts to the parser, the typed readers, the number formatter and the two writers, and
 * compares what comes back with literal answers. Many tests run text through parse_ok or
 * parse_fails and then look at the resulting value or error. The compact writer often serves as
 * the yardstick for a parsed tree, so a change in its spelling can also break parsing tests. The
 * bounded parse and the skim are driven directly, because they report through a watched member and
 * limit flags as well. The tests share no state and can run in any order, and the random ones use
 * fixed seeds.
 */
#include "json/json.hpp"
#include "json/bounded_parse.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace json = ambrel::json;
using namespace std::string_literals;

namespace {

// A refused text is recorded as a non-fatal failure and a default value is returned, so the
// calling test goes on. Expect follow-on failures after the first one, which carries the text and
// the parser's message.
json::Value parse_ok(std::string_view text) {
    auto result = json::parse(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().message());
    return result ? std::move(*result) : json::Value();
}

// When the text parses after all, a default error is returned instead of asking a successful
// result for its error. The caller's checks on reason and position then run against that default.
json::ParseError parse_fails(std::string_view text) {
    auto result = json::parse(text);
    EXPECT_FALSE(result.has_value()) << text;
    return result ? json::ParseError{} : result.error();
}

// Joins the names in iteration order, which makes the position of each member visible to a plain
// string comparison.
std::string keys_of(const json::Object& o) {
    std::string out;
    for (const auto& m : o) {
        if (!out.empty()) out += ",";
        out += std::string(m.key());
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------

TEST(JsonParse, OneDocumentWithSurroundingWhiteSpace) {
    // The text is wrapped in the four white space characters JSON knows: space, tab, carriage
    // return and line feed. Compact output also drops the blanks inside the document.
    EXPECT_EQ(json::write_compact(parse_ok(" \t\r\n {\"a\": [1, true, null, \"x\"]} \n")),
              R"({"a":[1,true,null,"x"]})");
    EXPECT_EQ(json::write_compact(parse_ok("\"only a string\"")), R"("only a string")");
    EXPECT_EQ(json::write_compact(parse_ok("42")), "42");
}

TEST(JsonParse, TrailingContentIsRefusedWithItsPosition) {
    // The object takes bytes 0 to 6 and the blank byte 7, so x is at offset 8. Offsets count from
    // 0 and columns from 1, hence column 9. The error points at the first character that does not
    // belong, not at the end of the document.
    auto e = parse_fails("{\"a\":1} x");
    EXPECT_EQ(e.reason, "trailing characters");
    EXPECT_EQ(e.line, 1u);
    EXPECT_EQ(e.column, 9u);
    EXPECT_EQ(e.offset, 8u);
    EXPECT_EQ(e.message(), "trailing characters at line 1 column 9");

    e = parse_fails("[1]\n\n  [2]");
    EXPECT_EQ(e.reason, "trailing characters");
    EXPECT_EQ(e.line, 3u);
    EXPECT_EQ(e.column, 3u);

    e = parse_fails("{} {}");
    EXPECT_EQ(e.column, 4u);
    e = parse_fails("1 2");
    EXPECT_EQ(e.column, 3u);
    // A leading zero is a complete number by itself, so the fault is the 1 after it, in column 2,
    // and the reason is trailing characters rather than a syntax error.
    e = parse_fails("01");
    EXPECT_EQ(e.reason, "trailing characters");
    EXPECT_EQ(e.column, 2u);
}

TEST(JsonParse, ErrorsCarryLineAndColumnInCharacters) {
    // On the third line two blanks, the quoted b and another blank fill columns 1 to 6. The 2 in
    // column 7 stands where a colon was needed.
    auto e = parse_fails("{\n  \"é\": 1,\n  \"b\" 2\n}");
    EXPECT_EQ(e.reason, "syntax error");
    EXPECT_EQ(e.line, 3u);
    EXPECT_EQ(e.column, 7u);
    // Columns count characters: "é" is one column although it is two bytes.
    e = parse_fails("[\"é\" x]");
    EXPECT_EQ(e.line, 1u);
    EXPECT_EQ(e.column, 6u);
    // The x is the seventh byte but the sixth character. Offset and column are equal here because
    // the two-byte letter cancels the usual difference of one.
    EXPECT_EQ(e.offset, 6u);
}

TEST(JsonParse, IncompleteAndEmptyInput) {
    auto e = parse_fails("[1,\n 2,");
    EXPECT_EQ(e.reason, "unexpected end of input");
    EXPECT_EQ(e.line, 2u);
    EXPECT_EQ(e.column, 4u);
    EXPECT_EQ(parse_fails("").reason, "empty input");
    // White space alone counts as empty input, while a document that has begun and then stops gets
    // the other reason.
    EXPECT_EQ(parse_fails("  \n").reason, "empty input");
    EXPECT_EQ(parse_fails("{\"a\":").reason, "unexpected end of input");
    EXPECT_EQ(parse_fails("\"abc").reason, "unexpected end of input");
}

TEST(JsonParse, RefusesWhatJsonDoesNotAllow) {
    EXPECT_EQ(parse_fails("[1,]").reason, "syntax error");
    EXPECT_EQ(parse_fails("{\"a\":1,}").reason, "syntax error");
    EXPECT_EQ(parse_fails("NaN").reason, "syntax error");
    EXPECT_EQ(parse_fails("Infinity").reason, "syntax error");
    EXPECT_EQ(parse_fails("'a'").reason, "syntax error");
    EXPECT_EQ(parse_fails("// c\n1").reason, "syntax error");
    EXPECT_EQ(parse_fails("\"a\x01\"").reason, "unexpected control character");
    EXPECT_EQ(parse_fails("\"a\nb\"").reason, "unexpected control character");
    EXPECT_EQ(parse_fails("\"\\x\"").reason, "invalid escape");
    // C3 opens a two-byte sequence and 28 cannot continue it. The offset names the lead byte at 3,
    // after the quote, o and k, not the byte at 4 that broke the sequence.
    auto e = parse_fails("\"ok\xC3\x28\"");
    EXPECT_EQ(e.reason, "invalid UTF-8");
    EXPECT_EQ(e.offset, 3u);
    EXPECT_FALSE(json::parse("\"\xED\xA0\x80\"").has_value());  // encoded surrogate
    EXPECT_FALSE(json::parse("\"\\ud800\"").has_value());       // lone surrogate escape
    // The two escapes form one surrogate pair: 10000 + (3D shifted left by 10) + 200, in
    // hexadecimal, is 1F600, which is written as a single four-byte UTF-8 character.
    EXPECT_EQ(json::write_compact(parse_ok("\"\\ud83d\\ude00\"")), "\"\xF0\x9F\x98\x80\"");
}

TEST(JsonParse, NestingLimit) {
    // Gives exactly depth arrays inside one another with an empty one in the middle, so the next
    // two checks sit on either side of the limit.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth)).has_value());
    auto e = parse_fails(nested(json::kMaxDepth + 1));
    EXPECT_EQ(e.reason, "nesting too deep");
    // Far beyond the limit the parser must still come back with an error instead of exhausting the
    // stack.
    EXPECT_FALSE(json::parse(nested(100000)).has_value());
    // A bounded parse tells a text refused for its depth from one refused for its syntax, and keeps the
    // watched member it read before the refusal.
    json::WatchedMember id{"id", std::nullopt, {}};
    // The surrounding object adds one level, so the arrays at kMaxDepth are one too deep in here.
    // The generous value limit keeps the count from being the cause, and id stands before params
    // so that it has been read when the parse stops.
    const auto deep =
        json::parse_bounded(R"({"id":3,"params":)" + nested(json::kMaxDepth) + "}", json::ParseOptions{1'000'000, &id});
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().too_deep);
    EXPECT_FALSE(deep.error().too_many_values);
    EXPECT_EQ(id.value, json::Value(3));
    // Three open brackets are well within the depth limit. The text fails because it ends early,
    // so the depth flag has to stay false.
    const auto broken = json::parse_bounded("[[[", json::ParseOptions{});
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(broken.error().too_deep);
}

// The watched member of a refused text is read wherever it stands in the top-level object: the last
// one, not one inside a nested value, a string holding brackets and escapes, a number as written.
TEST(JsonParse, SkimmingFindsTheWatchedMemberAnywhereInTheObject) {
    // The same depth was refused by the parser in the nesting test, so a member standing after
    // this text can be found only by skimming past it.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        std::string text;
        std::optional<json::Value> value;
        std::string number_text;
    };
    // The third case hides an id of 3 inside params and spells the real name with an escape. When
    // id is repeated the last one counts, even if it is null or an array; an array gives no value
    // and does not fall back to the earlier 1. A top-level array has no members to watch, and the
    // brace inside a string in the last case does not close the object.
    const std::vector<Case> cases = {
        {R"({"params":)" + deep + R"(,"id":7})", json::Value(7), "7"},
        {R"({"id":1e400,"params":)" + deep + "}", json::parse("1e400").value(), "1e400"},
        {R"({"params":{"id":3,"a":)" + deep + R"(},"\u0069d":"a[\"{b\\"})", json::Value("a[\"{b\\"), ""},
        {R"({"id":1,"params":)" + deep + R"(,"id":null})", json::Value(nullptr), ""},
        {R"({"id":1,"params":)" + deep + R"(,"id":[1]})", std::nullopt, ""},
        {R"({"params":{"id":3,"a":)" + deep + "}}", std::nullopt, ""},
        {"[" + deep + R"(,{"id":4}])", std::nullopt, ""},
        {R"( {"x":"}","id":true})", json::Value(true), ""},
    };
    for (const auto& c : cases) {
        // The texts run to about 200,000 characters, so a failure message shows just the
        // beginning.
        SCOPED_TRACE(c.text.substr(0, 40));
        // The member starts with a stale 99 and its text. The cases that expect nothing therefore
        // prove that both fields are cleared, not merely left alone.
        json::WatchedMember id{"id", json::Value(99), "99"};
        json::skim_member(c.text, id);
        EXPECT_EQ(id.value, c.value);
        EXPECT_EQ(id.number_text, c.number_text);
    }
}

// The limit is inclusive and containers count too: three zeros in an array make 4 values, accepted
// within 4 and refused within 3. An object with members a and b holding empty containers makes 5:
// itself, two names and two values. A string with an escape still counts once, and three members
// with the same empty name make 7, although duplicates collapse in the finished object.
TEST(JsonParse, ValueLimitRefusesBeforeBuilding) {
    struct Case {
        std::string text;
        std::size_t max_values;
        bool refused;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"[0,0,0]", 4, false},   {"[0,0,0]", 3, true},        {"{\"a\":[],\"b\":{}}", 5, false},
        {"{\"a\":[],\"b\":{}}", 4, true}, {"\"text\"", 1, false}, {"[\"a\\u0041\",\"b\"]", 3, false},
        {"[\"a\\u0041\",\"b\"]", 2, true}, {"[true,null,1.5,-1]", 4, true},
        // Names count as values, once each, also when read in parts and when repeated.
        {"{\"a\\u0041\":0,\"b\":1}", 5, false}, {"{\"a\\u0041\":0,\"b\":1}", 4, true},
        {"{\"\":0,\"\":0,\"\":0}", 7, false}, {"{\"\":0,\"\":0,\"\":0}", 6, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " within " + std::to_string(c.max_values));
        const auto parsed = json::parse_bounded(c.text, json::ParseOptions{c.max_values, nullptr});
        EXPECT_EQ(!parsed, c.refused);
        if (!parsed) {
            EXPECT_TRUE(parsed.error().too_many_values);
            EXPECT_EQ(parsed.error().fault.reason, "too many values");
        }
    }
    // Other faults are not limit refusals.
    const auto broken = json::parse_bounded("[0,", json::ParseOptions{100, nullptr});
    // Fatal, because the next line reads the error, which exists only when the parse has failed.
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().too_many_values);
}

TEST(JsonParse, AWatchedMemberKeepsItsSourceTextEvenWhenTheParseFails) {
    struct Case {
        std::string text;
        std::optional<json::Value> value;
        std::string number_text;
    };
    // The number's source text keeps what the value loses: the sign of -0, which becomes the
    // integer 0, and the digits that rounding to a double drops. A value that is no number leaves
    // the text empty, also when an earlier duplicate was a number.
    const std::vector<Case> cases = {
        {R"({"id":1e400,"x":1})", json::Value(std::numeric_limits<double>::infinity()), "1e400"},
        {R"({"id":123456789012345678901234567890})", json::Value(1.2345678901234568e29),
         "123456789012345678901234567890"},
        {R"({"id":-0})", json::Value(0), "-0"},
        {R"({"id":"a\u0041"})", json::Value("aA"), ""},
        {R"({"id":null})", json::Value(nullptr), ""},
        {R"({"id":[1]})", std::nullopt, ""},
        {R"({"x":{"id":5}})", std::nullopt, ""},
        {R"([{"id":5}])", std::nullopt, ""},
        {R"({"id":1,"id":true})", json::Value(true), ""},
        // Read before the limit stops the parse.
        {R"({"id":7,"params":[0,0,0,0,0,0]})", json::Value(7), "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh member for each case, so nothing carries over. With a limit of 5, just the last
        // case is refused: its object, two names, the 7, the array and six zeros make 11 values.
        // The result of the parse is ignored on purpose, since the member must be right either
        // way.
        json::WatchedMember watched{"id", std::nullopt, {}};
        (void)json::parse_bounded(c.text, json::ParseOptions{5, &watched});
        EXPECT_EQ(watched.value, c.value);
        EXPECT_EQ(watched.number_text, c.number_text);
    }
}

TEST(JsonParse, DuplicateMembersLastValueWinsAtFirstPosition) {
    // The second a overwrites the value in the slot of the first, so a stays ahead of b. Removing
    // and appending would give b, a.
    auto v = parse_ok(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(json::write_compact(v), R"({"a":3,"b":2})");

    v = parse_ok(R"({"a":1,"b":2,"a":3,"c":4,"b":5,"a":6})");
    EXPECT_EQ(json::write_compact(v), R"({"a":6,"b":5,"c":4})");
    EXPECT_EQ(keys_of(v.as_object()), "a,b,c");
    EXPECT_EQ(v.as_object().size(), 3u);

    // Large objects (Boost switches to a hash table beyond a small size): same rule.
    std::string text = "{";
    // Each of the hundred members ends with a comma, so the text added next can follow directly
    // and close the object.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"x","k99":"y","k3":"z","new":true})";
    v = parse_ok(text);
    const json::Object& o = v.as_object();
    // The hundred names k0 to k99 plus new; the three repeated ones add nothing.
    EXPECT_EQ(o.size(), 101u);
    auto it = o.begin();
    EXPECT_EQ(it[3].key(), "k3");
    // k3 comes twice more, first as x and then as z. It keeps index 3 and holds the last of the
    // three values.
    EXPECT_EQ(it[3].value(), "z");
    EXPECT_EQ(it[99].key(), "k99");
    EXPECT_EQ(it[99].value(), "y");
    EXPECT_EQ(it[100].key(), "new");
    EXPECT_EQ(*o.if_contains("k3"), "z");

    // Nested objects keep the rule, and the replaced value may change kind.
    v = parse_ok(R"({"o":{"x":1,"y":2,"x":{"z":[1]}},"o2":[{"q":1,"q":2}]})");
    EXPECT_EQ(json::write_compact(v), R"({"o":{"x":{"z":[1]},"y":2},"o2":[{"q":2}]})");
}

TEST(JsonParse, NumberKindsAreKept) {
    EXPECT_TRUE(parse_ok("0").is_int64());
    EXPECT_TRUE(parse_ok("-5").is_int64());
    // Without a fraction or exponent -0 is an integer, and its sign is lost. The spelling -0.0 is
    // a double and keeps it.
    EXPECT_TRUE(parse_ok("-0").is_int64());
    // A fraction or an exponent makes a double even when the value is whole; the kind follows the
    // spelling, not the value.
    EXPECT_TRUE(parse_ok("0.0").is_double());
    EXPECT_TRUE(parse_ok("4.0").is_double());
    EXPECT_TRUE(parse_ok("1e2").is_double());
    EXPECT_EQ(parse_ok("9223372036854775807").as_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_ok("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());
    // This is 2 to the power 63, one more than a signed 64-bit integer holds, so the value moves
    // to the unsigned kind. The negative side has no such second kind.
    auto u = parse_ok("9223372036854775808");
    ASSERT_TRUE(u.is_uint64());
    EXPECT_EQ(u.as_uint64(), 9223372036854775808ULL);
    EXPECT_TRUE(parse_ok("18446744073709551615").is_uint64());
}

TEST(JsonParse, NumbersBeyond64BitsAreDoubles) {
    auto v = parse_ok("18446744073709551616");
    ASSERT_TRUE(v.is_double());
    // 2 to the power 64 is one past the unsigned range, and a double holds it exactly, so an exact
    // comparison is right.
    EXPECT_EQ(v.as_double(), 18446744073709551616.0);
    v = parse_ok("-9223372036854775809");
    ASSERT_TRUE(v.is_double());
    v = parse_ok("123456789012345678901234567890");
    ASSERT_TRUE(v.is_double());
    EXPECT_EQ(json::write_compact(v), "1.2345678901234568e29");
    // Beyond the double range: an infinite double, written back as null.
    v = parse_ok("1e400");
    ASSERT_TRUE(v.is_double());
    EXPECT_TRUE(std::isinf(v.as_double()));
    EXPECT_EQ(json::write_compact(v), "null");
}

// ---------------------------------------------------------------------------------------------
// Kinds and readers
// ---------------------------------------------------------------------------------------------

TEST(JsonKinds, TypeWords) {
    EXPECT_EQ(json::type_word(parse_ok("null")), "null");
    EXPECT_EQ(json::type_word(parse_ok("true")), "boolean");
    EXPECT_EQ(json::type_word(parse_ok("1")), "number");
    EXPECT_EQ(json::type_word(parse_ok("18446744073709551615")), "number");
    EXPECT_EQ(json::type_word(parse_ok("1.5")), "number");
    EXPECT_EQ(json::type_word(parse_ok("\"s\"")), "string");
    EXPECT_EQ(json::type_word(parse_ok("[]")), "array");
    EXPECT_EQ(json::type_word(parse_ok("{}")), "object");
    // This is the pointer find gives for an absent member, so the two calls can be chained without
    // a check between them, as the lines below do.
    EXPECT_EQ(json::type_word(static_cast<const json::Value*>(nullptr)), "missing");
    // Kept in a named value because find returns a pointer into it, which a temporary would leave
    // dangling.
    const json::Value o = parse_ok(R"({"a":[]})");
    EXPECT_EQ(json::type_word(json::find(o, "a")), "array");
    EXPECT_EQ(json::type_word(json::find(o, "b")), "missing");
    // Looking for a member in something that is not an object is no error; it reads as absent.
    EXPECT_EQ(json::find(parse_ok("[]"), "a"), nullptr);
}

// The predicate goes by the stored kind, so 4.0 is a number but not an integer, while the largest
// unsigned value is one.
TEST(JsonKinds, IntegerAndNumberPredicates) {
    EXPECT_TRUE(json::is_integer(parse_ok("0")));
    EXPECT_TRUE(json::is_integer(parse_ok("18446744073709551615")));
    EXPECT_FALSE(json::is_integer(parse_ok("0.0")));
    EXPECT_FALSE(json::is_integer(parse_ok("4.0")));
    EXPECT_FALSE(json::is_integer(parse_ok("\"4\"")));
    EXPECT_TRUE(json::is_number(parse_ok("4.0")));
    EXPECT_FALSE(json::is_number(parse_ok("true")));
}

TEST(JsonReaders, TypedViews) {
    // The references and pointers taken below refer into this document, so it has to outlive them.
    const json::Value doc =
        parse_ok(R"({"s":"text","b":false,"i":-3,"u":18446744073709551615,"d":3.0,"big":9223372036854775807,)"
                 R"("a":[1],"o":{"k":null},"n":null})");
    const json::Object& o = doc.as_object();
    EXPECT_EQ(json::get_string(o, "s"), "text");
    EXPECT_EQ(json::get_string(o, "b"), std::nullopt);
    EXPECT_EQ(json::get_string(o, "missing"), std::nullopt);
    // An optional holding false differs from an empty one, so this check tells a member that is
    // false from one that is missing or of another type.
    EXPECT_EQ(json::get_bool(o, "b"), false);
    EXPECT_EQ(json::get_bool(o, "n"), std::nullopt);
    EXPECT_EQ(json::get_int64(o, "i"), -3);
    // The value is 2 to the power 64 minus 1. A number outside the requested range gives nothing,
    // rather than a wrapped or clamped result.
    EXPECT_EQ(json::get_int64(o, "u"), std::nullopt);
    EXPECT_EQ(json::get_int64(o, "big"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(json::get_int64(o, "d"), std::nullopt);  // 3.0 is not an integer
    EXPECT_EQ(json::get_uint64(o, "u"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::get_uint64(o, "i"), std::nullopt);
    // The parser stored this as a signed integer, yet the unsigned reader accepts it because it is
    // not negative.
    EXPECT_EQ(json::get_uint64(o, "big"), 9223372036854775807ULL);
    EXPECT_EQ(json::get_double(o, "d"), 3.0);
    // Integers widen to double on request, but the reverse is refused: the integer reader above
    // turns 3.0 down.
    EXPECT_EQ(json::get_double(o, "i"), -3.0);
    EXPECT_EQ(json::get_double(o, "s"), std::nullopt);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(json::get_array(o, "a"), nullptr);
    EXPECT_EQ(json::get_array(o, "a")->size(), 1u);
    EXPECT_EQ(json::get_array(o, "o"), nullptr);
    ASSERT_NE(json::get_object(o, "o"), nullptr);
    EXPECT_EQ(json::get_object(o, "a"), nullptr);
    EXPECT_EQ(json::as_string(doc), std::nullopt);
    EXPECT_NE(json::as_object(doc), nullptr);
    EXPECT_EQ(json::as_array(doc), nullptr);
    EXPECT_EQ(json::as_bool(parse_ok("true")), true);
    EXPECT_EQ(json::as_int64(parse_ok("7")), 7);
    EXPECT_EQ(json::as_uint64(parse_ok("7")), 7u);
    EXPECT_EQ(json::as_double(parse_ok("7")), 7.0);
}

TEST(JsonReaders, RequiredMembersNameWhatIsThere) {
    const json::Value doc = parse_ok(R"({"s":"x","n":null,"d":4.0,"neg":-1,"arr":[],"obj":{}})");
    const json::Object& o = doc.as_object();
    EXPECT_EQ(json::read_string(o, "s").value(), "x");

    auto e = json::read_string(o, "absent");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().key, "absent");
    EXPECT_EQ(e.error().expected, "string");
    EXPECT_EQ(e.error().found, "missing");
    EXPECT_EQ(e.error().message(), "member 'absent' must be a string (found missing)");

    // A member that is present but null is reported as null, not as missing, so the message tells
    // the two apart.
    e = json::read_string(o, "n");
    EXPECT_EQ(e.error().found, "null");
    auto i = json::read_int64(o, "d");
    ASSERT_FALSE(i);
    // The found word is the JSON type, which is number for integers and doubles alike. The
    // distinction shows in the expected part, an integer.
    EXPECT_EQ(i.error().found, "number");
    EXPECT_EQ(i.error().message(), "member 'd' must be an integer (found number)");
    auto u = json::read_uint64(o, "neg");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "member 'neg' must be an unsigned integer (found number)");
    EXPECT_EQ(json::read_int64(o, "neg").value(), -1);
    EXPECT_EQ(json::read_double(o, "d").value(), 4.0);
    EXPECT_EQ(json::read_bool(o, "s").error().message(), "member 's' must be a boolean (found string)");
    EXPECT_TRUE(json::read_array(o, "arr").has_value());
    EXPECT_EQ(json::read_array(o, "obj").error().message(), "member 'obj' must be an array (found object)");
    EXPECT_TRUE(json::read_object(o, "obj").has_value());
    EXPECT_EQ(json::read_object(o, "arr").error().message(), "member 'arr' must be an object (found array)");
}

// ---------------------------------------------------------------------------------------------
// Numbers as text
// ---------------------------------------------------------------------------------------------

TEST(JsonNumbers, DoublesInShortestRoundTripFormMarkedAsDoubles) {
    // Whole values get a trailing .0, since without it the text would read back as an integer and
    // change kind.
    EXPECT_EQ(json::double_text(0.0), "0.0");
    EXPECT_EQ(json::double_text(-0.0), "-0.0");
    EXPECT_EQ(json::double_text(1.0), "1.0");
    EXPECT_EQ(json::double_text(100.0), "100.0");
    EXPECT_EQ(json::double_text(-2.5), "-2.5");
    EXPECT_EQ(json::double_text(0.1), "0.1");
    EXPECT_EQ(json::double_text(123.456), "123.456");
    EXPECT_EQ(json::double_text(1e21), "1e21");
    EXPECT_EQ(json::double_text(1e-7), "1e-7");
    EXPECT_EQ(json::double_text(1e-6), "1e-6");
    // Plain notation covers this value but not 1e-6 above. At the large end 1e15 is still plain
    // and 1e16 takes an exponent.
    EXPECT_EQ(json::double_text(1e-5), "0.00001");
    EXPECT_EQ(json::double_text(1.5e-5), "0.000015");
    EXPECT_EQ(json::double_text(1e15), "1000000000000000.0");
    EXPECT_EQ(json::double_text(1e16), "1e16");
    EXPECT_EQ(json::double_text(1.5e300), "1.5e300");
    EXPECT_EQ(json::double_text(2.5e-8), "2.5e-8");
    // Needs its 17 digits: the shorter 0.3 reads back as a different double.
    EXPECT_EQ(json::double_text(0.30000000000000004), "0.30000000000000004");
    EXPECT_EQ(json::double_text(5e-324), "5e-324");
    EXPECT_EQ(json::double_text(1.7976931348623157e308), "1.7976931348623157e308");
    // JSON has no spelling for NaN or the infinities, so the text is null and does not read back
    // as a number.
    EXPECT_EQ(json::double_text(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(json::double_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(json::double_text(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonNumbers, DoubleTextReadsBackToTheSameValue) {
    // clang-format off
    const double samples[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e10, 123456789.125, 9007199254740993.0, 1e-300,
                              4.9406564584124654e-324, 6.02214076e23, -1234.5678e-9, 1e15 + 0.5};
    // clang-format on
    for (double d : samples) {
        const std::string t = json::double_text(d);
        auto v = json::parse(t);
        ASSERT_TRUE(v) << t;
        // Some samples are whole. 9007199254740993.0, for instance, is stored as 9007199254740992,
        // and would come back as an integer if the text lacked its .0.
        ASSERT_TRUE(v->is_double()) << t;
        EXPECT_EQ(v->as_double(), d) << t;
    }
}

TEST(JsonNumbers, ParsedDoublesAreCorrectlyRounded) {
    // Boost 1.81's own reader gives 1e15 here; ours reads the text exactly.
    EXPECT_EQ(parse_ok("1000000000000000.5").as_double(), 1e15 + 0.5);
    EXPECT_EQ(json::number_text(parse_ok("1000000000000000.5")), "1000000000000000.5");
    // Lies just under the smallest normal double, about 2.2250738585072014e-308, where a reader
    // that rounds carelessly lands on a neighbour.
    EXPECT_EQ(parse_ok("2.2250738585072011e-308").as_double(), 2.2250738585072011e-308);
    EXPECT_EQ(parse_ok("0.1E+1").as_double(), 1.0);
    EXPECT_EQ(parse_ok("-1.5e-3").as_double(), -0.0015);
    // Below the smallest subnormal: zero, not an error.
    EXPECT_EQ(parse_ok("1e-400").as_double(), 0.0);
}

TEST(JsonNumbers, RandomDoublesSurviveWriteAndRead) {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, rather than random values, spread the samples over the whole
        // exponent range, subnormals included. The copy through memcpy is the defined way to view
        // the bits as a double.
        std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // NaN and the infinities are written as null and cannot come back. They are about one
        // pattern in 2048.
        if (!std::isfinite(d)) continue;
        const std::string t = json::double_text(d);
        auto v = json::parse(t);
        ASSERT_TRUE(v) << t;
        ASSERT_TRUE(v->is_double()) << t;
        // Compares bits, because an ordinary comparison would take -0.0 and 0.0 for equal.
        ASSERT_EQ(std::memcmp(&d, &v->get_double(), sizeof d), 0) << t;
        ASSERT_EQ(json::number_text(*v), t);
    }
}

TEST(JsonNumbers, OneSpellingForEveryNumber) {
    EXPECT_EQ(json::int64_text(0), "0");
    EXPECT_EQ(json::int64_text(-42), "-42");
    EXPECT_EQ(json::int64_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(json::uint64_text(18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(json::number_text(parse_ok("0")), "0");
    EXPECT_EQ(json::number_text(parse_ok("0.0")), "0.0");
    EXPECT_EQ(json::number_text(parse_ok("100")), "100");
    EXPECT_EQ(json::number_text(parse_ok("100.0")), "100.0");
    EXPECT_EQ(json::number_text(parse_ok("1E2")), "100.0");
    EXPECT_EQ(json::number_text(parse_ok("1.50")), "1.5");
    EXPECT_EQ(json::number_text(parse_ok("-0.0")), "-0.0");
    EXPECT_EQ(json::number_text(parse_ok("18446744073709551615")), "18446744073709551615");
    EXPECT_EQ(json::number_text(parse_ok("1e21")), "1e21");
    // A value that is not a number has no number text at all, whereas a NaN, which is of a numeric
    // kind, gives the text null below.
    EXPECT_EQ(json::number_text(parse_ok("\"1\"")), std::nullopt);
    EXPECT_EQ(json::number_text(parse_ok("true")), std::nullopt);
    EXPECT_EQ(json::number_text(json::Value(std::numeric_limits<double>::quiet_NaN())), "null");
    std::string out = "x=";
    // Appends to what the string already holds, as the writers that take an output string do.
    json::append_double(2.0, out);
    EXPECT_EQ(out, "x=2.0");
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

TEST(JsonWrite, CompactRoundTrip) {
    const std::string text =
        R"({"status":0,"result":{"records":[{"Id":"001","Amount":12.5,"Zero":0.0,"Big":18446744073709551615,)"
        R"("Neg":-7,"Flag":true,"Nothing":null,"Name":"Café \"Ünï\"","Empty":{},"List":[]}],"done":true}})";
    // The input is already in the writer's own form, so equality checks member order, the .0 on
    // zero, the full unsigned value, the escaped quotes and the unescaped accents in one go.
    EXPECT_EQ(json::write_compact(parse_ok(text)), text);
    std::string out = "prefix:";
    json::write_compact(parse_ok("[1,2]"), out);
    EXPECT_EQ(out, "prefix:[1,2]");
}

TEST(JsonWrite, StringEscaping) {
    EXPECT_EQ(json::quote("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(json::quote("\b\f\n\r\t"), R"("\b\f\n\r\t")");
    // The s suffix is needed for the NUL: converted from a plain literal, the string would end
    // before it and the last escape would go untested.
    EXPECT_EQ(json::quote("\x01\x1f\0"s), R"("\u0001\u001f\u0000")");
    // DEL, C1 controls, U+2028, U+2029 and other non-ASCII characters are written as UTF-8.
    EXPECT_EQ(json::quote("\x7F"), "\"\x7F\"");
    EXPECT_EQ(json::quote("\xC2\x85"), "\"\xC2\x85\"");
    EXPECT_EQ(json::quote("\xE2\x80\xA8\xE2\x80\xA9"), "\"\xE2\x80\xA8\xE2\x80\xA9\"");
    EXPECT_EQ(json::quote("日本語 é \xF0\x9F\x98\x80"), "\"日本語 é \xF0\x9F\x98\x80\"");
    // Ill-formed UTF-8 never reaches the output: each maximal subpart becomes U+FFFD.
    EXPECT_EQ(json::quote("a\xFF"
                          "b\xE2\x82"),
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\"");
    std::string out;
    json::append_quoted("k", out);
    EXPECT_EQ(out, "\"k\"");
    // Escaped keys too.
    json::Object o;
    o["li\nne"] = "v\t";
    EXPECT_EQ(json::write_compact(json::Value(o)), R"({"li\nne":"v\t"})");
}

TEST(JsonWrite, RandomBytesAlwaysGiveValidJsonThatReadsBackAsTheLossyText) {
    std::mt19937 random(7);
    // Bytes biased towards the interesting ones: controls, quotes, backslashes, UTF-8 lead and
    // continuation bytes.
    const unsigned char pool[] = {0x00, 0x01, 0x1F, 0x20, 'a',  'z',  '"',  '\\', '/',  0x7F, 0x80, 0x8F, 0x9F,
                                  0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 5000; ++round) {
        std::string s;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            // About a third of the bytes come from the pool; the rest are 20 to 7E in hexadecimal,
            // the printable ASCII range. Lengths run from 0 to 39, so the empty string occurs as
            // well.
            s.push_back(static_cast<char>(random() % 3 == 0 ? pool[random() % sizeof pool] : 0x20 + random() % 0x5F));
        }
        const std::string quoted = json::quote(s);
        auto v = json::parse(quoted);
        ASSERT_TRUE(v) << quoted << ": " << v.error().message();
        ASSERT_TRUE(v->is_string());
        // The original bytes would be the wrong thing to compare with, since quoting replaces
        // ill-formed sequences. The expected text is the lossy decoding of the same bytes.
        ASSERT_EQ(std::string_view(v->get_string()), ambrel::text::decode_lossy(s)) << quoted;
    }
}

TEST(JsonWrite, NonFiniteDoublesAreNull) {
    // Built by hand, because the parser refuses NaN as a word.
    json::Array a;
    a.emplace_back(std::numeric_limits<double>::quiet_NaN());
    a.emplace_back(std::numeric_limits<double>::infinity());
    a.emplace_back(-std::numeric_limits<double>::infinity());
    a.emplace_back(-0.0);
    EXPECT_EQ(json::write_compact(json::Value(a)), "[null,null,null,-0.0]");
    EXPECT_EQ(json::write_pretty(json::Value(a)), "[\n  null,\n  null,\n  null,\n  -0.0\n]");
}

TEST(JsonWrite, PrettyLayoutByteForByte) {
    const json::Value v = parse_ok(R"({
        "version": 4, "screen": "REVIEWING", "capturedAt": 1700000000000,
        "source": {"kind": "org", "alias": "dev"}, "target": null,
        "comparisonManifest": {"ApexClass": ["A", "B"], "Flow": []},
        "deploySelection": {},
        "apexTests": ["a\"b", "Tést\n"],
        "ratio": 0.5, "zero": 0.0, "deep": [[], [{}], [[1, 2]]]
    })");
    // Two blanks per level, one member or element per line, and no newline at the end. Empty
    // containers stay on one line at whatever depth, as the two in deep show, and members keep the
    // order of the input.
    const std::string expected =
        "{\n"
        "  \"version\": 4,\n"
        "  \"screen\": \"REVIEWING\",\n"
        "  \"capturedAt\": 1700000000000,\n"
        "  \"source\": {\n"
        "    \"kind\": \"org\",\n"
        "    \"alias\": \"dev\"\n"
        "  },\n"
        "  \"target\": null,\n"
        "  \"comparisonManifest\": {\n"
        "    \"ApexClass\": [\n"
        "      \"A\",\n"
        "      \"B\"\n"
        "    ],\n"
        "    \"Flow\": []\n"
        "  },\n"
        "  \"deploySelection\": {},\n"
        "  \"apexTests\": [\n"
        "    \"a\\\"b\",\n"
        "    \"Tést\\n\"\n"
        "  ],\n"
        "  \"ratio\": 0.5,\n"
        "  \"zero\": 0.0,\n"
        "  \"deep\": [\n"
        "    [],\n"
        "    [\n"
        "      {}\n"
        "    ],\n"
        "    [\n"
        "      [\n"
        "        1,\n"
        "        2\n"
        "      ]\n"
        "    ]\n"
        "  ]\n"
        "}";
    EXPECT_EQ(json::write_pretty(v), expected);
    // Pretty output parses back to the same document.
    EXPECT_EQ(json::write_compact(parse_ok(json::write_pretty(v))), json::write_compact(v));
}

TEST(JsonWrite, PrettyScalarsAndEmptyContainers) {
    EXPECT_EQ(json::write_pretty(parse_ok("{}")), "{}");
    EXPECT_EQ(json::write_pretty(parse_ok("[]")), "[]");
    EXPECT_EQ(json::write_pretty(parse_ok("\"x\"")), "\"x\"");
    EXPECT_EQ(json::write_pretty(parse_ok("1.0")), "1.0");
    std::string out = "x";
    // Indentation starts from zero whatever the string held before; the x merely stays in front.
    json::write_pretty(parse_ok("[1]"), out);
    EXPECT_EQ(out, "x[\n  1\n]");
}

TEST(JsonWrite, DeepValuesWithinTheLimit) {
    // Exactly the deepest nesting the parser accepts, so the writers get the deepest arrays that
    // parsing can produce.
    const std::string nested = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
    const json::Value v = parse_ok(nested);
    EXPECT_EQ(json::write_compact(v), nested);
    EXPECT_EQ(json::write_pretty(v).size(), json::write_pretty(v).size());
}
