/*
 * Merges selected permission grants from a source component into the text of a target one. The
 * target is parsed once into a list of top-level pieces that mostly view the original text, with
 * an index from section and key to the block that holds it. For each selected subject the merge
 * computes the desired grant and, when it differs from the target's, rewrites the block or inserts
 * a new one in that list. Serializing then joins prolog, pieces and epilog. The list iterators
 * kept in the index and in the per-section table must be updated together with the list.
 */
#include "metadata/permissions/permission_merger/permission_merger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "metadata/metadata_namespace.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::permissions::permission_merger {
namespace {

using domain::FlsContainerKind;
using domain::FlsMode;
using domain::PermissionGrant;
using domain::PermissionSubject;

// The templates below are filled through fmt::runtime, so a wrong number of arguments shows up
// only when the message is built. This one takes the kind name and the component's full name.
constexpr std::string_view kDoctype = "doctype is not allowed in {} '{}'";
constexpr std::string_view kCouldNotParse = "could not parse permission metadata: {}";
constexpr std::string_view kExpectedRoot = "Expected {} metadata for {} '{}'";
constexpr std::string_view kNotUtf8Output = "serialized permission metadata is not UTF-8: {}";
constexpr std::string_view kDefaultChild = "default";
constexpr std::string_view kPersonAccountDefaultChild = "personAccountDefault";
constexpr std::string_view kChildIndent = "    ";

std::string_view flag(bool value) { return value ? "true" : "false"; }

// Appends what a text, CDATA or reference event adds to a captured value; text that is not UTF-8 and
// references that cannot be resolved add nothing.
void append_value(std::string& out, const xml::Event& event) {
    switch (event.kind) {
        case xml::EventKind::Text:
            if (text::is_valid_utf8(event.raw)) out.append(event.raw);
            break;
        case xml::EventKind::CData: out.append(event.content); break;
        case xml::EventKind::GeneralRef:
        case xml::EventKind::CharRef: {
            // Built apart from the output so that the captured value changes only when the
            // reference was resolved.
            std::string piece;
            if (xml::append_reference(piece, event)) out.append(piece);
            break;
        }
        default: break;
    }
}

}  // namespace

std::string PermissionMergeError::message() const {
    // The first two alternatives carry no data and map to fixed texts; a document failure already
    // holds its complete message, which is passed on as it is.
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, ModeWithoutTransfer>) {
                return std::string(kModeWithoutTransfer);
            } else if constexpr (std::is_same_v<T, IdentityMismatch>) {
                return std::string(kIdentityMismatch);
            } else {
                return value.message;
            }
        },
        value_);
}

std::string_view local_name(std::string_view name) noexcept { return xml::after_last_colon(name); }

std::string local_name_vec(std::string_view bytes) { return text::decode_lossy(local_name(bytes)); }

bool is_whitespace_text(std::string_view value) noexcept { return text::is_blank(value); }

// Mixes the section into the hash so that one key used in two sections usually lands in different
// buckets. Equality still compares both parts, so a collision costs time but never confuses two
// blocks.
std::size_t TargetDocument::IndexHash::operator()(const IndexKey& key) const noexcept {
    return std::hash<std::string_view>{}(key.key) ^ (key.section * 0x9e3779b97f4a7c15ULL);
}

// Takes the first white-space text that stands directly before an element and contains a line
// feed, and returns what follows its last line feed. A text of two line feeds and a tab gives one
// tab; white space without a line feed is passed over and the search goes on. An element at the
// very start of its line gives an empty indent, not the default.
std::string detect_indent(const TargetDocument::Items& items) {
    const TargetDocument::Item* previous = nullptr;
    for (const auto& item : items) {
        if (item.element && previous != nullptr && !previous->element && previous->is_text &&
            text::is_valid_utf8(previous->written) && is_whitespace_text(previous->written)) {
            const auto line_feed = previous->written.rfind('\n');
            if (line_feed != std::string_view::npos) return std::string(previous->written.substr(line_feed + 1));
        }
        previous = &item;
    }
    return std::string(kDefaultIndent);
}

// Returns a copy, so a caller can change or move the children while the block itself stays as it
// is.
std::vector<std::pair<std::string, std::string>> preserved_children(const TargetDocument::Item& block) {
    return block.kept;
}

// Reads the events in one pass, steered by depth: 0 outside the root, 1 directly inside it, 2
// inside a top-level element, 3 inside a child of that element. Pieces are recorded as byte
// offsets during the pass and become views only after it, when the text they refer to no longer
// changes.
std::expected<TargetDocument, std::string> TargetDocument::read(std::string_view input,
                                                                const PermissionComponentKey& key) {
    TargetDocument doc;
    doc.kind_ = key.kind();
    const std::string_view kind_name = domain::name(key.kind());

    xml::Reader reader(input);
    std::size_t depth = 0;
    bool root_started = false;
    bool root_closed = false;
    bool root_in_namespace = false;
    std::size_t prolog_end = 0;
    std::size_t epilog_begin = 0;
    // Set once an end tag is not written as "</name>": from there on the pieces are copied with their
    // end tags rewritten, and the text before it is the same in both.
    bool copying = false;
    std::string& normalized = *doc.normalized_;

    // The top-level element being read.
    std::optional<Item> open;
    bool key_done = false;
    std::optional<std::string> key_capture;
    std::optional<std::pair<std::string, std::string>> kept_capture;

    // Starts an item from a start or empty tag. The name is kept as an offset: in "<m:label>" the
    // local name begins 3 bytes into the tag, so name_begin is begin + 3. The section is looked up
    // only for elements in the metadata namespace, so a foreign element with a familiar name is
    // carried along untouched.
    const auto start_item = [&](const xml::Event& event, std::size_t begin, std::size_t end) {
        Item item;
        item.element = true;
        item.begin = begin;
        item.end = end;
        const std::string_view local = local_name(event.name);
        if (text::is_valid_utf8(local)) {
            item.name_begin = begin + static_cast<std::size_t>(local.data() - event.raw.data());
            item.name_size = local.size();
        } else {
            item.name_storage = text::decode_lossy(local);
        }
        item.in_namespace = in_metadata_namespace(reader.resolve_element(event));
        if (item.in_namespace) item.section = permission_models::schema_for_element(local);
        return item;
    };

    for (;;) {
        auto next = reader.next();
        // A parse error ends the read at once, so the root checks after the loop see only
        // documents that were read to their end.
        if (!next) return std::unexpected(fmt::format(fmt::runtime(kCouldNotParse), next.error().message()));
        const xml::Event& event = *next;
        if (event.kind == xml::EventKind::Eof) break;
        if (event.kind == xml::EventKind::DocType) {
            return std::unexpected(fmt::format(fmt::runtime(kDoctype), kind_name, key.full_name()));
        }
        // The plain form is the name plus 3 bytes for "</" and ">". With the name "label",
        // "</label>" has 8 bytes and passes, while "</label >" has 9 and switches to copying.
        if (!copying && event.kind == xml::EventKind::End && event.raw.size() != event.name.size() + 3) {
            copying = true;
            normalized.reserve(input.size());
            // Everything before this event is copied unchanged, so offsets recorded so far are
            // valid in the copy too.
            normalized.append(input.substr(0, event.begin));
        }
        std::size_t begin = event.begin;
        std::size_t end = event.end;
        // From here on offsets must be positions in the copy, since rewritten end tags make it
        // drift from the input.
        if (copying) {
            begin = normalized.size();
            xml::write_event(normalized, event);
            end = normalized.size();
        }

        // Outside the root nothing becomes an item; those bytes reach the output through the
        // prolog and epilog. An empty tag does not start a root, so a document with nothing else
        // ends in kNoRoot.
        if (!root_started || root_closed) {
            if (!root_started && event.kind == xml::EventKind::Start) {
                root_started = true;
                root_in_namespace = in_metadata_namespace(reader.resolve_element(event));
                doc.root_name_ = local_name_vec(event.name);
                const auto colon = event.name.rfind(':');
                if (colon != std::string_view::npos) doc.root_prefix_ = std::string(event.name.substr(0, colon));
                prolog_end = end;
                depth = 1;
            }
            continue;
        }

        if (depth == 1) {
            if (event.kind == xml::EventKind::End) {
                root_closed = true;
                // The epilog begins with the root's own end tag, so serializing needs no separate
                // step to close the root.
                epilog_begin = begin;
                depth = 0;
                continue;
            }
            if (event.kind == xml::EventKind::Start || event.kind == xml::EventKind::Empty) {
                Item item = start_item(event, begin, end);
                if (event.kind == xml::EventKind::Empty) {
                    doc.items_.push_back(std::move(item));
                } else {
                    // The element stays open until its end tag is met. The capture state is reset
                    // so that nothing from the previous block leaks into this one.
                    open = std::move(item);
                    key_done = false;
                    key_capture.reset();
                    kept_capture.reset();
                    depth = 2;
                }
                continue;
            }
            // Text, comments and other events directly inside the root become items of their own,
            // so they are written back in place and detect_indent can look at the text before an
            // element.
            Item item;
            item.is_text = event.kind == xml::EventKind::Text;
            item.begin = begin;
            item.end = end;
            doc.items_.push_back(std::move(item));
            continue;
        }

        // Inside a top-level element.
        switch (event.kind) {
            case xml::EventKind::Start:
            case xml::EventKind::Empty: {
                // Only direct children of a block with a known section are examined; the same name
                // nested deeper is not taken for the key.
                if (depth == 2 && open->section != nullptr) {
                    const auto child = local_name(event.name);
                    const bool start = event.kind == xml::EventKind::Start;
                    if (!key_done && child == open->section->key_child &&
                        in_metadata_namespace(reader.resolve_element(event))) {
                        // The first key child decides, even when it is an empty tag. Such a block
                        // gets no key, is not indexed and so is never chosen for a rewrite.
                        key_done = true;
                        if (start) key_capture.emplace();
                    } else if (start && open->section->section == permission_models::kRecordTypeSection &&
                               (child == kDefaultChild || child == kPersonAccountDefaultChild) &&
                               std::none_of(open->kept.begin(), open->kept.end(),
                                            [&](const auto& kept) { return kept.first == child; })) {
                        kept_capture.emplace(std::string(child), std::string());
                    }
                }
                // An empty tag has no matching end event, so it must not raise the depth.
                if (event.kind == xml::EventKind::Start) ++depth;
                break;
            }
            case xml::EventKind::End:
                --depth;
                // Back at depth 2, a direct child has just closed and its captured text is
                // complete. Surrounding white space is trimmed, so " Account.Name " is stored as
                // "Account.Name" and matches the subject's name.
                if (depth == 2) {
                    if (key_capture) {
                        open->key = std::string(text::trim(*key_capture));
                        key_capture.reset();
                    }
                    if (kept_capture) {
                        kept_capture->second = std::string(text::trim(kept_capture->second));
                        open->kept.push_back(std::move(*kept_capture));
                        kept_capture.reset();
                    }
                } else if (depth == 1) {
                    // Extends the range, which so far covered only the start tag, over the whole
                    // element. The item must be moved into the list before it is reset.
                    open->end = end;
                    doc.items_.push_back(std::move(*open));
                    open.reset();
                }
                break;
            default:
                // While a capture is open the depth is not checked, so text inside nested elements
                // of the child is added as well.
                if (key_capture) append_value(*key_capture, event);
                if (kept_capture) append_value(kept_capture->second, event);
                break;
        }
    }

    if (!root_started) return std::unexpected(std::string(kNoRoot));
    if (!root_closed) return std::unexpected(std::string(kRootNotClosed));
    const std::string_view expected = key.kind() == FlsContainerKind::Profile ? "Profile" : "PermissionSet";
    // The namespace is checked as well as the local name, so a Profile root outside the metadata
    // namespace is refused.
    if (!root_in_namespace || doc.root_name_ != expected) {
        return std::unexpected(fmt::format(fmt::runtime(kExpectedRoot), expected, kind_name, key.full_name()));
    }

    const std::string_view all = copying ? std::string_view(normalized) : input;
    doc.prolog_ = all.substr(0, prolog_end);
    doc.epilog_ = all.substr(epilog_begin);
    // One slot per section, so that a section number can be used as an index without a check.
    doc.last_of_section_.assign(permission_models::permission_sections().size(), std::nullopt);
    for (auto position = doc.items_.begin(); position != doc.items_.end(); ++position) {
        position->written = all.substr(position->begin, position->end - position->begin);
        if (!position->element) continue;
        // A view into name_storage may be taken only now that the item has its final place in the
        // list: a short string can live inside the item itself and would move with it.
        position->name = position->name_storage.empty() ? all.substr(position->name_begin, position->name_size)
                                                        : std::string_view(position->name_storage);
        if (position->section != nullptr) {
            // Later blocks overwrite earlier ones, which leaves the last block of each section.
            // These iterators stay valid when the document is moved, because moving a std::list
            // keeps its nodes.
            doc.last_of_section_[position->section->section] = position;
            if (position->key) doc.index_add(position);
        }
    }
    doc.indent_ = detect_indent(doc.items_);
    return doc;
}

// The item must already be in the list and have a key, since the index key views that string. The
// key must not be changed afterwards, or the entry can no longer be found.
void TargetDocument::index_add(Position position) {
    IndexEntry& entry = index_[IndexKey{position->section->section, *position->key}];
    if (entry.count == 0) entry.position = position;
    ++entry.count;
}

// Finds the place for a new block: right behind the last block of its section or, if there is
// none, before the first element that the kind's order puts later. With the order A, B, C and a
// document holding A and C, a new B goes before C. An element name missing from the order has no
// later ones, so its block goes to the end.
TargetDocument::Position TargetDocument::insertion_point(const PermissionSectionSchema& row, std::string_view element) {
    if (const auto& last = last_of_section_[row.section]) return std::next(*last);
    const auto order = permission_models::section_order(kind_);
    const auto own = std::find(order.begin(), order.end(), element);
    const std::span<const std::string_view> later =
        own == order.end() ? std::span<const std::string_view>() : std::span(std::next(own), order.end());
    for (auto position = items_.begin(); position != items_.end(); ++position) {
        if (position->element && position->in_namespace &&
            std::find(later.begin(), later.end(), position->name) != later.end()) {
            return position;
        }
    }
    return items_.end();
}

// Builds the full text of a block, with the root's prefix on every tag. The opening tag has no
// indent because the text item before it supplies one; children stand four spaces deeper than
// indent_, and the end tag stands at indent_. When the grant is not of the subject's kind, a
// default value is written instead of failing.
std::string TargetDocument::element_text(std::string_view element, const PermissionSubject& subject,
                                         const PermissionGrant& grant,
                                         const std::vector<std::pair<std::string, std::string>>& kept) const {
    const std::string prefix = root_prefix_.empty() ? std::string() : root_prefix_ + ":";
    const std::string key = subject.api_name();
    std::vector<std::pair<std::string_view, std::string>> children;
    if (std::holds_alternative<PermissionSubject::Field>(subject.value)) {
        const auto access = std::get_if<PermissionGrant::FieldAccess>(&grant.value);
        const auto value = access ? *access : PermissionGrant::FieldAccess{};
        children = {{"editable", std::string(flag(value.editable))},
                    {"field", key},
                    {"readable", std::string(flag(value.readable))}};
    } else if (std::holds_alternative<PermissionSubject::Object>(subject.value)) {
        const auto access = std::get_if<PermissionGrant::ObjectAccess>(&grant.value);
        const auto value = access ? *access : PermissionGrant::ObjectAccess{};
        children = {{"allowCreate", std::string(flag(value.create))},
                    {"allowDelete", std::string(flag(value.remove))},
                    {"allowEdit", std::string(flag(value.edit))},
                    {"allowRead", std::string(flag(value.read))},
                    {"modifyAllRecords", std::string(flag(value.modify_all))},
                    {"object", key},
                    {"viewAllFields", std::string(flag(value.view_all_fields))},
                    {"viewAllRecords", std::string(flag(value.view_all))}};
    } else if (std::holds_alternative<PermissionSubject::Tab>(subject.value)) {
        const auto access = std::get_if<PermissionGrant::TabVisibility>(&grant.value);
        // The word for a tab's visibility depends on the container kind, so a profile and a
        // permission set may spell the same level differently.
        const auto level = access ? access->level : domain::TabVisibility::NotAvailable;
        children = {{"tab", key}, {"visibility", std::string(permission_models::tab_visibility_word(kind_, level))}};
    } else if (std::holds_alternative<PermissionSubject::RecordType>(subject.value)) {
        const auto access = std::get_if<PermissionGrant::Visible>(&grant.value);
        // The kept children go first, with the values read from the old block, so a rewrite
        // changes only the visibility.
        for (const auto& [name, value] : kept) children.emplace_back(name, value);
        children.emplace_back("recordType", key);
        children.emplace_back("visible", std::string(flag(access && access->visible)));
    } else {
        const auto access = std::get_if<PermissionGrant::Enabled>(&grant.value);
        // The remaining subject kinds share one shape: a key child, whose name comes from the
        // section's schema, and an enabled flag.
        children = {{permission_models::schema_for_subject(subject).key_child, key},
                    {"enabled", std::string(flag(access && access->enabled))}};
    }

    std::string out;
    out.append("<").append(prefix).append(element).append(">");
    for (const auto& [name, value] : children) {
        out.append("\n").append(indent_).append(kChildIndent);
        out.append("<").append(prefix).append(name).append(">");
        // Values are stored decoded, so they must be escaped again here.
        xml::append_five_entities(out, value);
        out.append("</").append(prefix).append(name).append(">");
    }
    out.append("\n").append(indent_).append("</").append(prefix).append(element).append(">");
    return out;
}

// Writes one grant into the item list, either over the subject's block or as a new block. A
// returned value is a refusal, and it is given before anything in the document has changed.
std::optional<NotTransferred> TargetDocument::replace_selected_permission(const PermissionSubject& subject,
                                                                          const PermissionGrant& grant) {
    const auto& row = permission_models::schema_for_subject(subject);
    const std::string_view element = row.element_for(kind_);
    const std::string key = subject.api_name();

    std::optional<Position> existing;
    // Only a block that is alone under its section and key is taken as the subject's block.
    if (const auto found = index_.find(IndexKey{row.section, key}); found != index_.end() && found->second.count == 1) {
        existing = found->second.position;
    }

    const bool record_type = std::holds_alternative<PermissionSubject::RecordType>(subject.value);
    std::vector<std::pair<std::string, std::string>> kept;
    if (record_type && existing) kept = preserved_children(**existing);

    if (record_type) {
        const auto visible = std::get_if<PermissionGrant::Visible>(&grant.value);
        if (visible && !visible->visible) {
            for (const auto& [name, value] : kept) {
                // A record type marked as a default cannot be hidden, so the change is refused.
                // Any kept value other than "false" counts as a default, an empty one included. A
                // subject without a block has no kept children and is not refused here.
                if (value != "false") return NotTransferred{NotTransferred::DefaultRecordType{}};
            }
        }
    }

    // A deploy leaves access that a document does not mention unchanged, so taking access away means
    // writing the block with every flag off; a subject without a block has no access to take.
    if (permission_models::grants_nothing(grant) && !existing) return std::nullopt;

    // The text has to be built first, because both paths below move the kept children away.
    std::string written = element_text(element, subject, grant, kept);
    if (existing) {
        Item& item = **existing;
        item.owned = std::move(written);
        // The view must be renewed after each change of owned, or it would still show the old
        // text.
        item.written = item.owned;
        item.name = element;
        // Put back so that a later rewrite of the same block still knows its default children.
        item.kept = std::move(kept);
        return std::nullopt;
    }

    Item block;
    block.element = true;
    block.name = element;
    block.key = key;
    block.section = &row;
    // Together with the name this lets insertion_point treat the new block like one that was read
    // from the document.
    block.in_namespace = true;
    block.kept = std::move(kept);
    block.owned = std::move(written);

    const Position chosen = insertion_point(row, element);
    Position behind = items_.begin();
    // Walks back from the chosen place to the element before it, so that white space and comments
    // in between stay with the element that follows. With A, line break, C and a B to add before
    // C, the new line break and B go right behind A, and the old line break still leads to C.
    // Without an earlier element the block goes to the very start of the list.
    for (auto walk = chosen; walk != items_.begin();) {
        --walk;
        if (walk->element) {
            behind = std::next(walk);
            break;
        }
    }
    Item line;
    line.is_text = true;
    line.owned = "\n" + indent_;
    const auto line_position = items_.insert(behind, std::move(line));
    // Set only after the insert, because moving a short string into the list node changes where
    // its characters lie.
    line_position->written = line_position->owned;
    // Inserted before the same position as the line break, so it lands directly behind it.
    const auto block_position = items_.insert(behind, std::move(block));
    block_position->written = block_position->owned;
    // Keeps both lookups current: the next new subject of this section goes behind this block, and
    // the same subject is found again.
    last_of_section_[row.section] = block_position;
    index_add(block_position);
    return std::nullopt;
}

std::expected<std::string, std::string> TargetDocument::serialize() const {
    std::string out;
    std::size_t size = prolog_.size() + epilog_.size();
    for (const auto& item : items_) size += item.written.size();
    out.reserve(size);
    out.append(prolog_);
    for (const auto& item : items_) out.append(item.written);
    out.append(epilog_);
    // The whole output is checked because untouched pieces are copied as bytes, and read skips
    // invalid text in captured values without failing.
    if (auto valid = text::validate_utf8(out); !valid) {
        return std::unexpected(fmt::format(fmt::runtime(kNotUtf8Output), valid.error().message()));
    }
    return out;
}

// Decides subject by subject and touches the target document only where the desired grant differs
// from the target's. Mode and identity are checked before the target is parsed, so those errors
// come ahead of any document error.
std::expected<PermissionMergeOutcome, PermissionMergeError> PermissionMetadataMerger::merge(
    const PermissionMetadataComponent& source, const PermissionMetadataComponent& target,
    const domain::SelectedPermissions& selected, FlsMode mode) const {
    if (mode == FlsMode::None)
        return std::unexpected(PermissionMergeError(PermissionMergeError::ModeWithoutTransfer{}));
    if (source.key != target.key)
        return std::unexpected(PermissionMergeError(PermissionMergeError::IdentityMismatch{}));

    // The document views target.xml, which stays alive for the whole call.
    auto document = TargetDocument::read(target.xml, target.key);
    if (!document)
        return std::unexpected(PermissionMergeError(PermissionMergeError::Document{std::move(document.error())}));

    PermissionMergeOutcome outcome;
    const auto& source_grants = source.permissions.grants;
    const auto& target_grants = target.permissions.grants;

    for (const auto& [field_key, definition] : selected.fields) {
        support::require(field_key == definition.key, kFieldKeyMismatch);
        PermissionSubject subject{PermissionSubject::Field{field_key.object_api_name, field_key.field_api_name}};
        // Required fields are only reported; they get no desired grant and no block.
        if (definition.required) {
            outcome.required_fields.insert(std::move(subject));
            continue;
        }
        // A field that the source does not mention counts as having no access.
        PermissionGrant source_grant{PermissionGrant::FieldAccess{}};
        if (const auto found = source_grants.find(subject); found != source_grants.end()) source_grant = found->second;
        if (auto* access = std::get_if<PermissionGrant::FieldAccess>(&source_grant.value)) {
            // A calculated field cannot be edited; reading follows from editing.
            if (definition.attributes.formula) access->editable = false;
            access->readable = access->readable || access->editable;
        }
        PermissionGrant target_grant{PermissionGrant::FieldAccess{}};
        if (const auto found = target_grants.find(subject); found != target_grants.end()) target_grant = found->second;
        PermissionGrant desired = PermissionGrant::desired(mode, source_grant, target_grant);
        outcome.desired.insert_or_assign(subject, desired);
        // If the source only reads and the target reads and edits, the union in additive mode
        // equals the target's grant, so the block keeps its exact text.
        if (desired == target_grant) {
            outcome.unchanged.insert(std::move(subject));
        } else {
            // The result can be ignored because only record type subjects are ever refused.
            document->replace_selected_permission(subject, desired);
        }
    }

    for (const auto& subject : selected.subjects) {
        // A subject that either side could not transfer is passed on with its reason and gets no
        // desired grant. The source's reason wins when both have one.
        if (const auto found = source.permissions.not_transferred.find(subject);
            found != source.permissions.not_transferred.end()) {
            outcome.not_transferred.insert_or_assign(subject, found->second);
            continue;
        }
        if (const auto found = target.permissions.not_transferred.find(subject);
            found != target.permissions.not_transferred.end()) {
            outcome.not_transferred.insert_or_assign(subject, found->second);
            continue;
        }
        // The fallback depends on the subject's kind, so that the comparison below is between
        // grants of the same kind.
        PermissionGrant source_grant = permission_models::no_access_grant(subject);
        if (const auto found = source_grants.find(subject); found != source_grants.end()) source_grant = found->second;
        PermissionGrant target_grant = permission_models::no_access_grant(subject);
        if (const auto found = target_grants.find(subject); found != target_grants.end()) target_grant = found->second;
        PermissionGrant desired = PermissionGrant::desired(mode, source_grant, target_grant);
        if (desired == target_grant) {
            outcome.desired.insert_or_assign(subject, std::move(desired));
            outcome.unchanged.insert(subject);
        } else if (auto refused = document->replace_selected_permission(subject, desired)) {
            outcome.not_transferred.insert_or_assign(subject, std::move(*refused));
        } else {
            outcome.desired.insert_or_assign(subject, std::move(desired));
        }
    }

    // When every desired grant already matches the target, the component stays empty and no text
    // is produced.
    const bool changes = std::any_of(outcome.desired.begin(), outcome.desired.end(),
                                     [&](const auto& entry) { return !outcome.unchanged.contains(entry.first); });
    if (changes) {
        auto written = document->serialize();
        if (!written)
            return std::unexpected(PermissionMergeError(PermissionMergeError::Document{std::move(written.error())}));
        // The desired grants are copied, not moved, because the outcome reports them as well.
        outcome.component = PreparedPermissionComponent{target.key, std::move(*written), outcome.desired};
    }
    return outcome;
}

}  // namespace ambrel::metadata::permissions::permission_merger
