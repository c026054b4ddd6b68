/*
 * Splits a list of values into IN lists and sends the given queries for each, with the
 * single-query overload handing a series of one to the same loop.
 */
#include "data/bundles/synthesis/chunked_query.hpp"

#include <algorithm>

#include "data/bundles/synthesis/query_text.hpp"

namespace ambrel::data::bundles::synthesis {

ChannelResult<void> query_in_chunks(RecordChannels& channels, std::string_view org, std::span<const std::string> values,
                                    std::span<const ChunkQuery> queries, const domain::CancellationToken& token) {
    for (std::size_t start = 0; start < values.size(); start += kMaxInListValues) {
        // The last chunk takes what is left: 450 values go out as 200, 200 and 50. The text is
        // built once per chunk because every query of the series shares it.
        const std::string list = id_list(values.subspan(start, std::min(kMaxInListValues, values.size() - start)));
        for (const ChunkQuery& query : queries) {
            std::string soql;
            soql.reserve(query.before.size() + list.size() + query.after.size());
            soql += query.before;
            soql += list;
            soql += query.after;
            auto rows = channels.query(org, soql, token);
            if (!rows) return std::unexpected(std::move(rows.error()));
            // Runs before the next query is sent, so rows of earlier queries have already been
            // handed over when a later one fails.
            query.on_rows(*rows);
        }
    }
    return {};
}

ChannelResult<void> query_in_chunks(RecordChannels& channels, std::string_view org, std::string_view before,
                                    std::span<const std::string> values, std::string_view after,
                                    const domain::CancellationToken& token, const ChunkRows& on_rows) {
    // Lives in this frame until the call below returns, which keeps the one-element span over it
    // valid.
    const ChunkQuery query{std::string(before), std::string(after), on_rows};
    return query_in_chunks(channels, org, values, std::span<const ChunkQuery>(&query, 1), token);
}

}  // namespace ambrel::data::bundles::synthesis
