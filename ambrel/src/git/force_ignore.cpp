#include "git/force_ignore.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "diagnostics/sanitize.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

// The CLI's own exclusions, in its order, ahead of every project's lines.
constexpr std::array<std::string_view, 11> kDefaultPatterns{
    "**/*.dup",
    "**/.*",
    "!.sf",
    "**/.sf/**",
    "!**/.sf/orgs",
    "!**/.sf/orgs/**",
    "**/.sf/orgs/*/**",
    "!**/.sf/orgs/*/remoteMetadata",
    "!**/.sf/orgs/*/remoteMetadata/**",
    "**/package2-descriptor.json",
    "**/package2-manifest.json",
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The white space of JavaScript's "\s" beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 20> kWideSpaces{
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF", "\x0B"};
// What the matcher's expressions put in place of "?", "*" and "**": one character, any characters and
// any folders within a path segment.
constexpr std::string_view kOneCharacter = "[^/]";
constexpr std::string_view kEscapedSlash = "\\/";
constexpr std::string_view kEscapedStar = "\\*";
constexpr std::string_view kEscapedGlobstar = "\\/\\*\\*";
constexpr std::string_view kAnyFoldersPrefix = "^(?:.*\\/)?";
constexpr std::string_view kAnyLevel = "(?:^|\\/)";
constexpr std::string_view kFoldersBetween = "(?:\\/[^\\/]+)*";
constexpr std::string_view kEverythingInside = "\\/.+";
constexpr std::string_view kAnyInSegment = "[^\\/]*";
constexpr std::string_view kEndOfName = "(?=$|\\/$)";
// The same end without a lookahead, which RE2 lacks: the expressions are only searched for, so
// consuming what the lookahead looked at finds the same paths.
constexpr std::string_view kEndOfNameForRe2 = "(?:$|\\/$)";
// RE2 has no empty character class; this one matches nothing, as JavaScript's "[]" does.
constexpr std::string_view kNothing = "[^\\x00-\\x{10FFFF}]";
constexpr std::string_view kAnything = "(?s:.)";
constexpr std::string_view kRegexMetacharacters = "\\$.|*+(){^";
constexpr std::string_view kUnescapableAfterThreeBackslashes = "$.|*+(){^";
// Why a .forceignore that is there cannot be read.
constexpr std::string_view kNotUtf8Reason = "it is not UTF-8 text";
constexpr std::string_view kTooLargeReason = "it is larger than 10 MB";
constexpr std::string_view kNotARegularFileReason = "it is not a regular file";
// What stands before the reason in the reader's sentence about a file it could not read.
constexpr std::string_view kCannotBeReadWords = " cannot be read: ";
// The branch, the file's repository path, the line.
constexpr std::string_view kUnreadableLineSentence =
    "{}'s {} has a line the Salesforce CLI cannot read ({}); it then excludes nothing.";
// Escapes that mean the same in a JavaScript expression and in RE2.
constexpr std::string_view kKnownEscapes = "dDwWsSbBntrfvx";
// RE2 keeps a compiled set's automaton within this budget; a set that outgrows it is matched rule by rule.
constexpr std::int64_t kSetMemoryBudget = std::int64_t{32} << 20;
// The largest quantifier bound JavaScript keeps: a larger number reads as this one, and as an upper
// bound it means no bound at all.
constexpr std::uint64_t kLargestQuantifierBound = 2'147'483'647;
// The largest count RE2 repeats; an upper bound beyond it is read as no bound (a path repeating one
// character that often is no path of a project).
constexpr std::uint64_t kMostRe2Repeats = 1'000;

// The length of the JavaScript white-space character at `at`, 0 when none starts there.
std::size_t space_at(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 1;
    const std::string_view rest = text.substr(at);
    for (const std::string_view space : kWideSpaces) {
        if (rest.starts_with(space)) return space.size();
    }
    return 0;
}

bool only_spaces(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = space_at(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// Lines of a .forceignore that are patterns: not empty or blank, not a comment, and not ending in a
// single backslash.
bool is_pattern(std::string_view line) {
    if (line.empty() || only_spaces(line) || line.front() == '#') return false;
    if (line.ends_with('\\') && (line.size() == 1 || line[line.size() - 2] != '\\')) return false;
    return true;
}

// Trailing white space goes unless a backslash keeps one blank of it.
std::string without_trailing_spaces(std::string text) {
    std::size_t run = std::string::npos;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = space_at(text, at);
        if (length == 0) {
            run = std::string::npos;
            ++at;
            continue;
        }
        if (run == std::string::npos) run = at;
        at += length;
    }
    if (run == std::string::npos) return text;
    std::size_t backslashes = 0;
    while (backslashes < run && text[run - 1 - backslashes] == '\\') ++backslashes;
    const bool kept = backslashes % 2 == 1;
    text.erase(run - (kept ? 1 : 0));
    if (kept) text += ' ';
    return text;
}

// Backslashes before a white-space character: an odd last one makes it a blank, and the character
// becomes a blank either way.
std::string with_escaped_spaces(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '\\') {
            out += text[at++];
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && text[end] == '\\') ++end;
        const std::size_t run = end - at;
        const std::size_t space = end < text.size() ? space_at(text, end) : 0;
        if (space == 0) {
            out.append(run, '\\');
            at = end;
            continue;
        }
        out.append(run - run % 2, '\\');
        out += ' ';
        at = end + space;
    }
    return out;
}

std::string escaped_metacharacters(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (kRegexMetacharacters.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string replaced_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    for (const char c : text) {
        if (c == from) {
            out += to;
        } else {
            out += c;
        }
    }
    return out;
}

// How many "\*" follow one another from `at`.
std::size_t escaped_stars_at(std::string_view text, std::size_t at) {
    std::size_t count = 0;
    while (text.substr(at + 2 * count).starts_with(kEscapedStar)) ++count;
    return count;
}

// "/**" between folders or at the end.
std::string with_globstars(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with(kEscapedGlobstar)) {
            const std::size_t end = at + kEscapedGlobstar.size();
            if (end == text.size()) {
                out += kEverythingInside;
                at = end;
                continue;
            }
            if (text.substr(end).starts_with(kEscapedSlash)) {
                out += kFoldersBetween;
                at = end;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

// Runs of "*" that something follows, each at the start or after a character that is no backslash,
// become one "any characters within the segment".
std::string with_inner_wildcards(std::string_view text) {
    std::string out;
    std::size_t position = 0;
    const std::size_t size = text.size();
    // The longest run of `count` stars from `at` that leaves a character after it; 0 when none does.
    const auto run_before_more = [&](std::size_t at) {
        std::size_t count = escaped_stars_at(text, at);
        while (count > 0 && at + 2 * count >= size) --count;
        return count;
    };
    while (position < size) {
        std::size_t start = position;
        std::size_t prefix_end = 0;
        std::size_t run_end = 0;
        bool found = false;
        for (; start < size && !found; ++start) {
            if (start == 0) {
                if (const std::size_t count = run_before_more(0); count > 0) {
                    prefix_end = 0;
                    run_end = 2 * count;
                    found = true;
                    break;
                }
            }
            if (text[start] == '\\') continue;
            std::size_t stop = start;
            while (stop < size && text[stop] != '\\') ++stop;
            if (const std::size_t count = stop < size ? run_before_more(stop) : 0; count > 0) {
                prefix_end = stop;
                run_end = stop + 2 * count;
                found = true;
                break;
            }
        }
        if (!found) break;
        out.append(text.substr(position, prefix_end - position));
        out += kAnyInSegment;
        position = run_end;
    }
    out.append(text.substr(position));
    return out;
}

// Three backslashes before a metacharacter become one.
std::string with_unescaped_metacharacters(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with("\\\\\\") && at + 3 < text.size() &&
            kUnescapableAfterThreeBackslashes.find(text[at + 3]) != std::string_view::npos) {
            out += '\\';
            at += 3;
            continue;
        }
        out += text[at++];
    }
    return out;
}

std::string with_halved_backslashes(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '\\') {
            out += '\\';
            at += 2;
            continue;
        }
        out += text[at++];
    }
    return out;
}

// A range written from a higher to a lower character is dropped.
std::string sanitized_range(std::string_view range) {
    const auto in_span = [](char c) { return c >= '0' && c <= 'z'; };
    std::string out;
    for (std::size_t at = 0; at < range.size();) {
        if (at + 2 < range.size() && in_span(range[at]) && range[at + 1] == '-' && in_span(range[at + 2])) {
            if (range[at] <= range[at + 2]) out.append(range.substr(at, 3));
            at += 3;
            continue;
        }
        out += range[at++];
    }
    return out;
}

// Bracket expressions: "[...]" stays a character class, an escaped "[" a literal one, and an unclosed
// or oddly escaped one matches nothing.
std::string with_ranges(std::string_view text) {
    std::string out;
    const std::size_t size = text.size();
    for (std::size_t at = 0; at < size;) {
        bool escaped = false;
        std::size_t bracket = 0;
        if (text[at] == '\\' && at + 1 < size && text[at + 1] == '[') {
            escaped = true;
            bracket = at + 1;
        } else if (text[at] == '[') {
            bracket = at;
        } else {
            out += text[at++];
            continue;
        }
        // The shortest range after which only backslashes stand before the closing "]" or the end.
        bool matched = false;
        for (std::size_t end = bracket + 1; end <= size; ++end) {
            if (end > bracket + 1 && (text[end - 1] == ']' || text[end - 1] == '/')) break;
            std::size_t after = end;
            while (after < size && text[after] == '\\') ++after;
            if (after != size && text[after] != ']') continue;
            const std::string_view range = text.substr(bracket + 1, end - bracket - 1);
            const std::size_t backslashes = after - end;
            const bool closed = after < size;
            if (escaped) {
                out += "\\[";
                out.append(range);
                out.append(backslashes - backslashes % 2, '\\');
                if (closed) out += ']';
            } else if (closed && backslashes % 2 == 0) {
                out += '[';
                out += sanitized_range(range);
                out.append(backslashes, '\\');
                out += ']';
            } else {
                out += "[]";
            }
            at = closed ? after + 1 : size;
            matched = true;
            break;
        }
        if (!matched) out += text[at++];
    }
    return out;
}

// A braced quantifier of an expression: its lower bound and its upper one (none: no bound), each
// number read as JavaScript reads it, and where it ends.
struct BracedQuantifier {
    std::uint64_t low = 0;
    std::optional<std::uint64_t> high;
    std::size_t end = 0;

    bool out_of_order() const { return high && *high < low; }
};

// "{n}", "{n,}" or "{n,m}" at `at` (a "{"); none for a "{" that JavaScript takes as itself. A number of
// 2^31 or more reads as 2^31-1, and an upper bound of 2^31-1 means no bound, as in the CLI's Node.js.
template <typename Units>
std::optional<BracedQuantifier> braced_quantifier_at(const Units& units, std::size_t at) {
    std::size_t k = at + 1;
    const auto number = [&](std::uint64_t& value) {
        const std::size_t first = k;
        value = 0;
        while (k < units.size() && units[k] >= '0' && units[k] <= '9') {
            value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(units[k] - '0'),
                                            kLargestQuantifierBound);
            ++k;
        }
        return k > first;
    };
    BracedQuantifier quantifier;
    if (!number(quantifier.low)) return std::nullopt;
    if (k < units.size() && units[k] == ',') {
        ++k;
        std::uint64_t high = 0;
        if (number(high) && high < kLargestQuantifierBound) quantifier.high = high;
    } else if (quantifier.low < kLargestQuantifierBound) {
        quantifier.high = quantifier.low;
    }
    if (k >= units.size() || units[k] != '}') return std::nullopt;
    quantifier.end = k + 1;
    return quantifier;
}

// The quantifier as RE2 writes it.
std::string re2_quantifier(const BracedQuantifier& quantifier) {
    if (!quantifier.high || *quantifier.high > kMostRe2Repeats) return fmt::format("{{{},}}", quantifier.low);
    return fmt::format("{{{},{}}}", quantifier.low, *quantifier.high);
}

// Appends what RE2 should read for the JavaScript escape at `at` (a backslash and what follows);
// false for one RE2 cannot say the same way. JavaScript takes an unknown escape as the character
// itself (a character beyond ASCII too), and "\b" in a class as a backspace.
bool append_escape(std::string& out, std::string_view source, std::size_t at, bool in_class) {
    if (at + 1 >= source.size()) return false;
    const auto next = static_cast<unsigned char>(source[at + 1]);
    const char c = static_cast<char>(next);
    if (next >= 0x80) {
        out += c;
        return true;
    }
    if (in_class && c == 'b') {
        out += "\\x08";
        return true;
    }
    if (kKnownEscapes.find(c) != std::string_view::npos || std::isalnum(next) == 0) {
        out += '\\';
        out += c;
        return true;
    }
    if (std::isdigit(next) != 0 || c == 'u' || c == 'c') return false;
    out += c;
    return true;
}

// What RE2 should make of the matcher's JavaScript expression: the same language, written without
// lookaheads and with character classes RE2 reads as JavaScript does. None for a source JavaScript
// would refuse.
std::optional<std::string> for_re2(std::string_view source) {
    std::string out;
    for (std::size_t at = 0; at < source.size();) {
        if (source.substr(at).starts_with(kEndOfName)) {
            out += kEndOfNameForRe2;
            at += kEndOfName.size();
            continue;
        }
        const char c = source[at];
        if (c == '\\') {
            if (!append_escape(out, source, at, false)) return std::nullopt;
            at += 2;
            continue;
        }
        if (c == ']' || c == '}') {
            out += '\\';
            out += c;
            ++at;
            continue;
        }
        if (c == '{') {
            if (const auto quantifier = braced_quantifier_at(source, at)) {
                out += re2_quantifier(*quantifier);
                at = quantifier->end;
            } else {
                out += "\\{";
                ++at;
            }
            continue;
        }
        if (c != '[') {
            out += c;
            ++at;
            continue;
        }
        std::size_t inside = at + 1;
        const bool negated = inside < source.size() && source[inside] == '^';
        if (negated) ++inside;
        if (inside < source.size() && source[inside] == ']') {
            out += negated ? kAnything : kNothing;
            at = inside + 1;
            continue;
        }
        std::string members;
        bool closed = false;
        std::size_t scan = inside;
        while (scan < source.size()) {
            const char member = source[scan];
            if (member == ']') {
                closed = true;
                break;
            }
            if (member == '\\') {
                if (!append_escape(members, source, scan, true)) return std::nullopt;
                scan += 2;
                continue;
            }
            if (member == '[') {
                members += "\\[";
            } else {
                members += member;
            }
            ++scan;
        }
        if (!closed) return std::nullopt;
        out += '[';
        if (negated) out += '^';
        out += members;
        out += ']';
        at = scan + 1;
    }
    return out;
}

// The UTF-16 code units of UTF-8 text, as JavaScript sees a string (a byte that starts no valid
// sequence stands for itself).
std::u16string utf16_units(std::string_view bytes) {
    std::u16string units;
    for (std::size_t at = 0; at < bytes.size();) {
        const text::DecodedChar decoded = text::decode_at(bytes, at);
        if (!decoded.valid) {
            units.push_back(static_cast<unsigned char>(bytes[at]));
            ++at;
            continue;
        }
        std::uint32_t code = decoded.value;
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        at += decoded.length;
    }
    return units;
}

bool is_ascii_letter(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char16_t c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char16_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// How JavaScript reads a pattern without the Unicode flag (the web browsers' grammar, which names the
// errors below and takes every other odd construct literally): an unterminated class, a range written
// backwards, an unbalanced or unknown group, a quantifier with nothing to repeat or with its numbers out
// of order, a backslash at the end, a bad group name or a reference to none.
class JavaScriptPattern {
public:
    explicit JavaScriptPattern(std::u16string_view units) : u_(units) {}

    bool accepted() {
        named_ = has_group_names();
        enum class Group : std::uint8_t { Plain, Lookahead, Lookbehind };
        std::vector<Group> open;
        // Whether the term just read may take a quantifier.
        bool quantifiable = false;
        while (at_ < u_.size()) {
            const char16_t c = u_[at_];
            switch (c) {
                case '\\': {
                    auto assertion = escape();
                    if (!assertion) return false;
                    quantifiable = !*assertion;
                    break;
                }
                case '[':
                    if (!character_class()) return false;
                    quantifiable = true;
                    break;
                case '(': {
                    ++at_;
                    Group group = Group::Plain;
                    if (peek(0) == '?') {
                        if (peek(1) == ':') {
                            at_ += 2;
                        } else if (peek(1) == '=' || peek(1) == '!') {
                            group = Group::Lookahead;
                            at_ += 2;
                        } else if (peek(1) == '<' && (peek(2) == '=' || peek(2) == '!')) {
                            group = Group::Lookbehind;
                            at_ += 3;
                        } else if (peek(1) == '<') {
                            at_ += 2;
                            auto name = group_name();
                            if (!name || !names_.insert(*name).second) return false;
                        } else {
                            return false;
                        }
                    }
                    open.push_back(group);
                    quantifiable = false;
                    break;
                }
                case ')':
                    if (open.empty()) return false;
                    quantifiable = open.back() != Group::Lookbehind;
                    open.pop_back();
                    ++at_;
                    break;
                case '|':
                case '^':
                case '$':
                    ++at_;
                    quantifiable = false;
                    break;
                case '*':
                case '+':
                case '?':
                    if (!quantifiable) return false;
                    ++at_;
                    if (peek(0) == '?') ++at_;
                    quantifiable = false;
                    break;
                case '{': {
                    const auto braced = braced_quantifier_at(u_, at_);
                    if (!braced) {
                        ++at_;
                        quantifiable = true;
                        break;
                    }
                    if (braced->out_of_order() || !quantifiable) return false;
                    at_ = braced->end;
                    if (peek(0) == '?') ++at_;
                    quantifiable = false;
                    break;
                }
                default: ++at_; quantifiable = true;
            }
        }
        if (!open.empty()) return false;
        return std::ranges::all_of(references_, [this](const std::u16string& name) { return names_.contains(name); });
    }

private:
    char16_t peek(std::size_t ahead) const { return at_ + ahead < u_.size() ? u_[at_ + ahead] : char16_t{0}; }
    bool has(std::size_t ahead) const { return at_ + ahead < u_.size(); }

    // Whether a "(?<name>" group stands anywhere outside a class: "\k" then means a reference.
    bool has_group_names() const {
        bool in_class = false;
        for (std::size_t k = 0; k < u_.size(); ++k) {
            if (u_[k] == '\\') {
                ++k;
            } else if (in_class) {
                in_class = u_[k] != ']';
            } else if (u_[k] == '[') {
                in_class = true;
            } else if (u_[k] == '(' && k + 3 < u_.size() && u_[k + 1] == '?' && u_[k + 2] == '<' && u_[k + 3] != '=' &&
                       u_[k + 3] != '!') {
                return true;
            }
        }
        return false;
    }

    // A group name and its closing ">" (ASCII identifier characters, "$", "_" and any non-ASCII unit).
    std::optional<std::u16string> group_name() {
        std::u16string name;
        while (has(0) && peek(0) != '>') {
            const char16_t c = peek(0);
            const bool start = is_ascii_letter(c) || c == '$' || c == '_' || c >= 0x80;
            if (!start && !(is_ascii_digit(c) && !name.empty())) return std::nullopt;
            name.push_back(c);
            ++at_;
        }
        if (!has(0) || name.empty()) return std::nullopt;
        ++at_;
        return name;
    }

    // An escape outside a class; whether it is an assertion ("\b", "\B"), or none when it is refused.
    std::optional<bool> escape() {
        if (!has(1)) return std::nullopt;
        const char16_t c = peek(1);
        if (c == 'b' || c == 'B') {
            at_ += 2;
            return true;
        }
        if (c == 'k' && named_) {
            at_ += 2;
            if (peek(0) != '<') return std::nullopt;
            ++at_;
            auto name = group_name();
            if (!name) return std::nullopt;
            references_.push_back(std::move(*name));
            return false;
        }
        if (c == 'c' && !is_ascii_letter(peek(2))) {
            // A lone backslash, then "c" read as itself.
            ++at_;
            return false;
        }
        at_ += c == 'c' ? 3 : 2;
        return false;
    }

    // One member of a class: its code unit, or none for a class escape ("\d", ...). Refused: a
    // backslash at the end.
    struct ClassAtom {
        bool refused = false;
        std::optional<std::uint32_t> unit;
    };

    ClassAtom class_atom() {
        const char16_t c = peek(0);
        if (c != '\\') {
            ++at_;
            return {false, c};
        }
        if (!has(1)) return {true, std::nullopt};
        const char16_t e = peek(1);
        switch (e) {
            case 'd':
            case 'D':
            case 's':
            case 'S':
            case 'w':
            case 'W': at_ += 2; return {false, std::nullopt};
            case 'b': at_ += 2; return {false, 0x08};
            case 'f': at_ += 2; return {false, 0x0C};
            case 'n': at_ += 2; return {false, 0x0A};
            case 'r': at_ += 2; return {false, 0x0D};
            case 't': at_ += 2; return {false, 0x09};
            case 'v': at_ += 2; return {false, 0x0B};
            case 'c': {
                const char16_t control = peek(2);
                if (is_ascii_letter(control) || is_ascii_digit(control) || control == '_') {
                    at_ += 3;
                    return {false, static_cast<std::uint32_t>(control % 32)};
                }
                ++at_;
                return {false, '\\'};
            }
            case 'x':
                if (is_hex_digit(peek(2)) && is_hex_digit(peek(3))) {
                    const std::uint32_t value = hex(at_ + 2, 2);
                    at_ += 4;
                    return {false, value};
                }
                at_ += 2;
                return {false, 'x'};
            case 'u':
                if (is_hex_digit(peek(2)) && is_hex_digit(peek(3)) && is_hex_digit(peek(4)) && is_hex_digit(peek(5))) {
                    const std::uint32_t value = hex(at_ + 2, 4);
                    at_ += 6;
                    return {false, value};
                }
                at_ += 2;
                return {false, 'u'};
            default: break;
        }
        if (e >= '0' && e <= '7') {
            // A legacy octal escape of up to three digits, at most 0377.
            std::uint32_t value = 0;
            std::size_t k = at_ + 1;
            for (std::size_t digits = 0; digits < 3 && k < u_.size() && u_[k] >= '0' && u_[k] <= '7'; ++digits, ++k) {
                const std::uint32_t next = value * 8 + (u_[k] - '0');
                if (next > 0377) break;
                value = next;
            }
            at_ = k;
            return {false, value};
        }
        at_ += 2;
        return {false, e};
    }

    std::uint32_t hex(std::size_t from, std::size_t digits) const {
        std::uint32_t value = 0;
        for (std::size_t k = from; k < from + digits; ++k) {
            const char16_t c = u_[k];
            value = value * 16 + static_cast<std::uint32_t>(is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return value;
    }

    bool character_class() {
        ++at_;
        if (peek(0) == '^') ++at_;
        for (;;) {
            if (!has(0)) return false;
            if (peek(0) == ']') {
                ++at_;
                return true;
            }
            const ClassAtom from = class_atom();
            if (from.refused) return false;
            if (peek(0) != '-' || !has(1) || peek(1) == ']') continue;
            ++at_;
            const ClassAtom to = class_atom();
            if (to.refused) return false;
            // A range with a class escape at either end is a union; only two characters are ordered.
            if (from.unit && to.unit && *from.unit > *to.unit) return false;
        }
    }

    std::u16string_view u_;
    std::size_t at_ = 0;
    bool named_ = false;
    std::set<std::u16string> names_;
    std::vector<std::u16string> references_;
};

// Whether a path is one the matcher accepts at all: not empty and relative ("./x", "../x", "/x" and
// names made of dots are refused, and refused paths are never excluded).
bool is_judged(std::string_view path) {
    if (path.empty()) return false;
    const std::size_t dots = path.find_first_not_of('.');
    if (dots == std::string_view::npos) return false;
    return path[dots] != '/';
}

}  // namespace

struct ForceIgnore::Rules {
    re2::RE2::Options options;
    // Whether each rule, in file order, re-includes what it matches, and its expression.
    std::vector<bool> negative;
    std::vector<std::string> expressions;
    // The rules as one set, matched in one pass.
    std::unique_ptr<re2::RE2::Set> set;
    // The rules one by one, compiled on first need: when the set outgrows its memory budget.
    std::once_flag each_compiled;
    std::vector<std::unique_ptr<re2::RE2>> each;
    // The first line whose expression JavaScript refuses: the CLI then drops the whole file.
    std::optional<std::string> unreadable_line;

    const std::vector<std::unique_ptr<re2::RE2>>& one_by_one() {
        std::call_once(each_compiled, [this] {
            for (const std::string& expression : expressions) {
                each.push_back(std::make_unique<re2::RE2>(expression, options));
            }
        });
        return each;
    }
};

std::optional<std::string> ForceIgnore::expression_source(std::string_view line) {
    if (!is_pattern(line)) return std::nullopt;
    std::string_view pattern = line;
    if (pattern.starts_with('!')) pattern.remove_prefix(1);
    std::string text(pattern);
    if (text.starts_with("\\!") || text.starts_with("\\#")) text.erase(0, 1);
    // Whether a slash stands anywhere but at the end of the pattern as written.
    const std::size_t slash = text.find('/');
    const bool anchored = slash != std::string::npos && slash + 1 < text.size();
    std::string source = text;
    if (source.starts_with(kByteOrderMark)) source.erase(0, kByteOrderMark.size());
    source = without_trailing_spaces(std::move(source));
    source = with_escaped_spaces(source);
    source = escaped_metacharacters(source);
    source = replaced_all(source, '?', kOneCharacter);
    if (source.starts_with('/')) source.replace(0, 1, "^");
    source = replaced_all(source, '/', kEscapedSlash);
    {
        std::size_t carets = 0;
        while (carets < source.size() && source[carets] == '^') ++carets;
        if (source.substr(carets).starts_with("\\*\\*\\/")) source.replace(0, carets + 6, kAnyFoldersPrefix);
    }
    if (!source.empty() && source.front() != '^') source.insert(0, anchored ? "^" : kAnyLevel);
    source = with_globstars(source);
    source = with_inner_wildcards(source);
    source = with_unescaped_metacharacters(source);
    source = with_halved_backslashes(source);
    source = with_ranges(source);
    if (!source.empty() && source.back() != '*') {
        if (source.back() == '/') {
            source += '$';
        } else {
            source += kEndOfName;
        }
    }
    if (source.ends_with(kEscapedStar)) {
        const std::size_t star = source.size() - kEscapedStar.size();
        std::string_view before;
        if (star >= 1 && source[star - 1] == '^') {
            before = "^";
        } else if (star >= 2 && std::string_view(source).substr(star - 2, 2) == kEscapedSlash) {
            before = kEscapedSlash;
        }
        source.erase(star - before.size());
        if (before.empty()) {
            source += kOneCharacter;
            source += '*';
        } else {
            source += before;
            source += kOneCharacter;
            source += '+';
        }
        source += kEndOfName;
    }
    return source;
}

namespace {

// The reason a .forceignore that is there cannot be read, or none for a failure that is not the file's
// own (a git run that failed, timed out or was cancelled).
std::optional<std::string> unreadable_reason(const GitError& error, std::string_view path, std::string_view branch) {
    if (error == GitError::not_utf8_text(path, branch)) return std::string(kNotUtf8Reason);
    if (error == GitError::document_too_large(path, branch)) return std::string(kTooLargeReason);
    if (error.kind() == GitError::Kind::UnsafePath) return std::string(kNotARegularFileReason);
    if (error.kind() != GitError::Kind::UnreadableDocument) return std::nullopt;
    // "{path} in {branch} cannot be read: {reason}." gives its reason.
    const std::string_view message = error.message();
    const std::size_t colon = message.find(kCannotBeReadWords);
    std::string reason = colon == std::string_view::npos
                             ? std::string(message)
                             : std::string(message.substr(colon + kCannotBeReadWords.size()));
    while (reason.ends_with('.')) reason.pop_back();
    return reason;
}

// The folder holding `folder` ("" above a top-level one).
std::string_view parent_folder(std::string_view folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
}

std::string file_in(std::string_view folder) {
    return folder.empty() ? std::string(kForceIgnoreFile) : fmt::format("{}/{}", folder, kForceIgnoreFile);
}

}  // namespace

ForceIgnore::FileReader ForceIgnore::folded_reader(FileReader read, FolderLister names_in,
                                                   std::function<void(const std::string& path)> found) {
    return [read = std::move(read), names_in = std::move(names_in),
            found = std::move(found)](const std::string& path) -> std::expected<std::string, GitError> {
        auto text = read(path);
        if (text || text.error().kind() != GitError::Kind::FileNotFound) return text;
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        auto names = names_in(folder);
        if (!names) return std::unexpected(std::move(names.error()));
        std::ranges::sort(*names);
        const std::string folded = text::fold_case(name);
        const auto other = std::ranges::find_if(*names, [&](const std::string& candidate) {
            return candidate != name && text::fold_case(candidate) == folded;
        });
        if (other == names->end()) return text;
        const std::string spelled = folder.empty() ? *other : fmt::format("{}/{}", folder, *other);
        if (found) found(spelled);
        return read(spelled);
    };
}

ForceIgnore ForceIgnore::defaults() { return from_text({}); }

ForceIgnore ForceIgnore::from_text(std::string_view text) {
    ForceIgnore ignore;
    ignore.scopes_.push_back(Scope{{}, {}, compile(text), 0});
    ignore.places_ = 1;
    return ignore;
}

std::expected<ForceIgnore, GitError> ForceIgnore::from_file(const std::expected<std::string, GitError>& file,
                                                            BranchSide side, std::string_view branch) {
    if (file) return from_text(*file);
    const GitError& error = file.error();
    if (error.kind() == GitError::Kind::FileNotFound) return ForceIgnore();
    auto reason = unreadable_reason(error, kForceIgnoreFile, branch);
    if (!reason) return std::unexpected(error);
    return std::unexpected(GitError::unreadable_force_ignore(side, branch, *reason));
}

std::vector<std::string> ForceIgnore::candidate_files(const std::vector<std::string>& package_directories) {
    std::set<std::string> files;
    for (const std::string& directory : package_directories) {
        std::string_view folder = directory;
        for (;;) {
            files.insert(file_in(folder));
            if (folder.empty()) break;
            folder = parent_folder(folder);
        }
    }
    return {files.begin(), files.end()};
}

std::expected<ForceIgnore, GitError> ForceIgnore::for_project(const std::vector<std::string>& package_directories,
                                                              const FileReader& read, BranchSide side,
                                                              std::string_view branch) {
    // Each file is read once, whichever package directories take it; null: no file there.
    std::map<std::string, std::shared_ptr<Rules>, std::less<>> files;
    const auto rules_in = [&](const std::string& file) -> std::expected<std::shared_ptr<Rules>, GitError> {
        if (const auto known = files.find(file); known != files.end()) return known->second;
        auto text = read(file);
        std::shared_ptr<Rules> rules;
        // A link where a folder on the way must be (a package directory that is a link) holds no file that
        // git keeps: there is no .forceignore there, as a branch read at its commit says too.
        const bool link_on_the_way = !text && text.error().kind() == GitError::Kind::UnsafePath &&
                                     text.error() != GitError::not_a_regular_file(file) &&
                                     text.error().message().starts_with(kNotARegularFileSentence);
        if (text) {
            rules = compile(*text);
        } else if (text.error().kind() != GitError::Kind::FileNotFound && !link_on_the_way) {
            auto reason = unreadable_reason(text.error(), file, branch);
            if (!reason) return std::unexpected(text.error());
            return std::unexpected(GitError::unreadable_force_ignore(side, branch, *reason));
        }
        files.emplace(file, rules);
        return rules;
    };
    ForceIgnore ignore;
    std::map<const Rules*, std::size_t> places;
    const auto add_scope = [&](std::string directory, std::string_view folder, std::shared_ptr<Rules> rules) {
        std::size_t place = 0;
        if (rules) place = places.try_emplace(rules.get(), places.size()).first->second;
        ignore.scopes_.push_back(Scope{std::move(directory), std::string(folder), std::move(rules), place});
    };
    for (const std::string& directory : package_directories) {
        std::string_view folder = directory;
        std::shared_ptr<Rules> nearest;
        for (;;) {
            auto rules = rules_in(file_in(folder));
            if (!rules) return std::unexpected(std::move(rules.error()));
            if (*rules || folder.empty()) {
                nearest = std::move(*rules);
                break;
            }
            folder = parent_folder(folder);
        }
        const std::string_view base = nearest ? folder : std::string_view();
        add_scope(directory, base, std::move(nearest));
    }
    auto root = rules_in(file_in({}));
    if (!root) return std::unexpected(std::move(root.error()));
    add_scope({}, {}, std::move(*root));
    ignore.places_ = places.size();
    return ignore;
}

bool ForceIgnore::javascript_accepts(std::string_view source) {
    return JavaScriptPattern(utf16_units(source)).accepted();
}

std::shared_ptr<ForceIgnore::Rules> ForceIgnore::compile(std::string_view text) {
    std::vector<std::string_view> lines(kDefaultPatterns.begin(), kDefaultPatterns.end());
    // The CLI appends the file after a line break, so an empty file adds one empty line.
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    auto rules = std::make_shared<Rules>();
    rules->options.set_case_sensitive(false);
    rules->options.set_log_errors(false);
    rules->options.set_max_mem(kSetMemoryBudget);
    auto set = std::make_unique<re2::RE2::Set>(rules->options, re2::RE2::UNANCHORED);
    for (const std::string_view line : lines) {
        auto source = expression_source(line);
        if (!source) continue;
        if (!javascript_accepts(*source)) {
            // The CLI's matcher throws on the first such line, and the CLI then reads no rule of the file.
            rules->unreadable_line = std::string(line);
            rules->negative.clear();
            rules->expressions.clear();
            return rules;
        }
        auto expression = for_re2(*source);
        // An expression RE2 refuses is left out of the set, which numbers the rules it takes in order.
        if (!expression || set->Add(*expression, nullptr) < 0) continue;
        rules->negative.push_back(line.starts_with('!'));
        rules->expressions.push_back(std::move(*expression));
    }
    if (set->Compile()) rules->set = std::move(set);
    return rules;
}

bool ForceIgnore::last_rule_excludes(Rules& rules, std::string_view path) {
    if (rules.set) {
        re2::RE2::Set::ErrorInfo error;
        // Most paths match no rule: one pass tells, without gathering which rules matched.
        if (!rules.set->Match(path, nullptr, &error)) {
            if (error.kind == re2::RE2::Set::kNoError) return false;
        } else {
            std::vector<int> matched;
            if (rules.set->Match(path, &matched, &error)) {
                const int last = *std::ranges::max_element(matched);
                return !rules.negative[static_cast<std::size_t>(last)];
            }
            if (error.kind == re2::RE2::Set::kNoError) return false;
        }
    }
    const auto& each = rules.one_by_one();
    for (std::size_t k = each.size(); k-- > 0;) {
        if (re2::RE2::PartialMatch(path, *each[k])) return !rules.negative[k];
    }
    return false;
}

bool ForceIgnore::denies(std::string_view path) const {
    FolderVerdicts folders;
    return denies(path, folders);
}

bool ForceIgnore::denies(std::string_view path, FolderVerdicts& folders) const {
    if (scopes_.empty()) return false;
    if (folders.rules.size() < places_) folders.rules.resize(places_);
    // The CLI reads each package directory on its own: a path below nested ones is part of the project
    // when any of those readings keeps it.
    bool held = false;
    for (std::size_t k = 0; k + 1 < scopes_.size(); ++k) {
        const std::string& directory = scopes_[k].directory;
        if (path.size() <= directory.size() || !path.starts_with(directory) || path[directory.size()] != '/') {
            continue;
        }
        held = true;
        if (!scope_denies(scopes_[k], path, folders)) return false;
    }
    return held || scope_denies(scopes_.back(), path, folders);
}

bool ForceIgnore::scope_denies(const Scope& scope, std::string_view path, FolderVerdicts& folders) {
    if (!scope.rules || scope.rules->unreadable_line) return false;
    if (!scope.base.empty()) path.remove_prefix(scope.base.size() + 1);
    return denies_relative(*scope.rules, path, folders.rules[scope.place]);
}

bool ForceIgnore::denies_relative(Rules& rules, std::string_view path, FolderVerdicts::OfRules& folders) {
    if (!is_judged(path)) return false;
    // A folder is remembered only once every folder above it was judged not excluded, so a file whose
    // own folder was judged needs no other folder judged.
    const std::size_t last_slash = path.rfind('/');
    const std::string_view parent = path.substr(0, last_slash == std::string_view::npos ? 0 : last_slash + 1);
    if (!parent.empty() && parent == folders.open_folder) return last_rule_excludes(rules, path);
    if (!parent.empty()) {
        const auto judged = folders.judged.find(parent);
        if (judged != folders.judged.end()) {
            if (judged->second) return true;
            folders.open_folder.assign(parent);
            return last_rule_excludes(rules, path);
        }
    }
    // Each folder on the way is judged first: a file below an excluded folder is excluded.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        const std::string_view folder = path.substr(0, slash + 1);
        auto found = folders.judged.find(folder);
        if (found == folders.judged.end()) {
            found = folders.judged.emplace(std::string(folder), last_rule_excludes(rules, folder)).first;
        }
        if (found->second) return true;
    }
    folders.open_folder.assign(parent);
    return last_rule_excludes(rules, path);
}

std::vector<std::string> ForceIgnore::warnings(std::string_view branch) const {
    std::vector<std::string> out;
    std::set<const Rules*> named;
    for (const Scope& scope : scopes_) {
        if (!scope.rules || !scope.rules->unreadable_line || !named.insert(scope.rules.get()).second) continue;
        out.push_back(fmt::format(fmt::runtime(kUnreadableLineSentence),
                                  diagnostics::sanitize::replace_control_characters(branch),
                                  diagnostics::sanitize::replace_control_characters(file_in(scope.base)),
                                  diagnostics::sanitize::replace_control_characters(*scope.rules->unreadable_line)));
    }
    return out;
}

}  // namespace ambrel::git
