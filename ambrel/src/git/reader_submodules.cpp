// The part of GitContentReader that reads what a side keeps in its submodules, and what it holds at all.

#include <algorithm>

#include "git/reader.hpp"

namespace ambrel::git {
namespace {

// `path` below `folder` ("" for the folder itself); `path` lies at or below `folder`.
std::string path_below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() ? std::string(path.substr(folder.size() + 1)) : std::string();
}

// Takes into `into` each name of `from` at or below `rest`, `prefix` before it.
void take_names(const std::set<std::string, std::less<>>& from, std::string_view rest, const std::string& prefix,
                std::set<std::string, std::less<>>& into) {
    for (auto it = from.lower_bound(rest); it != from.end() && it->starts_with(rest); ++it) {
        if (submodules::at_or_below(*it, rest)) into.insert(prefix + *it);
    }
}

}  // namespace

GitContentReader::Module* GitContentReader::module_of_locked(std::string_view path) const {
    if (modules_.empty()) return nullptr;
    // Only a gitlink at or above the path holds it: its folders, walked up.
    std::string_view candidate = path;
    for (;;) {
        if (const auto found = modules_.find(candidate); found != modules_.end()) return &found->second;
        const std::size_t slash = candidate.rfind('/');
        if (slash == std::string_view::npos) return nullptr;
        candidate = candidate.substr(0, slash);
    }
}

std::expected<std::unique_ptr<GitContentReader>, GitError> GitContentReader::open_submodule(
    const GitGateway& gateway, const std::filesystem::path& repository, const std::optional<std::string>& revision,
    const Gitlink& gitlink, std::span<const std::string> rests, std::string branch, std::string shown_prefix) {
    auto repositories = submodules::repositories_of(gateway, repository, revision, gitlink);
    if (!repositories) return std::unexpected(std::move(repositories.error()));
    for (const std::filesystem::path& held : *repositories) {
        std::unique_ptr<GitContentReader> reader(
            new GitContentReader(gateway, held, gitlink.commit, branch, shown_prefix));
        auto listed = reader->ensure_listed_all(rests);
        if (!listed) {
            // git knows no such commit there: another repository may hold it.
            if (listed.error().kind() != GitError::Kind::CommandFailed) return std::unexpected(listed.error());
            continue;
        }
        // A folder of the submodule that lies in a submodule of its own is read from that one's repository.
        if (auto nested = reader->list_in_submodules(rests); !nested) return std::unexpected(nested.error());
        return reader;
    }
    return nullptr;
}

std::expected<void, GitError> GitContentReader::list_module_locked(const Gitlink& gitlink,
                                                                   const std::vector<std::string>& rests) const {
    auto [at, fresh] = modules_.try_emplace(gitlink.path, Module{gitlink, nullptr});
    Module& module = at->second;
    if (fresh) {
        // The repository that holds the recorded commit, where git would look for it; none that does: the
        // submodule cannot be read, and is remembered so.
        auto reader = open_submodule(gateway_, repository_, ref_, gitlink, rests, branch_, shown(gitlink.path) + "/");
        if (!reader) {
            modules_.erase(at);
            return std::unexpected(std::move(reader.error()));
        }
        module.reader = std::move(*reader);
    } else if (module.reader) {
        if (auto listed = module.reader->ensure_listed_all(rests); !listed) return listed;
        if (auto nested = module.reader->list_in_submodules(rests); !nested) return nested;
    }
    if (!module.reader) return {};
    for (const std::string& rest : rests) take_module_listing_locked(module, rest);
    return {};
}

void GitContentReader::take_module_listing_locked(const Module& module, std::string_view rest) const {
    const GitContentReader& reader = *module.reader;
    const std::string prefix = module.gitlink.path + "/";
    std::lock_guard lock(reader.mutex_);
    for (auto it = reader.index_.lower_bound(rest); it != reader.index_.end() && it->first.starts_with(rest); ++it) {
        if (!submodules::at_or_below(it->first, rest)) continue;
        Entry entry{it->second.id, false, it->second.unmerged, &reader, prefix.size()};
        index_.insert_or_assign(prefix + it->first, std::move(entry));
    }
    take_names(reader.links_, rest, prefix, links_);
    take_names(reader.not_files_, rest, prefix, not_files_);
    take_names(reader.not_utf8_, rest, prefix, not_utf8_);
}

std::expected<void, GitError> GitContentReader::list_in_submodules(std::span<const std::string> folders) const {
    if (auto checked = check_ref(); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    std::vector<std::string> unlisted;
    for (const std::string& folder : folders) {
        if (!covered_locked(folder) && std::ranges::find(unlisted, folder) == unlisted.end()) {
            unlisted.push_back(folder);
        }
    }
    if (!unlisted.empty()) {
        if (auto listed = list_locked(unlisted); !listed) return listed;
    }
    // Reads the submodule at `gitlink`, with every path listed so far that lies in it (a .forceignore looked
    // for there), through its repository.
    const auto read_module = [this](const Gitlink& gitlink, std::string_view folder) -> std::expected<void, GitError> {
        std::vector<std::string> rests{path_below(folder, gitlink.path)};
        if (!modules_.contains(gitlink.path)) {
            for (const std::string& listed : listed_) {
                if (listed != folder && submodules::at_or_below(listed, gitlink.path)) {
                    rests.push_back(path_below(listed, gitlink.path));
                }
            }
        }
        return list_module_locked(gitlink, rests);
    };
    std::vector<std::string> empty;
    for (const std::string& folder : folders) {
        if (module_of_locked(folder) != nullptr) continue;
        // A submodule below the folder: all of it lies in the folder.
        std::vector<Gitlink> inside;
        for (auto it = gitlinks_.lower_bound(folder); it != gitlinks_.end() && it->first.starts_with(folder); ++it) {
            if (submodules::at_or_below(it->first, folder) && !modules_.contains(it->first)) {
                inside.push_back({it->first, it->second, {}});
            }
        }
        for (const Gitlink& gitlink : inside) {
            if (auto read = read_module(gitlink, gitlink.path); !read) return read;
        }
        // Asked once: a folder that holds nothing stays so for the reader's life.
        if (!listed_anything_locked(folder) && asked_on_the_way_.insert(folder).second) empty.push_back(folder);
    }
    if (empty.empty()) return {};
    // A folder that holds nothing of the side's own may lie behind a link or in a submodule: the way to it is
    // read entry by entry, each folder on it asked of git once.
    std::vector<std::string> unknown;
    for (const std::string& folder : empty) {
        for (std::string& on_the_way : walk_.unknown_on_the_way(folder)) unknown.push_back(std::move(on_the_way));
    }
    if (auto read = read_way(gateway_, repository_, ref_, ways_to(unknown), walk_); !read) return read;
    for (const std::string& folder : empty) {
        const auto way = walk_.resolve(folder);
        if (!way || way->kind != WayKind::Gitlink) continue;
        if (module_of_locked(folder) != nullptr) {
            // Met already on the way to another folder: listed through it like any later listing.
            if (auto listed = list_locked(std::vector<std::string>{folder}); !listed) return listed;
            continue;
        }
        const Gitlink gitlink{way->at, way->id, {}};
        gitlinks_.insert_or_assign(gitlink.path, gitlink.commit);
        if (auto read = read_module(gitlink, folder); !read) return read;
    }
    return {};
}

std::vector<Gitlink> GitContentReader::unreadable_submodules(std::string_view folder) const {
    std::lock_guard lock(mutex_);
    std::vector<Gitlink> found;
    for (const auto& [path, module] : modules_) {
        const bool above = submodules::at_or_below(folder, path);
        if (!above && !submodules::at_or_below(path, folder)) continue;
        if (!module.reader) {
            found.push_back(module.gitlink);
            continue;
        }
        // Its own submodules, at or below what of the folder lies in it, by their paths here.
        for (Gitlink nested : module.reader->unreadable_submodules(above ? path_below(folder, path) : std::string())) {
            nested.path = path + "/" + nested.path;
            nested.outermost = path;
            found.push_back(std::move(nested));
        }
    }
    return found;
}

std::optional<std::string> GitContentReader::link_on_the_way(std::string_view folder) const {
    std::lock_guard lock(mutex_);
    const auto way = walk_.resolve(folder);
    if (!way || way->kind != WayKind::Link) return std::nullopt;
    return shown(way->at);
}

bool GitContentReader::listed_anything_locked(std::string_view path) const {
    const std::string folder = path.empty() ? std::string() : std::string(path) + "/";
    const auto holds_in = [&](const std::set<std::string, std::less<>>& names) {
        if (names.contains(path)) return true;
        const auto next = names.lower_bound(std::string_view(folder));
        return next != names.end() && next->starts_with(folder);
    };
    const auto file = index_.lower_bound(std::string_view(folder));
    const auto gitlink = gitlinks_.lower_bound(std::string_view(folder));
    return index_.contains(path) || (file != index_.end() && file->first.starts_with(folder)) ||
           gitlinks_.contains(path) || (gitlink != gitlinks_.end() && gitlink->first.starts_with(folder)) ||
           holds_in(not_files_) || holds_in(links_) || holds_in(not_utf8_);
}

bool GitContentReader::holds(std::string_view path) const {
    std::lock_guard lock(mutex_);
    if (listed_anything_locked(path)) return true;
    // A folder behind a link is there; what it holds is never read.
    if (const auto way = walk_.resolve(path); way && way->kind == WayKind::Link) return true;
    const Module* module = module_of_locked(path);
    if (module != nullptr)
        return module->reader != nullptr && module->reader->holds(path_below(path, module->gitlink.path));
    // The working tree holds what lies on disk there too, such as a folder of files git ignores.
    if (ref_ || path.empty()) return false;
    auto kind = platform_fs::below::entry_kind(repository_, path);
    return kind && *kind != platform_fs::below::EntryKind::Missing;
}

}  // namespace ambrel::git
