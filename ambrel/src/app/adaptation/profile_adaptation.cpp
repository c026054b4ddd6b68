/*
 * Rewrites permission documents in a deploy between two orgs so that they stop naming things the
 * target does not know. filter_documents drives it: it parses each document once, gathers what the
 * source and target know, then cuts the documents in place and collects notes. Between those
 * steps, two maps keyed by row hold what is still to check; a row that fails is erased from them,
 * so that later steps neither ask for it nor judge it. The free functions below the anonymous
 * namespace are the steps themselves, with the gathering ahead of the judging and the judging
 * ahead of the cutting.
 */
#include "app/adaptation/profile_adaptation.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/adaptation/row_notes.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/wire_ids.hpp"
#include "cli/catalogs/metadata_listing.hpp"
#include "metadata/adaptation/user_permission_filter/user_permission_filter.hpp"
#include "metadata/retrieve/selection.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::app::adaptation {
namespace {

namespace prf = metadata::adaptation::profile_reference_filter;
namespace upf = metadata::adaptation::user_permission_filter;

constexpr std::string_view kReferenceNote =
    "Kept {} of {} component references; left out (not among the components the target org lists): {}.";
// Appended straight after the reference note, hence the leading space.
constexpr std::string_view kLayoutAssignmentNote = " {} more removed with their layout assignment.";

// This is a range test on the enum's values, so it holds only while the kinds checked by a
// metadata listing stay contiguous from ApexClass to Flow. A kind moved into or out of that range
// changes which check unknown_references applies to it.
bool is_listed_kind(ReferenceKind kind) noexcept {
    return kind >= ReferenceKind::ApexClass && kind <= ReferenceKind::Flow;
}

bool is_object_api_name(std::string_view name) {
    return re2::RE2::FullMatch(name, metadata::retrieve::OBJECT_API_NAME());
}

// Names up to this length are lowered on the stack for a lookup.
constexpr std::size_t kShortKey = 256;

// Changes A to Z alone and ignores the locale; other bytes, such as those of a UTF-8 sequence,
// pass through as they are.
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes the lower-cased key of an object, or of an (object, field) pair, at `out`; gives its size.
std::size_t write_key(char* out, std::string_view object, const std::string_view* field) noexcept {
    std::size_t size = 0;
    for (const char c : object) out[size++] = ascii_lower(c);
    if (field != nullptr) {
        // The zero byte marks where the object ends, so that the pairs ("ab", "c") and ("a", "bc")
        // get different keys.
        out[size++] = '\0';
        for (const char c : *field) out[size++] = ascii_lower(c);
    }
    return size;
}

// Must agree with write_key byte for byte, because callers size their buffers from it and
// write_key does no bounds check. Account with Name gives 7 + 1 + 4 = 12, and Account alone gives
// 7.
std::size_t key_size(std::string_view object, const std::string_view* field) noexcept {
    return object.size() + (field != nullptr ? 1 + field->size() : 0);
}

// A null field asks for an object key, any other pointer for an (object, field) key. The name is
// lowered the same way as the stored keys, which makes the lookup ignore ASCII case.
bool contains_key(const metadata::adaptation::document_edits::NameSet& keys, std::string_view object,
                  const std::string_view* field) {
    const std::size_t size = key_size(object, field);
    if (size <= kShortKey) {
        // Left uninitialised on purpose: the view covers just the bytes that write_key reports as
        // written.
        std::array<char, kShortKey> buffer;
        return keys.contains(std::string_view(buffer.data(), write_key(buffer.data(), object, field)));
    }
    std::string buffer(size, '\0');
    return keys.contains(std::string_view(buffer.data(), write_key(buffer.data(), object, field)));
}

// A kind that is present with an empty set counts as not held, so it causes no listing and no row
// failure.
bool holds_names(const ProfileReferences& references, ReferenceKind kind) {
    const auto found = references.names.find(kind);
    return found != references.names.end() && !found->second.empty();
}

// What differs between the two filters.
struct FilterKind {
    std::string_view wire_id;
    std::string_view parse_message;
    // Picks which function words a failed section reading; the pattern is the permission set one
    // when true and parse_message when false.
    bool permission_sets;
};

constexpr FilterKind kPermissionSets{kPermissionSetWireId, upf::kPermissionSetParseMessage, true};
constexpr FilterKind kProfiles{kProfileWireId, kProfileParseMessage, false};

// The pattern is checked at run time, not at compile time, so it must be a valid format string
// that needs no more than this one argument.
std::string filled(std::string_view pattern, std::string_view detail) {
    return fmt::format(fmt::runtime(pattern), detail);
}

// Returns the failed rows and the notes, and edits the remaining rows' documents in place. An
// unexpected result stands for a cancellation and drops what was collected so far; other failures
// are recorded against their rows.
UseCaseResult<deploy::ProfileFiltering> filter_documents(const FilterKind& kind,
                                                         const QuillaryApplicationService& service,
                                                         const compare::ComparisonSession& session,
                                                         std::vector<domain::ComponentDifference>& rows,
                                                         UserPermissionCatalogs& catalogs,
                                                         const domain::CancellationToken& token) {
    deploy::ProfileFiltering filtering;
    const auto type = metadata_types::metadata_type_by_wire_id(kind.wire_id);
    // With a side that is not an org there is nothing to compare against, so the rows stay as they
    // are and the result is empty.
    if (!type || !session.source().is_org() || !session.target().is_org()) return filtering;

    std::set<domain::ComponentKey> failed_keys;
    // Only records the failure. The row itself is taken out after the loop, since erasing it here
    // would disturb the iteration over rows.
    const auto fail = [&](const domain::ComponentDifference& row, std::string message) {
        filtering.failed.push_back(failed_result(row, std::move(message)));
        failed_keys.insert(row.key());
    };

    // 1. Read every taking part row once; what the reading found serves the cuts of step 8.
    std::map<domain::ComponentKey, std::set<std::string>> permissions_per_row;
    ReferencesPerRow references_per_row;
    std::map<domain::ComponentKey, PermissionDocument> readings;
    for (const auto& row : rows) {
        if (!takes_part(row, *type)) continue;
        PermissionDocument reading = read_permission_document(row.source.document);
        // The permission reading is checked first, so a document that fails both readings is
        // reported once, with this error.
        if (!reading.permissions) {
            fail(row, service.sanitize_diagnostic(filled(kind.parse_message, reading.permissions.error().message())));
            continue;
        }
        if (!reading.sections) {
            fail(row, service.sanitize_diagnostic(
                          kind.permission_sets ? permission_set_reference_error(reading.sections.error())
                                               : filled(kind.parse_message, reading.sections.error().message())));
            continue;
        }
        auto names = upf::names_of(*reading.permissions);
        auto references = prf::references_of(*reading.sections);
        // Rows without names get no entry, which lets an empty map mean that no row needs that
        // check.
        if (!names.empty()) permissions_per_row.emplace(row.key(), std::move(names));
        if (!references.is_empty()) references_per_row.emplace(row.key(), std::move(references));
        // Reached only when both readings succeeded, which is what allows step 8 to dereference
        // them unchecked. The document must not be edited between here and step 8, because the
        // cuts are worked out from this reading.
        readings.emplace(row.key(), std::move(reading));
    }
    remove_rows(rows, failed_keys);
    // Nothing is left to check, so neither org is asked. Rows that failed to parse are already in
    // the result.
    if (permissions_per_row.empty() && references_per_row.empty()) return filtering;
    if (auto cancelled = compare::throw_if_cancelled(token); !cancelled) return std::unexpected(cancelled.error());

    // 4. The pair of catalogues, only when some row grants user permissions.
    std::optional<std::pair<upf::UserPermissionCatalog, upf::UserPermissionCatalog>> catalog_pair;
    if (!permissions_per_row.empty()) {
        std::optional<std::string> message;
        auto source = catalogs.catalog(service.schema(), session.source_username(), token);
        // A placeholder error that is replaced once the source catalogue has arrived. If the
        // source fails, the target is not asked and the source's error is the one reported.
        ports::PortResult<upf::UserPermissionCatalog> target = std::unexpected(WorkflowFailure{});
        if (source) target = catalogs.catalog(service.schema(), session.target_username(), token);
        const auto* failure = !source ? &source.error() : (!target ? &target.error() : nullptr);
        if (failure != nullptr) {
            if (failure->kind == FailureKind::Cancelled) return std::unexpected(*failure);
            // An empty catalogue is treated as a failed listing. Taken at face value, an empty
            // target would make every permission the source knows look missing there and strip it
            // from the documents.
            message = filled(kUserPermissionsUnlisted, service.sanitize_diagnostic(failure->first_message()));
        } else if (source->names.empty() || target->names.empty()) {
            message = std::string(kUserPermissionsEmpty);
        } else {
            catalog_pair.emplace(std::move(*source), std::move(*target));
        }
        // Without both catalogues, no row that grants user permissions can be judged, so all of
        // them fail with one message. Their references are erased as well, which spares the target
        // listings that only these rows needed. Rows with references alone carry on.
        if (message) {
            std::set<domain::ComponentKey> keys;
            for (const auto& [key, names] : permissions_per_row) {
                keys.insert(key);
                references_per_row.erase(key);
            }
            permissions_per_row.clear();
            fail_profile_rows(filtering.failed, rows, keys, std::move(*message));
        }
    }

    // 5. What the target lists.
    // What the target lists is asked by the target endpoint's alias, the name a failure reports the org by.
    const auto* target_org = session.target().org();
    // Also erases from references_per_row the rows that it reports as failures.
    auto knowledge = gather_reference_knowledge(
        service, session, target_org != nullptr ? target_org->org.alias : session.target_username(), references_per_row,
        token);
    if (!knowledge) return std::unexpected(std::move(knowledge.error()));
    if (!knowledge->failures.empty()) {
        std::set<domain::ComponentKey> keys;
        // Walks the rows rather than the failures, so that the results follow the order of the
        // rows and have the row at hand.
        for (const auto& row : rows) {
            const auto failure = knowledge->failures.find(row.key());
            if (failure == knowledge->failures.end()) continue;
            filtering.failed.push_back(failed_result(row, failure->second));
            keys.insert(row.key());
            permissions_per_row.erase(row.key());
        }
        remove_rows(rows, keys);
    }
    const ReferencesByKind package_names = references_known_to_package(rows);
    // Built once and shared by all rows, so that the listing is not lowered again for each
    // document.
    const SchemaIndex schema(knowledge->schema);

    // 8. Adapt.
    for (auto& row : rows) {
        const auto reading = readings.find(row.key());
        // Rows of other types, and those that took no part, have no reading and stay untouched.
        if (reading == readings.end()) continue;
        std::set<std::string> leave;
        if (const auto names = permissions_per_row.find(row.key());
            names != permissions_per_row.end() && catalog_pair) {
            for (const std::string& name : names->second) {
                // A permission leaves only when the source reports it and the target does not. One
                // that neither org reports stays in the document, so that the deploy itself gives
                // the verdict on it.
                if (catalog_pair->first.knows(name) && !catalog_pair->second.knows(name)) leave.insert(name);
            }
        }
        ReferencesByKind unknown;
        if (const auto references = references_per_row.find(row.key()); references != references_per_row.end()) {
            unknown = unknown_references(references->second, schema, knowledge->listed, package_names);
        }
        const AdaptedDocument adapted = adapt_permission_document(row.source.document, *reading->second.permissions,
                                                                  *reading->second.sections, leave, unknown);
        // The permission note comes first and the reference note is joined to it; a row with
        // neither gets no entry.
        std::string note = adapted.permission_note.value_or(std::string());
        if (adapted.reference_note) deploy::append_row_note(note, *adapted.reference_note);
        if (!note.empty()) filtering.notes.emplace(row.key(), std::move(note));
    }
    remove_rows(rows, failed_keys);
    return filtering;
}

}  // namespace

PermissionDocument read_permission_document(std::string_view document) {
    xml::Reader reader(xml::strip_leading_boms(document));
    upf::PermissionReader permissions;
    prf::SectionReader sections;
    // One pass feeds two collectors, and it goes on until both have finished. A collector that
    // finishes early is still handed the events that the other one needs, so take must accept
    // events after finished.
    while (!permissions.finished() || !sections.finished()) {
        auto event = reader.next();
        if (!event) {
            // A reader error reaches both collectors, and each then decides its own outcome in
            // result.
            permissions.reader_failed(event.error());
            sections.reader_failed(event.error());
            break;
        }
        permissions.take(reader, *event);
        sections.take(reader, *event);
    }
    return PermissionDocument{std::move(permissions).result(), std::move(sections).result()};
}

AdaptedDocument adapt_permission_document(std::string& document, const upf::PermissionBlocks& permissions,
                                          const prf::ReferenceSections& sections, const std::set<std::string>& leave,
                                          const ReferencesByKind& unknown) {
    AdaptedDocument adapted;
    // With nothing to leave out, the document keeps its exact bytes and there is no note.
    if (leave.empty() && unknown.empty()) return adapted;
    // Stays empty when no user permission leaves, so the reference step below then sees the
    // sections as they were read.
    upf::PermissionCuts cuts;
    if (!leave.empty()) {
        cuts = upf::user_permission_cuts(document, permissions, leave);
        // The first member stays empty because the document has not been cut yet; the note is made
        // from the names left out and the total.
        adapted.permission_note = upf::FilteredUserPermissions{{}, cuts.left_out, cuts.total}.message();
    }
    std::vector<metadata::adaptation::document_edits::Edit> removals;
    if (!unknown.empty()) {
        // Both cuts are written at once, the sections judged as they stand after the first.
        prf::ReferenceCuts reference_cuts = prf::profile_reference_cuts(document, sections, unknown, cuts.ranges);
        adapted.reference_note = profile_reference_note(reference_cuts.trim);
        // These removals replace the permission ranges and are not added to them: the ranges went
        // into the call above, and the text is edited once.
        removals = std::move(reference_cuts.removals);
    } else {
        removals = metadata::adaptation::document_edits::merged_removals(cuts.ranges, {});
    }
    // The document was read without its leading byte order marks while this string still holds
    // them, so their length goes along with the removals.
    metadata::adaptation::document_edits::remove_in_place(document, xml::leading_bom_length(document),
                                                          std::move(removals));
    adapted.changed = true;
    return adapted;
}

SchemaIndex::SchemaIndex(const cli::SchemaListing& listing)
    : objects_(listing.objects.size()), fields_(listing.fields.size()) {
    // One walk over the listing writes the keys; the tables take views once the buffer is final.
    std::vector<std::size_t> lengths;
    // One length per listing entry, objects first and fields after. The second loop relies on that
    // order to tell the two apart.
    lengths.reserve(listing.objects.size() + listing.fields.size());
    const auto append = [&](std::string_view object, const std::string_view* field) {
        const std::size_t at = keys_.size();
        // Growing the buffer can move it, which is why no view is taken until all keys are
        // written.
        keys_.resize(at + key_size(object, field));
        lengths.push_back(write_key(keys_.data() + at, object, field));
    };
    for (const auto& object : listing.objects) append(object, nullptr);
    for (const auto& [object, field] : listing.fields) {
        const std::string_view field_view = field;
        append(object, &field_view);
    }
    const std::string_view keys = keys_;
    std::size_t at = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::string_view key = keys.substr(at, lengths[i]);
        // With 2 objects and 3 fields, entries 0 and 1 go to the objects and 2 to 4 to the fields.
        if (i < listing.objects.size()) {
            objects_.insert(key);
        } else {
            fields_.insert(key);
        }
        at += lengths[i];
    }
}

bool SchemaIndex::knows_object(std::string_view object) const { return contains_key(objects_, object, nullptr); }

bool SchemaIndex::knows_field(std::string_view object, std::string_view field) const {
    return contains_key(fields_, object, &field);
}

// Gives each listed kind that at least one row names, once and in enum order, however many rows
// name it.
std::vector<ReferenceKind> listed_reference_kinds(const ReferencesPerRow& references) {
    std::vector<ReferenceKind> kinds;
    for (std::size_t value = 0; value < prf::kReferenceKindCount; ++value) {
        const auto kind = static_cast<ReferenceKind>(value);
        if (!is_listed_kind(kind)) continue;
        for (const auto& [key, row_references] : references) {
            if (holds_names(row_references, kind)) {
                kinds.push_back(kind);
                break;
            }
        }
    }
    return kinds;
}

// Collects the objects whose listing is needed to judge this document. It has to cover the names
// that unknown_references looks up in the schema: an object that was not asked for would be
// missing from the index, and its references would be cut as unknown.
std::set<std::string> schema_objects_of_document(const ProfileReferences& references) {
    std::set<std::string> objects;
    const auto add = [&](std::string_view name) {
        if (is_object_api_name(name)) objects.emplace(name);
    };
    for (const auto& [kind, names] : references.names) {
        for (const std::string& name : names) {
            if (kind == ReferenceKind::Field) {
                // Account.Industry asks for Account. A field name without a dot asks for nothing,
                // and unknown_references likewise leaves it alone.
                if (const auto parts = metadata_types::split_once_dot(name)) add(parts->first);
            } else if (kind == ReferenceKind::Object || kind == ReferenceKind::CustomMetadataType ||
                       kind == ReferenceKind::CustomSetting) {
                add(name);
            }
        }
    }
    return objects;
}

// Builds an index for this single call; with several documents, build one SchemaIndex and use the
// other overload.
ReferencesByKind unknown_references(const ProfileReferences& references, const cli::SchemaListing& schema,
                                    const std::map<ReferenceKind, std::set<std::string>>& listed,
                                    const ReferencesByKind& package_names) {
    return unknown_references(references, SchemaIndex(schema), listed, package_names);
}

// Gives the names to cut, grouped by kind. Names that cannot be judged count as known and stay.
// Schema lookups ignore ASCII case, while the package and listing comparisons are exact.
ReferencesByKind unknown_references(const ProfileReferences& references, const SchemaIndex& schema,
                                    const std::map<ReferenceKind, std::set<std::string>>& listed,
                                    const ReferencesByKind& package_names) {
    ReferencesByKind unknown;
    for (const auto& [kind, names] : references.names) {
        const auto package = package_names.find(kind);
        const auto listing = listed.find(kind);
        for (const std::string& name : names) {
            // A component that this deploy brings counts as known even when the target does not
            // list it yet.
            if (package != package_names.end() && package->second.contains(name)) continue;
            // Packaged layouts, and below them packaged applications, custom permissions and
            // flows, are kept without consulting the listing.
            if (kind == ReferenceKind::Layout && metadata_types::is_packaged_layout(name)) continue;
            if ((kind == ReferenceKind::Application || kind == ReferenceKind::CustomPermission ||
                 kind == ReferenceKind::Flow) &&
                metadata_types::NamespacePolicy::is_packaged_generic_component(name)) {
                continue;
            }
            bool is_unknown = false;
            if (is_listed_kind(kind)) {
                // No entry for the kind means that there is no listing to judge by, so the name
                // stays. An entry with an empty set means that the target has none, so the name
                // goes.
                is_unknown = listing != listed.end() && !listing->second.contains(name);
            } else if (kind == ReferenceKind::Field) {
                const auto parts = metadata_types::split_once_dot(name);
                // The object part must look like an API name, since schema_objects_of_document
                // asks for no others; anything else was not looked up and stays.
                is_unknown =
                    parts && is_object_api_name(parts->first) && !schema.knows_field(parts->first, parts->second);
            } else {
                is_unknown = is_object_api_name(name) && !schema.knows_object(name);
            }
            // The kind's entry is created with its first unknown name, so an empty map reliably
            // means that there is nothing to cut.
            if (is_unknown) unknown[kind].insert(name);
        }
    }
    return unknown;
}

ReferencesByKind references_known_to_package(const std::vector<domain::ComponentDifference>& rows) {
    struct TypeKinds {
        std::string_view type;
        std::array<std::optional<ReferenceKind>, 2> kinds;
    };
    // Maps a row's type to the kinds under which a permission document may name it. A CustomObject
    // row counts as an object and as a custom setting, as custom settings are deployed as
    // CustomObject too; a type that is not in the table makes nothing known.
    static constexpr std::array<TypeKinds, 12> kTable = {{
        {"CustomField", {ReferenceKind::Field, std::nullopt}},
        {"CustomObject", {ReferenceKind::Object, ReferenceKind::CustomSetting}},
        {"CustomMetadataType", {ReferenceKind::Object, ReferenceKind::CustomMetadataType}},
        {"PlatformEvent", {ReferenceKind::Object, std::nullopt}},
        {"ApexClass", {ReferenceKind::ApexClass, std::nullopt}},
        {"ApexPage", {ReferenceKind::ApexPage, std::nullopt}},
        {"CustomTab", {ReferenceKind::Tab, std::nullopt}},
        {"RecordType", {ReferenceKind::RecordType, std::nullopt}},
        {"Layout", {ReferenceKind::Layout, std::nullopt}},
        {"CustomApplication", {ReferenceKind::Application, std::nullopt}},
        {"CustomPermission", {ReferenceKind::CustomPermission, std::nullopt}},
        {"Flow", {ReferenceKind::Flow, std::nullopt}},
    }};
    ReferencesByKind known;
    for (const auto& row : rows) {
        // Counts only what the package really brings: rows that are unchanged, partly deployed,
        // not deployable or plain data records do not make a component known.
        if (row.change == domain::ChangeKind::NoChange || row.deploy_scope != domain::MetadataDeployScope::Full ||
            !row.deployable || row.key().metadata_type.is_data_record()) {
            continue;
        }
        const std::string_view type = row.key().metadata_type.wire_id();
        for (const TypeKinds& entry : kTable) {
            if (entry.type != type) continue;
            for (const auto& kind : entry.kinds) {
                if (kind) known[*kind].insert(row.key().name);
            }
        }
    }
    return known;
}

std::optional<std::string> profile_reference_note(const prf::ProfileTrim& trim) {
    if (trim.removed.empty()) return std::nullopt;
    // The set sorts the names and merges repeats, so the note can list fewer items than
    // trim.removed holds.
    std::set<std::string> items;
    for (const auto& [kind, name] : trim.removed)
        items.insert(fmt::format("{} {}", prf::metadata_type_name(kind), name));
    std::string note = fmt::format(fmt::runtime(kReferenceNote), trim.kept, trim.total, upf::listed_names(items));
    // The comparison keeps the unsigned subtraction from wrapping round. With a total of 10, 6
    // kept and 3 removed entries, gone is 4, so the note adds that 1 more was removed with its
    // layout assignment.
    const std::size_t gone = trim.total > trim.kept ? trim.total - trim.kept : 0;
    if (gone > trim.removed.size())
        note += fmt::format(fmt::runtime(kLayoutAssignmentNote), gone - trim.removed.size());
    return note;
}

// The message is not sanitised here; filter_documents does that before it records the failure.
std::string permission_set_reference_error(const prf::ProfileFilterError& error) {
    return filled(upf::kPermissionSetParseMessage, error.message());
}

// Asks the target in two stages, the object fields for all rows together and then one listing per
// kind. A failed listing costs only the rows that depend on it: they move from references to
// failures with its message. A cancellation ends the whole gathering.
UseCaseResult<ReferenceKnowledge> gather_reference_knowledge(const QuillaryApplicationService& service,
                                                             const compare::ComparisonSession& session,
                                                             const std::string& target_org,
                                                             ReferencesPerRow& references,
                                                             const domain::CancellationToken& token) {
    (void)session;
    ReferenceKnowledge knowledge;
    std::set<std::string> objects;
    for (const auto& [key, row_references] : references) objects.merge(schema_objects_of_document(row_references));
    if (!objects.empty()) {
        auto listing = service.schema().object_field_listing(target_org, objects, token);
        if (listing) {
            knowledge.schema = std::move(*listing);
        } else {
            if (listing.error().kind == FailureKind::Cancelled) return std::unexpected(std::move(listing.error()));
            const std::string message =
                filled(kObjectFieldsUnlisted, service.sanitize_diagnostic(listing.error().first_message()));
            for (auto it = references.begin(); it != references.end();) {
                // Rows that name no schema object do not depend on this listing and stay for the
                // checks by kind.
                if (schema_objects_of_document(it->second).empty()) {
                    ++it;
                    continue;
                }
                knowledge.failures.emplace(it->first, message);
                it = references.erase(it);
            }
        }
    }
    // The kinds are worked out after the object stage, so rows that failed there no longer ask for
    // a listing.
    for (const ReferenceKind kind : listed_reference_kinds(references)) {
        if (auto cancelled = compare::throw_if_cancelled(token); !cancelled) return std::unexpected(cancelled.error());
        bool needed = false;
        // Looks again because the list of kinds was fixed before the loop, while a failed listing
        // erases rows during it. If the only row that names a flow has just failed over its Apex
        // classes, the flows are not listed.
        for (const auto& [key, row_references] : references) needed = needed || holds_names(row_references, kind);
        if (!needed) continue;
        const std::string type_name(prf::metadata_type_name(kind));
        auto listing = service.core().metadata_listing(type_name, target_org, token);
        if (listing) {
            // Creates the entry even when the listing is empty, which is how unknown_references
            // tells a target without such components from a kind that has no listing.
            auto& names = knowledge.listed[kind];
            for (const auto& component : *listing) names.insert(component.api_name);
            continue;
        }
        if (listing.error().kind == FailureKind::Cancelled) return std::unexpected(std::move(listing.error()));
        // The listing runs on the way to a deploy: what to do is the deploy's, not the listing screen's.
        std::string reason = service.sanitize_diagnostic(listing.error().first_message());
        if (const auto at = reason.find(cli::catalogs::kListingGuidance); at != std::string::npos) {
            reason.replace(at, cli::catalogs::kListingGuidance.size(), cli::catalogs::kDeployListingGuidance);
        }
        const std::string message = fmt::format(fmt::runtime(kComponentsUnlisted), type_name, reason);
        // Removing the row at its first failed listing gives it one message and keeps later kinds
        // from being asked on its behalf.
        for (auto it = references.begin(); it != references.end();) {
            if (!holds_names(it->second, kind)) {
                ++it;
                continue;
            }
            knowledge.failures.emplace(it->first, message);
            it = references.erase(it);
        }
    }
    return knowledge;
}

UseCaseResult<deploy::ProfileFiltering> filter_permission_sets(const QuillaryApplicationService& service,
                                                               const compare::ComparisonSession& session,
                                                               std::vector<domain::ComponentDifference>& rows,
                                                               UserPermissionCatalogs& catalogs,
                                                               const domain::CancellationToken& token) {
    // Permission sets and profiles go through the same steps; the constant supplies the row type
    // and the wording of parse failures.
    return filter_documents(kPermissionSets, service, session, rows, catalogs, token);
}

UseCaseResult<deploy::ProfileFiltering> filter_profiles(const QuillaryApplicationService& service,
                                                        const compare::ComparisonSession& session,
                                                        std::vector<domain::ComponentDifference>& rows,
                                                        UserPermissionCatalogs& catalogs,
                                                        const domain::CancellationToken& token) {
    return filter_documents(kProfiles, service, session, rows, catalogs, token);
}

}  // namespace ambrel::app::adaptation
