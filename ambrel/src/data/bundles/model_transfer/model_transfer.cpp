/*
 * Runs the tag, CML and activation steps for each model in turn and turns their results into one
 * report text per model. transfer_models drives transfer_one, which parses the document, looks up
 * the ExpressionSet and then calls transfer_tags, transfer_cml and activate in that fixed order,
 * because activate consults the refusals that transfer_cml collected. One Channel per model passes
 * through all the steps and gathers the request count and the notes that close the report.
 * Cancellation travels up as an error text until activation begins and as a stop flag from then
 * on; either one makes transfer_models skip the remaining models.
 */
#include "data/bundles/model_transfer/model_transfer.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "data/bundles/identity/identity.hpp"
#include "data/bundles/synthesis/query_text.hpp"

namespace ambrel::data::bundles::model_transfer {

namespace {

using synthesis::ChannelError;

// The placeholder stands between single quotes in this and the next two queries, so the model name
// has to pass through soql_quote before it is formatted in.
constexpr std::string_view kExpressionSetQueryFormat =
    "SELECT Id FROM ExpressionSet WHERE ApiName = '{}' AND UsageType = 'Constraint'";
// Supplies the ids that read_cml and write_cml are called with. The name found in DeveloperName is
// what document version names are compared with.
constexpr std::string_view kVersionListQueryFormat =
    "SELECT Id, DeveloperName FROM ExpressionSetDefinitionVersion WHERE ExpressionSetDefinition.DeveloperName = '{}'";
// Reads another object than the version listing above, so its ids are not interchangeable with
// those: these are used solely for set_version_active, and the version name is in ApiName here.
constexpr std::string_view kActivationQueryFormat =
    "SELECT Id, ApiName, IsActive FROM ExpressionSetVersion WHERE ExpressionSet.ApiName = '{}'";

constexpr std::string_view kUnreadableDocumentFormat = "The Constraint Model document could not be read: {}.";
// The first placeholder takes a complete sentence with its own full stop, because report() is not
// reached when the look-up ends a model early.
constexpr std::string_view kEndedEarlyFormat = "{} REST calls in this transfer: {}.";
constexpr std::string_view kExpressionSetFailedFormat =
    "The target's ExpressionSet for {} could not be read: {}; tags, CML and activation were not attempted.";
constexpr std::string_view kNoExpressionSetFormat =
    "The target lists no ExpressionSet for {} after the deploy; tags, CML and activation were not attempted.";
constexpr std::string_view kManyExpressionSetsFormat =
    "The target lists {} ExpressionSet records for {} after the deploy; tags, CML and activation were not "
    "attempted.";

constexpr std::string_view kCancelledAfterTags =
    "The transfer was cancelled after the tags; CML and activation were not attempted.";
constexpr std::string_view kVersionsNotListedReason = "the target's versions could not be listed";
constexpr std::string_view kVersionMissingFormat = "version {} is not in the target after the deploy";

constexpr std::string_view kNoActiveVersion =
    "No version is active in the source; the target's activity was left as it is.";
constexpr std::string_view kManyActiveFormat = "Activation skipped: the document marks {} versions active.";
constexpr std::string_view kCmlNotWrittenFormat =
    "Activation skipped: the CML of {} was not written; the target's activity was left as it is.";
constexpr std::string_view kCancelledAfterCml =
    "The transfer was cancelled after the CML; activation was not attempted.";
constexpr std::string_view kVersionsUnreadableFormat =
    "Activation skipped: the target's versions could not be read ({}).";
constexpr std::string_view kTargetLacksVersionWhileActiveFormat =
    "Activation skipped: the target lists no {} after the deploy; {} is still active.";
constexpr std::string_view kTargetLacksVersionFormat = "Activation skipped: the target lists no {} after the deploy.";
constexpr std::string_view kAlreadyActive = "Already active in the target.";
constexpr std::string_view kCancelledStillActiveFormat = "Activation cancelled: {} is still active.";
constexpr std::string_view kCancelledNoneActivatedFormat = "Activation cancelled: no version of {} was activated.";
constexpr std::string_view kCancelledAfterDeactivationFormat =
    "Activation cancelled after {} was deactivated; no version of {} is active now — activate one in Setup.";
constexpr std::string_view kDeactivationFailedFormat =
    "Activation failed: {} could not be deactivated ({}); {} is still active.";
constexpr std::string_view kActivationFailedFormat =
    "Activation failed: {} could not be activated ({}); no version of {} is active now — activate one in Setup.";
constexpr std::string_view kActivatedReplacingFormat = "Activated in the target; {} deactivated.";
constexpr std::string_view kActivated = "Activated in the target.";

// No blank precedes the placeholders after "target" and "skipped": list_part brings its own
// leading blank, or nothing at all, so an empty list leaves no gap before the punctuation.
constexpr std::string_view kTagsPartFormat =
    "Tags: {} created, {} already present, {} without addressee in the target{}, {} skipped{}.";
constexpr std::string_view kCmlPartFormat = "CML: {} written, {} unchanged, {} refused{}.";
constexpr std::string_view kCallsPartFormat = "REST calls in this transfer: {}.";

constexpr std::string_view kCmlBodyMember = "ConstraintModel";
// The position of a character is the 6-bit value it encodes, so the order matters: 0 is 'A', 26 is
// 'a', 62 is '+'.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An error without a message becomes an empty text, so a format that puts the reason in
// parentheses then shows "()".
std::string message_of(const ChannelError& error) { return error.message.value_or(std::string()); }

// " ({})" with the named list, or nothing for no pairs.
std::string list_part(const NamedReasons& pairs) {
    return pairs.empty() ? std::string() : fmt::format(" ({})", named_list(pairs));
}

// Joins tags, CML, activation text, call count and then the notes in the order they were added,
// with one blank between them. It reads the call count at the moment it runs, so it has to come
// after the model's last request.
std::string report(const TagsSummary& tags, const CmlSummary& cml, std::string_view activation,
                   const Channel& channel) {
    std::vector<std::string> parts{
        fmt::format(kTagsPartFormat, tags.created, tags.already_present, tags.without_addressee.size(),
                    list_part(tags.without_addressee), tags.skipped.size(), list_part(tags.skipped)),
        fmt::format(kCmlPartFormat, cml.written, cml.unchanged, cml.refused.size(), list_part(cml.refused)),
        std::string(activation),
        fmt::format(kCallsPartFormat, channel.rest_calls),
    };
    parts.insert(parts.end(), channel.notes.begin(), channel.notes.end());
    return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace

// Gives an owning string, the type transfer_cml needs for its error value.
std::string cancelled_during_cml() { return std::string(kCancelledDuringCml); }

// With 12 pairs the text shows ten and ends in "; and 2 more"; with exactly 10 there is no ending,
// and with none the result is empty.
std::string named_list(const NamedReasons& pairs) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < std::min(pairs.size(), kMaxNamedEntries); ++i) {
        shown.push_back(fmt::format("{} → {}", pairs[i].first, pairs[i].second));
    }
    std::string joined = fmt::format("{}", fmt::join(shown, "; "));
    if (pairs.size() > kMaxNamedEntries) return fmt::format("{}; and {} more", joined, pairs.size() - kMaxNamedEntries);
    return joined;
}

// Encodes three input bytes at a time into four characters. For the single byte "M" (0x4D) the
// group is 0x4D0000, its first two 6-bit pieces are 19 and 16, and the result is "TQ==". Empty
// input skips the loop and yields an empty member value.
std::string cml_patch_body(std::string_view bytes) {
    std::string encoded;
    // The exact final length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        // The shift happens even for bytes past the end, so the bytes that exist stay at the top
        // of the 24 bits and the gap is filled with zeros. The cast to unsigned char keeps a byte
        // of 0x80 or more from being sign-extended, which would set bits above its own eight.
        for (std::size_t j = 0; j < 3; ++j) {
            group <<= 8U;
            if (j < count) group |= static_cast<unsigned char>(bytes[i + j]);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            // A group of `count` bytes fills count + 1 characters and the rest is padding: 2 bytes
            // give three characters and one '='. The shifts are 18, 12, 6 and 0.
            encoded.push_back(j <= count ? kBase64Alphabet[(group >> (18U - 6U * j)) & 0x3FU] : '=');
        }
    }
    json::Object body;
    body[kCmlBodyMember] = encoded;
    return json::write_compact(body);
}

std::optional<RuntimeVersion> runtime_version(const json::Object& row) {
    auto id = identity::record_id(row);
    auto api_name = identity::normalized_member(row, "ApiName");
    const auto active = json::get_bool(row, "IsActive");
    // `active` is tested for presence, not for its value: a row with IsActive false passes, a row
    // without a boolean there does not.
    if (!id || !api_name || !active) return std::nullopt;
    return RuntimeVersion{std::move(*id), std::move(*api_name), *active};
}

// The keys are later looked up with the document's version names by exact comparison, so a name
// that differs in letter case alone counts as missing from the target.
std::map<std::string, std::string> version_map(const std::vector<json::Object>& rows) {
    std::map<std::string, std::string> versions;
    for (const json::Object& row : rows) {
        auto name = identity::normalized_member(row, "DeveloperName");
        auto id = identity::record_id(row);
        if (name && id) versions[std::move(*name)] = std::move(*id);
    }
    return versions;
}

// The error side is used for cancellation alone. Any other failure goes into `refused` and the
// loop moves on, so without cancellation each document version ends up as exactly one of refused,
// written or unchanged.
std::expected<CmlSummary, std::string> transfer_cml(synthesis::RecordChannels& channels, std::string_view org,
                                                    std::string_view model,
                                                    const std::vector<document::ModelVersion>& versions,
                                                    Channel& channel, const domain::CancellationToken& token) {
    CmlSummary summary;
    // Without versions there is no listing request and no poll; a cancellation pending at this
    // point is left for a later poll to notice.
    if (versions.empty()) return summary;
    if (token.is_cancelled()) return std::unexpected(std::string(kCancelledAfterTags));
    ++channel.rest_calls;
    auto rows = channels.query(org, fmt::format(kVersionListQueryFormat, synthesis::soql_quote(model)), token);
    if (!rows) {
        if (rows.error().is_cancelled()) return std::unexpected(std::string(kCancelledAfterTags));
        // Without the listing no version id is known, so every version is refused with the same
        // general reason. The channel's own message goes into the notes once instead of being
        // repeated per version.
        for (const document::ModelVersion& version : versions) {
            summary.refused.emplace_back(version.name, std::string(kVersionsNotListedReason));
        }
        channel.notes.push_back(message_of(rows.error()));
        return summary;
    }
    const auto target = version_map(*rows);
    for (const document::ModelVersion& version : versions) {
        // A version the target does not list costs no request, and its refusal does not keep the
        // others from being written.
        const auto found = target.find(version.name);
        if (found == target.end()) {
            summary.refused.emplace_back(version.name, fmt::format(kVersionMissingFormat, version.name));
            continue;
        }
        // Leaving here drops the summary, but versions written in earlier rounds stay written in
        // the target.
        if (token.is_cancelled()) return std::unexpected(cancelled_during_cml());
        ++channel.rest_calls;
        auto current = channels.read_cml(org, model, found->second, token);
        // A failed read refuses the version rather than writing over a CML that could not be
        // compared.
        if (!current) {
            if (current.error().is_cancelled()) return std::unexpected(cancelled_during_cml());
            summary.refused.emplace_back(version.name, message_of(current.error()));
            continue;
        }
        // A read can succeed and still hold no CML. That never counts as unchanged, so the write
        // follows even when the document's CML is empty.
        if (*current && **current == version.constraint_model) {
            ++summary.unchanged;
            continue;
        }
        if (token.is_cancelled()) return std::unexpected(cancelled_during_cml());
        ++channel.rest_calls;
        auto written = channels.write_cml(org, found->second, version.constraint_model, token);
        if (!written) {
            if (written.error().is_cancelled()) return std::unexpected(cancelled_during_cml());
            summary.refused.emplace_back(version.name, message_of(written.error()));
            continue;
        }
        ++summary.written;
    }
    return summary;
}

// Checks everything that can be checked before it changes anything: the document's marks, the CML
// refusals, then the target's list. After that it deactivates the version found active and
// activates the wanted one, in that order, so an end between the two requests leaves the old
// version down; the texts differ by how far it got.
Activation activate(synthesis::RecordChannels& channels, std::string_view org, std::string_view model,
                    const document::ModelDocument& document, const CmlSummary& cml, Channel& channel,
                    const domain::CancellationToken& token) {
    const auto active = document.active_version_names();
    // Zero or several marked versions count as success, since the document then names no single
    // version to activate. Both exits come before any poll or request of this step.
    if (active.empty()) return Activation{std::string(kNoActiveVersion), false, true};
    if (active.size() > 1) return Activation{fmt::format(kManyActiveFormat, active.size()), false, true};
    const std::string_view wanted = active.front();
    // Activating a version whose CML did not reach the target would run a stale or empty model.
    if (std::ranges::any_of(cml.refused, [&](const auto& pair) { return pair.first == wanted; })) {
        // `stop` stays false here, as in the other plain failures below, so the later models are
        // still transferred.
        return Activation{fmt::format(kCmlNotWrittenFormat, wanted), false, false};
    }

    // Shared by the poll before the query and by a cancellation the query itself reports; nothing
    // about the target's activity has changed in either case.
    const Activation cancelled_after_cml{std::string(kCancelledAfterCml), true, false};
    if (token.is_cancelled()) return cancelled_after_cml;
    ++channel.rest_calls;
    auto rows = channels.query(org, fmt::format(kActivationQueryFormat, synthesis::soql_quote(model)), token);
    if (!rows) {
        if (rows.error().is_cancelled()) return cancelled_after_cml;
        return Activation{fmt::format(kVersionsUnreadableFormat, message_of(rows.error())), false, false};
    }
    std::vector<RuntimeVersion> versions;
    for (const json::Object& row : *rows) {
        // Rows with an unreadable member are dropped, so a wanted version in such a row is treated
        // as not listed.
        if (auto version = runtime_version(row)) versions.push_back(std::move(*version));
    }
    // Both searches take the first match and yield iterators into `versions`, which must not be
    // changed from here on because they are used down to the last return.
    const auto current = std::ranges::find_if(versions, [](const RuntimeVersion& v) { return v.is_active; });
    const auto target = std::ranges::find_if(versions, [&](const RuntimeVersion& v) { return v.api_name == wanted; });
    const bool has_current = current != versions.end();

    if (target == versions.end()) {
        return Activation{has_current ? fmt::format(kTargetLacksVersionWhileActiveFormat, wanted, current->api_name)
                                      : fmt::format(kTargetLacksVersionFormat, wanted),
                          false, false};
    }
    // Past this line the target row is inactive, so it cannot be the row `current` points to; the
    // deactivation below therefore never hits the wanted version's own row.
    if (target->is_active) return Activation{std::string(kAlreadyActive), false, true};
    // The last poll while the target's activity is still untouched, which is why the text can name
    // the active version as still active.
    if (token.is_cancelled()) {
        return Activation{has_current ? fmt::format(kCancelledStillActiveFormat, current->api_name)
                                      : fmt::format(kCancelledNoneActivatedFormat, model),
                          true, false};
    }
    if (has_current) {
        // One result for two exits: a cancellation reported by the deactivation request and one
        // noticed right after it.
        const Activation cancelled_after_deactivation{
            fmt::format(kCancelledAfterDeactivationFormat, current->api_name, model), true, false};
        ++channel.rest_calls;
        auto deactivated = channels.set_version_active(org, current->id, false, token);
        if (!deactivated) {
            if (deactivated.error().is_cancelled()) return cancelled_after_deactivation;
            // The wanted version is not activated when the old one could not be taken down.
            return Activation{fmt::format(kDeactivationFailedFormat, current->api_name, message_of(deactivated.error()),
                                          current->api_name),
                              false, false};
        }
        if (token.is_cancelled()) return cancelled_after_deactivation;
    }
    ++channel.rest_calls;
    auto activated = channels.set_version_active(org, target->id, true, token);
    if (!activated) {
        // The text depends on whether a version was taken down before: if so, it tells the reader
        // that none is active now; if not, merely that none was activated.
        if (activated.error().is_cancelled()) {
            return Activation{has_current ? fmt::format(kCancelledAfterDeactivationFormat, current->api_name, model)
                                          : fmt::format(kCancelledNoneActivatedFormat, model),
                              true, false};
        }
        // The version deactivated above is not put back, so the text asks the reader to activate
        // one by hand.
        return Activation{fmt::format(kActivationFailedFormat, wanted, message_of(activated.error()), model), false,
                          false};
    }
    return Activation{has_current ? fmt::format(kActivatedReplacingFormat, current->api_name) : std::string(kActivated),
                      false, true};
}

// A failed parse or look-up also ends as TransferDone, with success false and `stop` false, so it
// does not hold up the next models. TransferCancelled is kept for a cancellation before the
// activation step.
TransferOneResult transfer_one(synthesis::RecordChannels& channels, std::string_view org, std::string_view model,
                               std::string_view document_text, const domain::CancellationToken& token) {
    const std::string name(model);
    // Parsing comes before the first poll and request, so an unreadable document is reported as
    // such, without a call count, even if the token is already cancelled.
    auto document = document::parse_model_document(document_text);
    if (!document) {
        return TransferDone{
            ModelOutcome{name, fmt::format(kUnreadableDocumentFormat, document.error().message()), false}, false};
    }
    Channel channel;
    if (token.is_cancelled()) return TransferCancelled{std::string(kCancelledBeforeModel)};

    ++channel.rest_calls;
    auto rows = channels.query(org, fmt::format(kExpressionSetQueryFormat, synthesis::soql_quote(model)), token);
    // Nothing in the target has been touched yet, so the text is the same as for a model that was
    // never started.
    if (!rows && rows.error().is_cancelled()) return TransferCancelled{std::string(kCancelledBeforeModel)};
    std::vector<std::string> ids;
    if (rows) {
        for (const json::Object& row : *rows) {
            // Rows without a usable id are left out, so the count below is of ids, not of returned
            // rows.
            if (auto id = identity::record_id(row)) ids.push_back(std::move(*id));
        }
    }
    // Tags need exactly one ExpressionSet id to attach to: 0 ids give the "lists no" text, 2 give
    // "lists 2". The call count added to the text is 1 here, as the look-up was the only request.
    if (!rows || ids.size() != 1) {
        const std::string problem = !rows ? fmt::format(kExpressionSetFailedFormat, name, message_of(rows.error()))
                                    : ids.empty() ? fmt::format(kNoExpressionSetFormat, name)
                                                  : fmt::format(kManyExpressionSetsFormat, ids.size(), name);
        return TransferDone{ModelOutcome{name, fmt::format(kEndedEarlyFormat, problem, channel.rest_calls), false},
                            false};
    }

    // The tag step gets the record id found above; the CML and activation steps find their
    // versions through the model name instead.
    auto tags = transfer_tags(channels, org, ids.front(), document->tags, channel, token);
    if (!tags) return TransferCancelled{std::move(tags.error())};
    auto cml = transfer_cml(channels, org, model, document->versions, channel, token);
    if (!cml) return TransferCancelled{std::move(cml.error())};
    const Activation activation = activate(channels, org, model, *document, *cml, channel, token);

    // A tag without addressee is missing from the target's model, so the model is not complete there;
    // a later run adds it once its record exists.
    const bool success = channel.notes.empty() && cml->refused.empty() && tags->skipped.empty() &&
                         tags->without_addressee.empty() && activation.succeeded;
    // `stop` is passed on apart from success, because a cancelled activation still gets a full
    // report of the tags and CML that did go through.
    return TransferDone{ModelOutcome{name, report(*tags, *cml, activation.text, channel), success}, activation.stop};
}

// Each model gets an outcome even after a cancellation, so the result has as many entries as
// `models`. If the first of three is cancelled during its CML, it carries that text and the other
// two carry kCancelledBeforeModel.
std::vector<ModelOutcome> transfer_models(synthesis::RecordChannels& channels, std::string_view org,
                                          const std::map<std::string, std::string>& models, const Progress& progress,
                                          const domain::CancellationToken& token) {
    std::vector<ModelOutcome> outcomes;
    bool stop = false;
    for (const auto& [name, text] : models) {
        // Once set, `stop` is never cleared: this branch sets it again and skips the rest of the
        // loop, so progress is not called for these models.
        if (stop || token.is_cancelled()) {
            outcomes.push_back(ModelOutcome{name, std::string(kCancelledBeforeModel), false});
            stop = true;
            continue;
        }
        // An empty std::function is allowed as "no progress wanted"; calling it would throw.
        if (progress) progress(name);
        auto result = transfer_one(channels, org, name, text, token);
        if (auto* cancelled = std::get_if<TransferCancelled>(&result)) {
            outcomes.push_back(ModelOutcome{name, std::move(cancelled->text), false});
            stop = true;
        } else {
            auto& done = std::get<TransferDone>(result);
            outcomes.push_back(std::move(done.outcome));
            // A plain assignment loses nothing, because this point is reached only while `stop` is
            // false.
            stop = done.stop;
        }
    }
    return outcomes;
}

}  // namespace ambrel::data::bundles::model_transfer
