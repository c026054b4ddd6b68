#pragma once

// Finding the deploy job that a Salesforce CLI command sent when its answer cannot tell: the job id the
// command printed in an answer that is no JSON, or the job that the CLI itself remembered.
//
// The CLI remembers every deploy job it sends in "deploy-cache.json" in its state folder (".sf" in the
// home folder): one member per job id, holding the command's options ("target-org", the org's
// username) and the path of the package manifest of what it sent ("manifest", below
// "manifestCache/{id}.xml" of that folder). It writes the entry as soon as the org has given the job its
// id, before it waits for the job, so a job is there even when the command is stopped or its answer is
// lost. `sf project deploy report --use-most-recent` reads the same file.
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
// A deploy cache larger than this is not read.
inline constexpr std::size_t kMaxDeployCacheBytes = std::size_t{16} << 20;

// The deploy job ids the CLI remembers in `state_folder`: an empty set when it has no deploy cache yet,
// none when the cache cannot be read.
std::optional<std::set<std::string>> remembered_deploy_jobs(const std::filesystem::path& state_folder);

// The one job the CLI remembers now that was not among `before` and was sent for these components:
// its package manifest names at least one of `requested` (its "target-org" equal to `target_org` stands
// in for a manifest that cannot be read). None when no job, or more than one, qualifies.
std::optional<std::string> deploy_job_sent_since(const std::filesystem::path& state_folder,
                                                 const std::set<std::string>& before, std::string_view target_org,
                                                 const RequestedComponents& requested);

// The one deploy job id (15 or 18 letters and digits beginning with "0Af", standing alone) that the
// texts name, its 15- and 18-character forms counting as one (the longer is given); a job whose first
// 15 characters are those of `except` is not counted. None when they name no such job, or several.
std::optional<std::string> deploy_job_named_in(std::span<const std::string_view> texts, std::string_view except = {});

}  // namespace ambrel::deployment::deploy_gateway
