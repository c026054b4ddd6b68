#pragma once

// What one side of a repository endpoint keeps of its files below its package directories, named by the paths at
// which the workspace receives them below main/default ("classes/Foo.cls"): the blob of each file git holds by an
// object id, and those it keeps executable. A deploy of the side's components commits a file whose bytes are that
// blob as the source keeps it, its blob and mode, as a cherry-pick of it would (git/executable_files.hpp reads it).
//
// Plain data.

#include <map>
#include <set>
#include <string>

namespace ambrel::git {

struct SourceFiles {
    std::set<std::string> executable;
    // The object id of each file git holds by one, by received path.
    std::map<std::string, std::string> blobs;
    friend bool operator==(const SourceFiles&, const SourceFiles&) = default;
};

}  // namespace ambrel::git
