/*
 * Turns JSON text into Boost.JSON values, reads typed members out of them and writes values back
 * as text. A parse goes through parse_bounded, which runs Boost's basic_parser with Handler: the
 * callbacks count values, note one watched member and push finished pieces on a value_stack, from
 * which the document is released. For a text refused that way, skim_member scans for a single
 * top-level member and hands just small tokens to parse. The as_ and get_ readers answer none on a
 * mismatch, while the read_ ones say what was found. Both writers recurse over a value into one
 * Writer, whose finish must be the last call on it.
 */
#include "json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>

#include "json/bounded_parse.hpp"
#include "text/text.hpp"

namespace ambrel::json {

// ---------------------------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------------------------

namespace {

// The four whitespace bytes JSON allows between tokens; std::isspace would also accept vertical
// tab and form feed, and depends on the locale.
bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string reason_for(const boost::system::error_code& ec) {
    namespace e = boost::json;
    if (ec == e::error::syntax) return "syntax error";
    if (ec == e::error::extra_data) return "trailing characters";
    if (ec == e::error::incomplete) return "unexpected end of input";
    if (ec == e::error::exponent_overflow) return "exponent too large";
    if (ec == e::error::too_deep) return "nesting too deep";
    if (ec == e::error::illegal_leading_surrogate || ec == e::error::illegal_trailing_surrogate)
        return "invalid surrogate escape in string";
    if (ec == e::error::expected_hex_digit) return "invalid unicode escape";
    if (ec == e::error::expected_utf16_escape) return "invalid surrogate escape in string";
    if (ec == e::error::object_too_large || ec == e::error::array_too_large || ec == e::error::key_too_large ||
        ec == e::error::string_too_large)
        return "value too large";
    // Codes without a wording of their own keep Boost's message.
    return ec.message();
}

// 1-based line and column (in characters) of a byte offset.
void locate(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
    line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // The start of the line never passes the offset or the text's end, so substr cannot throw.
    // Counting characters, not bytes, keeps the column right after non-ASCII text.
    column = text::count_chars(text.substr(line_start, offset - line_start)) + 1;
}

// Locating scans the text from its start up to the offset, a cost paid just once, when a parse is
// refused.
ParseError make_error(std::string_view text, std::size_t offset, std::string reason) {
    ParseError error;
    error.reason = std::move(reason);
    error.offset = offset;
    locate(text, offset, error.line, error.column);
    return error;
}

// Boost reports some faults with a generic code; name the common ones precisely from the input.
std::string refine_reason(std::string_view text, std::size_t offset, const boost::system::error_code& ec) {
    // An offset at the text's end has no byte to look at and goes straight to the general wording.
    if (ec == boost::json::error::syntax && offset < text.size()) {
        // Boost names these faults only "syntax error"; the byte at fault tells them apart.
        const auto b = static_cast<unsigned char>(text[offset]);
        // The order of the tests matters: a raw newline right after a backslash is reported as a
        // control character, not as an invalid escape.
        if (b < 0x20) return "unexpected control character";
        if (b >= 0x80 && !text::decode_at(text, offset).valid) return "invalid UTF-8";
        if (offset > 0 && text[offset - 1] == '\\') return "invalid escape";
    }
    return reason_for(ec);
}

}  // namespace

std::string ParseError::message() const {
    return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// The handler of Boost's own `parser`, except for doubles: Boost 1.81 rounds some decimal texts to a
// neighbouring double (1000000000000000.5 reads as 1e15), so each double is read again, correctly
// rounded, from its text with std::from_chars. Objects come from value_stack::push_object, which
// keeps the last value of a duplicate name at the first one's position.
struct Handler {
    // basic_parser requires these four limits of its handler and refuses a longer container, key
    // or string itself, with the "too large" errors that reason_for words.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    Handler() = default;
    // The stack starts in the caller's buffer and grows beyond it only when that is full.
    Handler(unsigned char* stack_buffer, std::size_t stack_size) : st({}, stack_buffer, stack_size) {}

    // Finished values wait here until their container ends: push_array(n) takes the top n values
    // and push_object(n) the top n members, and each leaves one value in their place.
    boost::json::value_stack st;
    // Earlier parts of a number split across input buffers (not used with one whole buffer, kept for
    // correctness).
    std::string number_parts;

    // The bound on values and the watched member of the caller's options.
    std::size_t max_values = std::numeric_limits<std::size_t>::max();
    // Owned by the caller and written during the parse, so it must outlive it; null turns every
    // watching step off.
    WatchedMember* watched = nullptr;
    // Values counted so far, containers and member names included.
    std::size_t values = 0;
    // Tells a refusal by the bound apart from a fault in the text, which the error code alone
    // would not do.
    bool too_many_values = false;
    // Nesting of the value being read: 0 outside the document, 1 directly inside the top-level
    // object or array.
    std::size_t depth = 0;
    // The decoded name read so far, collected just for names directly inside the top-level object
    // while a member is watched.
    std::string key_parts;
    // The last key read directly inside the top-level object was the watched name, and its value has
    // not begun yet.
    bool at_watched = false;
    // The watched string's earlier parts; on_string adds the last one and empties it.
    std::string string_parts;
    // Set between the first part of a string and its end, so that a string delivered in several
    // parts counts once; key_counted does the same for names.
    bool string_counted = false;
    bool key_counted = false;

    // Counts one more value; refuses it, before anything is built for it, once the bound is passed.
    bool count_value(error_code& ec) {
        // With a bound of 3, "[1,2,3]" counts the array, 1 and 2 as three values and is refused at
        // the 3, the fourth. The default bound is the largest size_t, which no text in memory can
        // pass.
        if (++values <= max_values) return true;
        too_many_values = true;
        // Any error code stops the parser; this one carries no meaning of its own, so
        // parse_bounded must look at too_many_values before it looks at the code.
        ec = boost::json::error::exception;
        return false;
    }
    // The watched member's value begins here when the key before it was the watched name.
    bool takes_watched_value() {
        // The flag is cleared whether or not it applied, so the first value after the watched name
        // uses it up and no later value can be taken for the member's. Each callback that
        // completes or opens a value must therefore ask exactly once.
        const bool takes = at_watched && depth == 1;
        at_watched = false;
        return takes;
    }
    void watch_scalar(Value value, std::string_view number_text = {}) {
        // Assigning both fields together keeps them in step for duplicate names: {"id":7,"id":"a"}
        // first leaves 7 with the text "7", then "a" with an empty number text.
        watched->value = std::move(value);
        watched->number_text.assign(number_text);
    }
    bool begin_container(error_code& ec) {
        // Counting comes first, so a refused container changes neither the watched member nor the
        // depth.
        if (!count_value(ec)) return false;
        // A container is kept in the document only; the scalar seen before it no longer counts.
        if (watched != nullptr && takes_watched_value()) {
            watched->value.reset();
            watched->number_text.clear();
        }
        // Raised after the watched check, which needs the depth the container itself stands at. In
        // {"id":[1]} the array is taken at depth 1, and the 1 inside it is read at depth 2 and
        // ignored.
        ++depth;
        return true;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code& ec) { return begin_container(ec); }
    bool on_object_end(std::size_t n, error_code&) {
        --depth;
        // The n members and their names are already on the stack, pushed by the callbacks since
        // the object began; they are replaced by the finished object.
        st.push_object(n);
        return true;
    }
    bool on_array_begin(error_code& ec) { return begin_container(ec); }
    bool on_array_end(std::size_t n, error_code&) {
        --depth;
        st.push_array(n);
        return true;
    }
    // A member's name is counted as a value: an object of one repeated name would otherwise hold
    // twice the values the bound allows.
    bool on_key_part(string_view s, std::size_t, error_code& ec) {
        // Because names count, {"a":1} uses three values: the object, the name and the number.
        if (!key_counted && !count_value(ec)) return false;
        key_counted = true;
        if (watched != nullptr && depth == 1) key_parts.append(s.data(), s.size());
        st.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code& ec) {
        // A name in parts was counted at its first part.
        if (!key_counted && !count_value(ec)) return false;
        // Reset for the next name; left set, that name would go uncounted.
        key_counted = false;
        if (watched != nullptr && depth == 1) {
            key_parts.append(s.data(), s.size());
            // Assigned for every name at this level, so a different name also withdraws a match
            // that came before it. The parser passes names with their escapes decoded, so an
            // escaped spelling of the watched name matches too.
            at_watched = key_parts == watched->name;
            key_parts.clear();
        }
        st.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code& ec) {
        if (!string_counted && !count_value(ec)) return false;
        string_counted = true;
        // The watched flag is only looked at here, not used up: on_string still needs it to
        // recognise the end of the same value.
        if (watched != nullptr && at_watched && depth == 1) string_parts.append(s.data(), s.size());
        st.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) {
        // A string in parts was counted at its first part.
        if (!string_counted && !count_value(ec)) return false;
        string_counted = false;
        // The copy for the watched member is made from the joined parts, apart from the push
        // below, so it stays with the caller even when a later fault discards the document.
        if (watched != nullptr && takes_watched_value()) {
            string_parts.append(s.data(), s.size());
            watch_scalar(Value(boost::json::string_view(string_parts.data(), string_parts.size())));
        }
        string_parts.clear();
        st.push_string(s);
        return true;
    }
    // Not counted here: a number is counted once, by the callback that ends it.
    bool on_number_part(string_view s, error_code&) {
        number_parts.append(s.data(), s.size());
        return true;
    }
    // The whole source text of a number, its earlier parts included.
    std::string_view number_text(string_view s) {
        // Without earlier parts the view points straight at the parser's input and nothing is
        // copied. Otherwise s is appended to the parts, so this may be called once per number, and
        // the view must be used before number_parts is cleared.
        if (number_parts.empty()) return std::string_view(s.data(), s.size());
        number_parts.append(s.data(), s.size());
        return number_parts;
    }
    bool on_int64(std::int64_t i, string_view s, error_code& ec) {
        if (!count_value(ec)) return false;
        // The source text is kept beside the value because the value alone does not say how the
        // number was spelled.
        if (watched != nullptr && takes_watched_value()) watch_scalar(Value(i), number_text(s));
        number_parts.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view s, error_code& ec) {
        if (!count_value(ec)) return false;
        if (watched != nullptr && takes_watched_value()) watch_scalar(Value(u), number_text(s));
        number_parts.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, string_view s, error_code& ec) {
        if (!count_value(ec)) return false;
        const std::string_view number = number_text(s);
        double exact = 0;
        auto [end, from_chars_ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
        // Out of range (beyond the double range, or below the smallest subnormal): keep Boost's
        // infinity or zero.
        if (from_chars_ec == std::errc() && end == number.data() + number.size()) d = exact;
        // Must come before number_parts is cleared, since the view may point into it.
        if (watched != nullptr && takes_watched_value()) watch_scalar(Value(d), number);
        number_parts.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code& ec) {
        if (!count_value(ec)) return false;
        if (watched != nullptr && takes_watched_value()) watch_scalar(Value(b));
        st.push_bool(b);
        return true;
    }
    bool on_null(error_code& ec) {
        if (!count_value(ec)) return false;
        if (watched != nullptr && takes_watched_value()) watch_scalar(Value(nullptr));
        st.push_null();
        return true;
    }
    // The handler interface asks for these two; comments are off by default in parse_options and
    // are not turned on here, so a comment in the text is a syntax error.
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

// The default options watch nothing and set a bound that cannot be reached, so the two flags of a
// bounded error would tell nothing about too many values; the plain fault is passed on, with its
// reason and place.
std::expected<Value, ParseError> parse(std::string_view text) {
    auto parsed = parse_bounded(text, ParseOptions{});
    if (!parsed) return std::unexpected(std::move(parsed.error().fault));
    return std::move(*parsed);
}

std::expected<Value, BoundedParseError> parse_bounded(std::string_view text, const ParseOptions& limits) {
    const auto refused = [](ParseError fault, bool too_many_values = false, bool too_deep = false) {
        return std::unexpected(BoundedParseError{std::move(fault), too_many_values, too_deep});
    };
    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    // With a bound that a text of this size can reach, the parse stack is made once, for as many values
    // as the bound admits: grown by doubling, it would hold the old and the new stack at once, and near
    // the bound a stack twice the size needed. Its pages are touched only as values are pushed.
    std::unique_ptr<unsigned char[]> stack_buffer;
    std::size_t stack_size = 0;
    // This test also keeps the size below from wrapping: the bound is smaller than the text's
    // size, so adding 1 cannot overflow, as it would with the default bound.
    if (limits.max_values < text.size()) {
        stack_size = (limits.max_values + 1) * sizeof(boost::json::value);
        // Left uninitialised on purpose: filling it would touch every page of a buffer that a
        // small document hardly uses.
        stack_buffer = std::make_unique_for_overwrite<unsigned char[]>(stack_size);
    }
    // The parser is declared after the buffer and so destroyed before it; the value stack inside
    // may hold values in that buffer until then.
    boost::json::basic_parser<Handler> parser(options, stack_buffer.get(), stack_size);
    Handler& handler = parser.handler();
    // value_stack requires a reset before a new document is built on it.
    handler.st.reset();
    handler.max_values = limits.max_values;
    handler.watched = limits.watched;
    if (handler.watched != nullptr) {
        // Clears what an earlier parse left, so a member that is absent from this text ends up
        // without a value. The name to watch is kept.
        handler.watched->value.reset();
        handler.watched->number_text.clear();
    }
    boost::system::error_code ec;
    // False says that no more input follows, so a text that breaks off is reported as incomplete
    // instead of leaving the parser waiting.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // Checked ahead of the error code, which on this path is just the one count_value used to stop
    // the parser.
    if (handler.too_many_values) {
        return refused(make_error(text, used < text.size() ? used : text.size(), "too many values"), true);
    }
    if (ec) {
        // The fault is placed at the text's end, where something is lacking. An empty text or one
        // of spaces alone gets "empty input", while "[1," gets "unexpected end of input".
        if (ec == boost::json::error::incomplete) {
            const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
            return refused(make_error(text, text.size(), blank ? "empty input" : "unexpected end of input"));
        }
        const std::size_t offset = used < text.size() ? used : text.size();
        return refused(make_error(text, offset, refine_reason(text, offset, ec)), false,
                       ec == boost::json::error::too_deep);
    }
    // write_some stops after one complete document and does not call what follows an error, so the
    // rest is examined here: "{} x" is refused at offset 3, and "{}" with spaces after it is
    // accepted.
    std::size_t rest = used;
    while (rest < text.size() && is_json_space(text[rest])) ++rest;
    if (rest < text.size()) return refused(make_error(text, rest, "trailing characters"));
    // Reached only after a complete document, the state in which the stack holds the single value
    // that release hands over.
    return parser.handler().st.release();
}

void skim_member(std::string_view text, WatchedMember& watched) {
    // Starts from nothing seen, so a text that is no object, or lacks the member, leaves the
    // result empty.
    watched.value.reset();
    watched.number_text.clear();
    std::size_t at = 0;
    const auto skip_space = [&] {
        while (at < text.size() && is_json_space(text[at])) ++at;
    };
    // The end of the string token that opens at `at`, past its closing quote; the text's end when it has none.
    const auto string_end = [&](std::size_t open) {
        // A backslash skips the byte after it as well, so an escaped quote does not end the
        // string. That jump can pass the end of a text that breaks off, hence the cap at its size.
        std::size_t i = open + 1;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        return std::min(i + 1, text.size());
    };
    skip_space();
    // Members exist in an object alone; any other document has nothing to find.
    if (at >= text.size() || text[at] != '{') return;
    ++at;
    // Nesting below the top-level object: 1 directly inside it.
    std::size_t depth = 1;
    // Three flags follow a member: a string is its name while expecting_name is set, a colon sets
    // at_value until the value begins, and watched_name holds from the name to the next one. For
    // "id" in {"a":[1,2],"id":7}, the array is passed by depth alone, the comma asks for a name,
    // "id" matches, and the token 7 becomes both value and number text.
    bool expecting_name = true;
    bool at_value = false;
    bool watched_name = false;
    while (at < text.size()) {
        const char c = text[at];
        if (is_json_space(c)) {
            ++at;
            continue;
        }
        if (depth == 1) {
            // The top-level object ends here, and whatever follows it is not looked at.
            if (c == '}') return;
            if (c == ',') {
                expecting_name = true;
                at_value = false;
                ++at;
                continue;
            }
            if (c == ':') {
                at_value = true;
                ++at;
                continue;
            }
            if (c == '"') {
                const std::size_t end = string_end(at);
                const std::string_view token = text.substr(at, end - at);
                if (expecting_name) {
                    // Only a name written with escapes needs decoding (a text may hold millions of names).
                    const std::string_view inner = token.size() >= 2 ? token.substr(1, token.size() - 2) : "";
                    if (inner.find('\\') == std::string_view::npos) {
                        // The closing quote is checked because string_end also returns when a text
                        // breaks off inside a string; a name cut short must not match.
                        watched_name = token.size() >= 2 && token.back() == '"' && inner == watched.name;
                    } else {
                        const auto name = parse(token);
                        watched_name =
                            name && name->is_string() && std::string_view(name->get_string()) == watched.name;
                    }
                    expecting_name = false;
                } else if (at_value && watched_name) {
                    // A token that parse refuses changes nothing, so a value kept from an earlier
                    // member of the same name remains.
                    if (auto value = parse(token)) {
                        watched.value = std::move(*value);
                        watched.number_text.clear();
                    }
                }
                at_value = false;
                at = end;
                continue;
            }
            if (c == '{' || c == '[') {
                // A container is kept in the document only; the scalar seen before it no longer counts.
                if (at_value && watched_name) {
                    watched.value.reset();
                    watched.number_text.clear();
                }
                at_value = false;
                // From here on the short branch at the end of the loop takes over, until the
                // matching close brings the depth back to 1.
                ++depth;
                ++at;
                continue;
            }
            // A number, a boolean or null: up to the next delimiter.
            std::size_t end = at;
            // The token is cut at the next delimiter without judging its content; parse below
            // decides whether it is a value at all.
            while (end < text.size() && !is_json_space(text[end]) && text[end] != ',' && text[end] != '}' &&
                   text[end] != ']') {
                ++end;
            }
            const std::string_view token = text.substr(at, end - at);
            if (at_value && watched_name) {
                if (auto value = parse(token)) {
                    watched.value = std::move(*value);
                    if (is_number(*watched.value)) {
                        // The token is exactly the number's source text, the same text the Handler
                        // would have kept.
                        watched.number_text.assign(token);
                    } else {
                        watched.number_text.clear();
                    }
                }
            }
            at_value = false;
            // A stray "]" at this level gives an empty token, with end equal to at; stepping at
            // least one byte keeps the loop moving.
            at = std::max(end, at + 1);
            continue;
        }
        // Strings are passed whole, so a bracket inside one, as in ["]"], does not change the
        // depth.
        if (c == '"') {
            at = string_end(at);
        } else {
            // Both bracket kinds share one counter and are not matched against each other.
            // Reaching depth 1 returns control to the branch above, so the counter cannot fall
            // below 1 or wrap. No stack is kept, whatever the nesting.
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++at;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Kinds and readers
// ---------------------------------------------------------------------------------------------

std::string_view type_word(const Value& value) noexcept {
    switch (value.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "boolean";
        // JSON has one number type, so Boost's three storage kinds share a word.
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    // All kinds return above; this satisfies the compiler, which must allow for an enum value
    // outside the named ones.
    return "null";
}

// Null is what find returns for an absent key, so a lookup result can be passed on unchecked.
std::string_view type_word(const Value* value) noexcept { return value ? type_word(*value) : "missing"; }

// Goes by how the number is stored: 3.0 is held as a double and is no integer here.
bool is_integer(const Value& value) noexcept { return value.is_int64() || value.is_uint64(); }

bool is_number(const Value& value) noexcept { return value.is_number(); }

const Value* find(const Object& object, std::string_view key) noexcept { return object.if_contains(key); }

// A value that is no object is treated like an object without the key.
const Value* find(const Value& value, std::string_view key) noexcept {
    const Object* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// The view points into the value's own characters and holds only while that value lives unchanged.
std::optional<std::string_view> as_string(const Value& value) noexcept {
    if (const String* s = value.if_string()) return std::string_view(s->data(), s->size());
    return std::nullopt;
}

std::optional<bool> as_bool(const Value& value) noexcept {
    if (const bool* b = value.if_bool()) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> as_int64(const Value& value) noexcept {
    if (const std::int64_t* i = value.if_int64()) return *i;
    if (const std::uint64_t* u = value.if_uint64()) {
        // Accepts 9223372036854775807 but not 9223372036854775808, which would turn negative in
        // the cast. Doubles give none, even whole ones.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const Value& value) noexcept {
    if (const std::uint64_t* u = value.if_uint64()) return *u;
    if (const std::int64_t* i = value.if_int64()) {
        // Small non-negative numbers are usually stored signed, so this branch is the common one;
        // -1 gives none instead of wrapping to a huge number.
        if (*i >= 0) return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

// Any number converts, but integers beyond 2^53 may round: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> as_double(const Value& value) noexcept {
    if (const double* d = value.if_double()) return *d;
    if (const std::int64_t* i = value.if_int64()) return static_cast<double>(*i);
    if (const std::uint64_t* u = value.if_uint64()) return static_cast<double>(*u);
    return std::nullopt;
}

const Array* as_array(const Value& value) noexcept { return value.if_array(); }

const Object* as_object(const Value& value) noexcept { return value.if_object(); }

// Like the other get_ readers, gives none both for an absent key and for a value of another type;
// read_string tells the two apart.
std::optional<std::string_view> get_string(const Object& object, std::string_view key) noexcept {
    const Value* v = find(object, key);
    return v ? as_string(*v) : std::nullopt;
}
std::optional<bool> get_bool(const Object& object, std::string_view key) noexcept {
    const Value* v = find(object, key);
    return v ? as_bool(*v) : std::nullopt;
}
std::optional<std::int64_t> get_int64(const Object& object, std::string_view key) noexcept {
    const Value* v = find(object, key);
    return v ? as_int64(*v) : std::nullopt;
}
std::optional<std::uint64_t> get_uint64(const Object& object, std::string_view key) noexcept {
    const Value* v = find(object, key);
    return v ? as_uint64(*v) : std::nullopt;
}
std::optional<double> get_double(const Object& object, std::string_view key) noexcept {
    const Value* v = find(object, key);
    return v ? as_double(*v) : std::nullopt;
}
const Array* get_array(const Object& object, std::string_view key) noexcept {
    const Value* v = find(object, key);
    return v ? v->if_array() : nullptr;
}
const Object* get_object(const Object& object, std::string_view key) noexcept {
    const Value* v = find(object, key);
    return v ? v->if_object() : nullptr;
}

std::string TypeMismatch::message() const {
    // Chooses the article by the first letter: "member 'id' must be an integer (found string)". An
    // absent member reads "(found missing)".
    const bool vowel = !expected.empty() && std::string_view("aeiou").find(expected.front()) != std::string_view::npos;
    return "member '" + key + "' must be " + (vowel ? "an " : "a ") + std::string(expected) + " (found " +
           std::string(found) + ")";
}

namespace {

// Shared by the read_ functions: get turns a value into an optional, and a missing member and an
// empty optional both end in the mismatch. The found word names the JSON type alone, so an integer
// out of range reads "must be an integer (found number)".
template <class T, class Get>
std::expected<T, TypeMismatch> read_member(const Object& object, std::string_view key, std::string_view expected,
                                           Get&& get) {
    const Value* v = find(object, key);
    if (v) {
        if (auto got = get(*v)) return T(*got);
    }
    return std::unexpected(TypeMismatch{std::string(key), expected, type_word(v)});
}

}  // namespace

std::expected<std::string_view, TypeMismatch> read_string(const Object& object, std::string_view key) {
    return read_member<std::string_view>(object, key, "string", [](const Value& v) { return as_string(v); });
}
std::expected<bool, TypeMismatch> read_bool(const Object& object, std::string_view key) {
    return read_member<bool>(object, key, "boolean", [](const Value& v) { return as_bool(v); });
}
std::expected<std::int64_t, TypeMismatch> read_int64(const Object& object, std::string_view key) {
    return read_member<std::int64_t>(object, key, "integer", [](const Value& v) { return as_int64(v); });
}
std::expected<std::uint64_t, TypeMismatch> read_uint64(const Object& object, std::string_view key) {
    return read_member<std::uint64_t>(object, key, "unsigned integer", [](const Value& v) { return as_uint64(v); });
}
std::expected<double, TypeMismatch> read_double(const Object& object, std::string_view key) {
    return read_member<double>(object, key, "number", [](const Value& v) { return as_double(v); });
}
std::expected<const Array*, TypeMismatch> read_array(const Object& object, std::string_view key) {
    return read_member<const Array*>(object, key, "array", [](const Value& v) {
        const Array* a = v.if_array();
        // The pointer is wrapped in an optional because read_member dereferences what it gets
        // once: a bare pointer would yield the array itself, not the pointer that is returned.
        return a ? std::optional<const Array*>(a) : std::nullopt;
    });
}
std::expected<const Object*, TypeMismatch> read_object(const Object& object, std::string_view key) {
    return read_member<const Object*>(object, key, "object", [](const Value& v) {
        const Object* o = v.if_object();
        return o ? std::optional<const Object*>(o) : std::nullopt;
    });
}

// ---------------------------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------------------------

namespace {

// Longest text of a double: sign, "0.0000" and 17 digits; or sign, 17 digits, ".", "e-324".
constexpr std::size_t kMaxDoubleText = 32;

// Writes the text of a double (see `double_text`) at `dst`, which has room for kMaxDoubleText bytes;
// returns the end.
char* format_double(double value, char* dst) {
    // JSON has no spelling for infinity or NaN, so they are written as null and do not read back
    // as numbers.
    if (!std::isfinite(value)) {
        std::memcpy(dst, "null", 4);
        return dst + 4;
    }
    char buf[40];
    // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx.
    const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    const char* p = buf;
    if (*p == '-') {
        *dst++ = '-';
        ++p;
    }
    // Collects the digits without the point: 12.5 arrives as "1.25e+01" and leaves the digits 125
    // and the exponent 1. Shortest round-trip output has at most 17 digits, so the array cannot
    // overflow.
    char digits[24];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    // p is at 'e'; the exponent has a sign and at least two digits.
    const bool negative_exponent = p[1] == '-';
    int exponent = 0;
    for (const char* q = p + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
    if (negative_exponent) exponent = -exponent;
    const auto un = static_cast<std::size_t>(n);
    // Exponents 0 to 15 are written out in full, with exponent + 1 digits before the point. 1e15
    // becomes "1000000000000000.0", while 1e16 falls through to "1e16".
    if (exponent >= 0 && exponent <= 15) {
        const auto int_digits = static_cast<std::size_t>(exponent + 1);
        if (un <= int_digits) {
            std::memcpy(dst, digits, un);
            dst += un;
            // Fewer digits than the integer part needs: 100.0 has the digit 1 and exponent 2, so
            // two zeros are added. The ".0" that follows makes the text read back as a double, not
            // an integer.
            std::memset(dst, '0', int_digits - un);
            dst += int_digits - un;
            *dst++ = '.';
            *dst++ = '0';
        } else {
            // More digits than that: 125 with exponent 1 splits into "12" and "5", giving "12.5".
            std::memcpy(dst, digits, int_digits);
            dst += int_digits;
            *dst++ = '.';
            std::memcpy(dst, digits + int_digits, un - int_digits);
            dst += un - int_digits;
        }
        return dst;
    }
    if (exponent < 0 && exponent >= -5) {
        *dst++ = '0';
        *dst++ = '.';
        // Small fractions down to exponent -5 are written plainly: 0.00001 has exponent -5, so
        // four zeros stand between the point and its digit. 0.000001 becomes "1e-6".
        const auto zeros = static_cast<std::size_t>(-exponent - 1);
        std::memset(dst, '0', zeros);
        dst += zeros;
        std::memcpy(dst, digits, un);
        return dst + un;
    }
    *dst++ = digits[0];
    if (n > 1) {
        *dst++ = '.';
        std::memcpy(dst, digits + 1, un - 1);
        dst += un - 1;
    }
    *dst++ = 'e';
    // Written afresh from the number, so it has neither the plus sign nor the leading zero of the
    // to_chars form: 1.5e+20 becomes "1.5e20".
    return std::to_chars(dst, dst + 8, exponent).ptr;
}

}  // namespace

void append_double(double value, std::string& out) {
    char buf[kMaxDoubleText];
    out.append(buf, format_double(value, buf));
}

std::string double_text(double value) {
    char buf[kMaxDoubleText];
    return std::string(buf, format_double(value, buf));
}

std::string int64_text(std::int64_t value) {
    // The longest 64-bit integer text, "-9223372036854775808", has 20 characters, so to_chars
    // cannot run out of room.
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string uint64_text(std::uint64_t value) {
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// None for a value that is no number; otherwise the text is the one the writers below produce for
// it.
std::optional<std::string> number_text(const Value& value) {
    if (const std::int64_t* i = value.if_int64()) return int64_text(*i);
    if (const std::uint64_t* u = value.if_uint64()) return uint64_text(*u);
    if (const double* d = value.if_double()) return double_text(*d);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

namespace {

// Length of a well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when it is
// ill-formed (Unicode table 3-7). The writer's hot path; text::decode_at gives the same verdict.
inline std::size_t valid_sequence_length(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
    const unsigned char b0 = s[i];
    std::size_t need;
    // The range allowed for the second byte, narrowed below for some lead bytes. C0 and C1 are
    // left out of the lead bytes because they could only begin overlong forms.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // After E0 a lower second byte would be an overlong form, and after ED a higher one would
        // be a surrogate. F0 and F4 below are narrowed likewise, against overlong forms and values
        // above U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The last byte needed stands at i + need, which must lie inside the text; a sequence cut off
    // by its end is ill-formed.
    if (i + need >= n) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (std::size_t k = 2; k <= need; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
    }
    return need + 1;
}

// True when none of the 8 bytes needs attention: all are >= 0x20, < 0x80 and neither '"' nor '\\'.
inline bool plain_word(std::uint64_t w) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // Subtracting 0x20 from each byte sets the high bit of those below it; bytes of 0x80 and up
    // are masked out and caught by w itself in the last line. A borrow into the next byte arises
    // only from a byte already flagged, so the verdict for the word is exact.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
    // The xor turns a quote into a zero byte, and subtracting 1 from zero sets its high bit: the
    // usual test for a zero byte. The backslash is found the same way.
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t quote = (q - kOnes) & ~q;
    const std::uint64_t b = w ^ (kOnes * '\\');
    const std::uint64_t backslash = (b - kOnes) & ~b;
    return ((below_space | quote | backslash | w) & kHigh) == 0;
}

// Appends to a std::string through a raw cursor: one capacity check per token instead of one per
// byte. The string's size is fixed up by finish().
class Writer {
public:
    // What the string already holds is kept and writing starts after it. The cursor is set after
    // the growth, which may move the storage.
    explicit Writer(std::string& out) : out_(out) {
        const std::size_t start = out_.size();
        grow_to(start + 256);
        cur_ = out_.data() + start;
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Cuts off the room not used. Until this runs the string is longer than what was written and
    // ends in unspecified bytes.
    void finish() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

    // Makes room for n more bytes at the cursor.
    void reserve(std::size_t n) {
        // Bytes written through the raw cursor must be covered by such a call first; otherwise
        // they would run past the string's storage.
        if (static_cast<std::size_t>(lim_ - cur_) < n) grow(n);
    }

    void put(char c) {
        reserve(1);
        *cur_++ = c;
    }
    // The text must not be a view of the string being written: making room may move that string's
    // storage and leave the view dangling.
    void put(std::string_view s) {
        reserve(s.size());
        std::memcpy(cur_, s.data(), s.size());
        cur_ += s.size();
    }
    void put_unchecked(char c) { *cur_++ = c; }

    // Starts a new line with two spaces for each level.
    void indent(std::size_t depth) {
        reserve(1 + depth * 2);
        *cur_++ = '\n';
        std::memset(cur_, ' ', depth * 2);
        cur_ += depth * 2;
    }

    void int64(std::int64_t v) {
        reserve(24);
        cur_ = std::to_chars(cur_, cur_ + 24, v).ptr;
    }
    void uint64(std::uint64_t v) {
        reserve(24);
        cur_ = std::to_chars(cur_, cur_ + 24, v).ptr;
    }
    void dbl(double v) {
        reserve(kMaxDoubleText);
        cur_ = format_double(v, cur_);
    }

    // Invariant while copying: room for the input bytes not yet read plus the closing quote. Plain
    // bytes and valid sequences take as many bytes out as in; escapes and replacements make room first.
    void string(std::string_view text) {
        const auto* s = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        // Room for the text and both quotes, enough for a text that needs no change.
        reserve(n + 2);
        *cur_++ = '"';
        std::size_t i = 0;
        for (;;) {
            // Copies eight bytes at a time while all are plain. A word with a special byte goes to
            // the byte loop, which stops at that byte; once it is dealt with, the outer loop tries
            // whole words again.
            while (i + 8 <= n) {
                std::uint64_t w;
                std::memcpy(&w, s + i, 8);
                if (!plain_word(w)) break;
                std::memcpy(cur_, &w, 8);
                cur_ += 8;
                i += 8;
            }
            while (i < n && kPlain[s[i]]) *cur_++ = static_cast<char>(s[i++]);
            if (i >= n) break;
            const unsigned char b = s[i];
            if (b >= 0x80) {
                const std::size_t len = valid_sequence_length(s, i, n);
                if (len != 0) {
                    std::memcpy(cur_, s + i, len);
                    cur_ += len;
                    i += len;
                    continue;
                }
                // The replacement may be longer than the bytes it stands for, so room is made
                // again for it, the unread rest and the closing quote.
                reserve(text::kReplacementUtf8.size() + (n - i) + 1);
                std::memcpy(cur_, text::kReplacementUtf8.data(), text::kReplacementUtf8.size());
                cur_ += text::kReplacementUtf8.size();
                // The loop relies on this length being at least 1 to move forward.
                i += text::decode_at(text, i).length;
                continue;
            }
            reserve(6 + (n - i) + 1);
            escape(b);
            ++i;
        }
        *cur_++ = '"';
    }

private:
    static constexpr std::array<bool, 256> kPlain = [] {
        std::array<bool, 256> t{};
        // Must agree with plain_word, or a byte would be treated differently depending on where it
        // falls: both let 0x7F through and both stop at the quote and the backslash.
        for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
        t['"'] = false;
        t['\\'] = false;
        return t;
    }();

    // Enlarges the string without filling the new bytes: they are written before finish() keeps them.
    void grow_to(std::size_t size) {
        // Keeps the bytes already written but may move them, so a caller must set cur_ again
        // afterwards.
        out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        lim_ = out_.data() + out_.size();
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        // The position is saved as an offset, since the pointer dangles once the storage moves.
        const auto used = static_cast<std::size_t>(cur_ - out_.data());
        // Doubling keeps the total copying in proportion to the output. A request too large for
        // that sets the size itself: with 250 of 256 bytes used and 1000 asked for, the new size
        // is 1250, not 512.
        std::size_t size = out_.size() * 2;
        if (size < used + n) size = used + n;
        grow_to(size);
        cur_ = out_.data() + used;
    }

    // Writes the escape of b; the caller has made room for 6 bytes.
    void escape(unsigned char b) {
        *cur_++ = '\\';
        switch (b) {
            case '"': *cur_++ = '"'; return;
            case '\\': *cur_++ = '\\'; return;
            case '\b': *cur_++ = 'b'; return;
            case '\f': *cur_++ = 'f'; return;
            case '\n': *cur_++ = 'n'; return;
            case '\r': *cur_++ = 'r'; return;
            case '\t': *cur_++ = 't'; return;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                *cur_++ = 'u';
                *cur_++ = '0';
                *cur_++ = '0';
                *cur_++ = kHex[b >> 4];
                *cur_++ = kHex[b & 0xF];
                return;
            }
        }
    }

    std::string& out_;
    // The next byte to write; it lies between the start of the string's storage and lim_, the end
    // of the room.
    char* cur_ = nullptr;
    char* lim_ = nullptr;
};

void write_scalar(const Value& value, Writer& w) {
    switch (value.kind()) {
        case boost::json::kind::null: w.put("null"); return;
        case boost::json::kind::bool_: w.put(value.get_bool() ? std::string_view("true") : "false"); return;
        case boost::json::kind::int64: w.int64(value.get_int64()); return;
        case boost::json::kind::uint64: w.uint64(value.get_uint64()); return;
        case boost::json::kind::double_: w.dbl(value.get_double()); return;
        case boost::json::kind::string: {
            const String& s = value.get_string();
            w.string(std::string_view(s.data(), s.size()));
            return;
        }
        // Arrays and objects do not come here: both recursive writers handle them before falling
        // back to this function.
        default: return;
    }
}

// Recurses once per level of nesting. A parsed value is no deeper than kMaxDepth, but one built in
// code has no such limit here, and its depth is paid for in call stack.
void write_compact_to(const Value& value, Writer& w) {
    switch (value.kind()) {
        case boost::json::kind::array: {
            const Array& a = value.get_array();
            w.put('[');
            bool first = true;
            for (const Value& element : a) {
                if (!first) w.put(',');
                first = false;
                write_compact_to(element, w);
            }
            w.put(']');
            return;
        }
        case boost::json::kind::object: {
            const Object& o = value.get_object();
            w.put('{');
            bool first = true;
            // Members come out in the order the object holds them, without sorting.
            for (const auto& member : o) {
                if (!first) w.put(',');
                first = false;
                w.string(std::string_view(member.key().data(), member.key().size()));
                w.put(':');
                write_compact_to(member.value(), w);
            }
            w.put('}');
            return;
        }
        default: write_scalar(value, w); return;
    }
}

// The caller has already placed the cursor where the value starts; depth is the level of the line
// it starts on, used for the closing bracket, and its children go one level deeper.
void write_pretty_to(const Value& value, std::size_t depth, Writer& w) {
    switch (value.kind()) {
        case boost::json::kind::array: {
            const Array& a = value.get_array();
            // An empty array stays on one line as "[]" instead of opening a line with nothing on
            // it; objects do the same.
            if (a.empty()) {
                w.put("[]");
                return;
            }
            w.put('[');
            bool first = true;
            for (const Value& element : a) {
                if (!first) w.put(',');
                first = false;
                w.indent(depth + 1);
                write_pretty_to(element, depth + 1, w);
            }
            w.indent(depth);
            w.put(']');
            return;
        }
        case boost::json::kind::object: {
            const Object& o = value.get_object();
            if (o.empty()) {
                w.put("{}");
                return;
            }
            w.put('{');
            bool first = true;
            for (const auto& member : o) {
                if (!first) w.put(',');
                first = false;
                // {"a":[1]} comes out on five lines: the brace, "a": [ after two spaces, 1 after
                // four, the closing bracket after two, and the closing brace.
                w.indent(depth + 1);
                w.string(std::string_view(member.key().data(), member.key().size()));
                w.put(": ");
                write_pretty_to(member.value(), depth + 1, w);
            }
            w.indent(depth);
            w.put('}');
            return;
        }
        default: write_scalar(value, w); return;
    }
}

}  // namespace

// Adds to what out holds, and text must not view out itself, since writing may move its storage.
void append_quoted(std::string_view text, std::string& out) {
    Writer w(out);
    w.string(text);
    w.finish();
}

std::string quote(std::string_view text) {
    std::string out;
    append_quoted(text, out);
    return out;
}

// Appends without clearing, so a caller can build a larger text or reuse one string's storage.
void write_compact(const Value& value, std::string& out) {
    Writer w(out);
    write_compact_to(value, w);
    w.finish();
}

std::string write_compact(const Value& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

// Starts at level 0 and ends with the last bracket or scalar: no newline is added after it.
void write_pretty(const Value& value, std::string& out) {
    Writer w(out);
    write_pretty_to(value, 0, w);
    w.finish();
}

std::string write_pretty(const Value& value) {
    std::string out;
    write_pretty(value, out);
    return out;
}

}  // namespace ambrel::json
