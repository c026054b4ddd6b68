#include "support/blocking_git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace ambrel::testing {
namespace {

constexpr std::chrono::seconds kWaitBound{120};
constexpr const char* kHeldFifo = "held";
constexpr const char* kReleaseFifo = "release";

// Reads what is ready; 0 at the end of the input, -1 when nothing came within the bound.
ssize_t read_within_bound(int fd, char* buffer, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, 1000);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t got = ::read(fd, buffer, size);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got;
    }
    return -1;
}

}  // namespace

BlockingGit::BlockingGit(const std::filesystem::path& folder, std::string word, Hold hold, std::string input_word,
                         std::optional<int> only)
    : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const auto real = find_on_path("git");
    if (!real) throw std::runtime_error("git is not on PATH");
    const auto held = folder_ / kHeldFifo;
    const auto release = folder_ / kReleaseFifo;
    if (::mkfifo(held.c_str(), 0600) != 0 || ::mkfifo(release.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    // Open before any run: the wrapper's own opening for writing then never waits, and a FIFO that has
    // never had a writer reports no end of input.
    held_ = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (held_ < 0) throw std::runtime_error("cannot open the held FIFO");
    std::ofstream script(folder_ / "git");
    script << "#!/bin/sh\n";
    if (word.empty()) {
        script << "case \" $* \" in *)\n";
    } else {
        script << "case \" $* \" in *\" " << word << " \"*)\n";
    }
    if (only) {
        // The runs of the word are counted in a file, under a lock: a deploy runs some reads side by side, and
        // two runs that read the count at once would take one number.
        const auto count = folder_ / "count";
        script << "  n=$(flock '" << (folder_ / "count.lock").string() << "' sh -c 'n=$(cat \"$1\" 2>/dev/null || "
               << "echo 0); echo $((n + 1)) >\"$1\"; echo $n' count '" << count.string() << "')\n"
               << "  if [ \"$n\" -ne " << *only << " ]; then exec '" << real->string() << "' \"$@\"; fi\n";
    }
    script << "  exec 3>'" << held.string() << "'\n";
    switch (hold) {
        case Hold::UntilReleased:
            // The descriptor that announced the run is closed before the real git starts, so its end
            // means that the held run itself has gone.
            // The release FIFO is open for reading before the run says it started, so a release that
            // follows the announcement at once always finds its reader.
            script << "  exec 4<>'" << release.string() << "'\n"
                   << "  echo started >&3\n"
                   << "  read line <&4\n"
                   << "  exec 3>&- 4<&-\n"
                   << "  if [ \"$line\" = stop ]; then exit 137; fi\n";
            break;
        case Hold::AfterRun:
            script << "  '" << real->string() << "' \"$@\"\n"
                   << "  status=$?\n"
                   << "  exec 4<>'" << release.string() << "'\n"
                   << "  echo started >&3\n"
                   << "  read line <&4\n"
                   << "  exec 3>&- 4<&-\n"
                   << "  exit $status\n";
            break;
        case Hold::AnnounceOnly:
            // The real git keeps the descriptor, so its end means that git itself has gone.
            script << "  echo started >&3\n";
            break;
        case Hold::AnnounceAtInput:
            // Every process of the pipeline keeps the descriptor, so its end means that all have gone.
            script << "  while IFS= read -r line; do\n"
                   << "    printf '%s\\n' \"$line\"\n"
                   << "    case \"$line\" in *'" << input_word << "'*) echo started >&3 ;; esac\n"
                   << "  done | '" << real->string() << "' \"$@\"\n"
                   << "  exit $?\n";
            break;
    }
    script << "  ;;\n"
           << "esac\n"
           << "exec '" << real->string() << "' \"$@\"\n";
    script.close();
    std::filesystem::permissions(folder_ / "git", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", folder_.string() + ":" + (path != nullptr ? path : ""));
}

BlockingGit::~BlockingGit() {
    release();
    if (held_ >= 0) ::close(held_);
}

bool BlockingGit::wait_until_started() {
    char line[16];
    return read_within_bound(held_, line, sizeof line) > 0;
}

bool BlockingGit::wait_until_gone() {
    char rest[16];
    for (;;) {
        const ssize_t got = read_within_bound(held_, rest, sizeof rest);
        if (got == 0) return true;
        if (got < 0) return false;
    }
}

void BlockingGit::release() { answer("go"); }

void BlockingGit::abandon() { answer("stop"); }

void BlockingGit::answer(std::string_view word) {
    // Without a waiting reader the opening fails (ENXIO): nothing is held.
    const int fd = ::open((folder_ / kReleaseFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    const std::string line = std::string(word) + "\n";
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace ambrel::testing
