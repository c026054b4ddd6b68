#pragma once

// Counting the git processes of a test: a `git` first on PATH that logs each call, one line each
// ("<subcommand> <args...>"), and runs the real one.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel::server::wiring::test {

// Every git process this test process starts while the object lives; PATH is restored afterwards.
class CountedGit {
public:
    explicit CountedGit(const std::filesystem::path& folder) : folder_(folder), log_(folder / "git-calls.log") {
        std::filesystem::create_directories(folder_);
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        std::string real;
        std::size_t start = 0;
        while (real.empty() && start <= old_path_.size()) {
            std::size_t end = old_path_.find(':', start);
            if (end == std::string::npos) end = old_path_.size();
            const std::filesystem::path candidate = std::filesystem::path(old_path_.substr(start, end - start)) / "git";
            if (::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
            start = end + 1;
        }
        std::ofstream(folder_ / "git") << "#!/bin/sh\n"
                                       << "echo \"$*\" >> '" << log_.string() << "'\n"
                                       << "exec '" << real << "' \"$@\"\n";
        std::filesystem::permissions(folder_ / "git", std::filesystem::perms::owner_all);
        ::setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
    }
    CountedGit(const CountedGit&) = delete;
    CountedGit& operator=(const CountedGit&) = delete;
    ~CountedGit() { ::setenv("PATH", old_path_.c_str(), 1); }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        // The words after the gateway's fixed options ("-C <repository> --literal-pathspecs -c
        // core.fsmonitor=false").
        constexpr std::string_view kFixed = "core.fsmonitor=false ";
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find(kFixed);
            lines.push_back(at == std::string::npos ? line : line.substr(at + kFixed.size()));
        }
        return lines;
    }
    void clear() const { std::filesystem::remove(log_); }

private:
    std::filesystem::path folder_;
    std::filesystem::path log_;
    std::string old_path_;
};

// How many of the calls begin with the words.
inline std::size_t starting_with(const std::vector<std::string>& calls, std::string_view words) {
    return static_cast<std::size_t>(
        std::ranges::count_if(calls, [&](const std::string& call) { return call.starts_with(words); }));
}

// The git subcommand of each call, in order.
inline std::vector<std::string> subcommands(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& call : calls) out.push_back(call.substr(0, call.find(' ')));
    return out;
}

// The calls, a line each, for a failure's message.
inline std::string calls_text(const std::vector<std::string>& calls) {
    std::string all;
    for (const std::string& call : calls) all += call + "\n";
    return all;
}

}  // namespace ambrel::server::wiring::test
