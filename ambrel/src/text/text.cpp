/*
 * Validates, decodes, measures, cuts, trims, normalises and case-folds UTF-8 text whose bytes may
 * be ill-formed. The walks over characters rest on decode_unchecked, which reports a length of at
 * least 1 even for a broken sequence, so they advance on bad input too; ascii_run lets several of
 * them skip plain ASCII quickly. ICU does the lower casing, folding and normalisation, and the
 * strings handed to it are made well-formed or split into well-formed runs first. An ICU failure
 * there surfaces as a ProgrammingError. Views returned by the cutting and trimming functions point
 * into the caller's bytes and must not outlive them.
 */
#include "text/text.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>

#include "support/programming_error.hpp"

namespace ambrel::text {

namespace {

inline unsigned char byte_at(std::string_view s, std::size_t i) noexcept { return static_cast<unsigned char>(s[i]); }

// Decodes at `i` (i < s.size()) following Unicode table 3-7; an ill-formed sequence reports the
// length of its maximal subpart.
inline DecodedChar decode_unchecked(std::string_view s, std::size_t i) noexcept {
    const unsigned char b0 = byte_at(s, i);
    if (b0 < 0x80) return {b0, 1, true};
    int need = 0;
    // The range allowed for the next byte. Some lead bytes narrow it for the second byte, and the
    // loop widens it again for the later ones.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to
    // the last branch, as do stray continuation bytes and F5 to FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacementCharacter, 1, false};
    }
    std::size_t n = 1;
    for (int k = 0; k < need; ++k) {
        if (i + n >= s.size()) return {kReplacementCharacter, n, false};
        const unsigned char b = byte_at(s, i + n);
        // n counts the bytes accepted so far and leaves out the offending one, so the caller
        // resumes on it. For E2 82 41 the length is 2, and 41 is then decoded as the letter A.
        if (b < lo || b > hi) return {kReplacementCharacter, n, false};
        cp = (cp << 6) | (b & 0x3F);
        ++n;
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, n, true};
}

// Length of the run of ASCII bytes starting at `i`.
inline std::size_t ascii_run(std::string_view s, std::size_t i) noexcept {
    std::size_t j = i;
    const std::size_t n = s.size();
    while (j + 8 <= n) {
        std::uint64_t word;
        // The copy avoids an unaligned read.
        std::memcpy(&word, s.data() + j, 8);
        // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
        // When one is set, the byte loop below finds its exact position.
        if (word & 0x8080808080808080ULL) break;
        j += 8;
    }
    while (j < n && byte_at(s, j) < 0x80) ++j;
    return j - i;
}

// Calls f(decoded, byte offset) for every character; stops early when f returns false.
template <class F>
void for_each_char(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        DecodedChar d = decode_unchecked(s, i);
        // A false result ends the walk, which lets the searching callers stop at the first match.
        if (!f(d, i)) return;
        i += d.length;
    }
}

// Copies the text lossily and maps each valid character through `map`: map(c, out) appends what
// replaces c.
template <class Map>
std::string transform_lossy(std::string_view s, Map&& map) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        DecodedChar d = decode_unchecked(s, i);
        // The map never sees an ill-formed sequence; each is replaced as a whole by one
        // replacement character.
        if (!d.valid) {
            out.append(kReplacementUtf8);
        } else {
            map(d.value, s.substr(i, d.length), out);
        }
        i += d.length;
    }
    return out;
}

}  // namespace

std::string Utf8Error::message() const {
    return "invalid UTF-8 sequence of " + std::to_string(length) + (length == 1 ? " byte" : " bytes") +
           " at byte offset " + std::to_string(offset);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        i += ascii_run(bytes, i);
        if (i >= bytes.size()) break;
        DecodedChar d = decode_unchecked(bytes, i);
        // i still stands at the start of the bad sequence, so the error carries its offset in the
        // whole input and not in the current run.
        if (!d.valid) return std::unexpected(Utf8Error{i, d.length});
        i += d.length;
    }
    return {};
}

bool is_valid_utf8(std::string_view bytes) noexcept { return validate_utf8(bytes).has_value(); }

DecodedChar decode_at(std::string_view bytes, std::size_t offset) {
    support::require(offset < bytes.size(), "text::decode_at: offset beyond the end of the text");
    return decode_unchecked(bytes, offset);
}

DecodedChar decode_before(std::string_view bytes, std::size_t end) {
    support::require(end > 0 && end <= bytes.size(), "text::decode_before: end outside the text");
    const unsigned char last = byte_at(bytes, end - 1);
    if (last < 0x80) return {last, 1, true};
    // Step back over at most 3 continuation bytes to a lead byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (byte_at(bytes, start) & 0xC0) == 0x80) --start;
    // Decoding forward from the presumed lead byte checks the whole character. For C3 A9 with end
    // 2, start becomes 0 and the decoded length 2 reaches end exactly.
    const DecodedChar d = decode_unchecked(bytes, start);
    if (d.valid && start + d.length == end) return d;
    // When no valid character ends exactly at end, only the last byte is given up. A truncated E2
    // 82 is therefore one bad sequence of length 2 going forward, but two of length 1 going
    // backward.
    return {kReplacementCharacter, 1, false};
}

std::string decode_lossy(std::string_view bytes) {
    auto first = validate_utf8(bytes);
    // Valid text is copied in one go; otherwise the prefix already proved valid is copied below
    // without being decoded again.
    if (first) return std::string(bytes);
    std::string out;
    // The margin is only a hint: a bad sequence of one byte grows to the three bytes of U+FFFD, so
    // the result can be longer than the input.
    out.reserve(bytes.size() + 16);
    std::size_t i = first.error().offset;
    out.append(bytes.substr(0, i));
    while (i < bytes.size()) {
        std::size_t run = ascii_run(bytes, i);
        out.append(bytes.substr(i, run));
        i += run;
        if (i >= bytes.size()) break;
        DecodedChar d = decode_unchecked(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            out.append(kReplacementUtf8);
        }
        i += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps whatever is
    // appended well-formed.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC, for example, splits into 2, 02 and 2C and is written as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(char32_t value) {
    std::string out;
    append_utf8(out, value);
    return out;
}

// ---------------------------------------------------------------------------------------------

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = ascii_run(text, i);
        count += run;
        i += run;
        if (i >= text.size()) break;
        // An ill-formed sequence counts as one character, which matches the single replacement
        // character decode_lossy writes for it.
        i += decode_unchecked(text, i).length;
        ++count;
    }
    return count;
}

// Returns the full size when the text has no more than count characters, so callers can compare
// the result with size() to see whether anything was cut.
std::size_t byte_length_of_first_chars(std::string_view text, std::size_t count) noexcept {
    std::size_t i = 0;
    std::size_t taken = 0;
    while (i < text.size() && taken < count) {
        const unsigned char b = byte_at(text, i);
        if (b < 0x80) {
            ++i;
        } else {
            i += decode_unchecked(text, i).length;
        }
        ++taken;
    }
    return i;
}

bool has_more_chars_than(std::string_view text, std::size_t limit) noexcept {
    // Every character takes at least one byte and at most four.
    if (text.size() <= limit) return false;
    // Settles long texts without a walk. With 40 bytes and a limit of 9, 40 / 4 is 10, so there
    // are at least 10 characters and the answer is true.
    if (limit < text.size() / 4) return true;
    return byte_length_of_first_chars(text, limit) < text.size();
}

bool is_char_boundary(std::string_view text, std::size_t offset) noexcept {
    // The end of the text is a boundary; an offset past it is not.
    if (offset >= text.size()) return offset == text.size();
    // Only the byte at the offset is looked at, so a stray continuation byte is reported as no
    // boundary even where decoding would start on it.
    return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

std::string_view first_chars(std::string_view text, std::size_t count) noexcept {
    // A character takes at least one byte, so a text of count bytes or fewer fits whole and needs
    // no walk.
    if (text.size() <= count) return text;
    return text.substr(0, byte_length_of_first_chars(text, count));
}

// The ellipsis comes on top of the count characters kept, whereas shorten_within gives up one
// character for it. With 3, "abcdef" keeps "abc" here and "ab" there.
std::string shorten_with_ellipsis(std::string_view text, std::size_t count) {
    const std::size_t cut = byte_length_of_first_chars(text, count);
    if (cut >= text.size()) return std::string(text);
    std::string out;
    out.reserve(cut + kEllipsis.size());
    out.append(text.substr(0, cut));
    out.append(kEllipsis);
    return out;
}

std::string shorten_within(std::string_view text, std::size_t limit) {
    if (!has_more_chars_than(text, limit)) return std::string(text);
    // Must come before the subtraction below, where a limit of 0 would wrap to the largest size
    // and keep the whole text.
    if (limit == 0) return {};
    std::string out(text.substr(0, byte_length_of_first_chars(text, limit - 1)));
    out.append(kEllipsis);
    return out;
}

// ---------------------------------------------------------------------------------------------

bool is_white_space(char32_t c) noexcept {
    // The tests go up through the code points, so each early return relies on the ones before it.
    // Among controls up to U+001F, only tab to carriage return (09 to 0D) count.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
    if (c < 0x2000) return false;
    // Covers U+2000 to U+200A. The zero-width space U+200B comes right after and is not white
    // space here.
    if (c <= 0x200A) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        DecodedChar d = decode_unchecked(text, i);
        // An ill-formed sequence ends the trimming and stays in the result.
        if (!d.valid || !is_white_space(d.value)) break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        // decode_before throws when end is 0 or beyond the text, which would terminate the program
        // from this noexcept function. The loop condition and the shrinking end rule both out.
        const DecodedChar d = decode_before(text, end);
        if (!d.valid || !is_white_space(d.value)) break;
        end -= d.length;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::string_view trim_ascii(std::string_view text) noexcept {
    constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(kAsciiSpace);
    // Covers empty and all-space text. Going on would call substr with npos, which throws inside a
    // noexcept function.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

bool is_blank(std::string_view text) noexcept { return trim_start(text).empty(); }

bool contains_white_space(std::string_view text) noexcept {
    bool found = false;
    for_each_char(text, [&](const DecodedChar& d, std::size_t) {
        if (d.valid && is_white_space(d.value)) found = true;
        // Stops the walk once a match is found; ill-formed sequences count as no match.
        return !found;
    });
    return found;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        DecodedChar d = decode_unchecked(text, i);
        if (d.valid && is_white_space(d.value)) {
            // A run of white space is only remembered here and written before the next kept
            // character. Leading white space is dropped because out is still empty, and trailing
            // white space because nothing follows: "  a \t b " becomes "a b".
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            if (d.valid) {
                out.append(text.substr(i, d.length));
            } else {
                out.append(kReplacementUtf8);
            }
        }
        i += d.length;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool contains_control(std::string_view text) noexcept {
    bool found = false;
    for_each_char(text, [&](const DecodedChar& d, std::size_t) {
        if (d.valid && is_control(d.value)) found = true;
        return !found;
    });
    return found;
}

std::string replace_control_characters(std::string_view text) {
    return transform_lossy(text, [](char32_t c, std::string_view bytes, std::string& out) {
        if (is_control(c)) {
            // Each control character gets its own space, so the character count is kept: a
            // carriage return and line feed become two spaces.
            out.push_back(' ');
        } else {
            out.append(bytes);
        }
    });
}

std::string remove_control_characters(std::string_view text) {
    return transform_lossy(text, [](char32_t c, std::string_view bytes, std::string& out) {
        // Nothing takes the place of a removed character, so "a", line feed, "b" becomes "ab";
        // replace_control_characters keeps such words apart.
        if (!is_control(c)) out.append(bytes);
    });
}

// ---------------------------------------------------------------------------------------------

bool is_alphabetic(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The bound is checked before the cast because UChar32 is signed and a huge value would turn
    // negative.
    return c <= 0x10FFFF && u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) noexcept {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c > 0x10FFFF) return false;
    if (u_isUAlphabetic(static_cast<UChar32>(c))) return true;
    const auto category = u_charType(static_cast<UChar32>(c));
    // Letter-like and other numbers count as well as decimal digits, so U+00BD, the one-half sign,
    // is alphanumeric.
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// ---------------------------------------------------------------------------------------------

std::string to_lower(std::string_view text) {
    if (ascii_run(text, 0) == text.size()) return to_ascii_lower(text);
    // Ill-formed sequences become replacement characters here, unlike in fold_case and compose,
    // which keep the original bytes.
    const std::string valid = decode_lossy(text);
    std::string out;
    out.reserve(valid.size());
    // The sink appends straight to out, so the result is in place when the ICU call returns.
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr,
                              status);
    support::require(U_SUCCESS(status), std::string("text::to_lower: ICU failed: ") + u_errorName(status));
    return out;
}

namespace {

// NFC of valid UTF-8 text.
std::string nfc(std::string_view valid) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted. The status is checked before the
    // pointer is used.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    support::require(U_SUCCESS(status), std::string("text: ICU's NFC failed: ") + u_errorName(status));
    std::string out;
    out.reserve(valid.size());
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr,
                              status);
    support::require(U_SUCCESS(status), std::string("text: ICU's NFC failed: ") + u_errorName(status));
    return out;
}

// NFC, full default case folding, NFC again: folding may leave a sequence that composes (or reorders)
// otherwise than its source did.
std::string fold_valid(std::string_view valid) {
    const std::string composed = nfc(valid);
    std::string folded;
    folded.reserve(composed.size());
    icu::StringByteSink<std::string> sink(&folded);
    UErrorCode status = U_ZERO_ERROR;
    // Full folding can lengthen the text, as U+00DF becomes "ss", so the reserved size is no
    // limit.
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                           icu::StringPiece(composed.data(), static_cast<int32_t>(composed.size())), sink, nullptr,
                           status);
    support::require(U_SUCCESS(status), std::string("text::fold_case: ICU failed: ") + u_errorName(status));
    return nfc(folded);
}

// `valid_run` applied to each run of well-formed UTF-8 between the ill-formed sequences, which are kept as
// they are.
template <typename Function>
std::string each_valid_run(std::string_view text, Function&& valid_run) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const DecodedChar decoded = decode_unchecked(text, i);
        if (decoded.valid) {
            i += decoded.length;
            continue;
        }
        // The run may be empty, as between two adjacent bad sequences, so the function passed must
        // accept empty text. Runs are handled separately, so nothing composes across broken bytes.
        out += valid_run(text.substr(start, i - start));
        out.append(text.substr(i, decoded.length));
        i += decoded.length;
        start = i;
    }
    // When the text ends in a bad sequence, start equals the size and substr gives an empty run
    // instead of throwing.
    out += valid_run(text.substr(start));
    return out;
}

}  // namespace

std::string fold_case(std::string_view text) {
    // For pure ASCII, folding is the same as lower casing and normalisation changes nothing, so
    // ICU is not needed.
    if (ascii_run(text, 0) == text.size()) return to_ascii_lower(text);
    // Because broken bytes are kept, texts that differ only in those bytes do not fold to the same
    // result.
    return each_valid_run(text, fold_valid);
}

std::string compose(std::string_view text) {
    if (ascii_run(text, 0) == text.size()) return std::string(text);
    return each_valid_run(text, nfc);
}

// Identical texts give false. "é" as C3 A9 and as 65 CC 81 differ in bytes but compose alike, so
// that pair gives true.
bool differ_only_in_normalisation(std::string_view a, std::string_view b) { return a != b && compose(a) == compose(b); }

std::string code_points(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80 && !is_control(byte)) {
            // Doubling the backslash keeps a literal backslash in the text distinct from the
            // escapes written below.
            if (text[i] == '\\') out += '\\';
            out += text[i++];
            continue;
        }
        const DecodedChar decoded = decode_unchecked(text, i);
        if (!decoded.valid) {
            // Broken bytes are shown one by one in the \x form, which sets them apart from decoded
            // characters.
            for (std::size_t k = 0; k < decoded.length; ++k) {
                out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + k]));
            }
        } else if (decoded.value > 0xFFFF) {
            out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(decoded.value));
        } else {
            out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(decoded.value));
        }
        i += decoded.length;
    }
    return out;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only A to Z change. Bytes of multi-byte characters are all 0x80 or more, so UTF-8 passes
        // through intact, whatever the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) noexcept {
    // ASCII case never changes the length, so unequal sizes settle the answer; the check also
    // keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace ambrel::text
