#pragma once

// `side_by_side`: a few independent tasks (git runs that only read, the shares of one large run, threads taking
// a tree's folders in turn) run at once, the first on the calling thread and each other on a thread of its own,
// so their time is the longest one's instead of the sum.

#include <functional>
#include <span>

namespace ambrel::concurrency {

// Runs every task and answers once all ended. Where no thread can be had, the tasks left run on this thread in
// turn. A task that throws (a programming error) ends only itself; once all ended, the first such exception in
// the order of the tasks is thrown again here.
void side_by_side(std::span<const std::function<void()>> tasks);

}  // namespace ambrel::concurrency
