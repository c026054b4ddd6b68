// The custom field documents of the metadata corpus through the three field parsers, and the same
// documents damaged at random (fixed seed) through all ten parsers: real documents parse, damaged
// ones end in a result or one error, never a crash or a read outside the buffer (the sanitizer
// build watches that part).

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata/references/lookup_reader.hpp"
#include "metadata/references/rollup_reader.hpp"
#include "metadata/references/value_set_reader.hpp"
#include "parsers_under_test.hpp"
#include "support/damage.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata::testing {
namespace {

namespace fs = std::filesystem;

// The leading dot belongs to the suffix, so cutting it from "Product__c.field-meta.xml" leaves
// exactly "Product__c".
constexpr std::string_view kFieldSuffix = ".field-meta.xml";

// One corpus file held in memory. The full name is what the parsers receive as the document's
// name, and the damage test expects it at the start of each error.
struct FieldDocument {
    std::string full_name;  // Object.Field
    std::string text;
};

// Gives an empty list when the corpus directory cannot be opened, because the error_code form of
// the iterator then starts at its end. Both tests assert that the list is not empty, so a wrong
// path cannot pass as a run without failures.
std::vector<FieldDocument> corpus_fields() {
    std::vector<FieldDocument> fields;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(ambrel::testing::corpus_dir(), ec)) {
        const std::string file = entry.path().filename().string();
        if (!entry.is_regular_file() || !file.ends_with(kFieldSuffix)) continue;
        // The object is the directory two levels above the file: for
        // Case/fields/Product__c.field-meta.xml the object is Case and the full name becomes
        // Case.Product__c.
        const std::string object = entry.path().parent_path().parent_path().filename().string();
        const std::string field = file.substr(0, file.size() - kFieldSuffix.size());
        fields.push_back({fmt::format("{}.{}", object, field), ambrel::testing::read_file(entry.path())});
    }
    // Directory iteration has no specified order. The damage test draws from one generator
    // document after document, so without the sort the same seed could damage the documents
    // differently on another machine.
    std::sort(fields.begin(), fields.end(),
              [](const FieldDocument& a, const FieldDocument& b) { return a.full_name < b.full_name; });
    return fields;
}

TEST(ReferenceParsersOnTheCorpus, EveryFieldDocumentParsesAndLookupsGiveTheirTargets) {
    const auto fields = corpus_fields();
    ASSERT_FALSE(fields.empty()) << "no custom field documents under " << ambrel::testing::corpus_dir();
    // Compared as a whole map at the end, so an unexpected lookup fails just as a lost one does. A
    // lookup field added to the corpus needs its row here.
    const std::map<std::string, std::set<std::string>> expected_targets = {
        {"Case.Product__c", {"Product__c"}},
        {"Order_Item__c.Order__c", {"Order__c"}},
        {"Order_Item__c.Product__c", {"Product__c"}},
        {"Order__c.Account__c", {"Account"}},
        {"Product__c.Product_Family__c", {"Product_Family__c"}},
        {"Property__c.Broker__c", {"Broker__c"}},
    };
    std::map<std::string, std::set<std::string>> targets;
    for (const FieldDocument& field : fields) {
        SCOPED_TRACE(field.full_name);
        const auto rollup = references::rollup_reader::parse_rollup_references(field.full_name, field.text);
        ASSERT_TRUE(rollup) << rollup.error().message();
        // No corpus field holds a reference that the roll-up parser records. A default-constructed
        // value stands for a successful parse that found none.
        EXPECT_EQ(*rollup, references::rollup_reader::RollupReferences{});
        const auto value_set =
            references::value_set_reader::parse_global_value_set_reference(field.full_name, field.text);
        ASSERT_TRUE(value_set) << value_set.error().message();
        // Two levels: the outer result says the parse succeeded, the inner optional says that no
        // global value set is named.
        EXPECT_FALSE(value_set->has_value());
        const auto lookup = references::lookup_reader::parse_lookup_references(field.full_name, field.text);
        ASSERT_TRUE(lookup) << lookup.error().message();
        EXPECT_TRUE(lookup->filter_fields.empty());
        // Fields without targets stay out of the map, since the expected table lists lookups only.
        if (!lookup->referenced_objects.empty()) targets[field.full_name] = lookup->referenced_objects;
    }
    EXPECT_EQ(targets, expected_targets);
}

// The document with its root renamed, so that every parser reads past its root check.
std::string with_root(std::string text, std::string_view root) {
    constexpr std::string_view kFieldRoot = "CustomField";
    // The search resumes behind the inserted name, so the loop ends even when the new root is
    // CustomField itself or contains it. End tags are renamed by the same pass, which keeps the
    // pair matched.
    for (std::size_t at = text.find(kFieldRoot); at != std::string::npos;
         at = text.find(kFieldRoot, at + root.size())) {
        text.replace(at, kFieldRoot.size(), root);
    }
    return text;
}

TEST(ReferenceParsersOnTheCorpus, DamagedDocumentsEndInAResultOrOneError) {
    const auto fields = corpus_fields();
    ASSERT_FALSE(fields.empty()) << "no custom field documents under " << ambrel::testing::corpus_dir();
    // One generator serves the whole run, so the damage to a document depends on how many draws
    // the earlier ones took. Adding a document or changing the mutation count changes what later
    // documents get.
    std::mt19937_64 random(0x7ef3'13a5'2026ULL);
    constexpr int kMutationsPerDocument = 24;
    std::size_t failed = 0;
    std::size_t total = 0;
    for (const FieldDocument& field : fields) {
        for (int m = 0; m < kMutationsPerDocument; ++m) {
            const std::string damaged = ambrel::testing::damage_document(field.text, random);
            for (const ParserUnderTest& parser : all_parsers()) {
                // The root is renamed after the damage, so each parser faces the same broken text.
                // A root name that the damage itself has broken is not found and stays as it is.
                const std::string text = with_root(damaged, parser.root);
                // An exact-size heap copy without a terminating NUL, so that a read one byte past
                // the end is caught by the address sanitizer.
                auto buffer = std::make_unique<char[]>(text.size());
                std::copy(text.begin(), text.end(), buffer.get());
                const Flattened result = parser.parse(field.full_name, std::string_view(buffer.get(), text.size()));
                ++total;
                if (!result) {
                    ++failed;
                    // Checks the prefix only, as the reason varies with the damage.
                    EXPECT_TRUE(result.error().starts_with(fmt::format("Invalid metadata in {}: ", field.full_name)))
                        << result.error();
                }
            }
        }
    }
    // Guards the test itself: with no failures the damage would be too weak to reach the error
    // paths, and with nothing but failures no damaged document would get through a parser.
    EXPECT_GT(failed, 0u);
    EXPECT_LT(failed, total);
}

}  // namespace
}  // namespace ambrel::metadata::testing
