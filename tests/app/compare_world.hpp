/*
 * Answers the ports of the compare code from plain public fields, so a test can run a whole
 * compare without an org or a repository. The constructor installs one lambda per scripted port
 * call; each reads the fields when it is called, so changes made after construction still count.
 * An org side goes through the retrieval and then the folder-based component reading, while a git
 * side gets its components from the nested sources object. Both ways share one workspace and one
 * ordered log, which a test reads back after the compare.
 */
#pragma once

// A compare world over the recording fakes: two listed orgs ("src" and "tgt"), a target object
// listing, a real private workspace that the first retrieve hands out, in-memory source and target
// components served by `component_reading` for an org side and by the git port's compared sources for a
// git side (what `git_report` says each git side left out, and the names `identical` on both sides, whose
// components the kept sources give from the source map), a plain comparison (added when the target lacks
// the name, updated when the documents differ, unchanged otherwise) and a log of every port call in order.
// Tests change the scripts, the reports and the component maps before they compare.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/application_service.hpp"
#include "app/compare/compare_roads.hpp"
#include "app/dependencies/object_additions.hpp"
#include "app_test_rows.hpp"
#include "support/doubles.hpp"
#include "support/fake_ports.hpp"

namespace ambrel::app_tests {

inline constexpr const char* kSourceUser = "src@example.com";
inline constexpr const char* kTargetUser = "tgt@example.com";

// The kind is Sandbox unless given, so a test about another kind of org has to pass it.
inline endpoint::OrgAlias listed_org(std::string alias, std::string username, std::string org_id,
                                     endpoint::OrgKind kind = endpoint::OrgKind::Sandbox) {
    endpoint::OrgAlias org;
    org.alias = std::move(alias);
    org.username = std::move(username);
    org.org_id = std::move(org_id);
    org.kind = kind;
    return org;
}

// The default document is the same for each call, so one name put on both sides compares as
// unchanged until a test gives one of them another document.
inline domain::MetadataComponent component(MetadataType type, std::string name, std::string document = "<doc/>") {
    domain::MetadataComponent result;
    result.key = ComponentKey{type, std::move(name)};
    result.document = std::move(document);
    return result;
}

// The scripted answers capture this, so the world must outlive any service or roads still calling
// its ports. The mutex member makes it impossible to copy or move, which keeps that pointer right.
class CompareWorld {
public:
    using Components = std::map<MetadataType, std::vector<domain::MetadataComponent>>;
    using Names = std::map<MetadataType, std::set<std::string, std::less<>>>;

    testing::RecordingPorts ports;
    WorkspaceFixture fixture;
    std::vector<endpoint::OrgAlias> orgs{listed_org("src", kSourceUser, "00DSRC"),
                                         listed_org("tgt", kTargetUser, "00DTGT")};
    std::vector<std::string> target_objects{"Account", "Widget__c"};
    // A type with no entry here reads as an empty list, not as a failure.
    Components source;
    Components target;
    // What each git side left out (false: the source).
    std::function<app::ports::GitMaterialization(bool target_side)> git_report = [](bool) {
        return app::ports::GitMaterialization{};
    };
    // A name listed here is left out when either git side's components are read. With source
    // classes A and B and A listed, the source read gives just B, and A can still be had through
    // unread_sources.
    Names identical;
    // The failure of reading a git side's components, when set.
    std::optional<app::WorkflowFailure> git_reading_failure;

    CompareWorld() {
        auto& core = ports.core->script;
        core.org_alias_listing.answer_with([this](const domain::CancellationToken&) {
            log("org_alias_listing");
            return app::ports::PortResult<std::vector<endpoint::OrgAlias>>(orgs);
        });
        core.object_listing.answer_with(
            [this](const std::string&, const std::string&, const domain::CancellationToken&) {
                log("object_listing");
                std::vector<cli::catalogs::SalesforceObject> listed;
                for (const std::string& name : target_objects) listed.push_back({name, name, {}});
                return app::ports::PortResult<std::vector<cli::catalogs::SalesforceObject>>(listed);
            });
        // Writes no files: the answer is the fixture's workspace for both scopes, and the
        // components come later from the maps.
        core.metadata_retrieval.answer_with(
            [this](const std::string&, const std::string&, const app::compare::CompareSelection& selection,
                   const std::set<std::string>& objects, const app::compare::RetrieveContinuation*,
                   metadata::retrieve::RetrieveScope scope, const std::string&, const domain::CancellationToken&) {
                log(scope == metadata::retrieve::RetrieveScope::Source ? "retrieve source" : "retrieve target");
                app::compare::RetrievedWorkspace retrieved{fixture.workspace(), {}};
                // Missing objects are worked out for the target scope alone, from the selection
                // and the object names the caller passed in; a source retrieve leaves them empty.
                if (scope == metadata::retrieve::RetrieveScope::Target) {
                    retrieved.missing_objects = app::dependencies::missing_object_members(selection, objects);
                }
                return app::ports::PortResult<app::compare::RetrievedWorkspace>(retrieved);
            });
        core.component_reading.answer_with([this](MetadataType type, const std::filesystem::path& folder) {
            // The port is given just a folder, so the side is told by its path. Any folder other
            // than the source one counts as the target.
            const bool from_source = folder == source_folder();
            log(std::string("read ") + (from_source ? "source " : "target ") + std::string(type.wire_id()));
            const Components& side = from_source ? source : target;
            const auto found = side.find(type);
            return app::ports::PortResult<std::vector<domain::MetadataComponent>>(
                found == side.end() ? std::vector<domain::MetadataComponent>{} : found->second);
        });
        core.component_comparison.answer_with(
            [this](const metadata_types::TypeDescriptor&, const std::vector<domain::MetadataComponent>& from,
                   const std::vector<domain::MetadataComponent>& to, const std::set<std::string>&) {
                log("compare");
                std::vector<ComponentDifference> rows;
                // Walks the source side only, so a component that exists just in the target gives
                // no row.
                for (const domain::MetadataComponent& item : from) {
                    ComponentDifference difference;
                    difference.source = item;
                    difference.deployable = true;
                    // Add stands unless a target component has the same key. Source A with "<x/>"
                    // against target A with "<doc/>" becomes Update, equal documents become
                    // NoChange, and no A in the target leaves Add.
                    difference.change = ChangeKind::Add;
                    for (const domain::MetadataComponent& other : to) {
                        if (other.key != item.key) continue;
                        difference.change = other.document == item.document ? ChangeKind::NoChange : ChangeKind::Update;
                    }
                    rows.push_back(std::move(difference));
                }
                return rows;
            });
        // Answers with an empty graph, so a compare finds no dependencies unless the test scripts
        // this call anew.
        core.dependency_discovery.answer_with(
            [this](const std::string&, const std::vector<ComponentKey>&, const domain::CancellationToken&) {
                log("discovery");
                return app::ports::PortResult<app::ports::DependencyDiscovery>(dependency::DependencyGraph{});
            });
        ports.git->script.git_compare_reading.answer_with(
            [this](const endpoint::DeployEndpoint& from, const endpoint::DeployEndpoint& to,
                   const app::compare::CompareSelection&, const std::set<MetadataType>&,
                   const std::array<std::filesystem::path, 2>&, const std::optional<std::filesystem::path>&,
                   const domain::CancellationToken&) {
                log("read git sides");
                app::ports::GitCompareReading reading;
                // The report is asked for git sides alone; an org side keeps the default one.
                if (from.is_git()) reading.source = git_report(false);
                if (to.is_git()) reading.target = git_report(true);
                reading.sources = std::make_unique<Sources>(*this, from.is_git(), to.is_git());
                return app::ports::PortResult<app::ports::GitCompareReading>(std::move(reading));
            });
        // Hands out the same workspace as the retrieval does, so workspace_removed() holds for
        // either way of getting one.
        ports.git->script.workspace_creation.answer_with([this] {
            log("workspace_creation");
            return app::ports::PortResult<std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace>>(
                fixture.workspace());
        });
    }

    // Each call builds a new service over the same ports, so the calls of several services end up
    // in one log.
    app::QuillaryApplicationService service() const {
        return app::QuillaryApplicationService::with_git_and_layouts(ports.core, ports.git, ports.target_layout_reading,
                                                                     ports.permission_set_name_listing, ports.schema,
                                                                     ports.bundle);
    }
    // The compare roads over this world's ports.
    app::compare::CompareRoads roads() const { return app::compare::CompareRoads(service()); }

    // Must be built just as the compare code builds it: component_reading matches on this path,
    // and a mismatch would serve target components for the source.
    std::filesystem::path source_folder() const {
        return fixture.workspace()->source_project() / app::compare::kProjectMetadataFolder;
    }
    std::filesystem::path target_folder() const {
        return fixture.workspace()->target_project() / app::compare::kProjectMetadataFolder;
    }
    bool workspace_removed() const { return fixture.workspace()->is_closed(); }

    // The lock covers the log alone. The maps and reports are read without it, so a test should
    // finish changing them before it starts a compare.
    void log(std::string entry) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so the caller can walk it while more calls are logged.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // The components of the world's maps as the git port reads them.
    class Sources final : public app::ports::ComparedSources, public app::ports::KeptSources {
    public:
        // The flags are stored source first, the order that holds() indexes by.
        Sources(CompareWorld& world, bool source_git, bool target_git) : world_(world), git_{source_git, target_git} {}
        bool holds(app::ports::CompareSide side) const override {
            return git_[side == app::ports::CompareSide::Source ? 0 : 1];
        }
        app::ports::PortResult<std::vector<domain::MetadataComponent>> components(
            MetadataType type, app::ports::CompareSide side) const override {
            const bool from_source = side == app::ports::CompareSide::Source;
            // Logged before the failure check, so a read that fails still shows up in the calls.
            world_.log(std::string("read ") + (from_source ? "source " : "target ") + std::string(type.wire_id()));
            // The failure applies to both sides and to each type, as neither is looked at here.
            if (world_.git_reading_failure) return std::unexpected(*world_.git_reading_failure);
            std::vector<domain::MetadataComponent> found;
            const Components& components = from_source ? world_.source : world_.target;
            if (const auto listed = components.find(type); listed != components.end()) {
                for (const domain::MetadataComponent& component : listed->second) {
                    if (!identical(type).contains(component.key.name)) found.push_back(component);
                }
            }
            return found;
        }
        const std::set<std::string, std::less<>>& identical(MetadataType type) const override {
            // The result is a reference, so the empty answer has to be static to outlive the call.
            static const std::set<std::string, std::less<>> kNone;
            const auto found = world_.identical.find(type);
            return found == world_.identical.end() ? kNone : found->second;
        }
        // Makes a new object, so the kept sources do not depend on the life of this one; both
        // still refer to the world.
        std::shared_ptr<const app::ports::KeptSources> keep() override {
            return std::make_shared<const Sources>(world_, git_[0], git_[1]);
        }
        // Reads the source map whichever sides are git, and does not filter out identical names,
        // since those are the ones components() held back. Results follow the order of the
        // requested keys, and a key that is not in the map is logged but adds nothing.
        app::ports::PortResult<app::ports::UnreadSources> unread_sources(
            const app::ports::UnreadRows& rows, const domain::CancellationToken&) const override {
            app::ports::UnreadSources read;
            for (const ComponentKey& key : rows.keys) {
                world_.log("read unread " + key.name);
                const auto listed = world_.source.find(key.metadata_type);
                if (listed == world_.source.end()) continue;
                for (const domain::MetadataComponent& component : listed->second) {
                    if (component.key == key) read.components.push_back(component);
                }
            }
            return read;
        }
        // Reports success without writing, so a test must not expect files on disk from it.
        app::ports::PortResult<void> write_sources(std::span<const ComponentKey>,
                                                   const domain::CancellationToken&) const override {
            return {};
        }
        // Null for both sides: the components live in memory, with no project files behind them.
        std::shared_ptr<const component_source::ProjectFiles> files(app::ports::CompareSide) const override {
            return nullptr;
        }

    private:
        CompareWorld& world_;
        bool git_[2];
    };

    // Mutable so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The two aliases must match entries in the world's org listing, so a test that replaces orgs
// should keep "src" and "tgt" or call the service itself.
inline app::SessionResult compare_orgs(
    const app::QuillaryApplicationService& service, const app::compare::CompareSelection& selection,
    const domain::CancellationToken& token,
    metadata_types::LayoutComparisonMode mode = metadata_types::LayoutComparisonMode::Whole) {
    return service.compare_endpoints(org_endpoint("src"), org_endpoint("tgt"), selection, mode, token);
}

// A selection of one class, A.
inline const app::compare::CompareSelection kOneClass{{metadata_types::MetadataType::ApexClass, {"A"}}};

}  // namespace ambrel::app_tests
