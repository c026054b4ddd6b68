#pragma once

// What git stores for a file of the working tree: the conversion "git add" makes on the way in, as far
// as git makes it by itself, so that a working tree is compared as git would commit it. Line endings
// follow the "text", "eol" and "crlf" attributes and core.autocrlf (CRLF becomes LF where the file is
// text, or is guessed to be text and the index does not keep CRLF for it); the "ident" attribute folds
// "$Id: ... $" to "$Id$". A clean filter, which is a command the repository names, is never run, and a
// working-tree-encoding other than UTF-8 is never applied: such a file is not convertible here, and its
// conversion says what git would apply instead.
//
// Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ambrel::git::checkin {

// The values "git check-attr" prints for an attribute that is set, unset or not mentioned.
inline constexpr std::string_view kAttributeSet = "set";
inline constexpr std::string_view kAttributeUnset = "unset";
inline constexpr std::string_view kAttributeUnspecified = "unspecified";

// The attributes of one path that decide its conversion, as "git check-attr" prints them.
struct Attributes {
    std::string text{kAttributeUnspecified};
    std::string crlf{kAttributeUnspecified};
    std::string eol{kAttributeUnspecified};
    std::string ident{kAttributeUnspecified};
    std::string filter{kAttributeUnspecified};
    std::string encoding{kAttributeUnspecified};
};

// The attribute names in the order `Attributes` holds them, as "git check-attr" is asked for them.
inline constexpr std::string_view kAttributeNames[] = {"text",  "crlf",   "eol",
                                                       "ident", "filter", "working-tree-encoding"};

// core.autocrlf.
enum class AutoCrlf : std::uint8_t { False, True, Input };

// core.eol: the line ending git checks a text file out with when neither an attribute nor core.autocrlf
// says; native is LF here.
enum class CoreEol : std::uint8_t { Unset, Lf, Crlf, Native };

// core.safecrlf: whether "git add" warns about (Warn, git's default), refuses (True) or ignores (False) line
// endings that a checkout would not give back as they were added.
enum class SafeCrlf : std::uint8_t { False, Warn, True };

// How line endings are taken in: kept as they are, CRLF made LF (text), or CRLF made LF when the file is
// guessed to be text and its index entry keeps no CRLF (auto).
enum class LineEndings : std::uint8_t { Kept, Text, Auto };

struct Conversion {
    LineEndings line_endings = LineEndings::Kept;
    bool ident = false;
    // What git would apply that is not applied here ("clean filter \"lfs\"", "working-tree-encoding
    // UTF-16"); none when the conversion is whole.
    std::optional<std::string> not_applied;

    friend bool operator==(const Conversion&, const Conversion&) = default;
};

// core.autocrlf from its configured value (none: not configured; a key given without a value reads
// "true"): a boolean as git reads one, or "input".
AutoCrlf autocrlf_from(std::optional<std::string_view> value);
// core.eol and core.safecrlf from their configured values, as git reads them (none: not configured).
CoreEol core_eol_from(std::optional<std::string_view> value);
SafeCrlf safecrlf_from(std::optional<std::string_view> value);

// The conversion of a path with these attributes; `filters` names the filter drivers the configuration
// gives a clean command, a process command or the "required" flag.
Conversion conversion_for(const Attributes& attributes, AutoCrlf autocrlf,
                          const std::set<std::string, std::less<>>& filters);

// The conversion of bytes that already are text as git stores it (a deploy's files): line endings and
// "$Id$" as for `conversion_for`, whatever working-tree-encoding says (the bytes are UTF-8, as git stores
// them after decoding, so nothing is decoded again); a clean filter is still named, not applied.
Conversion stored_conversion(const Attributes& attributes, AutoCrlf autocrlf,
                             const std::set<std::string, std::less<>>& filters);

// What makes git convert the line endings of a path with these attributes: the attribute as
// .gitattributes would say it ("text", "text=auto", "crlf=input", "eol=lf") or the setting
// ("core.autocrlf=true", "core.autocrlf=input"); empty when nothing does.
std::string line_endings_by(const Attributes& attributes, AutoCrlf autocrlf);

// What git stores for `bytes` converted so (a conversion with `not_applied` is a programming error).
// `index_keeps_crlf` is asked only for guessed line endings of a file holding CRLF: whether the path's
// index entry holds CRLF line endings as text, which git then leaves alone.
std::string to_git(std::string bytes, const Conversion& conversion, const std::function<bool()>& index_keeps_crlf);

// Whether a blob holds CRLF line endings and is text, as git judges the index entry of a file whose line
// endings it guesses.
bool keeps_crlf(std::string_view blob);

}  // namespace ambrel::git::checkin
