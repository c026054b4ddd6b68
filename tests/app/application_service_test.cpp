/*
 * Exercises the application service through recording ports, which log the arguments of each call
 * and answer from a script. The tests cover the fixed failures of optional groups, replacing a
 * group through the builders, where cancellation stops a call, the limit on diagnostic text and
 * the refusal of null groups. The last tests turn to the recording doubles themselves, since the
 * other checks rest on their call counts and one-shot answers.
 */
#include "app/application_service.hpp"

#include <gtest/gtest.h>

#include "app_test_rows.hpp"
#include "support/doubles.hpp"
#include "support/fake_ports.hpp"
#include "support/fake_use_cases.hpp"
#include "support/programming_error.hpp"

namespace ambrel::app_tests {
namespace {

using app::FailureKind;
using app::QuillaryApplicationService;
using testing::RecordingPorts;

// Wires only the groups that with_git_and_layouts takes, leaving the optional ones at their
// defaults. The service shares its ports with the caller's RecordingPorts, so a test can script
// answers and read counts after building it.
QuillaryApplicationService base_service(const RecordingPorts& ports) {
    return QuillaryApplicationService::with_git_and_layouts(ports.core, ports.git, ports.target_layout_reading,
                                                            ports.permission_set_name_listing, ports.schema,
                                                            ports.bundle);
}

TEST(ApplicationService, OptionalGroupsStartAtTheirFixedFailures) {
    RecordingPorts ports;
    const QuillaryApplicationService service = base_service(ports);
    domain::NeverCancelled token;
    const endpoint::DeployEndpoint target = org_endpoint("t");

    auto tracking = service.tracking().target_field_reading(target, {}, "65.0", token);
    ASSERT_FALSE(tracking);
    // The failure is compared as a whole, so a change to either its kind or its wording breaks
    // this test.
    EXPECT_EQ(tracking.error(),
              app::WorkflowFailure::single(FailureKind::Validation,
                                           "Field history tracking is not available in this configuration."));
    auto quick = service.quick_deploy_dependencies().quick_deployment("0Af", "t", token);
    ASSERT_FALSE(quick);
    EXPECT_EQ(quick.error(), app::WorkflowFailure::single(FailureKind::Validation,
                                                          "Quick Deploy is not available in this configuration."));
    auto login = service.login().alias_login("a", "https://login.salesforce.com", {}, token);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(),
              app::WorkflowFailure::single(FailureKind::Validation,
                                           "Creating an org alias is not available in this configuration."));
    auto listing = service.procedure_versions().expression_set_version_listing("o", "d", token);
    ASSERT_FALSE(listing);
    // This group answers with an operation failure, unlike the Validation failures of the groups
    // above.
    EXPECT_EQ(listing.error(),
              app::WorkflowFailure::operation("Revenue Cloud records are not available in this configuration."));
    auto activation = service.procedure_versions().expression_set_version_activation("o", "65.0", "id", true, token);
    ASSERT_FALSE(activation);
    // Listing and activation share one failure, so the text is spelled out just once.
    EXPECT_EQ(activation.error(), listing.error());

    // The preparation use cases answer with the default after their cancellation check.
    for (bool apply : {false, true}) {
        SCOPED_TRACE(apply);
        auto report =
            apply ? service.apply_org_preparation("s", "t", token) : service.inspect_org_preparation("s", "t", token);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(),
                  app::WorkflowFailure::single(FailureKind::Validation,
                                               "Preparing the orgs is not available in this configuration."));
    }
}

TEST(ApplicationService, DefaultsIgnoreTheirToken) {
    RecordingPorts ports;
    const QuillaryApplicationService service = base_service(ports);
    testing::TestToken token;
    // The token is cancelled before the call, so a default that looked at it could answer with a
    // cancellation. The Validation kind together with zero polls shows that it was not consulted.
    token.cancel();
    auto quick = service.quick_deploy_dependencies().quick_deployment("0Af", "t", token);
    ASSERT_FALSE(quick);
    EXPECT_EQ(quick.error().kind, FailureKind::Validation);
    EXPECT_EQ(token.polls(), 0);
}

TEST(ApplicationService, BuildersReplaceOneGroupAndReleaseTheOldOne) {
    RecordingPorts ports;
    auto first = std::make_shared<testing::RecordingQuickDeployDependencies>();
    auto second = std::make_shared<testing::RecordingQuickDeployDependencies>();
    std::weak_ptr<testing::RecordingQuickDeployDependencies> first_watch = first;
    QuillaryApplicationService service = QuillaryApplicationService::with_quick_deploy(base_service(ports), first);
    // Dropping the local pointer leaves the service as the owner of the first group. Without this,
    // the weak pointer could not expire and the release could not be observed.
    first.reset();
    // The service is moved through the builder and assigned back, so the group it held has to be
    // gone once this statement ends.
    service = QuillaryApplicationService::with_quick_deploy(std::move(service), second);
    EXPECT_TRUE(first_watch.expired());
    EXPECT_EQ(&service.quick_deploy_dependencies(), second.get());
    // Comparing addresses shows that the swap left the core group alone.
    EXPECT_EQ(&service.core(), ports.core.get());

    service = QuillaryApplicationService::with_preparation(std::move(service), ports.preparation);
    // The answer must be scripted before the call, because an unscripted call to a double comes
    // back as a failure.
    ports.preparation->script.preparation_inspection.answer(data::preparation::OrgPreparationReport{});
    domain::NeverCancelled token;
    EXPECT_TRUE(service.inspect_org_preparation("src", "tgt", token));
    const auto calls = ports.preparation->script.preparation_inspection.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(std::get<0>(calls[0]), "src");
    EXPECT_EQ(std::get<1>(calls[0]), "tgt");
}

TEST(ApplicationService, ACancelledTokenStopsUseCasesBeforeAnyPort) {
    RecordingPorts ports;
    QuillaryApplicationService service =
        QuillaryApplicationService::with_preparation(base_service(ports), ports.preparation);
    testing::TestToken token;
    token.cancel();
    // The preparation group is wired here, so the cancellation cannot be confused with the default
    // failure of an absent group.
    EXPECT_EQ(service.inspect_org_preparation("s", "t", token).error(), app::WorkflowFailure::cancelled());
    EXPECT_EQ(service.apply_org_preparation("s", "t", token).error(), app::WorkflowFailure::cancelled());
    // The request checks come first; a valid request then stops at the token.
    const app::compare::CompareSelection selection{{metadata_types::MetadataType::ApexClass, {"A"}}};
    EXPECT_EQ(service
                  .compare_endpoints(org_endpoint("s"), org_endpoint("t"), selection,
                                     metadata_types::LayoutComparisonMode::Whole, token)
                  .error(),
              app::WorkflowFailure::cancelled());
    // A zero count on the ports shows that the calls stopped before reaching them; the returned
    // error alone would not.
    EXPECT_EQ(ports.core->script.org_alias_listing.count(), 0U);
    EXPECT_EQ(ports.preparation->script.preparation_inspection.count(), 0U);
}

TEST(ApplicationService, GitOperationsPassTheirTokenThrough) {
    RecordingPorts ports;
    const QuillaryApplicationService service = base_service(ports);
    const domain::NeverCancelled never;
    // An org target is accepted without asking git, which the zero count on the next line
    // confirms.
    EXPECT_TRUE(service.validate_git_target(org_endpoint("o"), never)->is_valid());
    EXPECT_EQ(ports.git->script.git_target_validation.count(), 0U);

    // A refusal is a successful answer that carries a reason, not an error. That is why the result
    // below is asserted to hold a value before its refusal text is read.
    ports.git->script.git_target_validation.answer(app::ports::GitTargetCheck::refused("Branch main is checked out."));
    auto refused = service.validate_git_target(git_endpoint("/r", "main"), never);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->refusal, "Branch main is checked out.");

    git::GitRepoInspection inspection;
    inspection.current_branch = "main";
    ports.git->script.repo_inspection.answer(inspection);
    EXPECT_EQ(service.inspect_git_repo("/r", never).value(), inspection);
    ports.git->script.repo_init_check.answer(true);
    EXPECT_TRUE(service.can_initialize_git_repo("/r", never));
    ports.git->script.repo_initialization.answer(std::unexpected(app::WorkflowFailure::operation("no")));
    EXPECT_EQ(service.init_git_repo("/r", never).error().detail_text(), "no");

    // A cancelled token reaches no port, and says what a git stopped while it ran says.
    testing::TestToken cancelled;
    cancelled.cancel();
    // Unlike the preparation calls, the git calls are expected to name the git command in their
    // cancellation text.
    const auto stopped = app::WorkflowFailure::single(app::FailureKind::Cancelled, "The git command was cancelled.");
    EXPECT_EQ(service.validate_git_target(git_endpoint("/r", "main"), cancelled).error(), stopped);
    EXPECT_EQ(service.inspect_git_repo("/r", cancelled).error(), stopped);
    EXPECT_EQ(service.init_git_repo("/r", cancelled).error(), stopped);
    // This call returns a plain bool, so a cancellation can show up only as false.
    EXPECT_FALSE(service.can_initialize_git_repo("/r", cancelled));
    // The single call counted here is the earlier git target with a live token. Neither the org
    // target nor the cancelled call added to it, and the counts below follow the same reasoning
    // with their one scripted call.
    EXPECT_EQ(ports.git->script.git_target_validation.count(), 1U);
    EXPECT_EQ(ports.git->script.repo_inspection.count(), 1U);
    EXPECT_EQ(ports.git->script.repo_initialization.count(), 1U);
    EXPECT_EQ(ports.git->script.repo_init_check.count(), 1U);
}

TEST(ApplicationService, DiagnosticsAreCutToTheirCharacterLimit) {
    RecordingPorts ports;
    const QuillaryApplicationService service = base_service(ports);
    // One byte per character here, so 70,000 characters are cut to 65,536 and the byte size is the
    // same number.
    ports.core->script.diagnostic_sanitizer.answer(std::string(70'000, 'a'));
    EXPECT_EQ(service.sanitize_diagnostic("raw").size(), 65'536U);
    std::string accented;
    // These two bytes are one accented letter in UTF-8, giving 70,000 characters in 140,000 bytes.
    // The limit counts characters, so 65,536 of them remain, which is 131,072 bytes. A limit
    // counted in bytes would have left half of that.
    for (int i = 0; i < 70'000; ++i) accented += "\xC3\xA9";
    ports.core->script.diagnostic_sanitizer.answer(accented);
    EXPECT_EQ(service.sanitize_diagnostic("raw").size(), 2U * 65'536U);
    EXPECT_EQ(std::get<0>(ports.core->script.diagnostic_sanitizer.calls()[0]), "raw");
}

TEST(ApplicationService, AMissingGroupIsAProgrammingError) {
    RecordingPorts ports;
    // A null group is rejected while the service is being built, so the mistake shows there and
    // not at the first use case that needs the group.
    EXPECT_THROW(
        QuillaryApplicationService::with_git_and_layouts(nullptr, ports.git, ports.target_layout_reading,
                                                         ports.permission_set_name_listing, ports.schema, ports.bundle),
        ::ambrel::support::ProgrammingError);
    EXPECT_THROW(QuillaryApplicationService::with_login(base_service(ports), nullptr),
                 ::ambrel::support::ProgrammingError);
}

TEST(UseCases, CompareByAliasesBuildsAliasOnlyEndpoints) {
    testing::RecordingUseCases use_cases;
    domain::NeverCancelled token;
    const app::compare::CompareSelection selection{{MetadataType::ApexClass, {"A"}}};
    (void)use_cases.compare("dev", "uat", selection, token);
    // The result above is ignored because nothing was scripted for it. The call is recorded all
    // the same, and the recorded arguments are what this test is about.
    const auto calls = use_cases.script.compare_endpoints.calls();
    ASSERT_EQ(calls.size(), 1U);
    // The binding follows the order of the recorded arguments. The last element is the token's
    // state as a bool, not the token itself.
    const auto& [source, target, recorded_selection, mode, cancelled] = calls[0];
    ASSERT_TRUE(source.is_org());
    EXPECT_EQ(source.org()->org.alias, "dev");
    EXPECT_EQ(source.org()->org.username, "");
    EXPECT_EQ(source.org()->org.org_id, "");
    // The kind and the missing instance URL show that nothing beyond the alias was filled in or
    // looked up.
    EXPECT_EQ(source.org()->org.kind, endpoint::OrgKind::Other);
    EXPECT_FALSE(source.org()->org.instance_url.has_value());
    EXPECT_EQ(target.org()->org.alias, "uat");
    EXPECT_EQ(recorded_selection, selection);
    // The caller gave no layout mode, so this is the one that compare() supplies itself.
    EXPECT_EQ(mode, metadata_types::LayoutComparisonMode::Whole);
    EXPECT_FALSE(cancelled);
    EXPECT_TRUE(use_cases.supports_external_keys());
}

TEST(UseCases, ThinCompareVariantsPassTheirFlagsOn) {
    RecordingPorts ports;
    const QuillaryApplicationService service = base_service(ports);
    EXPECT_TRUE(service.supports_external_keys());

    testing::RecordingUseCases fake;
    // A scripted answer serves one call. The first compare below uses it up, and the second gets
    // the double's own failure, which names the function that had no answer left.
    fake.script.compare_endpoints.answer(std::unexpected(app::WorkflowFailure::operation("scripted")));
    domain::NeverCancelled token;
    EXPECT_EQ(fake.compare("a", "b", {}, token).error().detail_text(), "scripted");
    EXPECT_EQ(fake.compare("a", "b", {}, token).error().detail_text(), "unscripted call to compare_endpoints");
}

TEST(RecordingPorts, RecordArgumentsAndAnswerFromTheScript) {
    RecordingPorts ports;
    testing::TestToken token;
    const app::compare::CompareSelection selection{{MetadataType::ApexClass, {"A"}}};
    // The workspace pointer is null because this test needs only the selection to recognise the
    // continuation in the recorded call.
    app::compare::RetrieveContinuation continuation{nullptr, selection};
    ports.core->script.metadata_retrieval.answer(app::compare::RetrievedWorkspace{nullptr, {"Missing__c"}});

    auto first = ports.core->metadata_retrieval("src@x", "tgt@x", selection, {"Account"}, nullptr,
                                                metadata::retrieve::RetrieveScope::Source, "65.0", token);
    // Cancelled between the two calls on purpose, so that the records can show the state at the
    // time of each call.
    token.cancel();
    auto second = ports.core->metadata_retrieval("src@x", "tgt@x", selection, {}, &continuation,
                                                 metadata::retrieve::RetrieveScope::Target, "65.0", token);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->missing_objects, std::set<std::string>{"Missing__c"});
    ASSERT_FALSE(second.has_value());
    // The single scripted answer went to the first call, so the second falls through to the named
    // failure.
    EXPECT_EQ(second.error().detail_text(), "unscripted call to metadata_retrieval");

    const auto calls = ports.core->script.metadata_retrieval.calls();
    ASSERT_EQ(calls.size(), 2U);
    // The continuation goes in as a pointer and is recorded as an optional: null becomes an empty
    // one, and the second call's continuation can be read back by value.
    EXPECT_FALSE(std::get<4>(calls[0]).has_value());
    // Still false although the same token is cancelled by now, so the double stored the state and
    // did not keep a reference to the token.
    EXPECT_FALSE(std::get<7>(calls[0]));
    ASSERT_TRUE(std::get<4>(calls[1]).has_value());
    EXPECT_EQ(std::get<4>(calls[1])->retrieved, selection);
    EXPECT_EQ(std::get<5>(calls[1]), metadata::retrieve::RetrieveScope::Target);
    EXPECT_TRUE(std::get<7>(calls[1]));
}

}  // namespace
}  // namespace ambrel::app_tests
