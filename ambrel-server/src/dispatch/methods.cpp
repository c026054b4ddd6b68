/*
 * Binds method names to handlers that turn JSON parameters into typed values, call the session's
 * controller and shape its answer as JSON. A request enters through route_ready or
 * route_git_request, which find the name by binary search in a compile-time table and call the
 * function pointer stored there. The handlers keep no state of their own; what lasts between calls
 * lives in the session's controller and log. Commands that may begin an operation pass their
 * optional id through operation_result, while others build their own result object or hand on what
 * the controller returned.
 */
#include "dispatch/methods.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "component_source/component_source.hpp"
#include "dispatch/params.hpp"
#include "git/repo_path.hpp"
#include "protocol/records.hpp"
#include "protocol/state.hpp"

namespace ambrel::dispatch {
namespace {

// State and active operation come from one snapshot, not from two controller calls between which a
// handler on another thread could change them.
RpcResult get_state(Session& session, const json::Value&) {
    const auto snapshot = session.controller.state_snapshot();
    std::optional<protocol::ActiveOperation> active;
    // The operation id travels only beside an active operation; without one, `active` stays empty
    // and the state is written with no operation.
    if (snapshot.active_operation)
        active = protocol::ActiveOperation{*snapshot.active_operation, snapshot.operation_id};
    json::Object result;
    result["state"] = protocol::state_to_value(*snapshot.state, active);
    return result;
}

// A missing or unreadable operation id is not refused here: it reaches the controller as an empty
// optional, and "cancelled" carries whatever the controller reports for it.
RpcResult cancel(Session& session, const json::Value& params) {
    json::Object result;
    result["cancelled"] = session.controller.cancel_operation(parse_operation_id(params));
    return result;
}

// A refused level returns before the log is touched. Otherwise the answer describes the log after
// the change, so the client sees the setting now in force.
RpcResult set_log_level(Session& session, const json::Value& params) {
    auto level = parse_log_level(params);
    if (!level) return std::unexpected(std::move(level.error()));
    session.log->set_level(*level);
    return protocol::log_to_value(*session.log);
}

// The comparison session of the screens that show component texts.
workflow::SessionRef viewable_session(const workflow::WorkflowState& state) {
    // States not tested here give null, which component_source_texts answers as having no active
    // session. A new state whose screen shows component texts needs its own line, or its requests
    // are refused.
    if (const auto* s = std::get_if<workflow::ReviewingState>(&state)) return s->session;
    if (const auto* s = std::get_if<workflow::SelectingFlsContainersState>(&state)) return s->session;
    if (const auto* s = std::get_if<workflow::DeployingState>(&state)) return s->session;
    return nullptr;
}

RpcResult component_source_texts(Session& session, const json::Value& params) {
    auto request = parse_component_source(params);
    if (!request) return std::unexpected(std::move(request.error()));
    // The state pointer can be null, so it is tested before viewable_session dereferences it.
    const auto state = session.controller.state();
    const auto comparison = state ? viewable_session(*state) : nullptr;
    // The null test must come first, since the right side dereferences the session. Comparing ids
    // refuses a request made for an earlier comparison instead of answering it with texts from the
    // one now shown.
    if (!comparison || comparison->id() != request->session_id) {
        return std::unexpected(protocol::server_error(std::string(kNoActiveSession)));
    }
    const domain::ComponentKey key{request->metadata_type, request->name};
    // What each side holds: a branch's files as the compare read them, an org's retrieved project.
    const auto source_files = comparison->files(app::ports::CompareSide::Source);
    const auto target_files = comparison->files(app::ports::CompareSide::Target);
    // Both labels, both file sets and the override path come from the same `comparison` that
    // passed the id check, so the texts cannot mix two comparisons.
    auto texts = component_source::resolve_component_source(
        comparison->rows(), comparison->source_label(), comparison->target_label(), *source_files, *target_files,
        request->metadata_type, request->name, comparison->source_override_path(key));
    if (!texts) return std::unexpected(protocol::server_error(texts.error().message()));
    return protocol::component_source_to_value(*texts);
}

// Each handler parses its parameters in the order the request lists them; the first refusal answers
// and no command is called.
template <class T>
using Parsed = ParamResult<T>;

// Declares `name` in the handler and returns the parse error from the handler itself, which is why
// this is a macro and not a function. It expands to several statements, so it must not stand as
// the body of an unbraced `if`. After it, `*name` is valid to read.
#define AMBREL_TAKE(name, expression) \
    auto name = (expression);         \
    if (!name) return std::unexpected(std::move(name.error()))

RpcResult load_orgs(Session& session, const json::Value&) { return operation_result(session.controller.load_orgs()); }

// The table gives this method no git form, so this handler serves a git source endpoint as well,
// without a request token.
RpcResult select_source(Session& session, const json::Value& params) {
    AMBREL_TAKE(endpoint, parse_endpoint_param(params));
    return operation_result(session.controller.select_source_endpoint(std::move(*endpoint)));
}

// The form without a token, bound as the plain handler; select_git_target is its counterpart when
// the request's token is at hand.
RpcResult select_target(Session& session, const json::Value& params) {
    AMBREL_TAKE(endpoint, parse_endpoint_param(params));
    return operation_result(session.controller.select_target_endpoint(std::move(*endpoint)));
}

// Differs from select_target only in handing the request's token to the controller along with the
// endpoint. A change to how the target is parsed belongs in both.
RpcResult select_git_target(Session& session, const json::Value& params, const domain::CancellationToken& request) {
    AMBREL_TAKE(endpoint, parse_endpoint_param(params));
    return operation_result(session.controller.select_target_endpoint(std::move(*endpoint), request));
}

RpcResult select_metadata_type(Session& session, const json::Value& params) {
    AMBREL_TAKE(type, parse_selectable_metadata_type(params));
    AMBREL_TAKE(names, string_set_param(params));
    return operation_result(session.controller.select_metadata_type(*type, std::move(*names)));
}

// Only the selection is required. With the layout and both flags left out or null, the controller
// gets Whole, false and false.
RpcResult compare(Session& session, const json::Value& params) {
    AMBREL_TAKE(names, string_set_param(params));
    AMBREL_TAKE(layout, parse_layout_mode(params));
    AMBREL_TAKE(allow, parse_flag(params, kAllowBestEffortOnProductionKey));
    AMBREL_TAKE(retry, parse_flag(params, kRetryUnexpectedErrorsAloneKey));
    return operation_result(session.controller.compare_with_options(std::move(*names), *layout, *allow, *retry));
}

RpcResult back(Session& session, const json::Value&) {
    return operation_result(session.controller.back_to_selection());
}

RpcResult back_to_review(Session& session, const json::Value&) {
    return operation_result(session.controller.back_to_review());
}

RpcResult new_comparison(Session& session, const json::Value&) {
    return operation_result(session.controller.restart());
}

RpcResult deploy(Session& session, const json::Value& params) {
    AMBREL_TAKE(keys, parse_component_keys(params));
    AMBREL_TAKE(fls_mode, parse_fls_mode(params));
    AMBREL_TAKE(deploy_mode, parse_optional_deploy_mode(params));
    // `deploy_mode` has two layers: the outer one holds a refusal, already handled by the macro,
    // and the inner optional is empty when no mode was sent. value_or works on the inner layer.
    // The confirm handlers apply no such default and pass the empty optional on to the controller.
    return operation_result(
        session.controller.deploy(std::move(*keys), *fls_mode, deploy_mode->value_or(domain::DeployMode::BestEffort)));
}

RpcResult confirm_tests(Session& session, const json::Value& params) {
    AMBREL_TAKE(request, parse_confirm_tests(params));
    return operation_result(session.controller.confirm_tests(std::move(request->tests), request->deploy_mode));
}

RpcResult confirm_fls_containers(Session& session, const json::Value& params) {
    AMBREL_TAKE(containers, parse_container_pairs(params));
    AMBREL_TAKE(deploy_mode, parse_optional_deploy_mode(params));
    return operation_result(session.controller.confirm_fls_containers(std::move(*containers), *deploy_mode));
}

RpcResult confirm_target_health(Session& session, const json::Value& params) {
    AMBREL_TAKE(action, parse_confirm_target_health(params));
    return operation_result(session.controller.confirm_target_health(std::move(*action)));
}

RpcResult quick_deploy(Session& session, const json::Value&) {
    return operation_result(session.controller.quick_deploy());
}

RpcResult create_org_alias(Session& session, const json::Value& params) {
    AMBREL_TAKE(side, parse_side(params));
    AMBREL_TAKE(alias, string_param(params, kAliasKey));
    AMBREL_TAKE(instance_url, string_param(params, kInstanceUrlKey));
    return operation_result(session.controller.create_org_alias(*side, std::move(*alias), std::move(*instance_url)));
}

// The typed repository text as the path it names ("~" expands to the home directory when known).
Parsed<std::filesystem::path> repository_path(const json::Value& params) {
    // path_param refuses a NUL character first, so the text given to the resolver below holds
    // none.
    AMBREL_TAKE(typed, path_param(params, kPathKey));
    return git::repo_path::resolve_repo_path_input(*typed, git::repo_path::home_directory());
}

// The controller already returns an RpcResult here, so its answer or error goes out as it is, with
// no operation id around it.
RpcResult inspect_git_repo(Session& session, const json::Value& params, const domain::CancellationToken& request) {
    AMBREL_TAKE(path, repository_path(params));
    return session.controller.inspect_git_repo(*path, request);
}

// The form without a token. The temporary NeverCancelled lives until the call returns, so the
// reference must not be kept beyond that. Both overloads share one name; in the method table the
// type of each field picks the matching one.
RpcResult inspect_git_repo(Session& session, const json::Value& params) {
    return inspect_git_repo(session, params, domain::NeverCancelled{});
}

RpcResult init_git_repo(Session& session, const json::Value& params, const domain::CancellationToken& request) {
    AMBREL_TAKE(path, repository_path(params));
    return session.controller.init_git_repo(*path, request);
}

// Same arrangement as the token-less inspect_git_repo: one body, with NeverCancelled standing in
// for the request's token.
RpcResult init_git_repo(Session& session, const json::Value& params) {
    return init_git_repo(session, params, domain::NeverCancelled{});
}

RpcResult inspect_org_preparation(Session& session, const json::Value&) {
    return operation_result(session.controller.inspect_org_preparation());
}

RpcResult apply_org_preparation(Session& session, const json::Value&) {
    return operation_result(session.controller.apply_org_preparation());
}

// The row is named by the same three members as in component_source_texts, hence the shared
// parser. A JSON null body is valid and arrives at the controller as an empty optional, distinct
// from an empty text.
RpcResult set_component_body(Session& session, const json::Value& params) {
    AMBREL_TAKE(request, parse_component_source(params));
    AMBREL_TAKE(body, parse_body(params));
    auto outcome =
        session.controller.set_component_body(request->session_id, request->metadata_type, request->name, *body);
    // The outcome is an expected inside an optional, so the order of tests matters: an empty
    // optional means no matching session, an inner error means the edit was refused, and only then
    // does `**outcome` reach the bool sent as "edited".
    if (!outcome) return std::unexpected(protocol::server_error(std::string(kNoActiveSession)));
    if (!*outcome) return std::unexpected(source_override_refusal(outcome->error()));
    json::Object result;
    result["edited"] = **outcome;
    return result;
}

// Success has no detail to report, so "written" is the constant true; a failure goes out as an
// error and not as false.
RpcResult export_manifest(Session& session, const json::Value& params) {
    AMBREL_TAKE(request, parse_export_manifest(params));
    auto written = session.controller.export_manifest(request->path, std::move(request->current_selection));
    if (!written) return std::unexpected(protocol::server_error(std::move(written.error())));
    json::Object result;
    result["written"] = true;
    return result;
}

RpcResult import_manifest(Session& session, const json::Value& params) {
    AMBREL_TAKE(path, path_param(params, kPathKey));
    return operation_result(session.controller.import_manifest(std::filesystem::path(*path)));
}

// Same answer shape as export_manifest, but the selection carried along may be partly or wholly
// unset, since parse_export_session requires only the path.
RpcResult export_session(Session& session, const json::Value& params) {
    AMBREL_TAKE(request, parse_export_session(params));
    auto written =
        session.controller.export_session(std::filesystem::path(request->path), std::move(request->selection));
    if (!written) return std::unexpected(protocol::server_error(std::move(written.error())));
    json::Object result;
    result["written"] = true;
    return result;
}

RpcResult import_session(Session& session, const json::Value& params) {
    AMBREL_TAKE(path, path_param(params, kPathKey));
    return operation_result(session.controller.import_session(std::filesystem::path(*path)));
}

RpcResult clear_manifest(Session& session, const json::Value&) {
    auto cleared = session.controller.clear_manifest();
    if (!cleared) return std::unexpected(protocol::server_error(std::move(cleared.error())));
    json::Object result;
    result["cleared"] = true;
    return result;
}

#undef AMBREL_TAKE

// Sorted by name.
constexpr std::array kMethods{
    MethodEntry{"workflow/applyOrgPreparation", &apply_org_preparation},
    MethodEntry{"workflow/back", &back},
    MethodEntry{"workflow/backToReview", &back_to_review},
    MethodEntry{kCancelMethod, &cancel},
    MethodEntry{"workflow/clearManifest", &clear_manifest},
    MethodEntry{"workflow/compare", &compare},
    MethodEntry{"workflow/componentSource", &component_source_texts, MethodOrder::AtOnce},
    MethodEntry{"workflow/confirmFlsContainers", &confirm_fls_containers},
    MethodEntry{"workflow/confirmTargetHealth", &confirm_target_health},
    MethodEntry{"workflow/confirmTests", &confirm_tests},
    MethodEntry{"workflow/createOrgAlias", &create_org_alias},
    MethodEntry{"workflow/deploy", &deploy},
    MethodEntry{"workflow/exportManifest", &export_manifest, MethodOrder::AtOnce},
    MethodEntry{"workflow/exportSession", &export_session, MethodOrder::AtOnce},
    MethodEntry{"workflow/getState", &get_state, MethodOrder::AtOnce},
    MethodEntry{"workflow/importManifest", &import_manifest},
    MethodEntry{"workflow/importSession", &import_session},
    MethodEntry{"workflow/initGitRepo", &init_git_repo, MethodOrder::OnGitExecutor, &init_git_repo},
    MethodEntry{"workflow/inspectGitRepo", &inspect_git_repo, MethodOrder::OnGitExecutor, &inspect_git_repo},
    MethodEntry{"workflow/inspectOrgPreparation", &inspect_org_preparation},
    MethodEntry{"workflow/loadOrgs", &load_orgs},
    MethodEntry{"workflow/newComparison", &new_comparison},
    MethodEntry{"workflow/quickDeploy", &quick_deploy},
    MethodEntry{"workflow/selectMetadataType", &select_metadata_type},
    MethodEntry{"workflow/selectSource", &select_source},
    MethodEntry{kSelectTargetMethod, &select_target, MethodOrder::InTurn, &select_git_target},
    MethodEntry{"workflow/setComponentBody", &set_component_body},
    MethodEntry{"workflow/setLogLevel", &set_log_level, MethodOrder::AtOnce},
};

// find_method's binary search gives wrong answers on an unsorted table, so a misplaced entry stops
// the build. The order is by character: a prefix such as "workflow/back" comes before
// "workflow/backToReview". Equal names would pass this check, and the search would then find the
// first of them.
static_assert(std::ranges::is_sorted(kMethods, {}, &MethodEntry::name), "the method table must stay sorted by name");

}  // namespace

// The table has static storage, so the span and the entry pointers taken from it stay valid for
// the whole run.
std::span<const MethodEntry> method_table() { return kMethods; }

const MethodEntry* find_method(std::string_view method) {
    const auto table = method_table();
    // lower_bound yields the first name not less than the one sought, which need not be equal:
    // "workflow/bac" lands on "workflow/back". The name is therefore compared afterwards, and the
    // end test comes first because there is no entry to read there.
    const auto found = std::ranges::lower_bound(table, method, {}, &MethodEntry::name);
    return found == table.end() || found->name != method ? nullptr : &*found;
}

// The endpoint is parsed here just to learn its kind. One that fails to parse gives false, and the
// refusal itself is reported when the handler parses the endpoint again.
bool checks_git_target(std::string_view method, const json::Value& params) {
    if (method != kSelectTargetMethod) return false;
    auto endpoint = parse_endpoint_param(params);
    return endpoint && endpoint->is_git();
}

protocol::RpcError source_override_refusal(const app::SourceOverrideError& error) {
    using Error = app::SourceOverrideError;
    // Any alternative not listed falls to the server error, so a new one that the client could
    // mend by changing its request must be added here. The sentence is the same either way.
    const bool request_fault =
        error.get_if<Error::NotOwnDocument>() != nullptr || error.get_if<Error::NotDeployable>() != nullptr ||
        error.get_if<Error::TooLong>() != nullptr || error.get_if<Error::HoldsNul>() != nullptr ||
        error.get_if<Error::UnsafePath>() != nullptr;
    return request_fault ? protocol::invalid_params(error.message()) : protocol::server_error(error.message());
}

json::Value operation_result(std::optional<std::uint64_t> operation_id) {
    json::Object result;
    // Both branches build a json::Value because the conditional operator needs a common type; the
    // member is written even when no operation started.
    result["operationId"] = operation_id ? json::Value(*operation_id) : json::Value(nullptr);
    return result;
}

// Does not look at the entry's order: choosing the thread and waiting for the turn is left to the
// caller, and this call runs the handler at once.
RpcResult Dispatcher::route_ready(Session& session, std::string_view method, const json::Value& params) {
    const MethodEntry* entry = find_method(method);
    if (entry == nullptr) {
        return std::unexpected(
            protocol::RpcError{protocol::kMethodNotFound, fmt::format("Unknown method: {}", method), {}});
    }
    return entry->handler(session, params);
}

RpcResult Dispatcher::route_git_request(Session& session, std::string_view method, const json::Value& params,
                                        const domain::CancellationToken& request) {
    const MethodEntry* entry = find_method(method);
    // Unknown names and methods without a git form take the plain route, so the unknown-method
    // error is made in one place. "workflow/compare", for example, runs its ordinary handler here
    // and the token goes unused.
    if (entry == nullptr || entry->git_handler == nullptr) return route_ready(session, method, params);
    return entry->git_handler(session, params, request);
}

}  // namespace ambrel::dispatch
