#pragma once

// Dispatcher: turns one frame body into at most one response. It parses the JSON-RPC message, tells
// requests (with an "id") from notifications, answers "initialize" and "shutdown" itself, and hands
// every other method to the method table (`route_ready`) once the server is initialised.
//
// "initialize" checks the folder "{workspaceRoot}/quillary" that the compares make their workspaces in
// and builds the session: the session log under "{workspaceRoot}/quillary/logs" (a log that cannot be
// kept leaves the session without one and says so on standard error), the
// application service through the service factory, five queue executors (UI, background, cleanup,
// external keys, and the git executor that answers the requests waiting on git) and the workflow
// controller, whose states become "workflow/stateChanged" notifications and whose progress becomes
// "workflow/progress" when the client asked for it. Should anything fail after the executors were
// started, the controller is closed and every executor already started is joined before the failure
// is answered, so no thread outlives a failed start. "shutdown" closes the controller (which stops the
// git of the running operation and of the requests waiting on git) and joins the executors in the
// order git, background, external keys, UI, cleanup.
//
// Failures are answers, never exits: -32700 "Could not parse the JSON-RPC message.", -32600 "The
// request is missing the method field.", -32000 "The server has not been initialized.", "The server
// has shut down.", "The server is already initialized.", "Incompatible protocol version {}; server
// speaks {}.", -32602 "initialize requires a numeric protocolVersion.", "initialize requires a
// workspaceRoot string.", "Parameter 'workspaceRoot' must not contain a NUL character." (nothing is
// made for it), "capabilities.log must be one of off, standard, detailed.", "Temporary
// workspaces cannot be made in {folder}: {reason}.", the method table's answers, and -32603 for an exception
// escaping the handling of a request (its text cleaned by the controller while a session is ready,
// else "The server encountered an internal error.").
//
// A frame cannot end the server: a body holding more JSON values than `value_bound` allows for its size
// is refused with -32600 before it is built, an id that would be written back other than as its source
// text (an integer beyond 64 bits, 1e400) with -32600 and id null, and running out of memory anywhere in
// a frame's handling answers -32603 "The server ran out of memory handling the request." (-32700 with id
// null when no id could be read).
//
// Thread-safety: `process_frame`, `handle_initialize` and `shutdown` run on the reader thread, one frame
// at a time. A request that waits on git ("workflow/inspectGitRepo", "workflow/initGitRepo",
// "workflow/selectTarget" with a git endpoint) is answered from the session's git executor, outside the
// lifecycle lock, and so is every request that changes the workflow while a git target check runs: it
// waits its turn behind the check (`RequestTurns`), so such requests keep their arrival order. Each git
// request has a token of its own: a "workflow/cancel" that must wait its turn first cancels the tokens
// of the git requests ahead of it (each then answers as a stopped check: "The git command was
// cancelled."), so it is answered next instead of after their git. A request that changes nothing is
// answered at once, so its answer may come before the answers to earlier requests. Shutdown, the end of
// the input and a stop signal close the controller, which stops the git of those requests. `mutex_`
// guards the lifecycle; it is held for the whole of a workflow method answered on the reader thread and
// of `shutdown` (executor joins included), but not while "initialize" opens the log, calls the factory
// and builds the controller. Borrows nothing: the outgoing channel and the factory are shared.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "app/use_cases.hpp"
#include "cli/cache.hpp"
#include "endpoint_memory/endpoint_memory.hpp"
#include "json/bounded_parse.hpp"
#include "json/json.hpp"
#include "logging/log_sink.hpp"
#include "main/outgoing.hpp"
#include "progress/progress.hpp"
#include "protocol/messages.hpp"
#include "workflow/controller.hpp"
#include "workflow/queue_executor.hpp"
#include "workflow/tokens.hpp"

namespace ambrel::dispatch {

inline constexpr std::uint32_t kProtocolVersion = 41;
inline constexpr std::string_view kServerVersion = "0.1.4";
inline constexpr std::string_view kLogFolder = "quillary";
inline constexpr std::string_view kLogSubfolder = "logs";
// A body may hold one JSON value (a member's name counts as one) for each 8 of its bytes, and 4,096
// whatever its size: a request carries keys, names and texts, which take far more than 8 bytes a value,
// while a body of bare numbers, empty brackets or one repeated name would otherwise unfold to many
// times its size in memory.
inline constexpr std::size_t kBytesPerValue = 8;
inline constexpr std::size_t kMinValueBound = 4096;
// How much of a refused numeric id the refusal shows.
inline constexpr std::size_t kShownIdLength = 64;

// The most JSON values a body of that many bytes may hold.
std::size_t value_bound(std::size_t body_size) noexcept;

using RpcResult = std::expected<json::Value, protocol::RpcError>;

// What the service factory builds for a session. Without an endpoint memory the session remembers no
// endpoints.
struct ServiceParts {
    std::shared_ptr<const app::QuillaryUseCases> use_cases;
    std::shared_ptr<cli::CliCommandCache> cli_cache;
    std::shared_ptr<const endpoint_memory::EndpointMemory> endpoint_memory;
};

// Called once per successful "initialize" with the workspace root, the session's progress sink and
// its log. May throw; the dispatcher answers -32603 and stays uninitialised.
using ServiceFactory = std::function<ServiceParts(const std::filesystem::path& workspace_root,
                                                  std::shared_ptr<progress::ProgressSink> progress,
                                                  std::shared_ptr<logging::LogSink> log)>;

// The requests that change the workflow and wait on the git executor for their turn behind a git
// target check. Any thread.
class RequestTurns {
public:
    // Whether a request that changes the workflow must wait its turn on the git executor: it is a git
    // target check, or an earlier such request has not been answered yet. When it must, it is counted
    // until `answered`.
    bool must_wait(bool git_target_check);
    // A request counted by `must_wait` has been answered.
    void answered();

private:
    std::mutex mutex_;
    // Guarded by mutex_.
    std::size_t waiting_ = 0;
};

// The own tokens of the git requests not yet answered (waiting on the git executor or running there),
// each joined by the controller to the session's token. Any thread.
class GitRequestTokens {
public:
    // A new token for a git request that has just arrived, kept until `remove`.
    std::shared_ptr<workflow::MutableCancellationToken> add();
    void remove(const std::shared_ptr<workflow::MutableCancellationToken>& token);
    // Cancels every token kept: the requests of all of them arrived before the caller's.
    void cancel_all();

private:
    std::mutex mutex_;
    // Guarded by mutex_.
    std::vector<std::shared_ptr<workflow::MutableCancellationToken>> tokens_;
};

// What "initialize" creates.
struct Session {
    workflow::WorkflowController controller;
    std::shared_ptr<logging::LogSink> log;
    workflow::ListenerHandle listener;
    std::shared_ptr<workflow::QueueExecutor> ui;
    std::shared_ptr<workflow::QueueExecutor> background;
    std::shared_ptr<workflow::QueueExecutor> cleanup;
    std::shared_ptr<workflow::QueueExecutor> external_keys;
    // Runs the requests that wait on git off the reader thread, so a repository whose git blocks does
    // not stop the server from answering everything else.
    std::shared_ptr<workflow::QueueExecutor> git_requests;
    // The requests that change the workflow queued on the git executor behind a git target check.
    std::shared_ptr<RequestTurns> turns = std::make_shared<RequestTurns>();
    // The git requests on the git executor, which a cancel waiting behind them stops.
    std::shared_ptr<GitRequestTokens> git_tokens = std::make_shared<GitRequestTokens>();
};

struct Uninitialized {};
struct Ready {
    std::shared_ptr<Session> session;
};
struct ShutDown {};
using Lifecycle = std::variant<Uninitialized, Ready, ShutDown>;

// Sends every progress event as a "workflow/progress" notification; a failed send is ignored.
class NotificationProgressReporter final : public progress::ProgressReporter {
public:
    explicit NotificationProgressReporter(std::shared_ptr<server::OutgoingChannel> outgoing) noexcept
        : outgoing_(std::move(outgoing)) {}
    void report(progress::ProgressEvent event) override;

private:
    std::shared_ptr<server::OutgoingChannel> outgoing_;
};

// Why the session's compares could make no temporary workspace in "{root}/quillary": "Temporary
// workspaces cannot be made in {folder}: {reason}."; none when they can. The root is made when missing
// and the folder made private to the user, as the compares' workspaces need it.
std::optional<std::string> workspace_folder_refusal(const std::filesystem::path& workspace_root);

// The session log "session-{millis}-{pid}.jsonl" under "{root}/quillary/logs"; nothing, the folder
// included, is created on disk before the first line (at level off, none until the level changes). A
// log that cannot be kept or written ends for the session, which goes on, with one line on standard
// error naming the folder (or file) and the reason.
std::shared_ptr<logging::LogSink> open_session_log(const std::filesystem::path& workspace_root,
                                                   logging::LogLevel level);

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<server::OutgoingChannel> outgoing, ServiceFactory factory);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;
    ~Dispatcher();

    // The response to send, or none for a notification.
    std::optional<json::Value> process_frame(std::string_view body);
    RpcResult handle_initialize(const json::Value& params);
    // Any number of times, in any state; always {}.
    json::Value shutdown();
    bool is_shut_down() const;

    // The workflow method table; called with the lifecycle lock held.
    static RpcResult route_ready(Session& session, std::string_view method, const json::Value& params);
    // A git request ("workflow/inspectGitRepo", "workflow/initGitRepo", "workflow/selectTarget" with a
    // git endpoint) with its own token, on the git executor.
    static RpcResult route_git_request(Session& session, std::string_view method, const json::Value& params,
                                       const domain::CancellationToken& request);

private:
    std::optional<json::Value> answer_frame(std::string_view body, json::WatchedMember& id_seen);
    // Hands the request to the ready session's git executor, which sends its answer, when it waits on
    // git or must wait its turn behind a git target check; false when it is answered on the reader
    // thread (no session is ready, or it neither waits on git nor has to wait its turn).
    bool answer_off_reader_thread(std::string_view method, const std::optional<json::Value>& id,
                                  const json::Value& params);
    // False when a numeric id would be written back other than as its source text.
    static bool echoes_exactly(const json::Value& id, std::string_view number_text);
    RpcResult handle(std::string_view method, const json::Value& params);
    std::string internal_error_text(std::string text);

    std::shared_ptr<server::OutgoingChannel> outgoing_;
    ServiceFactory factory_;
    // Guards lifecycle_.
    mutable std::mutex mutex_;
    Lifecycle lifecycle_;
};

}  // namespace ambrel::dispatch
