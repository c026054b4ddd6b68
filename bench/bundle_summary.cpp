// The decisions and the report rows of a bundle transfer: `transfer::decide` for every planned record
// of 500 bundle documents (50,000 distinct planned records of ten fields, a third of them shared by
// two documents) in plan order, keeping the target Ids and outcomes as the transfer does, followed by
// `transfer::summarize` of the 500 rows; the reads of both orgs are built before timing. The reference
// is `parse_bundle_document` of the same 500 documents, once each. Target: the decisions and the
// summary together cost no more than 3x the reference. The two halves are reported beside.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "data/bundles/document/bundle_document.hpp"
#include "data/bundles/transfer/decide.hpp"
#include "data/bundles/transfer/planning.hpp"
#include "data/bundles/transfer/summary.hpp"

namespace {

using namespace ambrel::data::bundles;
using transfer::Decision;
using transfer::RecordOutcome;

// The counts add up to 50,000 distinct records: 500 bundles, 500 * 45 = 22,500 own children and
// 17,000 shared products make 40,000 products, and 500 * 20 = 10,000 price book entries are the
// rest. Keep kSharedPerDocument at twice kSharedPool / kDocuments (2 * 34 = 68), or a shared
// product is no longer in exactly two documents.
constexpr int kDocuments = 500;
constexpr int kOwnChildren = 45;
constexpr int kOwnEntries = 20;
constexpr int kSharedPool = 17'000;
constexpr int kSharedPerDocument = 68;
constexpr int kExtraFields = 6;

// Ten fields per record, as product records of real bundles carry them.
document::FieldSet fields_of(const std::string& name, int salt) {
    // The values depend on nothing but name and salt, so the same pair gives the same fields
    // again. Four named fields and kExtraFields numbered ones make the ten.
    document::FieldSet fields = {{"Description", fmt::format("{} described {}", name, salt)},
                                 {"Family", "Hardware"},
                                 {"Name", name},
                                 {"ProductCode", fmt::format("PC-{}", salt)}};
    for (int i = 0; i < kExtraFields; ++i) {
        fields[fmt::format("Field{}__c", i)] = fmt::format("value {} of {}", i, salt);
    }
    return fields;
}

// Holds what the timed loops read, built once by the constructor: the texts by bundle name, the
// plan made from those texts, and the schemas and both orgs' records derived from the plan. The
// loops see it as const, so every run starts from the same state.
struct Fixture {
    std::map<std::string, std::string> documents;
    std::size_t bytes = 0;
    transfer::TransferPlan plan;
    transfer::TransferSchemas schemas;
    transfer::SideRecords source;
    transfer::SideRecords target;
    transfer::KeyIndex index;
    transfer::TargetCatalogs catalogs;

    Fixture() {
        for (int d = 0; d < kDocuments; ++d) {
            document::BundleDocument doc;
            const auto root = fmt::format("Bundle {:03}", d);
            doc.product = fields_of(root, d);
            doc.objects.push_back(document::ObjectFieldPlan{"Product2", {"Description", "Family"}, {"Legacy__c"}, {}});
            // The bundle itself comes first, so the price book entries below cover the bundle and
            // its first 19 children. The list ends with 46 names, and own[e] stays in range while
            // kOwnEntries is at most kOwnChildren + 1.
            std::vector<std::string> own = {root};
            for (int c = 0; c < kOwnChildren; ++c) {
                own.push_back(fmt::format("Child {:03}-{:02}", d, c));
                doc.child_products.push_back({own.back(), std::nullopt, fields_of(own.back(), c), false});
            }
            for (int s = 0; s < kSharedPerDocument; ++s) {
                // Each document starts 34 names after the one before it and takes 68: document 0
                // takes 0 to 67, document 1 takes 34 to 101. Document 499 starts at 16,966 and
                // wraps round to 0 to 33, which document 0 holds too.
                const auto name = fmt::format("Shared {:05}", (d * (kSharedPool / kDocuments) + s) % kSharedPool);
                // The salt is the same in every document, so both holders of a shared product give
                // it equal field values.
                doc.child_products.push_back({name, std::nullopt, fields_of(name, 7), false});
            }
            for (int e = 0; e < kOwnEntries; ++e) {
                doc.price_book_entries.push_back(
                    {{own[e], "Standard", std::nullopt, std::nullopt}, {{"UnitPrice", fmt::format("{}.5", e)}}, true});
            }
            auto text = document::write_bundle_document(doc);
            // The size has to be read before the text is moved into the map.
            bytes += text.size();
            documents.emplace(root, std::move(text));
        }
        plan = transfer::plan_transfer(documents);
        catalogs.standard_price_book = "01s000000000001AAA";
        // The documents hold only products and price book entries, so two schemas are enough. Both
        // get one joint field list that covers either object.
        for (const auto* object : {"Product2", "PricebookEntry"}) {
            auto& schema = schemas.target[object];
            schema.name = object;
            std::vector<std::string> names = {"Description", "Family",    "Name",
                                              "ProductCode", "UnitPrice", "QuillaryExternalId__c"};
            for (int i = 0; i < kExtraFields; ++i) {
                names.push_back(fmt::format("Field{}__c", i));
            }
            for (const auto& field : names) {
                ambrel::record_data::schema::FieldSchema described;
                described.name = field;
                described.type = "string";
                described.createable = described.updateable = true;
                schema.fields[field] = described;
            }
            schemas.keys[object] = transfer::KeyField{"QuillaryExternalId__c", true};
        }
        // Every record is in the source; the target holds every other one, half of those changed.
        std::size_t n = 0;
        for (const auto& record : plan.records) {
            const auto id = fmt::format("01t{:015}", n);
            source[record.key].push_back(transfer::ExistingRecord{id, {}, std::nullopt, {}, {}});
            if (n % 2 == 0) {
                // The key value is the source Id reversed: record 2 has the Id 01t000000000000002
                // and the key value 200000000000000t10. The Ids differ, so no two records share a
                // key value.
                transfer::ExistingRecord copy{fmt::format("T{}", n), {}, std::string(id.rbegin(), id.rend()), {}, {}};
                for (const auto& [field, value] : record.fields) {
                    // Of each four records in a row, the first is equal in the target, the third
                    // differs in every field, and the second and fourth are missing there.
                    copy.values.emplace(field, n % 4 == 0 ? value : value + " old");
                }
                // The index takes its copy first, because the push into target below moves the
                // record away.
                index[{std::string(transfer::layer_object(record.layer())), "QuillaryExternalId__c", *copy.key_value}]
                    .push_back(copy);
                target[record.key].push_back(std::move(copy));
            }
            ++n;
        }
    }
};

// The first caller pays for the build. The benchmarks call this ahead of their timing loop, so the
// build is not measured.
const Fixture& fixture() {
    static const Fixture built;
    return built;
}

void BM_DecideAndSummarize(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        // Ids, outcomes and notes start empty in each iteration. The Ids then grow in plan order,
        // so decide sees those of the records handled before the current one.
        transfer::TargetIds ids;
        transfer::RecordOutcomes outcomes;
        transfer::RecordNotes notes;
        std::size_t created = 0;
        for (const auto& record : f.plan.records) {
            const auto decision = transfer::decide(record, f.schemas, f.source, f.target, f.index, ids, f.catalogs);
            if (std::holds_alternative<Decision::Create>(decision.value)) {
                // The counter goes up before it is printed, so created records get the distinct
                // Ids NEW1, NEW2 and so on.
                ids.insert_or_assign(record.key, fmt::format("NEW{}", ++created));
                outcomes.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Created{}});
            } else if (const auto* update = std::get_if<Decision::Update>(&decision.value)) {
                ids.insert_or_assign(record.key, update->id);
                outcomes.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Updated{}});
            } else if (const auto* unchanged = std::get_if<Decision::Unchanged>(&decision.value)) {
                ids.insert_or_assign(record.key, unchanged->id);
                outcomes.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Unchanged{}});
            } else {
                // Any other decision counts as a failure and stores no target Id, so later
                // decisions find none for this record.
                outcomes.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Failed{"held back"}});
            }
        }
        transfer::RowOutcomes rows;
        transfer::summarize(f.documents, f.plan.records, f.schemas, outcomes, notes, 250, rows);
        benchmark::DoNotOptimize(rows);
    }
    state.counters["records"] = static_cast<double>(f.plan.records.size());
    // The rate is taken over the document texts, as in the parse reference, so the two can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}
BENCHMARK(BM_DecideAndSummarize)->Unit(benchmark::kMillisecond);

void BM_SummarizeOnly(benchmark::State& state) {
    const auto& f = fixture();
    // The outcomes are filled once, before timing, and all say created; the notes are empty. The
    // summary is thus measured without failures or notes to report.
    transfer::RecordOutcomes outcomes;
    for (const auto& record : f.plan.records) {
        outcomes.insert_or_assign(record.key, RecordOutcome{RecordOutcome::Created{}});
    }
    for (auto _ : state) {
        transfer::RowOutcomes rows;
        transfer::summarize(f.documents, f.plan.records, f.schemas, outcomes, {}, 250, rows);
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SummarizeOnly)->Unit(benchmark::kMillisecond);

void BM_DecideOnly(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        // Nothing is added here, so every decision runs without the Ids of earlier records. The
        // two halves therefore need not add up to the combined time.
        transfer::TargetIds ids;
        for (const auto& record : f.plan.records) {
            auto decision = transfer::decide(record, f.schemas, f.source, f.target, f.index, ids, f.catalogs);
            benchmark::DoNotOptimize(decision);
        }
    }
}
BENCHMARK(BM_DecideOnly)->Unit(benchmark::kMillisecond);

void BM_ParseDocumentsReference(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        for (const auto& [name, text] : f.documents) {
            // The parsed document is freed at the end of each pass, so its release is part of the
            // reference time.
            auto parsed = document::parse_bundle_document(text);
            benchmark::DoNotOptimize(parsed);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.bytes));
}
BENCHMARK(BM_ParseDocumentsReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
