#pragma once

// What the benchmarks that drive the real ambrel-server over a generated git repository share: a git
// environment of their own (HOME, XDG_DATA_HOME and git's global configuration in a private folder),
// repositories written with one `git fast-import` stream, the server over two pipes with the project's
// framing, the server's peak memory, the endpoint and selection texts of the requests, and a `git`
// that counts the processes started. Header only: each benchmark is a program of its own.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace ambrel::bench {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

inline pid_t spawn(const std::vector<std::string>& words, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("could not start " + words.front());
    return pid;
}

inline int wait_for(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs git with `words` and fails unless it ends with status 0.
inline void run_git(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), words.begin(), words.end());
    if (wait_for(spawn(argv, -1, -1)) != 0) throw std::runtime_error("git " + words.front() + " failed");
}

// Gives the process a private HOME, data folder and global git configuration (an author, nothing else)
// below `root`, and leaves no git variable that would point elsewhere.
inline void use_private_git_environment(const fs::path& root) {
    for (const char* folder : {"home", "data"}) fs::create_directories(root / folder);
    // A deploy commits: git needs an author. Automatic maintenance and signing stay out of the timings.
    std::ofstream(root / "home" / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@ambrel.invalid\n"
                                               << "[gc]\n\tauto = 0\n[commit]\n\tgpgsign = false\n";
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (root / "home" / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR"}) {
        ::unsetenv(name);
    }
}

// One `git fast-import` stream: inline file modifications, commits on a branch.
class ImportStream {
public:
    void commit(std::string_view branch, std::string_view message,
                const std::vector<std::pair<std::string, std::string>>& files,
                const std::vector<std::string>& deleted = {}, std::string_view from = {}) {
        ++time_;
        out_ << "commit refs/heads/" << branch << "\n";
        out_ << "committer Bench <bench@ambrel.invalid> " << time_ << " +0000\n";
        out_ << "data " << message.size() << "\n" << message << "\n";
        if (!from.empty()) out_ << "from " << from << "\n";
        for (const auto& path : deleted) out_ << "D " << path << "\n";
        for (const auto& [path, content] : files) {
            out_ << "M 100644 inline " << path << "\n";
            out_ << "data " << content.size() << "\n" << content << "\n";
        }
        out_ << "\n";
    }
    std::string text() const { return out_.str(); }

    // Makes a repository at `repo` whose first branch is `branch`, imports the stream into it (written to
    // `stream_file` first) and checks out `checked_out`.
    void import_into(const fs::path& repo, std::string_view branch, const fs::path& stream_file,
                     std::string_view checked_out) const {
        fs::create_directories(repo);
        run_git({"init", "-q", "-b", std::string(branch), repo.string()});
        std::ofstream(stream_file, std::ios::binary) << text();
        const int in = ::open(stream_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw std::runtime_error("cannot open the import stream");
        const pid_t importer = spawn({"git", "-C", repo.string(), "fast-import", "--quiet"}, in, -1);
        ::close(in);
        if (wait_for(importer) != 0) throw std::runtime_error("git fast-import failed");
        // A working tree, as a user's clone has it once some time has passed since the checkout and git has
        // looked at it again (any `git status` does). Right after a checkout the files are as new as the index,
        // so git cannot trust their recorded times and reads every file on each look until the index is
        // written again later: the files are dated an hour back and git takes their times in anew.
        run_git({"-C", repo.string(), "checkout", "-q", "-f", std::string(checked_out)});
        const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (auto entry = fs::recursive_directory_iterator(repo); entry != fs::recursive_directory_iterator();
             ++entry) {
            if (entry->path().filename() == ".git") {
                entry.disable_recursion_pending();
                continue;
            }
            if (entry->is_regular_file()) fs::last_write_time(entry->path(), earlier);
        }
        run_git({"-C", repo.string(), "update-index", "-q", "--refresh"});
    }

private:
    std::ostringstream out_;
    std::int64_t time_ = 1'700'000'000;
};

// A class's -meta.xml, and a class body that says `detail`.
inline constexpr std::string_view kClassMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
    "    <apiVersion>65.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";

inline std::string class_body(const std::string& name, std::string_view detail) {
    return fmt::format(
        "public with sharing class {} {{\n    // {}\n    public static Integer size() {{\n        return {};\n"
        "    }}\n}}\n",
        name, detail, name.size());
}

// The first commit of a project on `branch`: one package directory, force-app, and a .forceignore that
// keeps the usual tooling files (Jest tests, linter and editor settings) out.
inline void commit_project(ImportStream& stream, std::string_view branch) {
    stream.commit(branch, "project",
                  {{"sfdx-project.json",
                    R"({"packageDirectories":[{"path":"force-app","default":true}],"sourceApiVersion":"65.0"})"},
                   {".forceignore", "**/jsconfig.json\n**/.eslintrc.json\n**/__tests__/**\n"}});
}

inline std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

inline std::string json_strings(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += ',';
        out += json_string(names[k]);
    }
    return out + "]";
}

// The server over two pipes: framed requests out, framed messages in.
class ServerPipe {
public:
    explicit ServerPipe(const std::string& executable) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        pid_ = spawn({executable}, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~ServerPipe() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) wait_for(pid_);
    }
    ServerPipe(const ServerPipe&) = delete;
    ServerPipe& operator=(const ServerPipe&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& method, const std::string& params) {
        const std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"{}}})", ++id_, method,
                                             params.empty() ? "" : ",\"params\":" + params);
        const std::string frame = fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
        for (std::string_view rest = frame; !rest.empty();) {
            const ssize_t wrote = ::write(to_, rest.data(), rest.size());
            if (wrote <= 0) throw std::runtime_error("the server stopped reading");
            rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }

    // Reads messages until a state notification of `kind` with no operation running; an error
    // state throws with its text.
    void wait_for_state(std::string_view kind) { wait_for_any_state({kind}); }

    // The same for the first of several kinds; answers the kind reached and the whole notification.
    std::pair<std::string, std::string> wait_for_any_state(std::initializer_list<std::string_view> kinds) {
        for (;;) {
            std::string message = next();
            // A refused request answers with an error and changes no state: waiting on would hang.
            if (message.find(R"("error":{"code")") != std::string::npos) {
                throw std::runtime_error("the server refused a request: " + message.substr(0, 2000));
            }
            if (message.find(R"("params":{"state":{"kind":"error")") != std::string::npos) {
                throw std::runtime_error("the server showed an error: " + message.substr(0, 2000));
            }
            if (message.find("\"activeOperation\"") != std::string::npos) continue;
            for (const std::string_view kind : kinds) {
                if (message.find(fmt::format(R"("params":{{"state":{{"kind":"{}")", kind)) != std::string::npos) {
                    return {std::string(kind), std::move(message)};
                }
            }
        }
    }

    // Ends the session: no more requests, and everything the server still writes (the answer to
    // "shutdown") is read, so it never writes into a closed pipe.
    void close_input() {
        ::close(to_);
        to_ = -1;
        char chunk[65536];
        while (::read(from_, chunk, sizeof chunk) > 0) {
        }
    }

private:
    std::string next() {
        for (;;) {
            const std::size_t header_end = buffer_.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                const std::size_t at = buffer_.find("Content-Length: ");
                const std::size_t length = std::stoul(buffer_.substr(at + 16, header_end - at - 16));
                if (buffer_.size() >= header_end + 4 + length) {
                    std::string body = buffer_.substr(header_end + 4, length);
                    buffer_.erase(0, header_end + 4 + length);
                    return body;
                }
            }
            char chunk[65536];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0) throw std::runtime_error("the server closed its output");
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::uint64_t id_ = 0;
    std::string buffer_;
};

// The peak resident set of a live process in MiB (VmHWM), or 0 when it cannot be read.
inline double peak_rss_mib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

inline std::string git_endpoint(const fs::path& repo, std::string_view branch, bool current) {
    return fmt::format(
        R"({{"endpoint":{{"kind":"git","path":{},"branch":{{"name":"{}","kind":"local","isCurrent":{}}}}}}})",
        json_string(repo.string()), branch, current ? "true" : "false");
}

// A `git` first on PATH that appends one line per call to a log and runs the real git.
class CountedGit {
public:
    explicit CountedGit(const fs::path& folder) : log_(folder / "calls.log") {
        fs::create_directories(folder);
        const char* path = std::getenv("PATH");
        const std::string search = path != nullptr ? path : "";
        std::string real;
        for (std::size_t start = 0; real.empty() && start <= search.size();) {
            std::size_t end = search.find(':', start);
            if (end == std::string::npos) end = search.size();
            const fs::path candidate = fs::path(search.substr(start, end - start)) / "git";
            if (::access(candidate.c_str(), X_OK) == 0) real = candidate.string();
            start = end + 1;
        }
        if (real.empty()) throw std::runtime_error("git is not on PATH");
        std::ofstream(folder / "git") << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'\nexec '" << real
                                      << "' \"$@\"\n";
        fs::permissions(folder / "git", fs::perms::owner_all);
        path_ = folder.string() + ":" + search;
    }

    // PATH with the counting git first.
    const std::string& path() const { return path_; }
    void clear() const { fs::remove(log_); }
    std::size_t calls() const {
        std::ifstream in(log_);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }

private:
    fs::path log_;
    std::string path_;
};

}  // namespace ambrel::bench
