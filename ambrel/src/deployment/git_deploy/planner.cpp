#include "deployment/git_deploy/planner.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/plan_parts.hpp"
#include "git/submodules.hpp"
#include "git/tree_walk.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kGitignoreName = ".gitignore";
constexpr std::string_view kAttributesName = ".gitattributes";

// What the plan looked at besides its destinations, and what the commit it builds on holds where it writes. The
// places asked about move into the plan: the target is asked nothing more.
void add_what_was_looked_at(TargetView& target, Plan& plan) {
    plan.package_directories = target.package_directories();
    auto [asked, components] = target.places().take_asked();
    plan.places = std::move(asked);
    plan.places.insert(target.rule_files().begin(), target.rule_files().end());
    // The private index takes each file in through the attributes of every folder on its way: the compare of the
    // checked-out branch read them too.
    for (const std::string& path : plan.staged) {
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (!plan.attribute_files.insert(joined_path(path.substr(0, slash), kAttributesName)).second) break;
        }
    }
    if (!plan.staged.empty()) plan.attribute_files.insert(std::string(kAttributesName));
    for (const std::string& file : plan.attribute_files) plan.places.insert(Place{file, false});
    plan.components = std::move(components);
    plan.ignore = target.ignore();
    for (const Action& action : plan.actions) {
        const auto* write = std::get_if<WriteFile>(&action);
        if (write == nullptr) continue;
        auto entry = target.places().committed_entry(write->path);
        if (entry) plan.start_entries[write->path] = *entry;
        if (entry && *entry) continue;
        // The folders a new file needs that the commit does not hold.
        for (std::string_view folder = write->path; folder.find('/') != std::string_view::npos;) {
            folder = folder.substr(0, folder.rfind('/'));
            if (plan.new_folders.contains(std::string(folder)) || target.places().committed_below(folder)) break;
            plan.new_folders.emplace(folder);
        }
    }
}

// What the commit holds at a path the plan writes must be a file or nothing: a folder there is refused, and so is
// a file where a folder of the path must be, as a checkout of it would fail there.
std::expected<void, GitError> check_destinations(const TargetView& target, const Plan& plan) {
    for (const Action& action : plan.actions) {
        const auto* write = std::get_if<WriteFile>(&action);
        if (write == nullptr) continue;
        const std::string& path = write->path;
        const std::size_t slash = path.rfind('/');
        if (std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1).empty()) {
            return std::unexpected(GitError(GitError::Kind::UnsafePath, std::string(git::kUnsafePathSentence)));
        }
        const auto way = target.places().way(path);
        if (target.places().committed_below(path) || (way && way->kind == git::WayKind::Folder)) {
            return std::unexpected(not_a_regular_file_refusal(path));
        }
        if (!way) continue;
        if (way->kind == git::WayKind::Link) {
            if (way->at == path) return std::unexpected(not_a_regular_file_refusal(path));
            return std::unexpected(GitError::link_on_the_way(way->at, path));
        }
        if (way->kind == git::WayKind::File && way->at != path) return std::unexpected(GitError::unsafe_path_at(path));
    }
    return {};
}

// A row that would write or remove a file in a submodule of the branch (at or below a gitlink of the commit the
// deploy builds on) fails, nothing of it written: that file is another repository's, and git refuses it. The
// places' reading of the commit resolves each staged path entry by entry; the way to a path it never reached
// (one outside every package directory) is asked of git, every folder on it named once in one run.
std::expected<void, GitError> hold_back_submodules(const PlanContext& context, const TargetView& target, Plan& plan) {
    const TargetPlaces& places = target.places();
    if (plan.staged.empty() || !context.places.commit) return {};
    std::map<std::string, git::Gitlink> found;
    std::vector<std::string> unknown;
    for (const std::string& path : plan.staged) {
        const auto way = places.way(path);
        if (!way) {
            unknown.push_back(path);
        } else if (way->kind == git::WayKind::Gitlink) {
            found.emplace(path, git::Gitlink{way->at, way->id, {}});
        }
    }
    if (!unknown.empty()) {
        git::TreeWalk asked;
        if (auto read =
                git::read_way(context.gateway, context.repository, context.places.commit, git::ways_to(unknown), asked);
            !read) {
            return std::unexpected(read.error());
        }
        for (const std::string& path : unknown) {
            const auto way = asked.resolve(path);
            if (way && way->kind == git::WayKind::Gitlink) found.emplace(path, git::Gitlink{way->at, way->id, {}});
        }
    }
    if (found.empty()) return {};
    std::set<std::string> paths;
    for (const auto& [path, gitlink] : found) paths.insert(path);
    FailedRows held;
    held.fail_resting_on(plan, paths, [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
        return fmt::format(fmt::runtime(kInSubmoduleSentence), result.key.metadata_type.wire_id(),
                           shown(result.key.name), shown(path), shown(found.at(path).path), shown(context.branch));
    });
    // The plan's own decision: the rows fail in it, and nothing of them is written.
    if (held.empty()) return {};
    plan.results = results_with(std::move(plan.results), held);
    plan.actions = actions_without(std::move(plan.actions), held);
    for (const std::string& path : held.paths()) plan.staged.erase(path);
    return {};
}

}  // namespace

std::expected<void, GitError> PlanBuilder::write(std::string path, FileText content, Origin origin,
                                                 std::string received) {
    const std::size_t slash = path.rfind('/');
    if (std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1) == kGitignoreName) {
        plan_.writes_gitignore = true;
    }
    plan_.staged.insert(path);
    row_paths_.push_back(path);
    plan_.actions.emplace_back(WriteFile{std::move(path), std::move(content), origin, std::move(received)});
    return {};
}

void PlanBuilder::remove(std::string staged, std::string path) {
    plan_.staged.insert(staged);
    row_paths_.push_back(std::move(staged));
    plan_.actions.emplace_back(RemoveFile{std::move(path)});
}

void PlanBuilder::succeed(const domain::ComponentKey& key, domain::ChangeKind change) {
    plan_.result_paths[plan_.results.size()] = std::exchange(row_paths_, {});
    plan_.results.push_back(
        domain::ComponentDeploymentResult{key, {}, change, domain::ComponentDeploymentStatus::Succeeded});
}

void PlanBuilder::succeed_in(const domain::ComponentKey& key, domain::ChangeKind change, const std::string& document) {
    plan_.result_paths[plan_.results.size()] = {document};
    plan_.results.push_back(
        domain::ComponentDeploymentResult{key, {}, change, domain::ComponentDeploymentStatus::Succeeded});
}

void PlanBuilder::fail(const domain::ComponentKey& key, domain::ChangeKind change, std::string message) {
    plan_.results.push_back(
        domain::ComponentDeploymentResult{key, std::move(message), change, domain::ComponentDeploymentStatus::Failed});
}

std::expected<Plan, GitError> plan_deploy(const PlanContext& context,
                                          const std::vector<domain::ComponentDifference>& rows,
                                          const FlsDocuments& fls_documents) {
    PlanBuilder plan(context);
    auto target = TargetView::read(context, plan);
    if (!target) return std::unexpected(target.error());
    const Twins twins = find_twins(rows, fls_documents);
    ContainerWrites containers;
    for (const domain::ComponentDifference& row : rows) {
        if (auto planned = plan_row(context, *target, twins, row, plan, containers); !planned) {
            return std::unexpected(planned.error());
        }
    }
    if (auto planned = plan_containers(context, *target, containers, plan); !planned) {
        return std::unexpected(planned.error());
    }
    if (auto planned = plan_permissions(*target, twins, fls_documents, plan); !planned) {
        return std::unexpected(planned.error());
    }
    if (auto held = hold_back_submodules(context, *target, plan.plan()); !held) {
        return std::unexpected(held.error());
    }
    if (auto checked = check_destinations(*target, plan.plan()); !checked) return std::unexpected(checked.error());
    add_what_was_looked_at(*target, plan.plan());
    return std::move(plan.plan());
}

GitError not_a_regular_file_refusal(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    if (name.empty()) return {GitError::Kind::UnsafePath, std::string(git::kUnsafePathSentence)};
    return GitError::not_a_regular_file(name);
}

void FailedRows::fail_resting_on(const Plan& plan, const std::set<std::string>& paths, const RowReason& reason,
                                 const FailedRows* earlier) {
    for (const auto& [index, rests_on] : plan.result_paths) {
        const domain::ComponentDeploymentResult& result = plan.results.at(index);
        if (result.status != domain::ComponentDeploymentStatus::Succeeded || failed(index) ||
            (earlier != nullptr && earlier->failed(index))) {
            continue;
        }
        const auto path = std::ranges::find_if(rests_on, [&](const std::string& one) { return paths.contains(one); });
        if (path == rests_on.end()) continue;
        why_.emplace(index, reason(result, *path));
        paths_.insert(rests_on.begin(), rests_on.end());
    }
}

void FailedRows::fail(const Plan& plan, std::size_t row, std::string why) {
    why_.emplace(row, std::move(why));
    if (const auto rests_on = plan.result_paths.find(row); rests_on != plan.result_paths.end()) {
        paths_.insert(rests_on->second.begin(), rests_on->second.end());
    }
}

std::optional<std::string> of_no_row(const Plan& plan, const std::set<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    std::set<std::string> of_rows;
    for (const auto& [index, rests_on] : plan.result_paths) of_rows.insert(rests_on.begin(), rests_on.end());
    for (const std::string& path : paths) {
        if (!of_rows.contains(path)) return path;
    }
    return std::nullopt;
}

std::vector<domain::ComponentDeploymentResult> results_with(std::vector<domain::ComponentDeploymentResult> results,
                                                            const FailedRows& failed) {
    for (const auto& [index, why] : failed.why()) {
        results.at(index).status = domain::ComponentDeploymentStatus::Failed;
        results.at(index).message = why;
    }
    return results;
}

std::vector<Action> actions_without(std::vector<Action> actions, const FailedRows& failed) {
    std::erase_if(actions, [&](const Action& action) {
        return failed.holds(std::visit([](const auto& one) -> const std::string& { return one.path; }, action));
    });
    return actions;
}

}  // namespace ambrel::deployment::git_deploy
