/*
 * Runs up to two retrieves in parallel and reduces their outcomes to one result. Each worker
 * either fills its own report or records an error in the shared slot, which stops the opposite
 * side. The calling thread starts the workers, joins them, and only then looks at the slot: an
 * error there wins over any report that did arrive.
 */
#include "metadata/retrieve/retrieve_pair.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "metadata/retrieve/retrieve_command.hpp"

namespace ambrel::metadata::retrieve {

// The check and the store happen under one lock, so when both sides fail together exactly one
// error is kept and only its recorder stops the opposite side.
void FailureSlot::record(concurrency::JobCancellation& other_side, MetadataRetrieveError error) {
    std::lock_guard lock(mutex_);
    if (error_) return;
    error_.emplace(std::move(error));
    other_side.stop();
}

std::optional<MetadataRetrieveError> FailureSlot::take() {
    std::lock_guard lock(mutex_);
    // Exchanging with nullopt empties the slot; moving out of the optional alone would leave it
    // engaged with a moved-from error.
    return std::exchange(error_, std::nullopt);
}

std::expected<std::thread, std::string> start_worker(std::function<void()> body) {
    try {
        // The std::thread constructor throws std::system_error when the system cannot start a
        // thread; it becomes a return value here so that the caller can still join the workers
        // already running.
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<RetrieveReports, MetadataRetrieveError> run_retrieve_pair(
    const cli::SfCliGateway& gateway, std::chrono::milliseconds timeout, const std::optional<SideRequest>& source,
    const std::optional<SideRequest>& target, const domain::CancellationToken& token, const WorkerStarter& starter) {
    FailureSlot slot;
    concurrency::JobCancellation source_token(token);
    concurrency::JobCancellation target_token(token);

    // Each worker writes only its own side's report; the reports are read after every worker was joined.
    RetrieveReports reports;
    struct Side {
        const std::optional<SideRequest>& request;
        concurrency::JobCancellation& own;
        concurrency::JobCancellation& other;
        bool output_required;
        RetrieveReport& report;
    };
    // Each side pairs its own token with the opposite one, and only the source must produce
    // output. The workers refer to these elements, so the array has to outlive them.
    const std::array<Side, 2> sides{Side{source, source_token, target_token, true, reports.source},
                                    Side{target, target_token, source_token, false, reports.target}};

    std::vector<std::thread> workers;
    for (const Side& side : sides) {
        if (!side.request) continue;
        // An exception leaving a thread's function would end the process, so the body catches
        // everything and records it as a failure of its side.
        auto body = [&gateway, &slot, &side, timeout]() noexcept {
            try {
                auto done = retrieve_one(gateway, side.request->alias, side.request->project, timeout, side.own,
                                         side.output_required);
                if (!done) {
                    record_failure(slot, side.other, std::move(done.error()));
                } else {
                    side.report = std::move(*done);
                }
            } catch (...) {
                record_failure(slot, side.other,
                               MetadataRetrieveError::CouldNotRun{side.request->alias, std::string(kWorkerPanicked)});
            }
        };
        auto started = starter(body);
        if (!started) {
            record_failure(slot, side.other,
                           MetadataRetrieveError::CouldNotRun{side.request->alias, std::string(kWorkerPanicked)});
            // Leaving the loop instead of returning keeps the join below on the path; destroying a
            // joinable std::thread would terminate the process.
            break;
        }
        workers.push_back(std::move(*started));
    }
    // The join has to precede the return on success and failure alike, because the workers use the
    // slot, tokens and reports on this stack frame.
    for (std::thread& worker : workers) worker.join();
    if (auto error = slot.take()) return std::unexpected(std::move(*error));
    return reports;
}

}  // namespace ambrel::metadata::retrieve
