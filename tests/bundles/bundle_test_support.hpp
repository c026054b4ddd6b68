#pragma once

// Texts several record-transfer tests share: the key field the transfer stamps, and the query that
// counts a product's constraint tags.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ambrel::data::bundles::transfer::test_support {

inline const std::string kOwn = "QuillaryExternalId__c";

inline std::string tag_query(std::string_view list) {
    return fmt::format(
        "SELECT ReferenceObjectId, COUNT(Id) tagCount FROM ExpressionSetConstraintObj WHERE ReferenceObjectId IN "
        "({}) GROUP BY ReferenceObjectId",
        list);
}

}  // namespace ambrel::data::bundles::transfer::test_support
