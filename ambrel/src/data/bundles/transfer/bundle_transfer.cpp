/*
 * Copies planned records into a target org in dependency order and reports one row per document.
 * transfer_bundles plans, has read_orgs load everything the decisions need, and then hands the
 * plan's batches one at a time to a Transfer object. For each batch that object decides every
 * record, sends the creates and then the updates, and stores outcomes, notes and the target Ids it
 * learns. Those Ids are the state that ties batches together: a later batch builds its references
 * from them, so batches must not be reordered or run side by side. summarize turns the stored
 * state into rows at the end.
 */
#include "data/bundles/transfer/bundle_transfer.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "data/bundles/transfer/decide.hpp"
#include "data/bundles/transfer/org_reads.hpp"
#include "data/bundles/transfer/planning.hpp"
#include "data/bundles/transfer/side_reads.hpp"
#include "text/text.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using synthesis::ChannelError;
using synthesis::CompositeMethod;
using synthesis::CompositeOutcome;

// A record on its way to the target with the body built when it was decided.
struct Send {
    // Borrowed from the batch, so the planned records must outlive both send lists.
    const PlannedRecord* record;
    json::Object body;
};

// Everything a transfer has read before its first write.
struct Reads {
    TransferSchemas schemas;
    TargetCatalogs catalogs;
    SideRecords source;
    SideRecords target;
    // Target records by object, key field and key value; decide consults it before it compares
    // record keys.
    KeyIndex index;
};

// The order of the reads matters: both sides are read with the schemas, and the key candidates
// come from the source records. The first failure is returned as it is, and since nothing is
// written here, the target is unchanged at that point.
ChannelResult<Reads> read_orgs(synthesis::RecordChannels& channels,
                               const data::bundles::transfer::RecordDeployRequest& request, const TransferPlan& plan,
                               const domain::CancellationToken& token) {
    // The read helpers require a progress callback; this one discards their messages, so the
    // caller's progress shows batches only.
    const Progress quiet = [](std::string_view) {};
    Reads reads;
    auto schemas = read_schemas(channels, request.source_org, request.source_label, request.target_org,
                                request.target_label, quiet, token);
    if (!schemas) {
        return std::unexpected(schemas.error());
    }
    reads.schemas = std::move(*schemas);
    auto catalogs = read_catalogs(channels, request.target_org, request.target_label, quiet, token);
    if (!catalogs) {
        return std::unexpected(catalogs.error());
    }
    reads.catalogs = std::move(*catalogs);
    auto source =
        read_side(channels, request.source_org, request.source_label, Side::Source, plan, reads.schemas, quiet, token);
    if (!source) {
        return std::unexpected(source.error());
    }
    reads.source = std::move(*source);
    auto target =
        read_side(channels, request.target_org, request.target_label, Side::Target, plan, reads.schemas, quiet, token);
    if (!target) {
        return std::unexpected(target.error());
    }
    reads.target = std::move(*target);
    // Starts with the target records just read by side. The lookup by key value below adds to it,
    // so that a target record can be found by its key value as well as by its record key.
    reads.index = index_by_key_value(reads.target, reads.schemas);
    const auto candidates = key_candidates_by_layer(reads.schemas.keys, reads.source);
    auto by_key = read_target_by_key(channels, request.target_org, request.target_label, plan.records, reads.schemas,
                                     candidates, quiet, token);
    if (!by_key) {
        return std::unexpected(by_key.error());
    }
    merge_key_index(reads.index, std::move(*by_key));
    return reads;
}

// The walk over the batches: decisions, requests and what they leave behind.
class Transfer {
public:
    // Stores references only: channels, request, reads and token must live as long as this object.
    Transfer(synthesis::RecordChannels& channels, const data::bundles::transfer::RecordDeployRequest& request,
             const Reads& reads, const domain::CancellationToken& token)
        : channels_(channels), request_(request), reads_(reads), token_(token) {}

    // False when the transfer was cancelled.
    bool run_batch(const std::vector<std::reference_wrapper<const PlannedRecord>>& batch) {
        // The whole batch is decided before any of it is sent. A record therefore cannot use the
        // Id of another record created in the same batch; such pairs have to sit in different
        // batches.
        std::vector<Send> creates;
        std::vector<Send> updates;
        for (const PlannedRecord& record : batch) {
            decide_one(record, creates, updates);
        }
        // Creates go first, and && stops at a cancelled create request, so the updates are then
        // not sent.
        return send(CompositeMethod::Create, creates) && send(CompositeMethod::Update, updates);
    }

    // True once the first request went out: from then on a cancel leaves its writes in the target.
    bool changed_target() const noexcept { return changed_target_; }
    const RecordOutcomes& outcomes() const noexcept { return outcomes_; }
    const RecordNotes& notes() const noexcept { return notes_; }
    std::uint64_t rest_calls() const noexcept { return rest_calls_; }

private:
    void fail(const PlannedRecord& record, std::string message) {
        // The last outcome written for a key replaces the earlier one.
        outcomes_.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Failed{std::move(message)}});
    }

    void note(const PlannedRecord& record, const std::vector<std::string>& fields_left_out, const LinkNotes& links) {
        // Empty lists are not stored, so a key present in the notes always has something to
        // report.
        if (!fields_left_out.empty()) {
            notes_.fields_left_out.insert_or_assign(record.key, fields_left_out);
        }
        if (!links.repointed.empty() || !links.left_out.empty()) {
            notes_.links.insert_or_assign(record.key, links);
        }
    }

    void decide_one(const PlannedRecord& record, std::vector<Send>& creates, std::vector<Send>& updates) {
        // target_ids_ is passed as it stands now, with the creates of earlier batches and the
        // matches found so far.
        auto decision =
            decide(record, reads_.schemas, reads_.source, reads_.target, reads_.index, target_ids_, reads_.catalogs);
        if (std::holds_alternative<Decision::Create>(decision.value)) {
            // Only creates are checked for a predecessor without a target Id. The record that
            // fails here gets no Id either, so the block carries on to records that depend on it.
            if (const auto blocker = blocked_by_predecessor(record, target_ids_, reads_.catalogs)) {
                fail(record, blocker->reason());
                return;
            }
            // A create sends all planned fields and no Id, while an update sends only the changed
            // fields with the Id of the match.
            creates.push_back(Send{&record, composite_body(record, record.fields, std::nullopt, target_ids_,
                                                           reads_.catalogs, reads_.schemas, reads_.source)});
        } else if (auto* update = std::get_if<Decision::Update>(&decision.value)) {
            auto body = composite_body(record, update->changes, update->id, target_ids_, reads_.catalogs,
                                       reads_.schemas, reads_.source);
            // The Id is known from the match, so it is stored before the update is sent. If the
            // target later refuses the update, records that link to this one can still go ahead.
            target_ids_.insert_or_assign(record.key, update->id);
            note(record, update->fields_left_out, update->link_notes);
            updates.push_back(Send{&record, std::move(body)});
        } else if (auto* unchanged = std::get_if<Decision::Unchanged>(&decision.value)) {
            target_ids_.insert_or_assign(record.key, unchanged->id);
            // Nothing is sent for an unchanged record, so its outcome is final here.
            outcomes_.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Unchanged{}});
            note(record, unchanged->fields_left_out, unchanged->link_notes);
        } else if (auto* skip = std::get_if<Decision::Skip>(&decision.value)) {
            fail(record, std::move(skip->reason));
        } else {
            // The copy's Id stays unknown, so records that link to it are held back later.
            fail(record, std::move(std::get<Decision::NotSent>(decision.value).reason));
        }
    }

    // False when the transfer was cancelled.
    bool send(CompositeMethod method, const std::vector<Send>& list) {
        // Cuts the list into requests. With a limit of 200, 450 records go out as 200, 200 and 50;
        // an empty list sends nothing and returns true.
        for (std::size_t start = 0; start < list.size(); start += synthesis::kMaxRecordsPerRequest) {
            const auto count = std::min(synthesis::kMaxRecordsPerRequest, list.size() - start);
            // The first request of the whole transfer has to announce the change to the token;
            // later ones only ask whether it was cancelled. When the announcement is refused,
            // changed_target_ stays false, and transfer_bundles reports a plain cancellation
            // without rows.
            if (!changed_target_) {
                // The owner of the token learns that a cancel from here on no longer undoes the transfer.
                if (!token_.begin_target_change(domain::TargetChange::Sent)) {
                    return false;
                }
                changed_target_ = true;
            } else if (token_.is_cancelled()) {
                return false;
            }
            std::vector<json::Object> bodies;
            bodies.reserve(count);
            for (std::size_t i = start; i < start + count; ++i) {
                bodies.push_back(list[i].body);
            }
            auto answer = channels_.composite(request_.target_org, method, bodies, token_);
            // Every request sent counts, also one a cancel stopped: it may have reached the target.
            ++rest_calls_;
            const std::span<const Send> chunk(list.data() + start, count);
            if (!answer && answer.error().is_cancelled()) {
                // Only this request's records are marked as interrupted. Earlier requests keep
                // their outcomes, and records not yet sent have none, which is how the summary can
                // tell them apart.
                for (const auto& item : chunk) {
                    outcomes_.insert_or_assign(item.record->key, RecordOutcome{RecordOutcome::Interrupted{}});
                }
                return false;
            }
            if (!answer) {
                for (const auto& item : chunk) {
                    // The dereference relies on the error's rule that only a cancellation has no
                    // message, and cancellation was handled above.
                    fail(*item.record, *answer.error().message);
                }
                // A failed request costs only its own records; the next ones are still sent.
                continue;
            }
            if (answer->size() != count) {
                // A channel that breaks its promise of one outcome per body is not read at all.
                const auto message =
                    fmt::format(fmt::runtime(kUnexpectedBody),
                                fmt::format(fmt::runtime(synthesis::kOutcomeCountReasonFormat), answer->size(), count));
                for (const auto& item : chunk) {
                    fail(*item.record, message);
                }
                continue;
            }
            // Must run before the outcomes are recorded, because record_outcome copies the message
            // text into the failure.
            add_rollback_note(*answer);
            for (std::size_t i = 0; i < count; ++i) {
                // Outcomes carry no record key; they are matched to records by position, which the
                // count check above makes possible.
                record_outcome(method, *chunk[i].record, (*answer)[i]);
            }
        }
        return true;
    }

    static void add_rollback_note(std::vector<CompositeOutcome>& outcomes) {
        // With a single record no other one can be to blame, so the note would mislead.
        if (outcomes.size() < 2) {
            return;
        }
        const bool all_rolled_back = std::all_of(outcomes.begin(), outcomes.end(), [](const CompositeOutcome& o) {
            // Only the first error of each outcome is looked at. It is also the one that gets the
            // note and the one record_outcome prints. One success or one different code in the
            // answer means no note at all.
            return !o.success && !o.errors.empty() && o.errors.front().status_code == kRollbackCode;
        });
        if (!all_rolled_back) {
            return;
        }
        const auto note = fmt::format(fmt::runtime(kRollbackNote), outcomes.size());
        for (auto& outcome : outcomes) {
            outcome.errors.front().message += note;
        }
    }

    void record_outcome(CompositeMethod method, const PlannedRecord& record, const CompositeOutcome& outcome) {
        if (!outcome.success) {
            if (outcome.errors.empty()) {
                fail(record, std::string(kRefusedWithoutReason));
            } else {
                fail(record, fmt::format("{}: {}", outcome.errors.front().status_code, outcome.errors.front().message));
            }
            return;
        }
        // Returns before the Id check: an update's Id was stored when it was decided, so the
        // answer need not repeat it.
        if (method == CompositeMethod::Update) {
            outcomes_.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Updated{}});
            return;
        }
        // A blank Id would be written into the references of later records: treat it as none.
        if (!outcome.id || text::is_blank(*outcome.id)) {
            fail(record, std::string(kAcceptedWithoutId));
            return;
        }
        // From here on later batches can refer to the new record. Every failure path above returns
        // earlier and leaves the key without an Id.
        target_ids_.insert_or_assign(record.key, *outcome.id);
        outcomes_.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Created{}});
    }

    synthesis::RecordChannels& channels_;
    const data::bundles::transfer::RecordDeployRequest& request_;
    const Reads& reads_;
    const domain::CancellationToken& token_;
    // Record key → Id in the target. Updates and unchanged records enter when decided, creates
    // only after a successful answer.
    TargetIds target_ids_;
    RecordOutcomes outcomes_;
    RecordNotes notes_;
    std::uint64_t rest_calls_ = 0;
    bool changed_target_ = false;
};

// Takes the map by value so that the rows can be moved out; they keep the map's order.
std::vector<RowOutcome> values_of(RowOutcomes rows) {
    std::vector<RowOutcome> result;
    result.reserve(rows.size());
    for (auto& [name, row] : rows) {
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace

synthesis::ChannelResult<std::vector<RowOutcome>> transfer_bundles(
    synthesis::RecordChannels& channels, const data::bundles::transfer::RecordDeployRequest& request,
    const std::function<void(std::string_view)>& progress, const domain::CancellationToken& token) {
    const auto plan = plan_transfer(request.documents);
    RowOutcomes rows;
    // An unreadable document becomes a failed row at once and does not stop the others.
    for (const auto& error : plan.errors) {
        rows.insert_or_assign(
            error.name, RowOutcome{error.name, fmt::format(fmt::runtime(kUnreadableDocument), error.message), false});
    }
    // With no records to send, the call ends before any request to either org.
    if (plan.records.empty()) {
        return values_of(std::move(rows));
    }
    auto reads = read_orgs(channels, request, plan, token);
    if (!reads) {
        return std::unexpected(reads.error());
    }
    Transfer transfer(channels, request, *reads, token);
    TransferEnd end = TransferEnd::Completed;
    for (const auto& [batch, records] : plan.sublayers()) {
        progress(layer_object(batch.first));
        if (!transfer.run_batch(records)) {
            // Before the first write nothing reached the target; after it the rows say what did.
            if (!transfer.changed_target()) {
                return std::unexpected(ChannelError::cancelled());
            }
            end = TransferEnd::Cancelled;
            // Leaves the loop but not the function: the summary still runs, so that what was
            // already written is reported.
            break;
        }
    }
    // Adds to `rows`, which may already hold the unreadable documents.
    summarize(request.documents, plan.records, reads->schemas, transfer.outcomes(), transfer.notes(),
              transfer.rest_calls(), rows, end);
    return values_of(std::move(rows));
}

}  // namespace ambrel::data::bundles::transfer
