// Strict reading and merging of a large Profile: 10,000 fieldPermissions blocks plus object, class
// and tab blocks (about 3 MB; /2 doubles it), with 2,000 selected fields that are replaced, inserted
// and removed, in ADDITIVE and ALL mode. The reference is a plain pull-parse of the same bytes that
// touches every event (ReferencePullParse parses source and target, ReferencePullParseTarget the
// target alone). Targets: the strict read of source and target costs no more than 3x its reference,
// a merge (read the target, change, serialise) no more than 4x the target's reference, and both
// ratios stay flat when the profile doubles.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "domain/fls.hpp"
#include "metadata/permissions/permission_merger/permission_merger.hpp"
#include "metadata/permissions/permission_models/permission_models.hpp"
#include "metadata/permissions/permission_reader/permission_reader.hpp"
#include "xml/xml.hpp"

namespace {

using ambrel::domain::FlsContainerKind;
using ambrel::domain::FlsMode;
using ambrel::metadata::permissions::permission_models::PermissionComponentKey;
using ambrel::metadata::permissions::permission_models::PermissionMetadataComponent;

// Base count for scale 1; documents() multiplies it by the scale. The bounds below are not scaled,
// so the same 2,000 fields (700 changed, 700 inserted, 600 removed) are selected at both sizes and
// only the surrounding document grows.
constexpr int kFields = 10'000;
constexpr int kChanged = 700;
constexpr int kInserted = 700;
// Half-open range: F1400 to F1999 stand in the target but not in the source, which makes 600
// removals. Fields 700 to 1399 are identical on both sides and are not selected.
constexpr int kRemovedFrom = 1400;
constexpr int kRemovedTo = 2000;

// Names padded to one width, so that blocks stand in name order as the org writes them.
std::string numbered(char letter, int number) {
    // Pads to six digits, so 42 with 'F' gives F000042__c. The number must have at most six
    // digits, because 6 - digits.size() is unsigned and would wrap; the largest used here is
    // 19999, at scale 2.
    std::string digits = std::to_string(number);
    return letter + std::string(6 - digits.size(), '0') + digits + "__c";
}

// Only the editable flag can differ between two blocks of the same field, since readable is fixed
// at true. That flag is what makes a field count as changed.
std::string field_block(const std::string& field, bool editable) {
    return "    <fieldPermissions>\n        <editable>" + std::string(editable ? "true" : "false") +
           "</editable>\n        <field>Account." + field +
           "</field>\n        <readable>true</readable>\n"
           "    </fieldPermissions>\n";
}

// A profile laid out as the corpus writes them: classes, fields, objects, tabs, licence.
std::string profile(int fields, bool source) {
    // Builds both sides from one routine, so source and target differ only in their
    // fieldPermissions blocks. At scale 1 the target holds 10,000 of them and the source 10,100
    // (10,000 less 600 removed plus 700 inserted).
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile xmlns=\"http://soap.sforce.com/2006/04/metadata\">\n";
    // One block for every twenty fields: 500 at scale 1, 1,000 at scale 2. The object and tab
    // loops below use the same share.
    for (int i = 0; i < fields / 20; ++i) {
        text += "    <classAccesses>\n        <apexClass>Class" + std::to_string(i) +
                "</apexClass>\n        <enabled>true</enabled>\n    </classAccesses>\n";
    }
    text += "    <custom>false</custom>\n";
    for (int i = 0; i < fields; ++i) {
        if (source && i >= kRemovedFrom && i < kRemovedTo) continue;
        // The target has editable false throughout; the source has it true for the first 700
        // fields, which gives the replacements.
        text += field_block(numbered('F', i), source && i < kChanged);
    }
    if (source) {
        // The N fields come after all F fields, so the field blocks stay in name order in the
        // source too.
        for (int i = 0; i < kInserted; ++i) text += field_block(numbered('N', i), true);
    }
    for (int i = 0; i < fields / 20; ++i) {
        text +=
            "    <objectPermissions>\n        <allowCreate>true</allowCreate>\n        "
            "<allowDelete>false</allowDelete>\n"
            "        <allowEdit>true</allowEdit>\n        <allowRead>true</allowRead>\n        "
            "<modifyAllRecords>false</modifyAllRecords>\n"
            "        <object>Object" +
            std::to_string(i) +
            "__c</object>\n        <viewAllFields>false</viewAllFields>\n"
            "        <viewAllRecords>false</viewAllRecords>\n    </objectPermissions>\n";
    }
    for (int i = 0; i < fields / 20; ++i) {
        text += "    <tabVisibilities>\n        <tab>Tab" + std::to_string(i) +
                "__c</tab>\n        <visibility>DefaultOn</visibility>\n    </tabVisibilities>\n";
    }
    text += "    <userLicense>Salesforce</userLicense>\n</Profile>\n";
    return text;
}

// The ranges must mirror those in profile(): a key of Account and F000000__c matches the block
// whose field text is Account.F000000__c. A bound changed in only one of the two places would
// alter the mix of replacements, insertions and removals.
ambrel::domain::SelectedPermissions selection() {
    ambrel::domain::SelectedPermissions selected;
    const auto add = [&](const std::string& name) {
        ambrel::domain::CustomFieldDefinition definition;
        definition.key = {"Account", name};
        selected.fields.emplace(definition.key, definition);
    };
    for (int i = 0; i < kChanged; ++i) add(numbered('F', i));
    for (int i = 0; i < kInserted; ++i) add(numbered('N', i));
    for (int i = kRemovedFrom; i < kRemovedTo; ++i) add(numbered('F', i));
    return selected;
}

struct Documents {
    explicit Documents(int scale) : source(profile(kFields * scale, true)), target(profile(kFields * scale, false)) {}
    std::string source;
    std::string target;
};

// The first call builds both sizes, whichever scale is asked for, and later calls reuse them. The
// benchmarks call this before their timed loop, so generating the text is not measured. Any scale
// other than 1 returns the doubled pair.
const Documents& documents(int scale) {
    static const Documents one(1);
    static const Documents two(2);
    return scale == 1 ? one : two;
}

PermissionComponentKey key() { return PermissionComponentKey::create(FlsContainerKind::Profile, "Admin"); }

// Sums the raw size of the events and the namespace URI size of the start elements, so the result
// depends on the work done and the callers can keep it from being optimised away. A read error
// ends the loop just as Eof does.
std::size_t pull_parse(const std::string& text) {
    ambrel::xml::Reader reader(text);
    std::size_t touched = 0;
    for (;;) {
        auto event = reader.next();
        if (!event || event->kind == ambrel::xml::EventKind::Eof) break;
        touched += event->raw.size();
        if (event->kind == ambrel::xml::EventKind::Start) touched += reader.resolve_element(*event).uri.size();
    }
    return touched;
}

void ReferencePullParse(benchmark::State& state) {
    const auto& docs = documents(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pull_parse(docs.source));
        benchmark::DoNotOptimize(pull_parse(docs.target));
    }
    // Counts both documents, as StrictRead does, so the bytes per second of the two can be
    // compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (docs.source.size() + docs.target.size())));
}

void ReferencePullParseTarget(benchmark::State& state) {
    const auto& docs = documents(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(pull_parse(docs.target));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * docs.target.size()));
}

void StrictRead(benchmark::State& state) {
    const auto& docs = documents(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The key is created anew for each read, so its small cost is part of the measured time.
        auto source = ambrel::metadata::permissions::permission_reader::parse_permission_metadata(docs.source, key());
        auto target = ambrel::metadata::permissions::permission_reader::parse_permission_metadata(docs.target, key());
        if (!source || !target) state.SkipWithError("documents do not read");
        benchmark::DoNotOptimize(source);
        benchmark::DoNotOptimize(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (docs.source.size() + docs.target.size())));
}

// Both documents are parsed once before the loop and handed over with their text, so the timed
// part is the merge call alone. The inputs are const and serve every iteration unchanged.
void Merge(benchmark::State& state, FlsMode mode) {
    const auto& docs = documents(static_cast<int>(state.range(0)));
    // clang-format off
    const PermissionMetadataComponent source{key(), {}, docs.source,
                                             *ambrel::metadata::permissions::permission_reader::parse_permission_metadata(docs.source, key())};
    // clang-format on
    // clang-format off
    const PermissionMetadataComponent target{key(), {}, docs.target,
                                             *ambrel::metadata::permissions::permission_reader::parse_permission_metadata(docs.target, key())};
    // clang-format on
    const auto selected = selection();
    const ambrel::metadata::permissions::permission_merger::PermissionMetadataMerger merger;
    for (auto _ : state) {
        auto merged = merger.merge(source, target, selected, mode);
        // A merge can succeed and still carry no component. With these inputs both modes have
        // fields to replace and insert, so a missing component is reported as an error.
        if (!merged || !merged->component) state.SkipWithError("merge made no document");
        benchmark::DoNotOptimize(merged);
    }
    // Only the target's bytes count, although the source takes part too, to match
    // ReferencePullParseTarget.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * docs.target.size()));
}

void MergeAdditive(benchmark::State& state) { Merge(state, FlsMode::Additive); }
void MergeAll(benchmark::State& state) { Merge(state, FlsMode::All); }

// The argument is the scale that each benchmark reads with state.range(0). Each reference is
// registered just ahead of the benchmarks measured against it.
BENCHMARK(ReferencePullParse)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(StrictRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(ReferencePullParseTarget)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(MergeAdditive)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(MergeAll)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
