#pragma once

// The oracle of a deploy to a branch: the user's own commands replayed. A deploy of components taken from a
// source branch must commit what `git checkout {source} -- {paths}` then `git commit` commits on the target
// branch, in a scratch clone with the same configuration; a file the deploy makes (content from an org) what
// writing it there and `git add` stores. Each answers the entries ("{mode} {id}") the commit holds at the paths,
// by path; a path the commit does not hold has none.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "deployment/git_deploy/git_deploy.hpp"
#include "git/executable_files.hpp"
#include "support/git_repo.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy::test_replay {

using Entries = std::map<std::string, std::string>;
// The settings the repository and its scratch clone both take ("core.autocrlf", "true").
using Settings = std::vector<std::pair<std::string, std::string>>;

// The entries `git ls-tree -z` prints with `args`, each "{mode} {type} {id}\t{path}".
inline std::vector<std::string> tree_entries(const testing::GitRepo& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"ls-tree", "-z"});
    const std::string listed = repo.git(args);
    std::vector<std::string> entries;
    for (std::size_t start = 0; start < listed.size();) {
        std::size_t end = listed.find('\0', start);
        if (end == std::string::npos) end = listed.size();
        if (listed.find('\t', start) < end) entries.push_back(listed.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// What `commit` holds at each of `paths`.
inline Entries entries_of(const testing::GitRepo& repo, const std::string& commit,
                          const std::vector<std::string>& paths) {
    std::vector<std::string> args{commit, "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    Entries entries;
    for (const std::string& entry : tree_entries(repo, std::move(args))) {
        const std::size_t tab = entry.find('\t');
        const std::size_t first = entry.find(' ');
        const std::size_t second = entry.find(' ', first + 1);
        entries[entry.substr(tab + 1)] = entry.substr(0, first) + " " + entry.substr(second + 1, tab - second - 1);
    }
    return entries;
}

// A scratch clone of `repo` below `parent`, with `settings`, `target` checked out.
inline testing::GitRepo scratch_clone(const testing::GitRepo& repo, const std::filesystem::path& parent,
                                      const std::string& target, const Settings& settings) {
    const std::filesystem::path folder = parent / "replay";
    std::filesystem::remove_all(folder);
    testing::run_git(parent, {"clone", "-q", "--no-checkout", repo.path().string(), folder.string()});
    testing::GitRepo scratch = testing::GitRepo::existing(folder);
    testing::add_identity(folder / ".git/config");
    for (const auto& [key, value] : settings) scratch.git({"config", key, value});
    scratch.git({"checkout", "-q", "-B", target, "origin/" + target});
    return scratch;
}

// `git checkout {source} -- {paths}` then `git commit` on `target`, in a scratch clone.
inline Entries replayed_checkout(const testing::GitRepo& repo, const std::filesystem::path& parent,
                                 const std::string& target, const std::string& source,
                                 const std::vector<std::string>& paths, const Settings& settings) {
    const testing::GitRepo scratch = scratch_clone(repo, parent, target, settings);
    std::vector<std::string> checkout{"checkout", "origin/" + source, "--"};
    checkout.insert(checkout.end(), paths.begin(), paths.end());
    scratch.git(checkout);
    scratch.git({"commit", "-q", "--no-verify", "-m", "replay"});
    return entries_of(scratch, "HEAD", paths);
}

// Each file written at its path, then `git add` and `git commit` on `target`, in a scratch clone; none where git
// refuses to add them.
inline std::optional<Entries> replayed_add(const testing::GitRepo& repo, const std::filesystem::path& parent,
                                           const std::string& target,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           const Settings& settings) {
    const testing::GitRepo scratch = scratch_clone(repo, parent, target, settings);
    std::vector<std::string> add{"add", "--"};
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) {
        scratch.write(path, content);
        add.push_back(path);
        paths.push_back(path);
    }
    if (testing::try_git(scratch.path(), add).exit_code != 0) return std::nullopt;
    scratch.git({"commit", "-q", "--no-verify", "-m", "replay"});
    return entries_of(scratch, "HEAD", paths);
}

// A class of `source` (its body and -meta.xml below force-app/main/default/classes) as the compare gives it: the
// row, its bytes as the source stores them.
inline domain::ComponentDifference class_row(const testing::GitRepo& repo, const std::string& source,
                                             const std::string& name, domain::ChangeKind change) {
    const std::string path = fmt::format("force-app/main/default/classes/{}.cls", name);
    domain::ComponentDifference row;
    row.source.key = {metadata_types::MetadataType::ApexClass, name};
    row.source.document = repo.git({"cat-file", "blob", source + ":" + path + "-meta.xml"});
    row.source.body = domain::ComponentBody{{}, repo.git({"cat-file", "blob", source + ":" + path})};
    row.change = change;
    return row;
}

// What the compare read of the source branch: the files it keeps executable, and each file's blob, by the path
// at which the workspace receives it.
inline ComparedSource compared_source(const testing::GitRepo& repo, const std::string& source) {
    ComparedSource compared;
    for (const std::string& entry : tree_entries(repo, {"-r", source, "--", "force-app"})) {
        const std::size_t tab = entry.find('\t');
        const auto received = git::received_path({"force-app"}, entry.substr(tab + 1));
        if (!received) continue;
        if (entry.starts_with("100755")) compared.executable.insert(*received);
        compared.blobs[*received] = entry.substr(tab - 40, 40);
    }
    return compared;
}

}  // namespace ambrel::deployment::git_deploy::test_replay
