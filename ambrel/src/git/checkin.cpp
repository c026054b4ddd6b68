/*
 * Works out which conversion a path gets and applies it to the file's bytes. The parsers turn
 * configured values into enums, `conversion_for` weighs core.autocrlf against the path's
 * attributes, and `to_git` carries the resulting `Conversion` out, line endings first and "$Id$"
 * second. A caller has to look at `not_applied` before it calls `to_git`. Both `to_git` and
 * `keeps_crlf` guess text or binary from the same byte counts, so a working file and its index
 * entry are judged alike. No state is kept between calls.
 */
#include "git/checkin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::git::checkin {
namespace {

// What git counts in a file to guess whether it is text.
struct TextStats {
    std::size_t nul = 0;
    std::size_t lone_cr = 0;
    std::size_t lone_lf = 0;
    std::size_t crlf = 0;
    std::size_t printable = 0;
    std::size_t nonprintable = 0;
};

// Line breaks go into their own counters, neither printable nor unprintable, and a CRLF pair
// counts once: "a\r\nb\r" gives printable 2, crlf 1, lone_cr 1.
TextStats text_stats(std::string_view bytes) {
    TextStats stats;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned, so that the bytes of UTF-8 letters (128 and up) count as printable; as
        // negative chars they would fall below 32 and make the file look binary.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++stats.crlf;
                ++i;
            } else {
                ++stats.lone_cr;
            }
            continue;
        }
        if (c == '\n') {
            ++stats.lone_lf;
        } else if (c == 127) {
            ++stats.nonprintable;
        } else if (c < 32) {
            // Backspace, tab, escape and form feed count as printable.
            if (c == '\b' || c == '\t' || c == 033 || c == 014) {
                ++stats.printable;
            } else {
                if (c == 0) ++stats.nul;
                ++stats.nonprintable;
            }
        } else {
            ++stats.printable;
        }
    }
    // A DOS end-of-file mark at the very end is no sign of a binary file.
    if (!bytes.empty() && bytes.back() == '\032' && stats.nonprintable > 0) --stats.nonprintable;
    return stats;
}

// A lone CR, a NUL, or more than one unprintable byte in 128 makes git take a file for binary.
bool looks_binary(const TextStats& stats) {
    // The shift divides by 128 and rounds down: with 127 printable bytes a single unprintable one
    // already means binary, with 128 one is allowed and with 256 two.
    return stats.lone_cr > 0 || stats.nul > 0 || (stats.printable >> 7) < stats.nonprintable;
}

bool is_utf8_name(std::string_view encoding) {
    return text::equals_ascii_case_insensitive(encoding, "UTF-8") ||
           text::equals_ascii_case_insensitive(encoding, "UTF8");
}

// "$Id: anything but a line break $" becomes "$Id$", as git keeps it.
std::string fold_idents(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (;;) {
        const std::size_t dollar = bytes.find('$');
        if (dollar == std::string_view::npos) break;
        out.append(bytes.substr(0, dollar + 1));
        bytes.remove_prefix(dollar + 1);
        // The opening "$" is already copied. A "$Id$" that is folded already has no colon, so it
        // passes through unchanged.
        if (bytes.size() > 3 && bytes.starts_with("Id:")) {
            const std::size_t end = bytes.find('$', 3);
            if (end == std::string_view::npos) break;
            // Only the "$" has been consumed, so the search goes on inside the skipped text and
            // the "$" that ended it may open an ident of its own: "$Id: a\n$Id: b$" becomes "$Id:
            // a\n$Id$".
            if (bytes.substr(3, end - 3).find('\n') != std::string_view::npos) continue;
            out.append("Id$");
            bytes.remove_prefix(end + 1);
        }
    }
    // What is left holds no "$" to look at, or starts with an "Id:" that no "$" closes; either way
    // it is kept as it is.
    out.append(bytes);
    return out;
}

}  // namespace

AutoCrlf autocrlf_from(std::optional<std::string_view> value) {
    if (!value) return AutoCrlf::False;
    const std::string word = text::to_ascii_lower(*value);
    if (word == "input") return AutoCrlf::Input;
    if (word == "true" || word == "yes" || word == "on") return AutoCrlf::True;
    // A number is judged by its digits, not converted, so its length cannot overflow anything:
    // "00" is False, "10" is True. An empty value is not a number and ends as False.
    if (!word.empty() && std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::ranges::any_of(word, [](char c) { return c != '0'; }) ? AutoCrlf::True : AutoCrlf::False;
    }
    return AutoCrlf::False;
}

CoreEol core_eol_from(std::optional<std::string_view> value) {
    if (!value) return CoreEol::Unset;
    const std::string word = text::to_ascii_lower(*value);
    if (word == "lf") return CoreEol::Lf;
    if (word == "crlf") return CoreEol::Crlf;
    if (word == "native") return CoreEol::Native;
    return CoreEol::Unset;
}

SafeCrlf safecrlf_from(std::optional<std::string_view> value) {
    if (!value) return SafeCrlf::Warn;
    if (text::to_ascii_lower(*value) == "warn") return SafeCrlf::Warn;
    // The boolean words are shared with core.autocrlf, and only True counts here: "on" and "1"
    // give True, "no" and "0" give False.
    return autocrlf_from(value) == AutoCrlf::True ? SafeCrlf::True : SafeCrlf::False;
}

Conversion conversion_for(const Attributes& attributes, AutoCrlf autocrlf,
                          const std::set<std::string, std::less<>>& filters) {
    Conversion conversion;
    // The three reserved words are states, not driver names. A filter the configuration gives
    // nothing to run for does not stop the conversion; the path goes on to the rules below.
    const bool from_filter = attributes.filter != kAttributeSet && attributes.filter != kAttributeUnset &&
                             attributes.filter != kAttributeUnspecified && filters.contains(attributes.filter);
    if (from_filter) {
        conversion.not_applied = fmt::format("clean filter \"{}\"", attributes.filter);
        return conversion;
    }
    if (attributes.encoding != kAttributeUnspecified && !attributes.encoding.empty() &&
        !is_utf8_name(attributes.encoding)) {
        conversion.not_applied = fmt::format("working-tree-encoding {}", attributes.encoding);
        return conversion;
    }
    conversion.ident = attributes.ident == kAttributeSet;
    // What the attributes say of line endings; "text" first, the older "crlf" where "text" says nothing.
    enum class Said : std::uint8_t { Nothing, Binary, Text, Auto };
    const auto said_by = [](const std::string& value) {
        if (value == kAttributeSet || value == "input") return Said::Text;
        if (value == kAttributeUnset) return Said::Binary;
        if (value == "auto") return Said::Auto;
        return Said::Nothing;
    };
    // Each source is asked only while the ones before it said nothing, so "text=auto" with
    // "eol=lf" stays Auto and an unset "text" stays Binary whatever "crlf" says.
    Said said = said_by(attributes.text);
    if (said == Said::Nothing) said = said_by(attributes.crlf);
    // An "eol" of lf or crlf makes a file text unless it is binary or guessed.
    if (said == Said::Nothing && (attributes.eol == "lf" || attributes.eol == "crlf")) said = Said::Text;
    switch (said) {
        case Said::Binary: conversion.line_endings = LineEndings::Kept; break;
        case Said::Text: conversion.line_endings = LineEndings::Text; break;
        case Said::Auto: conversion.line_endings = LineEndings::Auto; break;
        case Said::Nothing:
            // True and Input differ only at checkout; on the way in both mean a guess.
            conversion.line_endings = autocrlf == AutoCrlf::False ? LineEndings::Kept : LineEndings::Auto;
            break;
    }
    return conversion;
}

Conversion stored_conversion(const Attributes& attributes, AutoCrlf autocrlf,
                             const std::set<std::string, std::less<>>& filters) {
    // The encoding is cleared on a copy, so the filter, ident and line ending rules stay those of
    // `conversion_for` and cannot drift apart from it.
    Attributes decoded = attributes;
    decoded.encoding = std::string(kAttributeUnspecified);
    return conversion_for(decoded, autocrlf, filters);
}

// Has to follow the same precedence as `conversion_for` (text, crlf, eol, core.autocrlf), or it
// would name a cause that did not decide; a change to one needs the other changed too.
std::string line_endings_by(const Attributes& attributes, AutoCrlf autocrlf) {
    const auto said = [](std::string_view name, const std::string& value) -> std::string {
        if (value == kAttributeSet) return std::string(name);
        if (value == kAttributeUnset) return {};
        return fmt::format("{}={}", name, value);
    };
    for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"text", attributes.text},
                                      std::pair<std::string_view, const std::string&>{"crlf", attributes.crlf}}) {
        // Unset settles the matter: the line endings are kept, so neither the later attributes nor
        // core.autocrlf may be named.
        if (value == kAttributeUnset) return {};
        if (value == kAttributeSet || value == "input" || value == "auto") return said(name, value);
    }
    if (attributes.eol == "lf" || attributes.eol == "crlf") return said("eol", attributes.eol);
    switch (autocrlf) {
        case AutoCrlf::True: return "core.autocrlf=true";
        case AutoCrlf::Input: return "core.autocrlf=input";
        case AutoCrlf::False: break;
    }
    return {};
}

std::string to_git(std::string bytes, const Conversion& conversion, const std::function<bool()>& index_keeps_crlf) {
    support::require(!conversion.not_applied, "a conversion that is not applied here is never asked for");
    if (conversion.line_endings != LineEndings::Kept && !bytes.empty()) {
        const TextStats stats = text_stats(bytes);
        // Without a CRLF pair there is nothing to convert, and neither the guess nor the index is
        // needed.
        bool convert = stats.crlf > 0;
        if (convert && conversion.line_endings == LineEndings::Auto) {
            // The index is asked last, once the file is known to hold CRLF and to look like text.
            // An empty function counts as an index that keeps no CRLF.
            convert = !looks_binary(stats) && !(index_keeps_crlf && index_keeps_crlf());
        }
        if (convert) {
            // A guessed text file holds no lone CR: every CR goes. A file said to be text keeps a CR that
            // no LF follows.
            std::string out;
            // Each pair loses one byte, so this is the exact size: "a\r\nb\r\n" has 6 bytes and 2
            // pairs and becomes 4.
            out.reserve(bytes.size() - stats.crlf);
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                // Only the CR directly before the LF goes: in a file said to be text, "\r\r\n"
                // becomes "\r\n".
                if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
                out += bytes[i];
            }
            bytes = std::move(out);
        }
    }
    // Does not depend on the line endings: a file whose endings are kept, or that looks binary, is
    // folded too.
    if (conversion.ident) bytes = fold_idents(bytes);
    return bytes;
}

bool keeps_crlf(std::string_view blob) {
    // Spares blobs without any CR the count over all their bytes.
    if (blob.find('\r') == std::string_view::npos) return false;
    const TextStats stats = text_stats(blob);
    return !looks_binary(stats) && stats.crlf > 0;
}

}  // namespace ambrel::git::checkin
