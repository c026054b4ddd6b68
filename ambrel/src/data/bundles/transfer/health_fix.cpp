#include "data/bundles/transfer/health_fix.hpp"

#include <algorithm>
#include <cstddef>
#include <map>

#include <fmt/format.h>

#include "data/bundles/transfer/bundle_transfer.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

constexpr std::string_view kUnexpectedDeleteAnswer = "the target answered the delete request with an unexpected body";
// Filled with the records deleted, then the records chosen.
constexpr std::string_view kFixCancelledFormat = "The target fix was cancelled after {} of {} records were deleted.";
// Filled with the records deleted, the records chosen and the records of the request already sent.
constexpr std::string_view kFixCancelledInFlightFormat =
    "The target fix was cancelled after {} of {} records were deleted; a delete request for {} more was already sent "
    "and may have been applied by the target.";
// Filled with the status code and the message of the outcome's first error.
constexpr std::string_view kRefusalFormat = "{}: {}";

std::string refusal_of(const synthesis::CompositeOutcome& outcome) {
    if (outcome.errors.empty()) {
        return std::string(kRefusedWithoutReason);
    }
    const auto& first = outcome.errors.front();
    return fmt::format(fmt::runtime(kRefusalFormat), first.status_code, first.message);
}

std::uint64_t sum_of(const std::map<std::string, std::uint64_t>& counts) {
    std::uint64_t sum = 0;
    for (const auto& [object, count] : counts) {
        sum += count;
    }
    return sum;
}

}  // namespace

std::string fix_cancelled_sentence(std::uint64_t deleted, std::uint64_t total, std::uint64_t in_flight) {
    if (in_flight != 0) return fmt::format(fmt::runtime(kFixCancelledInFlightFormat), deleted, total, in_flight);
    return fmt::format(fmt::runtime(kFixCancelledFormat), deleted, total);
}

std::expected<FixOutcome, FixCancelled> delete_target_records(synthesis::RecordChannels& channels,
                                                              std::string_view target_alias,
                                                              const std::vector<DeleteGroup>& groups,
                                                              const FixProgress& progress,
                                                              const domain::CancellationToken& token) {
    std::uint64_t total = 0;
    for (const auto& [object, ids] : groups) {
        total += ids.size();
    }
    FixOutcome outcome;
    // Stops at the Id `start` of group `group`: the Ids from there on were never sent, except those of
    // `in_flight`, the request under way.
    const auto cancelled = [&](std::size_t group, std::size_t start, std::vector<std::string> in_flight) {
        FixStop stop{total, std::move(in_flight), {}};
        const std::size_t resume = start + stop.in_flight.size();
        for (std::size_t index = group; index < groups.size(); ++index) {
            const auto& ids = groups[index].second;
            for (std::size_t at = index == group ? resume : 0; at < ids.size(); ++at) stop.not_sent.push_back(ids[at]);
        }
        const std::uint64_t in_flight_count = stop.in_flight.size();
        outcome.stopped = std::move(stop);
        return std::unexpected(FixCancelled{sum_of(outcome.deleted), total, in_flight_count, std::move(outcome)});
    };

    bool began = false;
    for (std::size_t group = 0; group < groups.size(); ++group) {
        const auto& [object, ids] = groups[group];
        progress(object);
        for (std::size_t start = 0; start < ids.size(); start += synthesis::kMaxRecordsPerRequest) {
            const auto count = std::min(synthesis::kMaxRecordsPerRequest, ids.size() - start);
            // The first delete is where the target begins to change: from then on a cancel leaves what
            // was deleted deleted, and the caller must say so.
            if (token.is_cancelled() || (!began && !token.begin_target_change(domain::TargetChange::Sent))) {
                return cancelled(group, start, {});
            }
            began = true;
            const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                 ids.begin() + static_cast<std::ptrdiff_t>(start + count));
            auto answer = channels.remove(target_alias, chunk, token);
            if (!answer) {
                if (answer.error().is_cancelled()) {
                    return cancelled(group, start, chunk);
                }
                // A failed request leaves the rest of its group unsent: the same failure would meet it.
                for (std::size_t rest = start; rest < ids.size(); ++rest) {
                    outcome.refused.insert_or_assign(ids[rest], *answer.error().message);
                }
                break;
            }
            if (answer->size() != chunk.size()) {
                for (const auto& id : chunk) {
                    outcome.refused.insert_or_assign(id, std::string(kUnexpectedDeleteAnswer));
                }
                continue;
            }
            for (std::size_t index = 0; index < chunk.size(); ++index) {
                const auto& result = (*answer)[index];
                if (result.success) {
                    ++outcome.deleted[object];
                } else {
                    outcome.refused.insert_or_assign(chunk[index], refusal_of(result));
                }
            }
        }
    }
    return outcome;
}

}  // namespace ambrel::data::bundles::transfer
