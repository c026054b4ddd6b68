/*
 * Builds fragments of SOQL text, leaving escaping and quoting to shared helpers and joining field
 * names with commas. Field names and extras go in unescaped, so they must already be valid SOQL.
 */
#include "data/bundles/synthesis/query_text.hpp"

#include "data/bundles/transfer/record_views.hpp"
#include "record_data/key_fill.hpp"

namespace ambrel::data::bundles::synthesis {

std::string soql_quote(std::string_view value) { return record_data::key_fill::escape_soql_literal(value); }

std::string id_list(std::span<const std::string> values) { return transfer::quoted_list(values); }

std::string select_list(std::span<const document::ObjectFieldPlan> plans, std::string_view object,
                        std::span<const std::string> extra) {
    // Starting with "Id" lets every later part put its separator in front, and keeps the list
    // valid when no plan matches.
    std::string list = "Id";
    for (const auto& plan : plans) {
        if (plan.object == object) {
            for (const auto& field : plan.compared) {
                list += ", ";
                list += field;
            }
            break;
        }
    }
    for (const auto& text : extra) {
        list += ", ";
        list += text;
    }
    return list;
}

}  // namespace ambrel::data::bundles::synthesis
