/*
 * Walks the document's events while tracking element depth, gathers the text of a matching child
 * of the root, and turns that text into the flag when the element closes. The last value
 * recognised is carried until the end of input, where it is returned. A reader failure or an
 * unresolvable reference inside the element ends the reading at once, even if a flag was already
 * found.
 */
#include "metadata/adaptation/profile_reference_filter/custom_flag.hpp"

#include <cstddef>

#include "metadata/metadata_namespace.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::adaptation::profile_reference_filter {

namespace {

constexpr std::string_view kCustomElement = "custom";
constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

}  // namespace

std::expected<std::optional<bool>, std::string> profile_custom_flag(std::string_view document) {
    const std::string_view body = xml::strip_leading_boms(document);
    xml::Reader reader(body);
    std::optional<bool> flag;
    std::size_t depth = 0;
    bool capturing = false;
    std::string buffer;
    for (;;) {
        auto event = reader.next();
        if (!event) return std::unexpected(event.error().message());
        switch (event->kind) {
            // The depth is not checked here, so unclosed elements are no failure. A "custom"
            // element still open at this point has set nothing, because the flag changes only at
            // its end tag.
            case xml::EventKind::Eof: return flag;
            case xml::EventKind::Start:
                if (depth == 1 && event->local_name() == kCustomElement &&
                    in_metadata_namespace(reader.resolve_element(*event))) {
                    capturing = true;
                    // Without this, the text of an earlier "custom" element would run into the
                    // next one.
                    buffer.clear();
                }
                ++depth;
                break;
            case xml::EventKind::End:
                if (depth > 0) --depth;
                // After the decrement, depth 1 means the captured element itself has closed; a
                // nested element closes at depth 2 or more and capturing goes on. For " TRUE " the
                // trimmed value has 4 characters and sets the flag to true.
                if (depth == 1 && capturing) {
                    capturing = false;
                    const std::string_view value = text::trim(buffer);
                    if (value.size() == kFalse.size() && text::equals_ascii_case_insensitive(value, kFalse)) {
                        flag = false;
                    } else if (value.size() == kTrue.size() && text::equals_ascii_case_insensitive(value, kTrue)) {
                        flag = true;
                    }
                }
                break;
            case xml::EventKind::Text:
                // A piece that is not valid UTF-8 adds nothing; references arrive as events of their own.
                if (capturing && text::is_valid_utf8(event->raw)) buffer.append(event->raw);
                break;
            case xml::EventKind::CData:
                if (capturing) buffer.append(text::decode_lossy(event->content));
                break;
            case xml::EventKind::GeneralRef:
            case xml::EventKind::CharRef:
                if (capturing) {
                    // References outside the captured element are passed over unresolved, so an
                    // unknown entity elsewhere in the document does not fail the call.
                    if (auto valid = text::validate_utf8(event->name); !valid) {
                        return std::unexpected(valid.error().message());
                    }
                    auto appended = xml::append_reference(buffer, *event);
                    if (!appended) return std::unexpected(appended.error().description);
                }
                break;
            default: break;
        }
    }
}

}  // namespace ambrel::metadata::adaptation::profile_reference_filter
