#pragma once

// Org preparation: inspecting a source and a target org for keyed record transfer, and applying what
// the inspection found. Both reach the orgs only through `PreparationPorts`, strictly one call after
// another on the caller's thread; inspection never writes to an org.
//
// `inspect` describes the 33 registry objects in each org (polling the token before each describe),
// decides the key states, counts the records awaiting a key of every object keyable in both orgs
// (polling before each count) and returns the plan. `apply` inspects afresh, then for the source and
// then the target org creates the missing own fields (after looking up the signed-in user's profile)
// and fills the keys of every object keyable in both orgs, recording one outcome per object and side.
//
// Failures are texts: a describe, count or inspection failure ends the call with the catalogue
// error's display text; "Preparing the orgs was cancelled." when the token is cancelled at a poll
// point or the key fill reports a cancellation before `apply` wrote anything. `apply` marks the target
// change (`CancellationToken::begin_target_change`) before the field deploy and before each key fill
// that writes; a cancel from then on stops before the next write and returns the report of what was
// done, its `interruption` the field deploy's own sentence when the cancel stopped that deploy, else
// "Cancelled after {n} of {m} records had their key filled; the rest were not changed." (the records
// keyed, of those the plan counted), or, when the cancel stopped a key fill, "Cancelled after {n} of
// {m} records had their key filled; the org may still fill the keys of {object}; the rest were not
// changed." with that object's outcome "Cancelled while its keys were being filled; the org may still
// fill them.". Every report of `apply` names the fields it deployed (`created_fields`), so that they
// show as in place. Per-object failures of `apply` (profile lookup, field deploy, Id query, key fill)
// are Failed outcomes; "Every record already carries the external ID." is the message of a Skipped one.
//
// Thread-safety: no state; the token is the only object shared with other threads.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/preparation/key_decision.hpp"
#include "data/preparation/key_state.hpp"
#include "data/preparation/org_preparation_plan.hpp"
#include "data/preparation/org_preparation_report.hpp"
#include "data/preparation/preparation_ports.hpp"
#include "domain/cancellation.hpp"

namespace ambrel::data::orchestrator {

using preparation::key_state_label;

inline constexpr std::string_view kCancelled = "Preparing the orgs was cancelled.";
inline constexpr std::string_view kAlreadyKeyed = "Every record already carries the external ID.";
// Filled with the records keyed before the cancel and the records the plan counted as awaiting a key.
inline constexpr std::string_view kKeysCancelled =
    "Cancelled after {} of {} records had their key filled; the rest were not changed.";
// The same when the cancel stopped the key fill of an object (its API name last), which the org may
// still carry out.
inline constexpr std::string_view kKeysCancelledDuringFill =
    "Cancelled after {} of {} records had their key filled; the org may still fill the keys of {}; the rest were "
    "not changed.";
// The outcome of an object whose key fill a cancel stopped: the fill's job may already run in the org.
inline constexpr std::string_view kFillStopped =
    "Cancelled while its keys were being filled; the org may still fill them.";

using Outcomes = std::map<std::pair<std::string, preparation::PreparationSide>, preparation::PreparationOutcome>;

// "Preparing the orgs was cancelled."
std::string cancelled();

std::expected<preparation::OrgPreparationReport, std::string> inspect(preparation::PreparationPorts& ports,
                                                                      std::string_view source_alias,
                                                                      std::string_view target_alias,
                                                                      const domain::CancellationToken& cancel);

// The schemas of the registry objects the org has, by API name.
std::expected<preparation::SchemaMap, std::string> read_schemas(preparation::PreparationPorts& ports,
                                                                std::string_view org,
                                                                const domain::CancellationToken& cancel);

// One decision per plan row, in plan order.
std::vector<preparation::ObjectKeyDecision> decisions_of(const preparation::OrgPreparationPlan& plan);

std::expected<preparation::OrgPreparationReport, std::string> apply(preparation::PreparationPorts& ports,
                                                                    std::string_view source_alias,
                                                                    std::string_view target_alias,
                                                                    const domain::CancellationToken& cancel);

// The key step of one side: fills the keys of every decision keyable on both sides that has no outcome
// on this side yet, recording the outcome. Fails only with the cancellation text. Sets `wrote` once a
// fill that writes was let begin, and `stopped_fill` to the object whose fill the cancel stopped.
std::expected<void, std::string> fill_side_keys(preparation::PreparationPorts& ports,
                                                std::span<const preparation::ObjectKeyDecision> decisions,
                                                preparation::PreparationSide side, std::string_view alias,
                                                Outcomes& outcomes, const domain::CancellationToken& cancel,
                                                bool& wrote, std::optional<std::string>& stopped_fill);

}  // namespace ambrel::data::orchestrator
