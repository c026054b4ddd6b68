// Container classification and choices, the synchroniser over in-process fakes, and the merge for
// repository targets.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/gateway.hpp"
#include "deployment/fls_synchronizer/classification.hpp"
#include "deployment/fls_synchronizer/synchronizer.hpp"
#include "fakes/fake_sf.hpp"
#include "metadata/permissions/permission_reader/permission_reader.hpp"
#include "support/documents.hpp"
#include "support/doubles.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
namespace sync = deployment::fls_synchronizer;
using deployment::deploy_gateway::MetadataComponentKey;
using deployment::deploy_gateway::MetadataDeployResult;
using deployment::fls_catalog::FlsCatalogError;
using domain::FlsContainer;
using domain::FlsContainerKind;
using domain::FlsMode;
using domain::FlsResult;
using domain::FlsResultStatus;
using domain::PermissionGrant;
using domain::PermissionSubject;
using metadata::permissions::permission_models::PermissionComponentKey;
using metadata::permissions::permission_models::PreparedPermissionComponent;

using ambrel::testing::kNs;

// Only the id and API name are needed; the other arguments default to a retrievable permission set
// with no namespace prefix and no licence. An empty label falls back to the API name, so a test
// that wants to see whose label wins has to give one side an explicit label.
FlsContainer container(std::string id, std::string api, FlsContainerKind kind = FlsContainerKind::PermissionSet,
                       std::string label = "", std::optional<std::string> prefix = std::nullopt,
                       bool retrievable = true, std::optional<std::string> license = std::nullopt) {
    FlsContainer c;
    c.id = std::move(id);
    c.api_name = api;
    c.label = label.empty() ? api : label;
    c.namespace_prefix = std::move(prefix);
    c.kind = kind;
    c.retrievable = retrievable;
    c.license_name = std::move(license);
    return c;
}

// The root element follows the kind, and the body is pasted unescaped right behind the start tag.
// The body must therefore be well-formed XML already. The kNs default namespace on the root also
// covers the child elements, which the readers need in order to recognise them.
std::string document(FlsContainerKind kind, std::string_view body) {
    const std::string root = kind == FlsContainerKind::Profile ? "Profile" : "PermissionSet";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " xmlns=\"" + std::string(kNs) + "\">" +
           std::string(body) + "\n</" + root + ">\n";
}

// The flags come in the order editable, readable, which is the reverse of
// PermissionGrant::FieldAccess. For example field_block("Account.A__c", false, true) describes a
// read-only field and is later expected as FieldAccess{true, false}.
std::string field_block(std::string_view field, bool editable, bool readable) {
    return std::string("\n    <fieldPermissions>\n        <editable>") + (editable ? "true" : "false") +
           "</editable>\n        <field>" + std::string(field) + "</field>\n        <readable>" +
           (readable ? "true" : "false") + "</readable>\n    </fieldPermissions>";
}

// The required set holds bare field names without their object, so one entry marks that name as
// required on each selected object that has it. Fields are stored under their object and name, and
// a repeated pair keeps its first definition because emplace does not overwrite.
domain::SelectedPermissions select_fields(std::vector<std::pair<std::string, std::string>> fields,
                                          std::set<std::string> required = {}) {
    domain::SelectedPermissions selected;
    for (auto& [object, name] : fields) {
        domain::CustomFieldDefinition definition;
        definition.key = {object, name};
        definition.required = required.contains(name);
        selected.fields.emplace(definition.key, definition);
    }
    return selected;
}

// ---- classification ----

TEST(FlsClassification, MatchesByExactKindAndName) {
    // "Sales" and "sales" differ only in case and must not pair up: the source one ends as a
    // creation and the target one as ineligible. "Admin" exists as both a profile and a permission
    // set, so the kind has to take part in the match to keep the two pairs apart.
    const auto classified =
        sync::classify_containers({container("s1", "Sales"), container("s2", "Admin", FlsContainerKind::Profile),
                                   container("s3", "Admin", FlsContainerKind::PermissionSet)},
                                  {container("t1", "sales", FlsContainerKind::PermissionSet, "Target sales"),
                                   container("t2", "Admin", FlsContainerKind::Profile, "System Administrator"),
                                   container("t3", "Admin", FlsContainerKind::PermissionSet, "Admin set")});
    // The permission set comes out first although the profile is listed first on both sides, so
    // the result has its own order and not that of the input.
    ASSERT_EQ(classified.matched.size(), 2u);
    EXPECT_EQ(classified.matched[0].container.kind, FlsContainerKind::PermissionSet);
    // No source label was given, so the source side would read "Admin" by the fallback. Seeing
    // "Admin set" proves that a matched container takes its label from the target.
    EXPECT_EQ(classified.matched[0].container.label, "Admin set");
    EXPECT_EQ(classified.matched[1].container.label, "System Administrator");
    ASSERT_EQ(classified.created.size(), 1u);
    EXPECT_EQ(classified.created[0].api_name, "Sales");
    // A container that exists only in the target is not dropped silently. It is reported with a
    // reason, so the result can say that its access was left alone.
    ASSERT_EQ(classified.ineligible.size(), 1u);
    EXPECT_EQ(classified.ineligible[0].container.api_name, "sales");
    EXPECT_EQ(classified.ineligible[0].reason,
              "Matching source permission container was not found; target access was preserved.");
}

// Each case pairs a source and a target list with the ineligible rows they must give, in order.
// None of the cases may produce a match, which the loop checks for each of them.
TEST(FlsClassification, IneligibleReasons) {
    struct Case {
        std::string name;
        std::vector<FlsContainer> source;
        std::vector<FlsContainer> target;
        // Position matters here: the loop compares the row at index i with the tuple at index i,
        // so a change of sort order fails the test as well as a change of text.
        std::vector<std::tuple<std::string, std::string, FlsResultStatus>> expected;  // id, reason, status
    };
    // An ambiguous name is Failed and gives one row for each container that shares it, while the
    // single container on the other side gets no row. Prefixes, missing profiles and containers
    // that cannot be retrieved are Skipped. When both sides carry a prefix, equal prefixes give
    // one row for the source container, and different ones give two rows sorted by prefix, so "aa"
    // from the target precedes "zz" from the source.
    const std::vector<Case> cases{
        {"ambiguous source",
         {container("s1", "A"), container("s2", "A")},
         {container("t1", "A")},
         {{"s1", "Ambiguous source permission container API name.", FlsResultStatus::Failed},
          {"s2", "Ambiguous source permission container API name.", FlsResultStatus::Failed}}},
        {"ambiguous target",
         {container("s1", "A")},
         {container("t1", "A"), container("t2", "A")},
         {{"t1", "Ambiguous target permission container API name.", FlsResultStatus::Failed},
          {"t2", "Ambiguous target permission container API name.", FlsResultStatus::Failed}}},
        {"not retrievable shows the source with the target's label",
         {container("s1", "A", FlsContainerKind::PermissionSet, "", std::nullopt, false)},
         {container("t1", "A", FlsContainerKind::PermissionSet, "T label")},
         {{"s1", "Permission container is not retrievable and was not copied.", FlsResultStatus::Skipped}}},
        {"same prefix: the source's",
         {container("s1", "ns__A", FlsContainerKind::PermissionSet, "", "ns")},
         {container("t1", "ns__A", FlsContainerKind::PermissionSet, "", "ns")},
         {{"s1", "Namespaced permission container is not copied.", FlsResultStatus::Skipped}}},
        {"two prefixes in prefix order",
         {container("s1", "X", FlsContainerKind::PermissionSet, "", "zz")},
         {container("t1", "X", FlsContainerKind::PermissionSet, "", "aa")},
         {{"t1", "Namespaced permission container is not copied.", FlsResultStatus::Skipped},
          {"s1", "Namespaced permission container is not copied.", FlsResultStatus::Skipped}}},
        {"source-only profile",
         {container("s1", "P", FlsContainerKind::Profile)},
         {},
         {{"s1", "Matching target Profile was not found; Profiles are not created.", FlsResultStatus::Skipped}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto classified = sync::classify_containers(c.source, c.target);
        EXPECT_TRUE(classified.matched.empty());
        // The size has to be asserted before the loop below indexes the rows, since a shorter
        // result would otherwise be read past its end.
        ASSERT_EQ(classified.ineligible.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(classified.ineligible[i].container.id, std::get<0>(c.expected[i]));
            EXPECT_EQ(classified.ineligible[i].reason, std::get<1>(c.expected[i]));
            EXPECT_EQ(classified.ineligible[i].status, std::get<2>(c.expected[i]));
        }
    }
    // The table has no column for labels, so this case is run once more. The source label would be
    // "A" by the fallback, and "T label" shows that the reported source container borrows the
    // label of its target counterpart.
    const auto hidden =
        sync::classify_containers({container("s1", "A", FlsContainerKind::PermissionSet, "", std::nullopt, false)},
                                  {container("t1", "A", FlsContainerKind::PermissionSet, "T label")});
    EXPECT_EQ(hidden.ineligible[0].container.label, "T label");
}

// Validation gives an error value instead of throwing, and each case breaks one rule. Values made
// only of spaces count as blank.
TEST(FlsClassification, ValidationRefusesDuplicateAndBlankValues) {
    struct Case {
        std::vector<FlsContainer> list;
        std::string message;
    };
    // The first list repeats the Id "1" under two different names, so it is the Id alone that
    // clashes. Equal names are not a validation error, because classification reports those as
    // ambiguous.
    const std::vector<Case> cases{
        {{container("1", "A"), container("1", "B")}, "Duplicate FLS container Id returned by Salesforce"},
        {{container(" ", "A")}, "FLS container Id must not be blank"},
        {{container("1", "  ")}, "FLS container API name must not be blank"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto checked = sync::validate_containers(c.list);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text(), c.message);
    }
    EXPECT_TRUE(sync::validate_containers({container("1", "A")}));
}

// Stands in for the licence lookups of both orgs with answers set by the test. The counters are
// mutable because the channel's methods are const, and they let a test prove how often an org was
// asked.
class FakeLicenses final : public sync::ContainerLicenseChannel {
public:
    sync::LicenseMap source;
    // Starts as a successful answer with no licences at all, not as a failure. A test that needs a
    // licence to be present, or the lookup to fail, has to assign it.
    std::expected<std::set<std::string>, sync::LicenseChannelFailure> target{std::set<std::string>{}};
    mutable int source_calls = 0;
    mutable int target_calls = 0;
    std::expected<sync::LicenseMap, sync::LicenseChannelFailure> source_licenses(
        const std::vector<sync::ContainerRef>& refs, const domain::CancellationToken&) const override {
        ++source_calls;
        sync::LicenseMap out;
        // Only containers that were asked about are answered. One without a known licence is left
        // out of the map, so the caller has to treat absence as "no licence known" and not as an
        // error.
        for (const auto& ref : refs) {
            if (auto found = source.find(ref); found != source.end()) out.insert(*found);
        }
        return out;
    }
    std::expected<std::set<std::string>, sync::LicenseChannelFailure> target_licenses(
        const domain::CancellationToken&) const override {
        ++target_calls;
        return target;
    }
};

// Follows one list of four source containers through matching and licence checks, then repeats the
// "Needs" container with a failing lookup, a cancelled lookup and no lookup at all.
TEST(FlsClassification, ChoicesCarryLicenceVerdicts) {
    FakeLicenses licenses;
    // "Needs" requires "Gold" while the target offers only "Silver", which makes it the one
    // container blocked for its licence.
    licenses.source = {{{FlsContainerKind::PermissionSet, "Needs"}, "Gold"}};
    licenses.target = std::set<std::string>{"Silver"};
    domain::NeverCancelled never;
    // "Blank" carries a licence name of a single space. It must count as needing no licence,
    // otherwise the container would be blocked for a licence that cannot be named.
    auto choices = sync::match_fls_container_choices_from(
        {container("s1", "beta"), container("s2", "Needs"),
         container("s3", "Blank", FlsContainerKind::PermissionSet, "", std::nullopt, true, " "),
         container("s4", "Prof", FlsContainerKind::Profile)},
        {container("t1", "beta", FlsContainerKind::PermissionSet, "Beta label")}, &licenses, never);
    ASSERT_TRUE(choices);
    ASSERT_EQ(choices->size(), 4u);
    // "beta" already exists in the target, so it is offered as Existing under the target's label.
    // "Blank" comes before "Needs" below although it was passed after it, so the choices are not
    // in input order.
    EXPECT_EQ((*choices)[0].api_name, "beta");
    EXPECT_EQ((*choices)[0].label, "Beta label");
    EXPECT_EQ((*choices)[0].presence, domain::FlsContainerPresence::Existing);
    EXPECT_EQ((*choices)[1].api_name, "Blank");
    EXPECT_TRUE((*choices)[1].selectable);
    EXPECT_EQ((*choices)[2].api_name, "Needs");
    EXPECT_FALSE((*choices)[2].selectable);
    EXPECT_EQ((*choices)[2].block_reason, std::optional<std::string>("The target org does not have the license Gold."));
    // A profile without a counterpart in the target is blocked for that reason, whatever its
    // licence.
    EXPECT_EQ((*choices)[3].block_reason,
              std::optional<std::string>("Profiles are not created by the permission transfer."));
    // One target lookup serves the whole list, however many containers need a verdict.
    EXPECT_EQ(licenses.target_calls, 1);

    // The first member tells whether the lookup was cancelled. A plain failure like this one does
    // not fail the whole list: the choices still come back, and the container that needs a licence
    // is blocked with the lookup's own message.
    licenses.target = std::unexpected(sync::LicenseChannelFailure{false, "no access"});
    choices = sync::match_fls_container_choices_from({container("s2", "Needs")}, {}, &licenses, never);
    ASSERT_TRUE(choices);
    EXPECT_EQ((*choices)[0].block_reason,
              std::optional<std::string>("The target org's licenses could not be listed: no access"));

    // With the flag set, the same kind of lookup failure is a cancellation. It has to end the call
    // as an error, because a list of blocked choices would look like a finished answer.
    licenses.target = std::unexpected(sync::LicenseChannelFailure{true, ""});
    auto cancelled = sync::match_fls_container_choices_from({container("s2", "Needs")}, {}, &licenses, never);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled());

    // Without a channel no licence verdict is possible, so the container stays selectable instead
    // of being blocked on a guess.
    auto without_channel = sync::match_fls_container_choices_from({container("s2", "Needs")}, {}, nullptr, never);
    ASSERT_TRUE(without_channel);
    EXPECT_TRUE((*without_channel)[0].selectable);
    EXPECT_TRUE(sync::match_fls_container_choices_from({}, {}, nullptr, never)->empty());
}

TEST(FlsClassification, TopLevelTextAndCreatedDocuments) {
    const std::string ns(kNs);
    // Covers several traps in one document. The licence nested in x comes first and must be passed
    // over, since only direct children of the root count. In the second one the entities are
    // decoded, the CDATA section is left out and the outer spaces are trimmed: " Gold &amp; "
    // followed by "Co&#33; " becomes "Gold & Co!".
    const std::string doc = "<PermissionSet xmlns=\"" + ns + "\"><x><license>inner</license></x><license> Gold &amp; " +
                            "<![CDATA[skip]]>Co&#33; </license><label>L</label></PermissionSet>";
    EXPECT_EQ(sync::extract_top_level_text(doc, "license"), std::optional<std::string>("Gold & Co!"));
    EXPECT_EQ(sync::extract_top_level_text(doc, "missing"), std::nullopt);
    // The local names are right in this document and the next, but neither puts its elements in
    // the metadata namespace, so the lookup finds nothing.
    EXPECT_EQ(sync::extract_top_level_text("<PermissionSet><license>x</license></PermissionSet>", "license"),
              std::nullopt);
    EXPECT_EQ(sync::extract_top_level_text("<a:PermissionSet><a:license>x</a:license></a:PermissionSet>", "license"),
              std::nullopt);
    // An element that is present but empty gives an empty string, while an absent one gives no
    // value. Callers can tell the two apart.
    EXPECT_EQ(sync::extract_top_level_text("<PermissionSet xmlns=\"" + ns + "\"><license/></PermissionSet>", "license"),
              std::optional<std::string>(""));
    // The licence text is cut to 2000 characters, so 2500 letters come back as the first 2000.
    EXPECT_EQ(sync::source_document_license("<PermissionSet xmlns=\"" + ns + "\"><license>" + std::string(2500, 'g') +
                                            "</license></PermissionSet>"),
              std::optional<std::string>(std::string(2000, 'g')));
    // For a licence, text made only of spaces means that none is required, so the result is no
    // value instead of an empty string.
    EXPECT_EQ(sync::source_document_license("<PermissionSet xmlns=\"" + ns + "\"><license> </license></PermissionSet>"),
              std::nullopt);

    const std::string source = "<PermissionSet xmlns=\"" + ns +
                               "\"><description>A &amp; &lt;b</description>"
                               "<license>Gold</license></PermissionSet>";
    // The created document is built anew and does not copy the source text. The description is
    // decoded and escaped again, so the ampersand and the angle bracket stay valid XML. The source
    // has no label here, so the given name "Ops" fills it. The comparison is on the exact text,
    // which fixes indentation and element order too.
    EXPECT_EQ(sync::created_permission_set_document(source, "Ops"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PermissionSet xmlns=\"" + ns +
                  "\">\n    <description>A &amp; &lt;b</description>\n    <label>Ops</label>\n"
                  "    <license>Gold</license>\n</PermissionSet>\n");
}

// ---- synchroniser ----

class FakeCatalog final : public deployment::fls_catalog::FlsContainerCatalog {
public:
    // Listings by org alias. The lookup uses at(), which throws for an alias without an answer, so
    // a test has to register each org that the synchroniser is meant to list. That also exposes a
    // listing that should not happen.
    std::map<std::string, std::expected<std::vector<FlsContainer>, FlsCatalogError>> answers;
    // Filled before the answer is looked up, in call order, so a test can tell which orgs were
    // contacted.
    mutable std::vector<std::string> asked;
    std::expected<std::vector<FlsContainer>, FlsCatalogError> containers(
        const std::string& alias, const domain::CancellationToken&) const override {
        asked.push_back(alias);
        return answers.at(alias);
    }
};

// Writes the documents of each side into a real temporary workspace, as the retrieve does.
class FakeRetriever final : public sync::PermissionRetriever {
public:
    explicit FakeRetriever(fs::path root)
        : location(
              metadata::retrieve::workspace::WorkspaceTrustAnchor::at(root).workspace_at(root / "quillary").value()) {}
    // A requested component without a text here is simply left out of the answer, which is how a
    // test stages an incomplete retrieve.
    std::map<PermissionComponentKey, std::string> source_docs;
    std::map<PermissionComponentKey, std::string> target_docs;
    mutable int calls = 0;
    // Shares ownership of the latest workspace, so a test can still ask whether it was closed
    // after the synchroniser has let go of it.
    mutable std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> last;
    mutable metadata::permissions::permission_retrieve::PermissionKeys last_source_keys;
    // Also handed to the real retrieve service in a later test, so that its workspaces land in the
    // harness's temporary folder too.
    metadata::retrieve::workspace::WorkspaceLocation location;

    std::expected<sync::RetrievedPermissionMetadata, metadata::retrieve::RetrieveFailure> retrieve(
        std::string_view, std::string_view,
        const metadata::permissions::permission_retrieve::PermissionKeys& source_keys,
        const metadata::permissions::permission_retrieve::PermissionKeys& target_keys,
        const std::set<PermissionSubject>&, const domain::CancellationToken&) const override {
        ++calls;
        last_source_keys = source_keys;
        // Each call opens a fresh workspace and hands it out open. Closing it is the job of
        // whoever receives the result, and the tests check that this happens.
        auto workspace = metadata::retrieve::workspace::MetadataWorkspace::create(location, "65.0").value();
        last = workspace;
        sync::RetrievedPermissionMetadata out{workspace, {}, {}};
        // The file is named by the component's full name alone, so one side's documents must not
        // hold a profile and a permission set of the same name, as the second would overwrite the
        // first. The temporary stream is destroyed at the end of its statement, which flushes and
        // closes the file before its path is handed on.
        const auto write = [](const fs::path& dir, const PermissionComponentKey& key, const std::string& text) {
            fs::create_directories(dir);
            const auto path = dir / (key.full_name() + ".xml");
            std::ofstream(path) << text;
            return path;
        };
        for (const auto& key : source_keys) {
            if (auto found = source_docs.find(key); found != source_docs.end()) {
                out.source_files.emplace(key, write(workspace->source_project() / "docs", key, found->second));
            }
        }
        for (const auto& key : target_keys) {
            if (auto found = target_docs.find(key); found != target_docs.end()) {
                out.target_files.emplace(key, write(workspace->target_project() / "docs", key, found->second));
            }
        }
        return out;
    }
};

// Keeps what would have been sent to the org and answers from the rejected set. With no rejected
// names it reports success for the whole batch.
class RecordingDeployer final : public deployment::permission_batch::PermissionComponentBatchDeployer {
public:
    // One entry for each deploy call. The components are copied because the span only borrows them
    // from the caller.
    std::vector<std::vector<PreparedPermissionComponent>> batches;
    // Full names to refuse. The failure is reported under the type "Profile" whatever the
    // component is, so only profiles should be listed here.
    std::set<std::string> rejected;
    // Runs once the batch is recorded but before the result is built. A test uses it to make
    // something happen while the deploy is under way, such as a cancellation or a replaced folder.
    std::function<void()> after;
    MetadataDeployResult deploy(std::span<const PreparedPermissionComponent> components, const std::string&,
                                const domain::CancellationToken&) override {
        batches.emplace_back(components.begin(), components.end());
        if (after) after();
        MetadataDeployResult::ComponentFailures failures;
        // Differs from the text given for each component, so a test can see which of the two
        // messages reaches a row.
        failures.message = "overall";
        for (const auto& c : components) {
            if (rejected.contains(c.key.full_name())) {
                failures.failures.emplace_back(MetadataComponentKey{"Profile", c.key.full_name()},
                                               "rejected " + c.key.full_name());
            }
        }
        // A single rejected component turns the result of the whole batch into a failure.
        if (failures.failures.empty()) return {MetadataDeployResult::Succeeded{"0Af", false}};
        return {failures};
    }
};

// Bundles the fakes for one test. The synchroniser works on the harness's own catalogue and
// deployer, so a test can set answers before the call and read the recorded calls afterwards.
struct SyncHarness {
    SyncHarness() : retriever(std::make_shared<FakeRetriever>(dir.path())) {}
    // The aliases are fixed to "src" and "tgt", and catalogue answers must be registered under
    // those keys. Without a channel no licence checks are made.
    sync::FlsSynchronizer synchronizer(const sync::ContainerLicenseChannel* channel = nullptr) {
        return sync::FlsSynchronizer("src", "tgt", catalog, retriever, deployer, channel);
    }
    // Must stay declared before the retriever. Members are initialised in declaration order, and
    // the retriever's constructor already needs the path of this folder.
    testing::TempDir dir;
    FakeCatalog catalog;
    std::shared_ptr<FakeRetriever> retriever;
    RecordingDeployer deployer;
    domain::NeverCancelled never;
};

PermissionComponentKey profile(std::string name) {
    return PermissionComponentKey::create(FlsContainerKind::Profile, std::move(name));
}
PermissionComponentKey set(std::string name) {
    return PermissionComponentKey::create(FlsContainerKind::PermissionSet, std::move(name));
}

// No catalogue answers are registered, so any listing would throw. An empty selection has to
// return before an org is contacted.
TEST(FlsSynchronizer, NothingSelectedListsNothing) {
    SyncHarness h;
    auto rows = h.synchronizer().sync({}, FlsMode::All, std::nullopt, h.never);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->rows.empty());
    EXPECT_TRUE(h.catalog.asked.empty());
}

TEST(FlsSynchronizer, TargetOnlyContainersAreReportedWithoutRetrieve) {
    SyncHarness h;
    h.catalog.answers.emplace("src", std::vector<FlsContainer>{});
    h.catalog.answers.emplace("tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile)});
    // One container and two selected fields give two rows, as the outcome is reported for each
    // field.
    auto rows = h.synchronizer().sync(select_fields({{"Account", "A__c"}, {"Account", "B__c"}}), FlsMode::All,
                                      std::nullopt, h.never);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 2u);
    for (const auto& row : rows->rows) {
        EXPECT_EQ(row.status, FlsResultStatus::Skipped);
        EXPECT_EQ(row.message, "Matching source permission container was not found; target access was preserved.");
        // Nothing was read for this container, so its rows carry a default grant and no access
        // taken from either org.
        EXPECT_EQ(row.grant, (PermissionGrant{PermissionGrant::FieldAccess{}}));
    }
    EXPECT_EQ(h.retriever->calls, 0);
    EXPECT_TRUE(h.deployer.batches.empty());
}

// Runs the three outcomes of a container side by side. "Admin" exists in the target without the
// grant and is updated, "Ops" is missing there and is created, and "Same" already has the grant
// and must not be sent.
TEST(FlsSynchronizer, MergesDeploysAndReportsEveryContainer) {
    SyncHarness h;
    h.catalog.answers.emplace(
        "src", std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile), container("s2", "Ops"),
                                         container("s3", "Same", FlsContainerKind::Profile)});
    h.catalog.answers.emplace(
        "tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile, "System Administrator"),
                                         container("t3", "Same", FlsContainerKind::Profile)});
    const std::string granted = document(FlsContainerKind::Profile, field_block("Account.A__c", true, true));
    h.retriever->source_docs = {
        {profile("Admin"), granted},
        {set("Ops"), document(FlsContainerKind::PermissionSet,
                              "<label>Ops team</label>" + field_block("Account.A__c", false, true))},
        {profile("Same"), granted}};
    h.retriever->target_docs = {{profile("Admin"), document(FlsContainerKind::Profile, "")},
                                {profile("Same"), granted}};
    // Req__c is marked as required, so it gives a Skipped row for each container and never reaches
    // a document. Three containers with two fields each make the six rows expected below.
    auto rows = h.synchronizer().sync(select_fields({{"Account", "A__c"}, {"Account", "Req__c"}}, {"Req__c"}),
                                      FlsMode::Additive, std::nullopt, h.never);
    // The streamed text is evaluated only when the assertion fails, which is the one case in which
    // the result holds an error to read.
    ASSERT_TRUE(rows) << rows.error().error.text();
    // Both changes travel in one batch, and "Same" is missing from it because its merge changes
    // nothing. The created permission set precedes the profile in the batch, while the rows
    // further down are listed as Admin, Ops, Same.
    ASSERT_EQ(h.deployer.batches.size(), 1u);
    ASSERT_EQ(h.deployer.batches[0].size(), 2u);
    EXPECT_EQ(h.deployer.batches[0][0].key, set("Ops"));
    // The label comes from the source document and not from the API name, which would have given
    // "Ops".
    EXPECT_NE(h.deployer.batches[0][0].xml.find("<label>Ops team</label>"), std::string::npos);
    EXPECT_NE(h.deployer.batches[0][1].xml.find("<field>Account.A__c</field>"), std::string::npos);
    std::vector<std::tuple<std::string, std::string, FlsResultStatus, std::string>> seen;
    for (const auto& row : rows->rows)
        seen.emplace_back(row.container, row.subject.api_name(), row.status, row.message);
    const std::vector<std::tuple<std::string, std::string, FlsResultStatus, std::string>> expected{
        {"Admin", "Account.A__c", FlsResultStatus::Updated, "Permission metadata deployed successfully."},
        {"Admin", "Account.Req__c", FlsResultStatus::Skipped,
         "Required fields do not support field-level security and were skipped."},
        {"Ops", "Account.A__c", FlsResultStatus::Updated, "Permission metadata deployed successfully."},
        {"Ops", "Account.Req__c", FlsResultStatus::Skipped,
         "Required fields do not support field-level security and were skipped."},
        {"Same", "Account.A__c", FlsResultStatus::Skipped, "The permission requires no change."},
        {"Same", "Account.Req__c", FlsResultStatus::Skipped,
         "Required fields do not support field-level security and were skipped."},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(rows->rows[0].container_label, "System Administrator");
    // Row 4 is A__c on "Same". Although it is skipped, it still names the grant in question, so
    // the report can say which access needed no change.
    EXPECT_EQ(rows->rows[4].grant, (PermissionGrant{PermissionGrant::FieldAccess{true, true}}));
    ASSERT_TRUE(h.retriever->last);
    EXPECT_TRUE(h.retriever->last->is_closed());
}

// Four ways to be held back in one run, each with its own reason. With a single selected field a
// container gives one message, which makes a map by container name enough to check them.
TEST(FlsSynchronizer, SelectionLicencesAndAmbiguity) {
    SyncHarness h;
    FakeLicenses licenses;
    licenses.target = std::set<std::string>{"Silver"};
    h.catalog.answers.emplace(
        "src", std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile), container("s2", "Gold"),
                                         container("s3", "Dup"), container("s4", "Dup"), container("s5", "Later")});
    h.catalog.answers.emplace("tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile)});
    // The channel knows nothing about this container, so its licence can only be learned from the
    // retrieved document. The check therefore has to be made again after the retrieve.
    const std::string gold =
        document(FlsContainerKind::PermissionSet, "<license>Gold</license>" + field_block("Account.A__c", true, true));
    h.retriever->source_docs = {{set("Gold"), gold}};
    // This licence is known from the channel, without reading the container's document.
    licenses.source = {{{FlsContainerKind::PermissionSet, "Later"}, "Gold"}};
    // Only "Gold" is selected. "Admin" is reported as not selected, yet "Dup" and "Later" are not
    // selected either and still show their ambiguity and licence reasons, so those outrank the
    // selection.
    const sync::ContainerSelection selection{{FlsContainerKind::PermissionSet, "Gold"}};
    auto rows = h.synchronizer(&licenses).sync(select_fields({{"Account", "A__c"}}), FlsMode::All, selection, h.never);
    ASSERT_TRUE(rows) << rows.error().error.text();
    std::map<std::string, std::pair<FlsResultStatus, std::string>> by_container;
    // "Dup" stands for two source containers, and the later row replaces the earlier one in the
    // map.
    for (const auto& row : rows->rows) by_container.insert_or_assign(row.container, std::pair{row.status, row.message});
    EXPECT_EQ(by_container.at("Admin"),
              (std::pair{FlsResultStatus::Skipped, std::string("Not selected for permission transfer.")}));
    EXPECT_EQ(by_container.at("Dup"),
              (std::pair{FlsResultStatus::Skipped, std::string("Ambiguous source permission container API name.")}));
    EXPECT_EQ(by_container.at("Gold"),
              (std::pair{FlsResultStatus::Skipped, std::string("The target org does not have the license Gold.")}));
    EXPECT_EQ(by_container.at("Later"),
              (std::pair{FlsResultStatus::Skipped, std::string("The target org does not have the license Gold.")}));
    EXPECT_TRUE(h.deployer.batches.empty());
    // The verdicts for "Later" and "Gold" are reached at different points of the run but share one
    // lookup of the target's licences.
    EXPECT_EQ(licenses.target_calls, 1);
}

// Once a deploy has answered, its outcome is what happened in the org. A cancellation that arrives
// during the deploy must not replace the rows with an error, or the user would not learn what was
// changed.
TEST(FlsSynchronizer, DeployOutcomesStandEvenWhenCancelledAfterwards) {
    SyncHarness h;
    testing::TestToken token;
    h.deployer.after = [&] { token.cancel(); };
    h.deployer.rejected = {"Admin"};
    h.catalog.answers.emplace("src", std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile)});
    h.catalog.answers.emplace("tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile)});
    h.retriever->source_docs = {
        {profile("Admin"), document(FlsContainerKind::Profile, field_block("Account.A__c", true, true))}};
    h.retriever->target_docs = {{profile("Admin"), document(FlsContainerKind::Profile, "")}};
    auto rows = h.synchronizer().sync(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, token);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0].status, FlsResultStatus::Failed);
    // The component's own message wins over the "overall" message of the batch.
    EXPECT_EQ(rows->rows[0].message, "rejected Admin");
    EXPECT_TRUE(rows->notes.empty());
    EXPECT_TRUE(h.retriever->last->is_closed());
}

// The documents reached the org: a retrieve folder that cannot be removed is reported on standard
// error and in a note for the deploy's details, and the rows stay.
TEST(FlsSynchronizer, DeployedRowsStandWhenTheWorkspaceCannotBeRemoved) {
    // The hook swaps the workspace folder during the deploy: the real one is moved aside and an
    // empty one takes its path. Closing the workspace must then refuse, because the folder at that
    // path is no longer the one it created.
    SyncHarness h;
    fs::path moved;
    h.deployer.after = [&] {
        // The retrieve comes before the deploy, so the workspace is already recorded when the hook
        // runs.
        const fs::path root = h.retriever->last->root();
        moved = root.string() + "-moved";
        fs::rename(root, moved);
        fs::create_directory(root);
    };
    h.catalog.answers.emplace("src", std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile)});
    h.catalog.answers.emplace("tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile)});
    h.retriever->source_docs = {
        {profile("Admin"), document(FlsContainerKind::Profile, field_block("Account.A__c", true, true))}};
    h.retriever->target_docs = {{profile("Admin"), document(FlsContainerKind::Profile, "")}};
    ::testing::internal::CaptureStderr();
    auto rows = h.synchronizer().sync(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, h.never);
    // The captured text is fetched before the first assertion. A failing ASSERT leaves the test at
    // once, and the capture would otherwise stay active for the tests that follow.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rows) << rows.error().error.text();
    ASSERT_EQ(rows->rows.size(), 1u);
    EXPECT_EQ(rows->rows[0].status, FlsResultStatus::Updated);
    EXPECT_EQ(rows->rows[0].message, "Permission metadata deployed successfully.");
    const fs::path root = h.retriever->last->root();
    EXPECT_NE(diagnostics.find("ambrel-server: Temporary permission retrieve workspace cleanup failed: Refusing to use "
                               "replaced workspace path"),
              std::string::npos)
        << diagnostics;
    // The deploy's details say so too, as the diagnostic line does.
    ASSERT_EQ(rows->notes.size(), 1u);
    EXPECT_TRUE(rows->notes[0].starts_with(
        "Temporary permission retrieve workspace cleanup failed: Refusing to use replaced workspace path"))
        << rows->notes[0];
    // The note and the diagnostic line must be the same text, apart from the program's prefix and
    // the line end.
    EXPECT_NE(diagnostics.find("ambrel-server: " + rows->notes[0] + "\n"), std::string::npos) << diagnostics;
    fs::remove_all(root);
    fs::remove_all(moved);
}

// Goes through the failures one after another on a single harness, changing only what the next one
// needs. Expected failures come back as errors without rows, while wrong use by the caller throws.
TEST(FlsSynchronizer, FailuresDiscardRowsAndCloseTheWorkspace) {
    SyncHarness h;
    h.catalog.answers.emplace("src", std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile)});
    h.catalog.answers.emplace("tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile)});
    h.retriever->source_docs = {{profile("Admin"), document(FlsContainerKind::Profile, "")}};
    // No target document has been registered, so the fake leaves "Admin" out of its answer. A
    // matched container without its target document must stop the run, since a merge would have
    // nothing to preserve.
    auto missing = h.synchronizer().sync(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, h.never);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error.text(), "Retrieved target permission metadata is missing a requested component");
    // The workspace has to be closed on the error path as well, or each failed run would leave
    // retrieved metadata on disk.
    EXPECT_TRUE(h.retriever->last->is_closed());

    // The element name is right but the namespace is missing, so the document does not count as
    // Profile metadata.
    h.retriever->target_docs = {{profile("Admin"), "<Profile/>"}};
    auto unreadable = h.synchronizer().sync(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, h.never);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().error.text(), "Expected Profile metadata for Profile 'Admin'");

    domain::SelectedPermissions bad;
    // A hyphen is not allowed in an API name, and neither is the leading digit of "1x" below.
    // Object subjects and fields are refused with different messages.
    bad.subjects.insert({PermissionSubject::Object{"Bad-Name"}});
    auto refused = h.synchronizer().sync(bad, FlsMode::All, std::nullopt, h.never);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.text(), "Selected permission subjects must contain valid Salesforce API names");
    auto bad_field = h.synchronizer().sync(select_fields({{"Account", "1x"}}), FlsMode::All, std::nullopt, h.never);
    ASSERT_FALSE(bad_field);
    EXPECT_EQ(bad_field.error().error.text(), "Selected field keys must contain valid Salesforce API names");

    // The key already has an answer, which emplace would keep, so the entry has to be replaced
    // explicitly. A cancelled listing must still be recognisable as a cancellation in the result.
    h.catalog.answers.insert_or_assign("tgt", std::unexpected(FlsCatalogError::cancelled()));
    auto cancelled = h.synchronizer().sync(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, h.never);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().error.is_cancelled());

    // A mode that transfers nothing should not reach this call with fields selected, so it is
    // treated as a programming error and not as a result.
    EXPECT_THROW(
        (void)h.synchronizer().sync(select_fields({{"Account", "A__c"}}), FlsMode::None, std::nullopt, h.never),
        support::ProgrammingError);
    // The two aliases differ only in case and outer spaces and count as the same org, so copying
    // between them is refused. No listings exist for these names, so the check has to come before
    // the catalogue is asked.
    sync::FlsSynchronizer same("Org", " org ", h.catalog, h.retriever, h.deployer);
    EXPECT_THROW((void)same.sync(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, h.never),
                 support::ProgrammingError);
}

// Preparing stops short of the deploy. It gives the documents to send, the rows that are already
// settled and the retrieve's workspace, which the caller then owns and has to close.
TEST(FlsSynchronizer, PrepareHandsOverDocumentsAndTheOpenWorkspace) {
    SyncHarness h;
    h.catalog.answers.emplace("src", std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile)});
    h.catalog.answers.emplace(
        "tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile, "Sys Admin"),
                                         container("t2", "Zed")});
    h.retriever->source_docs = {
        {profile("Admin"), document(FlsContainerKind::Profile, field_block("Account.A__c", false, true))}};
    h.retriever->target_docs = {{profile("Admin"), document(FlsContainerKind::Profile, "")}};
    auto prepared = h.synchronizer().prepare(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, h.never);
    ASSERT_TRUE(prepared) << prepared.error().error.text();
    // Only containers with something to deploy are listed here. "Zed" exists only in the target
    // and already has its final row among the results.
    ASSERT_EQ(prepared->containers.size(), 1u);
    EXPECT_EQ(prepared->containers[0].full_name, "Admin");
    EXPECT_EQ(prepared->containers[0].label, "Sys Admin");
    ASSERT_EQ(prepared->containers[0].pending_grants.size(), 1u);
    // The source block was written as editable false, readable true. The grant lists readable
    // first, hence true, false.
    EXPECT_EQ(prepared->containers[0].pending_grants[0].grant,
              (PermissionGrant{PermissionGrant::FieldAccess{true, false}}));
    ASSERT_EQ(prepared->results.size(), 1u);
    EXPECT_EQ(prepared->results[0].container, "Zed");
    ASSERT_TRUE(prepared->retrieved);
    // Unlike a full sync, which closes the workspace itself, a preparation must hand it over open.
    EXPECT_FALSE(prepared->retrieved->workspace->is_closed());
    EXPECT_TRUE(h.deployer.batches.empty());
    EXPECT_TRUE(prepared->retrieved->workspace->close());
}

// The caller of a preparation closes its workspace once the package went out: a closed one gives no
// note; one that cannot be removed gives the note for the deploy's details (and a line on standard
// error); either way the workspace is released, and a preparation without a retrieve has nothing to close.
TEST(FlsSynchronizer, ClosingAPreparedWorkspaceTellsWhatWasLeftBehind) {
    // The same preparation is closed twice over: once with its folder untouched, and once with the
    // folder swapped for an empty one so that the removal is refused.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "closes");
        SyncHarness h;
        h.catalog.answers.emplace("src",
                                  std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile)});
        h.catalog.answers.emplace("tgt",
                                  std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile)});
        h.retriever->source_docs = {
            {profile("Admin"), document(FlsContainerKind::Profile, field_block("Account.A__c", true, true))}};
        h.retriever->target_docs = {{profile("Admin"), document(FlsContainerKind::Profile, "")}};
        auto prepared =
            h.synchronizer().prepare(select_fields({{"Account", "A__c"}}), FlsMode::All, std::nullopt, h.never);
        ASSERT_TRUE(prepared) << prepared.error().error.text();
        ASSERT_TRUE(prepared->retrieved);
        // Closing resets the preparation's retrieve, so the pointer and the root path have to be
        // copied beforehand for the checks that follow.
        const auto workspace = prepared->retrieved->workspace;
        const fs::path root = workspace->root();
        const fs::path moved = root.string() + "-moved";
        if (replaced) {
            fs::rename(root, moved);
            fs::create_directory(root);
        }
        ::testing::internal::CaptureStderr();
        const std::optional<std::string> note = sync::close_prepared_retrieve(*prepared);
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        // The preparation lets go of its workspace even when the folder could not be removed, so a
        // second close finds nothing to do.
        EXPECT_FALSE(prepared->retrieved);
        if (replaced) {
            ASSERT_TRUE(note);
            EXPECT_TRUE(note->starts_with(
                "Temporary permission retrieve workspace cleanup failed: Refusing to use replaced workspace path"))
                << *note;
            EXPECT_NE(diagnostics.find("ambrel-server: " + *note + "\n"), std::string::npos) << diagnostics;
            fs::remove_all(root);
            fs::remove_all(moved);
        } else {
            // The note is dereferenced only if the expectation fails, and in that case it holds a
            // value.
            EXPECT_FALSE(note) << *note;
            EXPECT_TRUE(workspace->is_closed());
            EXPECT_FALSE(fs::exists(root));
            EXPECT_EQ(diagnostics, "");
        }
    }
    // A default preparation never had a workspace, so closing it gives no note and must not fail.
    sync::FlsPreparation nothing_retrieved;
    EXPECT_FALSE(sync::close_prepared_retrieve(nothing_retrieved));
}

TEST(FlsSynchronizer, PresetSourceDocumentsReplaceTheSourceOrg) {
    SyncHarness h;
    // Only the target has a listing. Asking for a source listing would throw, so the test fails if
    // the preset documents do not fully take the place of the source org.
    h.catalog.answers.emplace("tgt", std::vector<FlsContainer>{});
    const std::string doc = document(FlsContainerKind::PermissionSet, field_block("Account.A__c", true, true));
    // The source alias may be empty because no source org takes part. The containers are derived
    // from the keys of the preset documents.
    auto synchronizer = sync::FlsSynchronizer("", "tgt", h.catalog, h.retriever, h.deployer)
                            .with_source_documents({{set("ns__Sales"), doc}, {set("Ops"), doc}});
    auto rows = synchronizer.sync(select_fields({{"Account", "A__c"}}), FlsMode::Additive, std::nullopt, h.never);
    ASSERT_TRUE(rows) << rows.error().error.text();
    EXPECT_EQ(h.catalog.asked, std::vector<std::string>{"tgt"});
    // The source documents are already at hand and the empty target has no counterpart to read, so
    // there is nothing to retrieve.
    EXPECT_EQ(h.retriever->calls, 0);
    ASSERT_EQ(rows->rows.size(), 2u);
    // The documents carry no separate prefix, so the namespace has to be recognised from the
    // "ns__" in the name. This row comes before "Ops", although a plain byte comparison would put
    // the capital letter first.
    EXPECT_EQ(rows->rows[0].container, "ns__Sales");
    EXPECT_EQ(rows->rows[0].message, "Namespaced permission container is not copied.");
    EXPECT_EQ(rows->rows[1].container, "Ops");
    EXPECT_EQ(rows->rows[1].status, FlsResultStatus::Updated);
}

// Swaps the fake retriever for the real service, which starts a fake command line tool as a
// process. This covers the path from the synchroniser through the gateway to the retrieved files.
TEST(FlsSynchronizer, RunsOverTheRealRetrieveServiceAndTheFakeCli) {
    using testing::fake_sf::Answer;
    using testing::fake_sf::FakeSf;
    using testing::fake_sf::Scenario;
    using testing::fake_sf::ScopedFakeSf;
    FakeSf fake;
    fake.write(Scenario()
                   .orgs({"src", "tgt"})
                   .on_prefix({"project", "retrieve", "start"},
                              Answer().retrieve_from(testing::tests_dir() / "fixtures/retrieve/orgs")));
    // Has to stay alive for as long as the gateway may start the tool, so it is held until the end
    // of the test.
    ScopedFakeSf installed(fake);
    const cli::SfCliGateway gateway(testing::fake_sf::executable().string(),
                                    std::make_unique<process::DefaultProcessRunner>());
    // Only the catalogue, the deployer, the temporary folder and the workspace location are used
    // here. The synchroniser is built by hand so that it gets the real service instead of the
    // harness's retriever.
    SyncHarness h;
    const auto service = metadata::permissions::permission_retrieve::PermissionMetadataRetrieveService::create(
        gateway, h.retriever->location);
    h.catalog.answers.emplace("src", std::vector<FlsContainer>{container("s1", "Admin", FlsContainerKind::Profile),
                                                               container("s2", "Sales_Ops")});
    h.catalog.answers.emplace("tgt", std::vector<FlsContainer>{container("t1", "Admin", FlsContainerKind::Profile),
                                                               container("t2", "Sales_Ops")});
    const sync::FlsSynchronizer synchronizer("src", "tgt", h.catalog, service, h.deployer);
    auto rows = synchronizer.sync(select_fields({{"Account", "Rating__c"}}), FlsMode::All, std::nullopt, h.never);
    ASSERT_TRUE(rows) << rows.error().error.text();
    ASSERT_EQ(rows->rows.size(), 2u);
    for (const auto& row : rows->rows) EXPECT_EQ(row.message, "The permission requires no change.");
    // The whole run makes two calls of the tool for two containers in two orgs, so containers are
    // not retrieved one by one.
    EXPECT_EQ(fake.calls().size(), 2u);
    EXPECT_TRUE(h.deployer.batches.empty());
    const fs::path parent = h.dir.path() / "quillary";
    // The parent folder may be gone or may remain empty. Either way no workspace was left behind.
    EXPECT_TRUE(!fs::exists(parent) || fs::is_empty(parent));
}

// ---- repository targets ----

TEST(FlsRepositoryMerge, MergesCreatesAndSkips) {
    const std::string granted = document(FlsContainerKind::Profile, field_block("Account.A__c", true, true));
    const std::string set_doc =
        document(FlsContainerKind::PermissionSet, "<label>Ops team</label>" + field_block("Account.A__c", true, true));
    // One source document for each outcome: "Admin" has a target that lacks the grant and is
    // merged, "NoTarget" is a profile that may not be created, "Same" needs no change, "ns__Sales"
    // is namespaced, and "Ops" is a permission set that gets created.
    const sync::DocumentMap source{{{FlsContainerKind::Profile, "Admin"}, granted},
                                   {{FlsContainerKind::Profile, "NoTarget"}, granted},
                                   {{FlsContainerKind::Profile, "Same"}, granted},
                                   {{FlsContainerKind::PermissionSet, "ns__Sales"}, set_doc},
                                   {{FlsContainerKind::PermissionSet, "Ops"}, set_doc}};
    const sync::DocumentMap target{{{FlsContainerKind::Profile, "Admin"}, document(FlsContainerKind::Profile, "")},
                                   {{FlsContainerKind::Profile, "Same"}, granted}};
    auto merged =
        sync::merge_container_documents(source, target, select_fields({{"Account", "A__c"}}), FlsMode::Additive);
    ASSERT_TRUE(merged) << merged.error().text();
    // Only "Admin" and "Ops" come back. Documents that are skipped or unchanged are left out, so a
    // caller can write each returned document without comparing it first.
    ASSERT_EQ(merged->documents.size(), 2u);
    EXPECT_TRUE(merged->documents.contains({FlsContainerKind::Profile, "Admin"}));
    const auto& created = merged->documents.at({FlsContainerKind::PermissionSet, "Ops"});
    EXPECT_NE(created.find("<label>Ops team</label>"), std::string::npos);
    EXPECT_NE(created.find("<field>Account.A__c</field>"), std::string::npos);
    // Each changed document names the grants it changed, so the deploy can say them; "Same" gave them already.
    const std::vector<deployment::single_package::PendingGrant> read_edit{
        {domain::PermissionSubject{domain::PermissionSubject::Field{"Account", "A__c"}},
         domain::PermissionGrant{domain::PermissionGrant::FieldAccess{true, true}}}};
    EXPECT_EQ(merged->changed, (std::map<sync::ContainerRef, std::vector<deployment::single_package::PendingGrant>>{
                                   {{FlsContainerKind::PermissionSet, "Ops"}, read_edit},
                                   {{FlsContainerKind::Profile, "Admin"}, read_edit}}));

    // With no documents to merge the mode does not matter and the result is empty. The next call
    // has source documents and the same mode, and is refused.
    EXPECT_TRUE(sync::merge_container_documents({}, {}, {}, FlsMode::None)->documents.empty());
    auto none = sync::merge_container_documents(source, target, {}, FlsMode::None);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "FLS mode does not transfer field-level security");
    // No fields are selected here or in the next call, yet both fail, so names and documents are
    // checked even when there is nothing to transfer.
    auto blank = sync::merge_container_documents({{{FlsContainerKind::Profile, " "}, granted}}, {}, {}, FlsMode::All);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "Permission metadata full name must not be blank");
    auto broken =
        sync::merge_container_documents({{{FlsContainerKind::Profile, "Admin"}, "<Profile"}}, {}, {}, FlsMode::All);
    ASSERT_FALSE(broken);
    // Only the start of the message is fixed, because the parser's own description of the problem
    // follows it.
    EXPECT_TRUE(broken.error().text().starts_with("could not parse permission metadata: ")) << broken.error().text();
}

}  // namespace
}  // namespace ambrel
