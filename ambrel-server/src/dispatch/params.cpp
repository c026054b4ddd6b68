/*
 * Turns the JSON parameters of a request into typed values, or into a refusal with a sentence for
 * the client. Small helpers look up a member and read it as text; the parsers build on them, and
 * the compound ones chain the single ones and stop at the first failure, so the order of checks
 * decides which error is seen. Missing, null and wrongly typed members are treated differently
 * from parser to parser: some are required, some have a default, and an unreadable operation id
 * just comes back empty. Nothing is kept between calls.
 */
#include "dispatch/params.hpp"

#include <fmt/format.h>

#include "git/repo_path.hpp"
#include "platform_fs/files.hpp"

namespace ambrel::dispatch {
namespace {

using protocol::invalid_params;

// The result points into `params` and is null when the member is missing, so it must not outlive
// the request.
const json::Value* member(const json::Value& params, std::string_view key) { return json::find(params, key); }

// Present for the optional parts of an export: the member exists and is not null.
bool present(const json::Value& params, std::string_view key) {
    // Null counts as absent, but an empty array or empty text counts as present and goes on to its
    // parser.
    const auto* value = member(params, key);
    return value != nullptr && !value->is_null();
}

// Returns the bare std::unexpected, which converts to a ParamResult of whatever type the calling
// parser yields.
std::unexpected<protocol::RpcError> refuse(std::string message) {
    return std::unexpected(invalid_params(std::move(message)));
}

// Accepts a null pointer so that a lookup can be passed straight in: a missing member and a value
// that is not text both come back empty. The view refers to the JSON value's own characters, so
// callers copy it before they return it.
std::optional<std::string_view> text_member(const json::Value* value) {
    return value == nullptr ? std::nullopt : json::as_string(*value);
}

bool non_empty_text(const json::Value* value) {
    const auto text = text_member(value);
    return text && !text->empty();
}

// The value must be readable as an unsigned 64-bit integer, which is narrower than the sentence's
// "number". Missing and unreadable ids get the same refusal.
ParamResult<std::uint64_t> session_id(const json::Value& params) {
    const auto* value = member(params, "sessionId");
    const auto id = value == nullptr ? std::nullopt : json::as_uint64(*value);
    if (!id) return refuse("Parameter 'sessionId' must be a number.");
    return *id;
}

// Accepts every type the wire id lookup knows, including those that cannot be selected;
// parse_selectable_metadata_type is the stricter form.
ParamResult<metadata_types::MetadataType> known_metadata_type(const json::Value& params) {
    const auto text = text_member(member(params, "metadataType"));
    const auto type = text ? metadata_types::MetadataType::from_wire_id(*text) : std::nullopt;
    if (!type) return refuse("Parameter 'metadataType' must be a known metadata type id.");
    return *type;
}

// Members are checked in the order path, branch, name, kind, so an endpoint with several mistakes
// reports the first of these.
ParamResult<endpoint::DeployEndpoint> git_endpoint(const json::Value& endpoint_value) {
    const auto path = text_member(json::find(endpoint_value, "path"));
    if (!path || path->empty()) return refuse("A git endpoint must carry a non-empty 'path'.");
    // The name "endpoint.path" tells this member apart from the top-level "path" that other
    // methods take.
    if (platform_fs::files::holds_nul(*path)) return std::unexpected(nul_in_parameter("endpoint.path"));
    const auto* branch = json::find(endpoint_value, "branch");
    if (branch == nullptr) return refuse("A git endpoint must carry a 'branch' object.");
    const auto name = text_member(json::find(*branch, "name"));
    if (!name || name->empty()) return refuse("A git branch must carry a non-empty 'name'.");
    endpoint::GitBranchRef ref;
    ref.name = std::string(*name);
    // Only a readable kind other than "local" or "remote" is refused; a missing one leaves
    // `remote` unset, just as "local" does. With "remote" and no remote name, kDefaultRemote fills
    // in. A kind of "tag" is refused.
    const auto kind = text_member(json::find(*branch, "kind"));
    if (kind && *kind == "remote") {
        const auto remote = text_member(json::find(*branch, "remote"));
        ref.remote = std::string(remote ? *remote : kDefaultRemote);
    } else if (kind && *kind != "local") {
        return refuse("A git branch 'kind' must be local or remote.");
    }
    // The two flags are read leniently: missing or not a boolean means false. parse_flag, in
    // contrast, refuses a value of the wrong type.
    const auto* is_current = json::find(*branch, "isCurrent");
    ref.is_current = is_current != nullptr && json::as_bool(*is_current).value_or(false);
    const auto* create = json::find(*branch, "create");
    ref.create = create != nullptr && json::as_bool(*create).value_or(false);
    // An absent or non-text base leaves the field unset and is not an error.
    if (const auto base = text_member(json::find(*branch, "base"))) ref.base = std::string(*base);
    // Resolved last, when every check above has passed, so a refused endpoint never reaches the
    // resolver.
    const auto repository = git::repo_path::resolve_repo_path_input(*path, git::repo_path::home_directory());
    return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Git{repository, std::move(ref)}};
}

}  // namespace

// The member is required, yet an empty string passes; a caller that needs some text must check for
// that itself. The result is a copy, independent of the JSON.
ParamResult<std::string> string_param(const json::Value& params, std::string_view key) {
    const auto text = text_member(member(params, key));
    if (!text) return refuse(fmt::format("Parameter '{}' must be a string.", key));
    return std::string(*text);
}

protocol::RpcError nul_in_parameter(std::string_view key) {
    // fmt::runtime is needed because the format string is a named constant here, and it gives up
    // the compile-time check: a placeholder in kNulInParameterMessage without a matching argument
    // would fail only at run time.
    return invalid_params(fmt::format(fmt::runtime(kNulInParameterMessage), key));
}

// Use this and not string_param for file system paths. C interfaces stop at a NUL, so "a", NUL,
// "b" would there mean the path "a", a different file from the one the client sent.
ParamResult<std::string> path_param(const json::Value& params, std::string_view key) {
    auto text = string_param(params, key);
    if (text && platform_fs::files::holds_nul(*text)) return std::unexpected(nul_in_parameter(key));
    return text;
}

// Reads one fixed member, not a key of the caller's choice. It is required: a missing or null
// member is refused, so parse_export_session, where it may be left out, tests present() first. An
// empty array gives an empty set, and repeated names collapse into one.
ParamResult<StringSet> string_set_param(const json::Value& params) {
    const auto* value = member(params, kCurrentSelectionKey);
    const auto* array = value == nullptr ? nullptr : json::as_array(*value);
    if (array == nullptr)
        return refuse(fmt::format("Parameter '{}' must be an array of strings.", kCurrentSelectionKey));
    StringSet set;
    for (const auto& element : *array) {
        const auto text = json::as_string(element);
        // One element of the wrong type refuses the whole array; no partial set is returned.
        if (!text) return refuse(fmt::format("Parameter '{}' must contain only strings.", kCurrentSelectionKey));
        set.emplace(*text);
    }
    return set;
}

// Unlike string_set_param this keeps order and repeats: ["A", "A"] yields two names. An empty
// array is accepted and yields an empty list.
ParamResult<std::vector<std::string>> parse_test_names(const json::Value& params) {
    const auto* value = member(params, "tests");
    const auto* array = value == nullptr ? nullptr : json::as_array(*value);
    if (array == nullptr) return refuse("Parameter 'tests' must be an array of strings.");
    std::vector<std::string> names;
    names.reserve(array->size());
    for (const auto& element : *array) {
        const auto text = json::as_string(element);
        if (!text) return refuse("Parameter 'tests' must contain only strings.");
        names.emplace_back(*text);
    }
    return names;
}

// There is no default: a missing, null or unknown mode is refused alike.
ParamResult<domain::FlsMode> parse_fls_mode(const json::Value& params) {
    const auto text = text_member(member(params, "flsMode"));
    const auto mode = text ? domain::fls_mode_from_wire_id(*text) : std::nullopt;
    if (!mode) return refuse("Parameter 'flsMode' must be one of NONE, ADDITIVE, ALL.");
    return *mode;
}

// Has three outcomes: a refusal, a success holding an empty optional, and a success holding a
// mode. Callers must check the outer layer before they look at the inner one, and choose for
// themselves what an empty one means.
ParamResult<std::optional<domain::DeployMode>> parse_optional_deploy_mode(const json::Value& params) {
    const auto* value = member(params, "deployMode");
    // The type is spelled out so that absence becomes a success with nothing inside, kept apart
    // from the refusal of an unknown mode below.
    if (value == nullptr || value->is_null()) return std::optional<domain::DeployMode>{};
    const auto text = json::as_string(*value);
    const auto mode = text ? domain::deploy_mode_from_wire_id(*text) : std::nullopt;
    if (!mode) return refuse(std::string(kDeployModeMessage));
    return mode;
}

// Keys go into a set, so the same type and name sent twice count once. An empty array passes and
// gives an empty set; one bad entry refuses the whole request.
ParamResult<KeySet> parse_component_keys(const json::Value& params) {
    const auto* value = member(params, "selected");
    const auto* array = value == nullptr ? nullptr : json::as_array(*value);
    if (array == nullptr) return refuse("Parameter 'selected' must be an array of component keys.");
    KeySet keys;
    for (const auto& entry : *array) {
        const auto type_text = text_member(json::find(entry, "metadataType"));
        const auto type = type_text ? metadata_types::MetadataType::from_wire_id(*type_text) : std::nullopt;
        const auto name = text_member(json::find(entry, "name"));
        // An unknown type and a missing name share one sentence. An empty name is still a string
        // and passes here.
        if (!type || !name)
            return refuse("Each 'selected' entry must have a known 'metadataType' and a 'name' string.");
        keys.insert(domain::ComponentKey{*type, std::string(*name)});
    }
    return keys;
}

// Kind and name together form the element, so a PROFILE and a PERMISSION_SET with the same apiName
// both stay in the set.
ParamResult<workflow::ContainerSet> parse_container_pairs(const json::Value& params) {
    const auto* value = member(params, "containers");
    const auto* array = value == nullptr ? nullptr : json::as_array(*value);
    if (array == nullptr) return refuse("Parameter 'containers' must be an array.");
    workflow::ContainerSet containers;
    for (const auto& entry : *array) {
        const auto kind_text = text_member(json::find(entry, "kind"));
        const auto kind = kind_text ? domain::fls_container_kind_from_wire_id(*kind_text) : std::nullopt;
        if (!kind) return refuse("Each container 'kind' must be PERMISSION_SET or PROFILE.");
        const auto api_name = text_member(json::find(entry, "apiName"));
        if (!api_name) return refuse("Each container must have an 'apiName' string.");
        containers.emplace(*kind, std::string(*api_name));
    }
    return containers;
}

// When both the tests and the mode are wrong, the client hears about the tests, which are parsed
// first. An absent mode stays an empty optional in the result; no default is applied here.
ParamResult<ConfirmTests> parse_confirm_tests(const json::Value& params) {
    if (auto id = session_id(params); !id) return std::unexpected(std::move(id.error()));
    auto tests = parse_test_names(params);
    if (!tests) return std::unexpected(std::move(tests.error()));
    auto mode = parse_optional_deploy_mode(params);
    if (!mode) return std::unexpected(std::move(mode.error()));
    return ConfirmTests{std::move(*tests), *mode};
}

// Names one component row of one session. Reading the texts and setting a body both start with
// this parser, so a change here affects both methods.
ParamResult<ComponentSourceRequest> parse_component_source(const json::Value& params) {
    auto id = session_id(params);
    if (!id) return std::unexpected(std::move(id.error()));
    auto type = known_metadata_type(params);
    if (!type) return std::unexpected(std::move(type.error()));
    auto name = string_param(params, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    return ComponentSourceRequest{*id, *type, std::move(*name)};
}

// Checks the kind before any member that belongs to it, so the errors about alias, path or branch
// appear only for the matching kind.
ParamResult<endpoint::DeployEndpoint> parse_endpoint_param(const json::Value& params) {
    const auto* value = member(params, "endpoint");
    if (value == nullptr) return refuse("Parameter 'endpoint' must be an object.");
    const auto kind = text_member(json::find(*value, "kind"));
    if (!kind || (*kind != "org" && *kind != "git" && *kind != "github")) {
        return refuse("Parameter 'endpoint.kind' must be org, git or github.");
    }
    // "github" is a recognised kind, so it passes the test above and gets its own sentence here
    // instead of the one listing the kinds.
    if (*kind == "github") return refuse("GitHub endpoints are not yet supported.");
    if (*kind == "org") {
        const auto* alias = json::find(*value, "alias");
        // Passing this test proves that `alias` is non-null and holds text, which the two
        // dereferences below rely on.
        if (!non_empty_text(alias)) return refuse("An org endpoint must carry a non-empty 'alias'.");
        endpoint::OrgAlias org;
        org.alias = std::string(*json::as_string(*alias));
        return endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{std::move(org)}};
    }
    // Only "git" can reach this line, as the other kinds have returned above.
    return git_endpoint(*value);
}

// Everything except the path may be left out. A part that is absent or null leaves its field of
// the selection untouched, while a part that is present must parse in full or the whole export is
// refused.
ParamResult<ExportSession> parse_export_session(const json::Value& params) {
    auto path = path_param(params, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    ExportSession result{std::move(*path), {}};
    // Refers into `result`, so the assignments below fill the object that is returned.
    auto& selection = result.selection;
    if (present(params, kCurrentSelectionKey)) {
        auto set = string_set_param(params);
        if (!set) return std::unexpected(std::move(set.error()));
        selection.current_selection = std::move(*set);
    }
    const bool has_selected = present(params, "selected");
    const bool has_fls_mode = present(params, "flsMode");
    // Null counts as missing here too: "selected" with a null "flsMode" is refused. Once past this
    // test, has_selected speaks for both members, so the block below can parse the mode without
    // asking again.
    if (has_selected != has_fls_mode) {
        return refuse("Parameters 'selected' and 'flsMode' must be sent together or not at all.");
    }
    if (has_selected) {
        auto keys = parse_component_keys(params);
        if (!keys) return std::unexpected(std::move(keys.error()));
        selection.selected_keys = std::move(*keys);
        auto mode = parse_fls_mode(params);
        if (!mode) return std::unexpected(std::move(mode.error()));
        selection.fls_mode = *mode;
    }
    if (present(params, "tests")) {
        auto tests = parse_test_names(params);
        if (!tests) return std::unexpected(std::move(tests.error()));
        selection.tests = std::move(*tests);
    }
    if (present(params, "containers")) {
        auto containers = parse_container_pairs(params);
        if (!containers) return std::unexpected(std::move(containers.error()));
        selection.containers = std::move(*containers);
    }
    return result;
}

// Here the selection is required, whereas parse_export_session lets it be left out; an empty array
// still passes.
ParamResult<ExportManifest> parse_export_manifest(const json::Value& params) {
    auto path = path_param(params, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto set = string_set_param(params);
    if (!set) return std::unexpected(std::move(set.error()));
    return ExportManifest{std::move(*path), std::move(*set)};
}

// Finding positions are read as 64-bit integers and kept as sizes.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

// One error serves a missing, an empty and a badly filled array, so these cases cannot drift apart
// in wording.
protocol::RpcError invalid_target_health_findings() {
    return invalid_params("Parameter 'findings' must be a non-empty array of non-negative integers.");
}

// "recheck" and "deploy" return before "findings" is looked at, so that member is ignored for
// them; only "fix" requires it.
ParamResult<workflow::TargetHealthAction> parse_confirm_target_health(const json::Value& params) {
    const auto action = text_member(member(params, "action"));
    if (action && *action == "recheck") return workflow::TargetHealthAction{workflow::TargetHealthAction::Recheck{}};
    if (action && *action == "deploy") return workflow::TargetHealthAction{workflow::TargetHealthAction::Deploy{}};
    if (!action || *action != "fix") return refuse("Parameter 'action' must be one of fix, recheck, deploy.");
    const auto* value = member(params, "findings");
    const auto* array = value == nullptr ? nullptr : json::as_array(*value);
    // The null test guards the call to empty(). An empty list is refused because a fix has to name
    // at least one finding.
    if (array == nullptr || array->empty()) return std::unexpected(invalid_target_health_findings());
    workflow::TargetHealthAction::Fix fix;
    for (const auto& element : *array) {
        const auto index = json::as_uint64(element);
        if (!index) return std::unexpected(invalid_target_health_findings());
        // The cast loses nothing, as the assertion above guarantees the width. Repeats collapse:
        // [2, 2, 0] leaves the positions 2 and 0. Whether a position matches an existing finding
        // is not checked here.
        fix.findings.insert(static_cast<std::size_t>(*index));
    }
    return workflow::TargetHealthAction{std::move(fix)};
}

ParamResult<metadata_types::MetadataType> parse_selectable_metadata_type(const json::Value& params) {
    const auto text = text_member(member(params, "metadataType"));
    const auto type = text ? metadata_types::MetadataType::from_wire_id(*text) : std::nullopt;
    // `type` is tested before is_selectable() is called on it. Unknown types and known ones that
    // cannot be selected share one refusal.
    if (!type || !type->is_selectable())
        return refuse("Parameter 'metadataType' must be a selectable metadata type id.");
    return *type;
}

// Only a missing or null member falls back to Whole. A value that is sent but unknown, or is not
// text, is refused, so a misspelt mode does not silently run a different comparison.
ParamResult<metadata_types::LayoutComparisonMode> parse_layout_mode(const json::Value& params) {
    const auto* value = member(params, "layoutMode");
    if (value == nullptr || value->is_null())
        return metadata_types::LayoutComparisonMode{metadata_types::LayoutComparisonMode::Whole};
    const auto text = json::as_string(*value);
    const auto mode = text ? metadata_types::LayoutComparisonMode::from_wire_id(*text) : std::nullopt;
    if (!mode) return refuse("Parameter 'layoutMode' must be one of whole, elements.");
    return *mode;
}

// Absent and null mean false, but a value of another type is refused and not taken as false, so a
// client's mistake in an option does not pass unnoticed.
ParamResult<bool> parse_flag(const json::Value& params, std::string_view key) {
    const auto* value = member(params, key);
    if (value == nullptr || value->is_null()) return false;
    const auto flag = json::as_bool(*value);
    if (!flag) return refuse(fmt::format("Parameter '{}' must be a boolean.", key));
    return *flag;
}

// The one parser here without a refusal: a missing id and one that does not read as an unsigned
// 64-bit integer both come back empty, and the caller cannot tell which it was.
std::optional<std::uint64_t> parse_operation_id(const json::Value& params) {
    const auto* value = member(params, "operationId");
    return value == nullptr ? std::nullopt : json::as_uint64(*value);
}

// The level is required; missing, non-text and unknown values share one refusal.
ParamResult<logging::LogLevel> parse_log_level(const json::Value& params) {
    const auto text = text_member(member(params, "level"));
    const auto level = text ? logging::log_level_from_wire_id(*text) : std::nullopt;
    if (!level) return refuse("Parameter 'level' must be one of off, standard, detailed.");
    return *level;
}

// The comparison is exact, so "Source" with a capital is refused just like a missing side.
ParamResult<workflow::EndpointSide> parse_side(const json::Value& params) {
    const auto text = text_member(member(params, "side"));
    if (text && *text == "source") return workflow::EndpointSide::Source;
    if (text && *text == "target") return workflow::EndpointSide::Target;
    return refuse("Parameter 'side' must be source or target.");
}

// Null, a missing member and empty text mean three things: null succeeds with an empty optional, a
// missing member is refused, and "" succeeds as a body of no characters.
ParamResult<std::optional<std::string>> parse_body(const json::Value& params) {
    const auto* value = member(params, "body");
    // Must come before the text is read, because JSON null is not text and would otherwise be
    // refused below. A missing member fails the first half of the test and goes on to that
    // refusal.
    if (value != nullptr && value->is_null()) return std::optional<std::string>{};
    const auto text = text_member(value);
    if (!text) return refuse("Parameter 'body' must be a string or null.");
    return std::optional<std::string>{std::string(*text)};
}

}  // namespace ambrel::dispatch
