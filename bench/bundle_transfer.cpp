// The target health check over 200 product bundle documents that share their child products (about
// 20,000 planned records: 200 bundles, 2,000 shared products, 15,000 related components, 400 groups,
// 200 selling model options, 2,200 price book entries), both orgs answered by an in-memory channel
// whose answers are built before timing. The target holds every record but one component in twenty
// (created) and one in ten with another quantity (updated). The reference is parse_bundle_document of
// the same 200 documents. Target: plan_health costs no more than 3x the reference. transfer_bundles
// over the same orgs (composite requests answered at once) is reported beside it.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "app/ports/bundle.hpp"
#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/transfer/bundle_transfer.hpp"
#include "data/bundles/transfer/decide.hpp"
#include "data/bundles/transfer/health_check.hpp"
#include "data/bundles/transfer/planning.hpp"
#include "data/bundles/transfer/record_views.hpp"
#include "data/bundles/transfer/side_reads.hpp"
#include "domain/cancellation.hpp"

namespace {

namespace json = ambrel::json;
namespace schema = ambrel::record_data::schema;
namespace synthesis = ambrel::data::bundles::synthesis;
using namespace ambrel::data::bundles::transfer;
namespace document = ambrel::data::bundles::document;
using ambrel::data::bundles::identity::ComponentChildKind;
using document::BundleDocument;

// 200 bundles of 75 components give the 15,000 components. Keep kComponentsPerBundle at or below
// kSharedProducts, or product_name repeats a child within one bundle.
constexpr int kBundles = 200;
constexpr int kSharedProducts = 2'000;
constexpr int kComponentsPerBundle = 75;
// The channel compares the org it is given with kSource and answers everything else as the target.
constexpr std::string_view kSource = "src";
constexpr std::string_view kTarget = "tgt";
constexpr std::string_view kStandardBook = "Standard Price Book";

// The children of a bundle are 75 numbers in a row, starting 37 further on for each bundle. Bundle
// 0 has 0 to 74 and bundle 1 has 37 to 111, so neighbours share 38 products. The numbers wrap at
// 2,000: bundle 54 starts at 1998 and its child 2 is Product 0000.
std::string product_name(int bundle, int child) {
    return fmt::format("Product {:04}", (bundle * 37 + child) % kSharedProducts);
}

// Builds each document as a structure and stores its written text, because the code under test
// takes text. Fields of a shared product depend on its name alone, so each bundle that holds it
// describes it in the same way.
std::map<std::string, std::string> make_documents() {
    std::map<std::string, std::string> documents;
    for (int bundle = 0; bundle < kBundles; ++bundle) {
        const std::string root = fmt::format("Bundle {:03}", bundle);
        BundleDocument doc;
        doc.product = {{"Description", root + " description"}, {"ProductCode", fmt::format("B{:03}", bundle)}};
        doc.groups.push_back({"Main", std::nullopt, {{"Sequence", "1"}}});
        doc.groups.push_back({"Extras", "Main", {{"Sequence", "2"}}});
        for (int child = 0; child < kComponentsPerBundle; ++child) {
            const std::string name = product_name(bundle, child);
            // "Product " is eight characters long, so substr(8) leaves the four digits as the
            // product code: Product 0042 gets 0042.
            doc.child_products.push_back(
                {name, std::nullopt, {{"Description", name + " description"}, {"ProductCode", name.substr(8)}}, false});
            // The quantity runs from 1 to 5. make_orgs relies on this when it writes 9 into some
            // target rows to make them differ.
            document::FieldSet fields = {{"Quantity", std::to_string(child % 5 + 1)},
                                         {"Sequence", std::to_string(child)}};
            // Even children go into Main and odd ones into Extras, which gives 38 and 37
            // components per bundle.
            doc.components.push_back({{ComponentChildKind::Product, name, child % 2 == 0 ? "Main" : "Extras"},
                                      "Bundle",
                                      std::nullopt,
                                      std::nullopt,
                                      std::move(fields)});
            // A shared product gets the same entry, with the same price, from every bundle that
            // holds it. The 15,000 entries written here for children thus name only 2,000
            // different ones; the bundles' own entries add 200.
            doc.price_book_entries.push_back(
                {{name, std::string(kStandardBook), std::nullopt, std::nullopt}, {{"UnitPrice", "10"}}, true});
        }
        doc.selling_model_options.push_back({{root, "Monthly"}, {}});
        doc.price_book_entries.push_back(
            {{root, std::string(kStandardBook), std::nullopt, std::nullopt}, {{"UnitPrice", "100"}}, true});
        documents.emplace(root, ambrel::data::bundles::document::write_bundle_document(doc));
    }
    return documents;
}

// The relationship that a reference field's value names: the field without its "Id" suffix.
std::string relationship_of(const std::string& field) { return field.substr(0, field.size() - 2); }

// Returns the object stored under the member and creates it when the member is missing or holds
// something else. Repeated calls therefore add to one object, such as a Name first and an Id
// later. The reference points into the row.
json::Object& nested(json::Object& row, std::string_view member) {
    auto& value = row[member];
    if (!value.is_object()) value = json::Object{};
    return value.as_object();
}

// Both orgs' records of a plan, as a query returns them, grouped by the value the read filters on.
struct Org {
    // Both maps are keyed by object name, and std::less<> lets them be searched with a
    // string_view. Below the object, the rows are grouped by the identity of their record key,
    // which has to equal the value in a query's IN list.
    std::map<std::string, schema::ObjectSchema, std::less<>> describes;
    std::map<std::string, std::map<std::string, std::vector<json::Object>>, std::less<>> rows;
};

struct Orgs {
    Org source;
    Org target;
};

// Builds the rows of both orgs from the plan itself, so that a read finds a row for each planned
// record except those left out of the target on purpose. A record has the same Id in both orgs.
Orgs make_orgs(const TransferPlan& plan) {
    Orgs orgs;
    // All Ids are handed out before any row is built, so a row can refer to a record that comes
    // later in the plan. Record 12 gets T00000012.
    std::map<RecordKey, std::string> ids;
    for (std::size_t i = 0; i < plan.records.size(); ++i) {
        ids.emplace(plan.records[i].key, fmt::format("T{:08}", i));
    }
    // These names and Ids have to match the catalog rows that MemoryChannels::query returns. A
    // catalog name not listed here makes at() throw while the fixture is built.
    const std::map<std::string, std::string> catalog_ids = {
        {"Bundle", "0yoRT"}, {"Monthly", "0jPSM"}, {std::string(kStandardBook), "01sPB"}};

    for (const auto layer : kLayers) {
        const std::string object(layer_object(layer));
        schema::ObjectSchema described;
        described.name = object;
        const auto add = [&](const std::string& name, bool reference) {
            schema::FieldSchema field;
            field.name = name;
            field.type = reference ? "reference" : "string";
            field.createable = true;
            field.updateable = true;
            if (reference) field.relationship_name = relationship_of(name);
            // A later add replaces an earlier one of the same name. The link fields are added
            // last, so a name found in both lists ends up as a reference.
            described.fields[name] = field;
        };
        add("Id", false);
        for (const auto& name : {"Name", "Code", "CurrencyIsoCode"}) add(name, false);
        for (const auto& name : layer_fields(plan.records, layer)) add(name, false);
        for (const auto& name : layer_link_fields(plan.records, layer)) add(name, true);
        // Both orgs get the same description, so no planned field is missing on one side.
        orgs.source.describes.emplace(object, described);
        orgs.target.describes.emplace(object, described);
    }

    std::size_t component = 0;
    for (const auto& record : plan.records) {
        const std::string object(layer_object(record.layer()));
        json::Object row;
        // Query results of the Salesforce REST API carry the object's type under attributes, and
        // the rows here follow that shape.
        row["attributes"] = json::Object{{"type", object}};
        row["Id"] = ids.at(record.key);
        const auto ref = [&](std::string_view member, const std::string& name, const std::string& id) {
            auto& inner = nested(row, member);
            inner["Name"] = name;
            inner["Id"] = id;
        };
        // The lookup throws if the plan has no such product, so every parent, child and priced
        // product must be planned as a record itself.
        const auto product_id = [&](const std::string& name) { return ids.at(RecordKey::Product2{name}); };
        // Writes the parts of the record key under the columns and relationships that a query
        // would return them in. The last branch takes whatever key type is left and needs its
        // product and price_book members, so a new key type without them does not compile.
        std::visit(
            [&](const auto& key) {
                using Key = std::decay_t<decltype(key)>;
                if constexpr (std::is_same_v<Key, RecordKey::ProductClassification>) {
                    row["Code"] = key.code;
                } else if constexpr (std::is_same_v<Key, RecordKey::Product2>) {
                    row["Name"] = key.name;
                } else if constexpr (std::is_same_v<Key, RecordKey::ProductComponentGroup>) {
                    ref("ParentProduct", key.product, product_id(key.product));
                    row["Name"] = key.name;
                } else if constexpr (std::is_same_v<Key, RecordKey::ProductRelatedComponent>) {
                    ref("ParentProduct", key.parent, product_id(key.parent));
                    ref("ChildProduct", key.child, product_id(key.child));
                    // A component outside any group gets no ProductComponentGroup relationship at
                    // all. The group's Id is looked up with the parent, because group names such
                    // as Main repeat in every bundle.
                    if (key.group) {
                        ref("ProductComponentGroup", *key.group,
                            ids.at(RecordKey::ProductComponentGroup{key.parent, *key.group}));
                    }
                } else if constexpr (std::is_same_v<Key, RecordKey::ProductSellingModelOption>) {
                    ref("Product2", key.product, product_id(key.product));
                    ref("ProductSellingModel", key.selling_model, catalog_ids.at(key.selling_model));
                } else {
                    ref("Product2", key.product, product_id(key.product));
                    ref("Pricebook2", key.price_book, catalog_ids.at(key.price_book));
                }
            },
            record.key.value());
        // The planned values go in after the key columns and replace a key column of the same
        // name.
        for (const auto& [field, value] : record.fields) row[field] = value;
        // The source row is copied before the link fields are written, so the direct reference
        // columns below exist only in the target row. The source still has the relationship
        // objects set from the key.
        json::Object source_row = row;
        for (const auto& [field, key] : record.links) {
            row[field] = ids.at(key);
            // A link is stored twice, as the reference field and as the Id inside its
            // relationship: ParentProductId and ParentProduct.Id hold the same value. nested keeps
            // a Name that the key has already put there.
            nested(row, relationship_of(field))["Id"] = ids.at(key);
        }
        for (const auto& [field, catalog] : record.catalog_links) {
            // Each kind of catalog link has a name, which is all that is needed to find the Id.
            const auto id = std::visit([&](const auto& c) { return catalog_ids.at(c.name); }, catalog.value());
            row[field] = id;
            nested(row, relationship_of(field))["Id"] = id;
        }
        const std::string& identity = record.key.identity();
        // The source row is stored before the target's exceptions are applied, since the source
        // has to hold every record.
        orgs.source.rows[object][identity].push_back(std::move(source_row));
        if (record.layer() == Layer::ProductRelatedComponent) {
            ++component;
            // Counting starts at 1, so components 20, 40, 60 and so on are left out: 750 of the
            // 15,000.
            if (component % 20 == 0) continue;  // missing in the target: created
            // This hits components 5, 15, 25 and so on, 1,500 in all. None of them is a multiple
            // of 20, so the created and the updated components never overlap.
            if (component % 10 == 5) row["Quantity"] = "9";
        }
        orgs.target.rows[object][identity].push_back(std::move(row));
    }
    return orgs;
}

// The values of "... IN ('a', 'b')", which the bench's names never quote or escape.
std::vector<std::string> in_values(std::string_view soql) {
    // For IN ('a', 'b') the list is cut down to a', 'b and then split at the four characters
    // between two values, which gives a and b. A query without an IN list gives no values. The
    // text may hold one such list only, since the cut runs from the first opening to the last
    // closing.
    std::vector<std::string> values;
    const auto open = soql.find(" IN ('");
    if (open == std::string_view::npos) return values;
    std::string_view list = soql.substr(open + 6);
    list = list.substr(0, list.rfind("')"));
    for (std::size_t start = 0;;) {
        const auto end = list.find("', '", start);
        values.emplace_back(list.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 4;
    }
    return values;
}

// Answers from precomputed lists: every query text's rows are built by `prepare` before timing.
class MemoryChannels final : public synthesis::RecordChannels {
public:
    // Usage has a fixed order: prepare once with all the work to be measured, then arm before each
    // timed run. Only prepare builds answers; later queries just look them up.
    explicit MemoryChannels(Orgs orgs) : orgs_(std::move(orgs)) {}

    // Runs the work once, building the answer of every query it sends.
    template <typename Work>
    void prepare(Work&& work) {
        // While this flag is set, query computes and stores its answers. The work has to send the
        // exact query texts of the later runs, because an answer is found by its full text.
        preparing_ = true;
        work(*this);
        preparing_ = false;
    }

    synthesis::ChannelResult<std::vector<json::Object>> query(std::string_view org, std::string_view soql,
                                                              const ambrel::domain::CancellationToken&) override {
        // The org is part of the key, because both orgs get the same query text but hold different
        // rows.
        const std::string key = std::string(org) + "\n" + std::string(soql);
        if (!preparing_) {
            // Hand over the copy armed before timing; a repeated query gets a fresh copy.
            if (const auto armed = armed_.find(key); armed != armed_.end() && !armed->second.empty()) {
                // The move leaves the stored list empty, which is how a second query with this
                // text is told to fall through to the copy below. An answer with no rows takes
                // that path too.
                return std::move(armed->second);
            }
            // A query that prepare never saw makes at() throw, so a changed query text shows up at
            // once and does not pass as an empty answer.
            return answers_.at(key);
        }
        auto& answer = answers_[key];
        // The prepared work may send one query several times. Clearing first rebuilds the answer,
        // where appending would double its rows.
        answer.clear();
        // The three catalog queries are recognised by their whole text. If one of them changes
        // elsewhere, it falls to the general branch, which finds no IN list and answers with no
        // rows.
        if (soql == "SELECT Id, Name FROM ProductRelationshipType") {
            answer.push_back(json::Object{{"Id", "0yoRT"}, {"Name", "Bundle"}});
        } else if (soql == "SELECT Id, Name FROM ProductSellingModel") {
            answer.push_back(json::Object{{"Id", "0jPSM"}, {"Name", "Monthly"}});
        } else if (soql == "SELECT Id, Name, IsStandard FROM Pricebook2") {
            answer.push_back(json::Object{{"Id", "01sPB"}, {"Name", kStandardBook}, {"IsStandard", true}});
        } else {
            // The object name is the word after FROM. The SELECT list is not read, so rows come
            // back with all their columns.
            const auto from = soql.find(" FROM ") + 6;
            const auto object = soql.substr(from, soql.find(' ', from) - from);
            const Org& side = org == kSource ? orgs_.source : orgs_.target;
            const auto rows = side.rows.find(object);
            // Rows come in the order of the IN list, and a value without rows adds nothing.
            for (const auto& value : in_values(soql)) {
                if (rows == side.rows.end()) break;
                if (const auto found = rows->second.find(value); found != rows->second.end()) {
                    answer.insert(answer.end(), found->second.begin(), found->second.end());
                }
            }
        }
        return answer;
    }
    synthesis::ChannelResult<std::optional<schema::ObjectSchema>> describe(
        std::string_view org, std::string_view object, const ambrel::domain::CancellationToken&) override {
        const Org& side = org == kSource ? orgs_.source : orgs_.target;
        const auto found = side.describes.find(object);
        // An unknown object is a successful answer with no schema, not an error.
        if (found == side.describes.end()) return std::optional<schema::ObjectSchema>{};
        return std::optional<schema::ObjectSchema>{found->second};
    }
    synthesis::ChannelResult<std::optional<std::string>> read_cml(std::string_view, std::string_view, std::string_view,
                                                                  const ambrel::domain::CancellationToken&) override {
        return std::optional<std::string>{};
    }
    synthesis::ChannelResult<std::vector<synthesis::CompositeOutcome>> composite(
        std::string_view, synthesis::CompositeMethod, const std::vector<json::Object>& records,
        const ambrel::domain::CancellationToken&) override {
        // Returns one successful outcome per record, all with the Id NEW. Nothing is written to
        // orgs_ or answers_, so each transfer run meets the same target as the one before.
        std::vector<synthesis::CompositeOutcome> outcomes(records.size());
        for (auto& outcome : outcomes) {
            outcome.success = true;
            outcome.id = "NEW";
        }
        return outcomes;
    }
    synthesis::ChannelResult<void> write_cml(std::string_view, std::string_view, std::string_view,
                                             const ambrel::domain::CancellationToken&) override {
        return {};
    }
    synthesis::ChannelResult<std::vector<synthesis::CompositeOutcome>> remove(
        std::string_view, const std::vector<std::string>& ids, const ambrel::domain::CancellationToken&) override {
        // One outcome is returned per Id, and no row is removed.
        return std::vector<synthesis::CompositeOutcome>(ids.size(), synthesis::CompositeOutcome{{}, {}, true});
    }
    synthesis::ChannelResult<void> set_version_active(std::string_view, std::string_view, bool,
                                                      const ambrel::domain::CancellationToken&) override {
        return {};
    }

    // Copies every answer for the next run, so that the run itself only takes them over.
    void arm() { armed_ = answers_; }

private:
    // Queries read this only while preparing; afterwards only describe still uses it.
    Orgs orgs_;
    bool preparing_ = false;
    // The copies for the next run, used up as query moves them out and refilled by arm.
    std::unordered_map<std::string, std::vector<json::Object>> armed_;
    // The lasting answers, filled during prepare and only copied from afterwards.
    std::unordered_map<std::string, std::vector<json::Object>> answers_;
};

// Shared by all the benchmarks here. The channel sits behind a pointer because it cannot exist
// without its orgs, which are made only after the plan.
struct Fixture {
    ambrel::data::bundles::transfer::RecordDeployRequest request;
    std::size_t bytes = 0;
    std::size_t planned = 0;
    std::unique_ptr<MemoryChannels> channels;
};

Fixture& fixture() {
    static Fixture built = [] {
        Fixture f;
        f.request = {std::string(kSource), std::string(kTarget), "Source", "Target", make_documents(), "62.0"};
        for (const auto& [name, text] : f.request.documents) f.bytes += text.size();
        // The orgs come from a plan of the same documents that the measured calls plan again, so
        // record keys and identities agree.
        const auto plan = plan_transfer(f.request.documents);
        f.planned = plan.records.size();
        f.channels = std::make_unique<MemoryChannels>(make_orgs(plan));
        ambrel::domain::NeverCancelled token;
        // Both the health check and the transfer run once here, so that the queries of either are
        // recorded. Their results are dropped; only the stored answers matter.
        f.channels->prepare([&](MemoryChannels& channels) {
            (void)plan_health(
                channels, f.request, [](const HealthStep&) {}, token);
            (void)transfer_bundles(
                channels, f.request, [](std::string_view) {}, token);
        });
        return f;
    }();
    return built;
}

void BM_ParseBundleDocumentsReference(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        std::size_t rows = 0;
        for (const auto& [name, text] : f.request.documents) {
            auto document = ambrel::data::bundles::document::parse_bundle_document(text);
            if (!document) state.SkipWithError(document.error().message().c_str());
            // Adding up the components makes the loop use each parsed document. Its release at the
            // end of each pass is included in the time.
            rows += document->components.size();
            benchmark::DoNotOptimize(document);
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_ParseBundleDocumentsReference)->Unit(benchmark::kMillisecond);

void BM_PlanHealth(benchmark::State& state) {
    Fixture& f = fixture();
    ambrel::domain::NeverCancelled token;
    std::size_t findings = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each run moves the armed answers out, so they are copied anew every time, with the clock
        // stopped. Without this the run would copy rows inside the measured time.
        f.channels->arm();
        state.ResumeTiming();
        auto report = plan_health(
            *f.channels, f.request, [](const HealthStep&) {}, token);
        if (!report) state.SkipWithError("the health check failed");
        // The counter shows the findings of the last run. The report goes out of scope inside the
        // loop, so freeing it is measured too.
        findings = report ? report->findings.size() : 0;
        benchmark::DoNotOptimize(report);
    }
    state.counters["planned"] = static_cast<double>(f.planned);
    state.counters["findings"] = static_cast<double>(findings);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_PlanHealth)->Unit(benchmark::kMillisecond);

void BM_TransferBundles(benchmark::State& state) {
    Fixture& f = fixture();
    ambrel::domain::NeverCancelled token;
    for (auto _ : state) {
        state.PauseTiming();
        // Arming alone resets the channel, since the composite answers leave its stored rows
        // untouched.
        f.channels->arm();
        state.ResumeTiming();
        auto rows = transfer_bundles(
            *f.channels, f.request, [](std::string_view) {}, token);
        if (!rows) state.SkipWithError("the transfer failed");
        benchmark::DoNotOptimize(rows);
    }
    state.counters["planned"] = static_cast<double>(f.planned);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_TransferBundles)->Unit(benchmark::kMillisecond);

// The parts of the check, to show where its time goes: planning (which parses every document), the
// reads of both sides, and the decision of every planned record.
void BM_PartPlanTransfer(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto plan = plan_transfer(f.request.documents);
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_PartPlanTransfer)->Unit(benchmark::kMillisecond);

// What the two partial benchmarks below need before their own step can run.
struct Reads {
    TransferPlan plan;
    TransferSchemas schemas;
    TargetCatalogs catalogs;
};

// Reads through the fixture's channel, so it depends on the health check or the transfer having
// sent the same catalog queries during prepare.
Reads reads_of(Fixture& f) {
    ambrel::domain::NeverCancelled token;
    const auto ignore = [](std::string_view) {};
    Reads reads{plan_transfer(f.request.documents), {}, {}};
    reads.schemas = *read_schemas(*f.channels, kSource, "Source", kTarget, "Target", ignore, token);
    reads.catalogs = *read_catalogs(*f.channels, kTarget, "Target", ignore, token);
    return reads;
}

void BM_PartReadBothSides(benchmark::State& state) {
    Fixture& f = fixture();
    // Planning, schemas and catalogs are done before the loop, which leaves only the two record
    // reads in the measured time.
    const Reads reads = reads_of(f);
    ambrel::domain::NeverCancelled token;
    const auto ignore = [](std::string_view) {};
    for (auto _ : state) {
        state.PauseTiming();
        // One arming serves both reads, because the stored answers are kept apart by org.
        f.channels->arm();
        state.ResumeTiming();
        auto source = read_side(*f.channels, kSource, "Source", Side::Source, reads.plan, reads.schemas, ignore, token);
        auto target = read_side(*f.channels, kTarget, "Target", Side::Target, reads.plan, reads.schemas, ignore, token);
        benchmark::DoNotOptimize(source);
        benchmark::DoNotOptimize(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_PartReadBothSides)->Unit(benchmark::kMillisecond);

void BM_PartDecideEveryRecord(benchmark::State& state) {
    Fixture& f = fixture();
    const Reads reads = reads_of(f);
    ambrel::domain::NeverCancelled token;
    const auto ignore = [](std::string_view) {};
    // One arming is enough, as the records are read once before the loop and the decisions get no
    // channel.
    f.channels->arm();
    const auto source =
        *read_side(*f.channels, kSource, "Source", Side::Source, reads.plan, reads.schemas, ignore, token);
    const auto target =
        *read_side(*f.channels, kTarget, "Target", Side::Target, reads.plan, reads.schemas, ignore, token);
    const KeyIndex index = index_by_key_value(target, reads.schemas);
    // Stays empty throughout, so each pass decides without Ids from earlier records and repeats
    // the same work.
    const TargetIds no_ids;
    for (auto _ : state) {
        std::size_t creates = 0;
        for (const auto& record : reads.plan.records) {
            const auto decision = decide(record, reads.schemas, source, target, index, no_ids, reads.catalogs);
            // Counting the creates gives the loop a result that depends on every decision, so the
            // compiler cannot drop the calls.
            creates += std::holds_alternative<Decision::Create>(decision.value) ? 1 : 0;
        }
        benchmark::DoNotOptimize(creates);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_PartDecideEveryRecord)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the benchmarks registered above; --benchmark_filter=BM_Part selects
// just the partial ones.
BENCHMARK_MAIN();
