/*
 * Answers lookups in the describes and catalogues of the two orgs and works out which reference
 * columns a read needs. For references, `target_reference_paths` comes first: its (field,
 * relationship) pairs go to `push_reference_columns`, which adds the columns to select, and to
 * `dangling_references`, which inspects a record that came back. Both steps need the same pairs,
 * because a relationship that was not selected leaves no member to test. A missing object, field
 * or name gives null, an empty list or no value, not an error.
 */
#include "data/bundles/transfer/org_records.hpp"

#include <algorithm>

#include "data/bundles/transfer/record_views.hpp"
#include "support/overloaded.hpp"
#include "text/text.hpp"

namespace ambrel::data::bundles::transfer {
namespace {

// Copies the id out, so the result does not depend on the map's lifetime; the name must match
// exactly, case included.
std::optional<std::string> lookup(const std::map<std::string, std::string, std::less<>>& map, std::string_view name) {
    const auto found = map.find(name);
    if (found == map.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace

// The pointer leads into this object's own map, so it is good only while the schemas live and the
// entry stays in place.
const record_data::schema::FieldSchema* TransferSchemas::target_field(std::string_view object,
                                                                      std::string_view field) const {
    const auto described = target.find(object);
    if (described == target.end()) {
        return nullptr;
    }
    const auto found = described->second.fields.find(field);
    return found == described->second.fields.end() ? nullptr : &found->second;
}

std::optional<std::string> TargetCatalogs::resolve(const CatalogRef& ref) const {
    return std::visit(support::Overloaded{
                          [&](const CatalogRef::RelationshipType& r) { return lookup(relationship_types, r.name); },
                          [&](const CatalogRef::SellingModel& r) { return lookup(selling_models, r.name); },
                          [&](const CatalogRef::PriceBook& r) {
                              // The flag decides, not the name: a standard book named Main gives
                              // `standard_price_book` even when `price_books` also holds a Main.
                              return r.standard ? standard_price_book : lookup(price_books, r.name);
                          },
                      },
                      ref.value());
}

std::vector<std::string> known_fields(const std::vector<std::string>& names, const TransferSchemas& schemas, Side side,
                                      std::string_view object) {
    const auto& describes = side == Side::Target ? schemas.target : schemas.source;
    const auto described = describes.find(object);
    std::vector<std::string> known;
    if (described == describes.end()) {
        return known;
    }
    // Filters without removing duplicates: a name given twice comes out twice.
    for (const auto& name : names) {
        if (described->second.fields.contains(name)) {
            known.push_back(name);
        }
    }
    return known;
}

std::vector<std::pair<std::string, std::string>> target_reference_paths(
    const std::vector<std::string>& names, const record_data::schema::ObjectSchema& target) {
    std::vector<std::pair<std::string, std::string>> paths;
    for (const auto& name : names) {
        const auto found = target.fields.find(name);
        // The end test must come first, since the end iterator may not be dereferenced.
        if (found == target.fields.end() || found->second.type != "reference") {
            continue;
        }
        const auto& relationship = found->second.relationship_name;
        if (relationship && !text::is_blank(*relationship)) {
            paths.emplace_back(name, *relationship);
        }
    }
    return paths;
}

std::vector<std::string> dangling_references(const json::Object& record,
                                             const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> dangling;
    for (const auto& [field, relationship] : pairs) {
        const auto value = read_field(record, field);
        if (!value || text::is_blank(*value)) {
            continue;
        }
        const auto* related = record.if_contains(relationship);
        // Only an explicit null counts. When the member is absent the pointer is null, which says
        // nothing about the related record, so the field is not reported.
        if (related != nullptr && related->is_null()) {
            dangling.push_back(field);
        }
    }
    return dangling;
}

void push_reference_columns(std::vector<std::string>& columns,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto push = [&](std::string text) {
        if (std::find(columns.begin(), columns.end(), text) == columns.end()) {
            columns.push_back(std::move(text));
        }
    };
    // The pair (Product2Id, Product2) adds Product2Id and Product2.Id; the same pair again adds
    // nothing.
    for (const auto& [field, relationship] : pairs) {
        push(field);
        push(relationship + ".Id");
    }
}

}  // namespace ambrel::data::bundles::transfer
