/*
 * Checks how the text functions treat UTF-8: validation, decoding, counting and cutting by
 * character, white space, control characters, letter classes and case. The tests share no changing
 * state and can run in any order. One table of ill-formed byte strings drives both strict
 * validation and lossy decoding, so the two must agree on where a bad subpart starts and ends. The
 * functions differ in what they do with bytes that are not UTF-8: trimming, case folding and
 * composing keep them, while collapsing white space, lower-casing and handling control characters
 * turn them into U+FFFD. White space is compared with ICU over the whole code point range.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <unicode/uchar.h>

#include "support/programming_error.hpp"

namespace text = ambrel::text;
using namespace std::string_literals;

namespace {

// Counts the U+FFFD characters of a UTF-8 text.
std::size_t replacements(std::string_view s) {
    // Stepping on by one byte after a match cannot count a character twice: the replacement is EF
    // BF BD, and neither of its last two bytes can begin another match.
    std::size_t n = 0;
    for (std::size_t pos = s.find(text::kReplacementUtf8); pos != std::string_view::npos;
         pos = s.find(text::kReplacementUtf8, pos + 1)) {
        ++n;
    }
    return n;
}

// One row serves two tests. The offset and length describe the first error alone, while the count
// and the lossy text cover the whole input: 80 BF has a first error of 1 byte at offset 0, yet
// gives two replacements.
struct InvalidCase {
    const char* name;
    std::string bytes;
    std::size_t error_offset;
    std::size_t error_length;
    std::size_t fffd_count;
    std::string lossy;
};

// A std::string rather than a literal, so that the rows below can join it to literals with +.
const std::string R(text::kReplacementUtf8);

// A bad subpart is the longest start of a well-formed sequence, or else a single byte. E2 82 could
// still become a character, so it is one error of 2 bytes; E0 80 could not, so E0 and 80 are
// separate errors. In the last row F1 80 80, E1 80, C2, 80, 80 and BF give six replacements, the
// first at offset 1 with length 3. The literal before "A" is split because A is a hex digit and
// would otherwise be read as part of the escape.
std::vector<InvalidCase> invalid_cases() {
    // clang-format off
    return {
        {"lone continuation", "a\x80z", 1, 1, 1, "a" + R + "z"},
        {"two continuations", "\x80\xBF", 0, 1, 2, R + R},
        {"overlong 2-byte slash", "\xC0\xAF", 0, 1, 2, R + R},
        {"overlong 2-byte C1", "\xC1\xBF", 0, 1, 2, R + R},
        {"overlong 3-byte", "\xE0\x80\xAF", 0, 1, 3, R + R + R},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", 0, 1, 4, R + R + R + R},
        {"surrogate D800", "x\xED\xA0\x80", 1, 1, 3, "x" + R + R + R},
        {"surrogate DFFF", "\xED\xBF\xBF", 0, 1, 3, R + R + R},
        {"beyond U+10FFFF F4 90", "\xF4\x90\x80\x80", 0, 1, 4, R + R + R + R},
        {"F5 lead", "\xF5\x80\x80\x80", 0, 1, 4, R + R + R + R},
        {"FF byte", "\xFF", 0, 1, 1, R},
        {"truncated 2-byte at end", "ab\xC3", 2, 1, 1, "ab" + R},
        {"truncated 3-byte at end", "\xE2\x82", 0, 2, 1, R},
        {"truncated 4-byte at end", "\xF0\x9F\x98", 0, 3, 1, R},
        {"truncated 3-byte before ASCII", "\xE2\x82" "A", 0, 2, 1, R + "A"},
        {"truncated 4-byte before lead", "\xF0\x9F\xC3\xA9", 0, 2, 1, R + "\xC3\xA9"},
        // Unicode 15, table 3-8: U+FFFD for maximal subparts.
        {"table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 1, 3, 6,
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    // clang-format on
}

}  // namespace

TEST(TextUtf8, ValidTextsAreAccepted) {
    EXPECT_TRUE(text::is_valid_utf8(""));
    EXPECT_TRUE(text::is_valid_utf8("plain ASCII text that is longer than eight bytes"));
    // The first and last characters of the 2-byte and 3-byte forms, with both neighbours of the
    // surrogate gap: U+0080, U+07FF, U+0800, U+D7FF, U+E000 and U+FFFF.
    EXPECT_TRUE(text::is_valid_utf8("\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF"));
    // The ends of the 4-byte range, U+10000 and U+10FFFF. The table of invalid cases holds F4 90
    // 80 80, which is one step beyond.
    EXPECT_TRUE(text::is_valid_utf8("\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"));
    // The s suffix keeps the length of the literal. Without it the text would end at its first
    // byte, the NUL, and the test would check an empty string.
    EXPECT_TRUE(text::is_valid_utf8("\0embedded NUL"s));
    EXPECT_TRUE(text::validate_utf8("école").has_value());
}

TEST(TextUtf8, InvalidSequencesAreRefusedWithTheirPosition) {
    for (const auto& c : invalid_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(text::is_valid_utf8(c.bytes));
        auto result = text::validate_utf8(c.bytes);
        // An assertion rather than an expectation, because error() is read next and needs a failed
        // result. It ends the whole test, so the rows after a failing one are not tried.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().offset, c.error_offset);
        EXPECT_EQ(result.error().length, c.error_length);
    }
}

TEST(TextUtf8, ErrorMessageNamesOffsetAndLength) {
    auto result = text::validate_utf8("abc\xE2\x82");
    ASSERT_FALSE(result);
    // The message has a plural and a singular form; the next check covers "1 byte".
    EXPECT_EQ(result.error().message(), "invalid UTF-8 sequence of 2 bytes at byte offset 3");
    EXPECT_EQ(text::validate_utf8("\x80").error().message(), "invalid UTF-8 sequence of 1 byte at byte offset 0");
}

TEST(TextUtf8, LossyDecodingGivesOneReplacementPerMaximalSubpart) {
    for (const auto& c : invalid_cases()) {
        SCOPED_TRACE(c.name);
        const std::string decoded = text::decode_lossy(c.bytes);
        EXPECT_EQ(decoded, c.lossy);
        // Checks the table against itself as well: a row whose lossy text and count disagree fails
        // here even when the decoding matches the text.
        EXPECT_EQ(replacements(decoded), c.fffd_count);
        EXPECT_TRUE(text::is_valid_utf8(decoded));
    }
}

TEST(TextUtf8, CharacterBoundaries) {
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, U+00E9, U+1F600
    // Eight entries for seven bytes, since the end of the text is a boundary too. The characters
    // start at 0, 1 and 3; offsets 2, 4, 5 and 6 fall on continuation bytes.
    const bool expected[] = {true, true, false, true, false, false, false, true};
    for (std::size_t offset = 0; offset < std::size(expected); ++offset) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(text::is_char_boundary(text, offset), expected[offset]);
    }
    // An offset past the end gives false and is not an error, unlike in decode_at and
    // decode_before.
    EXPECT_FALSE(text::is_char_boundary(text, text.size() + 1));
    EXPECT_TRUE(text::is_char_boundary("", 0));
}

TEST(TextUtf8, LossyDecodingKeepsValidText) {
    const std::string valid = "Grüße, 世界 \xF0\x9F\x98\x80 and a long ASCII tail to cross word boundaries";
    EXPECT_EQ(text::decode_lossy(valid), valid);
    EXPECT_EQ(text::decode_lossy(""), "");
}

TEST(TextUtf8, DecodeAtReportsValueAndLength) {
    // Characters start at 0, 1, 3 and 6, and a cut-off sequence at 10. Each offset plus the length
    // reported there gives the next offset, which is how a caller walks through a text.
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
    auto d = text::decode_at(s, 0);
    EXPECT_EQ(d.value, U'a');
    EXPECT_EQ(d.length, 1u);
    EXPECT_TRUE(d.valid);
    d = text::decode_at(s, 1);
    EXPECT_EQ(d.value, U'\u00E9');
    EXPECT_EQ(d.length, 2u);
    d = text::decode_at(s, 3);
    EXPECT_EQ(d.value, U'\u20AC');
    EXPECT_EQ(d.length, 3u);
    d = text::decode_at(s, 6);
    EXPECT_EQ(d.value, U'\U0001F600');
    EXPECT_EQ(d.length, 4u);
    d = text::decode_at(s, 10);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.value, text::kReplacementCharacter);
    // The length covers the whole bad subpart, E2 82, so a caller that moves on by it emits one
    // replacement, as decode_lossy does.
    EXPECT_EQ(d.length, 2u);
    // There is nothing to decode at the end, so a loop must compare its position with the size
    // before it calls.
    EXPECT_THROW(text::decode_at(s, s.size()), ambrel::support::ProgrammingError);
}

TEST(TextUtf8, DecodeBeforeReadsBackwards) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The position is the exclusive end of the character wanted, so the size of the text asks for
    // the last one. Here 10 gives the four bytes from 6 to 9.
    auto d = text::decode_before(s, s.size());
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.value, U'\U0001F600');
    EXPECT_EQ(d.length, 4u);
    d = text::decode_before(s, 6);
    EXPECT_EQ(d.value, U'\u20AC');
    EXPECT_EQ(d.length, 3u);
    d = text::decode_before(s, 3);
    EXPECT_EQ(d.value, U'\u00E9');
    d = text::decode_before(s, 1);
    EXPECT_EQ(d.value, U'a');
    // Ending inside a character, or after stray bytes: one invalid byte.
    d = text::decode_before(s, 5);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.length, 1u);
    // No lead byte is found however far back one looks. The answer is still a single byte, so a
    // backward walk moves on by one at a time.
    d = text::decode_before("\x80\x80\x80\x80\x80", 5);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.length, 1u);
    // Position 0 has nothing before it and a position beyond the size lies outside the text. Both
    // count as misuse by the caller, not as invalid text.
    EXPECT_THROW(text::decode_before(s, 0), ambrel::support::ProgrammingError);
    EXPECT_THROW(text::decode_before(s, s.size() + 1), ambrel::support::ProgrammingError);
}

TEST(TextUtf8, EncodeRoundTripsAndReplacesNonScalars) {
    EXPECT_EQ(text::encode_utf8(U'A'), "A");
    EXPECT_EQ(text::encode_utf8(U'\u00E9'), "\xC3\xA9");
    EXPECT_EQ(text::encode_utf8(U'\u2026'), text::kEllipsis);
    EXPECT_EQ(text::encode_utf8(U'\U0010FFFF'), "\xF4\x8F\xBF\xBF");
    // The cast is needed because C++ does not let a surrogate, or a value above 10FFFF, be written
    // as a universal character name.
    EXPECT_EQ(text::encode_utf8(static_cast<char32_t>(0xD800)), text::kReplacementUtf8);
    EXPECT_EQ(text::encode_utf8(static_cast<char32_t>(0x110000)), text::kReplacementUtf8);
    // Values on both sides of each change in encoded length: 7F takes one byte, 80 and 7FF two,
    // 800 and FFFF three, 10000 four.
    for (char32_t c : {U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000'}) {
        const std::string s = text::encode_utf8(c);
        auto d = text::decode_at(s, 0);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.value, c);
        EXPECT_EQ(d.length, s.size());
    }
}

TEST(TextCount, CountsScalarValuesNotBytes) {
    EXPECT_EQ(text::count_chars(""), 0u);
    EXPECT_EQ(text::count_chars("abc"), 3u);
    EXPECT_EQ(text::count_chars("école"), 5u);
    EXPECT_EQ(text::count_chars("日本語"), 3u);
    EXPECT_EQ(text::count_chars("\xF0\x9F\x98\x80x"), 2u);
    // e followed by a combining acute accent: two scalar values.
    EXPECT_EQ(text::count_chars("e\xCC\x81"), 2u);
    // Ill-formed subparts count as one each, as decode_lossy would give them.
    EXPECT_EQ(text::count_chars("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"), 10u);
    // A long ASCII run followed by a two-byte character: 1002 bytes but 1001 characters.
    EXPECT_EQ(text::count_chars(std::string(1000, 'x') + "é"), 1001u);
}

TEST(TextCount, HasMoreCharsThan) {
    EXPECT_FALSE(text::has_more_chars_than("", 0));
    EXPECT_TRUE(text::has_more_chars_than("a", 0));
    // The comparison is strict, so exactly three characters are not more than three. The text has
    // six bytes, so a test of its size alone would wrongly say yes.
    EXPECT_FALSE(text::has_more_chars_than("ééé", 3));
    EXPECT_TRUE(text::has_more_chars_than("éééé", 3));
    EXPECT_FALSE(text::has_more_chars_than("日本語", 3));
    EXPECT_TRUE(text::has_more_chars_than(std::string(100, 'a'), 10));
}

TEST(TextCut, FirstCharsNeverSplitsACharacter) {
    EXPECT_EQ(text::first_chars("abcdef", 3), "abc");
    EXPECT_EQ(text::first_chars("abc", 3), "abc");
    EXPECT_EQ(text::first_chars("ab", 3), "ab");
    EXPECT_EQ(text::first_chars("abc", 0), "");
    EXPECT_EQ(text::first_chars("éèà", 2), "éè");
    EXPECT_EQ(text::first_chars("aé", 2), "aé");
    EXPECT_EQ(text::first_chars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(text::byte_length_of_first_chars("日本語", 1), 3u);
    // Asking for more characters than there are gives the length of the whole text, three
    // characters of three bytes each, and no error.
    EXPECT_EQ(text::byte_length_of_first_chars("日本語", 9), 9u);
    // 2,048 characters stay whole; 2,049 lose the last one; a multi-byte character is never split.
    std::string s;
    // 2049 characters of two bytes make 4098 bytes, so keeping 2048 characters must leave 4096
    // bytes.
    for (int i = 0; i < 2049; ++i) s += "é";
    EXPECT_EQ(text::count_chars(text::first_chars(s, 2048)), 2048u);
    EXPECT_EQ(text::first_chars(s, 2048).size(), 4096u);
    EXPECT_EQ(text::first_chars(s, 2049), s);
}

TEST(TextCut, ShortenWithEllipsisAppendsAfterTheFirstNCharacters) {
    // auth_failure::shortened: 64 characters stay whole, 65 become 64 and "…".
    const std::string alias64(64, 'a');
    // The limit counts the characters kept and leaves out the ellipsis, so a shortened text is one
    // character longer than the limit: 65 for a limit of 64.
    EXPECT_EQ(text::shorten_with_ellipsis(alias64, 64), alias64);
    const std::string alias65 = alias64 + "b";
    EXPECT_EQ(text::shorten_with_ellipsis(alias65, 64), alias64 + "…");
    EXPECT_EQ(text::count_chars(text::shorten_with_ellipsis(alias65, 64)), 65u);
    // Characters, not bytes: 64 two-byte characters are still 64 characters.
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += "ß";
    EXPECT_EQ(text::shorten_with_ellipsis(wide, 64), wide);
    EXPECT_EQ(text::shorten_with_ellipsis(wide + "ß", 64), wide + "…");
    EXPECT_EQ(text::shorten_with_ellipsis("", 0), "");
    // With a limit of 0 an empty text fits and stays empty, while any other text is cut to the
    // bare ellipsis.
    EXPECT_EQ(text::shorten_with_ellipsis("x", 0), "…");
}

TEST(TextCut, ShortenWithinCountsTheEllipsis) {
    EXPECT_EQ(text::shorten_within("abcde", 5), "abcde");
    // Here the limit includes the ellipsis: six characters do not fit in five, so four are kept
    // and the ellipsis is the fifth. Use this function where the result itself must not exceed the
    // limit.
    EXPECT_EQ(text::shorten_within("abcdef", 5), "abcd…");
    EXPECT_EQ(text::count_chars(text::shorten_within("abcdef", 5)), 5u);
    EXPECT_EQ(text::shorten_within("日本語です", 3), "日本…");
    EXPECT_EQ(text::shorten_within("ab", 1), "…");
    // A limit of 1 has room for the ellipsis alone, and a limit of 0 not even for that, so the
    // result is empty where shorten_with_ellipsis would give one.
    EXPECT_EQ(text::shorten_within("ab", 0), "");
    EXPECT_EQ(text::shorten_within("", 0), "");
}

TEST(TextWhiteSpace, MatchesIcuWhiteSpaceProperty) {
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        // An assertion stops at the first code point that differs; an expectation could report
        // over a million. Surrogates are in the range too, so the predicate has to accept any
        // value here.
        ASSERT_EQ(text::is_white_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c)))
            << "U+" << std::hex << c;
    }
}

TEST(TextWhiteSpace, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim("  a b \t\r\n"), "a b");
    // The literal is split because a hex escape takes in every hex digit that follows, and the
    // letter a is one. Other literals below are split for the same reason.
    EXPECT_EQ(text::trim("\xC2\xA0"
                         "a"
                         "\xE2\x80\x83"),
              "a");                                           // U+00A0, U+2003
    EXPECT_EQ(text::trim("\xE3\x80\x80x\xE3\x80\x80"), "x");  // U+3000
    EXPECT_EQ(text::trim("\xC2\x85"
                         "x"
                         "\xC2\x85"),
              "x");                                                                   // U+0085
    EXPECT_EQ(text::trim("\xE2\x80\xA8x\xE2\x80\xA9"), "x");                          // U+2028, U+2029
    // U+200B has no width but lacks the White_Space property, so trimming leaves it, and is_blank
    // does not call it blank.
    EXPECT_EQ(text::trim("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");  // U+200B stays
    EXPECT_EQ(text::trim("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");                          // U+FEFF stays
    EXPECT_EQ(text::trim_start("  x  "), "x  ");
    EXPECT_EQ(text::trim_end("  x  "), "  x");
    EXPECT_EQ(text::trim(" \xE2\x80\x83 "), "");
    EXPECT_EQ(text::trim(""), "");
    // Ill-formed bytes are not white space: a stray continuation byte before a space stays.
    EXPECT_EQ(text::trim_end("x\x80 "), "x\x80");
    // A lone A0 byte has the number of the no-break space but is not that character, whose
    // encoding is C2 A0. Trimming byte by byte would remove it wrongly.
    EXPECT_EQ(text::trim_end("x\xA0"), "x\xA0");
    EXPECT_EQ(text::trim_end("\xA0"), "\xA0");
    EXPECT_EQ(text::trim_end("é "), "é");
}

TEST(TextWhiteSpace, BlankAndContains) {
    EXPECT_TRUE(text::is_blank(""));
    EXPECT_TRUE(text::is_blank(" \t\xE3\x80\x80\xC2\xA0"));
    EXPECT_FALSE(text::is_blank("\xE2\x80\x8B"));
    EXPECT_FALSE(text::is_blank(" a "));
    EXPECT_TRUE(
        text::contains_white_space("ab\xE2\x80\x83"
                                   "c"));
    EXPECT_TRUE(text::contains_white_space("a\tb"));
    EXPECT_FALSE(
        text::contains_white_space("a\xE2\x80\x8B"
                                   "b"));
}

TEST(TextWhiteSpace, CollapseRuns) {
    // Runs at either end vanish and each run inside becomes one plain space, whichever white space
    // it was made of.
    EXPECT_EQ(text::collapse_white_space("  a \r\n\t b\xC2\xA0\xC2\xA0"
                                         "c  "),
              "a b c");
    EXPECT_EQ(text::collapse_white_space(""), "");
    EXPECT_EQ(text::collapse_white_space(" \n "), "");
    // Unlike trimming, collapsing rewrites the text, and a stray byte comes out as U+FFFD.
    EXPECT_EQ(text::collapse_white_space("a\x80 b"), "a" + R + " b");
}

TEST(TextControl, Predicate) {
    for (char32_t c = 0; c <= 0x1F; ++c) EXPECT_TRUE(text::is_control(c));
    for (char32_t c = 0x7F; c <= 0x9F; ++c) EXPECT_TRUE(text::is_control(c));
    EXPECT_FALSE(text::is_control(U' '));
    EXPECT_FALSE(text::is_control(U'~'));
    EXPECT_FALSE(text::is_control(U'\u00A0'));
    // The line separator is white space but not a control character, so replacing or removing
    // control characters leaves it in place.
    EXPECT_FALSE(text::is_control(U'\u2028'));
    EXPECT_TRUE(text::contains_control("a\tb"));
    EXPECT_TRUE(
        text::contains_control("a\xC2\x85"
                               "b"));
    EXPECT_TRUE(text::contains_control("\x7F"));
    EXPECT_FALSE(text::contains_control("école \xE2\x80\xA8"));
    EXPECT_FALSE(text::contains_control("\x80"));  // a stray byte is not a control character
}

TEST(TextControl, ReplaceByOneSpaceEach) {
    EXPECT_EQ(text::replace_control_characters("a\tb"), "a b");
    EXPECT_EQ(text::replace_control_characters("a\xC2\x85"
                                               "b"),
              "a b");
    // Each control character becomes its own space and runs are not merged, so CR LF gives two.
    EXPECT_EQ(text::replace_control_characters("line1\r\nline2"), "line1  line2");
    EXPECT_EQ(text::replace_control_characters("\0\x1F\x7F"s), "   ");
    // U+009F is the last control character of the upper block. U+00A0 comes right after it and has
    // the same lead byte, so the second byte has to decide.
    EXPECT_EQ(text::replace_control_characters("\xC2\x9F\xC2\xA0"), " \xC2\xA0");
    EXPECT_EQ(text::replace_control_characters("é\xFF"), "é" + R);
}

TEST(TextControl, RemoveDropsThem) {
    // Just the escape character goes. The rest of a terminal sequence is printable text and stays,
    // as "[0m" does here.
    EXPECT_EQ(text::remove_control_characters("a\tb\nc\x1B[0m"), "abc[0m");
    EXPECT_EQ(text::remove_control_characters("a\xC2\x85\xC2\x9F"
                                              "b"),
              "ab");
    // A byte that is not UTF-8 is replaced, not dropped, so removing control characters still
    // leaves a mark where the text was damaged.
    EXPECT_EQ(text::remove_control_characters("x\xC0"), "x" + R);
}

TEST(TextClasses, AlphabeticAndAlphanumeric) {
    EXPECT_TRUE(text::is_alphabetic(U'a'));
    EXPECT_TRUE(text::is_alphabetic(U'\u00E9'));  // é
    EXPECT_TRUE(text::is_alphabetic(U'\u65E5'));  // 日
    EXPECT_TRUE(text::is_alphabetic(U'\u2163'));  // Roman numeral four (Nl, Alphabetic)
    EXPECT_FALSE(text::is_alphabetic(U'_'));
    EXPECT_FALSE(text::is_alphabetic(U'5'));
    EXPECT_FALSE(text::is_alphabetic(U'.'));
    EXPECT_TRUE(text::is_alphanumeric(U'5'));
    EXPECT_TRUE(text::is_alphanumeric(U'\u0663'));  // Arabic-Indic digit three (Nd)
    EXPECT_TRUE(text::is_alphanumeric(U'\u00B2'));  // superscript two (No)
    EXPECT_TRUE(text::is_alphanumeric(U'Z'));
    EXPECT_FALSE(text::is_alphanumeric(U'_'));
    EXPECT_FALSE(text::is_alphanumeric(U' '));
    EXPECT_FALSE(text::is_alphanumeric(U'\''));
    EXPECT_FALSE(text::is_alphanumeric(U'\u2026'));
    // A value beyond Unicode gives false rather than an error.
    EXPECT_FALSE(text::is_alphanumeric(static_cast<char32_t>(0x110000)));
}

TEST(TextCase, FullUnicodeLowerCase) {
    EXPECT_EQ(text::to_lower("HELLO World"), "hello world");
    EXPECT_EQ(text::to_lower("ÉCOLE"), "école");
    // Lower-casing can change the number of characters, here from one to two, so offsets into the
    // original do not hold in the result.
    EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");  // İ → i + U+0307 (root locale)
    EXPECT_EQ(text::to_lower("I"), "i");                 // no Turkish dotless i in the root locale
    EXPECT_EQ(text::to_lower("Straße"), "straße");
    EXPECT_EQ(text::to_lower("ẞ"), "ß");
    // The last sigma of a word has a form of its own, while a sigma alone or before a letter gives
    // the ordinary one, as the next two checks show. The mapping therefore needs the neighbouring
    // letters and cannot go character by character.
    EXPECT_EQ(text::to_lower("ΟΔΟΣ"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma ς
    EXPECT_EQ(text::to_lower("Σ"), "σ");
    EXPECT_EQ(text::to_lower("ΣΑ"), "σα");
    EXPECT_EQ(text::to_lower("ДОБРЫЙ"), "добрый");
    EXPECT_EQ(text::to_lower(""), "");
    EXPECT_EQ(text::to_lower("A\xFF"), "a" + R);
}

// Names a file system that folds letter case and normalisation (macOS, Windows) holds as one file fold to
// one key; names it keeps apart do not.
TEST(TextCase, FoldCaseGivesOneKeyToNamesAFoldingFileSystemHoldsAsOne) {
    // The flag says whether both names must share a key. It defaults to true, so just the rows for
    // names kept apart spell it out.
    struct Case {
        std::string name;
        std::string a;
        std::string b;
        bool one = true;
    };
    // The row on mark order needs normalisation before folding. Folding turns U+0345 into a full
    // iota, so if it came first, the accent after it would settle on the iota instead of the
    // alpha. The row with FF and FE needs the raw bytes kept: as U+FFFD both names would get the
    // same key.
    const Case cases[] = {
        {"ASCII letter case", "Force-App/Classes", "force-app/classes"},
        {"a letter beyond ASCII", "\xC3\x84pp", "\xC3\xA4pp"},               // Äpp, äpp
        {"NFD and NFC", "a\xCC\x88pp", "\xC3\xA4pp"},                        // äpp decomposed, composed
        {"NFD upper case and NFC lower case", "A\xCC\x88pp", "\xC3\xA4pp"},  // Äpp decomposed
        {"a layout's name",
         "Account-\xC3\x9C"
         "ber uns",
         "Account-\xC3\xBC"
         "ber uns"},  // Über, über
        {"the Kelvin sign", "\xE2\x84\xAA.cls", "k.cls"},
        {"the Angstrom sign and A with a ring", "\xE2\x84\xAB", "\xC3\xA5"},
        {"sharp s and SS", "STRASSE",
         "stra\xC3\x9F"
         "e"},
        {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        {"a mark whose order NFC fixes", "\xCE\xB1\xCD\x85\xCC\x81", "\xE1\xBE\xB4"},  // α ͅ ́, ᾴ
        {"two letters", "a\xC3\xA4", "b\xC3\xA4", false},
        {"a mark that is no letter case", "\xC3\xA4pp", "app", false},
        {"bytes that are not UTF-8 stay apart", "A\xFF", "a\xFE", false},
        {"bytes that are not UTF-8 stay as they are", "\xC3\x84\xFF", "\xC3\xA4\xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::fold_case(c.a) == text::fold_case(c.b), c.one) << text::fold_case(c.a);
        // Folding a key again keeps it.
        EXPECT_EQ(text::fold_case(text::fold_case(c.a)), text::fold_case(c.a));
    }
    // For plain ASCII the key is the same as simple ASCII lower-casing.
    EXPECT_EQ(text::fold_case("Force-App/Classes"), text::to_ascii_lower("Force-App/Classes"));
    EXPECT_EQ(text::fold_case("A\xFF"), "a\xFF");
    EXPECT_EQ(text::fold_case(""), "");
}

// The composed form keeps letter case and every byte that is not UTF-8; the display of code points tells
// apart what looks the same.
TEST(TextCase, ComposedFormsAndCodePoints) {
    EXPECT_EQ(text::compose("a\xCC\x88pp"), "\xC3\xA4pp");  // äpp decomposed, composed
    EXPECT_EQ(text::compose("A\xCC\x88pp"), "\xC3\x84pp");  // Äpp keeps its case
    EXPECT_EQ(text::compose("\xC3\xA4pp"), "\xC3\xA4pp");
    EXPECT_EQ(text::compose("Force-App"), "Force-App");
    // The stray byte stays where it is, and the text on each side of it is composed on its own.
    EXPECT_EQ(text::compose("a\xCC\x88\xFF"
                            "a\xCC\x88"),
              "\xC3\xA4\xFF\xC3\xA4");
    EXPECT_EQ(text::compose(""), "");
    EXPECT_TRUE(text::differ_only_in_normalisation("a\xCC\x88pp", "\xC3\xA4pp"));
    // Identical texts do not count as differing. The answer is true when the bytes differ but the
    // composed forms match; a difference in letter case, as in the next check, makes it false.
    EXPECT_FALSE(text::differ_only_in_normalisation("\xC3\xA4pp", "\xC3\xA4pp"));
    EXPECT_FALSE(text::differ_only_in_normalisation("A\xCC\x88pp", "\xC3\xA4pp"));

    EXPECT_EQ(text::code_points("a\xCC\x88pp"), "a\\u0308pp");
    EXPECT_EQ(text::code_points("\xC3\xA4pp"), "\\u00E4pp");
    EXPECT_EQ(text::code_points("force-app/main/default"), "force-app/main/default");
    // A backslash in the text is doubled, so it cannot be mistaken for the start of an escape in
    // the output.
    EXPECT_EQ(text::code_points("a\\b"), "a\\\\b");
    // Four hex digits follow a small u and eight a capital U, so the end of an escape is clear
    // whatever comes after it.
    EXPECT_EQ(text::code_points("\xF0\x9F\x98\x80"), "\\U0001F600");
    // A byte that is not UTF-8 is shown as \x with its value, which keeps it distinct from the
    // character U+00FF.
    EXPECT_EQ(text::code_points("x\xFF"), "x\\xFF");
    EXPECT_EQ(text::code_points("a\nb"), "a\\u000Ab");
}

TEST(TextCase, AsciiHelpers) {
    EXPECT_EQ(text::to_ascii_lower("ABC-Éz"), "abc-Éz");
    EXPECT_TRUE(text::equals_ascii_case_insensitive("00Dxx0000001gPL", "00dXX0000001Gpl"));
    // Letters beyond ASCII must match exactly here, although to_lower and fold_case treat these
    // two as the same letter.
    EXPECT_FALSE(text::equals_ascii_case_insensitive("É", "é"));
    // A text does not equal a longer one that it begins.
    EXPECT_FALSE(text::equals_ascii_case_insensitive("ab", "abc"));
}
