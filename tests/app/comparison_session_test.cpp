/*
 * Exercises ComparisonSession from construction to close: which rows it links to one another,
 * which deploy modes it refuses, and how edited documents are stored, applied, cleared and finally
 * removed with the workspace. Tests build rows with shared helpers, mostly pass them through
 * make_session, and then query the session by component key. Those that write edits also hold a
 * WorkspaceFixture and compare the returned result with what is on disk. The reader of active
 * versions lives outside any session, so a test that replaces it must put it back for the tests
 * that follow.
 */
#include "app/compare/comparison_session.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "app_test_rows.hpp"
#include "platform_fs/files.hpp"
#include "support/mode_bits.hpp"
#include "support/programming_error.hpp"
#include "support/test_paths.hpp"

namespace ambrel::app_tests {
namespace {

namespace fs = std::filesystem;
using app::SourceOverrideError;
using app::compare::ComparisonSession;

// With the defaults there is no workspace, the target class is unconfirmed and best effort is not
// specially allowed, so a test that only queries needs to pass rows alone. The rows arrive by
// value, which lets a caller change its own vector afterwards and build a second session from it
// without disturbing the first.
std::shared_ptr<ComparisonSession> make_session(
    std::vector<ComponentDifference> rows,
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace = {},
    app::TargetOrgClass target_class = app::TargetOrgClass::Unconfirmed, bool allow_best_effort = false) {
    return ComparisonSession::with_dependency_graph(org_endpoint("src", "src@example.com", "00D1"),
                                                    org_endpoint("tgt", "tgt@example.com", "00D2"), std::move(rows),
                                                    std::move(workspace), {}, target_class, "65.0", allow_best_effort);
}

// A failed read becomes a marker text instead of an empty result being dereferenced, so a
// comparison of contents fails with a visible value.
std::string read_file(const fs::path& path) {
    auto text = platform_fs::files::read_regular_file(path);
    return text ? *text : std::string("<unreadable>");
}

// Reads constraint model documents for the tests: a document that mentions "active" has one active
// version, any other has none. The stand-in is put back afterwards.
class ActiveVersionReaderScope {
public:
    // Installing a reader hands back the one it replaces. Keeping that here lets the destructor
    // restore it even when an ASSERT leaves the test early.
    ActiveVersionReaderScope() : previous_(app::compare::set_active_version_reader(&read)) {}
    ~ActiveVersionReaderScope() { app::compare::set_active_version_reader(previous_); }

private:
    static std::expected<std::vector<std::string>, std::string> read(std::string_view document) {
        // This is a plain substring search, so "inactive" would count as active too. A model meant
        // to have no active version must avoid the word, as "draft" does below.
        if (document.find("active") != std::string_view::npos) return std::vector<std::string>{"V1"};
        // An empty list is a successful read that found no active version, which differs from the
        // error a reader may return.
        return std::vector<std::string>{};
    }
    app::compare::ActiveVersionReader previous_;
};

// Ids come from a counter shared by sessions, so the first value depends on which tests ran before
// in the same process. Only the lower bound of 1 and the step between two sessions built back to
// back can be checked.
TEST(ComparisonSession, SessionsTakeConsecutiveIds) {
    const auto first = make_session({});
    const auto second = make_session({});
    EXPECT_GE(first->id(), 1U);
    EXPECT_EQ(second->id(), first->id() + 1);
}

// One side is an org and the other a git checkout. The git side answers with empty strings for
// username and org id, and its label joins the last part of the path to the branch: "/repos/app"
// at "main" gives "app@main".
TEST(ComparisonSession, UsernamesAndOrgIdsComeFromOrgEndpointsOnly) {
    const auto session = ComparisonSession::with_retry_unexpected_errors_alone(
        org_endpoint("src", "src@example.com", "00D1"), git_endpoint("/repos/app", "main"), {}, nullptr, {},
        app::TargetOrgClass::Unconfirmed, "65.0", false, true);
    EXPECT_EQ(session->source_username(), "src@example.com");
    EXPECT_EQ(session->source_org_id(), "00D1");
    EXPECT_EQ(session->target_username(), "");
    EXPECT_EQ(session->target_org_id(), "");
    EXPECT_TRUE(session->retry_unexpected_errors_alone());
    EXPECT_EQ(session->source_label(), "src");
    EXPECT_EQ(session->target_label(), "app@main");
}

// Children are matched by the object name in front of the dot. Both Invoice__c fields are linked,
// whether added or updated, while Other__c.X__c belongs to an object without a row and gets no
// entry.
TEST(ComparisonSession, AnAddedObjectCascadesToAllItsFieldRows) {
    std::vector<ComponentDifference> rows{
        row(MetadataType::CustomObject, "Invoice__c"),
        row(MetadataType::CustomField, "Invoice__c.Total__c", ChangeKind::Add, false),
        row(MetadataType::CustomField, "Invoice__c.Due__c", ChangeKind::Update, false),
        row(MetadataType::CustomField, "Other__c.X__c")};
    const auto added = make_session(rows);
    ASSERT_EQ(added->cascade_children().size(), 1U);
    EXPECT_EQ(added->cascade_children().at(key(MetadataType::CustomObject, "Invoice__c")),
              (std::set<ComponentKey>{key(MetadataType::CustomField, "Invoice__c.Due__c"),
                                      key(MetadataType::CustomField, "Invoice__c.Total__c")}));

    // Only the parent's change kind differs from the first session. The same field rows now give
    // no cascade at all, so the link depends on the object being added.
    rows[0].change = ChangeKind::Update;
    EXPECT_TRUE(make_session(rows)->cascade_children().empty());
}

// B1 tags three models. M1 has an active version and becomes a child, M2 has a row but no active
// version and gets a note instead, and M9 has no row and leaves no entry.
TEST(ComparisonSession, ABundleCascadesOnlyToTaggedModelsWithAnActiveVersion) {
    ActiveVersionReaderScope reader;
    ComponentDifference bundle = row(MetadataType::ProductBundle, "B1", ChangeKind::Add, true,
                                     "<model>M1</model><model>M2</model><model>M9</model>");
    ComponentDifference active_model = row(MetadataType::ConstraintModel, "M1", ChangeKind::Add, true, "active");
    ComponentDifference inactive_model = row(MetadataType::ConstraintModel, "M2", ChangeKind::Add, true, "draft");
    // A reason already present must survive: the note is appended after "; " and does not replace
    // "B1".
    inactive_model.required_by = "B1";
    const auto session = make_session({bundle, active_model, inactive_model});

    EXPECT_EQ(session->cascade_children().at(key(MetadataType::ProductBundle, "B1")),
              (std::set<ComponentKey>{key(MetadataType::ConstraintModel, "M1")}));
    EXPECT_EQ(session->rows()[2].required_by, "B1; not auto-checked: no active version in the source");
    // A model that is linked gets no note, so its empty reason stays empty.
    EXPECT_FALSE(session->rows()[1].required_by.has_value());

    // A second construction over rows that already carry the note does not add it again.
    const auto again = make_session(session->rows());
    EXPECT_EQ(again->rows()[2].required_by, "B1; not auto-checked: no active version in the source");
}

TEST(ComparisonSession, TheModelDocumentReaderDecidesWhichTaggedModelsAreActive) {
    ComponentDifference bundle = row(MetadataType::ProductBundle, "B1", ChangeKind::Add, true, "<model>M1</model>");
    ComponentDifference model = row(MetadataType::ConstraintModel, "M1", ChangeKind::Add, true, "active");
    // A document the reader refuses has no active version.
    EXPECT_TRUE(make_session({bundle, model})->cascade_children().empty());

    // The earlier session was given copies of both rows, so this assignment affects only the
    // sessions built from here on.
    model.source.document =
        "<ConstraintModel xmlns=\"urn:quillary:revenue-cloud:constraint-model\"><versions>"
        "<version name=\"V1\" status=\"Active\"/></versions></ConstraintModel>";
    EXPECT_EQ(make_session({bundle, model})->cascade_children().at(key(MetadataType::ProductBundle, "B1")),
              (std::set<ComponentKey>{key(MetadataType::ConstraintModel, "M1")}));
    EXPECT_EQ(app::compare::read_active_version_names(model.source.document), (std::vector<std::string>{"V1"}));
}

// Pairing drops tags that have no matching row. B1 keeps M1 and loses Gone, while B2 is left with
// nothing and therefore gets no entry, not an empty set, which is why the size is 1.
TEST(ComparisonSession, TaggedModelPairsKeepOnlyModelsThatHaveRows) {
    const std::vector<ComponentDifference> rows{
        row(MetadataType::ProductBundle, "B1", ChangeKind::Add, true, "<model>M1</model><model>Gone</model>"),
        row(MetadataType::ProductBundle, "B2", ChangeKind::Add, true, "<model>Gone</model>"),
        row(MetadataType::ConstraintModel, "M1")};
    const app::compare::RowKeyMap pairs = app::compare::tagged_model_pairs(rows);
    ASSERT_EQ(pairs.size(), 1U);
    EXPECT_EQ(pairs.at(key(MetadataType::ProductBundle, "B1")),
              (std::set<ComponentKey>{key(MetadataType::ConstraintModel, "M1")}));
}

// A refusal is returned as its message, and an empty result means the mode may be used. With a
// records row selected against production, all three modes tried here are refused: best effort
// because of the org, the other two because of the records.
TEST(ComparisonSession, DeployModeRefusals) {
    ComponentDifference records = row(MetadataType::ProductBundle, "B1");
    records.deploy_scope = MetadataDeployScope::Records;
    const app::compare::SelectedKeys selected{records.key()};

    const auto production = make_session({records}, {}, app::TargetOrgClass::Production);
    EXPECT_EQ(production->refuses_deploy_mode(domain::DeployMode::BestEffort, selected),
              "Best effort is not available against a production org. Use Validate or Deploy instead.");
    EXPECT_EQ(production->refuses_deploy_mode(domain::DeployMode::ValidateOnly, selected),
              "Records cannot roll back and deploy in Best Effort only.");
    EXPECT_EQ(production->refuses_deploy_mode(domain::DeployMode::AllOrNothing, selected),
              "Records cannot roll back and deploy in Best Effort only.");
    // The records rule looks at the selection and not at the rows of the session. The records row
    // is still present here, but nothing is selected, so the mode is allowed.
    EXPECT_FALSE(production->refuses_deploy_mode(domain::DeployMode::AllOrNothing, {}));

    // An unconfirmed target is not treated as production, so best effort passes without the extra
    // permission.
    EXPECT_FALSE(make_session({records}, {}, app::TargetOrgClass::Unconfirmed)
                     ->refuses_deploy_mode(domain::DeployMode::BestEffort, selected));
    // The last argument allows best effort explicitly and lifts the production refusal for the
    // same selection.
    EXPECT_FALSE(make_session({records}, {}, app::TargetOrgClass::Production, true)
                     ->refuses_deploy_mode(domain::DeployMode::BestEffort, selected));
}

TEST(ComparisonSession, BestEffortIsRequiredOnlyForSelectedChangedRecordRows) {
    ComponentDifference records = row(MetadataType::ProductBundle, "B1");
    records.deploy_scope = MetadataDeployScope::Records;
    const auto session = make_session({records, row(MetadataType::ApexClass, "C")});
    const app::compare::SelectedKeys with{records.key()};
    const app::compare::SelectedKeys without{key(MetadataType::ApexClass, "C")};
    const app::compare::SelectedKeys none;
    // A null selection stands for all rows, while a pointer to an empty set stands for none.
    // Callers must not swap the two: the same session answers true for the first and false for the
    // second.
    EXPECT_TRUE(session->selection_requires_best_effort(nullptr));
    EXPECT_TRUE(session->selection_requires_best_effort(&with));
    EXPECT_FALSE(session->selection_requires_best_effort(&without));
    EXPECT_FALSE(session->selection_requires_best_effort(&none));
    // Without rows even the null selection has no records in it, so nothing calls for best effort.
    EXPECT_FALSE(make_session({})->selection_requires_best_effort(nullptr));
}

// Null again means the whole comparison, here a single custom field. A selection that is empty, or
// that names only a key without a row, carries no subjects.
TEST(ComparisonSession, PermissionSubjectsFollowTheSelection) {
    const auto session = make_session({row(MetadataType::CustomField, "Invoice__c.Total__c")});
    const app::compare::SelectedKeys none;
    const app::compare::SelectedKeys other{key(MetadataType::ApexClass, "C")};
    EXPECT_TRUE(session->selection_carries_permission_subjects(nullptr));
    EXPECT_FALSE(session->selection_carries_permission_subjects(&none));
    EXPECT_FALSE(session->selection_carries_permission_subjects(&other));
}

TEST(ComparisonSession, AnEditIsWrittenRecordedShownAndCleared) {
    WorkspaceFixture fixture;
    const auto session = make_session({apex_class("Foo", "old body")}, fixture.workspace());

    // The result has two levels: the outer one tells whether the request was accepted, the inner
    // bool whether an edit now stands for the row. Storing a new body gives true, and going back
    // to the original text below gives false.
    auto edited = session->set_source_override(MetadataType::ApexClass, "Foo", std::string("new body"));
    ASSERT_TRUE(edited.has_value()) << edited.error().message();
    EXPECT_TRUE(*edited);
    const auto path = session->source_override_path(key(MetadataType::ApexClass, "Foo"));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, fixture.workspace()->edits() / "classes/Foo.cls");
    EXPECT_EQ(read_file(*path), "new body");
    // The edited mark is laid over the rows handed to the interface, while rows() keeps what the
    // comparison found.
    EXPECT_TRUE(session->ui_differences()[0].edited);
    EXPECT_FALSE(session->rows()[0].edited);

    // Edits are applied to a copy owned by the caller, which receives both the new text and the
    // edited mark.
    std::vector<ComponentDifference> rows = session->rows();
    ASSERT_TRUE(session->apply_source_overrides(rows));
    EXPECT_EQ(rows[0].source.body->text, "new body");
    EXPECT_TRUE(rows[0].edited);

    // The current text counts as no edit: the edit is cleared and its file removed.
    auto cleared = session->set_source_override(MetadataType::ApexClass, "Foo", std::string("old body"));
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(*cleared);
    EXPECT_FALSE(session->source_override_path(key(MetadataType::ApexClass, "Foo")));
    // The path was taken before the edit was cleared, since the session no longer gives one out
    // afterwards.
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_FALSE(session->ui_differences()[0].edited);
}

TEST(ComparisonSession, RefusalsOfAnEdit) {
    WorkspaceFixture fixture;
    ComponentDifference unchanged = apex_class("Same");
    unchanged.change = ChangeKind::NoChange;
    // The class named "../evil" has a row on purpose. Without it the request would be refused as a
    // missing component and the path check would not be reached.
    const auto session = make_session(
        {apex_class("Foo"), unchanged, row(MetadataType::Layout, "Account-Layout::field:Name"), apex_class("../evil")},
        fixture.workspace());
    struct Case {
        const char* label;
        MetadataType type;
        std::string name;
        std::string message;
    };
    // Lookup uses type and name together, so "Foo" is found as a class but not as a trigger, and
    // that case gets the same message as a name with no row.
    const Case cases[] = {
        {"missing row", MetadataType::ApexClass, "Nope",
         "The requested component is not part of the active comparison."},
        {"type differs", MetadataType::ApexTrigger, "Foo",
         "The requested component is not part of the active comparison."},
        {"layout element", MetadataType::Layout, "Account-Layout::field:Name",
         "Only a metadata document that belongs entirely to this row can be edited."},
        {"unchanged", MetadataType::ApexClass, "Same", "This row is not deployable, so its document cannot be edited."},
        {"dot-dot name", MetadataType::ApexClass, "../evil", "The component name does not render a safe file path."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = session->set_source_override(c.type, c.name, std::string("body"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
    }
    // An empty folder shows that the refusals happen before anything is created, even the
    // subfolder for the type.
    EXPECT_TRUE(fs::is_empty(fixture.workspace()->edits()));
}

TEST(ComparisonSession, UnsafeComponentNamesNeverBecomePaths) {
    WorkspaceFixture fixture;
    // Two literals need care. The one with a NUL passes its length of 3, or the string would end
    // after "a". The one with \x01 is split in two because "b" is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    const std::string names[] = {"a/../../b",
                                 "/etc/passwd",
                                 "a\\b",
                                 std::string("a\0b", 3),
                                 "a\x01"
                                 "b",
                                 "a//b",
                                 ""};
    std::vector<ComponentDifference> rows;
    // Each name gets its own row, so the lookup succeeds and the refusal must come from the path
    // check.
    for (const std::string& name : names) rows.push_back(apex_class(name));
    const auto session = make_session(rows, fixture.workspace());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto result = session->set_source_override(MetadataType::ApexClass, name, std::string("body"));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().get_if<SourceOverrideError::UnsafePath>() != nullptr) << result.error().message();
    }
    EXPECT_TRUE(fs::is_empty(fixture.workspace()->edits()));
}

TEST(ComparisonSession, DocumentLimitsCountCharacters) {
    WorkspaceFixture fixture;
    const auto session = make_session({row(MetadataType::Flow, "Big"), apex_class("Foo")}, fixture.workspace());
    // The limit is inclusive: a flow document of exactly this length is accepted and one more
    // character is refused.
    const std::string at_limit(app::compare::kMetadataDocumentEditLimit, 'x');
    EXPECT_TRUE(session->set_source_override(MetadataType::Flow, "Big", at_limit).has_value());
    auto over = session->set_source_override(MetadataType::Flow, "Big", at_limit + "x");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "The edited document is longer than 16777216 characters.");

    // Multi-byte characters count once each.
    std::string accented;
    // This character takes two bytes in UTF-8, so the text holds 1,000,000 characters in 2,000,000
    // bytes. A limit that counted bytes would refuse it, while adding the single "e" makes
    // 1,000,001 characters and goes over.
    for (std::size_t i = 0; i < app::compare::kSourceFileEditLimit; ++i) accented += "\xC3\xA9";
    EXPECT_TRUE(session->set_source_override(MetadataType::ApexClass, "Foo", accented).has_value());
    auto too_long = session->set_source_override(MetadataType::ApexClass, "Foo", accented + "e");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message(), "The edited document is longer than 1000000 characters.");

    // A NUL anywhere is refused like an oversized body.
    for (const MetadataType type : {MetadataType::Flow, MetadataType::ApexClass}) {
        SCOPED_TRACE(std::string(type.wire_id()));
        // The length is given because the literal holds a NUL: 6 characters before it, the NUL
        // itself and 7 after it make 14. Without the length the string would stop at "<Flow>".
        auto nul = session->set_source_override(type, type == MetadataType::Flow ? "Big" : "Foo",
                                                std::string("<Flow>\0</Flow>", 14));
        ASSERT_FALSE(nul.has_value());
        EXPECT_TRUE(nul.error().get_if<SourceOverrideError::HoldsNul>() != nullptr);
    }
}

TEST(ComparisonSession, AFailedWriteKeepsThePreviousEditAndItsEntry) {
    WorkspaceFixture fixture;
    const auto session = make_session({apex_class("Foo")}, fixture.workspace());
    ASSERT_TRUE(session->set_source_override(MetadataType::ApexClass, "Foo", std::string("first")).has_value());
    const fs::path file = fixture.workspace()->edits() / "classes/Foo.cls";

    // A folder with content where the file should be cannot be replaced by a rename, even as root.
    fs::remove(file);
    fs::create_directories(file / "inside");
    auto failed = session->set_source_override(MetadataType::ApexClass, "Foo", std::string("second"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message().starts_with("Could not write the edited document: "))
        << failed.error().message();
    // The entry of the first edit stays even though the write failed, so an entry does not prove
    // that a readable file exists at its path.
    EXPECT_EQ(session->source_override_path(key(MetadataType::ApexClass, "Foo")), file);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(ComparisonSession, AFailedWriteLeavesThePreviousDocumentWhole) {
    WorkspaceFixture fixture;
    const testing::ModeBitsBind bound;  // root too is held to the permission bits
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    const auto session = make_session({apex_class("Foo")}, fixture.workspace());
    ASSERT_TRUE(session->set_source_override(MetadataType::ApexClass, "Foo", std::string("first")).has_value());
    const fs::path folder = fixture.workspace()->edits() / "classes";
    // Without write permission on the folder no entry can be created or replaced in it, while
    // files already there can still be opened.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto failed = session->set_source_override(MetadataType::ApexClass, "Foo", std::string("second"));
    // Permissions come back before the first ASSERT, because a failing one returns at once and
    // would leave a locked folder whose contents cannot be deleted.
    fs::permissions(folder, fs::perms::owner_all);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Could not write the edited document: permission denied");
    EXPECT_EQ(read_file(folder / "Foo.cls"), "first");
    EXPECT_TRUE(session->source_override_path(key(MetadataType::ApexClass, "Foo")).has_value());
}

TEST(ComparisonSession, ALinkPlantedInTheEditsFolderIsNeverFollowed) {
    WorkspaceFixture fixture;
    testing::TempDir outside;
    // The link takes the name of the folder that the first class edit would create, so it has to
    // be in place before that edit.
    fs::create_directory_symlink(outside.path(), fixture.workspace()->edits() / "classes");
    const auto session = make_session({apex_class("Foo")}, fixture.workspace());
    auto result = session->set_source_override(MetadataType::ApexClass, "Foo", std::string("body"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("Could not create the edits directory: "))
        << result.error().message();
    // Nothing reached the target of the link, and the failed first edit leaves no entry in the
    // session either.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(session->source_override_path(key(MetadataType::ApexClass, "Foo")));
}

TEST(ComparisonSession, CloseRemovesTheWorkspaceWithoutFollowingLinks) {
    WorkspaceFixture fixture;
    testing::TempDir outside;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the workspace is removed.
    std::ofstream(outside.path() / "keep.txt") << "precious";
    // The link sits inside the tree to be deleted. A removal that walked through it would take
    // keep.txt along.
    fs::create_directory_symlink(outside.path(), fixture.workspace()->source_project() / "link");
    const fs::path root = fixture.workspace()->root();
    const auto session = make_session({apex_class("Foo")}, fixture.workspace());
    ASSERT_TRUE(session->set_source_override(MetadataType::ApexClass, "Foo", std::string("body")).has_value());

    ASSERT_TRUE(session->close().has_value());
    EXPECT_TRUE(session->is_closed());
    // symlink_status looks at the entry itself, so even a dangling link left at the root would
    // count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(read_file(outside.path() / "keep.txt"), "precious");
    // Closing again succeeds although the folder is already gone, so callers need not track
    // whether they closed before.
    EXPECT_TRUE(session->close().has_value());

    // "Nope" has no row, yet the answer is that the session is closed, which shows that this check
    // comes before the lookup.
    auto refused = session->set_source_override(MetadataType::ApexClass, "Nope", std::string("x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "The comparison session has been closed; the workspace has been removed.");
    // A refused edit must not bring the removed workspace back by creating its folders.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    // Queries still answer from memory.
    EXPECT_TRUE(session->ui_differences()[0].edited);
    EXPECT_TRUE(session->source_override_path(key(MetadataType::ApexClass, "Foo")).has_value());
}

TEST(ComparisonSession, AFailedCloseLeavesTheSessionOpenForAnotherTry) {
    int calls = 0;
    ComparisonSession::Parts parts;
    parts.source = org_endpoint("s");
    parts.target = org_endpoint("t");
    // The closer fails on its first call and succeeds on the second. It refers to calls by
    // reference, so that variable is declared before the session and outlives it.
    parts.closer = [&calls]() -> std::expected<void, app::WorkflowFailure> {
        if (++calls == 1) return std::unexpected(app::WorkflowFailure::operation("busy"));
        return {};
    };
    const auto session = ComparisonSession::from_parts(std::move(parts));
    auto first = session->close();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().detail_text(), "busy");
    EXPECT_FALSE(session->is_closed());
    EXPECT_TRUE(session->close().has_value());
    EXPECT_TRUE(session->close().has_value());
    // Three closes ran the closer twice: the failure left the session open for a second run, and
    // once that succeeded the third close returned success without calling it.
    EXPECT_EQ(calls, 2);
}

TEST(ComparisonSession, ApplyingEdits) {
    WorkspaceFixture fixture;
    ComponentDifference empty_document = row(MetadataType::Flow, "Empty", ChangeKind::Add, true, "<Flow/>");
    const auto session = make_session({row(MetadataType::Flow, "F"), empty_document}, fixture.workspace());

    // Without edits the rows are not touched.
    std::vector<ComponentDifference> untouched = session->rows();
    ASSERT_TRUE(session->apply_source_overrides(untouched));
    EXPECT_EQ(untouched, session->rows());

    ASSERT_TRUE(session->set_source_override(MetadataType::Flow, "F", std::string("<Flow>new</Flow>")));
    ASSERT_TRUE(session->set_source_override(MetadataType::Flow, "Empty", std::string("<Flow>x</Flow>")));
    std::vector<ComponentDifference> rows = session->rows();
    // The edit was accepted while the session's row had content; only the caller's copy is
    // emptied, so the failure arises when the edit is applied.
    rows[1].source.document.clear();
    auto applied = session->apply_source_overrides(rows);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().message(), "The edited component Empty carries no content to replace.");
    // Rows are handled in order and earlier changes are not undone. F was already replaced when
    // Empty failed, so after an error the caller holds a partly edited vector.
    EXPECT_EQ(rows[0].source.document, "<Flow>new</Flow>");
    EXPECT_TRUE(rows[0].edited);

    // An edit file that vanished is reported with the row's name.
    fs::remove(fixture.workspace()->edits() / "flows/F.flow-meta.xml");
    std::vector<ComponentDifference> again = session->rows();
    auto unreadable = session->apply_source_overrides(again);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(unreadable.error().message().starts_with("Could not read the edited document of F: "))
        << unreadable.error().message();
}

TEST(ComparisonSession, EditsReadsAndCloseFromSeveralThreads) {
    WorkspaceFixture fixture;
    std::vector<ComponentDifference> rows;
    for (int i = 0; i < 8; ++i) rows.push_back(apex_class("C" + std::to_string(i)));
    const fs::path root = fixture.workspace()->root();
    auto session = make_session(rows, fixture.workspace());
    std::atomic<bool> closed{false};
    std::atomic<int> after_close_writes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // The flag is read before the edit and set only after close has returned, so a
                // success with saw_closed true must be a write after the close. Reading it after
                // the edit would also count writes that finished just before.
                const bool saw_closed = closed.load();
                // Threads meet on the same rows: thread 0 at step 1 and thread 1 at step 0 both
                // edit C1.
                auto result = session->set_source_override(MetadataType::ApexClass, fmt::format("C{}", (t + i) % 8),
                                                           fmt::format("body {}", i));
                if (saw_closed && result.has_value()) after_close_writes.fetch_add(1);
                // Competing writers may not make one another fail; the one error accepted here is
                // that the session has been closed.
                if (!result) {
                    EXPECT_TRUE(result.error().get_if<SourceOverrideError::SessionClosed>() != nullptr)
                        << result.error().message();
                }
                (void)session->ui_differences();
                (void)session->source_override_path(key(MetadataType::ApexClass, "C1"));
            }
        });
    }
    threads.emplace_back([&] {
        // Yielding gives the writers a chance to start but does not guarantee it. The checks hold
        // wherever the close falls among the edits.
        std::this_thread::yield();
        EXPECT_TRUE(session->close().has_value());
        closed.store(true);
    });
    // The threads use local variables by reference, so they must end before those are checked or
    // destroyed.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(after_close_writes.load(), 0);
    // A writer caught in the middle of an edit must not recreate the folder after close has
    // removed it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    session.reset();
}

TEST(ComparisonSession, ARecordDataRowIsAProgrammingError) {
    // A row of this kind breaks the contract of the constructor's caller, so it throws, unlike
    // refused edits, which come back as error values.
    EXPECT_THROW(make_session({row(MetadataType::DataRecord(0), "Row")}), ::ambrel::support::ProgrammingError);
}

}  // namespace
}  // namespace ambrel::app_tests
