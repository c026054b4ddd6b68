/*
 * Gives each task from the second on its own thread, runs the first here, and after the join
 * rethrows the first stored exception.
 */
#include "concurrency/side_by_side.hpp"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace ambrel::concurrency {

void side_by_side(std::span<const std::function<void()>> tasks) {
    std::vector<std::exception_ptr> thrown(tasks.size());
    const auto run = [&](std::size_t k) noexcept {
        try {
            tasks[k]();
        } catch (...) {
            thrown[k] = std::current_exception();
        }
    };
    {
        // The jthreads join when this block ends, so `thrown` is read only after its writers
        // finished.
        std::vector<std::jthread> others;
        others.reserve(tasks.size());
        std::size_t k = 1;
        for (; k < tasks.size(); ++k) {
            try {
                others.emplace_back(run, k);
            } catch (const std::system_error&) {
                break;
            }
        }
        if (!tasks.empty()) run(0);
        // `k` still names the first task left without a thread.
        for (; k < tasks.size(); ++k) run(k);
    }
    for (const std::exception_ptr& exception : thrown) {
        if (exception) std::rethrow_exception(exception);
    }
}

}  // namespace ambrel::concurrency
