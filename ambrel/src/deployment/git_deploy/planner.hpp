#pragma once

// The plan of a deploy to a branch: everything it will write or remove, decided before anything is
// written. The project file of the write target names the package directories (sfdx-project.json, or
// the default one the plan then writes); where each component goes is asked of `TargetPlaces` (what git
// holds of the branch); the existing documents a plan merges into are read from the write target, a
// fresh checkout of the commit the deploy builds on (the checked-out branch's .forceignore files from the
// user's working tree, as the compare read them). A row the target keeps in two places, or under a name
// that differs only in letter case, or that another row of the deploy spells in another letter
// case, or (in the checked-out branch) where the working tree holds nothing that the compare could have
// read, or where it would write where the target keeps a symbolic link, gets a failed result and nothing
// written, and so does a row or a permission document (a profile
// included) whose destination the target's .forceignore excludes, and a permission document kept in
// another letter case, spelled so by another of the deploy, or kept only where the rules exclude it;
// every other row a succeeded one. What the branch keeps is listed once per plan, whatever the number of
// rows.
//
// Failures (GitError): NotAnSfdxProject for a project file that cannot be read or that lists a package
// directory that is not read ("The repository's sfdx-project.json could not be parsed." with the
// refused entries); UnsafePath for unsafe paths, links on the way, other spellings and undeliverable
// components; CommandFailed for container documents that cannot be parsed ("The source document of a
// container component could not be parsed.", "The source document of a container component has no
// matching element.", "The container document {} in the target branch could not be parsed.") and for
// git listings that fail; FileSystem for a destination that cannot be checked or read. Internal to
// git_deploy; one deploy's thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deployment/git_deploy/git_deploy.hpp"
#include "deployment/git_deploy/places.hpp"
#include "domain/deployment.hpp"
#include "domain/difference.hpp"
#include "git/container_documents.hpp"
#include "git/force_ignore.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"
#include "git/reader.hpp"

namespace ambrel::deployment::git_deploy {

inline constexpr std::string_view kProjectFile = "sfdx-project.json";

// Where the bytes of a file the deploy writes come from, which decides how git takes it in: a component's files,
// which the source's own blob stores where the source is a branch (as after the user's own `git checkout
// <source> -- <path>`); or a document the deploy makes of the branch's own (a container or permission document
// merged), as the user's own edit of the branch's file, taken in as `git add` takes it.
enum class Origin : std::uint8_t { Source, Branch };

// A written file's text: the plan's own, or a view of a row's.
using FileText = std::variant<std::string, std::string_view>;

// One change to the branch, in the order the deploy makes them. Paths are repository paths.
struct WriteFile {
    std::string path;
    // What the file holds: text the plan made (a document, a project file), or a row's own text, which outlives
    // the plan and is not copied. Read through text().
    FileText content;
    Origin origin = Origin::Source;
    // Of a component's file, its path below main/default as the compare received it from the source (a bundle
    // file the target spells in another normalisation form keeps the source's name here).
    std::string received;

    std::string_view text() const {
        return std::visit([](const auto& held) { return std::string_view(held); }, content);
    }
};
struct RemoveFile {
    std::string path;
};
using Action = std::variant<WriteFile, RemoveFile>;

struct Plan {
    std::vector<Action> actions;
    // The paths written or removed, each once, in byte order.
    std::set<std::string> staged;
    std::vector<domain::ComponentDeploymentResult> results;
    // The paths each succeeded result rests on (a row's files written and removed, a container member's
    // document), by the result's index in `results`.
    std::map<std::size_t, std::vector<std::string>> result_paths;
    // The package directories of the project file, in its order.
    std::vector<std::string> package_directories;
    // Every place the plan looked at to decide where a component goes.
    std::set<Place> places;
    // Every component path below main/default it looked for (git/component_index.hpp): a file
    // anywhere in a package directory that the workspace would hold at one of them counts as a place
    // looked at too.
    std::set<Place> components;
    // What the target's .forceignore files exclude: no component's file.
    git::ForceIgnore ignore;
    // The .gitattributes files that decide how git stores what the plan writes: the one at the top of the
    // tree and one in every folder on the way to a path it writes or removes (also among `places`).
    std::set<std::string> attribute_files;
    // Whether a file named ".gitignore" is among the writes.
    bool writes_gitignore = false;
    // What the commit the deploy builds on holds at each path the plan writes, where the plan's reading of the
    // branch tells: the entry, or none where it holds nothing.
    std::map<std::string, std::optional<TreeEntry>> start_entries;
    // The folders the writes make, which that commit does not hold.
    std::set<std::string> new_folders;
};

// What a plan reads.
struct PlanContext {
    const git::GitGateway& gateway;
    const git::ContainerDocuments& documents;
    // The user's repository, where git runs (scrubbed from messages).
    const std::filesystem::path& repository;
    // The branch written, as messages name it.
    std::string_view branch;
    // Where git's view of the branch is read.
    PlacesSource places;
    // The files of the commit the deploy builds on, read from git's objects; none for a repository's first commit.
    const git::GitContentReader* start_files;
};

// "not a regular file" naming the path's last component.
git::GitError not_a_regular_file_refusal(std::string_view relative);

std::expected<Plan, git::GitError> plan_deploy(const PlanContext& context,
                                               const std::vector<domain::ComponentDifference>& rows,
                                               const FlsDocuments& fls_documents);

// Why a row fails: of its result and the path of it that fails it.
using RowReason = std::function<std::string(const domain::ComponentDeploymentResult&, const std::string&)>;

// Rows of a plan that fail after the plan decided them, by the index of their result in the plan, each with why,
// and the paths they rest on: nothing of such a row is written or staged. Every such failure is decided here; a row
// fails once, for the first reason found.
class FailedRows {
public:
    // Fails each row of `plan` that goes ahead (it succeeded in the plan, and failed neither here nor in `earlier`)
    // and rests on one of `paths`, with `reason` of its result and the first such path in the row's order.
    void fail_resting_on(const Plan& plan, const std::set<std::string>& paths, const RowReason& reason,
                         const FailedRows* earlier = nullptr);
    // Fails the row whose result is `row` in the plan with `why`, a reason that no one path of it gives.
    void fail(const Plan& plan, std::size_t row, std::string why);

    bool failed(std::size_t row) const { return why_.contains(row); }
    // Whether a failed row rests on `path`.
    bool holds(const std::string& path) const { return paths_.contains(path); }
    const std::map<std::size_t, std::string>& why() const { return why_; }
    const std::set<std::string>& paths() const { return paths_; }
    bool empty() const { return why_.empty(); }

private:
    std::map<std::size_t, std::string> why_;
    std::set<std::string> paths_;
};

// The first of `paths` that no row of the plan rests on (a permission document, the project file).
std::optional<std::string> of_no_row(const Plan& plan, const std::set<std::string>& paths);

// The results, each row of `failed` failed with its reason.
std::vector<domain::ComponentDeploymentResult> results_with(std::vector<domain::ComponentDeploymentResult> results,
                                                            const FailedRows& failed);

// The actions but those of the rows of `failed`, which go no further.
std::vector<Action> actions_without(std::vector<Action> actions, const FailedRows& failed);

}  // namespace ambrel::deployment::git_deploy
