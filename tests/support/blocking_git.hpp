#pragma once

// A `git` put first on this process's PATH (and so on the PATH of every child started afterwards, a
// server executable included) that runs the real one, except that a run whose arguments hold a chosen
// word (every run, when the word is empty) first tells the test it has started and then, when it is to
// be held, waits until the test releases it (or abandons it: the run then ends as a killed git would,
// without running the real one). With `only`, runs holding the word are counted from 0 and only the one of
// that number is announced and held; every other passes straight to the real git. The test learns of the run, and of
// its end, through a FIFO the run keeps open for writing: a line when it has started, the end of the FIFO's input once
// every process of the run has gone (a held run lets go of the FIFO when released; a run that is not held keeps it into
// the real git). So a test waits for events, never for time; each wait has a generous bound only so that a fault fails
// the test instead of hanging the suite.
//
// The object releases a run still held and restores PATH when it goes away. One test thread at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/test_paths.hpp"

namespace ambrel::testing {

class BlockingGit {
public:
    enum class Hold : std::uint8_t {
        // The run waits for `release` before the real git starts.
        UntilReleased,
        // The run only says that it started, then is the real git (for a git that blocks by itself).
        AnnounceOnly,
        // The run is the real git, its input passed on line by line; it says that it started once it
        // has passed on a line holding the input word (for a long-lived git whose caller then waits for
        // the answer to that request).
        AnnounceAtInput,
        // The real git runs first; the run then says that it started and waits for `release` (or
        // `abandon`) before it ends with git's exit status: the caller sees the command done only then.
        AfterRun,
    };

    // The wrapper and its FIFOs live in `folder`, which is made if needed. An empty `word` holds every
    // run, "git version" included.
    BlockingGit(const std::filesystem::path& folder, std::string word, Hold hold = Hold::UntilReleased,
                std::string input_word = {}, std::optional<int> only = std::nullopt);
    ~BlockingGit();
    BlockingGit(const BlockingGit&) = delete;
    BlockingGit& operator=(const BlockingGit&) = delete;

    // Waits until a run holding the word has started (and, when held, waits); false when none has
    // within the bound.
    bool wait_until_started();
    // Waits until every process of the run has gone; false when one remains past the bound.
    bool wait_until_gone();
    // Lets a held run go on to the real git; nothing happens when none waits.
    void release();
    // Ends a held run without the real git, with the exit status of a git killed by SIGKILL; nothing
    // happens when none waits.
    void abandon();

private:
    void answer(std::string_view word);

    std::filesystem::path folder_;
    int held_ = -1;
    std::optional<ScopedVariable> path_;
};

}  // namespace ambrel::testing
