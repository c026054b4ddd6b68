#pragma once

// Holds the calling thread to the permission bits of files, as they hold any other user, so that a
// test of an unreadable file or folder checks the same failure when it runs as root. While a
// `ModeBitsBind` lives, the thread's effective set lacks the capabilities that pass over those bits
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), and SECBIT_NOROOT keeps a program it starts
// (git, the fake `sf`) from taking them back through its root identity; the destructor gives both
// back. Capabilities belong to a thread on Linux: threads and children started while the bind lives
// inherit it, the rest of the process keeps its own. A thread that holds none of these capabilities
// (an ordinary user) is bound already and runs unchanged. Not thread-safe: one bind per thread, made
// and ended on that thread.

#include <cstdint>
#include <string>

namespace ambrel::testing {

class ModeBitsBind {
public:
    ModeBitsBind();
    ~ModeBitsBind();
    ModeBitsBind(const ModeBitsBind&) = delete;
    ModeBitsBind& operator=(const ModeBitsBind&) = delete;

    // True when the thread is now held to the permission bits.
    bool holds() const { return why_not_.empty(); }
    // Why the bind could not be made; empty when it holds.
    const std::string& why_not() const { return why_not_; }

private:
    std::string why_not_;
    // What to give back; `changed_` says whether anything was taken.
    bool changed_ = false;
    std::uint32_t saved_effective_[2] = {0, 0};
    int saved_securebits_ = 0;
};

}  // namespace ambrel::testing
