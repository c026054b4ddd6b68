#pragma once

// The workflow method table: every "workflow/…" method that the server answers once initialised, each
// bound to a handler that parses its parameters and calls one controller command (or the session log).
// Method names are compared exactly; any other name is -32601 "Unknown method: {}". Parameters are
// parsed in the order the request lists them and the first refusal answers (-32602) with no command
// called; a path holding a NUL character is such a refusal, so nothing is read, written or run for it.
// A command that starts an operation answers {"operationId": n}, or null when the controller
// started none; a "workflow/deploy" without "deployMode" deploys BEST_EFFORT. The immediate commands
// answer their outcome: {"written": true}, {"cleared": true}, {"edited": b}, the repository inspection,
// or -32000 with the command's own sentence ("There is no active comparison session for this
// request." when no review of that session is shown). Session files are exported and imported here
// too ("workflow/exportSession", "workflow/importSession").
//
// Thread-safety: the table is immutable. A handler runs either on the reader thread under the
// dispatcher's lifecycle lock, or on the session's git executor without it: those that wait on git
// ("workflow/inspectGitRepo", "workflow/initGitRepo", "workflow/selectTarget" with a git endpoint), and
// those that change the workflow while a git target check runs, which wait their turn behind it. A
// handler on the git executor may run beside one on the reader thread; the controller serialises
// what they share.

#include <cstdint>
#include <span>
#include <string_view>

#include "app/source_override_error.hpp"
#include "dispatch/dispatcher.hpp"

namespace ambrel::dispatch {

inline constexpr std::string_view kNoActiveSession = "There is no active comparison session for this request.";
inline constexpr std::string_view kAllowBestEffortOnProductionKey = "allowBestEffortOnProduction";
inline constexpr std::string_view kRetryUnexpectedErrorsAloneKey = "retryUnexpectedErrorsAlone";
inline constexpr std::string_view kAliasKey = "alias";
inline constexpr std::string_view kInstanceUrlKey = "instanceUrl";
inline constexpr std::string_view kPathKey = "path";
inline constexpr std::string_view kSelectTargetMethod = "workflow/selectTarget";
inline constexpr std::string_view kCancelMethod = "workflow/cancel";

using MethodHandler = RpcResult (*)(Session& session, const json::Value& params);
// The handler of a request that waits on git, with the request's own token.
using GitMethodHandler = RpcResult (*)(Session& session, const json::Value& params,
                                       const domain::CancellationToken& request);

// Where and when a method is handled.
enum class MethodOrder : std::uint8_t {
    // Changes the selection or begins an operation: handled in arrival order, so after a git target
    // check still running (and after the requests already waiting behind it).
    InTurn,
    // Changes nothing in the workflow: answered at once on the reader thread.
    AtOnce,
    // Waits on git without an operation: answered from the git executor.
    OnGitExecutor,
};

struct MethodEntry {
    std::string_view name;
    MethodHandler handler;
    MethodOrder order = MethodOrder::InTurn;
    // Set for the methods that may wait on git: the form handled on the git executor.
    GitMethodHandler git_handler = nullptr;
};

// The bound methods, sorted by name.
std::span<const MethodEntry> method_table();
// The entry of the method; null for a name the table does not know.
const MethodEntry* find_method(std::string_view method);

// Whether the request checks a git target ("workflow/selectTarget" with a git endpoint), which waits on
// git and so is handled on the git executor.
bool checks_git_target(std::string_view method, const json::Value& params);

// {"operationId": n} when the command started operation n, {"operationId": null} otherwise.
json::Value operation_result(std::optional<std::uint64_t> operation_id);

// A refused edit of a component body keeps its sentence; the code is -32602 when the request itself
// could change the outcome (a document not the row's own, a row that cannot be deployed, a body too
// long, a name without a safe path) and -32000 otherwise.
protocol::RpcError source_override_refusal(const app::SourceOverrideError& error);

}  // namespace ambrel::dispatch
