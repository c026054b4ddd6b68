#include "wiring/wiring_context.hpp"

#include <utility>

#include "git/answer_memo.hpp"
#include "platform_fs/data_directory.hpp"
#include "process/process_runner.hpp"
#include "text/text.hpp"
#include "wiring/git_ports.hpp"

namespace ambrel::server::wiring {

std::optional<std::filesystem::path> cli_state_folder() {
    const auto home = platform_fs::process_environment("HOME");
    if (!home || text::is_blank(*home)) return std::nullopt;
    return std::filesystem::path(*home) / ".sf";
}

WiringContext make_wiring_context(const std::filesystem::path& workspace_root,
                                  std::shared_ptr<progress::ProgressSink> progress,
                                  std::shared_ptr<logging::LogSink> log, std::shared_ptr<cli::CliCommandCache> cache,
                                  std::string sf_executable) {
    // Ports report and log unconditionally, so an absent sink becomes one that does nothing.
    if (!progress) progress = progress::ProgressSink::disabled();
    if (!log) log = logging::LogSink::disabled();
    auto snapshots = std::make_shared<GitSnapshots>();
    if (cache) cache->attach(snapshots);
    auto sf = std::make_shared<const cli::SfCliGateway>(
        cli::SfCliGateway(std::move(sf_executable), std::make_unique<process::DefaultProcessRunner>())
            .with_log(log)
            .with_cache(std::move(cache)));
    // What git answers the same way every time is asked once for the session: a branch looked at again
    // (each metadata type listed, the compare, the permission screen, the deploy) costs no listing again.
    auto git =
        std::make_shared<const git::GitGateway>(git::GitGateway(std::make_unique<process::DefaultProcessRunner>())
                                                    .with_log(log)
                                                    .with_memo(std::make_shared<git::AnswerMemo>()));
    return WiringContext{
        .sf = std::move(sf),
        .git = std::move(git),
        .workspace_root = workspace_root,
        .progress = std::move(progress),
        .log = std::move(log),
        .git_snapshots = std::move(snapshots),
    };
}

}  // namespace ambrel::server::wiring
