// Session assembly of a compare between two orgs over 20,000 rows, through in-memory ports: every
// selected type is read from both sides (copies of prepared components, about 1 KB of document
// each), compared by a port that matches names through a hash index, run through the row policies,
// the record-row and model steps, the dependency graph (a discovered graph in which each Apex class
// requires the previous one, and fields of added objects), the blocked rows and requested-row
// retention, and made into a session. The reference is one pass copying the same 20,000 rows.
// Target: assembly costs no more than 5x the reference, and nothing in it grows quadratically with
// rows or edges.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/application_service.hpp"
#include "app/compare/compare_roads.hpp"
#include "domain/cancellation.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "platform_fs/files.hpp"

namespace {

namespace app = ambrel::app;
namespace ports = ambrel::app::ports;
using ambrel::domain::CancellationToken;
using ambrel::domain::ChangeKind;
using ambrel::domain::ComponentDifference;
using ambrel::domain::ComponentKey;
using ambrel::domain::MetadataComponent;
using ambrel::metadata_types::MetadataType;
using Components = std::vector<MetadataComponent>;

// The full compare is 20,000 rows: half Apex classes, 2,000 objects with three fields each, 2,000
// flows. Smaller runs scale every kind down alike, to show how the cost grows.
constexpr std::size_t kRows = 20'000;
// Together with one object per ten rows this makes fields 30% of the total: 10,000 classes, 2,000
// objects, 6,000 fields and 2,000 flows give 20,000. Changing it changes the real row count,
// because kRows is not derived from it.
constexpr std::size_t kFieldsPerObject = 3;
// A lower bound that document_of checks before it adds the closing tag, so finished documents are
// somewhat longer than this.
constexpr std::size_t kDocumentBytes = 1'000;

// The one answer of the stubbed ports: a failure instead of made-up data, so an unexpected call
// cannot pass for a real result. T appears only in the return type and cannot be deduced, so each
// caller has to name it.
template <class T>
ports::PortResult<T> not_here() {
    return std::unexpected(app::WorkflowFailure::operation("not used by assembly"));
}

// Repeats one label line until the size bound is reached, so documents differ by name and the same
// name gives the same text each time. For Class0 the 50-byte opening and 37 lines of 26 bytes make
// 1,012, and the closing tag brings it to 1,024.
std::string document_of(const std::string& name) {
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document>\n";
    while (document.size() < kDocumentBytes) document += "    <label>" + name + "</label>\n";
    return document + "</Document>\n";
}

// The document is built before the name is moved into the key; in the other order document_of
// would read a moved-from string.
MetadataComponent component(MetadataType type, std::string name) {
    MetadataComponent result;
    result.document = document_of(name);
    result.key = ComponentKey{type, std::move(name)};
    return result;
}

// The components of both orgs, by side and type, and what the user asked for.
struct World {
    // Holds each component of the world, while target holds a subset of the same names. Nothing
    // exists in the target alone.
    std::map<MetadataType, Components> source;
    std::map<MetadataType, Components> target;
    // The wide selection: it names all that the source holds, with fields selected through their
    // object.
    app::compare::CompareSelection working;
    // A subset of working, with only the odd classes, the fields and the flows, so that assembly
    // is handed rows nobody asked for as well.
    app::compare::CompareSelection requested;
    // Each key maps to the components it requires. It is prepared here and given straight to
    // build_session, so no discovery port has to run.
    ambrel::dependency::DependencyGraph discovered;
    // Counts source components only, and bytes likewise sums source documents only.
    std::size_t rows = 0;
    std::size_t bytes = 0;
};

// Scales each kind from the row count by integer division, so the total matches the argument when
// it is a multiple of ten: 5,000 gives 2,500 classes, 500 objects, 1,500 fields and 500 flows.
// Other values round down, and 19 gives just 14 rows.
World build_world(std::size_t rows) {
    const std::size_t classes = rows / 2;
    const std::size_t objects = rows / 10;
    const std::size_t flows = rows / 10;
    World world;
    for (std::size_t i = 0; i < classes; ++i) {
        const std::string name = "Class" + std::to_string(i);
        world.source[MetadataType::ApexClass].push_back(component(MetadataType::ApexClass, name));
        // Even classes exist in the target with an extra trailing comment and so compare as
        // Update; odd ones are missing there and compare as Add. At full size that is 5,000 of
        // each.
        if (i % 2 == 0) {
            MetadataComponent changed = component(MetadataType::ApexClass, name);
            changed.document += "<!-- target -->";
            world.target[MetadataType::ApexClass].push_back(std::move(changed));
        }
        world.working[MetadataType::ApexClass].insert(name);
        // Only odd classes are requested, yet each of them requires the even class before it.
        // Dependencies therefore lead from requested rows to unrequested ones all along the chain.
        if (i % 2 == 1) world.requested[MetadataType::ApexClass].insert(name);
        // Class0 has no predecessor, so 10,000 classes give 9,999 edges in a single chain. Its
        // length grows with the row count, which makes any step that rescans the chain for each
        // class show up in the timings.
        if (i > 0) {
            world.discovered.edges[ComponentKey{MetadataType::ApexClass, name}].insert(
                ComponentKey{MetadataType::ApexClass, "Class" + std::to_string(i - 1)});
        }
    }
    for (std::size_t i = 0; i < objects; ++i) {
        const std::string object = "Obj" + std::to_string(i) + "__c";
        // Objects and their fields go to the source only, so the comparison reports them all as
        // Add.
        world.source[MetadataType::CustomObject].push_back(component(MetadataType::CustomObject, object));
        world.working[MetadataType::CustomObject].insert(object);
        // Fields are selected by the name of their object, not by their own: the entry Obj0__c
        // stands for Obj0__c.F0__c, Obj0__c.F1__c and Obj0__c.F2__c.
        world.working[MetadataType::CustomField].insert(object);
        // The object itself is left out of requested, although it is in working and its fields are
        // requested.
        world.requested[MetadataType::CustomField].insert(object);
        for (std::size_t f = 0; f < kFieldsPerObject; ++f) {
            world.source[MetadataType::CustomField].push_back(
                component(MetadataType::CustomField, object + ".F" + std::to_string(f) + "__c"));
        }
    }
    for (std::size_t i = 0; i < flows; ++i) {
        const std::string name = "Flow" + std::to_string(i);
        world.source[MetadataType::Flow].push_back(component(MetadataType::Flow, name));
        // Both sides get the same text, so flows are the rows that compare as NoChange.
        world.target[MetadataType::Flow].push_back(component(MetadataType::Flow, name));
        world.working[MetadataType::Flow].insert(name);
        world.requested[MetadataType::Flow].insert(name);
    }
    // Has to run after the loops above have filled the source. The byte total is the basis for the
    // throughput of both benchmarks.
    for (const auto& [type, components] : world.source) {
        world.rows += components.size();
        for (const MetadataComponent& item : components) world.bytes += item.document.size();
    }
    return world;
}

// Answers component reading and comparison from the prepared world and hands diagnostic text back
// unchanged; the other calls return the not_here failure. Its methods only read the world, so
// iterations can share one instance without affecting each other.
class MemoryCorePorts final : public ports::CorePorts {
public:
    // Keeps a reference to the world and not a copy, so the world must outlive the ports. The
    // static map in world_fixture ensures that.
    MemoryCorePorts(const World& world, std::filesystem::path source_folder)
        : world_(world), source_folder_(std::move(source_folder)) {}

    ports::PortResult<std::vector<ambrel::endpoint::OrgAlias>> org_alias_listing(
        const CancellationToken&) const override {
        return not_here<std::vector<ambrel::endpoint::OrgAlias>>();
    }
    ports::PortResult<std::vector<ambrel::cli::catalogs::SalesforceObject>> object_listing(
        const std::string&, const std::string&, const CancellationToken&) const override {
        return not_here<std::vector<ambrel::cli::catalogs::SalesforceObject>>();
    }
    ports::PortResult<std::vector<ambrel::cli::catalogs::SalesforceObject>> metadata_listing(
        const std::string&, const std::string&, const CancellationToken&) const override {
        return not_here<std::vector<ambrel::cli::catalogs::SalesforceObject>>();
    }
    ports::PortResult<std::vector<ambrel::cli::catalogs::SalesforceObject>> apex_class_listing(
        const std::string&, const CancellationToken&) const override {
        return not_here<std::vector<ambrel::cli::catalogs::SalesforceObject>>();
    }
    // Not needed, because the benchmark passes the prepared graph to build_session itself.
    ports::PortResult<ports::DependencyDiscovery> dependency_discovery(const std::string&,
                                                                       const std::vector<ComponentKey>&,
                                                                       const CancellationToken&) const override {
        return not_here<ports::DependencyDiscovery>();
    }
    // Not needed either: the benchmark creates the workspace up front and passes it in as already
    // retrieved.
    ports::PortResult<app::compare::RetrievedWorkspace> metadata_retrieval(
        const std::string&, const std::string&, const app::compare::CompareSelection&, const std::set<std::string>&,
        const app::compare::RetrieveContinuation*, ambrel::metadata::retrieve::RetrieveScope, const std::string&,
        const CancellationToken&) const override {
        return not_here<app::compare::RetrievedWorkspace>();
    }
    // Tells the sides apart by comparing the folder with the source folder, and treats any other
    // path as the target. No file is read. The caller gets its own copy of the components, and
    // that copying is part of the measured time.
    ports::PortResult<Components> component_reading(MetadataType type,
                                                    const std::filesystem::path& folder) const override {
        const auto& side = folder == source_folder_ ? world_.source : world_.target;
        const auto found = side.find(type);
        // A type with no entry is an empty list and not an error. The target has no objects or
        // fields, so this happens in the full compare.
        return found == side.end() ? Components{} : found->second;
    }
    // Makes one row per source component, in source order, at about constant cost each thanks to
    // the index. A component found only in the target gets no row, which loses nothing here
    // because each target name also exists in the source.
    std::vector<ComponentDifference> component_comparison(const ambrel::metadata_types::TypeDescriptor&,
                                                          Components source, const Components& target,
                                                          const std::set<std::string>&) const override {
        // Keys and pointers refer into target, which must stay unchanged while the map is in use.
        // If a name occurred twice, emplace would keep the first.
        std::unordered_map<std::string_view, const MetadataComponent*> by_name;
        by_name.reserve(target.size());
        for (const MetadataComponent& item : target) by_name.emplace(item.key.name, &item);
        std::vector<ComponentDifference> rows;
        rows.reserve(source.size());
        for (const MetadataComponent& item : source) {
            ComponentDifference row;
            row.source = item;
            row.deployable = true;
            const auto found = by_name.find(item.key.name);
            // Class1 has no match and is an Add, Flow0 matches with equal text and is NoChange,
            // and Class0 matches with different text and is an Update. The missing case must be
            // tested first, since the second test dereferences the match.
            row.change = found == by_name.end()                     ? ChangeKind::Add
                         : found->second->document == item.document ? ChangeKind::NoChange
                                                                    : ChangeKind::Update;
            rows.push_back(std::move(row));
        }
        return rows;
    }
    ports::PortResult<ambrel::deployment::single_package::SinglePackageSummary> single_package_deployment(
        const std::vector<ComponentDifference>&, const ambrel::domain::SelectedPermissions&, ambrel::domain::FlsMode,
        const ports::ContainerSelection&, ambrel::domain::DeployMode,
        const std::optional<ambrel::domain::ApexTestConfig>&, const ambrel::endpoint::DeployEndpoint&,
        const std::string&, const std::string&, const CancellationToken&) const override {
        return not_here<ambrel::deployment::single_package::SinglePackageSummary>();
    }
    ports::PortResult<ambrel::cli::catalogs::OrganizationDescription> org_description(
        const std::string&, const CancellationToken&) const override {
        return not_here<ambrel::cli::catalogs::OrganizationDescription>();
    }
    ports::PortResult<ambrel::deployment::fls_synchronizer::FlsSyncOutcome> fls_synchronization(
        const ambrel::endpoint::DeployEndpoint&, const ambrel::endpoint::DeployEndpoint&,
        const ambrel::domain::SelectedPermissions&, ambrel::domain::FlsMode, const ports::ContainerSelection&,
        const CancellationToken&) const override {
        return not_here<ambrel::deployment::fls_synchronizer::FlsSyncOutcome>();
    }
    ports::PortResult<std::vector<ambrel::domain::FlsContainerChoice>> container_matching(
        const ambrel::endpoint::DeployEndpoint&, const ambrel::endpoint::DeployEndpoint&,
        const CancellationToken&) const override {
        return not_here<std::vector<ambrel::domain::FlsContainerChoice>>();
    }
    // Returns the text as it came, since the documents and names here are all generated by the
    // benchmark.
    std::string diagnostic_sanitizer(const std::string& text) const override { return text; }

private:
    // Borrowed, not owned: it must stay valid as long as the service holds these ports.
    const World& world_;
    std::filesystem::path source_folder_;
};

// The port groups that assembly never reaches.
class NoGit final : public ports::GitDependencies {
public:
    ports::PortResult<std::vector<ambrel::cli::catalogs::SalesforceObject>> git_component_listing(
        const ambrel::endpoint::DeployEndpoint&, const std::optional<ambrel::endpoint::DeployEndpoint>&, MetadataType,
        const CancellationToken&) const override {
        return not_here<std::vector<ambrel::cli::catalogs::SalesforceObject>>();
    }
    ports::PortResult<ports::GitCompareReading> git_compare_reading(const ambrel::endpoint::DeployEndpoint&,
                                                                    const ambrel::endpoint::DeployEndpoint&,
                                                                    const app::compare::CompareSelection&,
                                                                    const std::set<MetadataType>&,
                                                                    const std::array<std::filesystem::path, 2>&,
                                                                    const std::optional<std::filesystem::path>&,
                                                                    const CancellationToken&) const override {
        return not_here<ports::GitCompareReading>();
    }
    // The benchmark creates its workspace directly through MetadataWorkspace, before the timed
    // loop, so the service has no need to ask for one.
    ports::PortResult<std::shared_ptr<ambrel::metadata::retrieve::workspace::MetadataWorkspace>> workspace_creation()
        const override {
        return not_here<std::shared_ptr<ambrel::metadata::retrieve::workspace::MetadataWorkspace>>();
    }
    ports::PortResult<ambrel::deployment::git_deploy::GitDeploySummary> git_commit(
        const ambrel::endpoint::DeployEndpoint&, const std::vector<ComponentDifference>&,
        const ports::ContainerDocuments&, const std::string&, const std::optional<std::string>&,
        const ambrel::git::SourceFiles&, const CancellationToken&) const override {
        return not_here<ambrel::deployment::git_deploy::GitDeploySummary>();
    }
    ports::PortResult<ambrel::git::GitRepoInspection> repo_inspection(const std::filesystem::path&,
                                                                      const CancellationToken&) const override {
        return not_here<ambrel::git::GitRepoInspection>();
    }
    // A plain bool cannot carry the not_here failure, so this stub answers no.
    bool repo_init_check(const std::filesystem::path&, const CancellationToken&) const override { return false; }
    ports::PortResult<ambrel::git::GitRepoInspection> repo_initialization(const std::filesystem::path&,
                                                                          const CancellationToken&) const override {
        return not_here<ambrel::git::GitRepoInspection>();
    }
    ports::PortResult<std::vector<ports::FlsContainerFile>> git_container_listing(
        const ambrel::endpoint::DeployEndpoint&, const CancellationToken&) const override {
        return not_here<std::vector<ports::FlsContainerFile>>();
    }
    ports::PortResult<ports::ContainerDocuments> git_container_reading(const ambrel::endpoint::DeployEndpoint&,
                                                                       const std::vector<ports::ContainerKey>&,
                                                                       const CancellationToken&) const override {
        return not_here<ports::ContainerDocuments>();
    }
    ports::PortResult<ports::MergedContainers> container_document_merge(const ports::ContainerDocuments&,
                                                                        const ports::ContainerDocuments&,
                                                                        const ambrel::domain::SelectedPermissions&,
                                                                        ambrel::domain::FlsMode) const override {
        return not_here<ports::MergedContainers>();
    }
    ports::PortResult<ports::ContainerDocuments> container_document_reading(
        const ambrel::endpoint::DeployEndpoint&, const std::vector<ambrel::domain::FlsContainer>&,
        const std::set<ambrel::domain::PermissionSubject>&, const CancellationToken&) const override {
        return not_here<ports::ContainerDocuments>();
    }
    ports::PortResult<ports::GitTargetCheck> git_target_validation(const ambrel::endpoint::DeployEndpoint&,
                                                                   const CancellationToken&) const override {
        return not_here<ports::GitTargetCheck>();
    }
};

// Holds no state, like the stubs after it, so a default-constructed instance is enough to fill its
// place in the service.
class NoLayouts final : public ports::TargetLayoutReading {
public:
    ports::PortResult<std::map<std::string, std::string>> target_layout_reading(
        const ambrel::endpoint::DeployEndpoint&, const std::set<std::string>&, const std::string&,
        const CancellationToken&) const override {
        return not_here<std::map<std::string, std::string>>();
    }
};

class NoPermissionSets final : public ports::PermissionSetNameListing {
public:
    ports::PortResult<std::set<std::string>> permission_set_name_listing(const std::string&,
                                                                         const CancellationToken&) const override {
        return not_here<std::set<std::string>>();
    }
};

class NoSchema final : public ports::SchemaDependencies {
public:
    ports::PortResult<ambrel::cli::SchemaListing> object_field_listing(const std::string&, const std::set<std::string>&,
                                                                       const CancellationToken&) const override {
        return not_here<ambrel::cli::SchemaListing>();
    }
    ports::PortResult<ambrel::metadata::adaptation::user_permission_filter::UserPermissionCatalog>
    user_permission_listing(const std::string&, const CancellationToken&) const override {
        return not_here<ambrel::metadata::adaptation::user_permission_filter::UserPermissionCatalog>();
    }
    ports::PortResult<ambrel::cli::ExternalKeyListing> external_key_field_listing(
        const std::string&, const std::set<std::string>&, const CancellationToken&) const override {
        return not_here<ambrel::cli::ExternalKeyListing>();
    }
};

// The world holds only classes, objects, fields and flows, so there are no bundles or models to
// list, synthesize or transfer.
class NoBundles final : public ports::BundleDependencies {
public:
    using Listing = std::vector<ambrel::cli::catalogs::SalesforceObject>;
    ports::PortResult<Listing> product_bundle_listing(const std::string&, const CancellationToken&) const override {
        return not_here<Listing>();
    }
    ports::PortResult<Listing> constraint_model_listing(const std::string&, const CancellationToken&) const override {
        return not_here<Listing>();
    }
    ports::PortResult<app::RecordSynthesis> bundle_document_synthesis(const ports::RecordSynthesisRequest&,
                                                                      const CancellationToken&) const override {
        return not_here<app::RecordSynthesis>();
    }
    ports::PortResult<std::vector<ambrel::deployment::RecordRowOutcome>> product_bundle_transfer(
        const ambrel::data::bundles::transfer::RecordDeployRequest&, const CancellationToken&) const override {
        return not_here<std::vector<ambrel::deployment::RecordRowOutcome>>();
    }
    ports::PortResult<std::map<std::string, std::set<std::string>>> tagging_model_listing(
        const std::string&, const std::set<std::string>&, const CancellationToken&) const override {
        return not_here<std::map<std::string, std::set<std::string>>>();
    }
    ports::PortResult<std::vector<ambrel::deployment::ModelRowOutcome>> constraint_model_transfer(
        const ambrel::deployment::ModelDeployRequest&, const CancellationToken&) const override {
        return not_here<std::vector<ambrel::deployment::ModelRowOutcome>>();
    }
    ports::PortResult<ambrel::data::bundles::transfer::HealthReport> target_health_planning(
        const ambrel::data::bundles::transfer::RecordDeployRequest&, const CancellationToken&) const override {
        return not_here<ambrel::data::bundles::transfer::HealthReport>();
    }
    ports::PortResult<ambrel::data::bundles::transfer::FixOutcome> target_record_deletion(
        const ambrel::data::bundles::transfer::TargetFixRequest&, const CancellationToken&) const override {
        return not_here<ambrel::data::bundles::transfer::FixOutcome>();
    }
};

// Fills in just the identity fields and marks the org as a sandbox; the two calls below give
// different aliases, usernames and ids so that the sides are distinct orgs.
ambrel::endpoint::OrgAlias sandbox(std::string alias, std::string username, std::string org_id) {
    ambrel::endpoint::OrgAlias org;
    org.alias = std::move(alias);
    org.username = std::move(username);
    org.org_id = std::move(org_id);
    org.kind = ambrel::endpoint::OrgKind::Sandbox;
    return org;
}

// Builds a world once per size and shares it between both benchmarks and their repeated runs.
// References stay valid when another size is added, because a std::map does not move its elements.
const World& world_fixture(std::size_t rows) {
    static std::map<std::size_t, World> worlds;
    auto found = worlds.find(rows);
    // Building happens only after a failed lookup. Calling emplace directly would evaluate
    // build_world each time, even for a size already present.
    if (found == worlds.end()) found = worlds.emplace(rows, build_world(rows)).first;
    return found->second;
}

// Everything up to the loop is untimed setup: the world, a temporary workspace, the stub ports and
// the service. Only build_session and the handling of its result are measured.
void BM_SessionAssembly(benchmark::State& state) {
    const World& world = world_fixture(static_cast<std::size_t>(state.range(0)));
    auto anchor = ambrel::platform_fs::files::PrivateTempDir::create("bench-assembly-");
    if (!anchor) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const auto location = ambrel::metadata::retrieve::workspace::WorkspaceTrustAnchor::at(anchor->path())
                              .workspace_at(anchor->path() / "quillary");
    // Passes on the error of a failed location as the workspace's own, so the single check below
    // covers both steps.
    auto workspace = location ? ambrel::metadata::retrieve::workspace::MetadataWorkspace::create(*location, "65.0")
                              : std::unexpected(location.error());
    if (!workspace) {
        state.SkipWithError("no workspace");
        return;
    }
    const app::compare::RetrievedWorkspace retrieved{*workspace, {}};
    // This path is what component_reading recognizes as the source side, so it has to equal the
    // folder that assembly reads the source from. With a different path both sides would come from
    // the target map, and the objects and fields would vanish from the compare.
    auto core =
        std::make_shared<MemoryCorePorts>(world, (*workspace)->source_project() / app::compare::kProjectMetadataFolder);
    const auto service = app::QuillaryApplicationService::with_git_and_layouts(
        core, std::make_shared<NoGit>(), std::make_shared<NoLayouts>(), std::make_shared<NoPermissionSets>(),
        std::make_shared<NoSchema>(), std::make_shared<NoBundles>());
    const app::compare::CompareRoads roads(service);
    const auto source = sandbox("src", "src@example.com", "00DSRC");
    const auto target = sandbox("tgt", "tgt@example.com", "00DTGT");
    ambrel::domain::NeverCancelled token;
    std::size_t kept = 0;
    for (auto _ : state) {
        // The world, the workspace and the ports are the same for each iteration, and none of the
        // prepared data is changed by the loop, so the timings are comparable.
        auto session = roads.build_session("src", "tgt", source, target, world.working, world.requested, retrieved,
                                           world.discovered, {}, ambrel::metadata_types::LayoutComparisonMode::Whole,
                                           "65.0", {}, false, false, token);
        // Leaves by break and not by return, so that the workspace is still closed at the end of
        // the function.
        if (!session) {
            state.SkipWithError("assembly failed");
            break;
        }
        // Overwritten in each iteration with the number of rows left in the session, so the
        // counter reports the last one, or zero if the first assembly fails.
        kept = (*session)->rows().size();
        benchmark::DoNotOptimize(session->get());
    }
    // Set beside rows_kept, this shows how many source rows assembly dropped, and it confirms the
    // size the world really has.
    state.counters["rows_read"] = static_cast<double>(world.rows);
    state.counters["rows_kept"] = static_cast<double>(kept);
    // Uses source bytes only, although the target is read as well. The reference uses the same
    // figure, so the two rates give the cost ratio directly: 100 MB/s against 500 MB/s means 5x.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * world.bytes));
    (void)(*workspace)->close();
}

// Measures the least work that producing the rows could take: allocating and copying them with
// their documents, about 20 MB at full size, without any comparison or policy.
void BM_ReferenceCopyRows(benchmark::State& state) {
    const World& world = world_fixture(static_cast<std::size_t>(state.range(0)));
    std::vector<ComponentDifference> rows;
    // Prepared outside the timed loop. Only the source side of a row is filled, so each row
    // carries one document.
    for (const auto& [type, components] : world.source) {
        for (const MetadataComponent& item : components) {
            ComponentDifference row;
            row.source = item;
            rows.push_back(std::move(row));
        }
    }
    for (auto _ : state) {
        // The copy is freed at the end of each iteration, so the time covers releasing the rows as
        // well as allocating them.
        std::vector<ComponentDifference> copy = rows;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * world.bytes));
}

// Two sizes a factor of four apart reveal the growth: linear steps take about 4 times as long at
// 20,000 rows as at 5,000, quadratic ones about 16 times.
BENCHMARK(BM_SessionAssembly)->Arg(kRows / 4)->Arg(kRows)->Unit(benchmark::kMillisecond);
// Has to use the same sizes as the assembly, since the target compares the two at equal row
// counts.
BENCHMARK(BM_ReferenceCopyRows)->Arg(kRows / 4)->Arg(kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
