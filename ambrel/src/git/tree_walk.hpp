#pragma once

// What one side of a repository holds on the way to a path, read as git's own tree walk reads it: entry by
// entry from the top, each entry a folder (a tree), a file (a blob), a symbolic link or a gitlink (the commit
// of a submodule), whatever level it sits at and whichever side keeps it. `TreeWalk` records the entries git
// listed of a side (a commit's trees; for the checked-out branch its index and the files git does not ignore)
// and resolves a path against them: the first entry on the way that is no folder decides. A link is never
// followed: the path lies behind it. A gitlink hands the rest of the path to the submodule's own repository:
// the path lies in it. A file where a folder of the path must be, or nothing there, leaves the path missing.
//
// The walk knows what it was told: a folder listed whole (every entry below it, `cover`), a folder whose own
// entries were listed (`cover_entries`), and entries listed by name (`know`). Where it was told nothing about
// an entry on the way it resolves to none, and the caller asks git about the way (`read_way`, one run for every
// such path).
//
// Failures of `read_way` (GitError): the gateway's, converted; CommandFailed with git's cleaned words.
//
// Plain data; not thread-safe: one owner's thread or lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::git {

// What stands at one place of a side.
enum class WayKind : std::uint8_t { Missing, Folder, File, Link, Gitlink };

// What decides a path: the entry there, or the first entry on its way that is no folder.
struct WayEntry {
    WayKind kind = WayKind::Missing;
    // Where it stands: the path itself, or the link, gitlink or file on its way.
    std::string at;
    // The entry's object id (a gitlink's: the submodule's commit); empty when git gave none.
    std::string id;

    friend bool operator==(const WayEntry&, const WayEntry&) = default;
};

class TreeWalk {
public:
    // An entry git listed at `path`, by its mode ("040000" a folder, "120000" a link, "160000" a gitlink,
    // "100644" and "100755" a file) and its object id.
    void add(std::string_view path, std::string_view mode, std::string_view id);
    void add(std::string_view path, WayKind kind, std::string_view id = {});
    // Every entry at or below `folder` was listed ("" for the whole side).
    void cover(std::string_view folder);
    // Every entry directly in `folder` was listed ("" for the top).
    void cover_entries(std::string_view folder);
    // The entry at `path` was listed by name, where there is one.
    void know(std::string_view path);

    // Records a "ls-tree -z" listing ("{mode} SP {type} SP {id} TAB {path}"), with or without -r.
    void add_tree_listing(std::string_view output);
    // Records a "ls-files -s -z" listing ("{mode} SP {id} SP {stage} TAB {path}"); only stage 0 counts, and a
    // path of a merge still under way is a file.
    void add_index_listing(std::string_view output);

    // What decides `path` ("" is the top, a folder); none when an entry on the way was never listed.
    std::optional<WayEntry> resolve(std::string_view path) const;
    // The paths on the way to `path` and `path` itself whose entries the walk does not know, top first.
    std::vector<std::string> unknown_on_the_way(std::string_view path) const;
    // The entries of `kind` listed at or below `folder` ("" for all), in byte order.
    std::vector<WayEntry> listed_below(std::string_view folder, WayKind kind) const;

private:
    // Whether the walk knows the entry at `path`, and what it holds there: the entry's kind, Folder where
    // an entry lies below it, else Missing.
    std::optional<WayKind> entry_at(std::string_view path) const;
    bool holds_below(std::string_view path) const;

    // Looks a path up by its view, without a copy.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
    };
    // Every entry listed, by its path: asked of at every level of every path resolved, so hashed.
    std::unordered_map<std::string, WayEntry, PathHash, std::equal_to<>> entries_;
    // Every folder an entry of `entries_` lies below (its parent, theirs, up to the top's entries): asked of at
    // every level of every path resolved.
    std::unordered_set<std::string, PathHash, std::equal_to<>> holding_;
    std::set<std::string, std::less<>> covered_;
    std::set<std::string, std::less<>> covered_entries_;
    std::set<std::string, std::less<>> known_;
};

// What git names the mode of a link and of a gitlink.
inline constexpr std::string_view kLinkEntryMode = "120000";
inline constexpr std::string_view kGitlinkEntryMode = "160000";

// The kind of an entry of this mode.
WayKind way_kind_of_mode(std::string_view mode) noexcept;

// Every folder on the way to each of `paths`, and each path itself, top first, each once: what to ask git
// about the way to them.
std::vector<std::string> ways_to(std::span<const std::string> paths);

// Asks git about the entries at each of `paths` (each listed by name; the top's own are always known) in the
// commit or ref `revision` ("ls-tree -z"), or without one in the index of the working tree in `repository`
// ("ls-files -s -z"), and records them in `walk`. One git run, or a few for many paths.
std::expected<void, GitError> read_way(const GitGateway& gateway, const std::filesystem::path& repository,
                                       const std::optional<std::string>& revision, std::span<const std::string> paths,
                                       TreeWalk& walk);

}  // namespace ambrel::git
