/*
 * Collects what git lists of a tree or index and answers what lies at a path, keeping "not there"
 * apart from "not read yet". read_way runs git for a set of names and passes each listing to the
 * walk, where add records the entry and the folders that hold it. entry_at judges one path from
 * these facts, and resolve and unknown_on_the_way apply it folder by folder from the top. When
 * resolve gives no answer, unknown_on_the_way names what read_way still has to read.
 */
#include "git/tree_walk.hpp"

#include <algorithm>

#include "platform_fs/below.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kTreeEntryMode = "040000";
// An index entry has stage 0 once merged; stages 1 to 3 are the sides of a conflict.
constexpr std::string_view kResolvedStage = "0";

// The folder that holds `path` ("" for a path at the top).
std::string_view holding_folder(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The first space-separated word of `head`, taken off it.
std::string_view take_entry_word(std::string_view& head) {
    // The last word has no space after it: substr then takes all that is left, and head ends up
    // empty.
    const std::size_t space = head.find(' ');
    const std::string_view word = head.substr(0, space);
    head.remove_prefix(space == std::string_view::npos ? head.size() : space + 1);
    return word;
}

}  // namespace

WayKind way_kind_of_mode(std::string_view mode) noexcept {
    if (mode == kLinkEntryMode) return WayKind::Link;
    if (mode == kGitlinkEntryMode) return WayKind::Gitlink;
    if (mode == kTreeEntryMode) return WayKind::Folder;
    // A file, executable or not (and any other mode git may come to write, which is no folder).
    return WayKind::File;
}

void TreeWalk::add(std::string_view path, std::string_view mode, std::string_view id) {
    add(path, way_kind_of_mode(mode), id);
}

// A later entry for the same path replaces the earlier one, which read_way relies on to put a link
// over what the index says. Adding "a/b/c.cls" also marks "a/b" and "a" as holding something; the
// climb stops at a folder already marked, since its own ancestors were marked with it.
void TreeWalk::add(std::string_view path, WayKind kind, std::string_view id) {
    if (path.empty() || kind == WayKind::Missing) return;
    entries_.insert_or_assign(std::string(path), WayEntry{kind, std::string(), std::string(id)});
    for (std::string_view folder = holding_folder(path); !folder.empty(); folder = holding_folder(folder)) {
        if (holding_.contains(folder)) break;
        holding_.emplace(folder);
    }
}

void TreeWalk::cover(std::string_view folder) { covered_.emplace(folder); }

// Weaker than cover: with "a" given here, an unlisted "a/x" is missing, while "a/b/x" stays
// unknown.
void TreeWalk::cover_entries(std::string_view folder) { covered_entries_.emplace(folder); }

void TreeWalk::know(std::string_view path) { known_.emplace(path); }

// Each piece reads "mode type id", a tab, then the path. Only the first tab separates, so a path
// may hold tabs itself. The type is skipped because the mode already tells the kind.
void TreeWalk::add_tree_listing(std::string_view output) {
    for (const std::string_view piece : gateway::nul_pieces(output)) {
        const std::size_t tab = piece.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view head = piece.substr(0, tab);
        const std::string_view mode = take_entry_word(head);
        take_entry_word(head);
        const std::string_view id = take_entry_word(head);
        add(piece.substr(tab + 1), mode, id);
    }
}

// Here the words are mode, id and stage. The index lists no plain folders, so those are known only
// through the files below them.
void TreeWalk::add_index_listing(std::string_view output) {
    for (const std::string_view piece : gateway::nul_pieces(output)) {
        const std::size_t tab = piece.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string_view head = piece.substr(0, tab);
        const std::string_view mode = take_entry_word(head);
        const std::string_view id = take_entry_word(head);
        const std::string_view stage = take_entry_word(head);
        // A path in the middle of a merge is there, as a file git cannot commit yet.
        if (stage != kResolvedStage) {
            // Added without an id; a conflicted path may be listed once per stage, and each time
            // the same entry is written.
            add(piece.substr(tab + 1), WayKind::File);
            continue;
        }
        add(piece.substr(tab + 1), mode, id);
    }
}

bool TreeWalk::holds_below(std::string_view path) const { return holding_.contains(path); }

// The order of the tests matters. A listed entry comes first, so a link at "a" wins over index
// files below "a". Folders known by their content come before known_, because read_way marks
// "classes" as known even when the index lists only "classes/Foo.cls". No value means that nothing
// read so far settles the path.
std::optional<WayKind> TreeWalk::entry_at(std::string_view path) const {
    if (const auto listed = entries_.find(path); listed != entries_.end()) return listed->second.kind;
    if (holds_below(path)) return WayKind::Folder;
    if (known_.contains(path) || covered_entries_.contains(holding_folder(path))) return WayKind::Missing;
    // A folder listed whole holds every entry at or below it that git keeps.
    for (std::string_view folder = path;; folder = holding_folder(folder)) {
        if (covered_.contains(folder)) return WayKind::Missing;
        if (folder.empty()) return std::nullopt;
    }
}

// Goes down from the top and ends at the first part that is no folder. With a link at "a", "a/b/c"
// gives that link with "a" as its place, so the caller must compare the place with the path it
// asked for. No value comes back if a part on the way is still unknown.
std::optional<WayEntry> TreeWalk::resolve(std::string_view path) const {
    if (path.empty()) return WayEntry{WayKind::Folder, std::string(), std::string()};
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        const std::string_view at = path.substr(0, end);
        const bool last = end == std::string_view::npos;
        const auto kind = entry_at(at);
        if (!kind) return std::nullopt;
        switch (*kind) {
            case WayKind::Folder:
                if (last) return WayEntry{WayKind::Folder, std::string(path), std::string()};
                continue;
            case WayKind::Missing: return WayEntry{WayKind::Missing, std::string(path), std::string()};
            case WayKind::File:
                // A file where a folder of the path must be: nothing can lie there.
                if (!last) return WayEntry{WayKind::Missing, std::string(path), std::string()};
                [[fallthrough]];
            case WayKind::Link:
            // The lookup cannot miss: entry_at returns these three kinds only for paths in
            // entries_.
            case WayKind::Gitlink: return WayEntry{*kind, std::string(at), entries_.find(at)->second.id};
        }
    }
}

// Goes on past an unknown part so that one read can fetch them all: with nothing read, "a/b/c"
// gives "a", "a/b" and "a/b/c". It stops at a known part that is no folder, as resolve goes no
// deeper either.
std::vector<std::string> TreeWalk::unknown_on_the_way(std::string_view path) const {
    std::vector<std::string> unknown;
    for (std::size_t end = path.find('/'); !path.empty(); end = path.find('/', end + 1)) {
        const std::string_view at = path.substr(0, end);
        const auto kind = entry_at(at);
        if (!kind) {
            unknown.emplace_back(at);
        } else if (*kind != WayKind::Folder) {
            break;
        }
        if (end == std::string_view::npos) break;
    }
    return unknown;
}

std::vector<WayEntry> TreeWalk::listed_below(std::string_view folder, WayKind kind) const {
    std::vector<WayEntry> found;
    for (const auto& [path, entry] : entries_) {
        if (entry.kind != kind || !path.starts_with(folder)) continue;
        // An entry at the folder's own path counts too; the "/" test keeps "ab" out when the
        // folder is "a".
        if (folder.empty() || path.size() == folder.size() || path[folder.size()] == '/') {
            found.push_back(WayEntry{kind, path, entry.id});
        }
    }
    std::ranges::sort(found, {}, &WayEntry::at);
    return found;
}

// Lists each path with all folders above it, sorted and without duplicates: "a/b" and "a/c" give
// "a", "a/b" and "a/c".
std::vector<std::string> ways_to(std::span<const std::string> paths) {
    std::set<std::string> asked;
    for (const std::string& path : paths) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            asked.emplace(path.substr(0, slash));
        }
        if (!path.empty()) asked.emplace(path);
    }
    return {asked.begin(), asked.end()};
}

std::expected<void, GitError> read_way(const GitGateway& gateway, const std::filesystem::path& repository,
                                       const std::optional<std::string>& revision, std::span<const std::string> paths,
                                       TreeWalk& walk) {
    std::vector<std::string> names;
    for (const std::string& path : paths) {
        if (!path.empty()) names.push_back(path);
    }
    // With no names after "--", git would list the whole top level or index instead of nothing.
    if (names.empty()) return {};
    // A tree's own entries by name (a folder's content is not listed), or every index entry at or below each name.
    const std::vector<std::string> leading = revision ? std::vector<std::string>{"ls-tree", "-z", *revision, "--"}
                                                      : std::vector<std::string>{"ls-files", "-s", "-z", "--"};
    std::optional<GitCommandOutput> failure;
    auto ran = gateway::execute_in_batches(gateway, repository, leading, names, gateway::kPathArgumentBudget,
                                           [&](GitCommandOutput& output) {
                                               if (output.exit_code != 0) {
                                                   failure = std::move(output);
                                                   return false;
                                               }
                                               if (revision) {
                                                   walk.add_tree_listing(output.stdout_text);
                                               } else {
                                                   walk.add_index_listing(output.stdout_text);
                                               }
                                               return true;
                                           });
    if (!ran) return std::unexpected(GitError::from_gateway(ran.error()));
    if (failure) {
        const std::filesystem::path scrubbed[] = {repository};
        return std::unexpected(GitError::command_failed(failure->diagnostic_for(scrubbed)));
    }
    // Reached only when no batch failed. Marking names as known earlier would make paths that were
    // never read look missing.
    for (const std::string& name : names) {
        if (!revision) {
            // The working tree as it stands: a link there, committed or not, is a link; nothing is never a folder.
            auto kind = platform_fs::below::entry_kind(repository, name);
            // Replaces the index entry of that name, id included. If the kind cannot be read, the
            // index's answer stands.
            if (kind && *kind == platform_fs::below::EntryKind::Link) walk.add(name, WayKind::Link);
        }
        walk.know(name);
    }
    return {};
}

}  // namespace ambrel::git
