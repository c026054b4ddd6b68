#pragma once

// Finding the deploy job that a Salesforce CLI command sent when its answer cannot tell: the job id the
// command printed in an answer that is no JSON, or the job that the CLI itself remembered.
//
// The CLI remembers every deploy job it sends in "deploy-cache.json" in its state folder (".sf" in the
// home folder): one member per job id, holding the command's options ("target-org", the org's
// username as the CLI resolved the alias; "dry-run", true for a validation) and the path of the package
// manifest of what it sent ("manifest", below "manifestCache/{id}.xml" of that folder). It writes the
// entry as soon as the org has given the job its id, before it waits for the job, so a job is there
// even when the command is stopped or its answer is lost. The user's own terminal writes the same file,
// so a job there is this command's only when it certainly is: new since a snapshot taken before the
// command, for the username the command's alias stands for, of the same kind, and its manifest naming
// exactly the components this command sent. A quick deploy's own job is remembered only once the CLI
// has its outcome, as an entry holding its status alone.
//
// `sf project deploy report --job-id` reports a job it remembers against the org it remembers for it,
// whatever "--target-org" says; "--target-org" names the org only of a job it does not remember.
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
#include <span>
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

// What the CLI remembers of a job this command sent.
struct SentJob {
    // "target-org": the username the command's alias stands for.
    std::string username;
    // The components the command sent: its kept manifest names these, no more and no fewer.
    const RequestedComponents* requested = nullptr;
    // "dry-run": a validation, or a deploy.
    bool validation = false;
};

// The one job the CLI remembers now that was not among `before` and is certainly `sent`. None when no
// job, or more than one, qualifies.
std::optional<std::string> deploy_job_sent_since(const std::filesystem::path& state_folder,
                                                 const std::set<std::string>& before, const SentJob& sent);

// The one quick deploy job the CLI remembers now that was not among `before` (an entry holding no
// options, as the CLI keeps a quick deploy's job once it has its outcome), other than `validated`.
std::optional<std::string> quick_deploy_job_sent_since(const std::filesystem::path& state_folder,
                                                       const std::set<std::string>& before, std::string_view validated);

// What the CLI remembers of the org of a job: it does not remember the job (or its memory cannot be
// read), so "--target-org" names the org its report asks; or the username it remembers, which its
// report asks whatever "--target-org" says; or a job it remembers without an org (a quick deploy's).
struct RememberedOrg {
    bool remembered = false;
    std::optional<std::string> username;
};
RememberedOrg remembered_org_of(const std::filesystem::path& state_folder, std::string_view job_id);

// The one deploy job id (15 or 18 letters and digits beginning with "0Af", standing alone) that the
// texts name, its 15- and 18-character forms counting as one (the longer is given); a job whose first
// 15 characters are those of `except` is not counted. None when they name no such job, or several.
std::optional<std::string> deploy_job_named_in(std::span<const std::string_view> texts, std::string_view except = {});

}  // namespace ambrel::deployment::deploy_gateway
