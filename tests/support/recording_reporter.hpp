#pragma once

// A progress reporter that keeps every event; safe to call from several threads.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "progress/progress.hpp"

namespace ambrel::testing {

class RecordingReporter final : public progress::ProgressReporter {
public:
    void report(progress::ProgressEvent event) override {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<progress::ProgressEvent> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // The events of one stage, in order.
    std::vector<progress::ProgressEvent> events(progress::ProgressStage stage) const {
        std::vector<progress::ProgressEvent> chosen;
        for (const auto& event : events()) {
            if (event.stage == stage) chosen.push_back(event);
        }
        return chosen;
    }
    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return events_.size();
    }
    // The wire ids of the stages, in order.
    std::vector<std::string> stages() const {
        std::vector<std::string> stages;
        for (const auto& event : events()) stages.emplace_back(progress::wire_id(event.stage));
        return stages;
    }

private:
    mutable std::mutex mutex_;
    std::vector<progress::ProgressEvent> events_;
};

}  // namespace ambrel::testing
