#pragma once

// What the Salesforce CLI's job memory tells of the deploy jobs sent while a command ran: never which one
// the command sent. The CLI remembers every deploy job it sends in "deploy-cache.json" in its state folder
// (".sf" in the home folder): one member per job id, holding the command's options ("target-org", the
// org's username as the CLI resolved the alias; "dry-run", true for a validation) and the path of the
// package manifest of what it sent ("manifest", below "manifestCache/{id}.xml" of that folder), written
// as soon as the org has given the job its id. The user's own terminal writes the same file, and it keeps
// neither the folder nor the process that sent a job, so a job there is never taken for a command's: a
// job sent since the command started to the same org with exactly the same components may be the
// command's or the terminal's, and is named only as such. (A quick deploy's own job is remembered once
// the CLI has its outcome, as an entry holding its status and a time alone.)
//
// The alias the command names is resolved as the CLI resolves it: "alias.json" in ".sfdx" of the same
// home folder maps aliases ("orgs") to usernames; a name it does not hold is a username.
//
// Nothing here writes, runs or fails: a file that cannot be read, or that is not laid out as the CLI
// writes it, tells nothing. Pure functions over the file system; safe on any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "deployment/deploy_gateway/component_key.hpp"

namespace ambrel::deployment::deploy_gateway {

inline constexpr std::string_view kCliDeployCacheFile = "deploy-cache.json";
inline constexpr std::string_view kCliManifestCacheFolder = "manifestCache";
// Beside the state folder, in the same home folder: the CLI's aliases.
inline constexpr std::string_view kCliAliasFolder = ".sfdx";
inline constexpr std::string_view kCliAliasFile = "alias.json";
// A deploy cache or alias file larger than this is not read.
inline constexpr std::size_t kMaxDeployCacheBytes = std::size_t{16} << 20;

// The deploy job ids the CLI remembers in `state_folder`: an empty set when it has no deploy cache yet,
// none when the cache cannot be read.
std::optional<std::set<std::string>> remembered_deploy_jobs(const std::filesystem::path& state_folder);

// The username the CLI sends a command for `target_org` to: what its alias file maps the text to, else
// the text itself (also when it has no alias file yet). None when the alias file cannot be read.
std::optional<std::string> cli_username(const std::filesystem::path& state_folder, std::string_view target_org);

// A job as a command sent it.
struct SentJob {
    // "target-org": the username the command's alias stands for.
    std::string username;
    // The components the command sent: a kept manifest naming these, no more and no fewer.
    const RequestedComponents* requested = nullptr;
    // "dry-run": a validation, or a deploy.
    bool validation = false;
};

// The one job the CLI remembers now that was not among `before` and was sent as `sent` describes, by this
// command or by another: named, never taken for the command's. None when no job, or more than one, fits.
std::optional<std::string> job_sent_meanwhile(const std::filesystem::path& state_folder,
                                              const std::set<std::string>& before, const SentJob& sent);

}  // namespace ambrel::deployment::deploy_gateway
