#pragma once

// The parts of a deploy's plan (planner.hpp), each a decision of its own over what the one before gave:
// - `TargetView` reads the target once: its project file (the package directories, the deploy's own, or the
//   default project file a branch without one gets), where git keeps its components (places.hpp) and the
//   .forceignore rules of its package directories; and it says where a new file goes.
// - `plan_row` decides where each row's files go, or why the row fails, and which files of a bundle the target
//   keeps that the new bundle lacks; a member of a container document is set aside for the documents.
// - `plan_containers` decides each container document the rows change (merged into the one that holds each
//   member, or a new one), and `plan_permissions` where each permission document goes.
// - `PlanBuilder` records what they decide: the files written and removed, each row's result, and the paths it
//   rests on.
// Internal to git_deploy; one deploy's thread.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deployment/git_deploy/places.hpp"
#include "deployment/git_deploy/planner.hpp"
#include "deployment/git_deploy/spellings.hpp"
#include "domain/deployment.hpp"
#include "domain/difference.hpp"
#include "git/container_documents.hpp"
#include "git/force_ignore.hpp"
#include "git/git_error.hpp"
#include "git/submodules.hpp"

namespace ambrel::deployment::git_deploy {

// Two parts of a repository path joined with "/".
inline std::string joined_path(std::string_view a, std::string_view b) {
    std::string path(a);
    path += '/';
    path += b;
    return path;
}

// The plan as its parts decide it.
class PlanBuilder {
public:
    explicit PlanBuilder(const PlanContext& context) : context_(context) {}

    // A file the plan writes, for the row being planned; `received`, of a component's file, is where the compare
    // received it from the source.
    std::expected<void, git::GitError> write(std::string path, FileText content, Origin origin = Origin::Source,
                                             std::string received = {});
    // A file of the target the plan removes, for the row being planned: `staged` as git names it, `path` as
    // the branch's tree holds it.
    void remove(std::string staged, std::string path);

    // A new row begins: it rests on the paths written and removed from here on.
    void begin_row() { row_paths_.clear(); }
    // The row being planned succeeds, resting on its paths.
    void succeed(const domain::ComponentKey& key, domain::ChangeKind change);
    // A member of a container document succeeds, resting on the document at `document`.
    void succeed_in(const domain::ComponentKey& key, domain::ChangeKind change, const std::string& document);
    // A row (or member, or permission document) fails with `message`; nothing of it is written.
    void fail(const domain::ComponentKey& key, domain::ChangeKind change, std::string message);
    void fail(domain::ComponentDeploymentResult result) { plan_.results.push_back(std::move(result)); }

    Plan& plan() { return plan_; }

private:
    const PlanContext& context_;
    Plan plan_;
    // The paths the row being planned writes or removes so far.
    std::vector<std::string> row_paths_;
};

// What the target holds, read once for the plan, and where a new file goes.
class TargetView {
public:
    // The project file of the write target (sfdx-project.json, or the default one, which `plan` then writes),
    // where git keeps what below its package directories, and its .forceignore rules.
    static std::expected<TargetView, git::GitError> read(const PlanContext& context, PlanBuilder& plan);

    const std::vector<std::string>& package_directories() const { return prefixes_; }
    // Where the places were asked about, and the places a .forceignore may lie.
    const TargetPlaces& places() const { return places_; }
    TargetPlaces& places() { return places_; }
    const std::set<Place>& rule_files() const { return rule_files_; }
    const git::ForceIgnore& ignore() const { return ignore_; }
    Spellings spellings() const { return Spellings(places_, branch_); }

    // Whether the target's .forceignore excludes `path`: below a package directory it keeps under another
    // spelling, as that directory's rules judge it.
    bool rules_exclude(std::string_view path) const { return ignore_.denies(places_.project_spelled(path), verdicts_); }
    // `path` (a repository path) with its folders spelled as the target keeps them.
    std::string kept_file(std::string_view path) const;
    // main/default of the deploy's own package directory.
    std::string package_prefix() const;
    // Where a new component (its path below main/default) goes: below main/default of the deploy's own
    // package directory, in the folders the target keeps under another spelling of their names, as far as its
    // type's folder (a new class into "Classes/" rather than a second folder "classes/" beside it).
    std::string new_place(std::string_view component) const;
    // Where a new child of an object goes ("objects/{object}/..." below main/default): into the object folder
    // that holds the object's definition, else the first that holds anything of the object, else a new place;
    // in an object's folder, into the folders the target keeps there under another spelling.
    std::string new_object_child_location(std::string_view component) const;
    // A document's place: the first place where the target keeps it, else its new place. The bool says whether
    // it was found.
    std::pair<std::string, bool> shared_destination(std::string_view document_path) const;
    // Why nothing of the component `key` is written at `path` (a repository path): a symbolic link stands on
    // its way or there (kLinkedDestinationSentence, naming the link), or a gitlink does, so the path lies in a
    // submodule (kInSubmoduleSentence). None where the commit holds neither on the way.
    std::optional<std::string> blocked_way(const domain::ComponentKey& key, std::string_view path) const;
    // Why the component `key` (at `canonical`, its path below main/default), which the branch's own files do not
    // keep, is not written in a new place: a symbolic link may keep it (kLinkedDestinationSentence, naming the
    // link), or a submodule whose commit the repository does not hold may (kUnreadSubmoduleSentence); a new
    // place would be its second copy. None where neither may.
    std::optional<std::string> not_written(const domain::ComponentKey& key, std::string_view canonical) const;
    // Whether `component` (a path below main/default) lies in an object's folder ("objects/{object}/...") of an
    // object the target keeps a folder of.
    bool keeps_object_of(std::string_view component) const;

private:
    TargetView(const PlanContext& context) : branch_(context.branch) {}

    std::expected<void, git::GitError> read_places(const PlanContext& context);
    std::expected<void, git::GitError> read_force_ignore(const PlanContext& context);

    std::string branch_;
    std::string package_directory_;
    std::vector<std::string> prefixes_;
    TargetPlaces places_;
    git::ForceIgnore ignore_;
    // The folders `ignore_` has judged, so that the rows of one folder judge it once (the plan is one thread's).
    mutable git::ForceIgnore::FolderVerdicts verdicts_;
    std::set<Place> rule_files_;
};

// A container document the rows change: its members, by document path below main/default.
struct ContainerWrite {
    std::vector<git::IncomingContainerChild> children;
    std::vector<std::pair<domain::ComponentKey, domain::ChangeKind>> components;
    std::string container_type;
    // The rows of the document that failed before it was placed (a member another row spells in another
    // letter case), in row order.
    std::vector<domain::ComponentDeploymentResult> failed;
};
using ContainerWrites = std::map<std::string, ContainerWrite>;

// Plans one row: its files, where the target keeps the component or in its new place, or its failure; a member
// of a container document goes into `containers`.
std::expected<void, git::GitError> plan_row(const PlanContext& context, const TargetView& target, const Twins& twins,
                                            const domain::ComponentDifference& row, PlanBuilder& plan,
                                            ContainerWrites& containers);

// Plans each container document the rows change, and its members' results.
std::expected<void, git::GitError> plan_containers(const PlanContext& context, const TargetView& target,
                                                   ContainerWrites& containers, PlanBuilder& plan);

// Plans each permission document where the target keeps it, else (a permission set) in its new place.
std::expected<void, git::GitError> plan_permissions(const TargetView& target, const Twins& twins,
                                                    const FlsDocuments& fls_documents, PlanBuilder& plan);

// The result sentence of a component whose destination the target's .forceignore excludes.
std::string excluded_sentence(const domain::ComponentKey& key, std::string_view path);

}  // namespace ambrel::deployment::git_deploy
