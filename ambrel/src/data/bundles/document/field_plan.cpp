/*
 * Sorts the fields of one object into shared and one-sided lists by reducing each org's describe
 * to its set of comparable names and running set operations over the two sets.
 */
#include "data/bundles/document/field_plan.hpp"

#include <algorithm>
#include <iterator>
#include <set>

namespace ambrel::data::bundles::document {

namespace {

// The set also provides the ascending order that the set algorithms in intersect require of both
// inputs.
std::set<std::string> comparable_names(const record_data::schema::ObjectSchema& schema) {
    std::set<std::string> names;
    for (const auto& [name, field] : schema.fields) {
        if (is_comparable(field)) names.insert(name);
    }
    return names;
}

}  // namespace

bool is_comparable(const record_data::schema::FieldSchema& field) noexcept {
    return field.createable && !field.calculated && !field.auto_number && field.type != kReferenceType &&
           !field.external_id;
}

ObjectFieldPlan ObjectFieldPlan::intersect(std::string_view object, const record_data::schema::ObjectSchema& source,
                                           const record_data::schema::ObjectSchema& target) {
    const std::set<std::string> source_names = comparable_names(source);
    const std::set<std::string> target_names = comparable_names(target);
    ObjectFieldPlan plan;
    plan.object = std::string(object);
    // With A and B comparable in the source and B and C in the target, compared gets B,
    // source_only A and target_only C. A field that exists in both orgs but is comparable in one
    // lands in a one-sided list.
    std::ranges::set_intersection(source_names, target_names, std::back_inserter(plan.compared));
    std::ranges::set_difference(source_names, target_names, std::back_inserter(plan.source_only));
    std::ranges::set_difference(target_names, source_names, std::back_inserter(plan.target_only));
    return plan;
}

}  // namespace ambrel::data::bundles::document
