/*
 * Carries the permissions selected in a source's profiles and permission sets over to the same
 * containers of a target org. `sync` and `prepare` share one path: `validate`, then
 * `classify_and_retrieve` to pair the containers and fetch their documents, then `merge_prepare`
 * to build the changed documents. `sync` goes on to deploy them and closes the retrieve workspace;
 * `prepare` hands the documents and the open workspace to its caller, who ends with
 * `close_prepared_retrieve`. A `Run` travels through both phases, gathering result rows and
 * remembering the target's licences. `merge_container_documents` does the merging alone, on
 * document texts, without a catalogue, a retrieve or a deploy.
 */
#include "deployment/fls_synchronizer/synchronizer.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "metadata/metadata_namespace.hpp"
#include "metadata/permissions/permission_reader/permission_reader.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::deployment::fls_synchronizer {
namespace {

using domain::FlsContainer;
using domain::FlsContainerKind;
using domain::FlsMode;
using domain::FlsResult;
using domain::FlsResultStatus;
using domain::PermissionGrant;
using domain::PermissionSubject;
using fls_orchestrator::FlsComponentDeployStatus;
using metadata::permissions::permission_merger::PermissionMergeOutcome;
using metadata::permissions::permission_models::NotTransferred;
using single_package::PendingGrant;

// Filled with the container kind and full name, giving preset documents an Id, since they do not
// come from the org's catalogue.
constexpr std::string_view kPresetIdTemplate = "git:{}:{}";
// Separates a namespace from the rest of an API name; its presence anywhere in a name marks the
// container as namespaced here.
constexpr std::string_view kNamespaceSeparator = "__";
constexpr std::string_view kDescriptionElement = "description";
constexpr std::string_view kLabelElement = "label";
constexpr std::string_view kMissingNoAccessDesired = "Unchanged permission subjects must carry a desired grant";
constexpr std::string_view kMissingContainer = "Prepared permission metadata must name its container";
constexpr std::string_view kMissingPending = "Prepared permission metadata must carry its pending grants";

// Compiled once, on first use; initialisation of a function-local static is thread-safe, so
// concurrent callers may share it.
const re2::RE2& api_name_pattern() {
    static const re2::RE2 pattern{re2::StringPiece(kApiNamePattern.data(), kApiNamePattern.size())};
    return pattern;
}

// The whole name has to match, so a valid name followed by other characters is refused.
bool is_api_name(std::string_view name) {
    return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), api_name_pattern());
}

// Accepts what the namespace policy knows as a standard tab name as well, even where such a name
// does not fit the API name pattern.
bool is_subject_name_part(std::string_view part) {
    return is_api_name(part) || metadata_types::NamespacePolicy::is_standard_tab_name(part);
}

// Maps the state of a deployed component to the status of its rows. Any state besides deployed and
// failed, including one added to the enum later, is reported as not attempted.
FlsResultStatus status_of(FlsComponentDeployStatus status) {
    switch (status) {
        case FlsComponentDeployStatus::Deployed: return FlsResultStatus::Updated;
        case FlsComponentDeployStatus::Failed: return FlsResultStatus::Failed;
        default: return FlsResultStatus::NotAttempted;
    }
}

// Having retrieved nothing, or having no workspace, counts as a successful close, so callers need
// not test for either first.
std::expected<void, metadata::retrieve::workspace::WorkspaceError> close_retrieved(
    const std::optional<RetrievedPermissionMetadata>& retrieved) {
    if (!retrieved || !retrieved->workspace) return {};
    return retrieved->workspace->close();
}

// Closes the workspace once the documents went to the target: a folder left behind must not turn what
// the target did into a failure, but the user is told, beside the rows and on standard error.
std::optional<std::string> cleanup_note(const std::optional<RetrievedPermissionMetadata>& retrieved) {
    auto closed = close_retrieved(retrieved);
    if (closed) return std::nullopt;
    std::string note = fmt::format(fmt::runtime(kRetrieveCleanupFailed), closed.error().message());
    support::report_diagnostic(note);
    return note;
}

// The notes of one merge outcome and its pending grants.
std::vector<PendingGrant> notes_and_pending(const PermissionMergeOutcome& outcome, const FlsContainer& container,
                                            std::vector<FlsResult>& rows) {
    // These rows carry a no-access grant because the source's value is not applied; the message
    // says why.
    for (const auto& subject : outcome.required_fields) {
        rows.push_back(result(container, subject, metadata::permissions::permission_models::no_access_grant(subject),
                              FlsResultStatus::Skipped, std::string(kRequiredFieldSkipped)));
    }
    // An unrecognised value is quoted in the message. Every other reason falls into the second
    // branch, so a new alternative of the reason variant would be reported as a kept default
    // record type until it gets a branch of its own.
    for (const auto& [subject, reason] : outcome.not_transferred) {
        std::string message;
        if (const auto* value = std::get_if<NotTransferred::UnrecognizedValue>(&reason.value)) {
            message = fmt::format(fmt::runtime(kUnrecognizedValue), value->value);
        } else {
            message = std::string(kDefaultRecordTypeKept);
        }
        rows.push_back(result(container, subject, metadata::permissions::permission_models::no_access_grant(subject),
                              FlsResultStatus::Skipped, std::move(message)));
    }
    // An unchanged subject still shows the grant it was meant to have, not a no-access one, so the
    // merger must list it in `desired` too.
    for (const auto& subject : outcome.unchanged) {
        const auto desired = outcome.desired.find(subject);
        support::require(desired != outcome.desired.end(), kMissingNoAccessDesired);
        rows.push_back(
            result(container, subject, desired->second, FlsResultStatus::Skipped, std::string(kNoChangeNeeded)));
    }
    // Pending means desired but not unchanged: with A, B and C desired and B unchanged, A and C
    // are pending. An empty list tells `merge_prepare` that the container needs no deploy.
    std::vector<PendingGrant> pending;
    for (const auto& [subject, grant] : outcome.desired) {
        if (!outcome.unchanged.contains(subject)) pending.push_back({subject, grant});
    }
    return pending;
}

}  // namespace

// Builds each row of this module. The initialiser follows the member order of `FlsResult`, not the
// parameter order, so a change to that struct has to be matched here.
FlsResult result(const FlsContainer& container, const PermissionSubject& subject, PermissionGrant grant,
                 FlsResultStatus status, std::string message) {
    return FlsResult{container.api_name, container.label, subject,         std::move(message),
                     container.kind,     status,          std::move(grant)};
}

// Reports a container that is left out as a whole: one skipped row per subject, all with the same
// message. Without subjects it adds nothing.
void add_for_every_subject(std::vector<FlsResult>& rows, const FlsContainer& container,
                           const std::vector<PermissionSubject>& subjects, std::string_view message) {
    for (const auto& subject : subjects) {
        rows.push_back(result(container, subject, metadata::permissions::permission_models::no_access_grant(subject),
                              FlsResultStatus::Skipped, std::string(message)));
    }
}

// Parsing comes before the text is moved into the component; the other way round it would read a
// moved-from string. A parse failure becomes a message error and yields no component.
std::expected<PermissionMetadataComponent, FlsSyncError> component_from_xml(const PermissionComponentKey& key,
                                                                            std::string xml) {
    auto parsed = metadata::permissions::permission_reader::parse_permission_metadata(xml, key);
    if (!parsed) return std::unexpected(FlsSyncError::message(std::move(parsed.error())));
    return PermissionMetadataComponent{key, {}, std::move(xml), std::move(*parsed)};
}

std::string xml_escape(std::string_view value) { return xml::escape_five_entities(value); }

// Writes a permission set with no grants at all, only the source's description, label and licence.
// The merger then treats it as the target, so the grants come from the merge and from nowhere
// else.
std::string created_permission_set_document(std::string_view source_document, std::string_view api_name) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PermissionSet xmlns=\"";
    out.append(metadata::kMetadataNamespaceUri).append("\">\n");
    // An empty description element is kept as an empty one, while an empty label or licence is
    // handled as if it were absent.
    if (const auto description = extract_top_level_text(source_document, kDescriptionElement)) {
        out.append("    <description>").append(xml_escape(*description)).append("</description>\n");
    }
    // The API name stands in for a missing or empty label, so the new permission set has a label
    // in either case.
    const auto label = extract_top_level_text(source_document, kLabelElement);
    out.append("    <label>").append(xml_escape(label && !label->empty() ? *label : api_name)).append("</label>\n");
    // The licence is written only when there is one; a permission set without a licence gets no
    // empty element.
    if (const auto license = extract_top_level_text(source_document, kLicenseElement); license && !license->empty()) {
        out.append("    <license>").append(xml_escape(*license)).append("</license>\n");
    }
    out.append("</PermissionSet>\n");
    return out;
}

// The state of one `sync` or `prepare` call. The selection, the container choice and the token are
// held by reference, so the caller's arguments must outlive it. Keeping this state out of the
// synchroniser lets both methods stay const.
struct FlsSynchronizer::Run {
    const domain::SelectedPermissions& selected;
    FlsMode mode;
    const std::optional<ContainerSelection>& selection;
    const domain::CancellationToken& token;
    // Empty until `classify_and_retrieve` fills and sorts it; rows for a container left out as a
    // whole are made from this list.
    std::vector<PermissionSubject> subjects;
    // Both phases only append here, so rows of skipped containers survive next to the rows of
    // deployed ones.
    std::vector<FlsResult> rows;
    // Shared by the licence checks of both phases, so the target's licence list, once loaded,
    // serves the whole run.
    TargetLicenses target_licenses;
};

// What the first phase leaves to be merged. When `ended` is set there is nothing to merge or
// deploy, nothing was retrieved, and the rows already in the `Run` are the complete result.
struct FlsSynchronizer::Classified {
    bool ended = false;
    std::vector<MatchedContainer> matched;
    std::vector<FlsContainer> created;
    // Owns the open workspace once a retrieve has succeeded; it stays empty when preset documents
    // leave nothing to fetch.
    std::optional<RetrievedPermissionMetadata> retrieved;
};

// What the second phase leaves to be deployed. Each prepared component needs an entry in both maps
// under its own key, which `sync` insists on. `containers` may hold more: containers that turned
// out to need no change or lacked a licence are in it as well.
struct FlsSynchronizer::Merged {
    std::vector<PreparedPermissionComponent> prepared;
    std::map<PermissionComponentKey, std::vector<PendingGrant>> pending;
    std::map<PermissionComponentKey, FlsContainer> containers;
};

// Wraps the retrieve service in a retriever and delegates, so both constructors lead to the same
// setup.
FlsSynchronizer::FlsSynchronizer(
    std::string source_alias, std::string target_alias, const fls_catalog::FlsContainerCatalog& catalog,
    const metadata::permissions::permission_retrieve::PermissionMetadataRetrieveService& retrieve_service,
    permission_batch::PermissionComponentBatchDeployer& deployer, const ContainerLicenseChannel* license_channel)
    : FlsSynchronizer(std::move(source_alias), std::move(target_alias), catalog,
                      std::make_shared<ServicePermissionRetriever>(retrieve_service), deployer, license_channel) {}

// The catalogue, the deployer and the licence channel are kept as plain pointers and must outlive
// the synchroniser; the retriever is shared. The licence channel may be null, in which case no
// licence verdict is sought.
FlsSynchronizer::FlsSynchronizer(std::string source_alias, std::string target_alias,
                                 const fls_catalog::FlsContainerCatalog& catalog,
                                 std::shared_ptr<const PermissionRetriever> retriever,
                                 permission_batch::PermissionComponentBatchDeployer& deployer,
                                 const ContainerLicenseChannel* license_channel)
    : source_alias_(std::move(source_alias)),
      target_alias_(std::move(target_alias)),
      catalog_(&catalog),
      retriever_(std::move(retriever)),
      deployer_(&deployer),
      license_channel_(license_channel) {}

// Makes the given documents the source instead of an org. It may be called only on an rvalue,
// because it moves the whole synchroniser into the result. Afterwards the source is neither listed
// through the catalogue nor retrieved.
FlsSynchronizer FlsSynchronizer::with_source_documents(PresetDocuments documents) && {
    preset_ = std::move(documents);
    return std::move(*this);
}

// Tells two sorts of bad input apart: blank or equal aliases and mismatched map keys break the
// caller's contract and go through `require`, while malformed names are returned as an error
// value.
std::expected<void, FlsSyncError> FlsSynchronizer::validate(const domain::SelectedPermissions& selected) const {
    if (!preset_) {
        support::require(!text::is_blank(source_alias_), kBlankSourceAlias);
        support::require(!text::is_blank(target_alias_), kBlankTargetAlias);
        // Compared trimmed and lower-cased, so " Dev" and "dev" count as the same org and cannot
        // be source and target at once.
        support::require(text::to_lower(text::trim(source_alias_)) != text::to_lower(text::trim(target_alias_)),
                         kEqualAliases);
    } else {
        // With preset documents there is no source org, so the source alias may be blank or equal
        // to the target's.
        support::require(!text::is_blank(target_alias_), kBlankTargetAlias);
    }
    for (const auto& [key, definition] : selected.fields) support::require(key == definition.key, kFieldKeyMismatch);
    // Names come from compared documents, so a bad one is refused as a value.
    for (const auto& [key, definition] : selected.fields) {
        if (!is_api_name(key.object_api_name) || !is_api_name(key.field_api_name)) {
            return std::unexpected(FlsSyncError::message(std::string(kInvalidFieldNames)));
        }
    }
    // Checks a subject's name part by part between the dots. For "Account.Name" the dot is at 7,
    // so "Account" is checked first, then the part starting at 8, "Name". A doubled or trailing
    // dot yields an empty part, which is tested like any other.
    for (const auto& subject : selected.subjects) {
        const std::string name = subject.api_name();
        std::size_t start = 0;
        for (;;) {
            const auto dot = name.find('.', start);
            const std::string_view part =
                std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (!is_subject_name_part(part))
                return std::unexpected(FlsSyncError::message(std::string(kInvalidSubjectNames)));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    }
    return {};
}

// Describes the preset documents as catalogue entries, so that they pass through the same
// validation and classification as listed containers. Requires `preset_` to be set. With no label
// at hand, the full name serves as one.
std::vector<FlsContainer> FlsSynchronizer::preset_source_containers() const {
    std::vector<FlsContainer> containers;
    for (const auto& [key, text] : *preset_) {
        FlsContainer container;
        container.id = fmt::format(fmt::runtime(kPresetIdTemplate), domain::name(key.kind()), key.full_name());
        container.api_name = key.full_name();
        container.label = key.full_name();
        // The text before the first separator is the prefix: "ns__Admin" has its separator at 2,
        // which gives "ns". Without a separator the prefix stays unset.
        if (const auto separator = key.full_name().find(kNamespaceSeparator); separator != std::string::npos) {
            container.namespace_prefix = key.full_name().substr(0, separator);
        }
        container.kind = key.kind();
        // The document is already in hand, so it must not be ruled out as unretrievable.
        container.retrievable = true;
        containers.push_back(std::move(container));
    }
    return containers;
}

// First phase: lists both sides, writes rows for the containers that drop out and fetches
// documents for the rest. The token is checked between the slow steps, so a cancelled run stops
// before the next one begins.
std::expected<FlsSynchronizer::Classified, FlsSyncError> FlsSynchronizer::classify_and_retrieve(Run& run) const {
    Classified out;
    // An empty selection ends the run before any catalogue call and produces no rows.
    if (run.selected.empty()) {
        out.ended = true;
        return out;
    }
    const auto cancelled = [&] { return run.token.is_cancelled(); };
    if (cancelled()) return std::unexpected(FlsSyncError::cancelled());
    std::vector<FlsContainer> source;
    if (preset_) {
        source = preset_source_containers();
    } else {
        auto listed = catalog_->containers(source_alias_, run.token);
        if (!listed) return std::unexpected(FlsSyncError(FlsSyncError::Catalog{std::move(listed.error())}));
        source = std::move(*listed);
    }
    if (cancelled()) return std::unexpected(FlsSyncError::cancelled());
    auto target = catalog_->containers(target_alias_, run.token);
    if (!target) return std::unexpected(FlsSyncError(FlsSyncError::Catalog{std::move(target.error())}));
    if (cancelled()) return std::unexpected(FlsSyncError::cancelled());
    // Both lists are checked before being classified, since they come from outside and
    // classification matches containers by kind and API name.
    if (auto valid = validate_containers(source); !valid) return std::unexpected(valid.error());
    if (auto valid = validate_containers(*target); !valid) return std::unexpected(valid.error());

    run.subjects = run.selected.all_subjects();
    // A fixed order makes the rows added per container come out the same on each run.
    std::sort(run.subjects.begin(), run.subjects.end());
    ClassifiedContainers classified = classify_containers(source, *target);

    for (const auto& entry : classified.ineligible) {
        if (cancelled()) return std::unexpected(FlsSyncError::cancelled());
        FlsResultStatus status = entry.status;
        // A container that the user did not choose must not show up as a failure. With only A
        // selected, a failed status for B becomes skipped, with its reason kept; with no selection
        // at all the status stands.
        if (status == FlsResultStatus::Failed && run.selection &&
            !run.selection->contains({entry.container.kind, entry.container.api_name})) {
            status = FlsResultStatus::Skipped;
        }
        for (const auto& subject : run.subjects) {
            run.rows.push_back(result(entry.container, subject,
                                      metadata::permissions::permission_models::no_access_grant(subject), status,
                                      entry.reason));
        }
    }

    // No selection means that all eligible containers take part. A selection that is present but
    // empty is different: it leaves all of them out, each with its own rows.
    if (run.selection) {
        for (auto& matched : classified.matched) {
            if (run.selection->contains({matched.container.kind, matched.container.api_name})) {
                out.matched.push_back(std::move(matched));
            } else {
                add_for_every_subject(run.rows, matched.container, run.subjects, kNotSelected);
            }
        }
        std::vector<FlsContainer> unselected;
        for (auto& created : classified.created) {
            if (run.selection->contains({created.kind, created.api_name})) {
                out.created.push_back(std::move(created));
            } else {
                unselected.push_back(std::move(created));
            }
        }
        // Permission sets that would have been created but were not chosen are looked up for their
        // licence, so the user learns of a missing one. A failure of that lookup fails the run.
        if (!unselected.empty()) {
            auto licenses =
                created_container_licenses(unselected, preset_ ? &*preset_ : nullptr, license_channel_, run.token);
            if (!licenses) return std::unexpected(licenses.error());
            for (const auto& container : unselected) {
                std::string message(kNotSelected);
                const auto found = licenses->find({container.kind, container.api_name});
                // A verdict needs both a licence named by the source and a channel to ask;
                // otherwise the row keeps the plain message that the container was not selected.
                if (found != licenses->end() && license_channel_ != nullptr) {
                    auto verdict = license_verdict(run.target_licenses, license_channel_, found->second, run.token);
                    if (!verdict) return std::unexpected(verdict.error());
                    // A licence problem replaces the not-selected message, as it would stop the
                    // container even if it were chosen.
                    if (*verdict) message = std::move(**verdict);
                }
                add_for_every_subject(run.rows, container, run.subjects, message);
            }
        }
    } else {
        out.matched = std::move(classified.matched);
        out.created = std::move(classified.created);
    }

    // Returning here avoids a retrieve with nothing to ask for and tells the caller that no
    // workspace was opened.
    if (out.matched.empty() && out.created.empty()) {
        out.ended = true;
        return out;
    }

    metadata::permissions::permission_retrieve::PermissionKeys source_keys;
    metadata::permissions::permission_retrieve::PermissionKeys target_keys;
    for (const auto& matched : out.matched) {
        source_keys.insert(matched.source_key);
        target_keys.insert(matched.target_key);
    }
    // Containers to be created are asked for on the source side only, because the target has no
    // such document.
    for (const auto& created : out.created)
        source_keys.insert(PermissionComponentKey::create(created.kind, created.api_name));
    // Preset documents replace the source retrieve; only target documents are still fetched. If
    // there are also no matched containers, both key sets are empty and the retrieve is skipped.
    if (preset_) source_keys.clear();
    if (!source_keys.empty() || !target_keys.empty()) {
        const std::set<PermissionSubject> subjects(run.subjects.begin(), run.subjects.end());
        auto retrieved =
            retriever_->retrieve(source_alias_, target_alias_, source_keys, target_keys, subjects, run.token);
        if (!retrieved) return std::unexpected(FlsSyncError(FlsSyncError::Retrieve{std::move(retrieved.error())}));
        // No step after this one can fail, so when this method returns an error it never leaves
        // its caller a workspace to close.
        out.retrieved = std::move(*retrieved);
    }
    return out;
}

// Finds and parses one source document, from the preset texts when these are set, otherwise from
// the retrieved files. A key that is absent is an error rather than an empty component, which
// would look like a source without grants.
std::expected<PermissionMetadataComponent, FlsSyncError> FlsSynchronizer::source_component(
    const PermissionComponentKey& key, const std::optional<RetrievedPermissionMetadata>& retrieved) const {
    if (preset_) {
        const auto found = preset_->find(key);
        if (found == preset_->end()) return std::unexpected(FlsSyncError::message(std::string(kPresetMissing)));
        return component_from_xml(key, found->second);
    }
    if (!retrieved) return std::unexpected(FlsSyncError::message(std::string(kRetrievedSourceMissing)));
    const auto found = retrieved->source_files.find(key);
    if (found == retrieved->source_files.end()) {
        return std::unexpected(FlsSyncError::message(std::string(kRetrievedSourceMissing)));
    }
    auto read = metadata::permissions::permission_reader::PermissionMetadataReader{}.read(found->second, key);
    if (!read) return std::unexpected(FlsSyncError::message(std::move(read.error())));
    return std::move(*read);
}

// Second phase: merges each container and keeps those with something to deploy. Matched containers
// come before created ones, each group in its own sort order, and that is the order of `prepared`.
// An error in one container ends the phase for all of them.
std::expected<FlsSynchronizer::Merged, FlsSyncError> FlsSynchronizer::merge_prepare(Run& run,
                                                                                    Classified& classified) const {
    Merged out;
    for (const auto& matched : classified.matched)
        out.containers.insert_or_assign(matched.source_key, matched.container);
    for (const auto& created : classified.created) {
        out.containers.insert_or_assign(PermissionComponentKey::create(created.kind, created.api_name), created);
    }

    std::stable_sort(classified.matched.begin(), classified.matched.end(),
                     [](const auto& a, const auto& b) { return matched_order(a, b) < 0; });
    for (const auto& matched : classified.matched) {
        if (run.token.is_cancelled()) return std::unexpected(FlsSyncError::cancelled());
        auto source = source_component(matched.source_key, classified.retrieved);
        if (!source) return std::unexpected(source.error());
        const auto* target_files = classified.retrieved ? &classified.retrieved->target_files : nullptr;
        // Without a retrieve there is no map to search, so the iterator is merely
        // default-constructed. The check that follows tests the pointer first and therefore never
        // compares that iterator.
        const auto target_path =
            target_files ? target_files->find(matched.target_key) : decltype(target_files->end()){};
        if (target_files == nullptr || target_path == target_files->end()) {
            return std::unexpected(FlsSyncError::message(std::string(kRetrievedTargetMissing)));
        }
        auto target = metadata::permissions::permission_reader::PermissionMetadataReader{}.read(target_path->second,
                                                                                                matched.target_key);
        if (!target) return std::unexpected(FlsSyncError::message(std::move(target.error())));
        auto merged = merger_.merge(*source, *target, run.selected, run.mode);
        if (!merged) return std::unexpected(FlsSyncError::message(merged.error().message()));
        // Adds the rows for skipped and unchanged subjects at once, so they are reported even if
        // the container is then dropped for having nothing pending.
        auto pending = notes_and_pending(*merged, matched.container, run.rows);
        if (pending.empty()) continue;
        // Pending grants without a document could not be deployed, yet their subjects have no row
        // so far; an error keeps them from vanishing silently.
        if (!merged->component) return std::unexpected(FlsSyncError::message(std::string(kChangedWithoutDocument)));
        out.prepared.push_back(std::move(*merged->component));
        // Stored under the source key but looked up later by the merged component's key, so this
        // relies on matched containers having the same kind and API name on both sides.
        out.pending.insert_or_assign(matched.source_key, std::move(pending));
    }

    std::stable_sort(classified.created.begin(), classified.created.end(),
                     [](const auto& a, const auto& b) { return container_order(a, b) < 0; });
    for (const auto& created : classified.created) {
        if (run.token.is_cancelled()) return std::unexpected(FlsSyncError::cancelled());
        const auto key = PermissionComponentKey::create(created.kind, created.api_name);
        auto source = source_component(key, classified.retrieved);
        if (!source) return std::unexpected(source.error());
        // The licence is checked before merging. If the target lacks it, or its licences could not
        // be listed, every subject gets the verdict as its message and the loop goes on with the
        // next container. Without a channel the check is left out.
        if (const auto license = source_document_license(source->xml); license && license_channel_ != nullptr) {
            auto verdict = license_verdict(run.target_licenses, license_channel_, *license, run.token);
            if (!verdict) return std::unexpected(verdict.error());
            if (*verdict) {
                add_for_every_subject(run.rows, created, run.subjects, **verdict);
                continue;
            }
        }
        // The target is the generated document without grants, and its parsed part is left empty
        // to match.
        const PermissionMetadataComponent target{
            key, {}, created_permission_set_document(source->xml, created.api_name), {}};
        // A new permission set carries exactly the source's grants, whatever the run's mode.
        auto merged = merger_.merge(*source, target, run.selected, FlsMode::All);
        if (!merged) return std::unexpected(FlsSyncError::message(merged.error().message()));
        auto pending = notes_and_pending(*merged, created, run.rows);
        if (pending.empty()) continue;
        if (!merged->component) return std::unexpected(FlsSyncError::message(std::string(kCreatedWithoutDocument)));
        out.prepared.push_back(std::move(*merged->component));
        out.pending.insert_or_assign(key, std::move(pending));
    }
    return out;
}

// Runs the whole transfer and reports one outcome. Failures before the deploy are returned as
// errors; a component that fails to deploy is reported through the rows instead.
std::expected<FlsSyncOutcome, FlsSyncFailure> FlsSynchronizer::sync(const domain::SelectedPermissions& selected,
                                                                    FlsMode mode,
                                                                    const std::optional<ContainerSelection>& selection,
                                                                    const domain::CancellationToken& token) const {
    // A mode of none would leave nothing to transfer, so passing it counts as a mistake of the
    // caller, not as a failed run.
    support::require(mode != FlsMode::None, kModeRequired);
    if (auto valid = validate(selected); !valid) return std::unexpected(FlsSyncFailure{valid.error(), std::nullopt});
    Run run{selected, mode, selection, token, {}, {}, {}};
    auto classified = classify_and_retrieve(run);
    if (!classified) return std::unexpected(FlsSyncFailure{classified.error(), std::nullopt});
    // No workspace was opened on this road, so the rows are returned without any closing.
    if (classified->ended) {
        sort_results(run.rows);
        return FlsSyncOutcome{std::move(run.rows), {}};
    }
    // From here on the retrieve workspace exists and is closed on every road out.
    const auto fail = [&](FlsSyncError error) -> std::expected<FlsSyncOutcome, FlsSyncFailure> {
        // The error that ended the run stays the main one; a failure to close the workspace
        // travels beside it and does not replace it.
        auto closed = close_retrieved(classified->retrieved);
        return std::unexpected(FlsSyncFailure{std::move(error), closed ? std::nullopt : std::optional(closed.error())});
    };
    auto merged = merge_prepare(run, *classified);
    if (!merged) return fail(merged.error());
    // The last check before the target is changed: a cancellation seen here still means that
    // nothing was deployed.
    if (token.is_cancelled()) return fail(FlsSyncError::cancelled());

    const fls_orchestrator::FlsDeploymentOrchestrator orchestrator(*deployer_);
    const auto states = orchestrator.deploy(merged->prepared, target_alias_, token);
    // The deploy has changed the target by now, so its outcome is reported even if the operation was
    // cancelled meanwhile.
    for (const auto& component : merged->prepared) {
        const auto state = states.find(component.key);
        if (state == states.end()) return fail(FlsSyncError::message(std::string(kNoDeployState)));
        const auto container = merged->containers.find(component.key);
        support::require(container != merged->containers.end(), kMissingContainer);
        const auto pending = merged->pending.find(component.key);
        support::require(pending != merged->pending.end(), kMissingPending);
        // A component is deployed as a unit, so its state and message apply to each of its grants.
        // Three pending grants in a failed component give three failed rows with the same message.
        for (const auto& grant : pending->second) {
            run.rows.push_back(result(container->second, grant.subject, grant.grant, status_of(state->second.status),
                                      state->second.message));
        }
    }
    // The rows tell what the deploy changed; a folder left behind is a note beside them.
    std::vector<std::string> notes;
    if (auto note = cleanup_note(classified->retrieved)) notes.push_back(std::move(*note));
    // Sorted only now, because the rows come from classification, merging and the deploy, in that
    // order.
    sort_results(run.rows);
    return FlsSyncOutcome{std::move(run.rows), std::move(notes)};
}

// Does the work of `sync` up to the deploy and returns the merged documents with their pending
// grants. The grants get no rows yet, as their result is still unknown. The results are in the
// order in which they were gathered, not sorted.
std::expected<FlsPreparation, FlsSyncFailure> FlsSynchronizer::prepare(
    const domain::SelectedPermissions& selected, FlsMode mode, const std::optional<ContainerSelection>& selection,
    const domain::CancellationToken& token) const {
    support::require(mode != FlsMode::None, kModeRequired);
    if (auto valid = validate(selected); !valid) return std::unexpected(FlsSyncFailure{valid.error(), std::nullopt});
    Run run{selected, mode, selection, token, {}, {}, {}};
    auto classified = classify_and_retrieve(run);
    if (!classified) return std::unexpected(FlsSyncFailure{classified.error(), std::nullopt});
    if (classified->ended) return FlsPreparation{{}, std::move(run.rows), std::nullopt};
    auto merged = merge_prepare(run, *classified);
    if (!merged) {
        // On failure the caller receives no preparation to close, so the workspace has to be
        // closed here.
        auto closed = close_retrieved(classified->retrieved);
        return std::unexpected(FlsSyncFailure{merged.error(), closed ? std::nullopt : std::optional(closed.error())});
    }
    FlsPreparation preparation;
    for (auto& component : merged->prepared) {
        single_package::PreparedFlsContainer container;
        container.full_name = component.key.full_name();
        container.kind = component.key.kind();
        const auto found = merged->containers.find(component.key);
        // Falls back to the full name, so a container without an entry still has a label to show.
        container.label = found != merged->containers.end() ? found->second.label : component.key.full_name();
        // Only the text is moved out; the component's key is still needed for the lookup below.
        container.xml = std::move(component.xml);
        if (const auto pending = merged->pending.find(component.key); pending != merged->pending.end()) {
            container.pending_grants = pending->second;
        }
        preparation.containers.push_back(std::move(container));
    }
    preparation.results = std::move(run.rows);
    // Hands the workspace over still open. From here the caller is responsible for closing it.
    preparation.retrieved = std::move(classified->retrieved);
    return preparation;
}

// Merges each source document into its counterpart with the same kind and name. Documents found
// only in the target are not visited and do not appear in the result. No licence is checked, and
// the first unreadable document or failed merge ends the call with an error.
std::expected<MergedDocuments, FlsSyncError> merge_container_documents(const DocumentMap& source,
                                                                       const DocumentMap& target,
                                                                       const domain::SelectedPermissions& selected,
                                                                       FlsMode mode) {
    MergedDocuments merged;
    const metadata::permissions::permission_merger::PermissionMetadataMerger merger;
    for (const auto& [ref, source_text] : source) {
        const auto& [kind, name] = ref;
        // Namespaced containers are passed over without a note, before their documents are parsed,
        // so a malformed one does no harm.
        if (name.find(kNamespaceSeparator) != std::string::npos) continue;
        // Names come from repository file names; a blank one is refused as a value.
        if (text::is_blank(name)) {
            return std::unexpected(
                FlsSyncError::message(std::string(metadata::permissions::permission_models::kBlankFullNameMessage)));
        }
        const auto key = PermissionComponentKey::create(kind, name);
        auto source_component = component_from_xml(key, source_text);
        if (!source_component) return std::unexpected(source_component.error());
        std::optional<PermissionMetadataComponent> target_component;
        // Three cases: an existing target document is merged into, a profile the target lacks is
        // skipped because profiles are not created, and a permission set it lacks starts from a
        // generated document without grants.
        if (const auto found = target.find(ref); found != target.end()) {
            auto read = component_from_xml(key, found->second);
            if (!read) return std::unexpected(read.error());
            target_component = std::move(*read);
        } else if (kind == FlsContainerKind::Profile) {
            continue;
        } else {
            target_component =
                PermissionMetadataComponent{key, {}, created_permission_set_document(source_text, name), {}};
        }
        auto outcome = merger.merge(*source_component, *target_component, selected, mode);
        if (!outcome) return std::unexpected(FlsSyncError::message(outcome.error().message()));
        // No component means no new text, so the container is absent from both result maps.
        if (!outcome->component) continue;
        merged.documents.insert_or_assign(ref, std::move(outcome->component->xml));
        // The subscript creates the entry, so each merged document has a list of changes, if
        // perhaps an empty one.
        auto& changed = merged.changed[ref];
        for (const auto& [subject, grant] : outcome->desired) {
            if (!outcome->unchanged.contains(subject)) changed.push_back({subject, grant});
        }
    }
    return merged;
}

// Ends a preparation made by `prepare`. The retrieved data is dropped even when closing failed, so
// a second call finds nothing to close and returns no note.
std::optional<std::string> close_prepared_retrieve(FlsPreparation& preparation) {
    auto note = cleanup_note(preparation.retrieved);
    preparation.retrieved.reset();
    return note;
}

}  // namespace ambrel::deployment::fls_synchronizer
