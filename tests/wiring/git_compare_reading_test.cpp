// A compare of two branches through the service the server builds, held to a straightforward full read of
// the same branches (wiring/full_read.hpp) on a corpus project whose second commit changes, adds and removes
// components: the same rows, field by field, though the components whose files are the same blobs on both
// sides are never read; one of those, read later from its blobs, is shown and deployed; nothing is written
// into the workspace; and each blob the compare reads is read once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/compare/comparison_session.hpp"
#include "app/use_cases.hpp"
#include "cli/cache.hpp"
#include "component_source/component_source.hpp"
#include "dispatch/dispatcher.hpp"
#include "logging/log_sink.hpp"
#include "metadata_types/metadata_type.hpp"
#include "progress/progress.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"
#include "text/text.hpp"
#include "wiring/full_read.hpp"
#include "wiring/machine_without_sf.hpp"
#include "wiring/real_service_factory.hpp"

namespace ambrel::server::wiring::test {
namespace {

using metadata_types::MetadataType;
using testing::GitRepo;
using Strings = std::vector<std::string>;

constexpr std::string_view kDefault = "force-app/main/default/";
constexpr std::string_view kPlacedField = "objects/Property__c/fields/Beds__c.field-meta.xml";
constexpr std::string_view kUnchangedObject = "objects/Property__c/Property__c.object-meta.xml";
constexpr std::string_view kClassMeta =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ApexClass xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n"
    "    <apiVersion>64.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";

endpoint::DeployEndpoint branch(const std::filesystem::path& repository, std::string name) {
    return endpoint::DeployEndpoint{
        endpoint::DeployEndpoint::Git{repository, endpoint::GitBranchRef{std::move(name), {}, {}, false, false}}};
}

// One operation of the service's session, as the controller runs one: its command cache open meanwhile.
class Operation {
public:
    explicit Operation(cli::CliCommandCache& cache) : cache_(cache) {
        cache_.start_operation(cli::CacheScope::ReadOnlyCommands);
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    ~Operation() { cache_.end_operation(); }

private:
    cli::CliCommandCache& cache_;
};

// The text with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A session of the server's service.
struct Service {
    explicit Service(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder / "root");
        const auto factory = real_service_factory(cli::CliCommandCache::create(), wiring_test::no_sf_anywhere(folder));
        parts = factory(folder / "root", progress::ProgressSink::disabled(), logging::LogSink::disabled());
    }

    // Every component of every type the source offers, fields by their object.
    app::compare::CompareSelection every_component(const endpoint::DeployEndpoint& source) const {
        app::compare::CompareSelection selection;
        const Operation operation(*parts.cli_cache);
        for (const MetadataType type : metadata_types::all_metadata_types()) {
            if (type.is_data_record() || type == MetadataType::ProductBundle || type == MetadataType::ConstraintModel) {
                continue;
            }
            auto listed = parts.use_cases->list_source_objects(source, std::nullopt, type, never);
            EXPECT_TRUE(listed) << type.wire_id() << ": " << (listed ? "" : listed.error().detail_text());
            if (!listed) continue;
            for (const auto& object : *listed) {
                const bool fields = type == MetadataType::CustomField;
                selection[type].insert(
                    object.api_name.substr(0, fields ? object.api_name.find('.') : std::string::npos));
            }
        }
        return selection;
    }

    app::SessionResult compare(const endpoint::DeployEndpoint& source, const endpoint::DeployEndpoint& target,
                               const app::compare::CompareSelection& selection) const {
        const Operation operation(*parts.cli_cache);
        return parts.use_cases->compare_endpoints(source, target, selection,
                                                  metadata_types::LayoutComparisonMode::Whole, never);
    }

    dispatch::ServiceParts parts;
    domain::NeverCancelled never;
};

// The corpus project on the checked-out branch, "main", without one field its layout places; "source" adds
// that field back, changes a field's label and a bundle's file, and adds a class.
class GitCompareReadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::isolate_git_environment()) AMBREL_SKIP_UNLESS_CI("git is not installed");
        const std::filesystem::path corpus = testing::corpus_dir() / "dreamhouse-lwc";
        if (!std::filesystem::is_directory(corpus)) AMBREL_SKIP_UNLESS_CI("metadata corpus missing");
        repo_ = std::make_unique<GitRepo>(dir_.path(), "repo");
        std::filesystem::copy(corpus, repo_->path(), std::filesystem::copy_options::recursive);
        placed_ = testing::read_file(repo_->path() / kDefault / kPlacedField);
        std::filesystem::remove(repo_->path() / kDefault / kPlacedField);
        repo_->commit_all("the project without a field its layout places");
        repo_->git({"checkout", "-q", "-b", "source"});
        repo_->write(std::string(kDefault) + std::string(kPlacedField), placed_);
        const std::string price = std::string(kDefault) + "objects/Property__c/fields/Price__c.field-meta.xml";
        repo_->write(price, replaced(testing::read_file(repo_->path() / price), "<label>Asking Price</label>",
                                     "<label>Listed Price</label>"));
        const std::string paginator = std::string(kDefault) + "lwc/paginator/paginator.js";
        repo_->write(paginator, testing::read_file(repo_->path() / paginator) + "// changed\n");
        repo_->write(std::string(kDefault) + "classes/Fresh.cls", "public class Fresh {}\n");
        repo_->write(std::string(kDefault) + "classes/Fresh.cls-meta.xml", kClassMeta);
        repo_->commit_all("changes");
        repo_->git({"checkout", "-q", "-"});
        main_ = repo_->branch();
    }

    testing::TempDir dir_;
    std::unique_ptr<GitRepo> repo_;
    std::string placed_;
    std::string main_;
};

// The rows are a full read's, field by field, though most of the project is the same blobs on both branches and
// is never read; an unchanged layout that places the added field needs it.
TEST_F(GitCompareReadingTest, TheRowsAreThoseOfAFullRead) {
    const Service service(dir_.path() / "service");
    const endpoint::DeployEndpoint source = branch(repo_->path(), "source");
    const endpoint::DeployEndpoint target = branch(repo_->path(), main_);
    const app::compare::CompareSelection selection = service.every_component(source);
    auto session = service.compare(source, target, selection);
    ASSERT_TRUE(session) << session.error().detail_text();
    const FullRead full = full_read_compare(dir_.path() / "full", source, target, selection);
    ASSERT_TRUE(full.error.empty()) << full.error;
    EXPECT_EQ(row_lines(**session), full.rows);

    const auto& rows = (*session)->rows();
    const auto unread =
        std::ranges::count_if(rows, [](const domain::ComponentDifference& row) { return row.source_unread; });
    EXPECT_GT(unread, 30) << "rows: " << rows.size();
    const auto layout = std::ranges::find_if(rows, [](const domain::ComponentDifference& row) {
        return row.key() == domain::ComponentKey{MetadataType::Layout, "Property__c-Property Layout"};
    });
    ASSERT_NE(layout, rows.end());
    EXPECT_EQ(layout->change, domain::ChangeKind::NoChange);
    const auto needs = (*session)->dependency_edges().find(layout->key());
    ASSERT_NE(needs, (*session)->dependency_edges().end());
    EXPECT_TRUE(needs->second.contains({MetadataType::CustomField, "Property__c.Beds__c"}));
    // The layout, which names the added field, is read for its edges; an unchanged field that names no changed
    // field is not.
    EXPECT_FALSE(layout->source_unread);
    const auto baths = std::ranges::find_if(rows, [](const domain::ComponentDifference& row) {
        return row.key() == domain::ComponentKey{MetadataType::CustomField, "Property__c.Baths__c"};
    });
    ASSERT_NE(baths, rows.end());
    EXPECT_TRUE(baths->source_unread);
}

// A row the compare did not read is shown and deployed from its blobs: the viewer gives both sides' document,
// and a deploy carrying it for its permissions writes its document as the branch holds it.
TEST_F(GitCompareReadingTest, ARowLeftUnreadIsShownAndDeployedFromItsBlobs) {
    const Service service(dir_.path() / "service");
    const endpoint::DeployEndpoint source = branch(repo_->path(), "source");
    const endpoint::DeployEndpoint target = branch(repo_->path(), main_);
    auto session = service.compare(
        source, target, {{MetadataType::CustomObject, {"Property__c"}}, {MetadataType::CustomField, {"Property__c"}}});
    ASSERT_TRUE(session) << session.error().detail_text();
    const domain::ComponentKey key{MetadataType::CustomObject, "Property__c"};
    const auto& rows = (*session)->rows();
    const auto row = std::ranges::find_if(rows, [&](const auto& each) { return each.key() == key; });
    ASSERT_NE(row, rows.end());
    ASSERT_TRUE(row->source_unread);
    EXPECT_TRUE(row->source.document.empty());

    const std::string document = testing::read_file(repo_->path() / kDefault / kUnchangedObject);
    auto shown = component_source::resolve_component_source(
        rows, (*session)->source_label(), (*session)->target_label(),
        *(*session)->files(app::ports::CompareSide::Source), *(*session)->files(app::ports::CompareSide::Target),
        key.metadata_type, key.name, std::nullopt);
    ASSERT_TRUE(shown) << shown.error().message();
    EXPECT_EQ(shown->source_text, document);
    EXPECT_EQ(shown->target_text, document);

    std::vector<domain::ComponentDifference> deployed{*row};
    ASSERT_TRUE((*session)->read_unread_sources(deployed, service.never));
    EXPECT_FALSE(deployed.front().source_unread);
    EXPECT_EQ(deployed.front().source.document, document);

    // Deployed beside a changed field, for its permissions: the commit holds the field's change and leaves the
    // object's document as the branch holds it.
    const domain::ComponentKey price{MetadataType::CustomField, "Property__c.Price__c"};
    const Operation operation(*service.parts.cli_cache);
    auto summary = service.parts.use_cases->deploy(
        **session, {key, price}, domain::FlsMode::Additive,
        app::ports::ContainerSelection{{{domain::FlsContainerKind::PermissionSet, "dreamhouse"}}},
        domain::DeployMode::BestEffort, std::nullopt, service.never);
    ASSERT_TRUE(summary) << summary.error().detail_text();
    const std::string object = std::string(kDefault) + std::string(kUnchangedObject);
    EXPECT_EQ(repo_->git({"show", main_ + ":" + object}), document);
    const std::string field = std::string(kDefault) + "objects/Property__c/fields/Price__c.field-meta.xml";
    EXPECT_EQ(repo_->git({"show", main_ + ":" + field}), repo_->git({"show", "source:" + field}));
    EXPECT_EQ(summary->component_results.size(), 1u);
}

// A compare of two branches reads them into memory: nothing of either is written into the workspace.
TEST_F(GitCompareReadingTest, NothingIsWrittenIntoTheWorkspace) {
    const Service service(dir_.path() / "service");
    auto session = service.compare(branch(repo_->path(), "source"), branch(repo_->path(), main_),
                                   {{MetadataType::CustomField, {"Property__c"}},
                                    {MetadataType::LightningComponentBundle, {"paginator"}},
                                    {MetadataType::ApexClass, {"Fresh"}}});
    ASSERT_TRUE(session) << session.error().detail_text();
    const auto& workspace = (*session)->workspace();
    ASSERT_NE(workspace, nullptr);
    Strings written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace->root())) {
        if (entry.is_regular_file()) written.push_back(entry.path().lexically_relative(workspace->root()).string());
    }
    for (const std::string& file : written) EXPECT_EQ(file.find("force-app"), std::string::npos) << file;
}

}  // namespace
}  // namespace ambrel::server::wiring::test
