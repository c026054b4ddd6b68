/*
 * Exercises the selection side of the workflow controller: loading orgs, deciding which endpoints
 * and chosen members survive a new listing, and switching the metadata type. Controller tests seed
 * the state, script the use-case answers, issue a command and let the harness settle before they
 * read the screen, the notifications or the log. Answers must be scripted before the queued work
 * runs. Most helper tests skip the controller and call the functions on a plain State. Loops over
 * controller cases build a new Harness for each case, so nothing carries over.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "selection_support.hpp"

namespace ambrel::workflow {
namespace {

using metadata_types::MetadataType;
using testing::as_selecting;
using testing::git_endpoint;
using testing::Harness;
using testing::kinds_seen;
using testing::listed_org;
using testing::listed_orgs;
using testing::members;
using testing::names_of;
using testing::org;
using testing::show_selecting;
using testing::strategy_of;
using testing::with_state;

using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;

// Stands for the record-data types, whose members are not listed: the tests below expect no
// list_source_objects call for it.
const MetadataType kRecordType = MetadataType::DataRecord(0);

// ---- Org load ----

TEST(OrgLoad, ShowsTheListedOrgsAndEndsTheOperation) {
    struct Case {
        std::string name;
        std::vector<endpoint::OrgAlias> listed;
        std::optional<std::string> message;
    };
    // An empty org list is a successful load. It ends on the selection screen with a message, not
    // on the error screen.
    const std::vector<Case> cases = {
        {"two orgs", listed_orgs({"dev", "uat"}), std::nullopt},
        {"no org", {}, std::string(kNoOrgAliases)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.use_cases->script.list_orgs.answer(c.listed);
        const auto id = h.controller->load_orgs();
        ASSERT_EQ(id, 1U);
        // Checked before anything is settled: the command itself puts up the loading screen, and
        // the queued work replaces it later.
        EXPECT_EQ(h.kind(), "loadingOrgs");
        h.settle();
        const auto& screen = as_selecting(*h.state());
        EXPECT_EQ(screen.orgs, c.listed);
        EXPECT_EQ(screen.error_message, c.message);
        EXPECT_EQ(kinds_seen(h).back(), "selecting");
        EXPECT_FALSE(h.seen->back().active_operation.has_value());
        EXPECT_EQ(h.log_events(), (Names{"operationStarted", "operationFinished"}));
        // The state has no source here, so no member listing follows the org load.
        EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 0U);
    }
}

TEST(OrgLoad, AFailureShowsTheErrorScreenAndKeepsTheOrgList) {
    Harness h;
    show_selecting(h, [](State& state) { state.orgs = listed_orgs({"dev"}); });
    h.use_cases->script.list_orgs.answer(std::unexpected(app::WorkflowFailure::operation("sf exploded")));
    ASSERT_TRUE(h.controller->load_orgs());
    h.settle();
    EXPECT_EQ(h.kind(), "error");
    EXPECT_EQ(testing::as_error(*h.state()).details, "sf exploded");
    // The error screen replaces the selection screen, so the org list is read from the state,
    // where it must survive for the next attempt.
    EXPECT_EQ(with_state(h, [](State& s) { return s.orgs; }), listed_orgs({"dev"}));
}

TEST(OrgLoad, ASupersededLoadChangesNothing) {
    Harness h;
    h.use_cases->script.list_orgs.answer(listed_orgs({"old"}));
    h.use_cases->script.list_orgs.answer(listed_orgs({"new"}));
    ASSERT_TRUE(h.controller->load_orgs());
    // Runs the first listing in the background without settling the harness. The second load then
    // starts before the first result has been applied, so "old" belongs to an outdated operation
    // and must be discarded. The scripted answers are used in order, one per load.
    h.background->run_all();
    ASSERT_TRUE(h.controller->load_orgs());
    h.settle();
    EXPECT_EQ(as_selecting(*h.state()).orgs, listed_orgs({"new"}));
}

// An org endpoint survives when exactly one listed record carries its alias and that record is the
// same login. The username is compared without regard to case, the alias with it: a stored "dev"
// finds nothing in a list holding only "DEV", and a list with "dev" twice is ambiguous, so both
// give no endpoint. A git endpoint does not depend on the list and passes through even when the
// list is empty.
TEST(OrgLoad, EndpointsAreKeptOnlyForTheSameLogin) {
    endpoint::OrgAlias same_login_other_case = listed_org("dev");
    same_login_other_case.username = "DEV@Example.com";
    // The changed URL tells the listed record from the stored one, so the case shows that the new
    // record is taken over and the old one is not merely kept.
    same_login_other_case.instance_url = "https://fresh";
    endpoint::OrgAlias other_login = listed_org("dev");
    other_login.username = "someone@else.com";
    endpoint::OrgAlias other_org = listed_org("dev");
    other_org.org_id = "00Dother";
    struct Case {
        std::string name;
        std::optional<endpoint::DeployEndpoint> before;
        std::vector<endpoint::OrgAlias> listed;
        std::optional<endpoint::DeployEndpoint> after;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"no endpoint", std::nullopt, listed_orgs({"dev"}), std::nullopt},
        {"git endpoint, no org listed", git_endpoint(), {}, git_endpoint()},
        {"same login", org("dev"), listed_orgs({"dev"}), org("dev")},
        {"username in other case is replaced by the listed record", org("dev"), {same_login_other_case},
         endpoint::DeployEndpoint{endpoint::DeployEndpoint::Org{same_login_other_case}}},
        {"alias names another login", org("dev"), {other_login}, std::nullopt},
        {"alias names another org", org("dev"), {other_org}, std::nullopt},
        {"listed twice", org("dev"), listed_orgs({"dev", "dev"}), std::nullopt},
        {"alias differs in case", org("dev"), listed_orgs({"DEV"}), std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule is checked on the helper alone first, then through a restart, where it has to
        // hold for source and target alike.
        EXPECT_EQ(retain_org(c.listed, c.before), c.after);
        Harness h;
        show_selecting(h, [&](State& state) {
            state.source = c.before;
            state.target = c.before;
            state.manifest[MetadataType::ApexClass] = {"A"};
        });
        h.use_cases->script.list_orgs.answer(c.listed);
        // The answer contains the chosen "A", so a member listing could not empty the manifest.
        // Only the loss of the source can.
        h.use_cases->script.list_source_objects.answer(members({"A"}));
        ASSERT_TRUE(h.controller->restart());
        h.settle();
        const auto& screen = as_selecting(*h.state());
        EXPECT_EQ(screen.source, c.after);
        EXPECT_EQ(screen.target, c.after);
        // Without a source the member choice goes too.
        EXPECT_EQ(screen.manifest.empty(), !c.after.has_value());
    }
}

// Both runs start from an incomplete listing and differ only in the manifest. With ApexClass {"A"}
// chosen the source stays, because dropping it would lose the user's choice; with an empty
// manifest it goes.
TEST(OrgLoad, AnIncompletelyListedSourceWithNothingChosenIsDropped) {
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "with members chosen" : "with nothing chosen");
        Harness h;
        auto memory = std::make_shared<testing::RecordingMemory>();
        testing::use_memory(h, memory);
        show_selecting(h, [&](State& state) {
            state.orgs = listed_orgs({"dev"});
            state.source = org("dev");
            state.listing_incomplete = true;
            state.remembered_endpoints_consulted = true;
            if (chosen) state.manifest[MetadataType::ApexClass] = {"A"};
        });
        h.use_cases->script.list_orgs.answer(listed_orgs({"dev"}));
        ASSERT_TRUE(h.controller->restart());
        h.settle();
        EXPECT_EQ(as_selecting(*h.state()).source.has_value(), chosen);
        if (chosen) {
            // The source was kept, so there is no change to write to the memory.
            EXPECT_TRUE(memory->written().empty());
        } else {
            // The restore step rewrites the memory without the dropped source.
            ASSERT_EQ(memory->written().size(), 1U);
            // The source was the only endpoint set, so nothing is left to remember once it is
            // dropped.
            EXPECT_EQ(memory->written()[0], endpoint_memory::RememberedEndpoints{});
        }
        // The flag must be down again after either run, or a later load could act on a drop that
        // has already been handled.
        EXPECT_FALSE(with_state(h, [](State& s) { return s.source_dropped; }));
    }
}

// The cache starts with {"Old"} and the manifest with {"A", "Old"}. load_orgs lists the source
// again and gets {"A", "B"}: the screen shows both, and the manifest shrinks to {"A"} because
// "Old" is no longer listed. restart keeps the cached listing, so the screen still shows "Old".
TEST(OrgLoad, LoadOrgsListsTheSourceAgainButANewComparisonDoesNot) {
    for (const bool relist : {true, false}) {
        SCOPED_TRACE(relist ? "loadOrgs" : "newComparison");
        Harness h;
        show_selecting(h, [](State& state) {
            state.orgs = listed_orgs({"dev"});
            state.source = org("dev");
            state.current_type = MetadataType::ApexClass;
            state.listing_cache[strategy_of(MetadataType::ApexClass)] = members({"Old"});
            state.manifest[MetadataType::ApexClass] = {"A", "Old"};
        });
        h.use_cases->script.list_orgs.answer(listed_orgs({"dev"}));
        // Scripted for both runs. The call count shows that the restart leaves it unused.
        h.use_cases->script.list_source_objects.answer(members({"A", "B"}));
        ASSERT_TRUE(relist ? h.controller->load_orgs() : h.controller->restart());
        h.settle();
        const auto& screen = as_selecting(*h.state());
        if (relist) {
            ASSERT_EQ(h.use_cases->script.list_source_objects.count(), 1U);
            EXPECT_EQ(names_of(screen.components), (Names{"A", "B"}));
            EXPECT_EQ(screen.manifest.at(MetadataType::ApexClass), (NameSet{"A"}));
            // The org load and the relisting are two operations, each with its own loading screen.
            // The seeded screen is absent because show_selecting notifies nobody.
            EXPECT_EQ(kinds_seen(h), (Names{"loadingOrgs", "selecting", "loadingComponents", "selecting"}));
            EXPECT_EQ(h.log_events(),
                      (Names{"operationStarted", "operationFinished", "operationStarted", "operationFinished"}));
        } else {
            EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 0U);
            EXPECT_EQ(names_of(screen.components), (Names{"Old"}));
        }
    }
}

// The relisting still counts as an operation, hence the second started and finished pair in the
// log, but it makes no listing call and must not stay active.
TEST(OrgLoad, TheRelistingOfARecordDataTypeEndsAtOnce) {
    Harness h;
    show_selecting(h, [](State& state) {
        state.orgs = listed_orgs({"dev"});
        state.source = org("dev");
        state.current_type = kRecordType;
        state.remembered_endpoints_consulted = true;
    });
    h.use_cases->script.list_orgs.answer(listed_orgs({"dev"}));
    ASSERT_TRUE(h.controller->load_orgs());
    h.settle();
    EXPECT_EQ(h.use_cases->script.list_source_objects.count(), 0U);
    const auto& screen = as_selecting(*h.state());
    EXPECT_TRUE(screen.components.empty());
    EXPECT_EQ(screen.current_type, kRecordType);
    EXPECT_FALSE(h.controller->state_snapshot().active_operation.has_value());
    EXPECT_EQ(h.log_events(),
              (Names{"operationStarted", "operationFinished", "operationStarted", "operationFinished"}));
}

// ---- Shared selection helpers ----

TEST(SelectionHelpers, CommitSelectionStoresAndDerives) {
    // commit_selection replaces the names of one type, and an empty set erases the entry instead
    // of storing it. Committing fields also rewrites the objects: {"Account", "Thing__mdt",
    // "Alert__e"} is stored whole under CustomField, but only "Account" reaches CustomObject. For
    // a record-data type the new names are discarded and an existing entry such as {"x"} is
    // removed.
    struct Case {
        std::string name;
        ManifestSelection before;
        MetadataType type;
        NameSet names;
        ManifestSelection after;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"fields derive objects", {}, MetadataType::CustomField, {"Account", "Thing__mdt", "Alert__e"},
         {{MetadataType::CustomField, {"Account", "Thing__mdt", "Alert__e"}}, {MetadataType::CustomObject, {"Account"}}}},
        {"empty fields remove both",
         {{MetadataType::CustomField, {"Account"}}, {MetadataType::CustomObject, {"Account"}}},
         MetadataType::CustomField,
         {},
         {}},
        {"empty flows remove flows", {{MetadataType::Flow, {"F"}}, {MetadataType::ApexClass, {"C"}}}, MetadataType::Flow,
         {}, {{MetadataType::ApexClass, {"C"}}}},
        {"record data stores nothing", {{kRecordType, {"x"}}}, kRecordType, {"a", "b"}, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestSelection selection = c.before;
        commit_selection(selection, c.type, c.names);
        EXPECT_EQ(selection, c.after);
    }
}

TEST(SelectionHelpers, ANewListingTrimsOnlyItsOwnStrategy) {
    // Trimming follows the strategy of the listed type, not that type alone. A CustomObject
    // listing of {"Account", "Account.Kept__c"} also trims CustomField, so "Account.Gone__c" and
    // "Gone__c" both go. ApexClass uses another strategy, so "NotListed" stays although the
    // listing lacks it.
    struct Case {
        std::string name;
        bool source_is_org;
        ManifestSelection after;
    };
    // "pkg__Managed__c" is refused by the object listing filter of fields (a packaged name).
    const ManifestSelection before = {
        {MetadataType::CustomField, {"Account.Gone__c", "Account.Kept__c"}},
        {MetadataType::CustomObject, {"Account", "Gone__c"}},
        {MetadataType::ApexClass, {"NotListed"}},
        {kRecordType, {"row"}},
    };
    const std::vector<Case> cases = {
        {"org source",
         true,
         {{MetadataType::CustomField, {"Account.Kept__c"}},
          {MetadataType::CustomObject, {"Account"}},
          {MetadataType::ApexClass, {"NotListed"}},
          {kRecordType, {"row"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.manifest = before;
        retain_manifest_for_strategy_locked(state, MetadataType::CustomObject, members({"Account", "Account.Kept__c"}),
                                            c.source_is_org);
        EXPECT_EQ(state.manifest, c.after);
    }
    // A listing of a record-data type trims nothing.
    State state;
    state.manifest = before;
    // None of the stored names is in the empty listing, so an unchanged manifest shows that
    // trimming was skipped.
    retain_manifest_for_strategy_locked(state, kRecordType, {}, true);
    EXPECT_EQ(state.manifest, before);
}

// A missing name counts as gone only if the listing could have shown it. With a git source, a name
// that the type's filter refuses could never appear, so its absence proves nothing and it is kept,
// while "Missing" is dropped. With an org source, absence is enough to drop either name.
TEST(SelectionHelpers, WithAGitSourceNamesTheListingNeverShowsSurvive) {
    State state;
    state.manifest = {{MetadataType::ApexClass, {"Listed", "Missing", "ns__Packaged"}}};
    // Names the listed type's filter would refuse survive; the others that are missing go.
    for (const bool source_is_org : {false, true}) {
        SCOPED_TRACE(source_is_org ? "org" : "git");
        // The helper edits the manifest in place, so each run needs its own copy.
        State copy = state;
        retain_manifest_for_strategy_locked(copy, MetadataType::ApexClass, members({"Listed"}), source_is_org);
        NameSet expected = {"Listed"};
        // Asks the filter instead of assuming its answer, so the expectation follows the naming
        // rule if that changes.
        if (!source_is_org && !MetadataType::ApexClass.object_listing_admits("ns__Packaged")) {
            expected.insert("ns__Packaged");
        }
        EXPECT_EQ(copy.manifest.at(MetadataType::ApexClass), expected);
    }
}

TEST(SelectionHelpers, TheScreenShowsAdmittedMembersOfTheCurrentType) {
    State state;
    const auto listed = members({"Zeta__mdt", "Account", "Alert__e", "Beta__mdt"});
    // Stored once under the strategy of CustomField. The three types in the loop share that
    // strategy, and each sees its own part of the listing through its filter.
    state.listing_cache[strategy_of(MetadataType::CustomField)] = listed;
    for (const MetadataType type :
         {MetadataType::CustomField, MetadataType::CustomMetadataType, MetadataType::PlatformEvent}) {
        SCOPED_TRACE(std::string(type.wire_id()));
        state.current_type = type;
        Names expected;
        for (const auto& object : listed) {
            if (type.object_listing_admits(object.api_name)) expected.push_back(object.api_name);
        }
        EXPECT_EQ(names_of(components_locked(state)), expected);
    }
    state.current_type = MetadataType::CustomMetadataType;
    // Written out because the loop above takes its expectation from the filter. Two of the four
    // names end in __mdt, and they keep the listing's order, with Zeta before Beta, so nothing is
    // sorted.
    EXPECT_EQ(names_of(components_locked(state)), (Names{"Zeta__mdt", "Beta__mdt"}));
    // A type whose strategy is not cached shows nothing; so does a record-data type.
    state.current_type = MetadataType::ApexClass;
    EXPECT_TRUE(components_locked(state).empty());
    state.current_type = kRecordType;
    EXPECT_TRUE(components_locked(state).empty());
    // The message and the import summary pass through to the screen unchanged, even when there are
    // no members to show.
    const auto screen = selecting_state(state, "m", ImportSummary{{"w"}, 2}, nullptr);
    const auto& selecting = as_selecting(screen);
    EXPECT_TRUE(selecting.components.empty());
    EXPECT_EQ(selecting.current_type, kRecordType);
    EXPECT_EQ(selecting.error_message, "m");
    EXPECT_EQ(selecting.import_summary->imported, 2U);
}

TEST(SelectionHelpers, ASelectionErrorOnTheReviewScreenKeepsItsRows) {
    Harness h;
    testing::ProbeSession probe;
    Rows rows(2);
    {
        // The inner scope releases the lock before selection_error runs, since that call is not
        // handed the guard.
        auto guard = h.inner().lock();
        (void)state_publication_locked(h.inner().state(guard),
                                       ReviewingState{probe.session, rows, std::nullopt, std::nullopt});
    }
    h.inner().selection_error("look here");
    const auto* reviewing = std::get_if<ReviewingState>(h.state().get());
    ASSERT_NE(reviewing, nullptr);
    EXPECT_EQ(reviewing->rows.size(), 2U);
    EXPECT_EQ(reviewing->session, probe.session);
    EXPECT_EQ(reviewing->error_message, "look here");
    h.settle();
    // One notification only: the review screen was set up with its publication discarded, so the
    // single entry comes from the error message.
    EXPECT_EQ(kinds_seen(h), (Names{"reviewing"}));
}

// ---- Metadata type choice and member listing ----

TEST(TypeChoice, EachPathOfTheCommand) {
    // source and cached shape the starting state. operation tells whether the command returns an
    // id, and listings how many calls reach the use case.
    struct Case {
        std::string name;
        MetadataType from;
        MetadataType to;
        bool source;
        bool cached;
        bool operation;
        std::size_t listings;
    };
    // Only a source combined with an uncached, listable type starts an operation. Moving from
    // CustomField to CustomMetadataType needs none, because both share the strategy that is
    // already cached.
    const std::vector<Case> cases = {
        {"listed source", MetadataType::Flow, MetadataType::ApexClass, true, false, true, 1},
        {"cached strategy", MetadataType::CustomField, MetadataType::CustomMetadataType, true, true, false, 0},
        {"record-data type", MetadataType::Flow, kRecordType, true, false, false, 0},
        {"no source", MetadataType::Flow, MetadataType::ApexClass, false, false, false, 0},
        {"not selectable", MetadataType::Flow, MetadataType::CustomObject, true, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        show_selecting(h, [&](State& state) {
            state.orgs = listed_orgs({"dev"});
            if (c.source) state.source = org("dev");
            state.current_type = c.from;
            if (c.cached) state.listing_cache[strategy_of(MetadataType::CustomField)] = members({"Account"});
        });
        h.use_cases->script.list_source_objects.answer(members({"C1"}));
        // The names belong to the type being left, not to the one being chosen, so "Chosen" is
        // expected under c.from below.
        const auto id = h.controller->select_metadata_type(c.to, {"Chosen"});
        // No id does not mean a refusal: with a cached strategy, a record-data type or no source,
        // the type still changes, just without background work.
        EXPECT_EQ(id.has_value(), c.operation);
        h.settle();
        EXPECT_EQ(h.use_cases->script.list_source_objects.count(), c.listings);
        const auto& screen = as_selecting(*h.state());
        if (c.to == MetadataType::CustomObject) {
            // Refused: nothing stored, nothing published.
            EXPECT_EQ(screen.current_type, c.from);
            EXPECT_TRUE(h.seen->empty());
            continue;
        }
        EXPECT_EQ(screen.current_type, c.to);
        EXPECT_EQ(screen.manifest.at(c.from), (NameSet{"Chosen"}));
        if (c.listings == 1) {
            EXPECT_EQ(names_of(screen.components), (Names{"C1"}));
        }
    }
}

// There is no source, so no switch returns an id, yet each one on the selection screen edits the
// manifest. Leaving Flow with no names removes its {"F"}. ApexClass is then current, so the {"A"}
// passed on the way back to Flow is stored under ApexClass.
TEST(TypeChoice, NamesOfThePreviousTypeAreStoredOrRemoved) {
    Harness h;
    show_selecting(h, [](State& state) {
        state.current_type = MetadataType::Flow;
        state.manifest[MetadataType::Flow] = {"F"};
    });
    EXPECT_FALSE(h.controller->select_metadata_type(MetadataType::ApexClass, {}));
    EXPECT_FALSE(as_selecting(*h.state()).manifest.contains(MetadataType::Flow));
    EXPECT_FALSE(h.controller->select_metadata_type(MetadataType::Flow, {"A"}));
    EXPECT_EQ(as_selecting(*h.state()).manifest.at(MetadataType::ApexClass), (NameSet{"A"}));
    // Off the selection screen the command does nothing.
    h.inner().transition(LoadingOrgsState{});
    EXPECT_FALSE(h.controller->select_metadata_type(MetadataType::ApexClass, {"X"}));
    // Flow was set by the second switch. A command that still took effect would have moved the
    // type to ApexClass.
    EXPECT_EQ(with_state(h, [](State& s) { return s.current_type; }), MetadataType::Flow);
}

TEST(TypeChoice, AFailedListingShowsTheErrorScreenAndMarksTheListingIncomplete) {
    Harness h;
    show_selecting(h, [](State& state) {
        state.source = org("dev");
        state.current_type = MetadataType::Flow;
        state.manifest[MetadataType::ApexClass] = {"A"};
    });
    h.use_cases->script.list_source_objects.answer(std::unexpected(app::WorkflowFailure::operation("boom")));
    ASSERT_TRUE(h.controller->select_metadata_type(MetadataType::ApexClass, {}));
    h.settle();
    EXPECT_EQ(h.kind(), "error");
    // This is the flag that lets a later org load drop a source for which nothing is chosen.
    EXPECT_TRUE(with_state(h, [](State& s) { return s.listing_incomplete; }));
    // A failed listing says nothing about which members exist, so the stored names are kept and
    // not trimmed.
    EXPECT_EQ(with_state(h, [](State& s) { return s.manifest; }).at(MetadataType::ApexClass), (NameSet{"A"}));
}

TEST(TypeChoice, ARefusingBackgroundExecutorFailsTheListing) {
    Harness h;
    show_selecting(h, [](State& state) { state.source = org("dev"); });
    h.background->refuse(true);
    // The command still returns an id although the executor refuses the task. The refusal arrives
    // as a failure of that operation, on the error screen.
    ASSERT_TRUE(h.controller->select_metadata_type(MetadataType::ApexClass, {}));
    h.settle();
    EXPECT_EQ(testing::as_error(*h.state()).details, std::string(kBackgroundRejectedTask));
}

TEST(TypeChoice, AListingWhoseSourceChangedEndsItsOperationWithoutApplying) {
    Harness h;
    show_selecting(h, [](State& state) {
        state.source = org("dev");
        state.manifest[MetadataType::ApexClass] = {"A"};
    });
    // Applying this answer would trim "A" from the manifest and fill the cache, so the checks
    // below would notice it.
    h.use_cases->script.list_source_objects.answer(members({"Other"}));
    const auto id = h.controller->select_metadata_type(MetadataType::ApexClass, {"A"});
    ASSERT_TRUE(id);
    // The executors are run by hand, not settled, so that the source can change while the
    // operation is still open. The second background pass covers work that the cleanup pass may
    // have queued.
    h.background->run_all();
    h.cleanup->run_all();
    h.background->run_all();
    with_state(h, [](State& state) {
        // The listing was started for "dev", so its result no longer belongs to the source in the
        // state.
        state.source = org("uat");
        return 0;
    });
    h.settle();
    const State state = h.copy_of_state();
    // The operation must end even though its result is thrown away, or the state would stay marked
    // as busy.
    EXPECT_FALSE(state.active_operation.has_value());
    EXPECT_EQ(state.operation_token, nullptr);
    const auto& screen = as_selecting(*h.state());
    EXPECT_TRUE(screen.components.empty());
    EXPECT_EQ(screen.manifest.at(MetadataType::ApexClass), (NameSet{"A"}));
    EXPECT_TRUE(with_state(h, [](State& s) { return s.listing_cache.empty(); }));
    // A discarded result is logged as a normal finish, not as a failure.
    EXPECT_EQ(h.log_events(), (Names{"operationStarted", "operationFinished"}));
}

}  // namespace
}  // namespace ambrel::workflow
