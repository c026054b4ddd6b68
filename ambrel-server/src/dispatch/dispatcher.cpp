#include "dispatch/dispatcher.hpp"

#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include "dispatch/methods.hpp"
#include "dispatch/params.hpp"
#include "logging/log_writer.hpp"
#include "metadata/retrieve/workspace/workspace.hpp"
#include "platform_fs/files.hpp"
#include "protocol/records.hpp"
#include "protocol/state.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::dispatch {
namespace {

using protocol::RpcError;

std::uint64_t millis_since_epoch() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Joins whatever part of a session has been built, in the shutdown order.
void stop_session_parts(const std::optional<workflow::WorkflowController>& controller,
                        const std::shared_ptr<workflow::QueueExecutor>& background,
                        const std::shared_ptr<workflow::QueueExecutor>& external_keys,
                        const std::shared_ptr<workflow::QueueExecutor>& ui,
                        const std::shared_ptr<workflow::QueueExecutor>& cleanup,
                        const std::shared_ptr<workflow::QueueExecutor>& git_requests) {
    // Closing cancels every operation and the session's own token first, so the git a request or an
    // operation still waits on is stopped rather than waited out by the joins below.
    if (controller) controller->close();
    // A git request still running, and every request queued behind it, is answered before the session
    // ends.
    for (const auto* executor : {&git_requests, &background, &external_keys, &ui, &cleanup}) {
        if (*executor) (*executor)->shutdown_and_join();
    }
}

// A failure's text as the session's controller cleans it, or the generic sentence when cleaning fails.
std::string sanitized_failure_text(const Session& session, const std::string& text) {
    try {
        return session.controller.sanitize_diagnostic(text);
    } catch (...) {
        return std::string(protocol::kInternalErrorMessage);
    }
}

// Runs a request's handling so that nothing escapes it: running out of memory says so, and any other
// failure answers -32603 with its text as `clean` gives it.
template <class Handle, class Clean>
RpcResult guarded(Handle&& handle, Clean&& clean) {
    try {
        return handle();
    } catch (const std::bad_alloc&) {
        return std::unexpected(RpcError{protocol::kInternalError, std::string(protocol::kOutOfMemoryMessage), {}});
    } catch (const std::exception& failure) {
        return std::unexpected(RpcError{protocol::kInternalError, clean(failure.what()), {}});
    } catch (...) {
        return std::unexpected(
            RpcError{protocol::kInternalError, clean(std::string(protocol::kInternalErrorMessage)), {}});
    }
}

// Ends the turn of a request that waited for it once the request has been answered (or has failed to
// be), so the requests after it are no longer held back.
struct TurnEnd {
    std::shared_ptr<RequestTurns> turns;
    ~TurnEnd() {
        if (turns) turns->answered();
    }
};

// Forgets a git request's token once the request has been answered (or has failed to be).
struct GitTokenEnd {
    std::shared_ptr<GitRequestTokens> tokens;
    std::shared_ptr<workflow::MutableCancellationToken> token;
    ~GitTokenEnd() {
        if (tokens) tokens->remove(token);
    }
};

// The answer to a request with that id; none for a notification.
std::optional<json::Value> response_to(std::optional<json::Value> id, RpcResult outcome) {
    if (!id) return std::nullopt;
    if (outcome) return protocol::success_response(std::move(*id), std::move(*outcome));
    return protocol::error_response(std::move(*id), outcome.error());
}

}  // namespace

void NotificationProgressReporter::report(progress::ProgressEvent event) {
    (void)outgoing_->send(protocol::notification(protocol::kProgressMethod, protocol::progress_to_value(event)));
}

std::optional<std::string> workspace_folder_refusal(const std::filesystem::path& workspace_root) {
    namespace workspace = metadata::retrieve::workspace;
    const auto anchor = workspace::WorkspaceTrustAnchor::at(workspace_root);
    auto location = anchor.workspace_at(anchor.path() / workspace::kPluginTempFolder);
    const auto refusal = [&anchor](const std::string& reason) {
        return fmt::format("Temporary workspaces cannot be made in {}: {}.",
                           text::decode_lossy((anchor.path() / workspace::kPluginTempFolder).native()), reason);
    };
    if (!location) return refusal(location.error().message());
    // The workspace root is made when missing, as the front end may name a folder it has not made yet.
    std::error_code error;
    std::filesystem::create_directories(location->trust_anchor(), error);
    if (error) return refusal(error.message());
    if (auto prepared = workspace::prepare_plugin_temp_parent(*location); !prepared) return refusal(prepared.error());
    return std::nullopt;
}

std::shared_ptr<logging::LogSink> open_session_log(const std::filesystem::path& workspace_root,
                                                   logging::LogLevel level) {
    const auto directory = workspace_root / kLogFolder / kLogSubfolder;
    // A log that cannot be kept ends quietly for the workflow; the one line on standard error says why.
    auto writer =
        logging::JsonlFileWriter::open(directory, millis_since_epoch(), static_cast<std::int64_t>(::getpid()),
                                       [](const std::string& sentence) { support::report_diagnostic(sentence); });
    return logging::LogSink::create(std::move(writer), level);
}

Dispatcher::Dispatcher(std::shared_ptr<server::OutgoingChannel> outgoing, ServiceFactory factory)
    : outgoing_(std::move(outgoing)), factory_(std::move(factory)), lifecycle_(Uninitialized{}) {}

Dispatcher::~Dispatcher() { (void)shutdown(); }

bool Dispatcher::is_shut_down() const {
    std::lock_guard guard(mutex_);
    return std::holds_alternative<ShutDown>(lifecycle_);
}

std::size_t value_bound(std::size_t body_size) noexcept { return kMinValueBound + body_size / kBytesPerValue; }

bool RequestTurns::must_wait(bool git_target_check) {
    std::lock_guard guard(mutex_);
    if (!git_target_check && waiting_ == 0) return false;
    ++waiting_;
    return true;
}

void RequestTurns::answered() {
    std::lock_guard guard(mutex_);
    --waiting_;
}

std::shared_ptr<workflow::MutableCancellationToken> GitRequestTokens::add() {
    auto token = std::make_shared<workflow::MutableCancellationToken>();
    std::lock_guard guard(mutex_);
    tokens_.push_back(token);
    return token;
}

void GitRequestTokens::remove(const std::shared_ptr<workflow::MutableCancellationToken>& token) {
    std::lock_guard guard(mutex_);
    std::erase(tokens_, token);
}

void GitRequestTokens::cancel_all() {
    std::lock_guard guard(mutex_);
    for (const auto& token : tokens_) token->cancel();
}

std::optional<json::Value> Dispatcher::process_frame(std::string_view body) {
    json::WatchedMember id_seen{"id", std::nullopt, {}};
    try {
        return answer_frame(body, id_seen);
    } catch (const std::bad_alloc&) {
        // Whatever was built for the request is released by now; answer with the id when it was read, so
        // the client learns which request failed, and keep serving.
        if (id_seen.value && echoes_exactly(*id_seen.value, id_seen.number_text)) {
            return protocol::error_response(std::move(*id_seen.value), protocol::kInternalError,
                                            protocol::kOutOfMemoryMessage);
        }
        return protocol::error_response(nullptr, protocol::kParseError, protocol::kOutOfMemoryMessage);
    }
}

bool Dispatcher::echoes_exactly(const json::Value& id, std::string_view number_text) {
    const auto written = json::number_text(id);
    return !written || *written == number_text;
}

std::optional<json::Value> Dispatcher::answer_frame(std::string_view body, json::WatchedMember& id_seen) {
    const std::size_t bound = value_bound(body.size());
    auto parsed = json::parse_bounded(body, json::ParseOptions{bound, &id_seen});
    if (!parsed) {
        if (!parsed.error().too_many_values && !parsed.error().too_deep) {
            return protocol::error_response(nullptr, protocol::kParseError, protocol::kParseErrorMessage);
        }
        // A body refused for what it would cost, not for its syntax: its id is echoed, wherever it stands
        // in the object (after what was refused too), so the client learns which request was refused.
        json::skim_member(body, id_seen);
        json::Value id = nullptr;
        if (id_seen.value && echoes_exactly(*id_seen.value, id_seen.number_text)) id = std::move(*id_seen.value);
        if (parsed.error().too_deep) {
            return protocol::error_response(
                std::move(id), protocol::kInvalidRequest,
                fmt::format("The request nests JSON values deeper than {} levels.", json::kMaxDepth));
        }
        return protocol::error_response(
            std::move(id), protocol::kInvalidRequest,
            fmt::format("The request holds more JSON values than a body of {} bytes may hold ({}).", body.size(),
                        bound));
    }
    const json::Value& message = *parsed;
    std::optional<json::Value> id;
    if (const auto* object = json::as_object(message)) {
        if (const auto* found = json::find(*object, "id")) id = *found;
    }
    // A number the client wrote in a way this server would write differently (an integer beyond 64 bits,
    // 1e400, -0) would come back changed, and the client could not match the answer to its request.
    if (id && !echoes_exactly(*id, id_seen.number_text)) {
        return protocol::error_response(
            nullptr, protocol::kInvalidRequest,
            fmt::format("The request id {} cannot be answered exactly; use a string or an integer of at most 64 bits.",
                        text::shorten_with_ellipsis(id_seen.number_text, kShownIdLength)));
    }
    const auto* method_value = json::find(message, "method");
    const auto method = method_value == nullptr ? std::nullopt : json::as_string(*method_value);
    if (!method) {
        return protocol::error_response(id ? *id : json::Value(nullptr), protocol::kInvalidRequest,
                                        protocol::kMissingMethodMessage);
    }
    static const json::Value kNoParams;
    const auto* params_value = json::find(message, "params");
    const json::Value& params = params_value == nullptr ? kNoParams : *params_value;
    if (answer_off_reader_thread(*method, id, params)) return std::nullopt;

    RpcResult outcome = guarded([&] { return handle(*method, params); },
                                [this](std::string text) { return internal_error_text(std::move(text)); });
    return response_to(std::move(id), std::move(outcome));
}

bool Dispatcher::answer_off_reader_thread(std::string_view method, const std::optional<json::Value>& id,
                                          const json::Value& params) {
    const MethodEntry* entry = find_method(method);
    if (entry == nullptr || entry->order == MethodOrder::AtOnce) return false;
    std::shared_ptr<Session> session;
    {
        std::lock_guard guard(mutex_);
        const auto* ready = std::get_if<Ready>(&lifecycle_);
        if (ready == nullptr) return false;
        session = ready->session;
    }
    // A request that changes the workflow keeps its place behind a git target check still running, and
    // behind the requests already waiting for it; with none waiting it is answered here.
    const bool in_turn = entry->order == MethodOrder::InTurn;
    const bool git_target_check = in_turn && checks_git_target(method, params);
    if (in_turn && !session->turns->must_wait(git_target_check)) return false;
    // A cancel keeps its place too, but the git of the requests ahead of it would hold it up for as long
    // as that git runs, which no user action ends: it stops them first.
    if (method == kCancelMethod) session->git_tokens->cancel_all();
    std::shared_ptr<workflow::MutableCancellationToken> own;
    if (entry->order == MethodOrder::OnGitExecutor || git_target_check) own = session->git_tokens->add();
    auto task = [session, outgoing = outgoing_, method = std::string(method), id, params = json::Value(params), in_turn,
                 own]() {
        const TurnEnd turn{in_turn ? session->turns : nullptr};
        const GitTokenEnd git{own ? session->git_tokens : nullptr, own};
        // The session's own cleaning, not the dispatcher's: shutdown holds the lifecycle lock while it
        // waits for this task.
        RpcResult outcome = guarded(
            [&] {
                return own ? route_git_request(*session, method, params, *own) : route_ready(*session, method, params);
            },
            [&](const std::string& text) { return sanitized_failure_text(*session, text); });
        if (auto response = response_to(id, std::move(outcome))) (void)outgoing->send(std::move(*response));
    };
    // An executor that has shut down hands the task back: the session is ending, so answer at once.
    if (auto refused = session->git_requests->execute(std::move(task))) (*refused)();
    return true;
}

std::string Dispatcher::internal_error_text(std::string text) {
    std::lock_guard guard(mutex_);
    if (const auto* ready = std::get_if<Ready>(&lifecycle_)) return sanitized_failure_text(*ready->session, text);
    return std::string(protocol::kInternalErrorMessage);
}

RpcResult Dispatcher::handle(std::string_view method, const json::Value& params) {
    if (method == "shutdown") return shutdown();
    if (method == "initialize") return handle_initialize(params);
    std::lock_guard guard(mutex_);
    if (std::holds_alternative<Uninitialized>(lifecycle_)) {
        return std::unexpected(protocol::server_error("The server has not been initialized."));
    }
    if (std::holds_alternative<ShutDown>(lifecycle_)) {
        return std::unexpected(protocol::server_error("The server has shut down."));
    }
    return route_ready(*std::get<Ready>(lifecycle_).session, method, params);
}

RpcResult Dispatcher::handle_initialize(const json::Value& params) {
    {
        std::lock_guard guard(mutex_);
        if (std::holds_alternative<Ready>(lifecycle_)) {
            return std::unexpected(protocol::server_error("The server is already initialized."));
        }
        if (std::holds_alternative<ShutDown>(lifecycle_)) {
            return std::unexpected(protocol::server_error("The server has shut down."));
        }
    }
    const auto* version_value = json::find(params, "protocolVersion");
    const auto version = version_value == nullptr ? std::nullopt : json::as_uint64(*version_value);
    if (!version) return std::unexpected(protocol::invalid_params("initialize requires a numeric protocolVersion."));
    if (*version != kProtocolVersion) {
        return std::unexpected(protocol::server_error(
            fmt::format("Incompatible protocol version {}; server speaks {}.", *version, kProtocolVersion)));
    }
    const auto* root_value = json::find(params, "workspaceRoot");
    const auto root = root_value == nullptr ? std::nullopt : json::as_string(*root_value);
    if (!root || root->empty()) {
        return std::unexpected(protocol::invalid_params("initialize requires a workspaceRoot string."));
    }
    // The folders would be made only up to the NUL.
    if (platform_fs::files::holds_nul(*root)) return std::unexpected(nul_in_parameter("workspaceRoot"));
    const auto* capabilities = json::find(params, "capabilities");
    const json::Object* capability_object = capabilities == nullptr ? nullptr : json::as_object(*capabilities);
    const json::Value* progress_flag = capability_object ? json::find(*capability_object, "progress") : nullptr;
    const bool progress_on = progress_flag != nullptr && progress_flag->is_bool() && progress_flag->as_bool();
    auto progress = progress_on
                        ? progress::ProgressSink::create(std::make_shared<NotificationProgressReporter>(outgoing_))
                        : progress::ProgressSink::disabled();
    logging::LogLevel level = logging::LogLevel::Standard;
    if (const json::Value* log_value = capability_object ? json::find(*capability_object, "log") : nullptr) {
        const auto text = json::as_string(*log_value);
        const auto known = text ? logging::log_level_from_wire_id(*text) : std::nullopt;
        if (!known) {
            return std::unexpected(
                protocol::invalid_params("capabilities.log must be one of off, standard, detailed."));
        }
        level = *known;
    }

    // A relative root is the server's own folder's, taken now: every later use of it (a git run in a repository
    // among them) reads it from wherever that runs.
    const std::filesystem::path workspace_root =
        metadata::retrieve::workspace::WorkspaceTrustAnchor::at(std::string(*root)).path();
    // The session's compares make their workspaces there: a root that cannot hold them is refused now,
    // not at the first compare. The log folder is made only when a line is first written.
    if (auto refusal = workspace_folder_refusal(workspace_root)) {
        return std::unexpected(protocol::invalid_params(std::move(*refusal)));
    }
    auto log = open_session_log(workspace_root, level);
    ServiceParts parts = factory_(workspace_root, progress, log);
    log->session_started(kProtocolVersion);

    std::shared_ptr<workflow::QueueExecutor> ui;
    std::shared_ptr<workflow::QueueExecutor> background;
    std::shared_ptr<workflow::QueueExecutor> cleanup;
    std::shared_ptr<workflow::QueueExecutor> external_keys;
    std::shared_ptr<workflow::QueueExecutor> git_requests;
    std::optional<workflow::WorkflowController> controller;
    try {
        ui = workflow::QueueExecutor::create();
        background = workflow::QueueExecutor::create();
        cleanup = workflow::QueueExecutor::create();
        external_keys = workflow::QueueExecutor::create();
        git_requests = workflow::QueueExecutor::create();
        std::weak_ptr<workflow::QueueExecutor> ui_worker = ui;
        controller.emplace(workflow::WorkflowControllerBuilder(parts.use_cases, background, ui)
                               .cleanup(cleanup)
                               .external_keys_executor(external_keys)
                               .is_ui_thread([ui_worker] {
                                   const auto executor = ui_worker.lock();
                                   return executor != nullptr && executor->is_worker_thread();
                               })
                               .progress(progress)
                               .log(log)
                               .cli_cache(parts.cli_cache)
                               .endpoint_memory(parts.endpoint_memory)
                               .build());
        auto outgoing = outgoing_;
        auto listener = controller->add_state_listener([outgoing](const workflow::StateSnapshot& snapshot) {
            std::optional<protocol::ActiveOperation> active;
            if (snapshot.active_operation)
                active = protocol::ActiveOperation{*snapshot.active_operation, snapshot.operation_id};
            json::Object params;
            params["state"] = protocol::state_to_value(snapshot.state, active);
            (void)outgoing->send(protocol::notification(protocol::kStateChangedMethod, std::move(params)));
        });
        auto session = std::make_shared<Session>(
            Session{*controller, log, std::move(listener), ui, background, cleanup, external_keys, git_requests});
        std::lock_guard guard(mutex_);
        lifecycle_ = Ready{session};
        json::Object result;
        result["serverVersion"] = kServerVersion;
        result["protocolVersion"] = kProtocolVersion;
        json::Object granted;
        granted["progress"] = progress_on;
        result["capabilities"] = std::move(granted);
        result["log"] = protocol::log_to_value(*log);
        return result;
    } catch (...) {
        stop_session_parts(controller, background, external_keys, ui, cleanup, git_requests);
        throw;
    }
}

json::Value Dispatcher::shutdown() {
    std::lock_guard guard(mutex_);
    Lifecycle previous = std::exchange(lifecycle_, ShutDown{});
    if (auto* ready = std::get_if<Ready>(&previous)) {
        auto& session = *ready->session;
        stop_session_parts(session.controller, session.background, session.external_keys, session.ui, session.cleanup,
                           session.git_requests);
    }
    return json::Object{};
}

}  // namespace ambrel::dispatch
