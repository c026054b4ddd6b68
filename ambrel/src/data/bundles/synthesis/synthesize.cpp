/*
 * Makes one synchronous pass over two orgs and collects documents, messages and block reasons in a
 * single outcome. `synthesize` settles the blocked types and field plans first; `run_side`
 * consults both, once for the source and once for the target, so the describes must precede either
 * side. Within a side the expression sets are read before the bundles and models, because those
 * steps use its maps of ids and names. A channel failure is handed up through each caller, while
 * problems in the data are noted in the outcome and the run goes on.
 */
#include "data/bundles/synthesis/synthesize.hpp"

#include <utility>

#include <fmt/format.h>

#include "data/bundles/document/build.hpp"
#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/identity/identity.hpp"
#include "data/bundles/synthesis/bundle_layers.hpp"
#include "data/bundles/synthesis/model_documents.hpp"
#include "data/bundles/synthesis/query_text.hpp"
#include "data/bundles/synthesis/versions.hpp"
#include "metadata_types/name_rules.hpp"

namespace ambrel::data::bundles::synthesis {

namespace {

using metadata_types::MetadataType;

constexpr std::string_view kClassificationListFormat = "SELECT {} FROM ProductClassification ORDER BY Code";
constexpr std::string_view kClassificationObject = "ProductClassification";
const std::vector<std::string> kClassificationExtras{"ParentProductClassification.Code"};
constexpr std::string_view kExpressionSetConstraintObj = "ExpressionSetConstraintObj";
// The minor version named by the version gate's reason.
constexpr int kMinimumRecordApiMinor = 0;

// The separator depends on the text so far, not on a position, so empty parts at the front leave
// no stray separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

// The org's unpackaged constraint models, both ways.
struct ExpressionSets {
    // ExpressionSet id → model API name.
    std::map<std::string, std::string> names_by_id;
    // Model API name → ExpressionSet id.
    std::map<std::string, std::string> ids_by_name;
};

// One run of the side steps; borrows the call's state.
struct Synthesis {
    // `synthesize` fills these members by position, so their order matters. The references must
    // outlive the run.
    RecordChannels& channels;
    const SynthesisInput& input;
    const domain::CancellationToken& token;
    const ModelDocumentsStep& model_documents;
    SynthesisOutcome outcome;
    std::vector<document::ObjectFieldPlan> plans;

    bool blocked(MetadataType type) const { return outcome.blocked_types.contains(type); }

    // Describes every object of `objects` in the source and then the target; fills the field plans
    // when asked. Notes a missing object of the source, else of the target.
    ChannelResult<std::vector<std::string>> describe_both(std::span<const std::string_view> objects, bool make_plans,
                                                          bool note_target_when_source_missing) {
        std::vector<std::string> notes;
        for (const std::string_view object : objects) {
            auto source = channels.describe(input.source.alias, object, token);
            if (!source) return std::unexpected(std::move(source.error()));
            auto target = channels.describe(input.target.alias, object, token);
            if (!target) return std::unexpected(std::move(target.error()));
            if (!*source) notes.push_back(fmt::format(kMissingObjectFormat, object, input.source.label));
            // The flag matters only when an object is missing in both orgs: the bundle call passes
            // false and gets one note, naming the source; the model call passes true and gets one
            // for each org.
            if (!*target && (*source || note_target_when_source_missing)) {
                notes.push_back(fmt::format(kMissingObjectFormat, object, input.target.label));
            }
            // Intersecting needs both schemas. An object without a plan has left a note above, and
            // any note makes `synthesize` block the type.
            if (make_plans && *source && *target) {
                plans.push_back(document::ObjectFieldPlan::intersect(object, **source, **target));
            }
        }
        return notes;
    }

    ChannelResult<void> run_side(const SynthesisSide& side, bool is_source) {
        // Kept local until all steps of the side have succeeded, then moved as a whole into the
        // source or target map of the outcome.
        std::map<std::string, std::string> documents;

        std::vector<json::Object> classifications;
        // An unblocked ProductBundle with names requested means that every bundle object was found
        // in both orgs, so the plan for this field list exists. Both sides select the same fields.
        if (!input.bundle_names.empty() && !blocked(MetadataType::ProductBundle)) {
            const std::string soql = fmt::format(kClassificationListFormat,
                                                 select_list(plans, kClassificationObject, kClassificationExtras));
            auto rows = channels.query(side.alias, soql, token);
            if (!rows) return std::unexpected(std::move(rows.error()));
            classifications = std::move(*rows);
        }

        ExpressionSets sets;
        // Runs even when no model was selected, because the bundle documents need the map from id
        // to model name. If the type is blocked, the maps stay empty and the bundles are written
        // without them.
        if (!blocked(MetadataType::ConstraintModel)) {
            auto read = read_expression_sets(side, is_source, sets);
            if (!read) return read;
        }

        if (!blocked(MetadataType::ProductBundle)) {
            auto written = write_bundle_documents(side, is_source, classifications, sets.names_by_id, documents);
            if (!written) return written;
        }

        // The step is also called when only bundles were selected, so it has to cope with an empty
        // `model_names`.
        if (!blocked(MetadataType::ConstraintModel)) {
            ModelSideStep step{channels,         side,  is_source, input.model_names,
                               sets.ids_by_name, token, outcome,   documents};
            auto written = model_documents(step);
            if (!written) return written;
        }

        (is_source ? outcome.source_documents : outcome.target_documents) = std::move(documents);
        return {};
    }

    ChannelResult<void> read_expression_sets(const SynthesisSide& side, bool is_source, ExpressionSets& sets) {
        // With models selected, `synthesize` has already described this object in both orgs and
        // blocked the type if it was missing. Only a run with bundles alone needs the check here,
        // and there a missing object just leaves the maps empty instead of blocking anything.
        if (input.model_names.empty()) {
            auto schema = channels.describe(side.alias, kExpressionSet, token);
            if (!schema) return std::unexpected(std::move(schema.error()));
            if (!*schema) {
                if (is_source) outcome.messages.push_back(fmt::format(kNoExpressionSetFormat, side.label));
                return {};
            }
        }
        auto rows = channels.query(side.alias, kExpressionSetQuery, token);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (const json::Object& row : *rows) {
            auto id = identity::record_id(row);
            auto name = identity::normalized_member(row, "ApiName");
            // A row lacking either value cannot be entered in both maps, so it is left out of
            // both.
            if (!id || !name) continue;
            // A model of an installed package is never compared.
            if (identity::lookup(row, "ExpressionSetDefinition", "NamespacePrefix")) continue;
            // This copying insert must come first, because the next one moves both strings away.
            // If ids A and B share the name M, both ids lead to M here, while M leads only to the
            // row read last.
            sets.names_by_id.insert_or_assign(*id, *name);
            sets.ids_by_name.insert_or_assign(std::move(*name), std::move(*id));
        }
        return {};
    }

    ChannelResult<void> write_bundle_documents(const SynthesisSide& side, bool is_source,
                                               std::vector<json::Object>& classifications,
                                               const std::map<std::string, std::string>& model_names,
                                               std::map<std::string, std::string>& documents) {
        std::set<std::string> valid;
        for (const std::string& name : input.bundle_names) {
            // Invalid names are dropped for both sides, but both sides walk the same set of names,
            // so reporting them for the source alone gives one message per name.
            if (metadata_types::is_valid_record_row_name(name)) {
                valid.insert(name);
            } else if (is_source) {
                outcome.messages.push_back(fmt::format(kInvalidRowNameFormat, name));
            }
        }
        // All valid names are read in one call. The classifications are not part of it; the caller
        // has already queried them for the whole side.
        auto reads = read_bundle_layers_without_classifications(channels, side.alias, side.label, valid, plans,
                                                                model_names, token);
        if (!reads) return std::unexpected(std::move(reads.error()));

        for (const std::string& name : valid) {
            const auto found = reads->layers.find(name);
            // A name with no layers in this org gets no document, and nothing is reported for it
            // here.
            if (found == reads->layers.end()) continue;
            document::BundleLayers& layers = found->second;
            const domain::ComponentKey key{MetadataType::ProductBundle, name};
            // The outcome is shared by both sides, so a reason may already exist, from a
            // letter-case collision or from the source side. A bundle with such a message in both
            // orgs ends up with the two texts joined by "; ".
            if (const auto message = reads->ambiguity_messages.find(name); message != reads->ambiguity_messages.end()) {
                if (auto row = outcome.blocked_rows.find(key); row != outcome.blocked_rows.end()) {
                    row->second += kNotesSeparator;
                    row->second += message->second;
                } else {
                    outcome.blocked_rows.emplace(key, message->second);
                }
            } else if (is_source) {
                // Reached only if the layer read reported no ambiguity for this bundle. A blocked
                // row still goes on to get its document below.
                if (auto reason = ambiguity_in(layers.groups, layers.components)) {
                    outcome.blocked_rows.insert_or_assign(key, std::move(*reason));
                }
            }
            // The side's classification rows are lent to each bundle in turn instead of copied.
            layers.classifications.swap(classifications);
            const auto built = document::build_bundle_document(layers, plans);
            // Undoes the first swap. Without it the next bundle would be given the vector this
            // layer came with instead of the side's rows.
            layers.classifications.swap(classifications);
            // An empty result leaves the bundle without a document and adds no message.
            if (built)
                documents.insert_or_assign(fmt::format(kBundlePathFormat, name),
                                           document::write_bundle_document(*built));
        }
        return {};
    }
};

}  // namespace

// Besides recording the text, this switches work off: `run_side` skips the steps of every type
// found in `blocked_types`. Messages are appended, so blocking a type twice would show two
// messages but keep only the last reason.
void block_type(SynthesisOutcome& outcome, MetadataType type, std::string_view reason) {
    outcome.messages.push_back(fmt::format(kBlockedRowsFormat, type.wire_id(), reason));
    outcome.blocked_types.insert_or_assign(type, std::string(reason));
}

// Collects one identity per row and looks for repeats, first among groups, then among components.
// Rows that yield no identity are left out rather than counted as equal to each other. Two groups
// with the same name end the check before any component is looked at.
std::optional<std::string> ambiguity_in(std::span<const json::Object> groups,
                                        std::span<const json::Object> components) {
    std::vector<std::string> group_names;
    for (const json::Object& row : groups) {
        if (auto name = identity::normalized_member(row, "Name")) group_names.push_back(std::move(*name));
    }
    if (const auto duplicated = identity::duplicate_identities(group_names); !duplicated.empty()) {
        return identity::ambiguous_reason(kGroupNameWhat, duplicated);
    }
    std::vector<std::string> labels;
    for (const json::Object& row : components) {
        if (const auto component = identity::ComponentIdentity::of(row)) labels.push_back(component->label());
    }
    if (const auto duplicated = identity::duplicate_identities(labels); !duplicated.empty()) {
        return identity::ambiguous_reason(kComponentWhat, duplicated);
    }
    return std::nullopt;
}

ChannelResult<SynthesisOutcome> synthesize(RecordChannels& channels, const SynthesisInput& input,
                                           const domain::CancellationToken& token,
                                           const ModelDocumentsStep& model_documents) {
    // Comes before the version check, so an empty request gives an empty outcome even on a version
    // that is too low.
    if (input.bundle_names.empty() && input.model_names.empty()) return SynthesisOutcome{};
    Synthesis run{channels, input, token, model_documents, {}, {}};
    SynthesisOutcome& outcome = run.outcome;

    const std::vector<std::string> names(input.bundle_names.begin(), input.bundle_names.end());
    const std::vector<std::string> colliding = identity::case_insensitive_collisions(names);
    if (!colliding.empty()) {
        const std::string reason = identity::ambiguous_reason(kBundleNameWhat, colliding);
        // Each colliding name gets its own entry with the same reason, which lists the whole
        // collision. The names stay in the input, so their documents are still read.
        for (const std::string& name : colliding) {
            outcome.blocked_rows.insert_or_assign(domain::ComponentKey{MetadataType::ProductBundle, name}, reason);
        }
    }

    // A comparison on 66.0 ends here with "need Metadata API 67.0 or later; this comparison runs
    // on 66.0." in the reason. Both types are blocked, even if only one was requested, and
    // collisions recorded above stay in the outcome.
    if (!api_version_is_supported(input.api_version)) {
        const std::string reason =
            fmt::format(kVersionGateFormat, kMinimumRecordApiMajor, kMinimumRecordApiMinor, input.api_version);
        block_type(outcome, MetadataType::ProductBundle, reason);
        block_type(outcome, MetadataType::ConstraintModel, reason);
        // `outcome` is a reference to a member of `run`, so without the explicit move the return
        // would copy it.
        return std::move(outcome);
    }

    if (!input.bundle_names.empty()) {
        // This call also makes the field plans, which the classification query, the layer read and
        // the document builder use later.
        auto notes = run.describe_both(kBundleObjects, true, false);
        if (!notes) return std::unexpected(std::move(notes.error()));
        if (!notes->empty()) block_type(outcome, MetadataType::ProductBundle, join(*notes, kNotesSeparator));
    }
    if (!input.model_names.empty()) {
        static constexpr std::string_view kModelObjects[] = {kExpressionSet, kExpressionSetConstraintObj};
        // No plans are made for the model objects; the describes only establish that they exist.
        auto notes = run.describe_both(kModelObjects, false, true);
        if (!notes) return std::unexpected(std::move(notes.error()));
        if (!notes->empty()) block_type(outcome, MetadataType::ConstraintModel, join(*notes, kNotesSeparator));
    }

    // Both sides work on the same `run`, so the target side finds the messages and blocked rows
    // that the source side left.
    if (auto side = run.run_side(input.source, true); !side) return std::unexpected(std::move(side.error()));
    if (auto side = run.run_side(input.target, false); !side) return std::unexpected(std::move(side.error()));
    return std::move(outcome);
}

// Fits `read_model_documents` to the step interface and merges its result into the side. Merging
// starts only after the read has succeeded, so a failure leaves the step's outcome and documents
// untouched.
ChannelResult<void> standard_model_documents_step(ModelSideStep& step) {
    const ModelSide side{step.side.alias, step.side.label, step.side.definition_documents, step.side.version_documents,
                         step.is_source};
    auto read = read_model_documents(step.channels, side, step.model_names, step.expression_sets_by_model, step.token);
    if (!read) return std::unexpected(std::move(read.error()));
    for (std::string& message : read->messages) step.outcome.messages.push_back(std::move(message));
    for (auto& [path, document] : read->documents) step.documents.insert_or_assign(path, std::move(document));
    for (auto& [key, reason] : read->blocked_rows) step.outcome.blocked_rows.insert_or_assign(key, std::move(reason));
    return {};
}

ChannelResult<SynthesisOutcome> synthesize(RecordChannels& channels, const SynthesisInput& input,
                                           const domain::CancellationToken& token) {
    // The temporary function object lives until the full call has returned, so the reference that
    // `Synthesis` keeps to it stays valid throughout the run.
    return synthesize(channels, input, token, ModelDocumentsStep{&standard_model_documents_step});
}

}  // namespace ambrel::data::bundles::synthesis
