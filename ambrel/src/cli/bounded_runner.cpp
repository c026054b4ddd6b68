/*
 * Holds the parts of the bounded runner that need no template: choosing which failure a run keeps,
 * wording its errors and starting threads.
 */
#include "cli/bounded_runner.hpp"

#include <system_error>

namespace ambrel::cli {

void record_failure(FailureCell& cell, concurrency::JobCancellation& job, std::size_t index, CatalogError error) {
    std::lock_guard lock(cell.mutex);
    if (!cell.failure) {
        cell.failure.emplace(index, std::move(error));
    } else {
        const auto& [held_index, held_error] = *cell.failure;
        // Stopping the run makes other workers report cancellations, perhaps at lower indexes.
        // With a real failure held at 5, a cancellation at 2 is dropped, while a real failure at 3
        // replaces it.
        const bool displaces_real_failure = error.is_cancelled() && !held_error.is_cancelled();
        if (!displaces_real_failure && index < held_index) cell.failure.emplace(index, std::move(error));
    }
    job.stop();
}

CatalogError cancelled_failure(std::string_view label) {
    return CliError::cancelled(fmt::format("Salesforce {} was cancelled", label));
}

CatalogError worker_fault_failure(std::string_view label) {
    return CatalogError::Message{fmt::format("a {} worker panicked", label)};
}

namespace detail {

std::expected<std::thread, std::string> start_unnamed_thread(std::function<void()> body) {
    try {
        // A failed start becomes a value, so the caller can still stop and join the workers
        // already running.
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
}

void report_worker_fault(std::string_view label, std::exception_ptr fault) {
    support::report_diagnostic(fmt::format("{} worker failed: {}", label, support::describe_exception(fault)));
}

}  // namespace detail

}  // namespace ambrel::cli
