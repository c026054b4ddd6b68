// Dependency discovery over a real SfCliGateway whose runner answers by argv: the replayed answers
// of the CLI, chunks and waves, the row cap, wrong shapes, failures and cancellation.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/gateway.hpp"
#include "dependency/dependency_catalog.hpp"
#include "dependency/id_index.hpp"
#include "domain/cancellation.hpp"
#include "fakes/fake_sf.hpp"
#include "metadata_types/metadata_type.hpp"
#include "process/process_runner.hpp"
#include "progress/progress.hpp"
#include "support/doubles.hpp"
#include "support/programming_error.hpp"
#include "support/recording_reporter.hpp"
#include "support/test_paths.hpp"

namespace ambrel::dependency {
namespace {

using namespace std::chrono_literals;
using domain::ComponentKey;
using metadata_types::MetadataType;
using Outcome = std::expected<process::ProcessOutput, process::ProcessError>;

// Runners tell the queries apart by these fragments. Two of them read CustomField and two read
// EntityDefinition, so the filtered column has to be part of the text; the table name alone would
// match both.
constexpr std::string_view kDependencySoql = "FROM MetadataComponentDependency WHERE MetadataComponentId IN ";
constexpr std::string_view kEntityByName = "FROM EntityDefinition WHERE QualifiedApiName IN ";
constexpr std::string_view kFieldsOfObjects = "FROM CustomField WHERE TableEnumOrId IN ";
constexpr std::string_view kFieldsById = "FROM CustomField WHERE Id IN ";
constexpr std::string_view kEntityByDurableId = "FROM EntityDefinition WHERE DurableId IN ";

// Binary mode keeps the bytes of a replayed answer as they are on disk. A file that cannot be
// opened records a test failure and yields an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A replayed answer of the CLI kept beside the tests.
Outcome capture(std::string_view name) {
    const auto base = testing::tests_dir() / "fixtures" / "sf-cli";
    // The folder is chosen once, by whether the .out file exists in standin, and the .rc and .err
    // files are then read from the same folder. The three files of one answer therefore have to be
    // kept together.
    const auto folder =
        std::filesystem::exists(base / "standin" / fmt::format("{}.out", name)) ? base / "standin" : base;
    // std::stoi throws on empty text, so a missing .rc file stops the test instead of passing as
    // exit code 0.
    const std::string rc = read_file(folder / fmt::format("{}.rc", name));
    return testing::ScriptedRunner::output(read_file(folder / fmt::format("{}.out", name)), std::stoi(rc),
                                           read_file(folder / fmt::format("{}.err", name)));
}

Outcome answer(std::string_view json_text) { return testing::ScriptedRunner::output(std::string{json_text}); }

// {"status":0,"result":{"records":[...],"totalSize":N}} from record texts.
Outcome records_answer(const std::vector<std::string>& records, std::optional<std::string> total = std::nullopt) {
    // The total is inserted without quotes, so a caller can pass any JSON token, such as null, -1
    // or a quoted "7". Left out, it is the number of records.
    return answer(fmt::format(R"({{"status":0,"result":{{"records":[{}],"totalSize":{}}}}})", fmt::join(records, ","),
                              total.value_or(std::to_string(records.size()))));
}

// Returns the argument after --query, or an empty string when the flag is absent or is the last
// argument. Commands that are not queries thus match none of the fragments.
std::string soql_of(const std::vector<std::string>& arguments) {
    const auto at = std::find(arguments.begin(), arguments.end(), "--query");
    return at == arguments.end() || at + 1 == arguments.end() ? std::string{} : *(at + 1);
}

bool is_query(const std::vector<std::string>& arguments, std::string_view fragment) {
    return soql_of(arguments).find(fragment) != std::string::npos;
}

// The values quoted inside the query's parentheses.
std::vector<std::string> values_of(const std::vector<std::string>& arguments) {
    // Scanning starts at the first parenthesis and resumes after each closing quote, so IN ('a',
    // 'b') gives a and b. Without a parenthesis the position is npos and the loop ends at once.
    // Quotes have to come in pairs, which holds for lists built by quoted_list because it refuses
    // values that contain one.
    const std::string soql = soql_of(arguments);
    std::vector<std::string> values;
    std::size_t at = soql.find('(');
    while ((at = soql.find('\'', at)) != std::string::npos) {
        const std::size_t end = soql.find('\'', at + 1);
        values.push_back(soql.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return values;
}

// Answers by argv, records every call and the most calls in flight at once.
class ArgvRunner final : public process::ProcessRunner {
public:
    using Answer = std::function<Outcome(const std::vector<std::string>&, const domain::CancellationToken&)>;
    // Held by shared pointer because the gateway owns the runner itself; the test keeps its own
    // pointer to the state and can still read what was recorded.
    struct State {
        // Guards the answer and the three vectors, since discovery calls the runner from several
        // threads. The two counters are atomic and are updated outside the lock.
        std::mutex mutex;
        Answer answer;
        // The three vectors grow together under one lock, so the same index in each describes the
        // same call.
        std::vector<std::vector<std::string>> calls;
        std::vector<std::optional<std::filesystem::path>> directories;
        std::vector<std::vector<process::EnvironmentPair>> environments;
        std::atomic<int> in_flight{0};
        std::atomic<int> most_in_flight{0};
    };
    explicit ArgvRunner(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Passes on with an empty environment so that both entry points record calls in the same way.
    Outcome run(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& directory,
                std::chrono::milliseconds timeout, const domain::CancellationToken& token) const override {
        return run_with_env(arguments, directory, timeout, token, {});
    }
    // Records the call, then lets the test's function decide the outcome. The timeout is ignored:
    // a test that wants a time-out returns an outcome marked as one.
    Outcome run_with_env(const std::vector<std::string>& arguments,
                         const std::optional<std::filesystem::path>& directory, std::chrono::milliseconds,
                         const domain::CancellationToken& token,
                         const std::vector<process::EnvironmentPair>& environment) const override {
        const int now = ++state_->in_flight;
        int most = state_->most_in_flight.load();
        // Raises the peak without a lock. When another thread changes the value first, the
        // exchange reloads most, and the loop stops once the stored peak is at least as high. With
        // now at 3 and a stored 2 it writes 3; if another call has stored 4 meanwhile, it leaves
        // that in place.
        while (now > most && !state_->most_in_flight.compare_exchange_weak(most, now)) {
        }
        Answer answer;
        {
            const std::lock_guard lock(state_->mutex);
            state_->calls.push_back(arguments);
            state_->directories.push_back(directory);
            state_->environments.push_back(environment);
            // The function is copied under the lock but called after it is released. Calling it
            // inside would make the calls wait for one another while answering, and tests could
            // not reach the lock from within an answer.
            answer = state_->answer;
        }
        Outcome outcome = answer(arguments, token);
        --state_->in_flight;
        return outcome;
    }

private:
    std::shared_ptr<State> state_;
};

using ambrel::testing::RecordingReporter;

// Wires a catalogue to an ArgvRunner and a recording reporter. The order of the members matters:
// the gateway's initialiser uses state, and make_catalog uses both the gateway and the reporter,
// so the catalogue has to be declared last.
struct Harness {
    std::shared_ptr<ArgvRunner::State> state = std::make_shared<ArgvRunner::State>();
    cli::SfCliGateway gateway{"sf", std::make_unique<ArgvRunner>(state)};
    std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
    DependencyCatalog catalog = make_catalog();

    // The answer is set after the members are built, which is early enough because building the
    // catalogue runs no command.
    explicit Harness(ArgvRunner::Answer answer) { state->answer = std::move(answer); }

    DependencyCatalog make_catalog() {
        auto sink = progress::ProgressSink::create(reporter);
        sink->set_operation_id(1);
        return DependencyCatalog(gateway, 120s).with_progress(sink);
    }
    // Returns copies in the order the calls were recorded, so a test can inspect them after the
    // lock is released.
    std::vector<std::vector<std::string>> calls_matching(std::string_view fragment) const {
        const std::lock_guard lock(state->mutex);
        std::vector<std::vector<std::string>> chosen;
        for (const auto& call : state->calls) {
            if (is_query(call, fragment)) chosen.push_back(call);
        }
        return chosen;
    }
    // Counts listings as well as queries, so zero means that the CLI was not asked for anything.
    std::size_t call_count() const {
        const std::lock_guard lock(state->mutex);
        return state->calls.size();
    }
};

// Apex classes C0000… listed with ids 01p0000000C0000…; dependency queries answered by `dependencies`.
Harness listed_classes_harness(std::function<Outcome(const std::vector<std::string>&)> dependencies) {
    // The function is captured by value because the harness outlives this parameter. The harness
    // is returned as a temporary and so is built directly in the caller's variable, which keeps
    // the gateway at the address its catalogue refers to.
    return Harness([dependencies](const std::vector<std::string>& arguments, const domain::CancellationToken&) {
        if (std::find(arguments.begin(), arguments.end(), "--metadata-type") != arguments.end()) {
            std::vector<std::string> entries;
            for (int i = 0; i < 1000; ++i) {
                // Class 7 becomes C0007 with id 01p000000000007AAA: eighteen characters, of which
                // the first fifteen are the short id that later appears in the queries. A thousand
                // classes are listed however few the test selects.
                entries.push_back(fmt::format(R"({{"fullName":"C{:04}","id":"01p00000000{:04}AAA"}})", i, i));
            }
            return answer(fmt::format(R"({{"status":0,"result":[{}]}})", fmt::join(entries, ",")));
        }
        // Everything that is not a listing ends up here, including lookups of fields and objects
        // by id, so a test that cares about the difference has to check the query text itself.
        return dependencies(arguments);
    });
}

// The names follow the same pattern as the listing above, which is how each key finds its id. A
// count above 1000 would ask for classes that the listing does not contain.
std::vector<ComponentKey> classes(int count) {
    std::vector<ComponentKey> keys;
    for (int i = 0; i < count; ++i) keys.push_back({MetadataType::ApexClass, fmt::format("C{:04}", i)});
    return keys;
}

// Discovery ends in one of three ways: an error, a text saying that auto-selection is disabled, or
// a graph. Here only a graph passes. EXPECT is used because ASSERT needs a function returning
// void, so after a recorded failure an empty graph is returned and the test goes on.
DependencyGraph graph_of(const std::expected<DiscoveryOutcome, cli::CatalogError>& outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message());
    if (!outcome) return {};
    const auto* graph = std::get_if<DependencyGraph>(&*outcome);
    EXPECT_NE(graph, nullptr) << (graph ? "" : std::get<std::string>(*outcome));
    return graph ? *graph : DependencyGraph{};
}

// The counterpart of graph_of for runs that must be disabled: a graph is a failure here, and so is
// an error, which is kept for cancellation in these tests.
std::string disabled_of(const std::expected<DiscoveryOutcome, cli::CatalogError>& outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message());
    if (!outcome) return {};
    const auto* text = std::get_if<std::string>(&*outcome);
    EXPECT_NE(text, nullptr);
    return text ? *text : std::string{};
}

TEST(DependencyDiscovery, AnEmptySelectionRunsNothing) {
    Harness harness([](const auto&, const auto&) { return answer("{}"); });
    const auto outcome = harness.catalog.discover("org", {}, domain::NeverCancelled{});
    EXPECT_EQ(graph_of(outcome), DependencyGraph{});
    EXPECT_EQ(harness.call_count(), 0u);
    EXPECT_EQ(harness.reporter->size(), 0u);
}

TEST(DependencyDiscovery, ABlankAliasIsAProgrammingError) {
    Harness harness([](const auto&, const auto&) { return answer("{}"); });
    // The selection is not empty on purpose: an empty one runs nothing and would not show that the
    // alias is what is refused.
    const std::vector keys{ComponentKey{MetadataType::ApexClass, "A"}};
    try {
        (void)harness.catalog.discover(" \t", keys, domain::NeverCancelled{});
        FAIL() << "no error";
    } catch (const support::ProgrammingError& error) {
        EXPECT_STREQ(error.what(), "Source alias must not be blank");
    }
}

TEST(DependencyDiscovery, ReplayedAnswersBuildTheGraph) {
    // Each kind of query gets its own replayed answer, and anything unrecognised gets an empty
    // listing. Commands can therefore arrive in any order without changing what they are told.
    Harness harness([](const std::vector<std::string>& arguments, const domain::CancellationToken&) {
        if (std::find(arguments.begin(), arguments.end(), "--metadata-type") != arguments.end()) {
            return capture("listmeta_apexclass");
        }
        if (is_query(arguments, kEntityByName)) return capture("qt_entity_ids");
        if (is_query(arguments, kFieldsOfObjects)) return capture("qt_customfield");
        if (is_query(arguments, kDependencySoql)) return capture("qt_mcd");
        if (is_query(arguments, kFieldsById)) return capture("qt_cf_ids");
        if (is_query(arguments, kEntityByDurableId)) return capture("qt_entity_durable");
        return capture("listmeta_empty");
    });
    // Each key takes another route to an id: a class through the listing, a field through its
    // parent object and then the field query, an object through its name. The last class is not in
    // the org, so it gets no id and leaves no trace in the graph.
    const std::vector keys{ComponentKey{MetadataType::ApexClass, "PropertyController"},
                           ComponentKey{MetadataType::CustomField, "Property__c.Address__c"},
                           ComponentKey{MetadataType::CustomObject, "Broker__c"},
                           ComponentKey{MetadataType::ApexClass, "Unknown"}};
    const DependencyGraph graph = graph_of(harness.catalog.discover("dana", keys, domain::NeverCancelled{}));

    DependencyGraph expected;
    expected.edges[{MetadataType::ApexClass, "PropertyController"}] = {{MetadataType::ApexClass, "PagedResult"},
                                                                       {MetadataType::CustomObject, "Property__c"}};
    EXPECT_EQ(graph, expected);

    const auto entity = harness.calls_matching(kEntityByName);
    ASSERT_EQ(entity.size(), 1u);
    // One query covers both objects: Broker__c is selected itself, while Property__c is there only
    // as the parent of the selected field. The names are in sorted order and not in selection
    // order.
    EXPECT_EQ(entity[0], (std::vector<std::string>{
                             "sf", "data", "query", "--query",
                             "SELECT DurableId, QualifiedApiName FROM EntityDefinition WHERE QualifiedApiName IN "
                             "('Broker__c', 'Property__c')",
                             "--use-tooling-api", "--target-org", "dana", "--json"}));
    const auto fields = harness.calls_matching(kFieldsOfObjects);
    ASSERT_EQ(fields.size(), 1u);
    // The field query names its table by the durable id from the previous answer, so the object
    // query has to finish first. Broker__c is absent because no field of it was selected.
    EXPECT_EQ(soql_of(fields[0]),
              "SELECT Id, DeveloperName, TableEnumOrId, NamespacePrefix FROM CustomField WHERE "
              "TableEnumOrId IN ('01I000EvsmfMgDi')");
    const auto dependencies = harness.calls_matching(kDependencySoql);
    ASSERT_EQ(dependencies.size(), 1u);
    // The ids of PropertyController, Property__c.Address__c and Broker__c, in selection order.
    EXPECT_EQ(values_of(dependencies[0]),
              (std::vector<std::string>{"01p000J6jcOiY4k", "00N0003N4itpW7x", "01I000EiECQyqBE"}));
    // Every reference was known: no referenced-field or referenced-object query.
    EXPECT_TRUE(harness.calls_matching(kFieldsById).empty());
    EXPECT_TRUE(harness.calls_matching(kEntityByDurableId).empty());
    {
        const std::lock_guard lock(harness.state->mutex);
        for (std::size_t at = 0; at < harness.state->calls.size(); ++at) {
            // Discovery needs no project folder, so the runner must be given no working directory.
            EXPECT_FALSE(harness.state->directories[at].has_value());
            // Only the gateway's fixed variables: nothing of the catalogue's own.
            for (const auto& [name, value] : harness.state->environments[at]) {
                EXPECT_TRUE(name.starts_with("SF_") || name == "FORCE_COLOR") << name;
            }
        }
        // The listing is searched for by its flag because its position among the recorded calls is
        // not part of what is promised.
        const auto listing = std::find_if(harness.state->calls.begin(), harness.state->calls.end(), [](const auto& c) {
            return std::find(c.begin(), c.end(), "--metadata-type") != c.end();
        });
        ASSERT_NE(listing, harness.state->calls.end());
        EXPECT_EQ(*listing, (std::vector<std::string>{"sf", "org", "list", "metadata", "--metadata-type", "ApexClass",
                                                      "--target-org", "dana", "--json"}));
    }
    // Three id chunks announced (objects, field objects, one type), all finished.
    const auto resolving = harness.reporter->events(progress::ProgressStage::ResolvingDependencyIds);
    ASSERT_EQ(resolving.size(), 3u);
    EXPECT_EQ(resolving.back().current, 3u);
    EXPECT_EQ(resolving.back().total, 3u);
    // The catalogue's own counter has to agree with the last report: three chunks announced and
    // three completed.
    EXPECT_EQ(harness.catalog.id_chunks(), (IdChunkCount{3, 3}));
}

TEST(DependencyDiscovery, ChunksRunInWavesOfAtMostFour) {
    // The totals list holds one entry for each expected progress event, so its length also fixes
    // how many events there are.
    struct Case {
        int ids;
        std::size_t queries;
        std::vector<std::uint32_t> totals;
    };
    // 201 ids make chunks of 200 and 1, hence two queries. 1000 ids make five chunks of 200, one
    // more than a wave holds, so the fifth has to wait for a second wave. The total is known
    // before the first query, which is why it stays the same in all events of a case.
    const Case cases[] = {{201, 2, {2, 2}}, {1000, 5, {5, 5, 5, 5, 5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        // A new harness for each case starts the recorded calls, the peak and the progress events
        // from nothing.
        Harness harness = listed_classes_harness([](const auto&) { return records_answer({}); });
        const auto keys = classes(c.ids);
        EXPECT_EQ(graph_of(harness.catalog.discover("org", keys, domain::NeverCancelled{})), DependencyGraph{});
        const auto queries = harness.calls_matching(kDependencySoql);
        EXPECT_EQ(queries.size(), c.queries);
        std::size_t values = 0;
        for (const auto& query : queries) {
            EXPECT_LE(values_of(query).size(), 200u);
            values += values_of(query).size();
        }
        // Together with the limit of 200 per query, the sum shows that splitting changed neither
        // the number of ids nor the largest chunk allowed.
        EXPECT_EQ(values, static_cast<std::size_t>(c.ids));
        // Only the upper limit is checked. How many calls really overlap depends on thread timing,
        // so demanding exactly four would make the test unreliable.
        EXPECT_LE(harness.state->most_in_flight.load(), 4);
        std::vector<std::uint32_t> totals;
        for (const auto& event : harness.reporter->events(progress::ProgressStage::QueryingDependencies)) {
            // A report without a total counts as 0, which matches none of the expected values and
            // so fails the comparison.
            totals.push_back(event.total.value_or(0));
        }
        EXPECT_EQ(totals, c.totals);
    }
}

TEST(DependencyDiscovery, ACappedChunkIsQueriedAgainAsItsTwoHalves) {
    struct Case {
        std::string_view name;
        std::string total;
        std::size_t records;
        bool capped;
    };
    // A chunk is capped when the reported count is exactly 2000 or when 2000 rows came back. A
    // count of 2345 with 2000 rows is capped by its rows, while 2001 with no rows meets neither
    // condition and is accepted as it is.
    const Case cases[] = {
        {"count at the cap", "2000", 0, true},
        {"true total beside the capped records", "2345", 2000, true},
        {"one below", "1999", 0, false},
        {"one above", "2001", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness = listed_classes_harness([&](const std::vector<std::string>& arguments) {
            // Only the full chunk of 200 gets the capped answer. The halves carry 100 ids each and
            // receive an empty one, so the splitting stops after one step.
            if (values_of(arguments).size() != 200) return records_answer({});
            // The same row is repeated, a reference from C0000 to C0001. It would give an edge if
            // it were kept, so the check for an empty graph below can tell whether the rows were
            // dropped.
            std::vector<std::string> records(c.records, R"({"MetadataComponentId":"01p000000000000AAA",)"
                                                        R"("RefMetadataComponentId":"01p000000000001AAA",)"
                                                        R"("RefMetadataComponentType":"ApexClass",)"
                                                        R"("RefMetadataComponentName":"C0001"})");
            return records_answer(records, c.total);
        });
        const auto keys = classes(200);
        const DependencyGraph graph = graph_of(harness.catalog.discover("org", keys, domain::NeverCancelled{}));
        const auto queries = harness.calls_matching(kDependencySoql);
        std::vector<std::uint32_t> totals;
        for (const auto& event : harness.reporter->events(progress::ProgressStage::QueryingDependencies)) {
            totals.push_back(event.total.value_or(0));
        }
        if (c.capped) {
            // One query for the whole chunk and one for each half. The first is sent alone, since
            // its answer is what triggers the split, so it is safe to expect the halves at
            // positions 1 and 2.
            ASSERT_EQ(queries.size(), 3u);
            EXPECT_EQ(values_of(queries[1]).size(), 100u);
            EXPECT_EQ(values_of(queries[2]).size(), 100u);
            // The halves run on parallel workers, so either may reach the CLI first.
            std::set<std::string> firsts{values_of(queries[1]).front(), values_of(queries[2]).front()};
            // The 200 ids are cut in the middle without reordering, so one half starts at C0000
            // and the other at C0100. The ids are sent in their short form, without the trailing
            // AAA.
            EXPECT_EQ(firsts, (std::set<std::string>{"01p000000000000", "01p000000000100"}));
            EXPECT_EQ(totals, (std::vector<std::uint32_t>{1, 3, 3}));
            // The capped chunk's rows were dropped.
            EXPECT_TRUE(graph.edges.empty());
        } else {
            EXPECT_EQ(queries.size(), 1u);
        }
    }
}

TEST(DependencyDiscovery, ASingleCappedIdKeepsItsRowsAndWarnsOnce) {
    Harness harness = listed_classes_harness([](const std::vector<std::string>&) {
        // One row with a reported count of 2000: the count alone marks the answer as capped. A
        // single id cannot be halved, so its rows are kept and the possible gap becomes a warning.
        return records_answer({R"({"MetadataComponentId":"01p000000000000AAA","RefMetadataComponentId":"x",)"
                               R"("RefMetadataComponentType":"ApexClass","RefMetadataComponentName":"Other"})"},
                              "2000");
    });
    const auto keys = classes(1);
    const DependencyGraph graph = graph_of(harness.catalog.discover("org", keys, domain::NeverCancelled{}));
    // The warning names the component and not its id, so the id has to be translated back through
    // the index.
    EXPECT_EQ(graph.warnings,
              (WarningList{"Dependency list for C0000 may be incomplete: the API returned the 2000-row cap."}));
    // The reference id "x" belongs to no listed class, so this edge has to be built from the type
    // and name in the row.
    EXPECT_EQ(graph.edges.at({MetadataType::ApexClass, "C0000"}),
              (std::set<ComponentKey>{{MetadataType::ApexClass, "Other"}}));
}

TEST(DependencyDiscovery, ReferenceRowsBecomeEdgesUnresolvedEntriesOrNothing) {
    std::vector<std::string> records;
    // Extra is raw JSON placed directly after the name, so it has to begin with a comma. Each
    // reference gets its own id, because rows with the same pair of ids are merged before they are
    // classified.
    const auto record = [&](std::string_view type, std::string_view name, std::string_view extra = "",
                            std::string_view ref_id = "01p00000000ZZZZ") {
        records.push_back(fmt::format(R"({{"MetadataComponentId":"01p000000000000AAA","RefMetadataComponentId":"{}",)"
                                      R"("RefMetadataComponentType":"{}","RefMetadataComponentName":"{}"{}}})",
                                      ref_id, type, name, extra));
    };
    record("ApexClass", "MyService", "", "01p0000000AAAA1");
    // A namespace, whether written into the name or given in its own field as in the next row,
    // leaves the reference out of the graph: neither an edge nor an unresolved entry appears for
    // it.
    record("ApexClass", "ns__Service", "", "01p0000000AAAA2");
    record("ApexClass", "Packaged", R"(,"RefMetadataComponentNamespace":"ns")", "01p0000000AAAA3");
    record("ApexClass", "C0000", "", "01p000000000000");  // itself
    // The two rows differ in their reference ids, so both survive the merging of rows. They become
    // one entry only later, because they name the same reference.
    record("Flow", "2nd-Flow", "", "3010000000AAAA1");
    record("Flow", "2nd-Flow", "", "3010000000AAAA2");  // the same reference again
    record("Flow", "Main_Flow", "", "3010000000AAAA3");
    record("CustomField", "Unknown", "", "00N0000000AAAA1");
    // This type yields neither an edge nor an unresolved entry, which the exact count below
    // confirms.
    record("StaticResource", "Logo", "", "0810000000AAAA1");
    // Names that begin with a digit cannot be turned into a key, unlike Main_Flow. With 2nd-Flow
    // they make 24 distinct unresolved references, enough to go beyond the number that is listed
    // one by one.
    for (int i = 0; i < 23; ++i) record("Flow", fmt::format("{}bad", i), "", fmt::format("30100000000B{:03}", i));
    Harness harness = listed_classes_harness([&](const std::vector<std::string>& arguments) {
        // The lookup by id gets no records, so the field called Unknown stays unknown to the index
        // and is dropped without an unresolved entry.
        if (is_query(arguments, kDependencySoql)) return records_answer(records);
        return records_answer({});
    });
    const auto keys = classes(1);
    const DependencyGraph graph = graph_of(harness.catalog.discover("org", keys, domain::NeverCancelled{}));
    const ComponentKey source{MetadataType::ApexClass, "C0000"};
    EXPECT_EQ(graph.edges.at(source),
              (std::set<ComponentKey>{{MetadataType::ApexClass, "MyService"}, {MetadataType::Flow, "Main_Flow"}}));
    const auto& unresolved = graph.unresolved.at(source);
    // Twenty entries are listed and one closing line stands for the rest: 24 - 20 = 4, as the
    // check of the last entry shows. That line has an empty reference because it stands for no
    // single component.
    ASSERT_EQ(unresolved.size(), 21u);
    // Rows are sorted: the 23 numbered flows sort before "2nd-Flow".
    EXPECT_EQ(unresolved[0].reference, "Flow 0bad");
    EXPECT_EQ(unresolved[0].message,
              "Flow 0bad: could not be matched automatically; make sure it exists in the "
              "target org or select it manually.");
    EXPECT_EQ(unresolved[20], (UnresolvedDependency{"", "... and 4 more"}));
    // The one CustomField reference the org does not know asked for the field once.
    EXPECT_EQ(harness.calls_matching(kFieldsById).size(), 1u);
}

TEST(DependencyDiscovery, FailuresDisableAutoSelection) {
    struct Case {
        std::string_view name;
        Outcome outcome;
        std::string expected_start;
    };
    // The detail of each malformed answer stands between this prefix and the guidance below, so
    // those cases can be compared to the end of the message.
    const std::string invalid =
        "Dependency auto-selection is disabled: Salesforce CLI dependency query command "
        "returned an invalid response: ";
    const std::string guidance = " Verify the selected Salesforce org is authenticated and retry the comparison.";
    // The cases that expect only the common prefix leave the rest of the message open: what
    // matters there is that discovery is disabled and does not return an error.
    const Case cases[] = {
        {"unknown alias", capture("tooling"),
         "Dependency auto-selection is disabled: Salesforce CLI dependency query command failed (exit code 2"},
        {"result missing", answer(R"({"status":0})"), invalid + "result is missing or is not an object." + guidance},
        {"result an array", answer(R"({"status":0,"result":[]})"),
         invalid + "result is missing or is not an object." + guidance},
        {"records not an array", answer(R"({"status":0,"result":{"records":{}}})"),
         invalid + "result.records is missing or is not an array." + guidance},
        {"noise without JSON", testing::ScriptedRunner::output("", 0, "boom"),
         "Dependency auto-selection is disabled: "},
        {"time-out", testing::ScriptedRunner::output("", 1, "", true), "Dependency auto-selection is disabled: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each command gets the same failing outcome, so the first one sent decides the message.
        Harness harness([&](const auto&, const auto&) { return c.outcome; });
        // An object is resolved by a query and not by a listing, which is why the messages speak
        // of the query command.
        const std::vector keys{ComponentKey{MetadataType::CustomObject, "Broker__c"}};
        const std::string text = disabled_of(harness.catalog.discover("nosuch", keys, domain::NeverCancelled{}));
        EXPECT_TRUE(text.starts_with(c.expected_start)) << text;
        if (c.name == "unknown alias") {
            // What the CLI itself said has to survive into the text, so that the user can see
            // which alias was unknown.
            EXPECT_NE(text.find("No authorization information found for nosuch"), std::string::npos) << text;
        }
    }
}

// The refusal comes from quoted_list, which throws while the query is being built on a worker.
// Discovery turns that into the disabled text and does not let the exception reach the caller,
// unlike a blank alias or a record-data key, which throw from discover directly.
TEST(DependencyDiscovery, AQuoteOrBackslashInAValueEndsInTheWorkersPanic) {
    for (const std::string_view name : {"Bad'Name__c", "Bad\\Name__c"}) {
        SCOPED_TRACE(name);
        Harness harness([](const auto&, const auto&) { return records_answer({}); });
        const std::vector keys{ComponentKey{MetadataType::CustomObject, std::string{name}}};
        EXPECT_EQ(disabled_of(harness.catalog.discover("org", keys, domain::NeverCancelled{})),
                  "Dependency auto-selection is disabled: a dependency query worker panicked");
        // The literal is refused before the command line is complete, so nothing is sent to the
        // CLI.
        EXPECT_EQ(harness.call_count(), 0u);
    }
}

TEST(DependencyDiscovery, ACancellationBetweenWavesIsReturnedAsTheError) {
    testing::TestToken token;
    // Atomic because up to four workers ask at the same time. It is captured by reference, as the
    // token is, so both are declared before the harness.
    std::atomic<int> dependency_queries{0};
    Harness harness = listed_classes_harness([&](const std::vector<std::string>& arguments) {
        // The count moves only for dependency queries, since the left side is tested first and the
        // listing must not be counted. The fourth query cancels the token yet still answers
        // normally, so it is discovery that has to notice the cancellation and not the runner.
        if (is_query(arguments, kDependencySoql) && ++dependency_queries == 4) token.cancel();
        return records_answer({});
    });
    const auto keys = classes(1000);
    const auto outcome = harness.catalog.discover("org", keys, token);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().message();
    // 1000 ids make five chunks. The first wave of four has already started when the token is
    // cancelled, and the fifth chunk must not be sent.
    EXPECT_EQ(harness.calls_matching(kDependencySoql).size(), 4u);
}

TEST(DependencyDiscovery, RunsTheFakeSfAsAChild) {
    using testing::fake_sf::Answer;
    using testing::fake_sf::Scenario;
    testing::fake_sf::FakeSf fake;
    // The dependency rule spells out the whole column list and the short id, so a change in the
    // columns or their order no longer matches it and falls to the general answer without records.
    // The expected edge would then be missing.
    fake.write(
        Scenario()
            .orgs({"dana"})
            .on_contains({"--metadata-type", "ApexClass"}, Answer::capture("standin/listmeta_apexclass"))
            .on_contains({"SELECT MetadataComponentId, MetadataComponentType, MetadataComponentName, "
                          "RefMetadataComponentId, RefMetadataComponentType, RefMetadataComponentName, "
                          "RefMetadataComponentNamespace FROM MetadataComponentDependency WHERE "
                          "MetadataComponentId IN ('01p000J6jcOiY4k')"},
                         Answer::capture("standin/qt_mcd"))
            .on_prefix({"data", "query"}, Answer().out(R"({"status":0,"result":{"records":[],"totalSize":0}})")));
    // Declared after the fake it refers to, so it is destroyed before it.
    const testing::fake_sf::ScopedFakeSf installed(fake);
    const cli::SfCliGateway gateway(testing::fake_sf::executable().string(),
                                    std::make_unique<process::DefaultProcessRunner>());
    // No sink is attached here, so this run also shows that discovery works without progress
    // reporting.
    const DependencyCatalog catalog(gateway, 60s);
    const std::vector keys{ComponentKey{MetadataType::ApexClass, "PropertyController"}};
    const DependencyGraph graph = graph_of(catalog.discover("dana", keys, domain::NeverCancelled{}));
    // The referenced object id is unknown to the org's answers here: only the class edge remains.
    DependencyGraph expected;
    expected.edges[keys[0]] = {{MetadataType::ApexClass, "PagedResult"}};
    EXPECT_EQ(graph, expected);
    // The listing, the dependency query and one lookup of the referenced object by its id. The
    // lookup is needed because no object was selected, so the index knows none; its empty answer
    // is why the object's edge is missing.
    EXPECT_EQ(fake.calls().size(), 3u);

    const std::vector unknown{ComponentKey{MetadataType::ApexClass, "PropertyController"}};
    // This alias is not among the scenario's orgs. The selected class needs a listing first, so
    // the message names the listing command and not the query command.
    const std::string text = disabled_of(catalog.discover("nosuch", unknown, domain::NeverCancelled{}));
    EXPECT_TRUE(
        text.starts_with("Dependency auto-selection is disabled: Salesforce CLI dependency listing command "
                         "failed (exit code 2"))
        << text;
    EXPECT_NE(text.find("NamedOrgNotFoundError"), std::string::npos) << text;
}

TEST(DependencyDiscovery, ACommandCancelledWhileItRunsIsReturnedAsTheError) {
    testing::TestToken token;
    // Here the runner itself reports the cancellation, in contrast to the test between waves where
    // the commands succeed. Either way the caller gets an error that says cancelled, and not the
    // text that disables auto-selection.
    Harness harness([&](const auto&, const auto&) -> Outcome {
        token.cancel();
        return std::unexpected(process::ProcessError{process::ProcessError::Kind::Cancelled, {}});
    });
    const std::vector keys{ComponentKey{MetadataType::CustomObject, "Broker__c"}};
    const auto outcome = harness.catalog.discover("org", keys, token);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().message();
}

TEST(DependencyDiscovery, ARecordDataKeyIsAProgrammingError) {
    Harness harness([](const auto&, const auto&) { return records_answer({}); });
    const std::vector keys{ComponentKey{MetadataType::DataRecord(0), "Product2"}};
    // A record-data key is refused on the caller's thread before any command is sent, so the
    // exception reaches the caller directly.
    EXPECT_THROW((void)harness.catalog.discover("org", keys, domain::NeverCancelled{}), support::ProgrammingError);
    EXPECT_EQ(harness.call_count(), 0u);
}

TEST(ListMetadata, AWarningBesideAnEmptyListingIsNoFailure) {
    // An empty listing is a valid answer and gives an empty result. The second harness returns an
    // object where an array is required, and that is an error even though it is empty too.
    Harness harness([](const auto&, const auto&) { return capture("listmeta_empty"); });
    const auto listing = harness.catalog.list_metadata("dana", MetadataType::ApexClass, domain::NeverCancelled{});
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_TRUE(listing->empty());
    Harness wrong([](const auto&, const auto&) { return answer(R"({"status":0,"result":{}})"); });
    const auto refused = wrong.catalog.list_metadata("dana", MetadataType::ApexClass, domain::NeverCancelled{});
    ASSERT_FALSE(refused.has_value());
    // Called directly, the listing returns its own message. The words about disabled
    // auto-selection are added only when discover wraps such a failure.
    EXPECT_EQ(refused.error().message(),
              "Salesforce CLI dependency listing command returned an invalid response: result is missing or is not an "
              "array of metadata entries. Verify the selected Salesforce org is authenticated and retry the "
              "comparison.");
}

TEST(QueryRecords, TheCountIsTheTotalOnlyWhenItIsANonNegativeInteger) {
    // Each value that is no non-negative integer falls back to the number of records, which is 2
    // here. The long row of digits exceeds 64 bits and falls back as well instead of being
    // clamped. A true 0 is kept although two records came with it.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"7", 7}, {"-1", 2}, {"2.5", 2}, {"\"7\"", 2}, {"99999999999999999999999", 2}, {"null", 2}, {"0", 0}};
    for (const auto& [total, count] : cases) {
        SCOPED_TRACE(total);
        // One record is a bare number and the other an empty object. Both are returned, because
        // this level counts records without looking at their shape; unusable ones are skipped when
        // the rows are read.
        Harness harness([&](const auto&, const auto&) { return records_answer({"1", "{}"}, std::string{total}); });
        const auto result = harness.catalog.query_records("org", "SELECT Id FROM X", domain::NeverCancelled{});
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_EQ(result->count, count);
        EXPECT_EQ(result->records.size(), 2u);
    }
}

TEST(QueryDependencyRows, WrongShapedRecordsAreSkippedAndPairsKeptOnce) {
    // The first four records are skipped: a plain text, a numeric id, a blank id and a blank type.
    // The fifth is kept with its blank name as an empty string and its blank namespace as none.
    // The sixth repeats the pair b and a, so it is dropped although its type differs.
    const std::vector<std::string> records{
        R"("text")",
        R"({"MetadataComponentId":5,"RefMetadataComponentId":"a","RefMetadataComponentType":"ApexClass"})",
        R"({"MetadataComponentId":" ","RefMetadataComponentId":"a","RefMetadataComponentType":"ApexClass"})",
        R"({"MetadataComponentId":"b","RefMetadataComponentId":"a","RefMetadataComponentType":" "})",
        R"({"MetadataComponentId":"b","RefMetadataComponentId":"a","RefMetadataComponentType":"ApexClass",)"
        R"("RefMetadataComponentName":" ","RefMetadataComponentNamespace":" "})",
        R"({"MetadataComponentId":"b","RefMetadataComponentId":"a","RefMetadataComponentType":"Flow"})",
        R"({"MetadataComponentId":"0123456789abcdeXYZ","RefMetadataComponentId":"0123456789abcdeXYZ",)"
        R"("RefMetadataComponentType":"ApexClass","RefMetadataComponentNamespace":"ns"})",
        R"({"MetadataComponentId":"0123456789abcdeQQQ","RefMetadataComponentId":"0123456789abcdeQQQ",)"
        R"("RefMetadataComponentType":"ApexClass"})",
        R"({"MetadataComponentId":"ééééééééééééééééé","RefMetadataComponentId":"a",)"
        R"("RefMetadataComponentType":"ApexClass"})",
    };
    Harness harness([&](const auto&, const auto&) { return records_answer(records); });
    WarningList warnings;
    // The requested ids do not filter the answer: rows for other sources come back too.
    const std::vector<std::string> ids{"b"};
    const auto rows = harness.catalog.query_dependency_rows("org", ids, domain::NeverCancelled{}, warnings, IdIndex{});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    // Both long ids are cut to fifteen characters, so the records ending in XYZ and QQQ become the
    // same pair. The first one wins, which is why the namespace ns remains.
    const std::vector<DependencyRow> expected{
        {"0123456789abcde", "0123456789abcde", "ApexClass", "", "ns"},
        {"b", "a", "ApexClass", "", std::nullopt},
    };
    // Three rows remain and they are sorted: the id starting with a digit comes before b although
    // it arrived later, and the accented one comes last.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0], expected[0]);
    EXPECT_EQ((*rows)[1], expected[1]);
    // Fifteen characters of a two-byte letter: thirty bytes, never a cut inside one.
    EXPECT_EQ((*rows)[2].metadata_component_id, "ééééééééééééééé");
}

TEST(QuotedList, QuotesAndJoinsOrRefuses) {
    // An empty list gives empty text and not an error, so a caller has to avoid building a query
    // with nothing between the parentheses.
    EXPECT_EQ(quoted_list(std::vector<std::string>{}), "");
    EXPECT_EQ(quoted_list(std::vector<std::string>{"a", "B__c"}), "'a', 'B__c'");
    // Such values are refused and not escaped, and the message repeats the value so that the
    // faulty name can be found.
    const std::pair<std::string, std::string_view> refused[] = {
        {"O'Brien", "SOQL literal must not contain a quote: O'Brien"},
        {"a\\", "SOQL literal must not contain a backslash: a\\"},
    };
    for (const auto& [value, message] : refused) {
        SCOPED_TRACE(value);
        try {
            (void)quoted_list(std::vector<std::string>{value});
            FAIL() << "accepted";
        } catch (const support::ProgrammingError& error) {
            EXPECT_EQ(std::string_view{error.what()}, message);
        }
    }
}

TEST(IdIndex, ObjectsAndFieldsRegisterUnderTheirShortIds) {
    IdIndex index;
    // The trailing AAA is cut off on registration, so later lookups use the first fifteen
    // characters. An id that already has fifteen, such as the one for Rate__mdt, stays as it is.
    index.register_object("01I000000000001AAA", "Invoice__c");
    // A namespaced name gets no key, so references to it cannot become edges. The same goes for a
    // standard object such as Account, but its name is still remembered so that its custom fields
    // can be resolved.
    index.register_object("01I000000000002AAA", "ns__Thing__c");
    index.register_object("01I000000000003AAA", "Account");
    // The suffix decides the type of the key: __mdt gives a custom metadata type, __e a platform
    // event and __c a custom object.
    index.register_object("01I000000000004", "Rate__mdt");
    index.register_object("01I000000000005", "Alert__e");
    EXPECT_EQ(index.key_by_id().at("01I000000000001"), (ComponentKey{MetadataType::CustomObject, "Invoice__c"}));
    EXPECT_EQ(index.key_by_id().at("01I000000000004"), (ComponentKey{MetadataType::CustomMetadataType, "Rate__mdt"}));
    EXPECT_EQ(index.key_by_id().at("01I000000000005"), (ComponentKey{MetadataType::PlatformEvent, "Alert__e"}));
    EXPECT_FALSE(index.key_by_id().contains("01I000000000002"));
    EXPECT_FALSE(index.key_by_id().contains("01I000000000003"));
    EXPECT_EQ(index.object_name_by_id().at("01I000000000003"), "Account");
    // A registered object is named by its short id in the field query; one that is not registered
    // falls back to its own name.
    EXPECT_EQ(index.table_token("Account"), "01I000000000003");
    EXPECT_EQ(index.table_token("Contact"), "Contact");

    // The parent may be given as an id or as an object name: the first record finds Invoice__c
    // through its id and the second uses Account directly. The others are skipped in turn for a
    // namespace, a parent id that is not registered, a blank name, a numeric id and a value that
    // is no object.
    const std::vector<json::Value> records = {
        json::parse(R"({"Id":"00N000000000001AAA","DeveloperName":"Total","TableEnumOrId":"01I000000000001AAA"})")
            .value(),
        json::parse(R"({"Id":"00N000000000002","DeveloperName":"Region","TableEnumOrId":"Account"})").value(),
        json::parse(R"({"Id":"00N000000000003","DeveloperName":"P","TableEnumOrId":"Account","NamespacePrefix":"ns"})")
            .value(),
        json::parse(R"({"Id":"00N000000000004","DeveloperName":"Q","TableEnumOrId":"01I00000000009Z"})").value(),
        json::parse(R"({"Id":"00N000000000005","DeveloperName":" ","TableEnumOrId":"Account"})").value(),
        json::parse(R"({"Id":5,"DeveloperName":"R","TableEnumOrId":"Account"})").value(),
        json::parse(R"("not an object")").value(),
    };
    // The objects have to be registered before this call, because a parent id is translated
    // through the names already in the index. The key is then the object, a dot and the developer
    // name with __c added, as in Invoice__c.Total__c.
    register_fields(index, records);
    EXPECT_EQ(index.key_by_id().at("00N000000000001"),
              (ComponentKey{MetadataType::CustomField, "Invoice__c.Total__c"}));
    EXPECT_EQ(index.key_by_id().at("00N000000000002"), (ComponentKey{MetadataType::CustomField, "Account.Region__c"}));
    // Only the skipped records with a usable id can be looked up here; for the last two it is
    // enough that the call gets past them.
    for (const std::string_view skipped : {"00N000000000003", "00N000000000004", "00N000000000005"}) {
        EXPECT_FALSE(index.key_by_id().contains(skipped)) << skipped;
    }
    // A later registration of the same id replaces the key.
    index.register_key({MetadataType::ApexClass, "Later"}, "00N000000000002");
    EXPECT_EQ(index.key_by_id().at("00N000000000002"), (ComponentKey{MetadataType::ApexClass, "Later"}));
}

}  // namespace
}  // namespace ambrel::dependency
