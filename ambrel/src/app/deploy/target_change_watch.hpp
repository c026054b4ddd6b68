#pragma once

// `TargetChangeWatch`: the caller's token lent to one part of a deploy, telling afterwards whether that
// part began to change the target (a package or a permission deploy sent, a commit being written). A
// cancel that comes before the part changed anything leaves the target as the earlier parts left it,
// and the deploy can say so.
//
// Borrows the token, which must outlive it. Polled from the threads of the part it is lent to.

#include <atomic>

#include "domain/cancellation.hpp"

namespace ambrel::app::deploy {

class TargetChangeWatch final : public domain::CancellationToken {
public:
    explicit TargetChangeWatch(const domain::CancellationToken& token) noexcept : token_(token) {}

    bool is_cancelled() const override { return token_.is_cancelled(); }
    bool begin_target_change(domain::TargetChange change) const override {
        const bool begun = token_.begin_target_change(change);
        if (begun) began_.store(true);
        return begun;
    }

    // Whether the part was let begin a change of the target.
    bool began() const noexcept { return began_.load(); }

private:
    const domain::CancellationToken& token_;
    mutable std::atomic<bool> began_{false};
};

}  // namespace ambrel::app::deploy
