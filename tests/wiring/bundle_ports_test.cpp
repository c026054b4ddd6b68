// The bundle and model ports: the two listings over the fake `sf`, the document files of the
// synthesis against hostile folders, and the pieces every record port shares (progress, failures).

#include "wiring/bundle_ports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "cli/catalogs/revenue_cloud_catalog.hpp"
#include "data/bundles/document/bundle_document.hpp"
#include "data/orchestrator/orchestrator.hpp"
#include "support/mode_bits.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"
#include "wiring/fake_cli_session.hpp"
#include "wiring/preparation_ports.hpp"
#include "wiring/record_channels.hpp"
#include "wiring/wiring_context.hpp"

namespace ambrel::server::wiring {
namespace {

namespace fake = ambrel::testing::fake_sf;
namespace fs = std::filesystem;
using app::FailureKind;
using app::WorkflowFailure;
using app::ports::PortResult;
using cli_session::catalog_capture;
using cli_session::query_answer;
using data::bundles::document::BundleDocument;
using data::bundles::document::write_bundle_document;
using data::bundles::transfer::RecordDeployRequest;

using cli_session::kOrg;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string rather than throwing, so an absent document shows up as a failed text comparison.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parent folders are made first because an ofstream doesn't create them. An existing file is
// truncated, and the temporary stream is closed at the end of the statement, so the text is on
// disk before the caller's next line.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The two names have the form of the last two arguments of read_flat_documents: the folder below
// the root and the word in the file ending. A name without a flat layout is the caller's bug, so
// it throws a ProgrammingError instead of giving an empty pair. That holds for a made-up name and
// for a real metadata type such as CustomField alike.
TEST(FlatDocumentLayout, DefinitionsAndVersionsLieFlat) {
    EXPECT_EQ(flat_document_layout(kDefinitionTypeName),
              (std::pair<std::string_view, std::string_view>("expressionSetDefinition", "expressionSetDefinition")));
    EXPECT_EQ(flat_document_layout(kDefinitionVersionTypeName),
              (std::pair<std::string_view, std::string_view>("expressionSetVersion", "expressionSetVersion")));
    EXPECT_THROW(flat_document_layout("NoSuchType"), support::ProgrammingError);
    EXPECT_THROW(flat_document_layout("CustomField"), support::ProgrammingError);
}

// A folder that isn't there is an ordinary case, a project without such documents, so the answer
// is an empty map and no error.
TEST(ReadFlatDocuments, MissingFolderReadsAsNothing) {
    ambrel::testing::TempDir root;
    EXPECT_TRUE(read_flat_documents(root.path(), "expressionSetDefinition", "expressionSetDefinition").empty());
    // The name now exists but as a regular file, so listing it as a folder fails with a different
    // error than before. The result must still be empty, without an exception.
    write_text(root.path() / "expressionSetDefinition", "a file, not a folder");
    EXPECT_TRUE(read_flat_documents(root.path(), "expressionSetDefinition", "expressionSetDefinition").empty());
}

// Each entry besides Pricing and Rules_2 breaks one rule and is otherwise acceptable, so an
// unexpected key in the result points at the rule that stopped working. A new rule deserves an
// entry of its own in the same manner.
TEST(ReadFlatDocuments, ReadsRegularFilesWithTheEndingOnly) {
    ambrel::testing::TempDir root;
    const fs::path folder = root.path() / "expressionSetDefinition";
    write_text(folder / "Pricing.expressionSetDefinition-meta.xml", "<pricing/>");
    write_text(folder / "Rules_2.expressionSetDefinition-meta.xml", "<rules/>");
    write_text(folder / "Other.expressionSetVersion-meta.xml", "<other/>");
    write_text(folder / "Plain.xml", "<plain/>");
    // Nothing stands before the ending here, so the document's name, and with it the map key,
    // would be empty. Such a file is left out.
    write_text(folder / ".expressionSetDefinition-meta.xml", "<nameless/>");
    // The byte E9 opens a multi-byte sequence in UTF-8 and nothing follows it, so the content is
    // not valid UTF-8. The file name is fine, which leaves the content as the sole reason to skip
    // the file.
    write_text(folder / "Latin1.expressionSetDefinition-meta.xml", "caf\xe9");
    // The reverse case: the content is fine but FF never occurs in UTF-8, so the name can't become
    // a key. The hex escape takes in all hex digits that follow it, and the dot is what ends it
    // here.
    write_text(folder / std::string("Bad\xff.expressionSetDefinition-meta.xml"), "<badname/>");
    // A folder whose own name has the ending is neither read as a document nor entered. If the
    // reader went down into it, the key "Inner" would appear in the result.
    fs::create_directories(folder / "Sub.expressionSetDefinition-meta.xml");
    write_text(folder / "Sub.expressionSetDefinition-meta.xml" / "Inner.expressionSetDefinition-meta.xml", "<inner/>");
    write_text(root.path() / "outside.xml", "<secret/>");
    // The link's target is a readable regular file, so a reader that followed links would return
    // "Linked" with the text from outside the folder.
    fs::create_symlink(root.path() / "outside.xml", folder / "Linked.expressionSetDefinition-meta.xml");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A
    // reader that opens entries without regard to their type would therefore hang the test rather
    // than fail it.
    ASSERT_EQ(::mkfifo((folder / "Fifo.expressionSetDefinition-meta.xml").c_str(), 0600), 0);

    const auto documents = read_flat_documents(root.path(), "expressionSetDefinition", "expressionSetDefinition");
    // A key is the file name with the ending cut off: "Pricing.expressionSetDefinition-meta.xml"
    // becomes "Pricing". The whole map is compared, so one extra document fails the test as surely
    // as a lost one.
    EXPECT_EQ(documents, (std::map<std::string, std::string>{{"Pricing", "<pricing/>"}, {"Rules_2", "<rules/>"}}));
}

TEST(ReadFlatDocuments, UnreadableFileIsSkipped) {
    ambrel::testing::TempDir root;
    const ambrel::testing::ModeBitsBind bound;  // root too is held to the permission bits
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    const fs::path folder = root.path() / "expressionSetVersion";
    write_text(folder / "Locked.expressionSetVersion-meta.xml", "<locked/>");
    write_text(folder / "Open.expressionSetVersion-meta.xml", "<open/>");
    // The permissions go last because the file could not be written once they are gone. Deleting
    // the file later needs rights on its folder, not on the file, so the temporary folder can
    // still be cleaned up. One unreadable file must not cost the caller the others, so "Open" is
    // still returned.
    fs::permissions(folder / "Locked.expressionSetVersion-meta.xml", fs::perms::none);
    EXPECT_EQ(read_flat_documents(root.path(), "expressionSetVersion", "expressionSetVersion"),
              (std::map<std::string, std::string>{{"Open", "<open/>"}}));
}

// A refused name costs just its own document: the two acceptable ones are written although four
// others in the same map are not. The refused names cover a parent step, an absolute path, a
// backslash, which is a separator on some platforms, and a "." step.
TEST(WriteRecordDocuments, WritesSafePathsAndReportsTheRest) {
    ambrel::testing::TempDir root;
    const fs::path metadata = root.path() / "force-app" / "main" / "default";
    // An older document is already in place, so the run also shows that an existing file is
    // replaced.
    write_text(metadata / "productBundles" / "Old.productBundle-meta.xml", "old");
    const std::map<std::string, std::string> documents = {
        {"../escape.productBundle-meta.xml", "no"},
        {"/abs.productBundle-meta.xml", "no"},
        {"constraintModels/Car.constraintModel-meta.xml", "<car/>"},
        {"productBundles/Old.productBundle-meta.xml", "new"},
        {"productBundles/a\\b.productBundle-meta.xml", "no"},
        {"productBundles/./x.productBundle-meta.xml", "no"},
    };
    const auto messages = write_record_documents(metadata, documents);
    // The messages follow the map's key order, not the order in the literal above. Keys sort by
    // byte, so "../escape" (2E) comes before "/abs" (2F), and "productBundles/./x" comes before
    // "productBundles/a\b" although it was listed after it.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Could not prepare the document for '../escape.productBundle-meta.xml'; the name is not a "
                            "safe file path on this platform.",
                            "Could not prepare the document for '/abs.productBundle-meta.xml'; the name is not a safe "
                            "file path on this platform.",
                            "Could not prepare the document for 'productBundles/./x.productBundle-meta.xml'; the name "
                            "is not a safe file path on this platform.",
                            "Could not prepare the document for 'productBundles/a\\b.productBundle-meta.xml'; the name "
                            "is not a safe file path on this platform.",
                        }));
    EXPECT_EQ(read_text(metadata / "constraintModels" / "Car.constraintModel-meta.xml"), "<car/>");
    EXPECT_EQ(read_text(metadata / "productBundles" / "Old.productBundle-meta.xml"), "new");
    // "../escape" taken from the metadata folder would land in force-app/main, so that is where
    // the stray file is looked for.
    EXPECT_FALSE(fs::exists(metadata.parent_path() / "escape.productBundle-meta.xml"));
}

// Not one level of force-app/main/default exists beforehand; the writer has to make the root as
// well as the type folder inside it.
TEST(WriteRecordDocuments, MakesAMissingRootFolder) {
    ambrel::testing::TempDir root;
    const fs::path metadata = root.path() / "force-app" / "main" / "default";
    EXPECT_TRUE(write_record_documents(metadata, {{"productBundles/Bike.productBundle-meta.xml", "<bike/>"}}).empty());
    EXPECT_EQ(read_text(metadata / "productBundles" / "Bike.productBundle-meta.xml"), "<bike/>");
}

// Both names pass the name check, so the refusal comes at the write and has the other wording,
// "Could not write". The two links stand at different places in the path: one is the file itself,
// the other is the folder that holds it. Checking the last part alone would let the second case
// through.
TEST(WriteRecordDocuments, NeverFollowsALink) {
    ambrel::testing::TempDir root;
    const fs::path metadata = root.path() / "default";
    const fs::path outside = root.path() / "outside";
    write_text(outside / "target.xml", "untouched");
    fs::create_directories(metadata / "productBundles");
    fs::create_symlink(outside / "target.xml", metadata / "productBundles" / "Bike.productBundle-meta.xml");
    // Writing through this link would create Car.constraintModel-meta.xml in the outside folder,
    // which the last check looks for. The metadata folder already exists at this point, made
    // together with productBundles, so the link has a parent to go into.
    fs::create_directory_symlink(outside, metadata / "constraintModels");

    const auto messages = write_record_documents(metadata, {{"constraintModels/Car.constraintModel-meta.xml", "<car/>"},
                                                            {"productBundles/Bike.productBundle-meta.xml", "<bike/>"}});
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Could not write the synthesized document for 'constraintModels/Car.constraintModel-meta.xml'.",
                  "Could not write the synthesized document for 'productBundles/Bike.productBundle-meta.xml'.",
              }));
    EXPECT_EQ(read_text(outside / "target.xml"), "untouched");
    EXPECT_FALSE(fs::exists(outside / "Car.constraintModel-meta.xml"));
}

// Source and target each get one good and one refused name. The refused names differ, "../x" and
// "..", so the warnings show which side they came from and in what order the sides were written.
TEST(RecordSynthesisResult, OutcomeMessagesThenSourceThenTargetWriteMessages) {
    ambrel::testing::TempDir root;
    app::ports::RecordSynthesisRequest request;
    request.source_documents_folder = root.path() / "source" / "force-app" / "main" / "default";
    request.target_documents_folder = root.path() / "target" / "force-app" / "main" / "default";
    const domain::ComponentKey row{metadata_types::MetadataType::ProductBundle, "Bike"};
    const auto synthesis = record_synthesis_of(
        request, {"Synthesis note."}, {{"productBundles/Bike.productBundle-meta.xml", "<s/>"}, {"../x", "no"}},
        {{"productBundles/Bike.productBundle-meta.xml", "<t/>"}, {"..", "no"}}, {}, {{row, "blocked"}});
    EXPECT_EQ(synthesis.warnings,
              (std::vector<std::string>{
                  "Synthesis note.",
                  "Could not prepare the document for '../x'; the name is not a safe file path on this platform.",
                  "Could not prepare the document for '..'; the name is not a safe file path on this platform.",
              }));
    EXPECT_EQ(synthesis.row_reasons.at(row), "blocked");
    // Both sides use the same relative name with different text, so a swap of the two folders
    // would show here.
    EXPECT_EQ(read_text(request.source_documents_folder / "productBundles" / "Bike.productBundle-meta.xml"), "<s/>");
    EXPECT_EQ(read_text(request.target_documents_folder / "productBundles" / "Bike.productBundle-meta.xml"), "<t/>");
}

// An absent text stands for a cancel and a present one for a failure in the operation. The two
// functions differ in the cancel's wording: a transfer warns that a request already sent still
// takes effect on the target, while other record work gives the plain cancelled failure.
TEST(RecordPortFailures, CancellationAndTexts) {
    EXPECT_EQ(
        transfer_failure(std::nullopt),
        WorkflowFailure::single(FailureKind::Cancelled,
                                "The transfer was cancelled; a request already sent is still applied by the target."));
    EXPECT_EQ(transfer_failure("The org refused."), WorkflowFailure::operation("The org refused."));
    EXPECT_EQ(record_work_failure(std::nullopt), WorkflowFailure::cancelled());
    EXPECT_EQ(record_work_failure("Bad answer."), WorkflowFailure::operation("Bad answer."));

    // The arguments are the records deleted, the records in all and the records in a request still
    // under way. With 0 under way, the sentence ends after "3 of 10 records were deleted".
    const WorkflowFailure idle = fix_cancelled_failure(3, 10, 0);
    EXPECT_EQ(idle.kind, FailureKind::Cancelled);
    EXPECT_EQ(idle.messages,
              (std::vector<std::string>{"Salesforce field workflow was cancelled",
                                        "The target fix was cancelled after 3 of 10 records were deleted."}));
    // With 200 under way a clause about them is added. They are not counted as deleted, because
    // the target's answer never arrived: 200 are known to be gone, 200 are uncertain and the
    // remaining 50 of the 450 were not sent.
    const WorkflowFailure in_flight = fix_cancelled_failure(200, 450, 200);
    EXPECT_EQ(in_flight.messages,
              (std::vector<std::string>{"Salesforce field workflow was cancelled",
                                        "The target fix was cancelled after 200 of 450 records were deleted; a delete "
                                        "request for 200 more was already sent and may have been applied by the "
                                        "target."}));
}

class BundlePortsTest : public cli_session::FakeCliSession {
protected:
    // Every call builds a new group of ports over the fixture's one gateway and one progress sink.
    // Tests may therefore call it repeatedly and still find all events and CLI calls in the same
    // records, in the order they happened.
    std::shared_ptr<const app::ports::BundleDependencies> ports() { return make_bundle_ports(gateway_, progress_); }
};

// Transfer progress is free text without a count, so its current value stays unset rather than 0.
// A health step carries its position, here 2 of 7. The size is asserted first because the later
// checks index into the list.
TEST_F(BundlePortsTest, ProgressCallablesReportTheirStages) {
    transfer_text_progress(progress_)("Bike: 3 records");
    health_step_progress(progress_)("Reading the target", 2, 7);
    const auto reported = events();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].stage, progress::ProgressStage::DeployingRecords);
    EXPECT_EQ(reported[0].current, std::nullopt);
    EXPECT_EQ(reported[0].detail, std::optional<std::string>("Bike: 3 records"));
    EXPECT_EQ(reported[1].stage, progress::ProgressStage::CheckingTargetHealth);
    EXPECT_EQ(reported[1].current, std::optional<std::uint32_t>(2));
    EXPECT_EQ(reported[1].total, std::optional<std::uint32_t>(7));
    EXPECT_EQ(reported[1].detail, std::optional<std::string>("Reading the target"));
}

TEST_F(BundlePortsTest, ListingsReportProgressAndQueryTheOrg) {
    // The prefix stops before the query text, so the same answer serves both listings. What tells
    // the two calls apart is the query in their recorded arguments, which is checked at the end.
    scenario(fake::Scenario()
                 .orgs({std::string(kOrg)})
                 .on_prefix(
                     {"data", "query"},
                     query_answer(
                         R"([{"attributes":{"type":"Product2"},"Id":"01t000000000001AAA","Name":"Bike Bundle"}])", 1)));
    auto bundles = ports()->product_bundle_listing(std::string(kOrg), token_);
    ASSERT_TRUE(bundles) << bundles.error().detail_text();
    EXPECT_EQ(bundles->size(), 1u);
    (void)ports()->constraint_model_listing(std::string(kOrg), token_);

    const auto reported = events();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].stage, progress::ProgressStage::ListingMetadata);
    EXPECT_EQ(reported[0].detail, std::optional<std::string>("ProductBundle"));
    EXPECT_EQ(reported[1].detail, std::optional<std::string>("ConstraintModel"));
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_THAT(recorded[0].args, ::testing::Contains(std::string(cli::catalogs::kProductBundleQuery)));
    EXPECT_THAT(recorded[1].args, ::testing::Contains(std::string(cli::catalogs::kConstraintModelQuery)));
}

TEST_F(BundlePortsTest, ListingFailuresNameTheOrg) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}));
    // The org "other" is not among the scenario's orgs, so both listings fail. The failure has to
    // carry the alias that was asked for, since the caller may be working with two orgs at once.
    for (bool models : {false, true}) {
        SCOPED_TRACE(models);
        auto rows = models ? ports()->constraint_model_listing("other", token_)
                           : ports()->product_bundle_listing("other", token_);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().kind, FailureKind::Operation);
        EXPECT_EQ(rows.error().org_alias, std::optional<std::string>("other"));
    }
    // The cancel comes after the loop because the token is shared by the test's calls and the
    // earlier failures must not come from it. The known org is used now, so the failure can be due
    // to the token alone; it still names the org.
    token_.cancel();
    auto cancelled = ports()->product_bundle_listing(std::string(kOrg), token_);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), WorkflowFailure::with_org_alias(WorkflowFailure::cancelled(), kOrg));
}

// With both name lists empty there is nothing to synthesize, so no stage is announced and the
// document folders are not even created.
TEST_F(BundlePortsTest, SynthesisWithoutBundlesOrModelsReportsNoProgress) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}));
    app::ports::RecordSynthesisRequest request;
    request.source_documents_folder = workspace_root() / "source";
    request.target_documents_folder = workspace_root() / "target";
    request.api_version = "67.0";
    (void)ports()->bundle_document_synthesis(request, token_);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fs::exists(request.source_documents_folder));
    EXPECT_FALSE(fs::exists(request.target_documents_folder));
}

// The scenario has no record answers, so the outcome of the synthesis is dropped and just its
// progress is checked. There is one event per kind that has names, bundles before models.
TEST_F(BundlePortsTest, SynthesisReportsEachRecordKindItNames) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}));
    app::ports::RecordSynthesisRequest request;
    request.bundle_names = {"Bike"};
    request.model_names = {"Car"};
    request.source_documents_folder = workspace_root() / "source";
    request.target_documents_folder = workspace_root() / "target";
    (void)ports()->bundle_document_synthesis(request, token_);
    const auto reported = events();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].stage, progress::ProgressStage::RetrievingMetadata);
    EXPECT_EQ(reported[0].detail, std::optional<std::string>("ProductBundle"));
    EXPECT_EQ(reported[1].stage, progress::ProgressStage::RetrievingMetadata);
    EXPECT_EQ(reported[1].detail, std::optional<std::string>("ConstraintModel"));
}

// The ports are built here from the whole context instead of a gateway and a sink. The single
// event and the growing call count show that the context's parts are the ones the fixture records
// from.
TEST_F(BundlePortsTest, GroupsAreMadeFromTheSessionContext) {
    scenario(fake::Scenario().orgs({std::string(kOrg)}).on_prefix({"data", "query"}, query_answer("[]", 0)));
    const WiringContext& context = context_;
    auto bundles = make_bundle_ports(context)->product_bundle_listing(std::string(kOrg), token_);
    ASSERT_TRUE(bundles) << bundles.error().detail_text();
    EXPECT_EQ(events().size(), 1u);

    auto versions =
        make_procedure_version_ports(context)->expression_set_version_listing(std::string(kOrg), "Pricing", token_);
    ASSERT_TRUE(versions) << versions.error().detail_text();
    EXPECT_EQ(calls().size(), 2u);

    // Cancelled last, because the listings above need a live token. The inspection reports the
    // cancel through WorkflowFailure::operation with the orchestrator's own text, unlike the
    // listings, which give the cancelled failure.
    token_.cancel();
    auto report = make_preparation_ports(context)->preparation_inspection(std::string(kOrg), "other", token_);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), WorkflowFailure::operation(data::orchestrator::kCancelled));
}

// A "sobject describe --json" answer for `object` with these fields besides the record id, built on the
// captured describe: each a createable, updateable text field shaped like the captured id's entry
// (QuillaryExternalId__c a unique Text external ID, as preparation creates it).
std::string describe_answer(std::string_view object, const std::vector<std::string>& fields) {
    namespace bj = boost::json;
    bj::object document = bj::parse(catalogs_test::read_fixture("describe_property.out")).as_object();
    auto& result = document.at("result").as_object();
    bj::object id_field;
    // The entry of the record id serves as the template, so the made-up fields have all the
    // properties a real describe gives. Those that would be wrong for a text field are overwritten
    // below.
    for (const auto& field : result.at("fields").as_array()) {
        if (field.as_object().at("name").as_string() == "Id") id_field = field.as_object();
    }
    bj::array described{id_field};
    for (const auto& name : fields) {
        // A fresh copy for each name keeps the key field's settings, such as the uniqueness and
        // the length, from leaking into the fields that follow it.
        bj::object field = id_field;
        field["name"] = name;
        field["label"] = name;
        field["type"] = "string";
        field["createable"] = true;
        field["updateable"] = true;
        field["idLookup"] = false;
        // The own key field as an org describes the one preparation creates: a unique Text external ID.
        if (name == "QuillaryExternalId__c") {
            // The length of 18 fits the keys used below, which are 18-character Ids written
            // backwards.
            field["externalId"] = true;
            field["unique"] = true;
            field["custom"] = true;
            field["length"] = 18;
        }
        described.push_back(std::move(field));
    }
    result["name"] = object;
    result["fields"] = std::move(described);
    return bj::serialize(document);
}

// Bundle "Kit" with its price in the standard price book and in three custom books whose names sort
// before the standard book's, transferred over the fake `sf`; the entries carry the own key field.
class PriceBookOrderTest : public BundlePortsTest {
protected:
    // The standard book is last, at index 3, so sending entries by book name would put its price
    // after the custom ones. The test's expected requests refer to the books by these indexes;
    // reordering the array changes what they mean.
    static constexpr std::array<std::string_view, 4> kBooks = {"Channel", "EMEA", "Partner Prices",
                                                               "Standard Price Book"};

    // The source's 18-character entry Id in book `index`, and the key the transfer stamps from it.
    static std::string source_id(std::size_t index) { return fmt::format("01uSRC{:012}", index); }
    // The key is the source Id reversed: index 1 gives "01uSRC000000000001" and so the key
    // "100000000000CRSu10".
    static std::string key_of(std::size_t index) {
        const std::string id = source_id(index);
        return {id.rbegin(), id.rend()};
    }

    // The entries of Kit as an org lists them; from the target, stamped with their keys.
    static std::string entries(bool target) {
        // Source rows have a null key and target rows the stamped one; the record Ids differ
        // between the sides, so the key is what links a target entry to its source. The price is
        // the number 10 here and the text "10" in the document, and the second run must treat the
        // two as equal.
        std::string rows;
        for (std::size_t i = 0; i < kBooks.size(); ++i) {
            rows += fmt::format(
                R"({}{{"attributes":{{"type":"PricebookEntry"}},"Id":"{}","QuillaryExternalId__c":{},"UnitPrice":10,)"
                R"("Product2":{{"Name":"Kit"}},"Pricebook2":{{"Name":"{}"}},"ProductSellingModel":null}})",
                i == 0 ? "" : ",", target ? fmt::format("01uTGT{:012}", i) : source_id(i),
                target ? fmt::format(R"("{}")", key_of(i)) : std::string("null"), kBooks[i]);
        }
        return "[" + rows + "]";
    }

    // The orgs' answers; with `transferred`, the target already holds what a first run wrote.
    void answer(bool transferred) {
        fake::Scenario scenario;
        scenario.orgs({"src", "tgt"});
        // PricebookEntry alone is described with the key field. The objects not listed here fall
        // back to Name, which is why the expected outcome reports that keys were not stamped on
        // several of them.
        const std::map<std::string, std::vector<std::string>> fields = {
            {"Product2", {"Name"}}, {"PricebookEntry", {"QuillaryExternalId__c", "UnitPrice"}}};
        for (const std::string object : {"ProductClassification", "Product2", "ProductComponentGroup",
                                         "ProductRelatedComponent", "ProductSellingModelOption", "PricebookEntry"}) {
            const auto found = fields.find(object);
            // The prefix ends before the org, so source and target describe an object alike.
            scenario.on_prefix({"sobject", "describe", "--sobject", object},
                               fake::Answer().out(describe_answer(
                                   object, found == fields.end() ? std::vector<std::string>{"Name"} : found->second)));
        }
        // The full query text is part of the prefix, so a transfer that words a query differently
        // gets no rows from here and falls through to the failing answer below. The row count is
        // taken from the rows themselves and can't disagree with them.
        const auto query = [&](std::string_view org, std::string_view soql, const std::string& records) {
            const auto size = static_cast<long long>(boost::json::parse(records).as_array().size());
            scenario.on_prefix({"data", "query", "--query", std::string(soql), "--target-org", std::string(org)},
                               query_answer(records, size));
        };
        query("tgt", "SELECT Id, Name FROM ProductRelationshipType", "[]");
        query("tgt", "SELECT Id, Name FROM ProductSellingModel", "[]");
        query("tgt", "SELECT Id, Name, IsStandard FROM Pricebook2",
              R"([{"Id":"01sC","Name":"Channel","IsStandard":false},{"Id":"01sE","Name":"EMEA","IsStandard":false},)"
              R"({"Id":"01sP","Name":"Partner Prices","IsStandard":false},)"
              R"({"Id":"01sS","Name":"Standard Price Book","IsStandard":true}])");
        const std::string products = "SELECT Id, Name FROM Product2 WHERE Name IN ('Kit')";
        query("src", products, R"([{"Id":"01tS1","Name":"Kit"}])");
        // An empty answer makes the first run create the product; in the second run the product is
        // found and nothing has to be created.
        query("tgt", products, transferred ? R"([{"Id":"01tT1","Name":"Kit"}])" : "[]");
        const std::string by_product =
            "SELECT Id, QuillaryExternalId__c, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name "
            "FROM PricebookEntry WHERE Product2.Name IN ('Kit')";
        query("src", by_product, entries(false));
        query("tgt", by_product, transferred ? entries(true) : "[]");
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < kBooks.size(); ++i) keys.push_back(fmt::format("'{}'", key_of(i)));
        // The keys are one argument's text in the IN list, so their order has to match the one the
        // transfer asks in, which is sorted.
        std::sort(keys.begin(), keys.end());
        query("tgt",
              fmt::format("SELECT Id, QuillaryExternalId__c, UnitPrice FROM PricebookEntry WHERE "
                          "QuillaryExternalId__c IN ({})",
                          fmt::join(keys, ", ")),
              transferred ? entries(true) : "[]");
        scenario.on_prefix({"api", "request", "rest", "/services/data/v66.0/composite/sobjects", "--method", "POST"},
                           fake::Answer().composite_outcomes());
        // A call without a prepared answer fails with exit code 1, so an unexpected request shows
        // up in the transfer's result instead of passing as an empty one.
        scenario.otherwise(fake::Answer().err("unanswered call\n").exit_code(1));
        // The local variable hides the fixture's function of the same name, so the call needs
        // "this->".
        this->scenario(scenario);
    }

    PortResult<std::vector<deployment::RecordRowOutcome>> transfer() {
        BundleDocument kit;
        kit.product = {{"Name", "Kit"}};
        // One price of 10 for each book, with the last value true for the standard book alone. The
        // document is then serialized, so the transfer gets the bundle as text and has to parse
        // it.
        for (const auto book : kBooks) {
            kit.price_book_entries.push_back({{"Kit", std::string(book), std::nullopt, std::nullopt},
                                              {{"UnitPrice", "10"}},
                                              book == "Standard Price Book"});
        }
        // The version has to agree with the "v66.0" in the path that answer() prepares for the
        // POST; with another one the request would meet the failing answer.
        RecordDeployRequest request{"src", "tgt", "Source", "Target", {{"Kit", write_bundle_document(kit)}}, "66.0"};
        return ports()->product_bundle_transfer(request, token_);
    }

    // The bodies of the REST requests, in the order they were sent, with the pid of each call.
    std::vector<std::pair<std::string, std::int64_t>> bodies() const {
        std::vector<std::pair<std::string, std::int64_t>> sent;
        for (const auto& call : calls()) {
            // Describes and queries start with "sobject" and "data", so what remains are the REST
            // requests, which here are the writes.
            if (call.args.front() != "api") continue;
            // Both layers of the optional must hold a value. A request without a body is kept with
            // a marker text, so it still counts and shows in a comparison.
            const bool has_body = call.body_file_content.has_value() && call.body_file_content->has_value();
            sent.emplace_back(has_body ? **call.body_file_content : std::string("<no body>"), call.pid);
        }
        return sent;
    }
};

// The target takes a custom price only once the product's standard price exists, so the standard entry
// goes in a request of its own ahead of the custom ones, which name the product the first request created.
TEST_F(PriceBookOrderTest, TheStandardPriceGoesInARequestBeforeTheCustomOnes) {
    answer(false);
    const auto rows = transfer();
    ASSERT_TRUE(rows) << rows.error().detail_text();
    const auto sent = bodies();
    ASSERT_FALSE(sent.empty());
    // The fake makes up the new record's Id from the pid of the answering process and the record's
    // index in the request: pid 4321 and index 0 give "a0N000000432100000". The Id can't be known
    // beforehand, hence the pid in what bodies() returns.
    const std::string product = fmt::format("a0N{:010}{:05}", sent[0].second, 0);
    const auto entry = [&](std::size_t book, std::string_view price_book) {
        return fmt::format(
            R"({{"attributes":{{"type":"PricebookEntry"}},"UnitPrice":"10","Product2Id":"{}","Pricebook2Id":"{}",)"
            R"("QuillaryExternalId__c":"{}"}})",
            product, price_book, key_of(book));
    };
    std::vector<std::string> requests;
    for (const auto& [body, pid] : sent) requests.push_back(body);
    // Three requests: the product, the standard entry (index 3), then the custom entries 0 to 2
    // together. The product Id in the last two comes from the answer to the first, so the order is
    // a real dependency and not just a matter of style.
    EXPECT_EQ(requests, (std::vector<std::string>{
                            R"({"allOrNone":false,"records":[{"attributes":{"type":"Product2"},"Name":"Kit"}]})",
                            fmt::format(R"({{"allOrNone":false,"records":[{}]}})", entry(3, "01sS")),
                            fmt::format(R"({{"allOrNone":false,"records":[{},{},{}]}})", entry(0, "01sC"),
                                        entry(1, "01sE"), entry(2, "01sP")),
                        }));
    const std::string no_keys =
        "keys not stamped: QuillaryExternalId__c is absent on ProductClassification, Product2, ProductComponentGroup, "
        "ProductRelatedComponent";
    // The counts go over requests: the 4 created entries are 1 from the second request and 3 from
    // the third. The 3 REST calls are the writes; the lookups went through "data query" and are
    // not counted.
    EXPECT_EQ(
        *rows,
        (std::vector<deployment::RecordRowOutcome>{
            {"Kit", "Product2: 1 created · PricebookEntry: 4 created · REST calls in this transfer: 3 · " + no_keys,
             true}}));
    // The custom prices are one batch of their own in the progress as well.
    std::vector<std::string> details;
    // The events are collected before the second run, which uses the same sink and could add its
    // own. An event without a detail becomes an empty string, so it would show as a difference.
    for (const auto& event : events()) details.push_back(event.detail.value_or(""));
    EXPECT_EQ(details, (std::vector<std::string>{"Product2", "PricebookEntry", "PricebookEntry"}));

    // Run again once the target holds what the first run wrote: every entry is found by its key and
    // nothing is sent.
    answer(true);
    // The record of the first run's calls is removed, so that an empty bodies() speaks for the
    // second run alone.
    std::filesystem::remove(fake_.record_file());
    const auto again = transfer();
    ASSERT_TRUE(again) << again.error().detail_text();
    EXPECT_TRUE(bodies().empty());
    // The note about the missing keys stays although nothing was written, as it depends on the
    // objects' fields and not on the work done.
    EXPECT_EQ(
        *again,
        (std::vector<deployment::RecordRowOutcome>{
            {"Kit", "Product2: 1 unchanged · PricebookEntry: 4 unchanged · REST calls in this transfer: 0 · " + no_keys,
             true}}));
}

// A target fix that a cancel stops once it has begun to delete says what it did over the CLI: the
// records the first request deleted and the one the target refused, the request the cancel stopped
// (the target may have applied it) and what was never sent, rather than a failure that hides them.
TEST_F(BundlePortsTest, AFixStoppedAfterItsFirstDeleteSaysWhatItDid) {
    // The first request is answered from a fixed capture that holds one deletion and one refusal,
    // so the first group needs exactly these two records.
    const std::string deleted = "a00000hWjN798pqAUA";
    const std::string gone = "a00000000000999ZZZ";
    const std::string stopped = "01u000000000003AAA";
    const std::string never = "01u000000000004AAA";
    const fs::path writing = workspace_root() / "writing";
    // The second request makes the file, then answers only once the test has ended; the cancel that
    // the file triggers stops it.
    scenario(fake::Scenario()
                 .orgs({std::string(kOrg)})
                 .on_contains({fmt::format("/services/data/v66.0/composite/sobjects?ids={}&allOrNone=false", stopped)},
                              fake::Answer().file(writing.string(), "").sleep_ms(600'000))
                 .on_prefix({"api", "request", "rest"}, catalog_capture("rest_delete_include")));
    // The token counts as cancelled once the file exists, and the file appears only when the
    // second request has reached the fake. The cancel therefore always hits a request under way,
    // never the first one, without relying on timing.
    const ambrel::testing::TestToken token([&writing] { return fs::exists(writing); });
    // Each group goes out as a request of its own. The two price entries are in separate groups so
    // that one can be under way while the other has not been sent.
    const data::bundles::transfer::TargetFixRequest request{.target_org = std::string(kOrg),
                                                            .records = {{"ProductRelatedComponent", {deleted, gone}},
                                                                        {"PricebookEntry", {stopped}},
                                                                        {"PricebookEntry", {never}}},
                                                            .api_version = "66.0"};
    // The port returns an outcome and not a failure, even though the work was cancelled, because
    // part of it was already done.
    auto outcome = ports()->target_record_deletion(request, token);
    ASSERT_TRUE(outcome) << outcome.error().detail_text();
    data::bundles::transfer::FixOutcome expected;
    expected.deleted = {{"ProductRelatedComponent", 1}};
    expected.refused = {{gone, "ENTITY_IS_DELETED: entity is deleted"}};
    // The 4 equals the records asked for, 2 + 1 + 1. One was deleted and one refused; the other
    // two are split into the one that was sent without an answer and the one that was never sent.
    expected.stopped = data::bundles::transfer::FixStop{4, {stopped}, {never}};
    EXPECT_EQ(*outcome, expected);
    // Two calls show that the third group never reached the CLI.
    EXPECT_EQ(calls().size(), 2u);
}

}  // namespace
}  // namespace ambrel::server::wiring
