#pragma once

// The files one side of a repository endpoint keeps executable below its package directories, named by the paths at
// which the workspace receives them below main/default (component_index.hpp: "classes/Foo.cls" for
// "force-app/main/tdtm/Foo.cls", in their composed form), so that a deploy of the side's components commits the
// executable bit a cherry-pick of them would. A ref's are read from its commit's tree ("ls-tree -r", one run); the
// working tree's from its index ("ls-files --stage"), as git holds them staged.
//
// Failures (GitError): the gateway's error converted, or CommandFailed with git's cleaned message. Calls through
// the gateway on the caller's thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::git {

// `commit` is the ref's commit, none for the working tree; `package_directories` are the side's.
std::expected<std::set<std::string>, GitError> executable_files(const GitGateway& gateway,
                                                                const std::filesystem::path& repository,
                                                                const std::optional<std::string>& commit,
                                                                const std::vector<std::string>& package_directories);

// Where the workspace receives the file at `path` (a repository path) of a side whose package directories are
// those given, in composed form: none where it lies below none of them or is part of no component.
std::optional<std::string> received_path(const std::vector<std::string>& package_directories, std::string_view path);

}  // namespace ambrel::git
