#include "deployment/git_deploy/planner.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/plan_parts.hpp"
#include "git/submodules.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;

constexpr std::string_view kGitignoreName = ".gitignore";
constexpr std::string_view kAttributesName = ".gitattributes";

// What the plan looked at besides its destinations, and what the commit it builds on holds where it writes.
void add_what_was_looked_at(const TargetView& target, Plan& plan) {
    plan.package_directories = target.package_directories();
    plan.places = target.places().asked();
    plan.places.insert(target.rule_files().begin(), target.rule_files().end());
    // The staging takes each file in through the attributes of every folder on its way: the compare of the
    // checked-out branch read them too.
    for (const std::string& path : plan.staged) {
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (!plan.attribute_files.insert(joined_path(path.substr(0, slash), kAttributesName)).second) break;
        }
    }
    if (!plan.staged.empty()) plan.attribute_files.insert(std::string(kAttributesName));
    for (const std::string& file : plan.attribute_files) plan.places.insert(Place{file, false});
    plan.components = target.places().asked_components();
    plan.ignore = target.ignore();
    for (const Action& action : plan.actions) {
        const auto* write = std::get_if<WriteFile>(&action);
        if (write == nullptr) continue;
        if (auto entry = target.places().committed_entry(write->path))
            plan.start_entries[write->path] = std::move(*entry);
    }
}

// A row that would write or remove a file in a submodule of the branch (at or below a gitlink of the commit the
// deploy builds on) fails, nothing of it written: that file is another repository's, and git refuses it. Below a
// folder the places listed, their listing of the commit tells where it holds gitlinks, and the plan's reading of
// the package directories where those lie; git is asked about the other folders listed (and so about the folders
// above them) and about the paths below none, each name once: a pathspec per written path would make git match
// every entry of a large folder against every one of them.
std::expected<void, GitError> hold_back_submodules(const PlanContext& context, const TargetView& target, Plan& plan) {
    const TargetPlaces& places = target.places();
    if (plan.staged.empty() || !context.places.commit) return {};
    std::set<std::string> asked;
    std::map<std::string, std::string> listed_folder;
    std::map<std::string, git::Gitlink> below_listed;
    // The gitlinks at or above the folders listed, and at or above the paths below none.
    std::map<std::string, git::Gitlink, std::less<>> gitlinks;
    for (const std::string& path : plan.staged) {
        auto folder = places.listed_folder_of(path);
        if (!folder) {
            asked.insert(path);
            continue;
        }
        if (auto gitlink = places.gitlink_below(*folder, path)) below_listed.emplace(path, std::move(*gitlink));
        // The plan read already where each package directory lies; another spelling of one is asked about.
        if (auto known = target.directory_submodule(*folder)) {
            if (*known) gitlinks.emplace(*folder, std::move(**known));
        } else {
            asked.insert(*folder);
        }
        listed_folder.emplace(path, std::move(*folder));
    }
    if (!asked.empty()) {
        const std::vector<std::string> names(asked.begin(), asked.end());
        auto more =
            git::submodules::gitlinks_on_the_way(context.gateway, context.repository, context.places.commit, names);
        if (!more) return std::unexpected(more.error());
        gitlinks.merge(*more);
    }
    std::map<std::string, git::Gitlink> found;
    for (const std::string& path : plan.staged) {
        const auto folder = listed_folder.find(path);
        // The outermost gitlink: one at or above the folder listed, else one below it.
        if (auto outer = gitlinks.find(folder == listed_folder.end() ? path : folder->second);
            outer != gitlinks.end()) {
            found.emplace(path, outer->second);
        } else if (auto inner = below_listed.find(path); inner != below_listed.end()) {
            found.emplace(path, inner->second);
        }
    }
    if (found.empty()) return {};
    std::set<std::string> held;
    for (const auto& [path, gitlink] : found) held.insert(path);
    hold_back(plan, held, [&](const domain::ComponentDeploymentResult& result, const std::string& path) {
        return fmt::format(fmt::runtime(kInSubmoduleSentence), result.key.metadata_type.wire_id(),
                           shown(result.key.name), shown(path), shown(found.at(path).path), shown(context.branch));
    });
    return {};
}

}  // namespace

std::expected<void, GitError> PlanBuilder::write(std::string path, std::string content, Origin origin) {
    if (auto checked = check_destination(context_.file_system, context_.target_folders, path); !checked) {
        return std::unexpected(checked.error());
    }
    const std::size_t slash = path.rfind('/');
    if (std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1) == kGitignoreName) {
        plan_.writes_gitignore = true;
    }
    plan_.staged.insert(path);
    row_paths_.push_back(path);
    plan_.actions.emplace_back(WriteFile{std::move(path), std::move(content), origin});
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
    add_what_was_looked_at(*target, plan.plan());
    return std::move(plan.plan());
}

void hold_back(
    Plan& plan, const std::set<std::string>& paths,
    const std::function<std::string(const domain::ComponentDeploymentResult&, const std::string&)>& message) {
    std::set<std::string> held;
    for (const auto& [index, rests_on] : plan.result_paths) {
        domain::ComponentDeploymentResult& result = plan.results.at(index);
        if (result.status != domain::ComponentDeploymentStatus::Succeeded) continue;
        const auto path = std::ranges::find_if(rests_on, [&](const std::string& one) { return paths.contains(one); });
        if (path == rests_on.end()) continue;
        result.status = domain::ComponentDeploymentStatus::Failed;
        result.message = message(result, *path);
        held.insert(rests_on.begin(), rests_on.end());
    }
    std::erase_if(plan.actions, [&](const Action& action) {
        return held.contains(std::visit([](const auto& one) -> const std::string& { return one.path; }, action));
    });
    for (const std::string& path : held) plan.staged.erase(path);
}

}  // namespace ambrel::deployment::git_deploy
