/*
 * Reads the leading text and the display texts out of keys and catalogue references by visiting
 * whichever alternative is held. Each visitor has one lambda per alternative, so a newly added
 * alternative does not compile until it is handled here. Labels leave out some key members, so
 * records must be compared and looked up by key, not by label.
 */
#include "data/bundles/transfer/record_key.hpp"

#include <fmt/format.h>

#include "support/overloaded.hpp"

namespace ambrel::data::bundles::transfer {

// The result refers to text inside this key and is good only while the key lives unchanged. The
// lambdas spell out their return type because a deduced one would make a copy, and the returned
// reference would then point at a destroyed temporary.
const std::string& RecordKey::identity() const noexcept {
    return std::visit(support::Overloaded{
                          [](const ProductClassification& k) -> const std::string& { return k.code; },
                          [](const Product2& k) -> const std::string& { return k.name; },
                          [](const ProductComponentGroup& k) -> const std::string& { return k.product; },
                          [](const ProductRelatedComponent& k) -> const std::string& { return k.parent; },
                          [](const ProductSellingModelOption& k) -> const std::string& { return k.product; },
                          [](const PricebookEntry& k) -> const std::string& { return k.product; },
                      },
                      value_);
}

// Labels are not unique: entries for product P in book Main in two currencies both read
// "PricebookEntry P in Main", since selling model and currency are left out.
std::string RecordKey::label() const {
    return std::visit(
        support::Overloaded{
            [](const ProductClassification& k) { return fmt::format("ProductClassification {}", k.code); },
            [](const Product2& k) { return fmt::format("Product2 {}", k.name); },
            [](const ProductComponentGroup& k) {
                return fmt::format("ProductComponentGroup {} of {}", k.name, k.product);
            },
            [](const ProductRelatedComponent& k) {
                // Tests presence, not content: a group that is present but empty still gives the
                // "in group" form.
                if (k.group) {
                    return fmt::format("ProductRelatedComponent {} in group {} of {}", k.child, *k.group, k.parent);
                }
                return fmt::format("ProductRelatedComponent {} of {}", k.child, k.parent);
            },
            [](const ProductSellingModelOption& k) {
                return fmt::format("ProductSellingModelOption {} / {}", k.product, k.selling_model);
            },
            [](const PricebookEntry& k) { return fmt::format("PricebookEntry {} in {}", k.product, k.price_book); },
        },
        value_);
}

std::string CatalogRef::label() const {
    return std::visit(support::Overloaded{
                          [](const RelationshipType& r) { return fmt::format("product relationship type {}", r.name); },
                          [](const SellingModel& r) { return fmt::format("product selling model {}", r.name); },
                          [](const PriceBook& r) {
                              // The name is that of the source's book, so it is left out where the
                              // flag alone identifies the record.
                              return r.standard ? std::string("standard price book")
                                                : fmt::format("price book {}", r.name);
                          },
                      },
                      value_);
}

// Words the case in which `TargetCatalogs::resolve` gives no value and splits it the same way: by
// name, except that the standard price book is missing when its id is unset.
std::string CatalogRef::missing_reason() const {
    return std::visit(support::Overloaded{
                          [](const RelationshipType& r) {
                              return fmt::format("no product relationship type named {} in the target", r.name);
                          },
                          [](const SellingModel& r) {
                              return fmt::format("no product selling model named {} in the target", r.name);
                          },
                          [](const PriceBook& r) {
                              return r.standard ? std::string("the target has no standard price book")
                                                : fmt::format("no price book named {} in the target", r.name);
                          },
                      },
                      value_);
}

}  // namespace ambrel::data::bundles::transfer
