#include "deployment/git_deploy/places.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "concurrency/side_by_side.hpp"
#include "deployment/git_deploy/git_runs.hpp"
#include "git/component_index.hpp"
#include "git/submodules.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kMainDefaultFolder = "main/default/";
constexpr std::string_view kLinkMode = "120000";

// The entries of a NUL-separated listing whose entries are "{mode} {words...}\t{path}": each path with
// whether its mode is a regular file's; the links into `links`.
void add_mode_entries(std::string_view output, std::map<std::string, bool, std::less<>>& entries,
                      std::set<std::string, std::less<>>& links) {
    for (std::string& entry : nul_pieces(output)) {
        const std::size_t tab = entry.find('\t');
        const std::size_t space = entry.find(' ');
        if (tab == std::string::npos || space == std::string::npos || space > tab) continue;
        const std::string_view mode = std::string_view(entry).substr(0, space);
        const bool regular = is_regular_mode(mode);
        if (mode == kLinkMode) links.insert(entry.substr(tab + 1));
        auto [it, inserted] = entries.try_emplace(entry.substr(tab + 1), regular);
        if (!inserted) it->second = it->second || regular;
    }
}

std::expected<std::string, GitError> listing(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                             std::vector<std::string> args,
                                             const std::vector<std::string>& directories) {
    args.emplace_back("--");
    args.insert(args.end(), directories.begin(), directories.end());
    auto output = gateway.execute(repository, args);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository, repository));
    return std::move(output->stdout_text);
}

bool lies_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    path += '/';
    path += name;
    return path;
}

// The folders below each of `parents` (repository paths, "" for the top) by their parent: those the
// commit holds and, with the working tree, those on disk (never through a link) and those of the files
// the index holds (`indexed`: one staged and then removed from disk, or marked skip-worktree, is the
// user's next commit's all the same). The commit's listing of each parent goes to `walk`.
std::expected<std::map<std::string, std::set<std::string>>, GitError> child_folders(
    const git::GitGateway& gateway, const PlacesSource& source, const std::set<std::string>& parents,
    const std::map<std::string, bool, std::less<>>& indexed, git::TreeWalk& walk) {
    std::map<std::string, std::set<std::string>> children;
    for (const std::string& parent : parents) {
        const std::string prefix = parent.empty() ? std::string() : parent + "/";
        for (auto it = indexed.lower_bound(prefix); it != indexed.end() && it->first.starts_with(prefix); ++it) {
            const std::size_t slash = it->first.find('/', prefix.size());
            if (slash != std::string::npos)
                children[parent].insert(it->first.substr(prefix.size(), slash - prefix.size()));
        }
    }
    if (source.commit) {
        std::vector<std::string> below;
        for (const std::string& parent : parents) {
            if (!parent.empty()) below.push_back(parent + "/");
        }
        for (const std::string& parent : parents) walk.cover_entries(parent);
        const auto add_trees = [&](const std::string& output) {
            // "{mode} {type} {id}": every entry (a gitlink's id is the submodule's commit) goes to the walk.
            walk.add_tree_listing(output);
            for (const std::string& entry : nul_pieces(output)) {
                const std::size_t tab = entry.find('\t');
                if (tab == std::string::npos) continue;
                const std::string_view head = std::string_view(entry).substr(0, tab);
                const std::string_view path = std::string_view(entry).substr(tab + 1);
                if (head.find(" tree ") == std::string_view::npos) continue;
                const std::size_t slash = path.rfind('/');
                children[std::string(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash))]
                    .emplace(slash == std::string_view::npos ? path : path.substr(slash + 1));
            }
        };
        // The top's own entries are listed without a path; every other parent's with "{parent}/".
        if (parents.contains(std::string())) {
            auto top = listing(gateway, source.repository, {"ls-tree", "-z", "--full-tree", *source.commit}, {});
            if (!top) return std::unexpected(top.error());
            add_trees(*top);
        }
        if (!below.empty()) {
            auto inner = listing(gateway, source.repository, {"ls-tree", "-z", "--full-tree", *source.commit}, below);
            if (!inner) return std::unexpected(inner.error());
            add_trees(*inner);
        }
    }
    if (source.with_working_tree) {
        // Each folder reached without following a link on the way: a link the user made where git records a
        // folder is never listed through.
        for (const std::string& parent : parents) {
            auto entries = platform_fs::below::list_folder(source.repository, parent);
            if (!entries) continue;
            for (const auto& [name, kind] : *entries) {
                if (parent.empty() && name == ".git") continue;
                if (kind == platform_fs::below::EntryKind::Directory) children[parent].insert(name);
            }
        }
    }
    return children;
}

// The folders the target keeps whose paths differ from a package directory's only in letter case or
// normalisation (text::fold_case), level by level from the top, each with the directory's place in
// `package_directories`; none that lies in a package directory (its files are that directory's already).
std::expected<std::vector<std::pair<std::string, std::size_t>>, GitError> other_spellings(
    const git::GitGateway& gateway, const PlacesSource& source, const std::vector<std::string>& package_directories,
    const std::map<std::string, bool, std::less<>>& indexed, git::TreeWalk& walk) {
    std::vector<std::vector<std::string>> segments;
    std::size_t depth = 0;
    for (const std::string& directory : package_directories) {
        std::vector<std::string> parts;
        for (std::size_t begin = 0; begin <= directory.size();) {
            const std::size_t end = std::min(directory.find('/', begin), directory.size());
            if (end > begin) parts.push_back(directory.substr(begin, end - begin));
            begin = end + 1;
        }
        depth = std::max(depth, parts.size());
        segments.push_back(std::move(parts));
    }
    std::vector<std::vector<std::string>> candidates(package_directories.size(), std::vector<std::string>{""});
    for (std::size_t level = 0; level < depth; ++level) {
        std::set<std::string> parents;
        for (std::size_t k = 0; k < package_directories.size(); ++k) {
            if (level < segments[k].size()) parents.insert(candidates[k].begin(), candidates[k].end());
        }
        if (parents.empty()) break;
        auto children = child_folders(gateway, source, parents, indexed, walk);
        if (!children) return std::unexpected(children.error());
        for (std::size_t k = 0; k < package_directories.size(); ++k) {
            if (level >= segments[k].size()) continue;
            const std::string folded = text::fold_case(segments[k][level]);
            std::vector<std::string> next;
            for (const std::string& parent : candidates[k]) {
                const auto held = children->find(parent);
                if (held == children->end()) continue;
                for (const std::string& name : held->second) {
                    if (text::fold_case(name) == folded) next.push_back(parent.empty() ? name : parent + "/" + name);
                }
            }
            candidates[k] = std::move(next);
        }
    }
    std::vector<std::pair<std::string, std::size_t>> spellings;
    for (std::size_t k = 0; k < package_directories.size(); ++k) {
        for (std::string& spelling : candidates[k]) {
            if (spelling == package_directories[k] || std::ranges::any_of(package_directories, [&](const auto& d) {
                    return spelling == d || lies_below(spelling, d);
                })) {
                continue;
            }
            spellings.emplace_back(std::move(spelling), k);
        }
    }
    return spellings;
}

}  // namespace

std::expected<TargetPlaces, GitError> TargetPlaces::list(const git::GitGateway& gateway, const PlacesSource& source,
                                                         const std::vector<std::string>& package_directories) {
    TargetPlaces places;
    if (package_directories.empty()) return places;
    // The whole index in one run: its folders count wherever they lie, before the package directories'
    // other spellings are known. git's pathspecs are literal in every run, so the other spellings are looked for
    // level by level. Without a working tree, what the commit holds below the package directories is asked beside
    // those looks, on this thread (a large read, whose memory this thread takes up again once the places are read
    // from it): where the target keeps them under no other spelling, as it usually does, that listing is the one
    // the places take. With one, the index's listing is as large, and is the one read on this thread.
    std::map<std::string, bool, std::less<>> indexed;
    std::set<std::string, std::less<>> indexed_links;
    std::optional<std::expected<std::vector<std::pair<std::string, std::size_t>>, GitError>> respelled;
    std::optional<std::expected<std::string, GitError>> tree_read;
    std::vector<std::function<void()>> looks;
    if (source.commit && !source.with_working_tree) {
        looks.emplace_back([&] {
            tree_read = listing(gateway, source.repository, {"ls-tree", "-r", "-z", "--full-tree", *source.commit},
                                package_directories);
        });
    }
    looks.emplace_back([&] {
        if (source.with_working_tree) {
            auto index = listing(gateway, source.repository, {"ls-files", "-z", "--cached", "--stage"}, {});
            if (!index) {
                respelled = std::unexpected(index.error());
                return;
            }
            add_mode_entries(*index, indexed, indexed_links);
        }
        respelled = other_spellings(gateway, source, package_directories, indexed, places.tree_);
    });
    concurrency::side_by_side(looks);
    if (!*respelled) return std::unexpected(respelled->error());
    std::vector<std::string> listed = package_directories;
    for (auto& [spelling, directory] : **respelled) {
        listed.push_back(spelling);
        places.respelled_.push_back({std::move(spelling), directory, {}});
    }
    // The other spellings' files are listed with the package directories', in one run.
    if (listed.size() != package_directories.size()) tree_read.reset();
    std::map<std::string, bool, std::less<>>& entries = places.entries_;
    // What the commit holds below the places (where it is not read yet), and the files the user made there but
    // has not added yet: two reads side by side.
    std::optional<std::expected<std::string, GitError>> untracked_read;
    std::vector<std::function<void()>> reads;
    if (source.commit && !tree_read) {
        reads.emplace_back([&] {
            tree_read =
                listing(gateway, source.repository, {"ls-tree", "-r", "-z", "--full-tree", *source.commit}, listed);
        });
    }
    if (source.with_working_tree) {
        reads.emplace_back([&] {
            untracked_read =
                listing(gateway, source.repository, {"ls-files", "-z", "--others", "--exclude-standard"}, listed);
        });
    }
    concurrency::side_by_side(reads);
    if (source.commit) {
        const auto& tree = *tree_read;
        if (!tree) return std::unexpected(tree.error());
        // "{mode} {type} {id}\t{path}", each read once: what the commit holds, and where it holds regular files.
        // git lists a tree in byte order of its paths: each entry goes in at the end of the maps.
        for (const std::string_view entry : git::gateway::nul_pieces(*tree)) {
            const std::size_t tab = entry.find('\t');
            const std::size_t space = entry.find(' ');
            const std::size_t id = tab == std::string_view::npos ? tab : entry.rfind(' ', tab);
            if (tab == std::string_view::npos || space == std::string_view::npos || id == std::string_view::npos ||
                id <= space) {
                continue;
            }
            const std::string_view path = entry.substr(tab + 1);
            const std::string_view mode = entry.substr(0, space);
            const std::string_view object = entry.substr(id + 1, tab - id - 1);
            const bool regular = is_regular_mode(mode);
            places.tree_.add(path, mode, object);
            if (mode == kLinkMode) places.links_.emplace(path);
            if (entries.empty() || entries.rbegin()->first < path) {
                entries.emplace_hint(entries.end(), path, regular);
            } else if (auto [it, inserted] = entries.try_emplace(std::string(path), regular); !inserted) {
                it->second = it->second || regular;
            }
            places.committed_.emplace_hint(places.committed_.end(), path,
                                           TreeEntry{std::string(mode), std::string(object)});
        }
    }
    places.listed_ = listed;
    if (source.commit) {
        for (const std::string& folder : listed) places.tree_.cover(folder);
    }
    if (source.with_working_tree) {
        for (const std::string& directory : listed) {
            const std::string prefix = directory + "/";
            for (auto it = indexed.lower_bound(prefix); it != indexed.end() && it->first.starts_with(prefix); ++it) {
                auto [entry, inserted] = entries.try_emplace(it->first, it->second);
                if (!inserted) entry->second = entry->second || it->second;
                if (indexed_links.contains(it->first)) {
                    places.links_.insert(it->first);
                    places.tree_.add(it->first, git::WayKind::Link);
                }
            }
        }
        // A file the user made but has not added yet is theirs all the same.
        const auto& untracked = *untracked_read;
        if (!untracked) return std::unexpected(untracked.error());
        for (std::string& path : nul_pieces(*untracked)) entries.try_emplace(std::move(path), true);
    }
    places.package_directories_ = package_directories;
    if (auto read = places.read_submodules(gateway, source); !read) return std::unexpected(read.error());
    // Entries come in byte order: the folders of one folder's files are taken once.
    std::set<std::string, std::less<>> folders;
    for (const auto& [path, regular] : entries) {
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            const std::string_view folder = std::string_view(path).substr(0, slash);
            if (folders.contains(folder)) break;
            folders.emplace(folder);
        }
    }
    for (const std::string& folder : folders) places.folded_folders_[text::fold_case(folder)].push_back(folder);
    return places;
}

std::expected<void, GitError> TargetPlaces::read_submodules(const git::GitGateway& gateway,
                                                            const PlacesSource& source) {
    if (!source.commit) return {};
    // The gitlinks at or above a folder listed (the folder lies in the submodule: only it is listed there), and
    // those below one (all of the submodule lies in the folder).
    std::map<std::string, std::pair<std::string, std::vector<std::string>>, std::less<>> gitlinks;
    for (const std::string& folder : listed_) {
        if (const auto way = tree_.resolve(folder); way && way->kind == git::WayKind::Gitlink) {
            auto& [commit, rests] = gitlinks[way->at];
            commit = way->id;
            rests.push_back(folder.size() > way->at.size() ? folder.substr(way->at.size() + 1) : std::string());
            continue;
        }
        for (const git::WayEntry& gitlink : tree_.listed_below(folder, git::WayKind::Gitlink)) {
            auto& [commit, rests] = gitlinks[gitlink.at];
            commit = gitlink.id;
            rests.assign(1, std::string());
        }
    }
    for (const auto& [path, wanted] : gitlinks) {
        const git::Gitlink gitlink{path, wanted.first, {}};
        // What the compare reads of the submodule, at every depth, is what is found here.
        auto module = git::GitContentReader::open_submodule(gateway, source.repository, source.commit, gitlink,
                                                            wanted.second, gitlink.commit, std::string());
        if (!module) return std::unexpected(module.error());
        if (!*module) {
            unread_submodules_.push_back(gitlink);
            continue;
        }
        // Its own submodules no repository holds the commit of, by their paths here.
        for (git::Gitlink nested : (*module)->unreadable_submodules(std::string())) {
            nested.path = joined(path, nested.path);
            nested.outermost = path;
            unread_submodules_.push_back(std::move(nested));
        }
        // What the submodule keeps lies below its path, as the branch's own files do; its links too.
        for (const std::string& rest : wanted.second) {
            auto visited = (*module)->visit_files(
                rest, [&](const std::string& file) { entries_.try_emplace(joined(path, file), true); });
            if (!visited) return std::unexpected(visited.error());
            for (const std::string& link : (*module)->links_below(rest)) links_.insert(joined(path, link));
        }
        modules_.emplace(path, std::move(*module));
    }
    return {};
}

std::optional<std::expected<std::string, GitError>> TargetPlaces::read_in_submodule(std::string_view path) const {
    for (const auto& [gitlink, module] : modules_) {
        if (lies_below(path, gitlink)) return module->read_file(path.substr(gitlink.size() + 1));
    }
    return std::nullopt;
}

std::optional<std::string> TargetPlaces::link_over(std::string_view canonical, bool any_package_directory) const {
    std::optional<std::string> first;
    const auto consider = [&first](const std::vector<std::string>& links) {
        for (const std::string& link : links) {
            if (!first || link < *first) first = link;
        }
    };
    for (const auto& [folder, links] : linked_folders_) {
        if (folder.empty() || git::submodules::at_or_below(canonical, folder)) consider(links);
    }
    if (any_package_directory) {
        for (const auto& [folder, links] : linked_elsewhere_) {
            if (folder.empty() || git::submodules::at_or_below(canonical, folder)) consider(links);
        }
    }
    // A link at the component's own file or folder, or at a file of its folder.
    for (auto it = linked_components_.lower_bound(canonical);
         it != linked_components_.end() && it->first.starts_with(canonical); ++it) {
        if (git::submodules::at_or_below(it->first, canonical)) consider(it->second);
    }
    for (std::size_t slash = canonical.find('/'); slash != std::string_view::npos;
         slash = canonical.find('/', slash + 1)) {
        if (const auto above = linked_components_.find(canonical.substr(0, slash)); above != linked_components_.end()) {
            consider(above->second);
        }
    }
    return first;
}

std::expected<void, GitError> TargetPlaces::locate(const git::ForceIgnore& ignore, std::string_view default_directory) {
    if (package_directories_.empty()) return {};
    // The links that may hold components, by what they stand for where the workspace receives components: a
    // link on the way to the default package directory's usual places may hold any new one; one on the way to
    // another package directory's holds none (what lies behind it is never found, and never written to).
    for (const std::string& folder : listed_) {
        const std::string directory = project_spelled(folder);
        const bool receives = directory == default_directory;
        auto& linked = receives ? linked_folders_ : linked_elsewhere_;
        if (const auto way = tree_.resolve(folder); way && way->kind == git::WayKind::Link) {
            linked[std::string()].push_back(way->at);
        }
        const std::string prefix = folder + "/";
        for (auto link = links_.lower_bound(prefix); link != links_.end() && link->starts_with(prefix); ++link) {
            if (ignore.denies(directory + link->substr(folder.size()))) continue;
            auto place = git::linked_place(std::string_view(*link).substr(prefix.size()));
            if (!place) continue;
            (place->folder ? linked : linked_components_)[place->canonical].push_back(*link);
        }
    }
    const auto visitor = [this](const std::string& directory,
                                const git::ComponentLocations::FileVisitor& visit) -> std::expected<void, GitError> {
        const std::string prefix = directory + "/";
        for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
            if (it->second) visit(it->first);
        }
        return {};
    };
    auto locations = git::ComponentLocations::build(package_directories_, ignore, visitor);
    if (!locations) return std::unexpected(std::move(locations.error()));
    locations_ = std::move(*locations);
    for (std::size_t k = 0; k < respelled_.size(); ++k) {
        Respelled& respelled_places = respelled_[k];
        const std::string& directory = package_directories_.at(respelled_places.directory);
        // Found as if they lay in the package directory the spelling folds to: what a file system folding
        // letter case shows the CLI there.
        auto found = git::ComponentLocations::build(
            package_directories_, ignore,
            [&](const std::string& listed_directory,
                const git::ComponentLocations::FileVisitor& visit) -> std::expected<void, GitError> {
                if (listed_directory != directory) return {};
                const std::string prefix = respelled_places.spelling + "/";
                for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix);
                     ++it) {
                    if (it->second) visit(directory + it->first.substr(respelled_places.spelling.size()));
                }
                return {};
            });
        if (!found) return std::unexpected(std::move(found.error()));
        respelled_places.locations = std::move(*found);
        for (const auto& [canonical, at] : respelled_places.locations.all()) {
            folded_respelled_[text::fold_case(canonical)].emplace_back(k, canonical);
        }
        for (const auto& [canonical, companions] : respelled_places.locations.lone_companions()) {
            folded_respelled_lone_[text::fold_case(canonical)].emplace_back(k, canonical);
        }
    }
    for (const auto& [canonical, found] : locations_.all()) {
        folded_[text::fold_case(canonical)].push_back(canonical);
    }
    for (const auto& [canonical, companions] : locations_.lone_companions()) {
        folded_lone_[text::fold_case(canonical)].push_back(canonical);
    }
    for (const auto& [canonical, paths] : locations_.excluded()) {
        folded_excluded_[text::fold_case(canonical)].push_back(canonical);
    }
    return {};
}

std::vector<std::string> TargetPlaces::excluded_of(std::string_view canonical) const {
    asked_components_.insert(Place{std::string(canonical), false});
    std::vector<std::string> excluded;
    const auto named = folded_excluded_.find(text::fold_case(canonical));
    if (named == folded_excluded_.end()) return excluded;
    for (const std::string& other : named->second) {
        asked_components_.insert(Place{other, false});
        std::vector<std::string> paths = locations_.excluded_of(other);
        excluded.insert(excluded.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    }
    std::ranges::sort(excluded);
    return excluded;
}

namespace {

// `folder` spelled level by level as `folded_folders` keeps each folder, with the first folder on the way
// that is kept under two spellings within the folder chosen for its parent (those two, in byte order).
std::pair<std::string, std::optional<std::pair<std::string, std::string>>> spelled_as_kept(
    std::string_view folder, const std::map<std::string, std::vector<std::string>, std::less<>>& folded_folders) {
    std::string spelled;
    std::optional<std::pair<std::string, std::string>> twice;
    for (std::size_t begin = 0; begin <= folder.size();) {
        const std::size_t end = std::min(folder.find('/', begin), folder.size());
        const std::string parent = spelled;
        if (!spelled.empty()) spelled += '/';
        spelled += folder.substr(begin, end - begin);
        const auto kept = folded_folders.find(text::fold_case(spelled));
        if (kept != folded_folders.end()) {
            // The spellings that lie in the folder already chosen for the parent.
            std::vector<std::string_view> own;
            for (const std::string& other : kept->second) {
                if (parent.empty() || lies_below(other, parent)) own.push_back(other);
            }
            if (!twice && own.size() > 1) twice.emplace(own[0], own[1]);
            if (!own.empty() && std::ranges::find(own, std::string_view(spelled)) == own.end()) {
                spelled = std::string(own.front());
            }
        }
        begin = end + 1;
    }
    return {std::move(spelled), std::move(twice)};
}

}  // namespace

std::map<std::size_t, std::string> TargetPlaces::normalisation_spellings() const {
    std::map<std::size_t, std::vector<std::string_view>> spellings;
    for (const Respelled& respelled : respelled_) {
        spellings[respelled.directory].push_back(respelled.spelling);
    }
    std::map<std::size_t, std::string> found;
    for (const auto& [k, others] : spellings) {
        const std::string& directory = package_directories_.at(k);
        const std::string prefix = directory + "/";
        const auto held = entries_.lower_bound(prefix);
        if (others.size() != 1 || (held != entries_.end() && held->first.starts_with(prefix)) ||
            !text::differ_only_in_normalisation(others.front(), directory)) {
            continue;
        }
        found.emplace(k, std::string(others.front()));
    }
    return found;
}

std::string TargetPlaces::kept_spelling(std::string_view folder) const {
    return spelled_as_kept(folder, folded_folders_).first;
}

std::optional<std::pair<std::string, std::string>> TargetPlaces::two_spellings(std::string_view folder) const {
    return spelled_as_kept(folder, folded_folders_).second;
}

std::optional<std::string> TargetPlaces::link_below(std::string_view folder) const {
    const std::string prefix = std::string(folder) + "/";
    const auto first = links_.lower_bound(prefix);
    if (first == links_.end() || !first->starts_with(prefix)) return std::nullopt;
    return *first;
}

std::optional<std::optional<TreeEntry>> TargetPlaces::committed_entry(std::string_view path) const {
    if (std::ranges::none_of(listed_, [&](const std::string& folder) { return lies_below(path, folder); })) {
        return std::nullopt;
    }
    const auto found = committed_.find(path);
    if (found == committed_.end()) return std::optional<TreeEntry>();
    return std::optional<TreeEntry>(found->second);
}

bool TargetPlaces::committed_below(std::string_view folder) const {
    const std::string prefix = std::string(folder) + "/";
    const auto first = committed_.lower_bound(prefix);
    return first != committed_.end() && first->first.starts_with(prefix);
}

std::vector<std::pair<std::string, TreeEntry>> TargetPlaces::committed_entries_below(std::string_view folder) const {
    const std::string prefix = std::string(folder) + "/";
    std::vector<std::pair<std::string, TreeEntry>> found;
    for (auto it = committed_.lower_bound(prefix); it != committed_.end() && it->first.starts_with(prefix); ++it) {
        found.emplace_back(it->first, it->second);
    }
    return found;
}

std::string TargetPlaces::project_spelled(std::string_view path) const {
    for (const Respelled& respelled : respelled_) {
        if (lies_below(path, respelled.spelling)) {
            return package_directories_.at(respelled.directory) + std::string(path.substr(respelled.spelling.size()));
        }
    }
    return std::string(path);
}

std::string TargetPlaces::as_kept(std::size_t k, std::string_view path) const {
    const Respelled& respelled = respelled_.at(k);
    return respelled.spelling + std::string(path.substr(package_directories_.at(respelled.directory).size()));
}

std::vector<git::ComponentLocation> TargetPlaces::locations_of(std::string_view canonical, bool folder) const {
    asked_components_.insert(Place{std::string(canonical), folder});
    for (const std::string& directory : package_directories_) {
        asked_.insert(Place{fmt::format("{}/{}{}", directory, kMainDefaultFolder, canonical), folder});
    }
    std::vector<git::ComponentLocation> found = locations_.locations_of(canonical);
    if (folder) {
        std::erase_if(found, [](const git::ComponentLocation& location) { return !location.folder; });
    }
    for (const git::ComponentLocation& location : found) {
        if (location.folder) {
            asked_.insert(Place{location.path, true});
            continue;
        }
        for (const std::string& file : location.files) asked_.insert(Place{file, false});
    }
    return found;
}

std::optional<git::ComponentLocation> TargetPlaces::lone_body_of(std::string_view canonical) const {
    auto companion = locations_.lone_companion_of(canonical);
    if (!companion) return std::nullopt;
    asked_.insert(Place{*companion, false});
    git::ComponentLocation body;
    body.path = companion->substr(0, companion->size() - git::kMetaSuffix.size());
    body.canonical = std::string(canonical);
    const auto holder = std::ranges::find_if(
        package_directories_, [&](const std::string& directory) { return companion->starts_with(directory + "/"); });
    body.package_directory = static_cast<std::size_t>(holder - package_directories_.begin());
    body.main_default = companion->starts_with(fmt::format("{}/{}", *holder, kMainDefaultFolder));
    body.files = {std::move(*companion)};
    return body;
}

std::vector<git::ComponentLocation> TargetPlaces::case_variants_of(std::string_view canonical) const {
    std::vector<git::ComponentLocation> variants;
    const std::string folded = text::fold_case(canonical);
    if (const auto named = folded_.find(folded); named != folded_.end()) {
        for (const std::string& other : named->second) {
            if (other == canonical) continue;
            const auto& found = locations_.all().at(other);
            variants.insert(variants.end(), found.begin(), found.end());
        }
    }
    // A -meta.xml kept without its body is the component too: its body belongs beside it.
    if (const auto lone = folded_lone_.find(folded); lone != folded_lone_.end()) {
        for (const std::string& other : lone->second) {
            if (other == canonical) continue;
            for (const std::string& companion : locations_.lone_companions().at(other)) {
                asked_.insert(Place{companion, false});
                variants.push_back({companion, other, 0, false, false, {companion}});
            }
        }
    }
    // What lies below another spelling of a package directory, under any spelling of its own.
    if (const auto respelled = folded_respelled_.find(folded); respelled != folded_respelled_.end()) {
        for (const auto& [k, other] : respelled->second) {
            for (git::ComponentLocation location : respelled_.at(k).locations.all().at(other)) {
                location.path = as_kept(k, location.path);
                for (std::string& file : location.files) file = as_kept(k, file);
                if (location.folder) {
                    asked_.insert(Place{location.path, true});
                } else {
                    for (const std::string& file : location.files) asked_.insert(Place{file, false});
                }
                variants.push_back(std::move(location));
            }
        }
    }
    if (const auto lone = folded_respelled_lone_.find(folded); lone != folded_respelled_lone_.end()) {
        for (const auto& [k, other] : lone->second) {
            for (const std::string& found : respelled_.at(k).locations.lone_companions().at(other)) {
                std::string companion = as_kept(k, found);
                asked_.insert(Place{companion, false});
                variants.push_back({companion, other, respelled_.at(k).directory, false, false, {companion}});
            }
        }
    }
    // A file below an object's folder or a bundle's, "{folder}/{name}/{rest}": the folder of any spelling,
    // its own spelling included, holding the file under another.
    const std::size_t first = canonical.find('/');
    const std::size_t second = first == std::string_view::npos ? first : canonical.find('/', first + 1);
    if (second == std::string_view::npos) return variants;
    const auto folders = folded_.find(text::fold_case(canonical.substr(0, second)));
    if (folders == folded_.end()) return variants;
    for (const std::string& folder : folders->second) {
        for (const git::ComponentLocation& location : locations_.all().at(folder)) {
            if (!location.folder) continue;
            for (const std::string& file : location.files) {
                const std::string candidate = folder + file.substr(location.path.size());
                if (candidate == canonical || text::fold_case(candidate) != folded) continue;
                variants.push_back({file, candidate, location.package_directory, location.main_default, false, {file}});
            }
        }
    }
    return variants;
}

std::optional<std::string> component_path_of(std::string_view path,
                                             const std::vector<std::string>& package_directories) {
    for (const std::string& directory : package_directories) {
        if (path.size() > directory.size() + 1 && path.starts_with(directory) && path[directory.size()] == '/') {
            return git::canonical_file_path(path.substr(directory.size() + 1));
        }
    }
    return std::nullopt;
}

bool names_asked_component(std::string_view component_path, const std::set<Place>& components) {
    if (components.contains(Place{std::string(component_path), false})) return true;
    // A file of an asked bundle or object folder: each folder on its way.
    for (std::size_t slash = component_path.find('/'); slash != std::string_view::npos;
         slash = component_path.find('/', slash + 1)) {
        if (components.contains(Place{std::string(component_path.substr(0, slash)), true})) return true;
    }
    return false;
}

}  // namespace ambrel::deployment::git_deploy
