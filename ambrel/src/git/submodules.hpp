#pragma once

// Submodules of a repository side, as git itself finds them: a gitlink (a tree or index entry of mode
// 160000) records the commit of another repository at a path, and everything at or below that path lies
// in that repository, never in the side's own objects (git refuses a pathspec there: "Pathspec ... is in
// submodule ..."). The commit is read from the submodule's own repository where git would look for it: the
// submodule's working tree (a `.git` file or folder at its path), else the side's modules folder
// (`{common git folder}/modules/{name}`, the name .gitmodules gives the path, else the path itself). Either is
// taken only where every folder of its way (below the repository's top, or below the git folder) is a real
// folder and its `.git` no link: a branch may commit a link where another records a submodule, and a link there
// would lead to any repository on the disk.
//
// Failures (GitError): the gateway's, converted; the cleaned diagnostic of a failed git run
// (CommandFailed). A .gitmodules that cannot be read only leaves the submodule's name to be its path.
//
// Pure functions over their arguments; any thread. `repositories_of` runs two git commands. Where a side
// keeps a gitlink is read with the rest of its trees (git/tree_walk.hpp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::git {

// The mode of a tree or index entry that is a submodule.
inline constexpr std::string_view kGitlinkMode = "160000";

// A submodule of a side: its path there and the commit the side records for it. A submodule of a submodule
// (at any depth) also names the outermost submodule that holds it, the one a recursive setup of the side
// starts from; empty for a submodule the side's own tree records.
struct Gitlink {
    std::string path;
    std::string commit;
    std::string outermost;

    friend bool operator==(const Gitlink&, const Gitlink&) = default;
};

namespace submodules {

// The repositories that may hold the submodule's commits, in the order git looks: its working tree at
// its path in `repository` (where a `.git` lies there), then the modules folder of `repository` under
// the submodule's name, as .gitmodules at `revision` (none: the working tree's) names it. Only folders
// that are there.
std::expected<std::vector<std::filesystem::path>, GitError> repositories_of(const GitGateway& gateway,
                                                                            const std::filesystem::path& repository,
                                                                            const std::optional<std::string>& revision,
                                                                            const Gitlink& gitlink);

// The arguments of `git submodule update --init` that set the submodule up: "-- {path}", or for a submodule of
// a submodule "--recursive -- {outermost}". Paths as given (a caller cleans them for display).
std::string setup_arguments(const Gitlink& gitlink);

// Whether `path` is `folder` or lies below it ("" holds every path).
bool at_or_below(std::string_view path, std::string_view folder);

}  // namespace submodules

}  // namespace ambrel::git
