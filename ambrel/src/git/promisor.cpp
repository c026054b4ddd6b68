#include "git/promisor.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "diagnostics/sanitize.hpp"
#include "process/process_runner.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kPartialCloneSetting = "extensions.partialclone";
constexpr std::string_view kRemotePrefix = "remote.";
constexpr std::string_view kPromisorSuffix = ".promisor";
constexpr std::string_view kUrlSuffix = ".url";

// A boolean of git's configuration, as git reads one.
bool config_says_true(std::string_view value) {
    const std::string lower = text::fold_case(text::trim(value));
    return lower == "true" || lower == "yes" || lower == "on" || lower == "1";
}

// The remote's name in "remote.{name}{suffix}", or none.
std::optional<std::string_view> promisor_remote_of(std::string_view key, std::string_view suffix) {
    if (!key.starts_with(kRemotePrefix) || !key.ends_with(suffix) ||
        key.size() <= kRemotePrefix.size() + suffix.size()) {
        return std::nullopt;
    }
    return key.substr(kRemotePrefix.size(), key.size() - kRemotePrefix.size() - suffix.size());
}

}  // namespace

std::expected<std::vector<PromisorRemote>, GitError> promisor::remotes(const GitGateway& gateway,
                                                                       const std::filesystem::path& repository) {
    auto output = gateway.execute(repository, {"config", "-z", "--get-regexp", std::string(kPromisorKeys)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    return remotes_from(*output);
}

std::vector<PromisorRemote> promisor::remotes_from(const GitCommandOutput& output) {
    std::vector<PromisorRemote> found;
    // No such key at all (exit 1), or a configuration git cannot read: no remote to fetch from.
    if (output.exit_code != 0) return found;
    std::optional<std::string> named;
    std::vector<std::string> promisors;
    std::map<std::string, std::string, std::less<>> urls;
    // "{key} LF {value} NUL", in the configuration's order.
    for (const std::string_view piece : gateway::nul_pieces(output.stdout_text)) {
        const std::size_t line = piece.find('\n');
        const std::string_view key = piece.substr(0, line);
        const std::string_view value = line == std::string_view::npos ? std::string_view() : piece.substr(line + 1);
        if (key == kPartialCloneSetting) {
            named = std::string(value);
        } else if (const auto remote = promisor_remote_of(key, kPromisorSuffix)) {
            std::erase(promisors, *remote);
            if (config_says_true(value)) promisors.emplace_back(*remote);
        } else if (const auto remote = promisor_remote_of(key, kUrlSuffix)) {
            urls.try_emplace(std::string(*remote), value);
        }
    }
    std::vector<std::string> order;
    if (named && !named->empty()) order.push_back(*named);
    for (std::string& remote : promisors) {
        if (std::ranges::find(order, remote) == order.end()) order.push_back(std::move(remote));
    }
    for (std::string& name : order) {
        // A name git would read as an option is never handed to it.
        if (name.starts_with('-')) continue;
        const auto url = urls.find(name);
        found.push_back({std::move(name), url == urls.end() ? std::string() : url->second});
    }
    return found;
}

std::expected<std::vector<std::string>, GitError> promisor::lacking(const GitGateway& gateway,
                                                                    const std::filesystem::path& repository,
                                                                    std::span<const std::string> ids) {
    std::vector<std::string> missing;
    if (ids.empty()) return missing;
    std::string input;
    for (const std::string& id : ids) {
        input += id;
        input += '\n';
    }
    // Each object named that the repository holds, once, and none it lacks (the gateway refuses the lazy
    // fetch a lacking start would make): what is not printed is lacking.
    auto output = gateway.execute_with_input(
        repository, {"rev-list", "--objects", "--no-walk", "--ignore-missing", "--missing=allow-any", "--stdin"},
        input);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) {
        const std::filesystem::path paths[] = {repository};
        return std::unexpected(GitError::command_failed(output->diagnostic_for(paths)));
    }
    std::set<std::string_view> held;
    for (const std::string_view line : gateway::output_pieces(output->stdout_text, '\n')) {
        held.insert(line.substr(0, line.find(' ')));
    }
    for (const std::string& id : ids) {
        if (!held.contains(id)) missing.push_back(id);
    }
    return missing;
}

namespace {

// The objects `rev-list --objects --no-walk --missing=print` with `options` prints as lacking ("?{id}") below
// `revision`; none is opened, since the gateway refuses the lazy fetch an opening would make.
std::expected<std::vector<std::string>, GitError> printed_missing(const GitGateway& gateway,
                                                                  const std::filesystem::path& repository,
                                                                  std::vector<std::string> options,
                                                                  std::string_view revision) {
    std::vector<std::string> args{"rev-list", "--objects", "--no-walk", "--missing=print"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {std::string(revision), "--"});
    auto output = gateway.execute(repository, args);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) {
        const std::filesystem::path paths[] = {repository};
        return std::unexpected(GitError::command_failed(output->diagnostic_for(paths)));
    }
    std::vector<std::string> missing;
    for (const std::string_view line : gateway::output_pieces(output->stdout_text, '\n')) {
        if (line.starts_with('?')) missing.emplace_back(line.substr(1));
    }
    return missing;
}

}  // namespace

std::expected<std::vector<std::string>, GitError> promisor::lacking_below(const GitGateway& gateway,
                                                                          const std::filesystem::path& repository,
                                                                          std::string_view commit) {
    // The commit's objects, each it lacks printed as "?{id}"; gitlinks are never walked.
    return printed_missing(gateway, repository, {}, commit);
}

std::expected<std::vector<std::string>, GitError> promisor::lacking_trees(const GitGateway& gateway,
                                                                          const std::filesystem::path& repository,
                                                                          std::string_view revision) {
    // Files are left out, held or not: only the folders on the way count.
    return printed_missing(gateway, repository, {"--filter=blob:none"}, revision);
}

std::expected<std::optional<FetchFailure>, GitError> promisor::fetch_lacking_below(
    const GitGateway& gateway, const std::filesystem::path& repository, std::span<const PromisorRemote> remotes,
    std::string_view commit) {
    // A folder the clone lacks hides what it holds: once it is fetched, what lies below is asked again. Each
    // object is asked once, so a remote that sends nothing new ends the rounds.
    std::set<std::string> asked;
    for (;;) {
        auto lacking = lacking_below(gateway, repository, commit);
        if (!lacking) return std::unexpected(lacking.error());
        std::vector<std::string> fresh;
        for (std::string& id : *lacking) {
            if (asked.insert(id).second) fresh.push_back(std::move(id));
        }
        if (fresh.empty()) return std::optional<FetchFailure>();
        auto failure = fetch(gateway, repository, remotes, fresh);
        if (!failure || *failure) return failure;
    }
}

std::expected<std::optional<FetchFailure>, GitError> promisor::fetch(const GitGateway& gateway,
                                                                     const std::filesystem::path& repository,
                                                                     std::span<const PromisorRemote> remotes,
                                                                     std::span<const std::string> ids) {
    std::optional<FetchFailure> first;
    if (ids.empty()) return first;
    std::string input;
    for (const std::string& id : ids) {
        input += id;
        input += '\n';
    }
    // The transports git allows by itself, and no question on a terminal the server does not have.
    const GitGateway fetching = gateway.with_setting("fetch.negotiationAlgorithm=noop")
                                    .with_environment("GIT_ALLOW_PROTOCOL", process::kUnsetValue)
                                    .with_environment("GIT_TERMINAL_PROMPT", "0");
    for (const PromisorRemote& remote : remotes) {
        auto output = fetching.execute_with_input(
            repository,
            {"fetch", remote.name, "--no-tags", "--no-write-fetch-head", "--recurse-submodules=no",
             "--filter=blob:none", "--no-auto-maintenance", "--stdin"},
            input);
        std::string reason;
        if (!output) {
            if (output.error().kind != GitGatewayError::Kind::TimedOut) {
                return std::unexpected(GitError::from_gateway(output.error()));
            }
            reason = std::string(output.error().message());
        } else if (output->exit_code == 0) {
            return std::optional<FetchFailure>();
        } else {
            const std::filesystem::path paths[] = {repository};
            reason = output->diagnostic_for(paths);
        }
        if (!first) first = FetchFailure{remote, std::move(reason)};
    }
    return first;
}

}  // namespace ambrel::git
