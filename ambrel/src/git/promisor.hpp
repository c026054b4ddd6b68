#pragma once

// The objects a partial clone (`git clone --filter=blob:none`) lacks, fetched as git's own commands fetch
// them: `git checkout` gathers the blobs it needs and asks its promisor remote for all of them in one
// "git -c fetch.negotiationAlgorithm=noop fetch {remote} --no-tags --no-write-fetch-head
// --recurse-submodules=no --filter=blob:none --stdin". Every other git run of the gateway refuses a fetch
// (no lazy fetch, no transport); this one runs with the transports git itself allows and the repository's
// own configuration for its remote (its URL, its ssh command, its credential helper), as the user's own
// checkout would, never asks on a terminal, runs no automatic maintenance, and keeps the gateway's
// time-out (longer by the gateway's time per entry for each object asked) and token.
//
// Failures (GitError): the gateway's, converted (a cancelled fetch: "The git command was cancelled.").
// A fetch that git ends with an error, or that runs past its time-out, is no failure of these functions but
// a `FetchFailure` naming the remote: the caller says what could not be read and why.
//
// Pure functions over their arguments; any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::git {

// A remote git fetches lacking objects from: its name and its URL as configured (empty when none).
struct PromisorRemote {
    std::string name;
    std::string url;

    friend bool operator==(const PromisorRemote&, const PromisorRemote&) = default;
};

// Why a fetch from a promisor remote gave nothing: the remote, and git's cleaned words (or the time-out's).
struct FetchFailure {
    PromisorRemote remote;
    std::string reason;

    friend bool operator==(const FetchFailure&, const FetchFailure&) = default;
};

namespace promisor {

// The configuration keys that name promisor remotes, as "config --get-regexp" matches them.
inline constexpr std::string_view kPromisorKeys = "^(extensions\\.partialclone|remote\\..+\\.(promisor|url))$";

// The repository's promisor remotes in the order git asks them: the one extensions.partialClone names,
// then each remote.{name}.promisor=true in the configuration's order. None: not a partial clone.
std::expected<std::vector<PromisorRemote>, GitError> remotes(const GitGateway& gateway,
                                                             const std::filesystem::path& repository);
// The same from the output of a "config -z --get-regexp" whose pattern matches kPromisorKeys (other keys are
// passed over).
std::vector<PromisorRemote> remotes_from(const GitCommandOutput& output);

// Those of the object `ids` the repository does not hold, in the order given (nothing is fetched).
std::expected<std::vector<std::string>, GitError> lacking(const GitGateway& gateway,
                                                          const std::filesystem::path& repository,
                                                          std::span<const std::string> ids);

// The objects below `commit`'s tree (its files, its links, its folders; no submodule's commit) that the
// repository does not hold: what a checkout of the commit would fetch (nothing is fetched).
std::expected<std::vector<std::string>, GitError> lacking_below(const GitGateway& gateway,
                                                                const std::filesystem::path& repository,
                                                                std::string_view commit);

// The folders (trees) of `revision`'s tree the repository does not hold, those a clone filtered of its
// folders (`--filter=tree:0`) lacks: the first it meets on each way (what lies below one it lacks cannot be
// known). Nothing is fetched. Fetched without their files, these bring every folder below them.
std::expected<std::vector<std::string>, GitError> lacking_trees(const GitGateway& gateway,
                                                                const std::filesystem::path& repository,
                                                                std::string_view revision);

// Fetches what a checkout of `commit` would fetch, as git's checkout fetches it, in as few batches as it needs:
// the objects below its tree the repository lacks (lacking_below), then, where those were folders, what they
// hold; none when nothing is left lacking (or a fetch brought nothing new), else the failure of the fetch that
// gave nothing.
std::expected<std::optional<FetchFailure>, GitError> fetch_lacking_below(const GitGateway& gateway,
                                                                         const std::filesystem::path& repository,
                                                                         std::span<const PromisorRemote> remotes,
                                                                         std::string_view commit);

// Fetches the object `ids` in one batch from the first of `remotes` that gives them, as git's checkout
// does; none when one did, else the first remote's failure.
std::expected<std::optional<FetchFailure>, GitError> fetch(const GitGateway& gateway,
                                                           const std::filesystem::path& repository,
                                                           std::span<const PromisorRemote> remotes,
                                                           std::span<const std::string> ids);

}  // namespace promisor

}  // namespace ambrel::git
