#pragma once

// What one side of a repository endpoint keeps of its files below its package directories, named by the paths at
// which the workspace receives them below main/default (component_index.hpp: "classes/Foo.cls" for
// "force-app/main/tdtm/Foo.cls", in their composed form): the blob of each file read by its object id (a ref's, or
// a working-tree file git holds unchanged), and those it keeps executable, so that a deploy of the side's components
// commits them as a cherry-pick of them would, the source's own blob and mode. Taken from the reader's listing of the
// side (a ref's tree, or the working tree's index), with no git run of its own.
//
// Pure functions; safe on any thread as far as the reader is.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/reader.hpp"
#include "git/source_files.hpp"

namespace ambrel::git {

// `package_directories` are the side's, which `reader` has listed.
std::expected<SourceFiles, GitError> source_files(const GitContentReader& reader,
                                                  const std::vector<std::string>& package_directories);

// Where the workspace receives the file at `path` (a repository path) of a side whose package directories are
// those given, in composed form: none where it lies below none of them or is part of no component.
std::optional<std::string> received_path(const std::vector<std::string>& package_directories, std::string_view path);

}  // namespace ambrel::git
