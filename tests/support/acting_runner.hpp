#pragma once

// A process runner that runs every command through the real one and lets the test act just before a
// command starts: the command waits while the test runs a git of its own (a user's checkout, commit or
// stash) or saves a file, exactly as if a wrapper had held that command at that point. The test picks the
// moment from the command's number (counted from 1 over every run of the runner) and its git
// sub-command. Costs no process and no thread of its own, so a test can hold every command of a deploy
// in turn.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "process/interactive_child.hpp"
#include "process/process_runner.hpp"

namespace ambrel::testing {

// The git sub-command of a command line as the gateway builds it ("git -C {path} --literal-pathspecs
// -c {setting}... {sub-command} ..."): the first word after the options and the settings; "" when none.
inline std::string_view git_subcommand(const std::vector<std::string>& arguments) {
    std::size_t at = 1;
    while (at < arguments.size()) {
        const std::string& word = arguments[at];
        if (word == "-C" || word == "-c") {
            at += 2;
        } else if (word.starts_with("-")) {
            ++at;
        } else {
            return word;
        }
    }
    return {};
}

class ActingRunner final : public process::ProcessRunner {
public:
    // The command's number, its git sub-command and its whole command line.
    using Act = std::function<void(std::size_t, std::string_view, const std::vector<std::string>&)>;

    explicit ActingRunner(Act act) : act_(std::move(act)) {}

    std::expected<process::ProcessOutput, process::ProcessError> run(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token) const override {
        return run_with_env(arguments, working_directory, timeout, token, {});
    }

    std::expected<process::ProcessOutput, process::ProcessError> run_with_env(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token,
        const std::vector<process::EnvironmentPair>& environment) const override {
        const std::size_t number = runs_.fetch_add(1) + 1;
        if (act_) act_(number, git_subcommand(arguments), arguments);
        return real_.run_with_env(arguments, working_directory, timeout, token, environment);
    }

    std::expected<process::ProcessOutput, process::ProcessError> run_with_input(
        const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& working_directory,
        std::chrono::milliseconds timeout, const domain::CancellationToken& token,
        const std::vector<process::EnvironmentPair>& environment, std::string_view input) const override {
        const std::size_t number = runs_.fetch_add(1) + 1;
        if (act_) act_(number, git_subcommand(arguments), arguments);
        return real_.run_with_input(arguments, working_directory, timeout, token, environment, input);
    }

    std::expected<std::unique_ptr<process::InteractiveChild>, process::ProcessError> start_interactive(
        const std::vector<std::string>& arguments,
        const std::vector<process::EnvironmentPair>& environment) const override {
        return real_.start_interactive(arguments, environment);
    }

    // How many commands ran so far.
    std::size_t runs() const { return runs_.load(); }

private:
    Act act_;
    process::DefaultProcessRunner real_;
    mutable std::atomic<std::size_t> runs_{0};
};

}  // namespace ambrel::testing
