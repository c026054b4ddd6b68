/*
 * Leaves out of context definitions the references to objects and fields that the orgs do not
 * have, and tries again when the org still rejects one. Before the deploy, the documents are
 * parsed for the objects they name, both orgs are asked for their fields, and the rows' documents
 * are replaced by filtered ones. After it, the retry reads failed results and error messages for
 * further names to omit, filters the original documents afresh and sends them again. The listings
 * and the documents from before the filter connect the two phases, so they must be kept between
 * them.
 */
#include "app/adaptation/context_definition_adaptation.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "app/adaptation/permission_retries.hpp"
#include "app/adaptation/row_notes.hpp"
#include "app/compare/compare_steps.hpp"
#include "app/wire_ids.hpp"
#include "metadata_types/name_rules.hpp"
#include "text/text.hpp"

namespace ambrel::app::adaptation {
namespace {

namespace cdf = metadata::adaptation::context_definition_filter;
using domain::ComponentDeploymentStatus;
using domain::ComponentKey;

constexpr std::array<std::string_view, 5> kCustomSuffixes = {"__c", "__mdt", "__e", "__x", "__b"};

// Case-sensitive, and true for a bare suffix too. It decides whether a name is distinctive enough
// to be searched by itself in an error message.
bool has_custom_suffix(std::string_view name) {
    for (const std::string_view suffix : kCustomSuffixes) {
        if (name.ends_with(suffix)) return true;
    }
    return false;
}

std::string cut(std::string text) { return std::string(text::first_chars(text, kDiagnosticCharacterLimit)); }

// Digits count as part of a word but not as the start of a name after a dot, hence the two
// classes.
bool is_word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }
bool is_letter_class(char32_t c) { return c == U'_' || text::is_alphabetic(c); }

}  // namespace

// Collects the schema that the package itself brings, in the shape of an org listing, so that it
// can be added to the target's. Rows that are unchanged, not deployable or not deployed in full
// are left out, because they do not make anything exist in the target.
cli::SchemaListing schema_known_to_package(const std::vector<domain::ComponentDifference>& rows) {
    cli::SchemaListing listing;
    for (const auto& row : rows) {
        if (row.change == domain::ChangeKind::NoChange || row.deploy_scope != domain::MetadataDeployScope::Full ||
            !row.deployable || row.key().metadata_type.is_data_record()) {
            continue;
        }
        const std::string_view type = row.key().metadata_type.wire_id();
        if (type == "CustomObject" || type == "CustomMetadataType" || type == "PlatformEvent") {
            listing.objects.insert(row.key().name);
        } else if (type == "CustomField") {
            // "Order__c.Total__c" becomes the pair ("Order__c", "Total__c"); a field name without
            // a dot cannot be split and is passed over.
            if (const auto parts = metadata_types::split_once_dot(row.key().name)) {
                listing.fields.emplace(std::string(parts->first), std::string(parts->second));
            }
        }
    }
    return listing;
}

// Changes the rows in place: a row whose document parses gets the filtered one, and a row whose
// document does not parse moves from `rows` to the failed results. Rows that take no part are left
// as they are.
deploy::ContextDefinitionFiltering filter_context_definition_rows(std::vector<domain::ComponentDifference>& rows,
                                                                  metadata_types::MetadataType context_definition_type,
                                                                  const cli::SchemaListing& source,
                                                                  const cli::SchemaListing& target,
                                                                  const cdf::ExplicitOmissions& omissions,
                                                                  const ports::CorePorts& sanitizer) {
    deploy::ContextDefinitionFiltering filtering;
    std::set<ComponentKey> failed_keys;
    for (auto& row : rows) {
        if (!takes_part(row, context_definition_type)) continue;
        auto filtered = cdf::filter_context_definition(row.source.document, source, target, omissions);
        if (!filtered) {
            filtering.failed.push_back(
                failed_result(row, cut(sanitizer.diagnostic_sanitizer(
                                       fmt::format(fmt::runtime(kContextParseMessage), filtered.error().message())))));
            // Only the key is noted here; removing the row now would disturb the loop over the
            // same vector.
            failed_keys.insert(row.key());
            continue;
        }
        if (auto note = filtered->message()) filtering.notes.insert_or_assign(row.key(), std::move(*note));
        // Must come before the next assignment, which overwrites the original. A later retry
        // filters from this text again, and it is stored even when the filter left nothing out.
        filtering.documents_before_filter.insert_or_assign(row.key(), row.source.document);
        row.source.document = std::move(filtered->document);
    }
    remove_rows(rows, failed_keys);
    return filtering;
}

// Works in two passes over the rows: the first finds which objects are referenced, so that the
// orgs are asked about those alone, and the second filters. An error is returned only for
// cancellation; other problems become failed results for the rows concerned.
UseCaseResult<deploy::ContextDefinitionFiltering> filter_context_definitions(
    const QuillaryApplicationService& service, const compare::ComparisonSession& session,
    std::vector<domain::ComponentDifference>& rows, const domain::CancellationToken& token) {
    deploy::ContextDefinitionFiltering filtering;
    const auto type = metadata_types::metadata_type_by_wire_id(kContextDefinitionWireId);
    // Both sides must be orgs, since both are asked for their fields. Otherwise the rows stay
    // untouched and the result is empty.
    if (!type || !session.source().is_org() || !session.target().is_org()) return filtering;
    std::set<std::string> objects;
    std::set<ComponentKey> failed_keys;
    std::set<ComponentKey> qualifying;
    for (const auto& row : rows) {
        if (!takes_part(row, *type)) continue;
        auto names = cdf::referenced_object_names(row.source.document);
        if (!names) {
            filtering.failed.push_back(failed_result(
                row,
                service.sanitize_diagnostic(fmt::format(fmt::runtime(kContextParseMessage), names.error().message()))));
            failed_keys.insert(row.key());
            continue;
        }
        qualifying.insert(row.key());
        objects.merge(*names);
    }
    // Takes out the unparsable rows before the second pass, which would otherwise parse them again
    // and report each a second time.
    remove_rows(rows, failed_keys);
    // Without a readable context definition there is nothing to compare, so neither org is asked.
    if (qualifying.empty()) return filtering;
    if (auto cancelled = compare::throw_if_cancelled(token); !cancelled) return std::unexpected(cancelled.error());

    auto source = service.schema().object_field_listing(session.source_username(), objects, token);
    // Starts as a placeholder error. It is never reported: the target is asked only when the
    // source answered, and when the source failed its own error is chosen below.
    ports::PortResult<cli::SchemaListing> target = std::unexpected(WorkflowFailure{});
    if (source) target = service.schema().object_field_listing(session.target_username(), objects, token);
    const WorkflowFailure* failure = !source ? &source.error() : (!target ? &target.error() : nullptr);
    if (failure != nullptr) {
        // A cancelled listing ends the whole step, while any other failure is charged to the
        // qualifying rows and the call still returns a value.
        if (failure->kind == FailureKind::Cancelled) return std::unexpected(*failure);
        fail_profile_rows(
            filtering.failed, rows, qualifying,
            fmt::format(fmt::runtime(kOrgObjectFieldsUnlisted), service.sanitize_diagnostic(failure->first_message())));
        return filtering;
    }
    // A field created by this same package is not in the target org yet but will be. With a
    // full-scope row for "Order__c.Total__c", the target counts as having it and references to it
    // are kept. The additions also stay in the target_listing returned below, which is why the
    // retry has to look for schema that did not arrive.
    const cli::SchemaListing package = schema_known_to_package(rows);
    target->objects.insert(package.objects.begin(), package.objects.end());
    target->fields.insert(package.fields.begin(), package.fields.end());
    deploy::ContextDefinitionFiltering rows_filtering =
        filter_context_definition_rows(rows, *type, *source, *target, cdf::ExplicitOmissions{}, service.core());
    // Appended, not assigned: the first pass may already have put unparsable rows here, whereas
    // notes and documents come from the second pass alone.
    for (auto& result : rows_filtering.failed) filtering.failed.push_back(std::move(result));
    filtering.notes = std::move(rows_filtering.notes);
    filtering.documents_before_filter = std::move(rows_filtering.documents_before_filter);
    filtering.source_listing = std::move(*source);
    filtering.target_listing = std::move(*target);
    return filtering;
}

// True when `word` stands in the text by itself, not as part of a longer name. In
// "Order__c.Total__c is missing", `not_member` rejects "Order__c" because a dot and a letter
// follow, and `not_qualified` rejects "Total__c" because a letter and a dot precede it; with both
// flags false each of them matches.
bool matches_as_word(std::string_view text, std::string_view word, bool not_member, bool not_qualified) {
    // An empty word would be found at every position.
    if (word.empty()) return false;
    // Moves on by one byte after a rejected hit, so overlapping occurrences are not missed. The
    // boundary checks then discard positions inside a multi-byte character before anything is
    // decoded.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if (!text::is_char_boundary(text, at) || !text::is_char_boundary(text, end)) continue;
        if (at > 0 && is_word_char(text::decode_before(text, at).value)) continue;
        if (end < text.size() && is_word_char(text::decode_at(text, end).value)) continue;
        // A dot that ends the text or is followed by a space is punctuation, so "Order__c." still
        // names the object.
        if (not_member && end + 1 < text.size() && text[end] == '.' &&
            is_letter_class(text::decode_at(text, end + 1).value)) {
            continue;
        }
        // Needs two bytes before the hit: the dot and at least one for the character in front of
        // it.
        if (not_qualified && at >= 2 && text[at - 1] == '.' &&
            is_letter_class(text::decode_before(text, at - 1).value)) {
            continue;
        }
        return true;
    }
    return false;
}

void note_a_rejected_retry_of_a_succeeded_row(domain::ComponentDeploymentResult& result, std::string_view outcome,
                                              std::string_view detail) {
    deploy::append_row_note(result.message, fmt::format("{} {}: {}", kContextDefinitionRetryPhrase, outcome, detail));
}

// Each pass finds new references to omit, sends the affected rows as one package and folds the
// results into `summary`. It ends when no row has anything new to omit, when a package does not
// complete or may still apply, or after kContextRetryPasses. Succeeded rows can be retried too, if
// they refer to schema that did not arrive.
void retry_rejected_context_definitions(const QuillaryApplicationService& service,
                                        const compare::ComparisonSession& session,
                                        const std::vector<domain::ComponentDifference>& rows,
                                        deployment::DeploymentSummary& summary, domain::DeployMode mode,
                                        const cli::SchemaListing& source, const cli::SchemaListing& target,
                                        const std::map<ComponentKey, std::string>& documents_before_filter,
                                        const std::map<ComponentKey, std::string>& messages_snapshot,
                                        const std::map<ComponentKey, std::string>& release_notes,
                                        deploy::RetriedRows& retried_rows, const domain::CancellationToken& token) {
    if (!retry_gate_open(session, summary, mode) || !session.source().is_org()) return;
    const auto type = metadata_types::metadata_type_by_wire_id(kContextDefinitionWireId);
    if (!type) return;

    // The latest document of each context definition, first as deployed and then as filtered by
    // each pass, so that a pass looks only at references still present.
    std::map<ComponentKey, std::string> current;
    for (const auto& row : rows) {
        if (row.key().metadata_type == *type && deploys_metadata(row, false))
            current.insert_or_assign(row.key(), row.source.document);
    }
    // Schema that was to be added but was not, although the target listing counts it as present.
    // Only Add results matter: a component whose change failed still exists in the target.
    cdf::ExplicitOmissions did_not_deploy;
    for (const auto& result : summary.component_results) {
        if (result.operation != domain::ChangeKind::Add || result.status == ComponentDeploymentStatus::Succeeded)
            continue;
        const std::string_view type_id =
            result.key.metadata_type.is_data_record() ? "" : result.key.metadata_type.wire_id();
        if (type_id == "CustomField") {
            if (const auto parts = metadata_types::split_once_dot(result.key.name)) {
                did_not_deploy.fields.emplace(std::string(parts->first), std::string(parts->second));
            }
        } else if (type_id == "CustomObject" || type_id == "CustomMetadataType" || type_id == "PlatformEvent") {
            did_not_deploy.objects.insert(result.key.name);
        }
    }
    // Grows over the passes. Each pass filters the original document again, so earlier omissions
    // must be applied along with the new ones.
    std::map<ComponentKey, cdf::ExplicitOmissions> omissions;
    std::map<ComponentKey, std::string> messages = messages_snapshot;

    for (std::size_t pass = 1; pass <= kContextRetryPasses; ++pass) {
        std::map<ComponentKey, std::string> pass_notes;
        std::vector<domain::ComponentDifference> retry_rows;
        for (const auto& row : rows) {
            const auto document = current.find(row.key());
            if (document == current.end()) continue;
            auto references = cdf::referenced_components(document->second);
            if (!references) continue;
            cdf::ExplicitOmissions& row_omissions = omissions[row.key()];
            // The sets only ever grow, so unchanged sizes after the search mean nothing new was
            // found, and sending the row again would repeat the same document.
            const std::size_t fields_before = row_omissions.fields.size();
            const std::size_t objects_before = row_omissions.objects.size();
            for (const auto& [object, field] : references->fields) {
                if (did_not_deploy.knows_field(object, field)) row_omissions.fields.emplace(object, field);
            }
            for (const auto& object : references->objects) {
                if (did_not_deploy.knows_object(object)) row_omissions.objects.insert(object);
            }
            const auto message = messages.find(row.key());
            // The message is searched only while the row counts as failed; a succeeded row is
            // retried solely for schema that did not deploy.
            if (first_result(summary, row.key(), ComponentDeploymentStatus::Failed) != nullptr &&
                message != messages.end()) {
                const std::string& text = message->second;
                for (const auto& [object, field] : references->fields) {
                    // The qualified name always counts; the bare field only with a custom suffix,
                    // since a standard name such as "Name" could be an ordinary word. If the text
                    // says "Total__c" alone, every referenced object's field of that name is
                    // omitted; if it says "Order__c.Total__c", a "Quote__c.Total__c" reference
                    // stays.
                    const bool named = matches_as_word(text, fmt::format("{}.{}", object, field), false, false) ||
                                       (has_custom_suffix(field) && matches_as_word(text, field, false, true));
                    if (named) row_omissions.fields.emplace(object, field);
                }
                for (const auto& object : references->objects) {
                    // Both flags are set so that "Order__c.Total__c" condemns the field and not
                    // the whole object.
                    if (has_custom_suffix(object) && matches_as_word(text, object, true, true)) {
                        row_omissions.objects.insert(object);
                    }
                }
            }
            if (row_omissions.fields.size() == fields_before && row_omissions.objects.size() == objects_before)
                continue;
            const auto previous = documents_before_filter.find(row.key());
            if (previous == documents_before_filter.end()) continue;
            // Starts from the document before any filtering, with the listings of the first deploy
            // and all omissions gathered so far.
            auto filtered = cdf::filter_context_definition(previous->second, source, target, row_omissions);
            if (!filtered) continue;
            auto note = filtered->message();
            pass_notes.insert_or_assign(row.key(), note ? std::move(*note) : std::string(kNothingMoreLeftOut));
            domain::ComponentDifference retry_row = row;
            retry_row.source.document = filtered->document;
            retry_rows.push_back(std::move(retry_row));
            // Moved last, after the retry row has taken its copy. The next pass then no longer
            // sees the references just left out.
            document->second = std::move(filtered->document);
        }
        if (retry_rows.empty()) return;

        auto package = send_retry_package(service, session, retry_rows, token);
        // The org may still carry this package out, so its outcome is open. Sending another could
        // overlap with it; the rows are noted and the retry stops.
        if (package && package->may_still_apply) {
            for (const auto& retry_row : retry_rows) {
                note_a_retry_that_may_still_apply(service, *package,
                                                  first_result(summary, retry_row.key(), std::nullopt), retried_rows);
            }
            return;
        }
        // The retry gave no usable outcome, so earlier statuses stand. Only rows that had
        // succeeded get a note about it; the others keep their failure as first reported.
        if (!package || !package->package_completed) {
            std::string detail;
            if (!package) {
                detail = service.sanitize_diagnostic(package.error().first_message());
            } else if (!package->component_results.empty()) {
                detail = service.sanitize_diagnostic(package->component_results.front().message);
            }
            for (const auto& retry_row : retry_rows) {
                auto* result = first_result(summary, retry_row.key(), std::nullopt);
                if (result != nullptr && result->status == ComponentDeploymentStatus::Succeeded) {
                    note_a_rejected_retry_of_a_succeeded_row(*result, kRetryUnreachable, detail);
                }
            }
            return;
        }
        const auto results = results_by_key(package->component_results);
        for (const auto& retry_row : retry_rows) {
            const ComponentKey& key = retry_row.key();
            const auto found = results.find(key);
            // A row the package did not report on keeps its earlier result.
            if (found == results.end()) continue;
            const domain::ComponentDeploymentResult& retried = *found->second;
            const std::string cleaned = service.sanitize_diagnostic(retried.message);
            // Replaces the older message, so the next pass searches the newest error for names,
            // which may be ones the first error did not mention.
            messages.insert_or_assign(key, cleaned);
            auto* result = first_result(summary, key, std::nullopt);
            if (result == nullptr) continue;
            const auto pass_note = pass_notes.find(key);
            // A result is replaced unless that would turn a success into something else. Failed
            // then Failed takes the newer error, Failed then Succeeded becomes a success, and
            // Succeeded then Failed goes to the other branch.
            if (result->status != ComponentDeploymentStatus::Succeeded ||
                retried.status == ComponentDeploymentStatus::Succeeded) {
                // The whole result is overwritten below, and its notes with it, so the release
                // note is put back first and the note of this pass follows.
                std::string notes;
                if (const auto release = release_notes.find(key); release != release_notes.end()) {
                    deploy::append_row_note(notes, release->second);
                }
                if (pass_note != pass_notes.end()) {
                    deploy::append_row_note(notes,
                                            fmt::format("{}: {}", kContextDefinitionRetryPhrase, pass_note->second));
                }
                std::string message = cleaned;
                if (!notes.empty()) deploy::append_row_note(message, notes);
                *result = domain::ComponentDeploymentResult{key, std::move(message), retried.operation, retried.status};
                // Records the document that was actually sent in this pass, not the one in `rows`,
                // which the retry never changes.
                retried_rows.record(key, retry_row.source.document, std::move(notes));
            } else {
                // The earlier success is kept, and its message gains what the retry tried to leave
                // out and why it was rejected.
                if (pass_note != pass_notes.end()) deploy::append_row_note(result->message, pass_note->second);
                note_a_rejected_retry_of_a_succeeded_row(*result, kRetryWasRejected, cleaned);
            }
        }
    }
}

}  // namespace ambrel::app::adaptation
