/*
 * Runs transfer_bundles from start to finish against a fake pair of orgs and checks both the write
 * requests it sends and the result rows it returns. A fixture puts bundle documents into the
 * request and registers an answer for each query the transfer is expected to make, keyed by org
 * and query text, so the SOQL strings here have to match what the transfer builds. Calling run()
 * then does the describes, the catalogue reads, the source and target lookups and the writes, in
 * that order. The fake channels log each call, and the tests read that log together with the
 * progress labels and the cancel token. Some hooks address calls by position in the log, so an
 * added or reordered read shifts those numbers.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "bundle_test_support.hpp"
#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/transfer/bundle_transfer.hpp"
#include "support/doubles.hpp"
#include "support/fake_record_channels.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

using namespace test_support;

using document::BundleDocument;
using synthesis::ChannelError;
using synthesis::CompositeError;
using synthesis::CompositeOutcome;
using testing::FakeRecordChannels;
using testing::json_object;
using testing::make_schema;

// The closing part of a report when no layer object carries the key field. World describes its
// objects with Name alone, so its tests end with this text unless they add the field. Layered adds
// it to Product2 and has to spell out a shorter list.
const std::string kNoKeys =
    "keys not stamped: QuillaryExternalId__c is absent on ProductClassification, Product2, ProductComponentGroup, "
    "ProductRelatedComponent, PricebookEntry";

// Builds the inside of a SOQL IN list from the half-open range [from, to), so {"B", "C000"} with 0
// and 2 gives 'B', 'C000'. Values are not escaped, so test names must not contain a quote, and
// `to` must not exceed the size of the list.
std::string quoted(const std::vector<std::string>& values, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        text += fmt::format("{}'{}'", i == from ? "" : ", ", values[i]);
    }
    return text;
}

// An 18-character Id whose reversal is easy to read in a test.
std::string source_id(const std::string& tail) { return fmt::format("01t{:0>15}", tail); }
// Gives the key value the transfer stamps for a source record: source_id("B") is 01t, fourteen
// zeros and B, so its reversal is B, fourteen zeros and t10.
std::string reversed(std::string id) { return {id.rbegin(), id.rend()}; }

// The common starting point: two orgs with the same minimal schemas, a target with one price book,
// and no documents. A test fills request.documents and registers its record queries before it
// calls run().
struct World {
    FakeRecordChannels channels;
    testing::TestToken token;
    std::vector<std::string> progress;
    // Runs on every progress report, after the reads and before the batch is decided.
    std::function<void()> on_progress;
    data::bundles::transfer::RecordDeployRequest request{"src", "tgt", "Source", "Target", {}, "66.0"};

    World() {
        for (const auto layer : kLayers) {
            const std::string object(layer_object(layer));
            // Name alone keeps the product queries down to "SELECT Id, Name" and leaves the key
            // field absent, which is why no key lookup is registered for the plain fixtures.
            describe(object, {"Name"});
        }
        // The catalogues are answered for the target only, because the Ids written into new
        // records have to be the target's own. STD1 is the Id that later shows up as Pricebook2Id
        // in the price book entries.
        channels.answer_query("tgt", "SELECT Id, Name FROM ProductRelationshipType", {});
        channels.answer_query("tgt", "SELECT Id, Name FROM ProductSellingModel", {});
        channels.answer_query_json("tgt", "SELECT Id, Name, IsStandard FROM Pricebook2",
                                   R"([{"Id":"STD1","Name":"Standard","IsStandard":true}])");
    }

    // Registers the same schema on both sides, so no field is missing in the target by accident.
    // Calling it again for an object World has already described replaces the Name-only schema,
    // and the expected queries then have to select the added fields too.
    void describe(const std::string& object, const std::vector<std::string>& fields) {
        channels.add_describe("src", make_schema(object, fields));
        channels.add_describe("tgt", make_schema(object, fields));
    }

    synthesis::ChannelResult<std::vector<RowOutcome>> run() {
        return transfer_bundles(
            channels, request,
            [this](std::string_view label) {
                // The label arrives as a view, so it is copied into a string that outlives the
                // callback.
                progress.emplace_back(label);
                // The hook runs after the label is recorded, so a test that cancels here still
                // sees the label in progress.
                if (on_progress) {
                    on_progress();
                }
            },
            token);
    }

    // The token reads of the transfer itself: the fake reads it once per call it logs.
    int transfer_polls() const { return token.polls() - static_cast<int>(channels.calls().size()); }

    // Flattens each write request into one string, the method followed by its record bodies with a
    // space before each, such as POST {..} {..}. Comparing the list then checks method, grouping,
    // record order and body text at once.
    std::vector<std::string> composite_calls() const {
        std::vector<std::string> texts;
        for (const auto& call : channels.calls_of("composite")) {
            std::string text = call.detail;
            for (const auto& item : call.items) {
                text += " " + item;
            }
            texts.push_back(text);
        }
        return texts;
    }
};

// Each unreadable document gets its own failed row, in request order, and one bad document does
// not stop the next from being reported.
TEST(TransferBundles, DocumentsThatDoNotParseReadNoOrg) {
    World world;
    world.request.documents = {{"A", "<nope"}, {"B", ""}};
    const auto rows = world.run();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2U);
    EXPECT_EQ((*rows)[0].name, "A");
    EXPECT_TRUE((*rows)[0].message.starts_with("The bundle document could not be read: "));
    EXPECT_TRUE((*rows)[0].message.ends_with("."));
    EXPECT_FALSE((*rows)[0].success);
    EXPECT_EQ((*rows)[1].name, "B");
    // With no readable document there is nothing to plan, so not even the describes may go out.
    EXPECT_TRUE(world.channels.calls().empty());
    EXPECT_TRUE(world.progress.empty());
}

// A bundle "B" with `children` plain child products, all new to the target.
struct ManyProducts {
    World world;
    std::vector<std::string> names;

    // Produces children + 1 records, because the bundle product itself is names[0]. The target
    // answers each lookup with no rows, so all of them become creates.
    explicit ManyProducts(std::size_t children) {
        BundleDocument doc;
        doc.product = {{"Name", "B"}};
        names.push_back("B");
        for (std::size_t i = 0; i < children; ++i) {
            // The zero padding makes name order equal index order for up to 1000 children, and B
            // sorts before each C name. Without it C10 would sort before C2, and tests that walk
            // `names` in step with the sent records would fail.
            names.push_back(fmt::format("C{:03}", i));
            doc.child_products.push_back({names.back(), std::nullopt, {{"Name", names.back()}}, false});
        }
        world.request.documents = {{"B", document::write_bundle_document(doc)}};
        std::string source_rows = "[";
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The type in attributes is part of each source row, and the Ids S0, S1 and so on are
            // short because this fixture has no key field to stamp from them.
            source_rows += fmt::format(R"({}{{"attributes":{{"type":"Product2"}},"Id":"S{}","Name":"{}"}})",
                                       i == 0 ? "" : ",", i, names[i]);
        }
        source_rows += "]";
        // Names are looked up at most 200 per query, so one answer is registered per chunk: 450
        // names need queries for 200, 200 and 50. The order of names inside each IN list is the
        // order of `names`.
        for (std::size_t start = 0; start < names.size(); start += 200) {
            const auto end = std::min(names.size(), start + 200);
            const auto soql = "SELECT Id, Name FROM Product2 WHERE Name IN (" + quoted(names, start, end) + ")";
            // Every chunk's answer may hold all the rows: a whole answer per chunk.
            world.channels.answer_query_json("src", soql, start == 0 ? source_rows : "[]");
            world.channels.answer_query("tgt", soql, {});
        }
    }
};

// 449 children and the bundle make 450 records, which a limit of 200 records per request splits
// into three.
TEST(TransferBundles, FourHundredFiftyCreatesGoOutAs200And200And50InKeyOrder) {
    ManyProducts many(449);
    auto& world = many.world;
    const auto rows = world.run();
    ASSERT_TRUE(rows.has_value());
    const auto composites = world.channels.calls_of("composite");
    ASSERT_EQ(composites.size(), 3U);
    const std::vector<std::size_t> sizes = {200, 200, 50};
    // Runs on across the requests instead of restarting for each one, so a record that is skipped,
    // repeated or swapped between two requests shows up as a wrong name.
    std::size_t next = 0;
    for (std::size_t i = 0; i < composites.size(); ++i) {
        EXPECT_EQ(composites[i].detail, "POST");
        EXPECT_EQ(composites[i].org, "tgt");
        ASSERT_EQ(composites[i].items.size(), sizes[i]);
        for (const auto& body : composites[i].items) {
            EXPECT_EQ(body, fmt::format(R"({{"attributes":{{"type":"Product2"}},"Name":"{}"}})", many.names[next++]));
        }
    }
    // The flag is read before each of the three requests and nowhere else.
    EXPECT_EQ(world.transfer_polls(), 3);
    // Progress is reported once for the batch of creates, not once for each request it is split
    // into.
    EXPECT_EQ(world.progress, std::vector<std::string>{"Product2"});
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ((*rows)[0],
              (RowOutcome{"B", "Product2: 450 created · REST calls in this transfer: 3 · " + kNoKeys, true}));
}

// A cancel once a request has gone out sends no more, and the rows say what reached the target: the
// records of a request cancelled in flight may be there, the later ones were never sent. A cancel before
// the first request ends the transfer as cancelled, with nothing written.
TEST(TransferBundles, ACancelAfterTheFirstWriteSendsNoMoreAndReportsWhatWasSent) {
    const std::string in_flight = " (cancelled while being written; the target may hold it)";
    const std::string never_sent = " (not attempted: cancelled before it was sent)";
    std::vector<std::string> labels;
    // Labels follow the order the records are sent in: index 0 is the bundle, and index i is child
    // i - 1, so index 200 is C199 and is the first record of the second request.
    for (std::size_t i = 0; i < 250; ++i) {
        labels.push_back(i == 0 ? std::string("Product2 B") : fmt::format("Product2 C{:03}", i - 1));
    }
    // The first ten labels from `from` on, each with its reason, and the count of the rest.
    const auto listed = [&](std::size_t from, std::size_t sent, const std::string& reason_sent) {
        std::string text;
        for (std::size_t i = from; i < from + 10; ++i) {
            // `sent` is the end of the range that had gone out when the cancel came. With from 200
            // and sent 200 each listed record was never sent; with sent 250 each was in flight.
            text += (i == from ? "" : ", ") + labels[i] + (i < sent ? reason_sent : never_sent);
        }
        // A report names ten failures and counts the others: from 0 leaves 240 and from 200 leaves
        // 40. The subtraction is unsigned, so at least ten labels must follow `from`.
        return text + fmt::format(" (and {} more)", labels.size() - from - 10);
    };
    // The four moments differ in what is known about the target. Before the first request nothing
    // was written, after an answer the outcome is certain, and in flight it is not. That is why
    // only the two in-flight cases end with the advice to check the target.
    enum class When { BeforeTheFirstRequest, FirstRequestInFlight, AfterTheFirstAnswer, SecondRequestInFlight };
    struct Case {
        std::string name;
        When when;
        std::size_t composites;
        // Empty when the whole transfer must end as a cancelled error instead of returning rows.
        std::optional<std::string> report;
    };
    const std::vector<Case> cases = {
        {"before the first request", When::BeforeTheFirstRequest, 0, std::nullopt},
        // The stopped request may have reached the target, so it counts among the calls.
        {"first request cancelled in flight", When::FirstRequestInFlight, 1,
         fmt::format("failed 250: {} · REST calls in this transfer: 1 · {} · Check the target before transferring "
                     "again.",
                     listed(0, 200, in_flight), kNoKeys)},
        {"first request answered", When::AfterTheFirstAnswer, 1,
         fmt::format("Product2: 200 created · failed 50: {} · REST calls in this transfer: 1 · {}",
                     listed(200, 200, in_flight), kNoKeys)},
        {"second request cancelled in flight", When::SecondRequestInFlight, 2,
         fmt::format("Product2: 200 created · failed 50: {} · REST calls in this transfer: 2 · {} · Check the target "
                     "before transferring again.",
                     listed(200, 250, in_flight), kNoKeys)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 250 records make one request of 200 and one of 50, so there is a second request left to
        // hold back or to interrupt.
        ManyProducts many(249);
        auto& world = many.world;
        switch (c.when) {
            // Progress is reported after the reads but before the token is read for the first
            // request, so this cancel is noticed while nothing has been written.
            case When::BeforeTheFirstRequest: world.on_progress = [&] { world.token.cancel(); }; break;
            case When::FirstRequestInFlight:
                // Calls 0-18 are the reads (12 describes, 3 catalogues, 2 chunks per side); 19 is the first write.
                world.channels.on_call([&](std::size_t position) {
                    if (position == 19) {
                        world.token.cancel();
                    }
                });
                break;
            case When::AfterTheFirstAnswer:
                // This hook runs once the answer is there, so the first 200 records count as
                // created and the cancel is noticed only at the check before the second request.
                world.channels.after_composite([&](std::size_t) { world.token.cancel(); });
                break;
            case When::SecondRequestInFlight:
                world.channels.on_call([&](std::size_t position) {
                    // No read happens between the two writes, so the second request directly
                    // follows position 19.
                    if (position == 20) {
                        world.token.cancel();
                    }
                });
                break;
        }
        const auto rows = world.run();
        // The log includes a request that was cancelled in flight, so this count matches the
        // number of REST calls the report gives.
        EXPECT_EQ(world.channels.calls_of("composite").size(), c.composites);
        if (!c.report) {
            ASSERT_FALSE(rows.has_value());
            EXPECT_TRUE(rows.error().is_cancelled());
            continue;
        }
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1U);
        EXPECT_EQ((*rows)[0], (RowOutcome{"B", *c.report, false}));
    }
}

// The token is read before a request and not after the last one, so a cancel that arrives with the
// final answer has nothing left to stop. The report then reads like that of an undisturbed
// transfer.
TEST(TransferBundles, CancelledDuringTheLastRequestStillReports) {
    ManyProducts many(249);
    auto& world = many.world;
    world.channels.after_composite([&](std::size_t) {
        // The hook runs after each answer, and 250 records take two requests, so counting the
        // logged writes picks out the last one.
        if (world.channels.calls_of("composite").size() == 2) {
            world.token.cancel();
        }
    });
    const auto rows = world.run();
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(world.channels.calls_of("composite").size(), 2U);
    EXPECT_EQ((*rows)[0].message, "Product2: 250 created · REST calls in this transfer: 2 · " + kNoKeys);
}

TEST(TransferBundles, ReadFailureEndsBeforeAnyWrite) {
    // A failure and a cancel take the same path: the error of the read is handed back unchanged,
    // and no rows are built.
    for (const auto& error : {ChannelError::failure("no session"), ChannelError::cancelled()}) {
        ManyProducts many(1);
        // Calls 0-11 describe, 12-14 read catalogues, 15 reads the source.
        many.world.channels.fail_call(15, error);
        const auto rows = many.world.run();
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error(), error);
        EXPECT_TRUE(many.world.channels.calls_of("composite").empty());
        // Positions 0 to 15 make 16 calls, so the failed source read is the last one and the
        // target is not queried for its products.
        EXPECT_EQ(many.world.channels.calls().size(), 16U);
    }
}

// Builds a refused outcome as the target reports it: one error, no Id and no success flag.
CompositeOutcome refused(std::string code, std::string message) {
    return CompositeOutcome{{CompositeError{std::move(code), std::move(message), {}}}, std::nullopt, false};
}

TEST(TransferBundles, RefusalsAndTheRollbackNote) {
    // Added only when each record of a batch with several records carries the cross-reference
    // code. The code then says nothing about which record is at fault, since the others were
    // rolled back along with it.
    const std::string note =
        "; the target rolled the whole batch of 3 records back over this code, so the missing reference may belong "
        "to another record of the batch";
    struct Case {
        std::string name;
        synthesis::ChannelResult<std::vector<CompositeOutcome>> answer;
        std::vector<std::string> failures;
    };
    const auto cross = [](std::string m) { return refused("INVALID_CROSS_REFERENCE_KEY", std::move(m)); };
    // A batch with mixed codes gets no note, because each record then has a reason of its own. A
    // blank Id counts as no Id, since later records could not refer to it. A failed request, or an
    // answer with 1 outcome for 3 records, fails all three, as outcomes can only be matched to
    // records by position.
    const std::vector<Case> cases = {
        {"all rolled back",
         std::vector<CompositeOutcome>{cross("a"), cross("b"), cross("c")},
         {"Product2 B (INVALID_CROSS_REFERENCE_KEY: a" + note + ")",
          "Product2 C000 (INVALID_CROSS_REFERENCE_KEY: b" + note + ")",
          "Product2 C001 (INVALID_CROSS_REFERENCE_KEY: c" + note + ")"}},
        {"mixed codes",
         std::vector<CompositeOutcome>{cross("a"), refused("REQUIRED_FIELD_MISSING", "b"), cross("c")},
         {"Product2 B (INVALID_CROSS_REFERENCE_KEY: a)", "Product2 C000 (REQUIRED_FIELD_MISSING: b)",
          "Product2 C001 (INVALID_CROSS_REFERENCE_KEY: c)"}},
        {"no reason and no id",
         std::vector<CompositeOutcome>{CompositeOutcome{}, CompositeOutcome{{}, std::nullopt, true},
                                       CompositeOutcome{{}, std::string(" "), true}},
         {"Product2 B (the target refused the record without naming a reason)",
          "Product2 C000 (the target accepted the record without returning its id)",
          "Product2 C001 (the target accepted the record without returning its id)"}},
        {"request failed",
         std::unexpected(ChannelError::failure("The sf command failed.")),
         {"Product2 B (The sf command failed.)", "Product2 C000 (The sf command failed.)",
          "Product2 C001 (The sf command failed.)"}},
        {"unexpected outcome count",
         std::vector<CompositeOutcome>{CompositeOutcome{{}, std::string("X"), true}},
         {"Product2 B (The record request was answered with an unexpected body: the response carries 1 outcomes "
          "for 3 records.)",
          "Product2 C000 (The record request was answered with an unexpected body: the response carries 1 outcomes "
          "for 3 records.)",
          "Product2 C001 (The record request was answered with an unexpected body: the response carries 1 outcomes "
          "for 3 records.)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two children and the bundle give the three records that the outcomes and the number in
        // the note are written for.
        ManyProducts many(2);
        many.world.channels.script_composite(c.answer);
        const auto rows = many.world.run();
        ASSERT_TRUE(rows.has_value());
        std::string failed;
        for (const auto& failure : c.failures) {
            failed += (failed.empty() ? "" : ", ") + failure;
        }
        EXPECT_EQ((*rows)[0], (RowOutcome{"B",
                                          fmt::format("failed {}: {} · REST calls in this transfer: 1 · {}",
                                                      c.failures.size(), failed, kNoKeys),
                                          false}));
    }
}

// With no children the batch holds B alone, so no other record could have caused the rollback and
// the note would mislead.
TEST(TransferBundles, OneRecordCrossReferenceGetsNoNote) {
    ManyProducts many(0);
    many.world.channels.script_composite(std::vector<CompositeOutcome>{refused("INVALID_CROSS_REFERENCE_KEY", "a")});
    const auto rows = many.world.run();
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ((*rows)[0].message,
              "failed 1: Product2 B (INVALID_CROSS_REFERENCE_KEY: a) · REST calls in this transfer: 1 · " + kNoKeys);
}

// Bundle B based on classification K, with child product X that the target already has, a price
// book entry of B in the standard price book and one of X; the own key field on products.
struct Layered {
    World world;
    // The Ids have the full 18 characters because a shorter Id is not reversed into a key value,
    // and the key lookup registered below would not be made.
    std::string id_b = source_id("B");
    std::string id_x = source_id("X");

    Layered() {
        BundleDocument doc;
        doc.product = {{"Description", "root"}, {"Name", "B"}};
        doc.based_on = "K";
        doc.classifications.push_back({"K", std::nullopt, {{"Name", "Kay"}}});
        doc.child_products.push_back({"X", std::nullopt, {{"Description", "new"}, {"Name", "X"}}, false});
        // The entry names its product and price book by name. Both have to be turned into target
        // Ids before it can be sent, which ties it to the outcome of the product batch.
        doc.price_book_entries.push_back({{"B", "Standard", std::nullopt, std::nullopt}, {{"UnitPrice", "10"}}, true});
        doc.price_book_entries.push_back({{"X", "Standard", std::nullopt, std::nullopt}, {{"UnitPrice", "5"}}, true});
        world.request.documents = {{"B", document::write_bundle_document(doc)}};
        world.describe("ProductClassification", {"Code", "Name"});
        // The key field exists on products alone, on both sides. That adds it to the product
        // queries, makes the transfer look products up by key, and takes Product2 off the list of
        // objects without keys.
        world.describe("Product2", {"Name", "Description", kOwn});
        world.describe("PricebookEntry", {"UnitPrice"});

        auto& channels = world.channels;
        channels.answer_query_json("src", "SELECT Id, Name, Code FROM ProductClassification WHERE Code IN ('K')",
                                   R"([{"Id":"SK","Name":"Kay","Code":"K"}])");
        // Neither row holds a key value: B lacks the field and X has null. The reversed source Id
        // is therefore the only value to look for in the target.
        channels.answer_query_json(
            "src", "SELECT Id, QuillaryExternalId__c, Description, Name FROM Product2 WHERE Name IN ('B', 'X')",
            fmt::format(R"([{{"Id":"{}","Name":"B"}},{{"Id":"{}","Name":"X","QuillaryExternalId__c":null}}])", id_b,
                        id_x));
        // One text serves both orgs, since the entries are found by the names of their products
        // and not by Ids, which differ between orgs.
        const std::string entries =
            "SELECT Id, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name FROM PricebookEntry WHERE "
            "Product2.Name IN ('B', 'X')";
        channels.answer_query_json(
            "src", entries,
            R"([{"Id":"E1","UnitPrice":10,"Product2":{"Name":"B"},"Pricebook2":{"Name":"Standard"}},
                                       {"Id":"E2","UnitPrice":5,"Product2":{"Name":"X"},"Pricebook2":{"Name":"Standard"}}])");
        channels.answer_query("tgt", "SELECT Id, Name, Code FROM ProductClassification WHERE Code IN ('K')", {});
        // X is found by name with an older Description and no key, so it becomes an update that
        // writes both. B is not among the rows and becomes a create.
        channels.answer_query_json(
            "tgt", "SELECT Id, QuillaryExternalId__c, Description, Name FROM Product2 WHERE Name IN ('B', 'X')",
            R"([{"Id":"TX","Name":"X","Description":"old"}])");
        channels.answer_query("tgt", entries, {});
        // The lookup by reversed Ids finds nothing, which leaves the match by name above to
        // decide.
        channels.answer_query(
            "tgt",
            fmt::format("SELECT Id, QuillaryExternalId__c, Description, Name FROM Product2 WHERE QuillaryExternalId__c "
                        "IN ('{}', '{}')",
                        reversed(id_b), reversed(id_x)),
            {});
    }
};

// Follows Ids from one batch to the next. The fake hands out NEW1 for the classification, which
// goes into BasedOnId of B, and B then gets NEW2, which goes into its price book entry.
TEST(TransferBundles, BatchesInOrderCreatesBeforeUpdatesAndNewIdsFeedLaterBatches) {
    Layered layered;
    auto& world = layered.world;
    const auto rows = world.run();
    ASSERT_TRUE(rows.has_value());
    // Product2 is reported once although its create and its update go out as separate requests.
    EXPECT_EQ(world.progress, (std::vector<std::string>{"ProductClassification", "Product2", "PricebookEntry"}));
    // The update of X carries only the changed Description, the missing key and its Id. The last
    // request mixes a product created in this run (NEW2) with one the target already had (TX), so
    // both sources of Ids must be known by then.
    EXPECT_EQ(world.composite_calls(),
              (std::vector<std::string>{
                  R"(POST {"attributes":{"type":"ProductClassification"},"Name":"Kay"})",
                  R"(POST {"attributes":{"type":"Product2"},"Description":"root","Name":"B","BasedOnId":"NEW1",)"
                  R"("QuillaryExternalId__c":")" +
                      reversed(layered.id_b) + R"("})",
                  R"(PATCH {"attributes":{"type":"Product2"},"id":"TX","Description":"new","QuillaryExternalId__c":")" +
                      reversed(layered.id_x) + R"("})",
                  R"(POST {"attributes":{"type":"PricebookEntry"},"UnitPrice":"10","Product2Id":"NEW2",)"
                  R"("Pricebook2Id":"STD1"} {"attributes":{"type":"PricebookEntry"},"UnitPrice":"5",)"
                  R"("Product2Id":"TX","Pricebook2Id":"STD1"})",
              }));
    // One read of the token per write request: the classification, the create, the update and the
    // entries.
    EXPECT_EQ(world.transfer_polls(), 4);
    ASSERT_EQ(rows->size(), 1U);
    EXPECT_EQ((*rows)[0].message,
              "ProductClassification: 1 created · Product2: 1 created, 1 updated · PricebookEntry: 2 created · "
              "REST calls in this transfer: 4 · keys not stamped: QuillaryExternalId__c is absent on "
              "ProductClassification, ProductComponentGroup, ProductRelatedComponent, PricebookEntry");
    EXPECT_TRUE((*rows)[0].success);
}

TEST(TransferBundles, DependantsOfAFailedCreateAreBlocked) {
    Layered layered;
    auto& world = layered.world;
    // Scripted answers are used up in order, one per write request, and a request with no script
    // left gets the fake's normal answer. The three scripts here cover the classification, the
    // create of B and the update of X, so the entries request succeeds.
    world.channels.script_composite(std::vector<CompositeOutcome>{CompositeOutcome{{}, std::string("NEWK"), true}});
    world.channels.script_composite(std::vector<CompositeOutcome>{refused("DUPLICATE_VALUE", "dup")});
    // The update of X fails as a whole: its Id stays known, so its entry is still sent.
    world.channels.script_composite(std::unexpected(ChannelError::failure("timeout")));
    const auto rows = world.run();
    ASSERT_TRUE(rows.has_value());
    const auto calls = world.composite_calls();
    // The failed create and the failed update count as requests, and the entry of B is left out of
    // the fourth instead of being sent without a product Id.
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[3], R"(POST {"attributes":{"type":"PricebookEntry"},"UnitPrice":"5","Product2Id":"TX",)"
                        R"("Pricebook2Id":"STD1"})");
    // The three failures are B itself, X, and the entry of B, whose reason names the record it was
    // waiting for. X was not created here either, but its Id was already known, so its entry is
    // created.
    EXPECT_EQ((*rows)[0].message,
              "ProductClassification: 1 created · PricebookEntry: 1 created · failed 3: "
              "Product2 B (DUPLICATE_VALUE: dup), Product2 X (timeout), "
              "PricebookEntry B in Standard (Product2 B was not created) · REST calls in this transfer: 4 · "
              "keys not stamped: QuillaryExternalId__c is absent on ProductClassification, ProductComponentGroup, "
              "ProductRelatedComponent, PricebookEntry");
    EXPECT_FALSE((*rows)[0].success);
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer

namespace ambrel::data::bundles::transfer {
namespace {

// A child classification needs the Id of its parent, so records of one object may need several
// batches. The product is already up to date and causes no write, yet its Id still has to reach
// the price book entry.
TEST(TransferBundles, ClassificationChainAndAnUnchangedProductFeedLaterBatches) {
    World world;
    BundleDocument doc;
    doc.product = {{"Name", "B"}};
    // The child comes first in the document and also sorts first, Ch before P. Only ordering by
    // depth puts the parent ahead of it.
    doc.classifications.push_back({"Ch", std::string("P"), {{"Name", "Child"}}});
    doc.classifications.push_back({"P", std::nullopt, {{"Name", "Parent"}}});
    doc.price_book_entries.push_back({{"B", "Standard", std::nullopt, std::nullopt}, {{"UnitPrice", "10"}}, true});
    world.request.documents = {{"B", document::write_bundle_document(doc)}};
    world.describe("ProductClassification", {"Code", "Name"});
    world.describe("PricebookEntry", {"UnitPrice"});
    auto& channels = world.channels;
    const std::string classifications = "SELECT Id, Name, Code FROM ProductClassification WHERE Code IN ('Ch', 'P')";
    channels.answer_query_json("src", classifications,
                               R"([{"Id":"S1","Code":"P","Name":"Parent"},{"Id":"S2","Code":"Ch","Name":"Child"}])");
    channels.answer_query("tgt", classifications, {});
    channels.answer_query_json("src", "SELECT Id, Name FROM Product2 WHERE Name IN ('B')",
                               R"([{"Id":"SB","Name":"B"}])");
    // The copy equals the planned product, and with no key field there is nothing to stamp either,
    // so it is counted as unchanged.
    channels.answer_query_json("tgt", "SELECT Id, Name FROM Product2 WHERE Name IN ('B')",
                               R"([{"Id":"TB","Name":"B"}])");
    const std::string entries =
        "SELECT Id, UnitPrice, Product2.Name, Pricebook2.Name, ProductSellingModel.Name FROM PricebookEntry WHERE "
        "Product2.Name IN ('B')";
    channels.answer_query_json(
        "src", entries, R"([{"Id":"E1","UnitPrice":10,"Product2":{"Name":"B"},"Pricebook2":{"Name":"Standard"}}])");
    channels.answer_query("tgt", entries, {});

    const auto rows = world.run();
    ASSERT_TRUE(rows.has_value());
    // The classification is named twice, once for the parent batch and once for the child batch.
    // Product2 is named even though no request follows.
    EXPECT_EQ(world.progress, (std::vector<std::string>{"ProductClassification", "ProductClassification", "Product2",
                                                        "PricebookEntry"}));
    // NEW1 is the parent's Id from the first answer, used in the second request. TB comes from the
    // lookup and not from a write.
    EXPECT_EQ(world.composite_calls(),
              (std::vector<std::string>{
                  R"(POST {"attributes":{"type":"ProductClassification"},"Name":"Parent"})",
                  R"(POST {"attributes":{"type":"ProductClassification"},"Name":"Child",)"
                  R"("ParentProductClassificationId":"NEW1"})",
                  R"(POST {"attributes":{"type":"PricebookEntry"},"UnitPrice":"10","Product2Id":"TB",)"
                  R"("Pricebook2Id":"STD1"})",
              }));
    // Three REST calls for four planned records: the unchanged product is reported but costs no
    // request.
    EXPECT_EQ((*rows)[0], (RowOutcome{"B",
                                      "ProductClassification: 2 created · Product2: 1 unchanged · PricebookEntry: 1 "
                                      "created · REST calls in this transfer: 3 · " +
                                          kNoKeys,
                                      true}));
}

}  // namespace
}  // namespace ambrel::data::bundles::transfer
