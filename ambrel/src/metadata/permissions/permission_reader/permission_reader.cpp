/*
 * Turns the XML text of one Profile or PermissionSet document into typed grants and stops at the
 * first error, without a partial result. The parser walks XML events by depth: the root opens at
 * depth 0, section blocks at 1 and their children at 2. A child's text is gathered in a capture,
 * joins a list when the child closes, and goes with the section's schema row to BlockReader when
 * the block closes. BlockReader writes through a reference into the result that the parser returns
 * at the end of input. PermissionMetadataReader::read puts file access and a UTF-8 check before
 * that parse.
 */
#include "metadata/permissions/permission_reader/permission_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "metadata/metadata_namespace.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::metadata::permissions::permission_reader {
namespace {

using domain::FlsContainerKind;
using domain::PermissionGrant;
using domain::PermissionSubject;
using permission_models::NotTransferred;
using permission_models::PermissionSectionSchema;

// These texts are passed through fmt::runtime, so the compiler does not compare placeholders with
// arguments. A change to the number or order of braces has to be matched at the call that formats
// the text.
constexpr std::string_view kCouldNotRead = "Could not read permission metadata: {}";
constexpr std::string_view kNotUtf8 = "permission metadata is not valid UTF-8: {}";
constexpr std::string_view kReaderExpectedRoot = "Expected {} metadata for {} '{}'";
constexpr std::string_view kReaderDoctype = "doctype is not allowed in {} '{}'";
constexpr std::string_view kReaderCouldNotParse = "could not parse permission metadata: {}";
constexpr std::string_view kExactlyOne = "Expected exactly one '{}' element in {}";
constexpr std::string_view kAtMostOne = "Expected at most one '{}' element";
constexpr std::string_view kInvalidBoolean = "Invalid '{}' Boolean in {} '{}'";
constexpr std::string_view kInvalidFieldKey = "Invalid fieldPermissions field key in {} '{}'";
constexpr std::string_view kInvalidName = "Invalid {} name in {} '{}'";
constexpr std::string_view kDuplicate = "Duplicate {} entry for {} in {} '{}'";

// One direct child of a section block. The name is only a view, so the storage behind it must
// outlive the child; the text is owned because it may be put together from several events.
struct Child {
    std::string_view name;
    std::string text;
};

// Interprets the blocks of one document; holds the names used in messages.
class BlockReader {
public:
    // Keeps references to both arguments, so the key and the output must outlive the reader.
    BlockReader(const PermissionComponentKey& key, ParsedPermissions& out) : key_(key), out_(out) {}

    // Checks a whole block before writing: a branch touches the output only as its last step, so a
    // block that fails leaves no entry behind. The first failing check decides the message, which
    // makes the order of checks visible to callers.
    std::expected<void, std::string> interpret(const PermissionSectionSchema& row, const std::vector<Child>& children) {
        // Taken from the document's kind and not from the tag found. A tabSettings block in a
        // profile is accepted, but messages about it say tabVisibilities.
        const std::string_view element = row.element_for(key_.kind());
        auto key_text = required(children, row.key_child, element);
        if (!key_text) return std::unexpected(std::move(key_text.error()));
        switch (row.section) {
            case permission_models::kFieldSection: {
                // Both field flags must be present exactly once, unlike the flags of the other
                // sections, where a missing one counts as false.
                auto editable = required(children, "editable", element);
                if (!editable) return std::unexpected(std::move(editable.error()));
                auto editable_flag = strict_boolean("editable", **editable);
                if (!editable_flag) return std::unexpected(std::move(editable_flag.error()));
                auto readable = required(children, "readable", element);
                if (!readable) return std::unexpected(std::move(readable.error()));
                auto readable_flag = strict_boolean("readable", **readable);
                if (!readable_flag) return std::unexpected(std::move(readable_flag.error()));
                auto parts = two_api_names(**key_text);
                if (!parts)
                    return std::unexpected(fmt::format(fmt::runtime(kInvalidFieldKey), kind_name(), key_.full_name()));
                PermissionSubject subject{PermissionSubject::Field{std::move(parts->first), std::move(parts->second)}};
                // Edit access implies read access: editable true with readable false is recorded
                // as read and edit both true.
                return record(element, std::move(subject),
                              {PermissionGrant::FieldAccess{*readable_flag || *editable_flag, *editable_flag}});
            }
            case permission_models::kObjectSection: {
                if (!is_salesforce_api_name(**key_text)) return std::unexpected(invalid_name(element));
                PermissionGrant::ObjectAccess access;
                // Pairs each element name with the member it fills. An absent flag becomes false,
                // and flags are stored as found: modifyAllRecords alone does not switch on read or
                // edit here.
                for (auto [name, flag] : {std::pair<std::string_view, bool*>{"allowCreate", &access.create},
                                          {"allowRead", &access.read},
                                          {"allowEdit", &access.edit},
                                          {"allowDelete", &access.remove},
                                          {"viewAllRecords", &access.view_all},
                                          {"viewAllFields", &access.view_all_fields},
                                          {"modifyAllRecords", &access.modify_all}}) {
                    auto value = optional_flag(children, name);
                    if (!value) return std::unexpected(std::move(value.error()));
                    *flag = *value;
                }
                return record(element, {PermissionSubject::Object{std::string(**key_text)}}, {access});
            }
            // Class and page blocks follow the same rules and differ only in the subject
            // alternative, which the section number selects below.
            case permission_models::kClassSection:
            case permission_models::kPageSection: {
                if (!is_salesforce_api_name(**key_text)) return std::unexpected(invalid_name(element));
                auto enabled = optional_flag(children, "enabled");
                if (!enabled) return std::unexpected(std::move(enabled.error()));
                PermissionSubject subject =
                    row.section == permission_models::kClassSection
                        ? PermissionSubject{PermissionSubject::ApexClass{std::string(**key_text)}}
                        : PermissionSubject{PermissionSubject::ApexPage{std::string(**key_text)}};
                return record(element, std::move(subject), {PermissionGrant::Enabled{*enabled}});
            }
            case permission_models::kTabSection: {
                const std::string_view name = **key_text;
                // A standard tab name is accepted even when it does not have the form of an API
                // name, so both checks must fail before the block is refused.
                if (!metadata_types::NamespacePolicy::is_standard_tab_name(name) && !is_salesforce_api_name(name)) {
                    return std::unexpected(invalid_name(element));
                }
                PermissionSubject subject{PermissionSubject::Tab{std::string(name)}};
                const std::string* word = nullptr;
                std::size_t count = 0;
                for (const auto& child : children) {
                    if (child.name == "visibility") {
                        ++count;
                        word = &child.text;
                    }
                }
                if (count > 1) return std::unexpected(fmt::format(fmt::runtime(kAtMostOne), "visibility"));
                // A block without a visibility child keeps this level and is recorded as a grant,
                // not reported as an error.
                domain::TabVisibility level = domain::TabVisibility::NotAvailable;
                if (word != nullptr) {
                    const auto known = permission_models::tab_visibility_from_word(key_.kind(), *word);
                    // A word outside this kind's vocabulary does not fail the document. "Visible"
                    // in a profile, for example, is kept in not_transferred with its text, so the
                    // caller can tell it from a real level.
                    if (!known) {
                        // This path bypasses record, so it needs its own duplicate check. Without
                        // it, a subject could sit in both maps, or a second unknown word would be
                        // dropped silently by emplace.
                        if (is_known(subject)) return std::unexpected(duplicate(element, subject));
                        out_.not_transferred.emplace(std::move(subject),
                                                     NotTransferred{NotTransferred::UnrecognizedValue{*word}});
                        return {};
                    }
                    level = *known;
                }
                return record(element, std::move(subject), {PermissionGrant::TabVisibility{level}});
            }
            // Of the six section numbers in the schema table only the record type section is left
            // for this branch; a new section without its own case would be read as a record type.
            default: {
                auto parts = two_api_names(**key_text);
                if (!parts) return std::unexpected(invalid_name(element));
                auto visible = optional_flag(children, "visible");
                if (!visible) return std::unexpected(std::move(visible.error()));
                return record(element,
                              {PermissionSubject::RecordType{std::move(parts->first), std::move(parts->second)}},
                              {PermissionGrant::Visible{*visible}});
            }
        }
    }

private:
    std::string_view kind_name() const noexcept { return domain::name(key_.kind()); }

    std::string invalid_name(std::string_view element) const {
        return fmt::format(fmt::runtime(kInvalidName), element, kind_name(), key_.full_name());
    }

    std::string duplicate(std::string_view element, const PermissionSubject& subject) const {
        return fmt::format(fmt::runtime(kDuplicate), element, subject.api_name(), kind_name(), key_.full_name());
    }

    bool is_known(const PermissionSubject& subject) const {
        return out_.grants.contains(subject) || out_.not_transferred.contains(subject);
    }

    // Adds one grant and keeps two rules: a subject occurs once per document, and it is never in
    // both output maps. A repeated subject is an error even when both blocks carry the same grant.
    std::expected<void, std::string> record(std::string_view element, PermissionSubject subject,
                                            PermissionGrant grant) {
        if (!out_.not_transferred.empty() && out_.not_transferred.contains(subject)) {
            return std::unexpected(duplicate(element, subject));
        }
        // Documents list their blocks in order, so the end is almost always the right place; a
        // subject already present leaves the map as it was.
        const std::size_t before = out_.grants.size();
        // The subject has been moved from after this call, so the duplicate message takes its name
        // from the entry that the returned iterator points to.
        const auto position = out_.grants.emplace_hint(out_.grants.end(), std::move(subject), std::move(grant));
        if (out_.grants.size() == before) return std::unexpected(duplicate(element, position->first));
        return {};
    }

    // Missing and repeated children give the same message, because any count other than one is
    // refused. The returned pointer refers into the children list and is valid only while that
    // list is unchanged.
    static std::expected<const std::string*, std::string> required(const std::vector<Child>& children,
                                                                   std::string_view name, std::string_view element) {
        const std::string* found = nullptr;
        std::size_t count = 0;
        for (const auto& child : children) {
            if (child.name == name) {
                ++count;
                found = &child.text;
            }
        }
        if (count != 1) return std::unexpected(fmt::format(fmt::runtime(kExactlyOne), name, element));
        return found;
    }

    // Accepts exactly "true" and "false" after trimming, in lower case. "True", "1" and an empty
    // value are errors and do not fall back to false.
    std::expected<bool, std::string> strict_boolean(std::string_view name, std::string_view value) const {
        const auto trimmed = text::trim(value);
        if (trimmed == "true") return true;
        if (trimmed == "false") return false;
        return std::unexpected(fmt::format(fmt::runtime(kInvalidBoolean), name, kind_name(), key_.full_name()));
    }

    // No such child means false, but a child that is present must hold a valid Boolean, and a
    // second one is refused even if both agree.
    std::expected<bool, std::string> optional_flag(const std::vector<Child>& children, std::string_view name) const {
        const std::string* found = nullptr;
        std::size_t count = 0;
        for (const auto& child : children) {
            if (child.name == name) {
                ++count;
                found = &child.text;
            }
        }
        if (count == 0) return false;
        if (count > 1) return std::unexpected(fmt::format(fmt::runtime(kAtMostOne), name));
        return strict_boolean(name, *found);
    }

    // Splits at the first dot. "Account.Region__c" gives "Account" and "Region__c"; "A.B.C" gives
    // "A" and "B.C", and the second part is then refused because a dot is not allowed in a name.
    // An empty part on either side of the dot is refused too.
    static std::optional<std::pair<std::string, std::string>> two_api_names(std::string_view key) {
        const auto dot = key.find('.');
        if (dot == std::string_view::npos) return std::nullopt;
        const auto first = key.substr(0, dot);
        const auto second = key.substr(dot + 1);
        if (!is_salesforce_api_name(first) || !is_salesforce_api_name(second)) return std::nullopt;
        return std::pair{std::string(first), std::string(second)};
    }

    const PermissionComponentKey& key_;
    ParsedPermissions& out_;
};

}  // namespace

bool is_salesforce_api_name(std::string_view text) {
    // The same language as the pattern, checked by hand: every block carries one or two names, and
    // the check runs for each of them.
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The empty test comes first because front and back need at least one character. Underscores
    // inside the name are free, even doubled, so "Region__c" passes while "1Region" and "Region_"
    // do not.
    if (text.empty() || !letter(text.front()) || text.back() == '_') return false;
    return std::all_of(text.begin(), text.end(), [&](char c) { return letter(c) || digit(c) || c == '_'; });
}

std::expected<ParsedPermissions, std::string> parse_permission_metadata(std::string_view text,
                                                                        const PermissionComponentKey& key) {
    const std::string_view root_name = key.kind() == FlsContainerKind::Profile ? "Profile" : "PermissionSet";
    const std::string_view kind_name = domain::name(key.kind());
    const auto expected_root = [&] {
        return fmt::format(fmt::runtime(kReaderExpectedRoot), root_name, kind_name, key.full_name());
    };

    // The output is declared before the block reader that refers to it. An error return drops
    // whatever has been collected so far.
    ParsedPermissions out;
    BlockReader blocks(key, out);
    xml::Reader reader(text);
    std::size_t depth = 0;
    bool root_seen = false;
    // Null outside a recognised block. While it is null, children are neither captured nor listed,
    // which is how unknown sections are skipped without an error.
    const PermissionSectionSchema* section = nullptr;
    std::vector<Child> children;
    // Set from the start of a direct child until its own end tag, so text events are kept only in
    // that span.
    std::optional<Child> capture;

    const auto in_namespace = [&](const xml::Event& event) {
        return in_metadata_namespace(reader.resolve_element(event));
    };
    // Both the namespace and the local name must fit, so a PermissionSet document read under a
    // Profile key is refused at its first element.
    const auto check_root = [&](const xml::Event& event) -> std::expected<void, std::string> {
        if (!in_namespace(event) || event.local_name() != root_name) return std::unexpected(expected_root());
        root_seen = true;
        return {};
    };

    for (;;) {
        auto next = reader.next();
        if (!next) return std::unexpected(fmt::format(fmt::runtime(kReaderCouldNotParse), next.error().message()));
        const xml::Event& event = *next;
        switch (event.kind) {
            case xml::EventKind::Eof:
                // A cut-off document would read as one with fewer blocks, and a merge in ALL mode would
                // then remove every grant the cut lost: it is refused instead.
                if (!root_seen) return std::unexpected(expected_root());
                if (depth > 0) return std::unexpected(fmt::format(fmt::runtime(kReaderCouldNotParse), kCutOffDocument));
                return out;
            case xml::EventKind::DocType:
                return std::unexpected(fmt::format(fmt::runtime(kReaderDoctype), kind_name, key.full_name()));
            case xml::EventKind::Start:
                // Depth is compared before it is raised, so it counts the elements already open
                // around this one.
                if (depth == 0) {
                    if (auto checked = check_root(event); !checked) return std::unexpected(std::move(checked.error()));
                } else if (depth == 1) {
                    // An element in another namespace is treated like an unknown section, even if
                    // its local name matches a row.
                    section = in_namespace(event) ? permission_models::schema_for_element(event.local_name()) : nullptr;
                    children.clear();
                } else if (depth == 2 && section != nullptr && in_namespace(event)) {
                    capture = Child{event.local_name(), {}};
                }
                ++depth;
                break;
            case xml::EventKind::Empty:
                // An empty element has no matching End event here, so depth stays as it is. A root
                // written as an empty element therefore passes as a complete document with no
                // permissions.
                if (depth == 0) {
                    if (auto checked = check_root(event); !checked) return std::unexpected(std::move(checked.error()));
                } else if (depth == 1) {
                    if (in_namespace(event)) {
                        if (const auto* row = permission_models::schema_for_element(event.local_name())) {
                            // A self-closed section has no children, so interpret refuses it for
                            // lack of its key child instead of ignoring it.
                            if (auto done = blocks.interpret(*row, {}); !done)
                                return std::unexpected(std::move(done.error()));
                        }
                    }
                } else if (depth == 2 && section != nullptr && in_namespace(event)) {
                    // Listed with empty text, so it still counts as present: a self-closed
                    // readable element gives the invalid Boolean error, not the missing element
                    // one.
                    children.push_back(Child{event.local_name(), {}});
                }
                break;
            case xml::EventKind::End:
                // Lowered first, so the tests below see the depth at which the closing element was
                // opened: 1 for a section block, 2 for one of its children.
                if (depth > 0) --depth;
                if (depth == 1 && section != nullptr) {
                    if (auto done = blocks.interpret(*section, children); !done) {
                        return std::unexpected(std::move(done.error()));
                    }
                    children.clear();
                    // Resetting the row keeps the next block from being read under this one's
                    // schema.
                    section = nullptr;
                } else if (depth == 2 && capture) {
                    // Trims in place. The view points into the captured string, so the offset is
                    // taken before the string changes, and the tail is cut before the front is
                    // removed. With "  true " the offset is 2 and the trimmed size 4: resizing to
                    // 6 drops the last space, and erasing 2 leaves "true".
                    const auto trimmed = text::trim(capture->text);
                    const auto lead = static_cast<std::size_t>(trimmed.data() - capture->text.data());
                    capture->text.resize(lead + trimmed.size());
                    capture->text.erase(0, lead);
                    children.push_back(std::move(*capture));
                    capture.reset();
                }
                break;
            case xml::EventKind::Text:
                // Text between blocks and inside skipped sections is ignored. The UTF-8 check is
                // needed here because the parser can be called directly, without the whole-file
                // check done by read.
                if (capture) {
                    if (auto valid = text::validate_utf8(event.raw); !valid)
                        return std::unexpected(valid.error().message());
                    // Appends instead of assigning, since references and CDATA sections split one
                    // child's text into several events.
                    capture->text.append(event.raw);
                }
                break;
            case xml::EventKind::CData:
                if (capture) capture->text.append(event.content);
                break;
            case xml::EventKind::GeneralRef:
            case xml::EventKind::CharRef:
                if (capture) {
                    // Adds the referenced character to the same buffer, in document order with the
                    // text around it. A reference that cannot be appended fails the document, so a
                    // name is not recorded with a piece missing.
                    if (auto appended = xml::append_reference(capture->text, event); !appended) {
                        return std::unexpected(appended.error().description);
                    }
                }
                break;
            default: break;
        }
    }
}

// Reads, checks and parses in that order, and each step's failure returns its own message. The
// whole file is checked for UTF-8, including parts that the parser skips, because the component
// keeps the complete text.
std::expected<PermissionMetadataComponent, std::string> PermissionMetadataReader::read(
    const std::filesystem::path& path, const PermissionComponentKey& key) const {
    auto bytes = platform_fs::files::read_regular_file(path);
    if (!bytes) return std::unexpected(fmt::format(fmt::runtime(kCouldNotRead), bytes.error().message()));
    if (auto valid = text::validate_utf8(*bytes); !valid) {
        return std::unexpected(fmt::format(fmt::runtime(kNotUtf8), valid.error().message()));
    }
    auto parsed = parse_permission_metadata(*bytes, key);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The text is moved only now, after the parser has finished with its view of it; the parsed
    // subjects hold their own strings.
    return PermissionMetadataComponent{key, path, std::move(*bytes), std::move(*parsed)};
}

}  // namespace ambrel::metadata::permissions::permission_reader
