// The translations of the gateways' and services' errors into workflow failures, the cleaning of
// catalogue errors, the way back to a record channel's error, and where ports make their workspaces.

#include "wiring/failure_mapping.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/process_runner.hpp"
#include "support/test_paths.hpp"

namespace ambrel::server::wiring {
namespace {

using app::FailureKind;
using app::WorkflowFailure;
using cli::CatalogError;
using cli::CliError;
using cli::SchemaCatalogError;
using deployment::fls_catalog::FlsCatalogError;
using deployment::fls_synchronizer::FlsSyncError;
using metadata::retrieve::MetadataRetrieveError;
using metadata::retrieve::RetrieveFailure;
using metadata::retrieve::workspace::WorkspaceError;

// Each Cancelled case expects exactly this text, whatever wording the source error carried. It is
// spelled out here rather than taken from the mapping, so a change of the shown wording fails the
// table.
constexpr std::string_view kCancelled = "Salesforce field workflow was cancelled";

// The error code only fills the argument. The cases expect the bare text in the failure's
// messages, so a mapping that added the system's description of the code would fail them.
WorkspaceError io_error(std::string text) {
    return WorkspaceError::io(std::make_error_code(std::errc::permission_denied), text);
}

// The alias is set on purpose: the table later checks that no mapping copies it into the failure's
// org_alias. The cases take their expected text from this error's own message(), so they pin that
// the text is passed on whole, not how it is worded.
MetadataRetrieveError failed_retrieve() {
    MetadataRetrieveError::Failed failed;
    failed.status = 1;
    failed.alias = "dev";
    failed.exit_code = 1;
    return failed;
}

// One row of the table. The error is built and mapped inside a callable, so the mapping runs in
// the loop under the row's trace. The messages are compared as a whole list, which makes their
// number and order part of the expectation.
struct MappingCase {
    std::string name;
    std::function<WorkflowFailure()> map;
    FailureKind kind;
    std::vector<std::string> messages;
};

TEST(FailureMapping, EverySourceFormMapsToItsKindAndTexts) {
    // Computed once from an equal error, because two rows, the plain retrieve and the one inside a
    // permission synchronisation, must yield the same text.
    const std::string failed_retrieve_text = failed_retrieve().message();
    // clang-format off
    const std::vector<MappingCase> cases = {
        {"catalogue: cancelled CLI run",
         [] { return catalog_to_failure(CliError::cancelled(cli::kCommandCancelled)); },
         FailureKind::Cancelled,
         {std::string(kCancelled)}},
        {"catalogue: CLI could not start",
         [] { return catalog_to_failure(CliError::process("Could not start Salesforce CLI process: gone", {})); },
         FailureKind::Operation,
         {"Could not start Salesforce CLI process: gone"}},
        {"catalogue: finished message",
         [] { return catalog_to_failure(CatalogError::Message{"Salesforce org list failed."}); },
         FailureKind::Operation,
         {"Salesforce org list failed."}},
        {"catalogue: prerequisite with a cause",
         [] {
             // The cause is given a text of its own to show that it is dropped: only the outer
             // message is expected. A mapping that appended the cause would return two messages
             // here and fail.
             return catalog_to_failure(CatalogError::prerequisite(
                 "Salesforce CLI could not be started or did not return a valid version response.",
                 CliError::process("Could not start Salesforce CLI process: No such file or directory", {})));
         },
         FailureKind::Prerequisite,
         {"Salesforce CLI could not be started or did not return a valid version response."}},
        {"catalogue: prerequisite with a white-space message",
         [] { return catalog_to_failure(CatalogError::prerequisite(" \t\n")); },
         FailureKind::Prerequisite,
         {}},
        {"schema: cancelled", [] { return schema_to_failure(SchemaCatalogError::Cancelled{}); },
         FailureKind::Cancelled, {std::string(kCancelled)}},
        {"schema: failed listing",
         [] { return schema_to_failure(SchemaCatalogError::FailedListing{"Field listing failed"}); },
         FailureKind::Operation,
         {"Field listing failed"}},
        {"schema: invalid response",
         [] { return schema_to_failure(SchemaCatalogError::InvalidResponse{"Not a listing"}); },
         FailureKind::Operation,
         {"Not a listing"}},
        {"schema: incomplete response",
         [] { return schema_to_failure(SchemaCatalogError::IncompleteResponse{"Only part of it"}); },
         FailureKind::Operation,
         {"Only part of it"}},
        {"git: any error",
         [] { return git_to_failure(git::GitError(git::GitError::Kind::NotARepository, "The selected path is not a git repository.")); },
         FailureKind::Operation,
         {"The selected path is not a git repository."}},
        {"retrieve: failed with two clean-up errors",
         [] {
             // The main error comes first and the clean-up errors follow in the order they were
             // recorded. The main error alone decides the kind.
             return retrieve_failure_to_workflow(
                 RetrieveFailure{failed_retrieve(), {io_error("first clean-up"), io_error("second clean-up")}});
         },
         FailureKind::Operation,
         {failed_retrieve_text, "first clean-up", "second clean-up"}},
        {"retrieve: cancelled keeps its clean-up text",
         [] {
             // Clean-up trouble must not turn a cancellation into an Operation failure. The kind
             // stays Cancelled and the clean-up text is only added behind the fixed cancellation
             // text.
             return retrieve_failure_to_workflow(
                 RetrieveFailure{MetadataRetrieveError::Cancelled{}, {io_error("could not remove")}});
         },
         FailureKind::Cancelled,
         {std::string(kCancelled), "could not remove"}},
        {"retrieve: workspace could not be prepared",
         [] {
             // Here the expected text is what the retrieve error makes of the workspace error. In
             // the last row of the table the workspace error sits directly in a synchronisation
             // error, and its bare text is expected instead.
             return retrieve_failure_to_workflow(
                 RetrieveFailure{MetadataRetrieveError::Workspace{io_error("Could not create workspace root")}, {}});
         },
         FailureKind::Operation,
         {MetadataRetrieveError(MetadataRetrieveError::Workspace{io_error("Could not create workspace root")})
              .message()}},
        {"permissions: cancelled", [] { return fls_to_failure(FlsSyncError::cancelled()); }, FailureKind::Cancelled,
         {std::string(kCancelled)}},
        {"permissions: cancelled, and the workspace could not be closed",
         [] { return fls_to_failure(FlsSyncError::cancelled(), io_error("could not close")); },
         FailureKind::Cancelled,
         {std::string(kCancelled), "could not close"}},
        {"permissions: cancelled container catalogue",
         [] { return fls_to_failure(FlsSyncError(FlsSyncError::Catalog{FlsCatalogError::cancelled()})); },
         FailureKind::Cancelled,
         {std::string(kCancelled)}},
        {"permissions: failed container catalogue",
         [] {
             // A catalogue error nested in a synchronisation error keeps its own text, with
             // nothing put in front. The cancelled form in the row above it is recognised through
             // the same nesting.
             return fls_to_failure(FlsSyncError(
                 FlsSyncError::Catalog{FlsCatalogError::query_failed("Salesforce license query failed.")}));
         },
         FailureKind::Operation,
         {"Salesforce license query failed."}},
        {"permissions: message",
         [] { return fls_to_failure(FlsSyncError::message("Permission metadata full name must not be blank")); },
         FailureKind::Operation,
         {"Permission metadata full name must not be blank"}},
        {"permissions: cancelled retrieve with a clean-up error, then a close error",
         [] {
             // Three layers end in one list: the cancellation text, then the clean-up error
             // carried by the retrieve failure, then the error of closing the workspace, which is
             // passed as a second argument. That is the order in which they are expected.
             return fls_to_failure(FlsSyncError(FlsSyncError::Retrieve{RetrieveFailure{
                                       MetadataRetrieveError::Cancelled{}, {io_error("retrieve clean-up")}}}),
                                   io_error("close"));
         },
         FailureKind::Cancelled,
         {std::string(kCancelled), "retrieve clean-up", "close"}},
        {"permissions: failed retrieve",
         [] { return fls_to_failure(FlsSyncError(FlsSyncError::Retrieve{RetrieveFailure{failed_retrieve(), {}}})); },
         FailureKind::Operation,
         {failed_retrieve_text}},
        {"permissions: workspace failure",
         [] { return fls_to_failure(FlsSyncError(FlsSyncError::Workspace{io_error("Could not create workspace root")})); },
         FailureKind::Operation,
         {"Could not create workspace root"}},
    };
    // clang-format on
    for (const MappingCase& c : cases) {
        // The trace puts the row's name into each failure message. The checks below are EXPECTs,
        // so one wrong row does not hide the rows after it.
        SCOPED_TRACE(c.name);
        const WorkflowFailure failure = c.map();
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.messages, c.messages);
        // None of these translations knows which org to name, not even those given the retrieve
        // error with alias "dev". An alias has to be attached by whoever calls them.
        EXPECT_FALSE(failure.org_alias.has_value());
    }
}

// A blank message is dropped instead of kept as an empty line, so the failure has no messages at
// all, and detail_text() falls back to the name of the kind.
TEST(FailureMapping, PrerequisiteWithoutMessageShowsTheKindName) {
    EXPECT_EQ(catalog_to_failure(CatalogError::prerequisite("   ")).detail_text(), "Prerequisite");
}

// The cleaning function takes a gateway as its argument. These tests only hand it ready-made
// errors and ask for no command, so a real process runner will do.
cli::SfCliGateway unused_gateway() {
    return cli::SfCliGateway("sf", std::make_unique<process::DefaultProcessRunner>());
}

TEST(FailureMapping, SanitizedCatalogueErrorsAreFinishedMessagesWithoutSecrets) {
    const cli::SfCliGateway gateway = unused_gateway();
    // The raw string keeps the quotes of the JSON, so the token sits in a named field as it would
    // in CLI output.
    const CatalogError cleaned = sanitized_catalog_error(
        gateway, CatalogError::Message{R"({"name":"Failed","accessToken":"00Dxx!secret-token"})"});
    // An ASSERT, since the text checks below mean little if the error is of another form.
    ASSERT_NE(cleaned.get_if<CatalogError::Message>(), nullptr);
    EXPECT_THAT(cleaned.message(), ::testing::HasSubstr("[REDACTED]"));
    // Both text checks are needed: the marker alone could be present while the token was still
    // there. The searched part is the end of the token, after the "!", so a replacement that
    // stopped at that character would fail as well.
    EXPECT_THAT(cleaned.message(), ::testing::Not(::testing::HasSubstr("secret-token")));

    // A cancellation passing through here is a finished message afterwards, so it maps to Operation.
    const CatalogError cancelled = sanitized_catalog_error(gateway, CliError::cancelled(cli::kCommandCancelled));
    ASSERT_NE(cancelled.get_if<CatalogError::Message>(), nullptr);
    const WorkflowFailure failure = catalog_to_failure(cancelled);
    EXPECT_EQ(failure.kind, FailureKind::Operation);
    // The text stays the CLI's own cancellation text. Once cleaned, the error is no longer
    // recognised as a cancellation, so the fixed workflow text is not put in its place.
    EXPECT_EQ(failure.messages, std::vector<std::string>{std::string(cli::kCommandCancelled)});

    // A prerequisite loses its kind in the same way. Code that has to tell a prerequisite or a
    // cancellation from other errors must therefore look at the error before it is cleaned.
    const CatalogError prerequisite = sanitized_catalog_error(gateway, CatalogError::prerequisite("No CLI"));
    EXPECT_EQ(catalog_to_failure(prerequisite).kind, FailureKind::Operation);
}

// A channel error holds either a cancellation or one text, so this direction loses information:
// further messages, the org alias and the kinds other than Cancelled do not come through.
TEST(FailureMapping, WorkflowFailuresBecomeChannelErrors) {
    struct Case {
        std::string name;
        WorkflowFailure failure;
        data::bundles::synthesis::ChannelError expected;
    };
    // This failure carries both things that must vanish, a second message and an alias. Only
    // "first" is expected in the channel error.
    WorkflowFailure validation = WorkflowFailure::single(FailureKind::Validation, "first");
    validation.add_suppressed("second");
    validation = WorkflowFailure::with_org_alias(validation, "dev");
    // The added text must not make the cancellation look like an ordinary failure; the result has
    // to equal that of a plain cancellation.
    WorkflowFailure cancelled_with_more = WorkflowFailure::cancelled();
    cancelled_with_more.add_suppressed("clean-up");
    const std::vector<Case> cases = {
        {"cancelled", WorkflowFailure::cancelled(), data::bundles::synthesis::ChannelError::cancelled()},
        {"cancelled with a clean-up text", cancelled_with_more, data::bundles::synthesis::ChannelError::cancelled()},
        {"validation with two messages", validation, data::bundles::synthesis::ChannelError::failure("first")},
        {"operation without messages", WorkflowFailure::operation("  "),
         data::bundles::synthesis::ChannelError::failure("")},
        {"prerequisite", WorkflowFailure::single(FailureKind::Prerequisite, "No CLI"),
         data::bundles::synthesis::ChannelError::failure("No CLI")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto channel = workflow_failure_to_channel_error(c.failure);
        EXPECT_EQ(channel, c.expected);
    }
    // An empty text is still a failure. Cancellation has to be read from is_cancelled() and not be
    // guessed from a missing message.
    EXPECT_FALSE(workflow_failure_to_channel_error(WorkflowFailure::operation("")).is_cancelled());
}

// The root itself becomes the trust anchor and the workspaces' parent is one fixed folder below
// it: "/tmp/some-root" gives "/tmp/some-root/quillary".
TEST(WorkspaceLocation, IsTheQuillaryFolderDirectlyBelowTheRoot) {
    const auto first = workspace_location("/tmp/some-root");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->trust_anchor(), std::filesystem::path("/tmp/some-root"));
    EXPECT_EQ(first->plugin_temp_parent(), std::filesystem::path("/tmp/some-root/quillary"));

    // Computed from the root it is given each time, nothing remembered.
    const auto second = workspace_location("/var/other");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->plugin_temp_parent(), std::filesystem::path("/var/other/quillary"));
}

TEST(WorkspaceLocation, NeedsNoFolderToExistAndTouchesNone) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "ambrel-wiring-absent-root";
    // A folder left by an earlier run would make the last check fail although the call had created
    // nothing.
    std::filesystem::remove_all(root);
    const auto location = workspace_location(root);
    ASSERT_TRUE(location.has_value()) << location.error();
    // Working out the location is pure path arithmetic here. Whoever uses the location has to
    // create the folders.
    EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace ambrel::server::wiring
