/*
 * Exercises git repository checks, org alias creation, org preparation and the external key check
 * through a scripted harness. Git inspection and creation answer within the call as JSON, while
 * alias creation and preparation start an operation that ends when the harness runs its queues.
 * Tests that must act in the middle of an operation either run those queues by hand or call the
 * controller from inside a scripted use case. Scripted answers are queued before the command that
 * uses them. The cancellation tests turn on one rule: an operation can be superseded only until it
 * has begun to write to an org.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selection_support.hpp"

namespace ambrel::workflow {
namespace {

using data::key_readiness::ExternalKeysState;
using metadata_types::MetadataType;
using testing::as_selecting;
using testing::git_endpoint;
using testing::Harness;
using testing::listed_org;
using testing::listed_orgs;
using testing::members;
using testing::org;
using testing::show_selecting;
using testing::with_state;

using Names = std::vector<std::string>;

// ---- Git repositories ----

git::GitRepoInspection two_mains(std::optional<std::string> current) {
    // Builds a repository with a local main and its remote counterpart. Passing no name gives a
    // detached state, in which no branch is current. The local branch is marked current for
    // whatever name is passed, so callers pass "main" or nothing.
    git::GitRepoInspection inspection;
    inspection.branches = {{"main", std::nullopt, current.has_value()}, {"origin/main", "origin", false}};
    inspection.current_branch = std::move(current);
    inspection.has_sfdx_project = true;
    return inspection;
}

// The answers are compared as text, so the order of the members is part of what is checked, not
// only their values.
TEST(GitRepositories, AnInspectionAnswersInItsFixedMemberOrder) {
    struct Case {
        std::string name;
        git::GitRepoInspection inspection;
        std::string json;
    };
    // Detached, currentBranch is written as null and not left out, whereas the member "remote"
    // appears only on a branch that has one.
    const std::vector<Case> cases = {
        {"current branch", two_mains("main"),
         R"({"valid":true,"sfdxProject":true,"currentBranch":"main","canInitialize":false,"branches":[)"
         R"({"name":"main","kind":"local","isCurrent":true},)"
         R"({"name":"origin/main","kind":"remote","isCurrent":false,"remote":"origin"}]})"},
        {"detached", two_mains(std::nullopt),
         R"({"valid":true,"sfdxProject":true,"currentBranch":null,"canInitialize":false,"branches":[)"
         R"({"name":"main","kind":"local","isCurrent":false},)"
         R"({"name":"origin/main","kind":"remote","isCurrent":false,"remote":"origin"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Inspection and creation get the same result because both must turn it into the same
        // JSON.
        h.use_cases->script.inspect_git_repo.answer(c.inspection);
        h.use_cases->script.init_git_repo.answer(c.inspection);
        EXPECT_EQ(json::write_compact(h.controller->inspect_git_repo("/repo")), c.json);
        EXPECT_EQ(json::write_compact(h.controller->init_git_repo("/repo")), c.json);
        // A folder that is a valid repository answers canInitialize as false without the question
        // being asked; only a failure leads to it.
        EXPECT_EQ(h.use_cases->script.can_initialize_git_repo.count(), 0U);
        EXPECT_TRUE(h.seen->empty());
    }
}

TEST(GitRepositories, AFailureAnswersWithTheReasonAndWhetherTheFolderCanBeInitialised) {
    for (const bool can_initialize : {true, false}) {
        SCOPED_TRACE(can_initialize);
        Harness h;
        h.use_cases->script.inspect_git_repo.answer(
            std::unexpected(app::WorkflowFailure::operation("not a repository")));
        h.use_cases->script.init_git_repo.answer(std::unexpected(app::WorkflowFailure::operation("cannot init")));
        // Queued twice, since the failed inspection and the failed creation each ask once.
        h.use_cases->script.can_initialize_git_repo.answer(can_initialize);
        h.use_cases->script.can_initialize_git_repo.answer(can_initialize);
        const std::string flag = can_initialize ? "true" : "false";
        // A failure has its own member order: the reason follows "valid", and canInitialize comes
        // last, after the empty branches, where a success puts it before them.
        EXPECT_EQ(
            json::write_compact(h.controller->inspect_git_repo("/folder")),
            R"({"valid":false,"reason":"not a repository","sfdxProject":false,"currentBranch":null,"branches":[],)"
            R"("canInitialize":)" +
                flag + "}");
        EXPECT_EQ(json::write_compact(h.controller->init_git_repo("/folder")),
                  R"({"valid":false,"reason":"cannot init","sfdxProject":false,"currentBranch":null,"branches":[],)"
                  R"("canInitialize":)" +
                      flag + "}");
        const auto asked = h.use_cases->script.can_initialize_git_repo.calls();
        ASSERT_EQ(asked.size(), 2U);
        EXPECT_EQ(std::get<0>(asked[0]), std::filesystem::path("/folder"));
        // One failure event for each command and no start or finish events, because these commands
        // run outside any operation.
        EXPECT_EQ(h.log_events(), (Names{"failure", "failure"}));
    }
}

// The git work that belongs to no operation (an inspection, a creation, a target check) runs under the
// session's token: live while the controller is open, cancelled once it closes, so the end of the
// session stops that git rather than waiting for it.
TEST(GitRepositories, GitWorkOutsideAnOperationStopsWhenTheControllerCloses) {
    Harness h;
    // The tokens are kept by address and read after the calls have returned. That works only
    // because they belong to the session and not to a single call.
    std::vector<const domain::CancellationToken*> tokens;
    h.use_cases->script.inspect_git_repo.answer_with(
        [&](const std::filesystem::path&, const domain::CancellationToken& token) {
            tokens.push_back(&token);
            return app::UseCaseResult<git::GitRepoInspection>(two_mains("main"));
        });
    h.use_cases->script.init_git_repo.answer_with(
        [&](const std::filesystem::path&, const domain::CancellationToken& token) {
            tokens.push_back(&token);
            return app::UseCaseResult<git::GitRepoInspection>(two_mains("main"));
        });
    h.use_cases->script.validate_git_target.answer_with(
        [&](const endpoint::DeployEndpoint&, const domain::CancellationToken& token) {
            tokens.push_back(&token);
            return app::UseCaseResult<app::ports::GitTargetCheck>(app::ports::GitTargetCheck::valid());
        });
    // The target check needs the selection screen; the inspection and the creation do not use it.
    show_selecting(h);
    (void)h.controller->inspect_git_repo("/repo");
    (void)h.controller->init_git_repo("/repo");
    (void)h.controller->select_target_endpoint(git_endpoint("/repo", "main"));
    // Recorded as whether the token was cancelled at the call.
    EXPECT_FALSE(std::get<1>(h.use_cases->script.inspect_git_repo.calls().at(0)));
    // One token from each of the three commands. The count also makes sure the loop below does not
    // pass by checking nothing.
    ASSERT_EQ(tokens.size(), 3U);
    // Closing does not destroy the controller, which the harness still holds, so the tokens can
    // still be asked.
    h.controller->close();
    for (const auto* token : tokens) EXPECT_TRUE(token->is_cancelled());
}

// A git request's own token stops its git as the session's does, and the question whether the folder
// may be initialised is then asked under it too (and answers no).
TEST(GitRepositories, AGitRequestsOwnTokenStopsItsGit) {
    Harness h;
    show_selecting(h);
    ambrel::testing::TestToken request;
    // Cancelled before the first command, so each use case must already see a cancelled token when
    // it is called.
    request.cancel();
    // Scripted as failures because only a failed inspection or creation goes on to ask whether the
    // folder can be initialised.
    h.use_cases->script.inspect_git_repo.answer(std::unexpected(app::WorkflowFailure::operation("stopped")));
    h.use_cases->script.init_git_repo.answer(std::unexpected(app::WorkflowFailure::operation("stopped")));
    h.use_cases->script.validate_git_target.answer(std::unexpected(app::WorkflowFailure::operation("stopped")));
    (void)h.controller->inspect_git_repo("/repo", request);
    (void)h.controller->init_git_repo("/repo", request);
    (void)h.controller->select_target_endpoint(git_endpoint("/repo", "main"), request);
    // Recorded as whether the token was cancelled at the call.
    EXPECT_TRUE(std::get<1>(h.use_cases->script.inspect_git_repo.calls().at(0)));
    EXPECT_TRUE(std::get<1>(h.use_cases->script.init_git_repo.calls().at(0)));
    EXPECT_TRUE(std::get<1>(h.use_cases->script.validate_git_target.calls().at(0)));
    const auto asked = h.use_cases->script.can_initialize_git_repo.calls();
    // Two questions for three commands: the target check does not ask whether the folder can be
    // initialised.
    ASSERT_EQ(asked.size(), 2U);
    for (const auto& call : asked) EXPECT_TRUE(std::get<1>(call));
    // Inspection and creation hand their reason back as JSON; the target check has no such answer,
    // so its reason appears on the screen.
    EXPECT_EQ(as_selecting(*h.state()).error_message, "stopped");
}

// ---- Org alias creation ----

cli::CreatedOrgAlias created(std::string alias) {
    // Only the alias is filled in; the other members keep their defaults, as the tests here read
    // nothing else of the result.
    cli::CreatedOrgAlias result;
    result.alias = std::move(alias);
    return result;
}

// The new alias is selected on the side that asked for it, and the sides differ in what follows. A
// new target is merely set, while a new source also has its components listed, as a second
// operation.
TEST(OrgAliasCreation, TheNewAliasIsChosenOnTheRequestedSide) {
    for (const EndpointSide side : {EndpointSide::Target, EndpointSide::Source}) {
        SCOPED_TRACE(side == EndpointSide::Target ? "target" : "source");
        Harness h;
        show_selecting(h, [](State& state) {
            state.orgs = listed_orgs({"dev"});
            // Both sides start on the same org, so whichever differs afterwards is the one the
            // command changed.
            state.source = org("dev");
            state.target = org("dev");
            state.current_type = MetadataType::ApexClass;
            state.remembered_endpoints_consulted = true;
        });
        h.use_cases->script.create_org_alias.answer(created("fresh"));
        h.use_cases->script.list_orgs.answer(listed_orgs({"dev", "fresh"}));
        // Used only when the source changes; for the target the answer stays in the queue and the
        // count must be zero.
        h.use_cases->script.list_source_objects.answer(members({"C"}));
        const auto id = h.controller->create_org_alias(side, "fresh", "https://login.salesforce.com");
        ASSERT_TRUE(id);
        // The selection screen stays up while the login runs; only the snapshot tells that an
        // operation is active.
        EXPECT_EQ(h.kind(), "selecting");
        EXPECT_EQ(h.controller->state_snapshot().active_operation, "createOrgAlias");
        h.settle();
        const auto& screen = as_selecting(*h.state());
        EXPECT_EQ(screen.orgs, listed_orgs({"dev", "fresh"}));
        const auto calls = h.use_cases->script.create_org_alias.calls();
        ASSERT_EQ(calls.size(), 1U);
        EXPECT_EQ(std::get<0>(calls[0]), "fresh");
        // The use case is given the orgs known before the login, not the refreshed list that
        // already contains "fresh".
        EXPECT_EQ(std::get<2>(calls[0]), listed_orgs({"dev"}));
        if (side == EndpointSide::Target) {
            EXPECT_EQ(screen.target, org("fresh"));
            EXPECT_EQ(screen.source, org("dev"));
            EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 0U);
            EXPECT_EQ(h.log_events(), (Names{"operationStarted", "operationFinished"}));
        } else {
            EXPECT_EQ(screen.source, org("fresh"));
            EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 1U);
            // The first pair of events belongs to the alias creation, the second to the listing of
            // the new source's components.
            EXPECT_EQ(h.log_events(),
                      (Names{"operationStarted", "operationFinished", "operationStarted", "operationFinished"}));
        }
        EXPECT_FALSE(h.controller->state_snapshot().active_operation.has_value());
    }
}

// The login can be refused, or it can succeed and the listing of the orgs after it fail. Either
// way the old org list stays and a single failure is logged. The number of listings tells the
// cases apart: a refused login must not go on to list the orgs.
TEST(OrgAliasCreation, FailuresStayOnTheSelectionScreen) {
    struct Case {
        std::string name;
        bool login_fails;
        std::size_t listings;
    };
    for (const auto& c : std::vector<Case>{{"login refused", true, 0}, {"listing fails", false, 1}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        show_selecting(h, [](State& state) { state.orgs = listed_orgs({"dev"}); });
        if (c.login_fails) {
            h.use_cases->script.create_org_alias.answer(
                std::unexpected(app::WorkflowFailure::operation("Alias dev is already in use.")));
        } else {
            h.use_cases->script.create_org_alias.answer(created("fresh"));
            // The same text as for the refused login, so that one expectation on the message
            // serves both cases.
            h.use_cases->script.list_orgs.answer(
                std::unexpected(app::WorkflowFailure::operation("Alias dev is already in use.")));
        }
        ASSERT_TRUE(h.controller->create_org_alias(EndpointSide::Source, "dev", ""));
        h.settle();
        const auto& screen = as_selecting(*h.state());
        EXPECT_EQ(screen.error_message, "Alias dev is already in use.");
        EXPECT_EQ(screen.orgs, listed_orgs({"dev"}));
        EXPECT_EQ(h.use_cases->script.list_orgs.count(), c.listings);
        EXPECT_EQ(h.log_events(), (Names{"operationStarted", "failure", "operationFinished"}));
    }
}

TEST(OrgAliasCreation, RefusedOffTheSelectionScreenAndDroppedWhenSuperseded) {
    Harness h;
    // On the loading screen the command is refused before any login starts, which the count of
    // zero confirms.
    h.inner().transition(LoadingComponentsState{{}, org("dev"), std::nullopt});
    EXPECT_FALSE(h.controller->create_org_alias(EndpointSide::Target, "x", ""));
    EXPECT_EQ(h.use_cases->script.create_org_alias.count(), 0U);

    // A second harness for the other half: a login that has succeeded but is cancelled before its
    // result is applied.
    Harness s;
    show_selecting(s, [](State& state) {
        state.orgs = listed_orgs({"dev"});
        state.current_type = MetadataType::Flow;
        // The screen is rebuilt after the cancel, and this cached listing is what lets it show the
        // members of Flow again without a call to a source.
        state.listing_cache[testing::strategy_of(MetadataType::Flow)] = members({"F"});
    });
    s.use_cases->script.create_org_alias.answer(created("fresh"));
    s.use_cases->script.list_orgs.answer(listed_orgs({"dev", "fresh"}));
    ASSERT_TRUE(s.controller->create_org_alias(EndpointSide::Target, "fresh", ""));
    // Stops short of the ui queue: the login and the listing of the orgs are done, and their
    // result still waits to be applied when the cancel arrives.
    s.background->run_all();
    s.cleanup->run_all();
    s.background->run_all();
    // No id is given, so the cancel applies to whatever operation is active.
    EXPECT_TRUE(s.controller->cancel_operation(std::nullopt));
    s.settle();
    EXPECT_EQ(as_selecting(*s.state()).error_message, std::string(kOrgLoginCancelled));
    // The screen still lists the current type's members.
    EXPECT_EQ(testing::names_of(as_selecting(*s.state()).components), (Names{"F"}));
    // The waiting result must be dropped as a whole: "fresh" is neither added to the org list nor
    // chosen as the target, although its login succeeded.
    EXPECT_EQ(with_state(s, [](State& state) { return state.orgs; }), listed_orgs({"dev"}));
    EXPECT_FALSE(with_state(s, [](State& state) { return state.target.has_value(); }));
}

// ---- Org preparation and external keys ----

void show_pair(Harness& h) {
    // Two different orgs, one on each side, which is what both the preparation and the external
    // key check work on.
    show_selecting(h, [](State& state) {
        state.orgs = listed_orgs({"dev", "uat"});
        state.source = org("dev");
        state.target = org("uat");
    });
}

// An inspection only reads, so the key status known for the pair remains valid. An apply may have
// changed the keys, so it must start a new check once its report is shown.
TEST(OrgPreparation, TheReportIsShownAndAnApplyChecksTheKeysAgain) {
    for (const bool apply : {false, true}) {
        SCOPED_TRACE(apply ? "apply" : "inspect");
        Harness h;
        show_pair(h);
        with_state(h, [](State& state) {
            // Records the pair as already checked with keys missing. Any later change of the
            // status can then only come from a new check.
            state.external_key_pair = std::pair<std::string, std::string>("dev", "uat");
            state.external_key_status = ExternalKeyStatus::Missing;
            return 0;
        });
        data::preparation::OrgPreparationReport report;
        report.applied = apply;
        (apply ? h.use_cases->script.apply_org_preparation : h.use_cases->script.inspect_org_preparation)
            .answer(report);
        // Used by the apply alone; after an inspection the count of key checks must still be zero.
        h.use_cases->script.check_external_keys.answer(ExternalKeysState::Present);
        const auto id = apply ? h.controller->apply_org_preparation() : h.controller->inspect_org_preparation();
        ASSERT_TRUE(id);
        EXPECT_EQ(h.controller->state_snapshot().active_operation, "prepareOrgs");
        // Runs the queues step by step and the ui queue just once, to stop between the report
        // appearing and the key check ending. Calling settle here would run past the Checking
        // status expected below.
        h.background->run_all();
        h.cleanup->run_all();
        h.background->run_all();
        h.ui->run_all();
        const auto& shown = as_selecting(*h.state());
        ASSERT_NE(shown.org_preparation, nullptr);
        EXPECT_EQ(shown.org_preparation->applied, apply);
        EXPECT_EQ(shown.external_keys, apply ? ExternalKeyStatus::Checking : ExternalKeyStatus::Missing);
        // Lets the key check finish. The screen is rebuilt with the new status, and the report has
        // to survive that.
        h.settle();
        EXPECT_EQ(as_selecting(*h.state()).external_keys,
                  apply ? ExternalKeyStatus::Present : ExternalKeyStatus::Missing);
        EXPECT_EQ(as_selecting(*h.state()).org_preparation->applied, apply);
        EXPECT_EQ(h.use_cases->script.check_external_keys.count(), apply ? 1U : 0U);
    }
}

// Once the preparation wrote to an org, a cancel no longer hides it: the cancel is answered, a command
// that would begin another operation is refused, the preparation stops at its next poll and ends on the
// selection screen with the report of what it did and the sentence of where it stopped. A cancel before
// anything was written ends the preparation on "Preparing the orgs was cancelled." as before.
TEST(OrgPreparation, ACancelOnceThePreparationWroteEndsOnWhatItDid) {
    for (const bool wrote : {true, false}) {
        SCOPED_TRACE(wrote ? "after the first write" : "before any write");
        Harness h;
        show_pair(h);
        data::preparation::OrgPreparationReport report;
        report.applied = true;
        report.interruption = "Cancelled after 3 of 5 records had their key filled; the rest were not changed.";
        std::optional<bool> cancelled;
        // Two layers: the outer one tells whether the restart was tried at all, the inner one is
        // the command's own answer, where no id means it was refused.
        std::optional<std::optional<std::uint64_t>> restarted;
        // The scripted preparation calls the controller while its own operation is running. That
        // puts the cancel at an exact point, before or after the first write, with no need for a
        // second thread.
        h.use_cases->script.apply_org_preparation.answer_with(
            [&](const std::string&, const std::string&,
                const domain::CancellationToken& token) -> app::UseCaseResult<data::preparation::OrgPreparationReport> {
                if (wrote) {
                    // Announces a change to the target. The answer true allows it, and from here
                    // on the operation counts as having written.
                    EXPECT_TRUE(token.begin_target_change(domain::TargetChange::Sent));
                }
                cancelled = h.controller->cancel_operation(std::nullopt);
                // Tried after the cancel was accepted: a cancelled preparation that has written
                // still holds its place until it ends.
                if (wrote) restarted = h.controller->restart();
                // The token is cancelled in both cases. Having written does not shield the
                // preparation from the cancel; it only decides how its end is shown.
                EXPECT_TRUE(token.is_cancelled());
                if (!wrote) {
                    return std::unexpected(app::WorkflowFailure::operation("Preparing the orgs was cancelled."));
                }
                return report;
            });
        ASSERT_TRUE(h.controller->apply_org_preparation());
        h.settle();
        // The cancel is accepted whether or not something was written, so this answer alone does
        // not tell the two cases apart.
        EXPECT_EQ(cancelled, true);
        const auto& shown = as_selecting(*h.state());
        if (!wrote) {
            EXPECT_EQ(shown.error_message, "Preparing the orgs was cancelled.");
            EXPECT_EQ(shown.org_preparation, nullptr);
            continue;
        }
        // A new comparison would have hidden what the preparation wrote.
        ASSERT_TRUE(restarted.has_value());
        EXPECT_EQ(*restarted, std::nullopt);
        // The sentence on where the preparation stopped is shown as the screen's message, next to
        // the full report and not in place of it.
        EXPECT_EQ(shown.error_message, report.interruption);
        ASSERT_NE(shown.org_preparation, nullptr);
        EXPECT_EQ(*shown.org_preparation, report);
        EXPECT_FALSE(h.controller->state_snapshot().active_operation.has_value());
    }
}

// A new target while the preparation runs: before its first write, the target ends the preparation as a
// newer command would (its token cancelled, its late report dropped, nothing running, the new pair
// shown without a report); once the preparation wrote, the choice is refused and changes nothing, and
// the preparation ends on the report of the pair it wrote to.
TEST(OrgPreparation, ANewTargetCancelsThePreparationUntilItWrote) {
    for (const bool wrote : {false, true}) {
        SCOPED_TRACE(wrote ? "after the first write" : "before any write");
        Harness h;
        show_selecting(h, [](State& state) {
            // The third org gives the test a target that is known and differs from both sides of
            // the running preparation.
            state.orgs = listed_orgs({"dev", "uat", "prod"});
            state.source = org("dev");
            state.target = org("uat");
        });
        data::preparation::OrgPreparationReport report;
        report.applied = true;
        std::optional<bool> cancelled;
        // As with a restart, the outer layer shows that the command was called and the inner one
        // holds its answer.
        std::optional<std::optional<std::uint64_t>> answered;
        h.use_cases->script.apply_org_preparation.answer_with(
            [&](const std::string&, const std::string& target,
                const domain::CancellationToken& token) -> app::UseCaseResult<data::preparation::OrgPreparationReport> {
                EXPECT_EQ(target, "uat");
                if (wrote) {
                    EXPECT_TRUE(token.begin_target_change(domain::TargetChange::Sent));
                }
                // Called from inside the running preparation, so the choice of "prod" falls
                // exactly before or after the first write.
                answered = h.controller->select_target_endpoint(org("prod"));
                cancelled = token.is_cancelled();
                // Cancelled before its first write, the preparation may not begin one.
                if (!wrote) {
                    EXPECT_FALSE(token.begin_target_change(domain::TargetChange::Sent));
                }
                // A full report is returned in both cases. When the new target has already ended
                // the preparation, this report comes too late and must be dropped.
                return report;
            });
        ASSERT_TRUE(h.controller->apply_org_preparation());
        h.settle();
        ASSERT_TRUE(answered.has_value());
        // No id comes back in either case, for different reasons: an accepted org target starts no
        // operation here, and a refused one changes nothing. Only the target on the screen tells
        // them apart.
        EXPECT_EQ(*answered, std::nullopt);
        EXPECT_EQ(cancelled, !wrote);
        EXPECT_FALSE(h.controller->state_snapshot().active_operation.has_value());
        const auto& shown = as_selecting(*h.state());
        // Neither the ended preparation nor the refused choice leaves a message on the screen.
        EXPECT_EQ(shown.error_message, std::nullopt);
        if (!wrote) {
            EXPECT_EQ(shown.target, org("prod"));
            EXPECT_EQ(shown.org_preparation, nullptr);
        } else {
            EXPECT_EQ(shown.target, org("uat"));
            ASSERT_NE(shown.org_preparation, nullptr);
            EXPECT_EQ(*shown.org_preparation, report);
        }
    }
}

// A git source with an org target is not enough, for inspecting or applying. The second harness
// has a proper pair, so there the screen alone is the reason for the refusal.
TEST(OrgPreparation, NeedsTwoOrgsOnTheSelectionScreen) {
    Harness h;
    show_selecting(h, [](State& state) {
        state.source = git_endpoint();
        state.target = org("uat");
    });
    EXPECT_FALSE(h.controller->inspect_org_preparation());
    EXPECT_FALSE(h.controller->apply_org_preparation());
    Harness off;
    show_pair(off);
    off.inner().transition(LoadingOrgsState{});
    EXPECT_FALSE(off.controller->inspect_org_preparation());
}

TEST(OrgPreparation, AFailureIsShownOnTheSelectionScreenWithoutTheOldReport) {
    Harness h;
    show_pair(h);
    {
        // Puts an older report on the screen by publishing a selection state directly. The block
        // limits the guard, so the lock is free again before the command below runs.
        auto guard = h.inner().lock();
        State& state = h.inner().state(guard);
        (void)state_publication_locked(
            state, selecting_state(state, std::nullopt, std::nullopt,
                                   std::make_shared<const data::preparation::OrgPreparationReport>()));
    }
    h.use_cases->script.inspect_org_preparation.answer(std::unexpected(app::WorkflowFailure::operation("no access")));
    ASSERT_TRUE(h.controller->inspect_org_preparation());
    h.settle();
    EXPECT_EQ(as_selecting(*h.state()).error_message, "no access");
    // The report from before must not stay beside the new error, where it would look like the
    // result of the failed inspection.
    EXPECT_EQ(as_selecting(*h.state()).org_preparation, nullptr);
}

TEST(ExternalKeys, OnePairIsCheckedOnceAndALateResultIsIgnored) {
    Harness h;
    show_pair(h);
    // One answer for two refreshes, since the second is expected to start nothing.
    h.use_cases->script.check_external_keys.answer(ExternalKeysState::Missing);
    h.inner().refresh_external_keys();
    // The status is published as soon as the check is queued, before it has run.
    EXPECT_EQ(as_selecting(*h.state()).external_keys, ExternalKeyStatus::Checking);
    // The same pair again: no new check.
    h.inner().refresh_external_keys();
    // Still one task waiting: the second refresh found a check for the same pair under way.
    EXPECT_EQ(h.background->pending(), 1U);
    // A git target while the check runs: the check is cancelled and the status goes away.
    h.use_cases->script.validate_git_target.answer(app::ports::GitTargetCheck::valid());
    // With a git target there is no longer a pair of orgs whose keys could be compared, so the
    // status disappears at once and does not wait for the check to end.
    h.controller->select_target_endpoint(git_endpoint());
    EXPECT_FALSE(as_selecting(*h.state()).external_keys.has_value());
    // Runs the check that was left in the queue. It ends with Missing, a result for the old pair,
    // which must not bring the status back.
    h.settle();
    EXPECT_FALSE(as_selecting(*h.state()).external_keys.has_value());
    const auto calls = h.use_cases->script.check_external_keys.calls();
    // The queued check was still carried out once. The third recorded value tells that its token
    // was already cancelled by then.
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_TRUE(std::get<2>(calls[0]));
}

// A check that fails and a check that cannot even be queued both end as Unavailable, so the status
// does not stay at Checking in the state.
TEST(ExternalKeys, FailuresAndRefusalsGiveUnavailable) {
    struct Case {
        std::string name;
        bool check_fails;
        bool keys_refuse;
        bool ui_refuses;
        // Whether the new status reaches the screen. It does not when the ui executor refuses too:
        // the state then holds Unavailable while the screen still shows Checking.
        bool published;
    };
    const std::vector<Case> cases = {
        {"check fails", true, false, false, true},
        {"keys executor refuses", false, true, false, true},
        {"both executors refuse", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        show_pair(h);
        if (c.check_fails) {
            h.use_cases->script.check_external_keys.answer(std::unexpected(app::WorkflowFailure::operation("x")));
        }
        // Set only after the pair is on the screen, so the refusal affects nothing but the refresh
        // under test.
        h.background->refuse(c.keys_refuse);
        h.ui->refuse(c.ui_refuses);
        h.inner().refresh_external_keys();
        // Accepts work again before settling. The update refused in between is not repeated, which
        // is why the last case keeps the old status on the screen.
        h.ui->refuse(false);
        h.settle();
        // The stored status is the same in all three cases; only the one on the screen, checked
        // next, depends on the ui executor.
        EXPECT_EQ(with_state(h, [](State& state) { return state.external_key_status; }),
                  ExternalKeyStatus::Unavailable);
        EXPECT_EQ(as_selecting(*h.state()).external_keys, c.published ? std::optional(ExternalKeyStatus::Unavailable)
                                                                      : std::optional(ExternalKeyStatus::Checking));
    }
}

}  // namespace
}  // namespace ambrel::workflow
