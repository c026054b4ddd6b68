/*
 * Stands in for the record channels in tests: answers are loaded beforehand, and channel calls are
 * logged and served from memory. Every channel operation first goes through begin, which logs the
 * call and may end it with a scripted error or a cancellation; only then does the operation look
 * up its answer. Keyed answers can be served repeatedly, while scripted composite and delete
 * answers are queued and used up in order. Tests therefore set up answers first, run the code,
 * then inspect the log. The free functions at the end build schemas, JSON objects and query text
 * for that setup.
 */
#include "support/fake_record_channels.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_paths.hpp"

namespace ambrel::testing {

using data::bundles::synthesis::CompositeMethod;

void FakeRecordChannels::add_describe(const std::string& org, record_data::schema::ObjectSchema schema) {
    // The key copies the name before the schema is moved from on the next line. Adding the same
    // org and name again replaces the earlier schema.
    auto key = std::make_pair(org, schema.name);
    describes_[std::move(key)] = std::move(schema);
}

void FakeRecordChannels::answer_query(const std::string& org, const std::string& soql,
                                      std::vector<json::Object> records) {
    answers_[{org, soql}] = std::move(records);
}

void FakeRecordChannels::answer_query_json(const std::string& org, const std::string& soql,
                                           std::string_view array_json) {
    auto parsed = json::parse(array_json);
    if (!parsed || !parsed->is_array()) {
        // ADD_FAILURE marks the test failed but does not stop it, so the return is needed to keep
        // the bad value from being unpacked. No answer is stored in that case.
        ADD_FAILURE() << "not a JSON array: " << array_json;
        return;
    }
    std::vector<json::Object> records;
    for (const auto& element : parsed->get_array()) {
        // Elements must be objects; only the outer array is checked above.
        records.push_back(element.as_object());
    }
    answer_query(org, soql, std::move(records));
}

void FakeRecordChannels::script_composite(Result<std::vector<CompositeOutcome>> answer) {
    composite_script_.push_back(std::move(answer));
}

void FakeRecordChannels::script_delete(Result<std::vector<CompositeOutcome>> answer) {
    delete_script_.push_back(std::move(answer));
}

// Positions count from zero across all operations together, so position 2 means the third channel
// call, whether it is a query, a describe or a write.
void FakeRecordChannels::fail_call(std::size_t position, ChannelError error) { failures_[position] = std::move(error); }

// Returns copies in call order. The operation must match the logged text exactly, which for remove
// is "delete".
std::vector<FakeRecordChannels::Call> FakeRecordChannels::calls_of(const std::string& operation) const {
    std::vector<Call> result;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(result),
                 [&](const Call& call) { return call.operation == operation; });
    return result;
}

// Common entry of the channel operations. An empty result means the operation may go on; otherwise
// the caller returns the error without touching its answers or scripts.
std::optional<FakeRecordChannels::ChannelError> FakeRecordChannels::begin(Call call,
                                                                          const domain::CancellationToken& token) {
    // Taken before the push, so it is the index this call will have in the log.
    const auto position = calls_.size();
    if (hook_) {
        // The hook runs before the call is logged and before the token is checked, so a hook that
        // cancels the token stops this very call.
        hook_(position);
    }
    // Logged ahead of both error checks, so failed and cancelled calls also appear in the log and
    // take up a position.
    calls_.push_back(std::move(call));
    // A scripted error wins over cancellation when both apply.
    if (const auto found = failures_.find(position); found != failures_.end()) {
        return found->second;
    }
    if (token.is_cancelled()) {
        return ChannelError::cancelled();
    }
    return std::nullopt;
}

FakeRecordChannels::Result<std::vector<json::Object>> FakeRecordChannels::query(
    std::string_view org, std::string_view soql, const domain::CancellationToken& token) {
    if (auto error = begin({"query", std::string(org), std::string(soql), {}}, token)) {
        return std::unexpected(*error);
    }
    // The query text must match the prepared text character for character. The answer stays in
    // place, so the same query can be repeated.
    const auto found = answers_.find({std::string(org), std::string(soql)});
    if (found == answers_.end()) {
        ADD_FAILURE() << "unexpected query on " << org << ": " << soql;
        return std::unexpected(ChannelError::failure("unexpected query"));
    }
    return found->second;
}

FakeRecordChannels::Result<std::optional<record_data::schema::ObjectSchema>> FakeRecordChannels::describe(
    std::string_view org, std::string_view object, const domain::CancellationToken& token) {
    if (auto error = begin({"describe", std::string(org), std::string(object), {}}, token)) {
        return std::unexpected(*error);
    }
    const auto found = describes_.find({std::string(org), std::string(object)});
    if (found == describes_.end()) {
        // An unknown object is a successful call with an empty optional and, unlike an unknown
        // query, does not fail the test.
        return std::optional<record_data::schema::ObjectSchema>{};
    }
    return std::optional<record_data::schema::ObjectSchema>{found->second};
}

FakeRecordChannels::Result<std::optional<std::string>> FakeRecordChannels::read_cml(
    std::string_view org, std::string_view model, std::string_view version_id, const domain::CancellationToken& token) {
    if (auto error = begin({"read_cml", std::string(org), std::string(version_id), {std::string(model)}}, token)) {
        return std::unexpected(*error);
    }
    // Only the org and version id select the answer; the model is merely logged. A stored empty
    // optional gives the same result as having no entry.
    if (const auto found = cml_answers_.find({std::string(org), std::string(version_id)});
        found != cml_answers_.end()) {
        return found->second;
    }
    return std::optional<std::string>{};
}

FakeRecordChannels::Result<std::vector<FakeRecordChannels::CompositeOutcome>> FakeRecordChannels::composite(
    std::string_view org, CompositeMethod method, const std::vector<json::Object>& records,
    const domain::CancellationToken& token) {
    // Any method other than Create is logged as PATCH.
    Call call{"composite", std::string(org), method == CompositeMethod::Create ? "POST" : "PATCH", {}};
    for (const auto& record : records) {
        call.items.push_back(json::write_compact(record));
    }
    if (auto error = begin(std::move(call), token)) {
        return std::unexpected(*error);
    }
    // begin has already pushed this call, so the last index equals the position it used for the
    // hook and the failure lookup.
    const auto position = calls_.size() - 1;
    if (!composite_script_.empty()) {
        auto answer = std::move(composite_script_.front());
        composite_script_.pop_front();
        // The after-hook runs only for an answer that holds outcomes; a scripted error skips it.
        if (answer && after_composite_) {
            after_composite_(position);
        }
        return answer;
    }
    std::vector<CompositeOutcome> outcomes;
    for (const auto& record : records) {
        CompositeOutcome outcome;
        outcome.success = true;
        if (method == CompositeMethod::Create) {
            // The counter runs on across calls: two created records get NEW1 and NEW2, and the
            // next call starts at NEW3. Scripted answers do not advance it.
            outcome.id = "NEW" + std::to_string(++created_);
        } else if (const auto* id = record.if_contains("id"); id != nullptr && id->is_string()) {
            outcome.id = std::string(id->get_string());
        }
        outcomes.push_back(std::move(outcome));
    }
    if (after_composite_) {
        after_composite_(position);
    }
    return outcomes;
}

FakeRecordChannels::Result<void> FakeRecordChannels::write_cml(std::string_view org, std::string_view version_id,
                                                               std::string_view constraint_model,
                                                               const domain::CancellationToken& token) {
    if (auto error =
            begin({"write_cml", std::string(org), std::string(version_id), {std::string(constraint_model)}}, token)) {
        return std::unexpected(*error);
    }
    // The text is only logged. A later read_cml still returns what answer_cml stored.
    return {};
}

FakeRecordChannels::Result<std::vector<FakeRecordChannels::CompositeOutcome>> FakeRecordChannels::remove(
    std::string_view org, const std::vector<std::string>& ids, const domain::CancellationToken& token) {
    if (auto error = begin({"delete", std::string(org), {}, ids}, token)) {
        return std::unexpected(*error);
    }
    if (!delete_script_.empty()) {
        auto answer = std::move(delete_script_.front());
        delete_script_.pop_front();
        return answer;
    }
    std::vector<CompositeOutcome> outcomes;
    for (const auto& id : ids) {
        // One successful outcome per id, in the order given, so callers can match them by index.
        outcomes.push_back(CompositeOutcome{{}, id, true});
    }
    return outcomes;
}

FakeRecordChannels::Result<void> FakeRecordChannels::set_version_active(std::string_view org,
                                                                        std::string_view version_id, bool active,
                                                                        const domain::CancellationToken& token) {
    if (auto error = begin(
            {"set_version_active", std::string(org), std::string(version_id), {active ? "true" : "false"}}, token)) {
        return std::unexpected(*error);
    }
    return {};
}

void FakeRecordChannels::answer_cml(const std::string& org, const std::string& version_id,
                                    std::optional<std::string> text) {
    cml_answers_[{org, version_id}] = std::move(text);
}

void FakeRecordChannels::answer_query_file(const std::string& org, const std::string& soql,
                                           const std::string& fixture) {
    const std::string text = read_file(tests_dir() / "fixtures" / fixture);
    // The expectation names the fixture but does not stop the test, so empty text still goes on to
    // the parser.
    EXPECT_FALSE(text.empty()) << fixture;
    answer_query_json(org, soql, text);
}

// Builds a schema of plain string fields, with Id always present. Names in references become
// reference fields even when absent from fields, and read_only clears only the updateable flag.
record_data::schema::ObjectSchema make_schema(const std::string& object, const std::vector<std::string>& fields,
                                              const std::map<std::string, std::string>& references,
                                              const std::vector<std::string>& read_only) {
    record_data::schema::ObjectSchema schema;
    schema.name = object;
    const auto add = [&](const std::string& name) {
        record_data::schema::FieldSchema field;
        field.name = name;
        field.type = "string";
        field.createable = true;
        field.updateable = std::find(read_only.begin(), read_only.end(), name) == read_only.end();
        if (const auto found = references.find(name); found != references.end()) {
            field.type = "reference";
            field.relationship_name = found->second;
        }
        // The own key field as an org describes the one preparation creates: a unique Text external ID.
        if (name == "QuillaryExternalId__c") {
            field.external_id = true;
            field.unique = true;
            field.custom = true;
            field.length = 18;
        }
        // Assigning by name makes duplicates harmless: a name in both fields and references is
        // built twice with the same content.
        schema.fields[name] = field;
    };
    add("Id");
    for (const auto& name : fields) {
        add(name);
    }
    for (const auto& [name, relationship] : references) {
        add(name);
    }
    return schema;
}

json::Object json_object(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "not a JSON object: " << text;
        // The test is already marked failed; the empty object just lets it run on.
        return {};
    }
    return parsed->as_object();
}

std::string in_list(const std::vector<std::string>& values) {
    std::string list;
    for (const auto& value : values) {
        // Each value brings its own quotes, so the list is non-empty after the first one even if
        // that value is empty. Values a and b give 'a', 'b', and no values give an empty string.
        if (!list.empty()) list += ", ";
        list += "'" + value + "'";
    }
    return list;
}

std::string query_with_list(std::string_view format, const std::vector<std::string>& values) {
    // fmt::runtime is needed because the format is not a compile-time constant. The list comes
    // without parentheses, so the format must supply them, as in IN ({}).
    return fmt::format(fmt::runtime(format), in_list(values));
}

}  // namespace ambrel::testing
