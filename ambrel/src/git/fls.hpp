#pragma once

// Profiles and permission sets of a repository side: listed and read through the side's component
// index, so a container document is found where the Salesforce CLI finds it below a package directory
// and never where the side's .forceignore excludes it (the CLI never sees it there). Missing files,
// unsafe names and files the rules exclude are left out quietly; only reader failures other than a
// missing file stop an operation, with that GitError unchanged. Pure functions; safe on any thread as
// far as the index's reader is.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/fls.hpp"
#include "git/component_index.hpp"
#include "git/git_error.hpp"

namespace ambrel::git {

// One listed container: its kind and its name (the file name without its suffix).
struct FlsContainerFile {
    domain::FlsContainerKind kind = domain::FlsContainerKind::Profile;
    std::string name;

    friend bool operator==(const FlsContainerFile&, const FlsContainerFile&) = default;
};

using FlsContainerId = std::pair<domain::FlsContainerKind, std::string>;

namespace fls {

// "profiles/{name}.profile-meta.xml" or "permissionsets/{name}.permissionset-meta.xml"; none for an
// empty name, a name with "/" or a path that is not safe. Where the workspace receives the document,
// below main/default.
std::optional<std::string> container_relative_path(domain::FlsContainerKind kind, std::string_view name);

// Permission sets before profiles, each by name in byte order; a container kept in several places once.
std::expected<std::vector<FlsContainerFile>, GitError> list_containers(const ComponentIndex& index);

// The documents of the requested containers the side keeps, each read where it keeps it first (package
// directories in the project's order, below main/default first).
std::expected<std::map<FlsContainerId, std::string>, GitError> read_documents(
    const ComponentIndex& index, std::span<const FlsContainerId> requested);

}  // namespace fls

}  // namespace ambrel::git
