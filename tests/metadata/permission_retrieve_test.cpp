// The permission metadata retrieve: its input checks, the file proofs on real temporary projects and
// the two-sided service over the real gateway with the fake `sf`.

#include "metadata/permissions/permission_retrieve/permission_retrieve_service.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_sf.hpp"
#include "metadata/retrieve/manifest/permission_manifest_writer.hpp"
#include "support/doubles.hpp"
#include "support/mode_bits.hpp"
#include "support/test_paths.hpp"

namespace ambrel::metadata::permissions::permission_retrieve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ambrel::testing::TempDir;
using ambrel::testing::fake_sf::Answer;
using ambrel::testing::fake_sf::FakeSf;
using ambrel::testing::fake_sf::Scenario;
using ambrel::testing::fake_sf::ScopedFakeSf;
using domain::FlsContainerKind;
using domain::PermissionSubject;
using ::testing::HasSubstr;

// Handed to the fake sf as the place its retrieved files come from, so the names and letter case
// in these fixtures decide what the service tests find.
fs::path fixture_orgs() { return ambrel::testing::tests_dir() / "fixtures" / "retrieve" / "orgs"; }

// The key accepts names such as "." or "a/b"; refusing them is left to the service, which lets the
// input tests build such keys.
PermissionComponentKey profile(std::string name) {
    return PermissionComponentKey::create(FlsContainerKind::Profile, std::move(name));
}
PermissionComponentKey permission_set(std::string name) {
    return PermissionComponentKey::create(FlsContainerKind::PermissionSet, std::move(name));
}

// Creates missing parent folders, so a test can name a file deep inside a project in one call. The
// content has no matching root element, and validation still accepts the file: it proves names and
// file types, not documents.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "<x/>";
}

// A lister that records the folders it was asked for and answers through the default one, or fails.
struct RecordingLister {
    // The returned function keeps a pointer to this object, which must therefore outlive it.
    // Failure has priority over a prepared order, and a prepared order is returned without looking
    // at the disk. An empty order means the real folder is listed.
    std::shared_ptr<const DirectoryLister> lister(bool fail = false, std::vector<fs::path> order = {}) {
        return std::make_shared<const DirectoryLister>([this, fail, order](const fs::path& folder) -> DirectoryListing {
            {
                // Held just while the path is recorded, so two workers can list their folders at
                // the same time.
                std::lock_guard lock(mutex);
                asked.push_back(folder);
            }
            if (fail) return std::unexpected(std::make_error_code(std::errc::io_error));
            if (!order.empty()) return order;
            return (*default_directory_lister())(folder);
        });
    }
    // Returns a copy made under the lock, so the caller can compare it while a worker might still
    // be recording.
    std::vector<fs::path> folders() {
        std::lock_guard lock(mutex);
        return asked;
    }
    std::mutex mutex;
    std::vector<fs::path> asked;
};

// A project folder in a temporary directory with its metadata folders.
struct Project {
    // Makes the profiles folder alone. The permission set folder stays missing until a test
    // touches a file in it, and some failure cases rely on that.
    Project() { fs::create_directories(root / "force-app/main/default/profiles"); }
    fs::path profiles() const { return root / "force-app/main/default/profiles"; }
    fs::path permission_sets() const { return root / "force-app/main/default/permissionsets"; }
    // Runs the two steps in the order they need: the identity of the root is captured first and
    // then passed to the validation. Either failure is turned into its message, and success into a
    // fixed word, so a test compares one string.
    std::string validate(const PermissionKeys& keys, const DirectoryLister& lister = *default_directory_lister()) {
        const auto identity = ProjectRootIdentity::capture("dh", root, keys);
        if (!identity) return identity.error().message();
        const auto files = validate_retrieved_files("dh", root, keys, *identity, lister);
        if (!files) return files.error().message();
        // Set on success alone; after a failure it still holds the value from before.
        result = *files;
        return "(valid)";
    }
    // Must stay above root: members are initialised in declaration order, and root is computed
    // from this folder. It is also destroyed after them.
    TempDir dir;
    // Links in the temporary path are resolved here, since the checks on the project treat
    // symbolic links as failures and the expected paths are compared literally.
    fs::path root = fs::canonical(dir.path()) / "proj";
    PermissionFiles result;
};

// Fixes the alias to dh, so it serves the direct validation tests; the service tests, which use
// src and tgt, spell their messages out.
std::string invalid(std::string_view kind, std::string_view name, std::string_view reason) {
    return fmt::format("Invalid Salesforce permission metadata for alias 'dh', component {} '{}': {}", kind, name,
                       reason);
}

TEST(ValidateRetrievedFiles, ProvesEachRequestedFileAndIgnoresExtras) {
    Project p;
    touch(p.profiles() / "Admin.profile-meta.xml");
    // Neither an unrequested profile nor a file with another suffix disturbs the result or appears
    // in it.
    touch(p.profiles() / "Other.profile-meta.xml");
    touch(p.profiles() / "Admin.txt");
    touch(p.permission_sets() / "Sales Ops: East.permissionset-meta.xml");
    ASSERT_EQ(p.validate({profile("Admin"), permission_set("Sales Ops: East")}), "(valid)");
    // The permission set is listed first although it was requested second, in line with the key
    // order, where permission sets precede profiles.
    EXPECT_EQ(p.result, (PermissionFiles{{permission_set("Sales Ops: East"),
                                          p.permission_sets() / "Sales Ops: East.permissionset-meta.xml"},
                                         {profile("Admin"), p.profiles() / "Admin.profile-meta.xml"}}));
}

TEST(ValidateRetrievedFiles, FailureTable) {
    struct Case {
        const char* what;
        // Applied to a new project whose profiles folder already exists, so a case that needs
        // another shape has to rename or remove parts first.
        std::function<void(Project&)> arrange;
        PermissionKeys keys;
        std::string message;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"file missing", [](Project&) {}, {profile("Admin")}, invalid("Profile", "Admin", "expected metadata file is missing")},
        {"wrong letter case",
         [](Project& p) { touch(p.profiles() / "admin.profile-meta.xml"); },
         {profile("Admin")},
         invalid("Profile", "Admin", "retrieved metadata filename does not use the exact requested case")},
        {"two files after case folding, one exact",
         [](Project& p) {
             // The exact name is present, but a second file that is equal after case folding is
             // enough to refuse it. Having both in one folder needs a file system that
             // distinguishes letter case.
             touch(p.profiles() / "Admin.profile-meta.xml");
             touch(p.profiles() / "ADMIN.profile-meta.xml");
         },
         {profile("Admin")},
         invalid("Profile", "Admin", "duplicate case-folded metadata file identities were retrieved")},
        {"file is a symbolic link",
         [](Project& p) {
             // The link leads to a proper regular file, so the refusal comes from the link itself
             // and not from what it points to.
             touch(p.dir.path() / "elsewhere.xml");
             fs::create_symlink(p.dir.path() / "elsewhere.xml", p.profiles() / "Admin.profile-meta.xml");
         },
         {profile("Admin")},
         invalid("Profile", "Admin", "expected metadata file is a symbolic link")},
        {"file is a folder",
         [](Project& p) { fs::create_directories(p.profiles() / "Admin.profile-meta.xml"); },
         {profile("Admin")},
         invalid("Profile", "Admin", "expected metadata path is not a regular file")},
        {"file is a FIFO",
         [](Project& p) { ASSERT_EQ(::mkfifo((p.profiles() / "Admin.profile-meta.xml").c_str(), 0600), 0); },
         {profile("Admin")},
         invalid("Profile", "Admin", "expected metadata path is not a regular file")},
        {"force-app is a symbolic link to a folder, first key of the kind named",
         [](Project& p) {
             fs::rename(p.root / "force-app", p.dir.path() / "real-force-app");
             // Behind the link everything is in order, including the requested file. One linked
             // folder on the way to the file is enough to fail.
             touch(p.dir.path() / "real-force-app/main/default/profiles/Admin.profile-meta.xml");
             fs::create_directory_symlink(p.dir.path() / "real-force-app", p.root / "force-app");
         },
         {profile("Zed"), profile("Admin")},
         invalid("Profile", "Admin", "expected metadata directory is not a regular directory")},
        {"force-app is a file",
         [](Project& p) {
             // The constructor has already made force-app as a folder, which must go before a file
             // can take its name.
             fs::remove_all(p.root / "force-app");
             touch(p.root / "force-app");
         },
         {profile("Admin")},
         invalid("Profile", "Admin", "expected metadata directory is not a regular directory")},
        {"the kind's folder is missing",
         [](Project&) {},
         {permission_set("Ops")},
         invalid("PermissionSet", "Ops", "expected metadata directory is missing")},
        {"the permission sets fail before the profiles are looked at",
         [](Project& p) { touch(p.profiles() / "admin.profile-meta.xml"); },
         {permission_set("Ops"), profile("Admin")},
         invalid("PermissionSet", "Ops", "expected metadata directory is missing")},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Project p;
        // An ASSERT inside one of these functions, such as the one around mkfifo, leaves that
        // function alone, so the validation below still runs.
        c.arrange(p);
        // Folder failures are reported for the first key of the kind in sorted order: with Zed and
        // Admin requested, the message names Admin. In the last case the profile is wrong as well,
        // but permission sets are checked first and their error ends the validation.
        EXPECT_EQ(p.validate(c.keys), c.message);
    }
}

TEST(ValidateRetrievedFiles, TheInjectedListerDecidesOrderAndFailure) {
    {
        SCOPED_TRACE("only profiles: the permission set folder is never looked at");
        Project p;
        touch(p.profiles() / "Admin.profile-meta.xml");
        RecordingLister recording;
        EXPECT_EQ(p.validate({profile("Admin")}, *recording.lister()), "(valid)");
        // Exactly one listing: a kind without requested keys causes no folder access, so its
        // missing folder is no error.
        EXPECT_EQ(recording.folders(), (std::vector<fs::path>{p.profiles()}));
    }
    {
        SCOPED_TRACE("a failing listing names the first key of the kind, without the system's text");
        Project p;
        RecordingLister recording;
        // The lister returns an I/O error, whose own text must not appear in the message.
        EXPECT_EQ(p.validate({profile("Zed"), profile("Admin")}, *recording.lister(true)),
                  invalid("Profile", "Admin", "could not enumerate the expected metadata directory"));
    }
    {
        SCOPED_TRACE("listed duplicates after Unicode case folding, in any order");
        Project p;
        // The name starts with a capital accented letter (bytes C3 89). The listing below adds its
        // small form (C3 A9), which plain ASCII folding would not match.
        touch(p.profiles() / "\xC3\x89quipe.profile-meta.xml");
        RecordingLister recording;
        // The first path does not exist on disk, yet the answer is about duplicates: they are
        // found in the listing before the files are inspected. With the exact name in second
        // place, a search that stopped at the first match would not do.
        const auto lister = recording.lister(
            false, {p.profiles() / "\xC3\xA9QUIPE.profile-meta.xml", p.profiles() / "\xC3\x89quipe.profile-meta.xml"});
        EXPECT_EQ(p.validate({profile("\xC3\x89quipe")}, *lister),
                  invalid("Profile", "\xC3\x89quipe", "duplicate case-folded metadata file identities were retrieved"));
    }
    {
        SCOPED_TRACE("a listed file in another folder, or gone after the listing");
        Project p;
        // The right file name, but next to the project instead of in the profiles folder.
        touch(p.dir.path() / "Admin.profile-meta.xml");
        RecordingLister recording;
        // The whole path is compared, not just the file name, and a file elsewhere gets the same
        // message as one in the wrong letter case.
        EXPECT_EQ(p.validate({profile("Admin")}, *recording.lister(false, {p.dir.path() / "Admin.profile-meta.xml"})),
                  invalid("Profile", "Admin", "retrieved metadata filename does not use the exact requested case"));
        // No such file was made in the profiles folder, so the listing promises an entry that the
        // later look at the file does not find.
        EXPECT_EQ(p.validate({profile("Admin")}, *recording.lister(false, {p.profiles() / "Admin.profile-meta.xml"})),
                  invalid("Profile", "Admin", "enumerated metadata file disappeared before validation"));
    }
}

TEST(ProjectRootIdentity, CaptureAndVerify) {
    Project p;
    const PermissionKeys keys{profile("Admin")};
    {
        TempDir other;
        // The folder was not created. A missing root and a root that is a file give different
        // reasons.
        EXPECT_EQ(ProjectRootIdentity::capture("dh", other.path() / "none", keys).error().message(),
                  invalid("Profile", "Admin", "project root is missing"));
        touch(other.path() / "file");
        EXPECT_EQ(ProjectRootIdentity::capture("dh", other.path() / "file", keys).error().message(),
                  invalid("Profile", "Admin", "project root is not a regular directory"));
    }
    const auto identity = ProjectRootIdentity::capture("dh", p.root, keys);
    ASSERT_TRUE(identity);
    // Nothing has changed yet, so the first check must pass; the three checks after it use this
    // same captured identity.
    EXPECT_TRUE(identity->verify("dh", profile("Admin")));

    // Renamed away first, so that the new folder cannot reuse the inode.
    fs::rename(p.root, p.dir.path() / "moved");
    EXPECT_EQ(identity->verify("dh", profile("Admin")).error().message(),
              invalid("Profile", "Admin", "project root disappeared"));
    // The path is valid again and leads to a folder, but to a different one. A comparison of paths
    // alone would accept it.
    fs::create_directories(p.root);
    EXPECT_EQ(identity->verify("dh", profile("Admin")).error().message(),
              invalid("Profile", "Admin", "project root identity changed"));
    // Plain remove suffices because the new folder is empty, and it frees the name for the link.
    fs::remove(p.root);
    // The link leads back to the very folder that was captured. It is still refused, so the check
    // looks at the entry itself before comparing what lies behind it.
    fs::create_directory_symlink(p.dir.path() / "moved", p.root);
    EXPECT_EQ(identity->verify("dh", profile("Admin")).error().message(),
              invalid("Profile", "Admin", "project root was replaced by a non-directory or symbolic link"));
}

TEST(ValidateRetrievedFiles, AnUnreadableFolderIsCouldNotRun) {
    Project p;
    const testing::ModeBitsBind bound;  // root too is held to the permission bits
    // Without the binding the permission change below might have no effect on a privileged user,
    // and the test would say nothing about unreadable folders.
    if (!bound.holds()) AMBREL_SKIP_UNLESS_CI(bound.why_not());
    touch(p.profiles() / "Admin.profile-meta.xml");
    // Captured while everything is still readable, so the failure belongs to the validation and
    // not to this step.
    const auto identity = ProjectRootIdentity::capture("dh", p.root, {profile("Admin")});
    ASSERT_TRUE(identity);
    // Without search permission on this folder, nothing below it can be looked up, which is not
    // the same as finding that it is missing.
    fs::permissions(p.root / "force-app/main/default", fs::perms::none);
    const auto files =
        validate_retrieved_files("dh", p.root, {profile("Admin")}, *identity, *default_directory_lister());
    // Given back before the first ASSERT, so that an early return does not leave a folder that the
    // cleanup cannot enter.
    fs::permissions(p.root / "force-app/main/default", fs::perms::owner_all);
    ASSERT_FALSE(files);
    // This message names no component: being unable to look is reported as a run that failed, not
    // as wrong metadata.
    EXPECT_EQ(files.error().message(), "Could not run Salesforce metadata retrieve for alias 'dh'");
}

// The service with a workspace root, the fake `sf` and the real gateway.
struct Harness {
    // By default there are two orgs, and a retrieve command is answered from the fixtures. A test
    // that passes its own scenario replaces both parts and has to state what it needs.
    explicit Harness(Scenario scenario = Scenario()
                                             .orgs({"src", "tgt"})
                                             .on_prefix({"project", "retrieve", "start"},
                                                        Answer().retrieve_from(fixture_orgs()))) {
        fake.write(scenario);
        // Installed in the constructor body, after the scenario was written. The optional makes
        // this later construction possible.
        installed.emplace(fake);
    }
    // Each call builds a new service over the same workspace folder, gateway and recording, so a
    // test can adjust one with another lister or starter without touching the next. The version is
    // a parameter because one test passes a bad one.
    PermissionMetadataRetrieveService service(std::string version = "65.0") const {
        auto location =
            *retrieve::workspace::WorkspaceTrustAnchor::at(anchor.path()).workspace_at(anchor.path() / "quillary");
        return PermissionMetadataRetrieveService::with_settings(gateway, location, 60s, std::move(version))
            .with_lister(recording.lister());
    }
    // Counts the entries under the workspace parent. A missing parent counts as zero, so zero
    // means that nothing was left behind, whether the workspace was removed or not made at all.
    std::size_t roots() const {
        const fs::path parent = anchor.path() / "quillary";
        if (!fs::exists(parent)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(parent), fs::directory_iterator()));
    }

    // Declared before installed, which refers to it and is destroyed first.
    FakeSf fake;
    std::optional<ScopedFakeSf> installed;
    TempDir anchor;
    cli::SfCliGateway gateway{ambrel::testing::fake_sf::executable().string(),
                              std::make_unique<process::DefaultProcessRunner>()};
    // Mutable because service() is const but hands out a lister that records into this object.
    mutable RecordingLister recording;
    ambrel::testing::TestToken token;
};

TEST(PermissionMetadataRetrieveService, InputChecks) {
    // Shared by the whole table. That works because refused input leaves no trace, which the
    // checks after the loop confirm.
    Harness h;
    struct Case {
        const char* what;
        // The blank case consists of a space and U+2003, the em space, so an alias is blank by
        // Unicode rules as well.
        std::string source_alias;
        std::string target_alias;
        // The case with a NUL builds its name with an explicit length of 3; from a plain literal
        // the string would end after the first letter.
        PermissionKeys source;
        PermissionKeys target;
        std::string message;
    };
    // clang-format off
    const std::vector<Case> cases{
        {"blank source alias", " \xE2\x80\x83", "tgt", {profile("Admin")}, {}, "Source alias must not be blank"},
        {"blank target alias", "src", "", {profile("Admin")}, {}, "Target alias must not be blank"},
        {"no keys", "src", "tgt", {}, {}, "At least one source or target permission component must be selected"},
        {"a point", "src", "tgt", {profile(".")}, {}, "Invalid permission metadata full name"},
        {"two points", "src", "tgt", {}, {profile("..")}, "Invalid permission metadata full name"},
        {"a slash", "src", "tgt", {profile("a/b")}, {}, "Invalid permission metadata full name"},
        {"a parent path", "src", "tgt", {}, {permission_set("../x")}, "Invalid permission metadata full name"},
        {"a backslash", "src", "tgt", {profile("a\\b")}, {}, "Invalid permission metadata full name"},
        {"a NUL", "src", "tgt", {profile(std::string("a\0b", 3))}, {}, "Invalid permission metadata full name"},
        {"source duplicates by case", "src", "tgt", {profile("Admin"), profile("admin")}, {},
         "Duplicate source permission metadata component identity"},
        {"target duplicates by case", "src", "tgt", {}, {permission_set("\xC3\x89quipe"), permission_set("\xC3\xA9QUIPE")},
         "Duplicate target permission metadata component identity"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = h.service().retrieve(c.source_alias, c.target_alias, c.source, c.target, {}, h.token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_TRUE(result.error().cleanup_errors.empty());
    }
    // Refusal happens before a workspace folder is made and before sf is called.
    EXPECT_FALSE(fs::exists(h.anchor.path() / "quillary"));
    EXPECT_TRUE(h.fake.calls().empty());
    // Accepted: one name as a Profile and a PermissionSet; spaces and a colon.
    const auto accepted =
        h.service().retrieve("src", "tgt", {profile("Admin"), permission_set("admin")}, {}, {}, h.token);
    // This call passes the input checks and fails later, when the retrieved files are checked.
    // Duplicates are therefore judged within one kind: Admin as a profile and admin as a
    // permission set may be requested together.
    ASSERT_FALSE(accepted);
    EXPECT_THAT(accepted.error().message(), HasSubstr("component PermissionSet 'admin'"));
}

TEST(PermissionMetadataRetrieveService, BothSidesRunOnceEachAndTheirFilesAreProven) {
    Harness h;
    const std::set<PermissionSubject> subjects{PermissionSubject{PermissionSubject::Field{"Account", "Rating__c"}}};
    // The two sides ask for different components, so a mix-up of source and target would show in
    // the files or the manifest.
    auto result = h.service().retrieve("src", "tgt", {profile("Admin"), permission_set("Sales_Ops")},
                                       {profile("Admin")}, subjects, h.token);
    ASSERT_TRUE(result) << result.error().message();
    // The returned file paths lie inside this workspace, and it still exists after a success, so
    // its files can be read here.
    const auto& workspace = *result->workspace;
    const fs::path src = workspace.source_project() / "force-app/main/default";
    const fs::path tgt = workspace.target_project() / "force-app/main/default";
    EXPECT_EQ(result->source_files,
              (PermissionFiles{{permission_set("Sales_Ops"), src / "permissionsets/Sales_Ops.permissionset-meta.xml"},
                               {profile("Admin"), src / "profiles/Admin.profile-meta.xml"}}));
    EXPECT_EQ(result->target_files, (PermissionFiles{{profile("Admin"), tgt / "profiles/Admin.profile-meta.xml"}}));
    const auto calls = h.fake.calls();
    // Two commands for three components: one per side, not one per kind or key.
    ASSERT_EQ(calls.size(), 2u);
    // Collected in a set because the two sides run on their own workers and may be recorded in
    // either order. Position 6 of the arguments holds the alias.
    std::set<std::string> aliases{calls[0].args.at(6), calls[1].args.at(6)};
    EXPECT_EQ(aliases, (std::set<std::string>{"src", "tgt"}));
    const auto writer = retrieve::manifest::PermissionManifestWriter::create("65.0");
    const std::vector<PermissionComponentKey> target_list{profile("Admin")};
    // The target's manifest lists the target's own keys, without the permission set asked for on
    // the source side, together with the subjects that both sides share.
    EXPECT_EQ(ambrel::testing::read_file(workspace.target_project() / "manifest" / "package.xml"),
              writer->render_with_subjects(target_list, subjects));
}

TEST(PermissionMetadataRetrieveService, OnlyTargetKeysRunOnlyTheTarget) {
    Harness h;
    auto result = h.service().retrieve("src", "tgt", {}, {profile("Admin")}, {}, h.token);
    ASSERT_TRUE(result) << result.error().message();
    // A side without keys is a success with no files, not an error.
    EXPECT_TRUE(result->source_files.empty());
    EXPECT_EQ(result->target_files.size(), 1u);
    ASSERT_EQ(h.fake.calls().size(), 1u);
    EXPECT_EQ(h.fake.calls()[0].args.at(6), "tgt");
    // The source project is prepared with its manifest even though no command runs for it.
    EXPECT_TRUE(fs::is_regular_file(result->workspace->source_project() / "manifest" / "package.xml"));
    // One folder was listed in the whole call: not the source's, and not the target's permission
    // sets.
    EXPECT_EQ(h.recording.folders(),
              (std::vector<fs::path>{result->workspace->target_project() / "force-app/main/default/profiles"}));
}

TEST(PermissionMetadataRetrieveService, EveryFailureRemovesTheWorkspace) {
    {
        SCOPED_TRACE("a file in the wrong letter case");
        Harness h;
        // The command itself succeeds here; it is the check of the files afterwards that fails,
        // and the workspace has to go all the same.
        const auto result = h.service().retrieve("src", "tgt", {}, {profile("Support")}, {}, h.token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "Invalid Salesforce permission metadata for alias 'tgt', component Profile 'Support': retrieved "
                  "metadata filename does not use the exact requested case");
        EXPECT_EQ(h.roots(), 0u);
    }
    {
        SCOPED_TRACE("the source fails while the target still runs: the target is stopped");
        // The source answers with a failure after 500 ms, while the target would sleep for 30 s.
        // The target has to be stopped and its worker finished before the workspace can be
        // removed.
        Harness h(
            Scenario()
                .on_contains({"--target-org", "tgt"}, Answer().sleep_ms(30000))
                .on_contains(
                    {"--target-org", "src"},
                    Answer()
                        .out(
                            R"({"status": 0, "result": {"status": "Failed", "success": false, "errorMessage": "Boom"}})")
                        .sleep_ms(500)));
        const auto result = h.service().retrieve("src", "tgt", {profile("Admin")}, {profile("Admin")}, {}, h.token);
        ASSERT_FALSE(result);
        // The process exits with code 0, so the failure is taken from the JSON answer. The
        // source's error is returned, not the cancellation that it caused on the target side.
        EXPECT_EQ(result.error().message(),
                  "Salesforce metadata retrieve failed for alias 'src' (exit code 0, CLI status Some(0), timed out: "
                  "false): Boom");
        // At least one, not exactly two, because the target may be stopped before its call is
        // recorded.
        EXPECT_GE(h.fake.calls().size(), 1u);
        EXPECT_EQ(h.roots(), 0u);
    }
    {
        SCOPED_TRACE("the project folder replaced while the command runs");
        Harness h(Scenario().on_prefix({"project", "retrieve", "start"},
                                       Answer().retrieve_from(fixture_orgs()).sleep_ms(1500)));
        // The gateway polls the token while the child runs: the first poll after the child has
        // started renames the project away and makes a new one under the same name.
        std::atomic<bool> replaced{false};
        // The token serves as a hook into the running command. It returns false on each path, so
        // the retrieve is not cancelled and goes on to check the files.
        ambrel::testing::TestToken token([&] {
            const fs::path parent = h.anchor.path() / "quillary";
            if (replaced.load() || !fs::exists(parent)) return false;
            for (const auto& root : fs::directory_iterator(parent)) {
                const fs::path project = root.path() / "target-project";
                // The workspace may exist before this folder does. In that case nothing is
                // changed, and the next poll looks again.
                if (!fs::exists(project / "force-app/main/default/profiles")) continue;
                // The exchange lets one caller alone do the renaming, should two polls arrive
                // together.
                if (replaced.exchange(true)) return false;
                fs::rename(project, root.path() / "moved-away");
                // Same path, different folder: the old one still exists under its new name, so the
                // captured identity cannot match.
                fs::create_directories(project);
            }
            return false;
        });
        const auto result = h.service().retrieve("src", "tgt", {}, {profile("Admin")}, {}, token);
        // If the hook had not fired, the rest would prove nothing about a replaced folder.
        ASSERT_TRUE(replaced.load());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "Invalid Salesforce permission metadata for alias 'tgt', component Profile 'Admin': project root "
                  "identity changed");
        EXPECT_EQ(h.roots(), 0u);
    }
    {
        SCOPED_TRACE("a version that is not numeric");
        Harness h;
        const auto result = h.service("65.x").retrieve("src", "tgt", {profile("Admin")}, {}, {}, h.token);
        ASSERT_FALSE(result);
        // The outer message speaks of the workspace because the version is refused while the
        // manifests are prepared; the actual reason is kept in the nested error checked next.
        EXPECT_EQ(result.error().message(), "Could not prepare the temporary Salesforce metadata workspace");
        EXPECT_EQ(result.error().error.get_if<MetadataRetrieveError::Workspace>()->error.message(),
                  "API version must be numeric");
    }
    {
        SCOPED_TRACE("cancelled while the commands run");
        Harness h(Scenario().on_prefix({"project", "retrieve", "start"}, Answer().sleep_ms(30000)));
        std::atomic<int> polls{0};
        // The first three polls return false and the fourth cancels, so the cancellation arrives
        // after the work has begun. The counter is atomic because both workers may poll.
        ambrel::testing::TestToken token([&] { return ++polls > 3; });
        const auto result = h.service().retrieve("src", "tgt", {profile("Admin")}, {profile("Admin")}, {}, token);
        ASSERT_FALSE(result);
        // One message without an alias, although both sides were stopped.
        EXPECT_EQ(result.error().message(), "Salesforce metadata retrieve was cancelled");
        EXPECT_EQ(h.roots(), 0u);
    }
    {
        SCOPED_TRACE("an exception escaping a worker");
        Harness h;
        // Throws inside the worker thread. An exception leaving the function of a std::thread ends
        // the process, so the service has to catch it there and turn it into an error.
        const auto throwing = std::make_shared<const DirectoryLister>(
            [](const fs::path&) -> DirectoryListing { throw std::runtime_error("lister broke"); });
        const auto result =
            h.service().with_lister(throwing).retrieve("src", "tgt", {profile("Admin")}, {}, {}, h.token);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Could not run Salesforce metadata retrieve for alias 'src'");
        // The detail is a fixed text; the words of the exception do not reach the caller.
        EXPECT_EQ(result.error().error.get_if<MetadataRetrieveError::CouldNotRun>()->detail,
                  "permission metadata retrieve worker panicked");
        EXPECT_EQ(h.roots(), 0u);
    }
    {
        SCOPED_TRACE("a worker that cannot start");
        Harness h;
        int started = 0;
        auto service =
            h.service().with_worker_starter([&](std::function<void()> body) -> std::expected<std::thread, std::string> {
                // Refuses the second start, when the first worker is already running. That one has
                // to be joined before the call returns, since destroying a joinable std::thread
                // ends the process.
                if (++started == 2) return std::unexpected(std::string("no threads"));
                return std::thread(std::move(body));
            });
        const auto result = service.retrieve("src", "tgt", {profile("Admin")}, {profile("Admin")}, {}, h.token);
        ASSERT_FALSE(result);
        // The error names the target, so the source is the side started first.
        EXPECT_EQ(result.error().message(), "Could not run Salesforce metadata retrieve for alias 'tgt'");
        EXPECT_EQ(result.error().error.get_if<MetadataRetrieveError::CouldNotRun>()->detail,
                  "permission metadata retrieve worker panicked");
        // Removing the workspace here also means that the worker that did start no longer uses it.
        EXPECT_EQ(h.roots(), 0u);
    }
}

}  // namespace
}  // namespace ambrel::metadata::permissions::permission_retrieve
