/*
 * Turns an in-memory XML text into events that point into it and tracks which elements and
 * namespace bindings are in scope. Reader::next settles the scope change left by the previous
 * event, then picks a read method by the byte at pos_; emit builds the event and moves pos_, and
 * fail stores the fault that later calls repeat. Start tags push an open element and its bindings,
 * which come off one call after the closing event. AttributeIterator splits a tag's attribute text
 * separately from the reader, and DocumentShape judges the events against the reader's depth.
 */
#include <cstring>

#include <fmt/format.h>

#include "support/programming_error.hpp"
#include "xml/lexer.hpp"
#include "xml/xml.hpp"

namespace ambrel::xml {

using detail::is_name_char;
using detail::is_name_start;
using detail::is_space;
using detail::scan_name;

namespace {

// Beyond this many bindings in scope, prefix lookups go through a hash index instead of a scan.
constexpr std::size_t kIndexedBindings = 32;
// Beyond this many attributes, duplicate checks go through a hash set instead of a scan.
constexpr std::size_t kHashedAttributes = 8;

constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCDataOpen = "<![CDATA[";
constexpr std::string_view kDocTypeOpen = "<!DOCTYPE";

// True when the text at `pos` starts with `prefix`; `truncated` tells that the text ends while it
// still matches.
bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix, bool& truncated) {
    // substr needs pos to be no greater than the size; read_bang meets this by passing the
    // position of a "<" that is already known to be there.
    const std::string_view rest = s.substr(pos);
    if (rest.size() < prefix.size()) {
        // With just "<!" left, "<!--" still agrees as far as the text goes, so the caller can
        // report an early end. With "<!x" left it does not agree, and truncated becomes false.
        truncated = prefix.starts_with(rest);
        return false;
    }
    truncated = false;
    return rest.starts_with(prefix);
}

std::size_t skip_spaces(std::string_view s, std::size_t pos) noexcept {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    return pos;
}

// Leaves line and column at 0. The callers that hold the whole input fill them in from the offset;
// AttributeIterator has just a fragment and leaves them unset.
Error make_error(ErrorKind kind, std::size_t offset, std::string subject, std::string description) {
    Error error;
    error.kind = kind;
    error.offset = offset;
    error.subject = std::move(subject);
    error.description = std::move(description);
    return error;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors and names
// ---------------------------------------------------------------------------------------------

std::string Error::message() const {
    // Lines count from 1, so 0 can stand for a location that was not worked out.
    if (line == 0) return description;
    return fmt::format("{} at line {}, column {}", description, line, column);
}

std::pair<std::size_t, std::size_t> line_column(std::string_view input, std::size_t offset) noexcept {
    // The clamp also keeps memchr below from reading past the buffer.
    offset = std::min(offset, input.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    const char* data = input.data();
    std::size_t pos = 0;
    while (pos < offset) {
        // The search stops before the offset itself, so a fault at a line feed is counted on the
        // line which that line feed ends.
        const void* hit = std::memchr(data + pos, '\n', offset - pos);
        if (hit == nullptr) break;
        pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
        ++line;
        line_start = pos;
    }
    return {line, offset - line_start + 1};
}

// The first colon decides here and in prefix_part, so the two split a name at the same place:
// "a:b:c" gives "b:c" and "a", while after_last_colon gives "c".
std::string_view local_part(std::string_view qualified_name) noexcept {
    const std::size_t colon = qualified_name.find(':');
    return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

std::string_view prefix_part(std::string_view qualified_name) noexcept {
    const std::size_t colon = qualified_name.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qualified_name.substr(0, colon);
}

std::string_view after_last_colon(std::string_view name) noexcept {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// CData gives false, so code that joins character data has to handle it as a case of its own, as
// read_text does.
bool is_text_piece(EventKind kind) noexcept {
    return kind == EventKind::Text || kind == EventKind::GeneralRef || kind == EventKind::CharRef;
}

std::string_view to_string(EventKind kind) noexcept {
    switch (kind) {
        case EventKind::Start: return "Start";
        case EventKind::End: return "End";
        case EventKind::Empty: return "Empty";
        case EventKind::Text: return "Text";
        case EventKind::CData: return "CData";
        case EventKind::Comment: return "Comment";
        case EventKind::Decl: return "Decl";
        case EventKind::PI: return "PI";
        case EventKind::DocType: return "DocType";
        case EventKind::GeneralRef: return "GeneralRef";
        case EventKind::CharRef: return "CharRef";
        case EventKind::Eof: return "Eof";
    }
    // Reached when the value is not one of the enumerators, for example after a cast from an
    // integer.
    return "Unknown";
}

// ---------------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------------

bool Attribute::is_namespace_declaration() const noexcept { return name == "xmlns" || name.starts_with("xmlns:"); }

// The error offset counts from the start of the value and is shifted to count in the reader's
// input. With end at 20 and a value of 5 bytes, the value starts at 20 - 1 - 5 = 14, so an error
// at 2 in the value becomes 16.
std::expected<std::string, Error> Attribute::normalized_value() const {
    auto normalized = normalize_attribute_value(value);
    if (!normalized) {
        Error error = std::move(normalized.error());
        // The value ends right before the closing quote, the last byte of the attribute.
        error.offset += end - 1 - value.size();
        return std::unexpected(std::move(error));
    }
    return normalized;
}

AttributeIterator Event::attributes() const noexcept {
    if (kind != EventKind::Start && kind != EventKind::Empty) return {};
    // content and raw are views of the same buffer, so their distance places the attribute text in
    // the input. For a tag "<a b='1'>" that begins at 10, content starts 2 bytes in, at 12. This
    // is why content has to stay a view into raw even when it is empty.
    const auto offset = begin + static_cast<std::size_t>(content.data() - raw.data());
    return AttributeIterator(content, offset);
}

// Records the name and tells whether it was there already. A set that is not empty means that the
// hash set has taken over from the list. Names are compared as written, so "a:x" and "b:x" differ
// even if both prefixes are bound to the same URI.
bool AttributeIterator::seen_before(std::string_view name) {
    if (!seen_set_.empty()) return !seen_set_.insert(name).second;
    for (std::string_view seen : seen_) {
        if (seen == name) return true;
    }
    seen_.push_back(name);
    // The ninth distinct name moves the whole list into the set. The names must go over before
    // seen_ is cleared, or a later repeat of an early one would go unnoticed.
    if (seen_.size() > kHashedAttributes) {
        seen_set_.insert(seen_.begin(), seen_.end());
        seen_.clear();
    }
    return false;
}

std::expected<std::optional<Attribute>, Error> AttributeIterator::next() {
    if (fault_) return std::unexpected(*fault_);
    const std::string_view s = region_;
    // Stores the fault before returning it, so that the walk stays on it. Offsets passed in count
    // within the region and are shifted to the reader's input here.
    const auto fail = [&](ErrorKind kind, std::size_t at, std::string subject,
                          std::string description) -> std::expected<std::optional<Attribute>, Error> {
        fault_ = make_error(kind, region_offset_ + at, std::move(subject), std::move(description));
        return std::unexpected(*fault_);
    };

    const std::size_t start = skip_spaces(s, pos_);
    // This test comes before the one for white space, so that an empty region or blanks before the
    // tag's end finish the walk without a fault. pos_ rests at the end, and further calls answer
    // the same.
    if (start >= s.size()) {
        pos_ = start;
        return std::optional<Attribute>{};
    }
    // No blank was skipped, although the region starts right after the element name and pos_ rests
    // right after a closing quote. In a='1'b='2' the second attribute is refused here.
    if (start == pos_) {
        return fail(ErrorKind::MalformedAttribute, start, {}, "attributes must be separated by white space");
    }
    const std::size_t name_end = scan_name(s, start);
    if (name_end == start) {
        return fail(ErrorKind::MalformedAttribute, start, std::string(s.substr(start, 1)), "invalid attribute name");
    }
    const std::string_view name = s.substr(start, name_end - start);
    std::size_t i = skip_spaces(s, name_end);
    if (i >= s.size() || s[i] != '=') {
        return fail(ErrorKind::MalformedAttribute, i, std::string(name),
                    fmt::format("attribute {} has no value", name));
    }
    i = skip_spaces(s, i + 1);
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) {
        return fail(ErrorKind::MalformedAttribute, i, std::string(name),
                    fmt::format("the value of attribute {} is not quoted", name));
    }
    const char quote = s[i];
    // The value runs to the next quote of the same sort, so the other sort may stand inside it:
    // a='say "x"' has the value say "x".
    const std::size_t close = s.find(quote, i + 1);
    if (close == std::string_view::npos) {
        return fail(ErrorKind::MalformedAttribute, i, std::string(name),
                    fmt::format("the value of attribute {} is not closed", name));
    }
    const std::string_view value = s.substr(i + 1, close - i - 1);
    // read_start_tag skips quoted values whole without looking for "<", so this is where one
    // inside a value is found.
    if (const std::size_t lt = value.find('<'); lt != std::string_view::npos) {
        return fail(ErrorKind::MalformedAttribute, i + 1 + lt, std::string(name),
                    fmt::format("the value of attribute {} holds \"<\"", name));
    }
    // Checked after the syntax, so a repeated name with a broken value is reported as malformed
    // and not as a duplicate. The offset is that of the second occurrence's name.
    if (seen_before(name)) {
        return fail(ErrorKind::DuplicateAttribute, start, std::string(name),
                    fmt::format("duplicate attribute {}", name));
    }
    pos_ = close + 1;
    Attribute attribute;
    attribute.name = name;
    attribute.value = value;
    attribute.begin = region_offset_ + start;
    attribute.end = region_offset_ + close + 1;
    return std::optional<Attribute>{attribute};
}

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

std::size_t Reader::depth() const noexcept { return open_.size() - (pending_ == Pending::CloseElement ? 1 : 0); }

// Besides building the event it records begin and kind, by which resolve_element and read_text
// check that they were given the latest event. Callers must finish their checks first: once pos_
// has moved, a fault placed at pos_ would point behind the construct.
Event Reader::emit(EventKind kind, std::size_t begin, std::size_t end) noexcept {
    Event event;
    event.kind = kind;
    event.begin = begin;
    event.end = end;
    event.raw = input_.substr(begin, end - begin);
    pos_ = end;
    last_begin_ = begin;
    last_kind_ = kind;
    has_last_ = true;
    return event;
}

// Makes the fault permanent: next returns the stored copy from then on, before it touches pos_ or
// the scope. The location is worked out once, here.
std::expected<Event, Error> Reader::fail(ErrorKind kind, std::size_t offset, std::string subject,
                                         std::string description) {
    Error error = make_error(kind, offset, std::move(subject), std::move(description));
    const auto [line, column] = line_column(input_, offset);
    error.line = line;
    error.column = column;
    fault_ = error;
    return std::unexpected(std::move(error));
}

// Applies the scope change that the last End or Empty event put off. Until the next call, the
// bindings of that element stay in place, so resolve_element can still use declarations made on
// the element itself. Meanwhile depth() already leaves out an element whose End was returned, by
// subtracting 1 while CloseElement is pending.
void Reader::settle_pending() {
    switch (pending_) {
        case Pending::None: return;
        case Pending::CloseElement:
            // bindings_before is the count from before the start tag's own declarations, so
            // cutting back to it removes these as well. It has to be read before pop_back discards
            // the entry.
            truncate_bindings(open_.back().bindings_before);
            open_.pop_back();
            break;
        case Pending::DropEmptyScope: truncate_bindings(pending_bindings_); break;
    }
    pending_ = Pending::None;
}

std::expected<Event, Error> Reader::next() {
    if (fault_) return std::unexpected(*fault_);
    // Must run before the next construct is read: a stale entry in open_ would make read_end_tag
    // compare against an element that is already closed.
    settle_pending();
    const std::size_t size = input_.size();
    // The Eof event is an empty range at the end and leaves pos_ there, so it can be given
    // repeatedly. Elements still open are no fault at this level; depth() shows them.
    if (pos_ >= size) return emit(EventKind::Eof, size, size);
    if (input_[pos_] == '<') return read_markup();
    if (input_[pos_] == '&') return read_reference();
    const char* data = input_.data();
    // The "<" found for an earlier piece of this run still bounds it: no "<" lies before it.
    if (next_lt_ <= pos_) {
        const char* lt = static_cast<const char*>(std::memchr(data + pos_, '<', size - pos_));
        next_lt_ = lt != nullptr ? static_cast<std::size_t>(lt - data) : size;
    }
    const char* stop = data + next_lt_;
    const char* amp =
        static_cast<const char*>(std::memchr(data + pos_, '&', static_cast<std::size_t>(stop - (data + pos_))));
    if (amp != nullptr) stop = amp;
    // The byte at pos_ is neither "<" nor "&" here, so the piece holds at least one byte and the
    // reader moves on. In "ab&lt;cd" the pieces are "ab", the reference and "cd".
    Event event = emit(EventKind::Text, pos_, static_cast<std::size_t>(stop - data));
    event.content = event.raw;
    return event;
}

std::expected<Event, Error> Reader::read_reference() {
    const detail::LexedReference lexed = detail::lex_reference(input_, pos_);
    switch (lexed.kind) {
        case detail::ReferenceLex::Truncated: return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated reference");
        case detail::ReferenceLex::Malformed:
            return fail(ErrorKind::MalformedReference, pos_, {},
                        "\"&\" does not start an entity or character reference");
        case detail::ReferenceLex::General: {
            // The name is passed on without looking it up, so an entity that nobody knows still
            // makes an event; it becomes an error when append_reference decodes it.
            Event event = emit(EventKind::GeneralRef, pos_, lexed.end);
            event.name = lexed.name;
            return event;
        }
        case detail::ReferenceLex::Char: {
            Event event = emit(EventKind::CharRef, pos_, lexed.end);
            event.name = lexed.name;
            return event;
        }
    }
    return fail(ErrorKind::MalformedReference, pos_, {}, "malformed reference");
}

std::expected<Event, Error> Reader::read_markup() {
    // A "<" as the last byte has no second byte to choose a method by.
    if (pos_ + 1 >= input_.size()) {
        return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated markup");
    }
    switch (input_[pos_ + 1]) {
        case '/': return read_end_tag();
        case '?': return read_pi();
        case '!': return read_bang();
        default: return read_start_tag();
    }
}

// Finds where the tag ends and leaves the attribute text unsplit in content. Faults found in this
// method come before emit and before changes to open_ or bindings_, so a refused tag leaves no
// trace in the scope.
std::expected<Event, Error> Reader::read_start_tag() {
    const std::string_view s = input_;
    const std::size_t name_begin = pos_ + 1;
    const std::size_t name_end = scan_name(s, name_begin);
    if (name_end == name_begin) {
        return fail(ErrorKind::InvalidName, name_begin, std::string(s.substr(name_begin, 1)),
                    "\"<\" is not followed by an element name");
    }
    const std::string_view name = s.substr(name_begin, name_end - name_begin);
    std::size_t k = name_end;
    if (k < s.size() && s[k] != '>') {
        // Find the ">" that ends the tag; quoted values may hold ">" and "/".
        while (true) {
            if (k >= s.size()) {
                return fail(ErrorKind::UnexpectedEof, pos_, std::string(name),
                            fmt::format("unterminated start tag <{}>", name));
            }
            const char c = s[k];
            if (c == '>') break;
            if (c == '"' || c == '\'') {
                // Jumping over the whole value keeps a ">" inside it from ending the tag. A quote
                // without a partner is reported at the quote, not at the start of the tag.
                const std::size_t close = s.find(c, k + 1);
                if (close == std::string_view::npos) {
                    return fail(ErrorKind::UnexpectedEof, k, std::string(name),
                                fmt::format("unterminated attribute value in <{}>", name));
                }
                k = close + 1;
                continue;
            }
            if (c == '<') {
                return fail(ErrorKind::MalformedMarkup, k, std::string(name),
                            fmt::format("\"<\" inside the tag <{}>", name));
            }
            ++k;
        }
    } else if (k >= s.size()) {
        return fail(ErrorKind::UnexpectedEof, pos_, std::string(name),
                    fmt::format("unterminated start tag <{}>", name));
    }
    // The slash counts only when it stands right before the ">" and after the name. In <a b="x/">
    // the byte before ">" is the quote, so this is a Start.
    const bool empty = k > name_end && s[k - 1] == '/';
    Event event = emit(empty ? EventKind::Empty : EventKind::Start, pos_, k + 1);
    event.name = name;
    // For <a b="1"/> at position 0, name_end is 2 and k is 9, so content is the 6 bytes from 2 up
    // to the slash at 8, with the leading blank that AttributeIterator expects.
    event.content = s.substr(name_end, (empty ? k - 1 : k) - name_end);

    // Taken before the tag's own declarations are pushed, since this is the count to return to
    // when the element closes.
    const std::size_t bindings_before = bindings_.size();
    // A cheap filter that spares tags without declarations the attribute walk. A match inside a
    // value or another name costs just the walk, as declare_namespaces tests each attribute name
    // it reaches.
    if (!event.content.empty() && event.content.find("xmlns") != std::string_view::npos) {
        declare_namespaces(event);
    }
    if (empty) {
        // An empty element is not pushed to open_, so depth() does not count it, yet its
        // declarations stay in scope until the next call.
        pending_ = Pending::DropEmptyScope;
        pending_bindings_ = bindings_before;
    } else {
        open_.push_back({name, bindings_before});
    }
    return event;
}

// Names are compared byte for byte, prefix included: "</q:a>" does not close "<p:a>" even if both
// prefixes are bound to the same URI.
std::expected<Event, Error> Reader::read_end_tag() {
    const std::string_view s = input_;
    const std::size_t name_begin = pos_ + 2;
    const std::size_t name_end = scan_name(s, name_begin);
    if (name_end == name_begin) {
        if (name_begin >= s.size()) return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated end tag");
        return fail(ErrorKind::InvalidName, name_begin, std::string(s.substr(name_begin, 1)),
                    "\"</\" is not followed by an element name");
    }
    const std::string_view name = s.substr(name_begin, name_end - name_begin);
    const std::size_t close = skip_spaces(s, name_end);
    if (close >= s.size()) {
        return fail(ErrorKind::UnexpectedEof, pos_, std::string(name), fmt::format("unterminated end tag </{}>", name));
    }
    if (s[close] != '>') {
        return fail(ErrorKind::MalformedMarkup, close, std::string(name), fmt::format("malformed end tag </{}>", name));
    }
    // Has to come before the comparison below, because back() on an empty vector is undefined.
    if (open_.empty()) {
        return fail(ErrorKind::UnmatchedEndTag, pos_, std::string(name),
                    fmt::format("end tag </{}> has no open element", name));
    }
    if (open_.back().name != name) {
        return fail(ErrorKind::MismatchedEndTag, pos_, std::string(name),
                    fmt::format("end tag </{}> does not match start tag <{}>", name, open_.back().name));
    }
    Event event = emit(EventKind::End, pos_, close + 1);
    event.name = name;
    // open_ keeps the element for now, so its bindings can still resolve the name of this End
    // event.
    pending_ = Pending::CloseElement;
    return event;
}

std::expected<Event, Error> Reader::read_pi() {
    const std::string_view s = input_;
    const std::size_t target_begin = pos_ + 2;
    const std::size_t target_end = scan_name(s, target_begin);
    if (target_end == target_begin) {
        if (target_begin >= s.size()) {
            return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated processing instruction");
        }
        return fail(ErrorKind::InvalidName, target_begin, std::string(s.substr(target_begin, 1)),
                    "\"<?\" is not followed by a target name");
    }
    const std::size_t close = s.find("?>", target_end);
    if (close == std::string_view::npos) {
        return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated processing instruction");
    }
    // A target directly followed by "?>" needs no white space. In other cases the byte after it
    // must be a blank, so that the target and its data are clearly apart.
    if (close != target_end && !is_space(s[target_end])) {
        return fail(ErrorKind::MalformedMarkup, target_end, {},
                    "the target of a processing instruction is not followed by white space");
    }
    const std::string_view target = s.substr(target_begin, target_end - target_begin);
    // Exact comparison: "XML" or "xml-stylesheet" gives a PI. The position in the document is not
    // looked at, so a later "<?xml ...?>" is a Decl too.
    Event event = emit(target == "xml" ? EventKind::Decl : EventKind::PI, pos_, close + 2);
    event.name = target;
    // Cutting the text at close bounds the skip; when there are just blanks after the target, data
    // equals close and content is empty.
    const std::size_t data = skip_spaces(s.substr(0, close), target_end);
    event.content = s.substr(data, close - data);
    return event;
}

// Tries the three openings in turn. Each call of starts_with_at sets truncated afresh, so it must
// be tested before the next attempt. An input that ends after "<!" fits all three and is reported
// as an unterminated comment, the first one tried.
std::expected<Event, Error> Reader::read_bang() {
    const std::string_view s = input_;
    bool truncated = false;
    if (starts_with_at(s, pos_, kCommentOpen, truncated)) {
        // The search starts behind the opening, so its own dashes cannot serve as the end: "<!-->"
        // alone is unterminated.
        const std::size_t inner = pos_ + kCommentOpen.size();
        const std::size_t close = s.find("-->", inner);
        if (close == std::string_view::npos) {
            return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated comment");
        }
        Event event = emit(EventKind::Comment, pos_, close + 3);
        event.content = s.substr(inner, close - inner);
        return event;
    }
    if (truncated) return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated comment");
    if (starts_with_at(s, pos_, kCDataOpen, truncated)) {
        const std::size_t inner = pos_ + kCDataOpen.size();
        // The first "]]>" ends the section. References inside are not looked for, so content is
        // the literal text.
        const std::size_t close = s.find("]]>", inner);
        if (close == std::string_view::npos) {
            return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated CDATA section");
        }
        Event event = emit(EventKind::CData, pos_, close + 3);
        event.content = s.substr(inner, close - inner);
        return event;
    }
    if (truncated) return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated CDATA section");
    if (starts_with_at(s, pos_, kDocTypeOpen, truncated)) return read_doctype();
    if (truncated) return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated DOCTYPE");
    return fail(ErrorKind::MalformedMarkup, pos_, {}, "\"<!\" starts neither a comment, a CDATA section nor a DOCTYPE");
}

// Walks to the ">" that stands outside the internal subset, quotes, and the subset's comments and
// PIs. For "<!DOCTYPE a [<!-- ]> -->]>" the comment is passed in one step, then "]" leaves the
// subset and the last ">" ends the loop.
std::expected<Event, Error> Reader::read_doctype() {
    const std::string_view s = input_;
    const std::size_t inner = pos_ + kDocTypeOpen.size();
    std::size_t k = inner;
    bool in_subset = false;
    const auto eof = [&] { return fail(ErrorKind::UnexpectedEof, pos_, {}, "unterminated DOCTYPE"); };
    // The internal subset is skipped, not read: quoted literals, comments and PIs inside it may
    // hold "]" and ">" that end nothing.
    while (true) {
        if (k >= s.size()) return eof();
        const char c = s[k];
        // Literals are skipped inside the subset and outside it, since the system and public
        // identifiers before the "[" may also hold a ">".
        if (c == '"' || c == '\'') {
            const std::size_t close = s.find(c, k + 1);
            if (close == std::string_view::npos) return eof();
            k = close + 1;
        } else if (in_subset && s.substr(k).starts_with("<!--")) {
            // Passing the comment as a whole also keeps an apostrophe in its text from being taken
            // for the start of a literal.
            const std::size_t close = s.find("-->", k + 4);
            if (close == std::string_view::npos) return eof();
            k = close + 3;
        } else if (in_subset && s.substr(k).starts_with("<?")) {
            const std::size_t close = s.find("?>", k + 2);
            if (close == std::string_view::npos) return eof();
            k = close + 2;
        } else if (c == '[' && !in_subset) {
            in_subset = true;
            ++k;
        } else if (c == ']' && in_subset) {
            in_subset = false;
            ++k;
        } else if (c == '>' && !in_subset) {
            break;
        } else {
            ++k;
        }
    }
    // k is at the final ">", so the event ends one byte later while content stops before it.
    Event event = emit(EventKind::DocType, pos_, k + 1);
    event.content = s.substr(inner, k - inner);
    return event;
}

// ---------------------------------------------------------------------------------------------
// Namespace scope
// ---------------------------------------------------------------------------------------------

void Reader::declare_namespaces(const Event& tag) {
    // This walk has its own state; a caller's later walk over the same tag starts from the
    // beginning and meets the same faults.
    AttributeIterator attributes = tag.attributes();
    while (true) {
        auto attribute = attributes.next();
        // Declarations after a malformed attribute are not trusted; the walk ends there, and a
        // caller that reads the attributes meets the fault itself.
        if (!attribute || !attribute->has_value()) return;
        const Attribute& a = **attribute;
        if (!a.is_namespace_declaration()) continue;
        // "xmlns" has 5 bytes and declares the default namespace, kept under the empty prefix. In
        // "xmlns:p" the prefix starts at byte 6, after the colon.
        const std::string_view prefix = a.name.size() == 5 ? std::string_view{} : a.name.substr(6);
        std::string_view uri = a.value;
        // Without one of these bytes normalisation would change nothing, so the binding can point
        // straight into the input.
        if (uri.find_first_of("&\t\n\r") != std::string_view::npos) {
            auto normalized = normalize_attribute_value(uri);
            if (!normalized) return;
            // The view must outlive this call. A deque leaves its existing strings in place when
            // one is added at the back; in a vector, growth could move them and leave earlier
            // bindings dangling.
            uri = decoded_uris_.emplace_back(std::move(*normalized));
        }
        push_binding(prefix, uri);
    }
}

// Adds the innermost binding and links it to the one of the same prefix that it hides. The link is
// recorded without the index too, because these bindings may be popped after the index has been
// built, and truncate_bindings then relies on it.
void Reader::push_binding(std::string_view prefix, std::string_view uri) {
    Binding binding{prefix, uri, -1};
    if (indexed_) {
        auto [it, inserted] = binding_index_.try_emplace(prefix, bindings_.size());
        if (!inserted) {
            // The old index must be saved before it is overwritten; it is the way back when this
            // binding goes out of scope.
            binding.shadowed = static_cast<std::ptrdiff_t>(it->second);
            it->second = bindings_.size();
        }
    } else {
        // Searching from the back finds the innermost binding first, which is the one being
        // hidden.
        for (std::size_t i = bindings_.size(); i-- > 0;) {
            if (bindings_[i].prefix == prefix) {
                binding.shadowed = static_cast<std::ptrdiff_t>(i);
                break;
            }
        }
    }
    bindings_.push_back(binding);
    if (!indexed_ && bindings_.size() > kIndexedBindings) {
        // Runs when the 33rd binding arrives. Going upwards lets later bindings overwrite earlier
        // ones, so each prefix ends up at its innermost binding.
        for (std::size_t i = 0; i < bindings_.size(); ++i) binding_index_[bindings_[i].prefix] = i;
        indexed_ = true;
    }
}

// Drops the bindings from count upwards. Without the index a plain cut is enough, since lookups
// scan from the back.
void Reader::truncate_bindings(std::size_t count) {
    if (indexed_) {
        // The newest must go first, so that the index steps back through the links. With prefix p
        // bound at 3 and again at 20, popping 20 sets p back to 3, and popping 3 erases p.
        while (bindings_.size() > count) {
            const Binding& top = bindings_.back();
            if (top.shadowed >= 0) {
                binding_index_[top.prefix] = static_cast<std::size_t>(top.shadowed);
            } else {
                binding_index_.erase(top.prefix);
            }
            bindings_.pop_back();
        }
        // The index is dropped at 16 but built above 32. The gap keeps a document that hovers
        // around one limit from rebuilding it again and again.
        if (bindings_.size() <= kIndexedBindings / 2) {
            binding_index_.clear();
            indexed_ = false;
        }
    } else if (bindings_.size() > count) {
        bindings_.resize(count);
    }
}

// Gives the innermost binding, also when its URI is empty. The pointer is good until bindings_
// next changes.
const Reader::Binding* Reader::find_binding(std::string_view prefix) const {
    if (indexed_) {
        const auto it = binding_index_.find(prefix);
        return it == binding_index_.end() ? nullptr : &bindings_[it->second];
    }
    for (std::size_t i = bindings_.size(); i-- > 0;) {
        if (bindings_[i].prefix == prefix) return &bindings_[i];
    }
    return nullptr;
}

Namespace Reader::resolve_prefix(std::string_view prefix) const {
    // These two prefixes are answered before the lookup, so a declaration in the document cannot
    // rebind them.
    if (prefix == "xml") return {NamespaceState::Bound, kXmlNamespaceUri};
    if (prefix == "xmlns") return {NamespaceState::Bound, kXmlnsNamespaceUri};
    const Binding* binding = find_binding(prefix);
    // An empty URI hides an outer binding instead of revealing it: inside xmlns="" an unprefixed
    // name is Unbound although an outer default exists. For a prefix that is not empty the answer
    // is Unknown.
    if (binding == nullptr || binding->uri.empty()) {
        return {prefix.empty() ? NamespaceState::Unbound : NamespaceState::Unknown, {}};
    }
    return {NamespaceState::Bound, binding->uri};
}

Namespace Reader::resolve_name(std::string_view qualified_name) const {
    const std::size_t colon = qualified_name.find(':');
    // A name without a prefix takes the default namespace. That suits elements, which is what
    // resolve_element passes; under the XML namespace rules, unprefixed attributes do not take it.
    if (colon == std::string_view::npos) return resolve_prefix({});
    // ":name" and "name:" bind to nothing that could be declared.
    if (colon == 0 || colon + 1 == qualified_name.size()) return {NamespaceState::Unknown, {}};
    return resolve_prefix(qualified_name.substr(0, colon));
}

Namespace Reader::resolve_element(const Event& event) const {
    if (!event.is_element()) return {};
    // The bindings describe the scope of the latest event, so an older event would be resolved
    // against the wrong declarations without notice.
    support::require(has_last_ && event.begin == last_begin_ && event.kind == last_kind_,
                     "xml::Reader::resolve_element needs the event the reader returned last");
    return resolve_name(event.name);
}

// Drives next itself, so on success the reader stands after the element's End and the events in
// between are gone for the caller. After an error the text gathered so far is dropped.
std::expected<std::string, Error> Reader::read_text(const Event& start) {
    support::require(has_last_ && start.begin == last_begin_ && start.kind == last_kind_ &&
                         (start.kind == EventKind::Start || start.kind == EventKind::Empty),
                     "xml::Reader::read_text needs the Start or Empty event the reader returned last");
    std::string text;
    if (start.kind == EventKind::Empty) return text;
    // The Start just returned is counted in depth(), so this is the depth once its End has been
    // read. For a root element it is 1 - 1 = 0.
    const std::size_t outer_depth = depth() - 1;
    while (true) {
        auto event = next();
        if (!event) return std::unexpected(std::move(event.error()));
        switch (event->kind) {
            case EventKind::Text: text.append(event->raw); break;
            case EventKind::CData: text.append(event->content); break;
            case EventKind::GeneralRef:
            case EventKind::CharRef: {
                auto appended = append_reference(text, *event);
                if (!appended) {
                    Error error = std::move(appended.error());
                    // append_reference sees just the event and cannot know the line. This error is
                    // not stored in fault_, so unlike a syntax fault it does not stop the reader.
                    const auto [line, column] = line_column(input_, error.offset);
                    error.line = line;
                    error.column = column;
                    return std::unexpected(std::move(error));
                }
                break;
            }
            case EventKind::End:
                // The End of a nested element leaves a greater depth and the loop goes on. Names
                // need no comparison here, as read_end_tag has matched them.
                if (depth() == outer_depth) return text;
                break;
            case EventKind::Eof: {
                // Eof is a regular event for the reader, so it has to be turned into an error
                // here; otherwise the loop would get Eof forever.
                Error error = make_error(ErrorKind::UnexpectedEof, event->begin, std::string(start.name),
                                         fmt::format("element <{}> is not closed", start.name));
                const auto [line, column] = line_column(input_, error.offset);
                error.line = line;
                error.column = column;
                return std::unexpected(std::move(error));
            }
            // Start and Empty of nested elements, comments, PIs and the like add no text of their
            // own.
            default: break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Document shape
// ---------------------------------------------------------------------------------------------

std::optional<Error> DocumentShape::observe(const Event& event, const Reader& reader) {
    const auto fault = [&](ErrorKind kind, std::size_t offset, std::string_view subject, std::string description) {
        Error error = make_error(kind, offset, std::string(subject), std::move(description));
        const auto [line, column] = line_column(reader.input(), offset);
        error.line = line;
        error.column = column;
        return std::optional<Error>(std::move(error));
    };
    // The phase picks the wording: before a root there is no name to mention, afterwards
    // root_name_ is set.
    const auto outside = [&](std::size_t offset) {
        if (phase_ == Phase::BeforeRoot) {
            return fault(ErrorKind::OutsideRoot, offset, {}, "text before the root element");
        }
        return fault(ErrorKind::OutsideRoot, offset, root_name_,
                     fmt::format("text after the end of the root element <{}>", root_name_));
    };
    const std::size_t depth = reader.depth();
    switch (event.kind) {
        case EventKind::Start:
        case EventKind::Empty: {
            // A Start is counted in depth() as soon as it is returned, an Empty is not, so an
            // element at the top shows as 1 or as 0.
            const bool top_level = event.kind == EventKind::Start ? depth == 1 : depth == 0;
            if (!top_level) return std::nullopt;
            if (phase_ == Phase::AfterRoot) {
                return fault(
                    ErrorKind::OutsideRoot, event.begin, event.name,
                    fmt::format("element <{}> after the end of the root element <{}>", event.name, root_name_));
            }
            // A view into the input, so the buffer must live as long as this object is used. An
            // empty root goes straight to AfterRoot, as no End will follow.
            root_name_ = event.name;
            phase_ = event.kind == EventKind::Start ? Phase::InRoot : Phase::AfterRoot;
            return std::nullopt;
        }
        case EventKind::End:
            // depth() leaves out the element just ended, so 0 means that the root itself was
            // closed.
            if (depth == 0) phase_ = Phase::AfterRoot;
            return std::nullopt;
        case EventKind::Text: {
            if (depth != 0) return std::nullopt;
            std::string_view text = event.raw;
            // Marks are dropped just from a text at offset 0; a U+FEFF further on is no white
            // space and counts as text.
            if (event.begin == 0) text = strip_leading_boms(text);
            // c must be a reference: its address, less the start of raw, is the offset within the
            // event, and stripped marks are counted in. With one mark of 3 bytes and then "x", the
            // fault is at 3.
            for (const char& c : text) {
                if (!is_space(c)) return outside(event.begin + static_cast<std::size_t>(&c - event.raw.data()));
            }
            return std::nullopt;
        }
        case EventKind::CData:
        case EventKind::GeneralRef:
        case EventKind::CharRef:
            // Outside the root these are faults whatever they hold, even an empty CDATA section or
            // a reference to a blank.
            if (depth != 0) return std::nullopt;
            return outside(event.begin);
        case EventKind::Eof:
            // An input without a root element also ends at depth 0 and makes no fault here.
            if (depth == 0) return std::nullopt;
            return fault(ErrorKind::UnexpectedEof, event.begin, root_name_,
                         fmt::format("root element <{}> is not closed", root_name_));
        case EventKind::Comment:
        case EventKind::Decl:
        case EventKind::PI:
        case EventKind::DocType: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ambrel::xml
