// Names the org reads as one whatever their letter case, and what each side's .forceignore excludes,
// compared and deployed branch to branch end to end: ambrel-server driven over stdio by the pinned
// JSON-RPC client, both branches in one real temporary repository, every case on both roads (the target
// checked out nowhere, and in place on the checked-out target). Two rows of one deploy that spell one
// name in two letter cases fail both; a permission set, a profile or a labels document kept under
// another letter case is matched by its folded name, never given a second document; a repository
// copied from a machine that folds letter case (core.ignorecase=true) commits a bundle file renamed
// only in letter case; a permission document the target keeps only where its rules exclude it is
// refused by that place; a bundle whose definition a side's rules exclude cannot be compared; and a
// name kept in another letter case is refused naming both places.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "e2e/harness.hpp"
#include "support/git_repo.hpp"
#include "support/test_paths.hpp"

namespace ambrel::testing::e2e {
namespace {

namespace bj = boost::json;

constexpr std::string_view kMain = "main";
constexpr std::string_view kCaseFeature = "feature/case";
constexpr std::string_view kProjectFile =
    "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }],\n"
    "  \"sourceApiVersion\": \"65.0\"\n}\n";
const std::string kDefault = "force-app/main/default/";
const std::string kClasses = kDefault + "classes/";
const std::string kLwc = kDefault + "lwc/";
const std::string kLabels = kDefault + "labels/";
const std::string kObjectsFolder = kDefault + "objects/";
const std::string kSets = kDefault + "permissionsets/";
const std::string kProfiles = kDefault + "profiles/";
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr std::string_view kNamespace = "xmlns=\"http://soap.sforce.com/2006/04/metadata\"";

// The two roads of a deploy to a branch.
struct Road {
    std::string name;
    bool in_place = false;
};
const std::vector<Road> kRoads{{"checked out nowhere", false}, {"in place", true}};

std::string class_meta() {
    return std::string(kXmlHead) + "<ApexClass " + std::string(kNamespace) +
           ">\n    <apiVersion>65.0</apiVersion>\n    <status>Active</status>\n</ApexClass>\n";
}

std::string bundle_meta() {
    return std::string(kXmlHead) + "<LightningComponentBundle " + std::string(kNamespace) +
           ">\n    <apiVersion>65.0</apiVersion>\n    <isExposed>false</isExposed>\n</LightningComponentBundle>\n";
}

std::string label(std::string_view name, std::string_view value) {
    return "<labels>\n        <fullName>" + std::string(name) +
           "</fullName>\n        <language>en_US</language>\n        <protected>false</protected>\n        "
           "<shortDescription>" +
           std::string(name) + "</shortDescription>\n        <value>" + std::string(value) + "</value>\n    </labels>";
}

std::string labels_document(const std::vector<std::string>& labels) {
    std::string text = std::string(kXmlHead) + "<CustomLabels " + std::string(kNamespace) + ">\n";
    for (const auto& one : labels) text += "    " + one + "\n";
    return text + "</CustomLabels>\n";
}

std::string field_document(std::string_view name, std::string_view label_text) {
    return std::string(kXmlHead) + "<CustomField " + std::string(kNamespace) + ">\n    <fullName>" + std::string(name) +
           "</fullName>\n    <label>" + std::string(label_text) +
           "</label>\n    <length>80</length>\n    <type>Text</type>\n</CustomField>\n";
}

std::string object_document(std::string_view label_text) {
    return std::string(kXmlHead) + "<CustomObject " + std::string(kNamespace) + ">\n    <label>" +
           std::string(label_text) + "</label>\n    <pluralLabel>" + std::string(label_text) +
           "s</pluralLabel>\n</CustomObject>\n";
}

// A permission document granting the field, with a description that tells the copies apart.
std::string permission_document(std::string_view root, std::string_view description, std::string_view field) {
    std::string text = std::string(kXmlHead) + "<" + std::string(root) + " " + std::string(kNamespace) +
                       ">\n    <description>" + std::string(description) + "</description>\n";
    if (!field.empty()) {
        text += "    <fieldPermissions>\n        <editable>true</editable>\n        <field>" + std::string(field) +
                "</field>\n        <readable>true</readable>\n    </fieldPermissions>\n";
    }
    return text + "</" + std::string(root) + ">\n";
}

std::string layout_document(std::string_view section) {
    return std::string(kXmlHead) + "<Layout " + std::string(kNamespace) + ">\n    <layoutSections>\n        <label>" +
           std::string(section) +
           "</label>\n        <style>TwoColumnsTopToBottom</style>\n    </layoutSections>\n</Layout>\n";
}

void write_class(const GitRepo& repo, const std::string& folder, const std::string& name, std::string_view body) {
    repo.write(folder + name + ".cls", "public class " + name + " { /* " + std::string(body) + " */ }\n");
    repo.write(folder + name + ".cls-meta.xml", class_meta());
}

void write_bundle(const GitRepo& repo, const std::string& name, std::string_view body) {
    repo.write(kLwc + name + "/" + name + ".js", "export default class C {} // " + std::string(body) + "\n");
    repo.write(kLwc + name + "/" + name + ".js-meta.xml", bundle_meta());
}

bj::object local_branch(const std::filesystem::path& repo, std::string_view name) {
    return {{"kind", "git"},
            {"path", repo.string()},
            {"branch", {{"name", name}, {"kind", "local"}, {"isCurrent", false}, {"create", false}}}};
}

bj::object step(std::string_view method, bj::object params, std::vector<std::string_view> until) {
    bj::array kinds;
    for (const auto kind : until) kinds.emplace_back(kind);
    return {{"request", method}, {"params", std::move(params)}, {"until", std::move(kinds)}};
}

// The types compared, each with the names chosen of it, in the order they are opened.
using Selection = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Both branches chosen, each type opened in turn with the previous type's names chosen, the compare of
// the last; then the deploy of every deployable row with `fls_mode`, and with `containers` chosen on the
// container screen when it is given.
bj::array compare_and_deploy(const std::filesystem::path& repo, const Selection& types,
                             std::string_view fls_mode = "NONE",
                             const std::optional<bj::array>& containers = std::nullopt) {
    bj::array steps = steps_to_compare(local_branch(repo, kCaseFeature), local_branch(repo, kMain), types);
    if (containers) {
        steps.push_back(
            step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", fls_mode}}, {"selectingFlsContainers"}));
        steps.push_back(step("workflow/confirmFlsContainers", {{"containers", *containers}}, {"error", "results"}));
    } else {
        steps.push_back(
            step("workflow/deploy", {{"selected", "$deployable"}, {"flsMode", fls_mode}}, {"error", "results"}));
    }
    return steps;
}

// "Type:Name" -> the row's change, and its block reason when it has one.
std::map<std::string, std::string> changes_with_reasons(const bj::object& state) {
    std::map<std::string, std::string> out;
    for (const auto& value : state.at("differences").as_array()) {
        const auto& row = value.as_object();
        std::string change = text_of(row, "change");
        if (const auto reason = text_of(row, "blockReason"); !reason.empty()) change += ": " + reason;
        out[text_of(row, "metadataType") + ":" + text_of(row, "name")] = change;
    }
    return out;
}

// "Type:Name OPERATION" -> "SUCCEEDED", or the failed row's message.
std::map<std::string, std::string> results_of(const bj::object& state) {
    std::map<std::string, std::string> out;
    for (const auto& value : state.at("summary").at("fieldResults").as_array()) {
        const auto& row = value.as_object();
        const std::string status = text_of(row, "status");
        out[text_of(row, "metadataType") + ":" + text_of(row, "name") + " " + text_of(row, "operation")] =
            status == "SUCCEEDED" ? status : status + ": " + text_of(row, "message");
    }
    return out;
}

// "KIND:apiName" -> "PRESENCE", or "PRESENCE blocked: {reason}" for a choice that cannot be chosen.
std::map<std::string, std::string> choices_of(const bj::object& state) {
    std::map<std::string, std::string> out;
    for (const auto& value : state.at("containers").as_array()) {
        const auto& choice = value.as_object();
        std::string shown = text_of(choice, "presence");
        if (!choice.at("selectable").as_bool()) shown += " blocked: " + text_of(choice, "blockReason");
        out[text_of(choice, "kind") + ":" + text_of(choice, "apiName")] = shown;
    }
    return out;
}

// The files of the branch below a folder.
std::vector<std::string> files_below(const GitRepo& repo, std::string_view branch, const std::string& folder) {
    return lines(repo.git({"ls-tree", "-r", "--name-only", std::string(branch), "--", folder}));
}

// A repository whose main holds the project and `main_files`, and whose feature/case, made from main,
// writes `feature_files` (an empty content removes the file). Main is left checked out on the in-place
// road; otherwise HEAD is detached.
class Branches {
public:
    Branches(const std::filesystem::path& root, const Road& road) : repo_(root, "letters"), road_(road) {
        repo_.write("sfdx-project.json", kProjectFile);
    }
    const GitRepo& repo() const { return repo_; }

    // Commits main as written so far, then the feature branch as `write` makes it.
    void branch(const std::function<void(const GitRepo&)>& write) {
        repo_.commit_all("Main");
        repo_.git({"branch", "-M", std::string(kMain)});
        repo_.git({"checkout", "-q", "-b", std::string(kCaseFeature)});
        write(repo_);
        repo_.git({"add", "-A"});
        repo_.git({"commit", "-q", "-m", "Feature"});
        repo_.git({"checkout", "-q", std::string(kMain)});
        if (!road_.in_place) repo_.git({"checkout", "-q", "--detach"});
        before_ = trimmed(repo_.git({"rev-parse", std::string(kMain)}));
    }
    const std::string& before() const { return before_; }
    std::string after() const { return trimmed(repo_.git({"rev-parse", std::string(kMain)})); }
    // What the deploy's commit changed, or nothing when it made none; names beyond ASCII as they are.
    std::vector<std::string> changed() const {
        const std::string now = after();
        if (now == before_) return {};
        return lines(repo_.git({"-c", "core.quotePath=false", "diff", "--name-only", "--no-renames", before_, now}));
    }
    // In place, the working tree holds exactly what main holds.
    void expect_clean() const {
        if (road_.in_place) {
            EXPECT_EQ(repo_.git({"status", "--porcelain", "--untracked-files=all"}), "");
        }
    }

private:
    GitRepo repo_;
    Road road_;
    std::string before_;
};

struct CaseDeployed {
    SessionOutput session;
    std::map<std::string, std::string> changes;
    std::map<std::string, std::string> results;
    std::map<std::string, std::string> choices;
};

CaseDeployed run(const TempDir& root, const GitRepo& repo, const Selection& types, std::string_view fls_mode = "NONE",
                 const std::optional<bj::array>& containers = std::nullopt) {
    CaseDeployed out{
        run_session(root.path(), {{"steps", compare_and_deploy(repo.path(), types, fls_mode, containers)}}),
        {},
        {},
        {}};
    EXPECT_EQ(out.session.exit_code, 0) << out.session.out;
    if (const auto reviewing = out.session.last_state("reviewing")) out.changes = changes_with_reasons(*reviewing);
    if (const auto results = out.session.last_state("results")) out.results = results_of(*results);
    if (const auto choosing = out.session.last_state("selectingFlsContainers")) out.choices = choices_of(*choosing);
    return out;
}

std::string twin_sentence(std::string_view type, std::string_view name, std::string_view other_type,
                          std::string_view other) {
    return "FAILED: " + std::string(type) + " " + std::string(name) + " and " + std::string(other_type) + " " +
           std::string(other) +
           " of this deploy spell one name in two letter cases, which the org does not tell apart; nothing was "
           "written for either.";
}

std::string case_reason(std::string_view type, std::string_view name, std::string_view kept, std::string_view written) {
    return std::string(type) + " " + std::string(name) + " is kept in main as " + std::string(kept) +
           ", a name that differs only in letter case from " + std::string(written) +
           ", which this deploy would write; rename or remove one of them in the branch.";
}

std::string case_sentence(std::string_view type, std::string_view name, std::string_view kept,
                          std::string_view written) {
    return "FAILED: " + case_reason(type, name, kept, written) + " Nothing was written for it.";
}

// The sentence of a row the target keeps under a name that differs only in Unicode normalisation from the one
// the deploy would write: both paths as the sentence shows them, each character beyond ASCII as its code point.
std::string normalisation_sentence(std::string_view type, std::string_view name, std::string_view kept,
                                   std::string_view written) {
    return "FAILED: " + std::string(type) + " " + std::string(name) + " is kept in main as " + std::string(kept) +
           ", a name that differs only in Unicode normalisation from " + std::string(written) +
           ", which this deploy would write (each character beyond ASCII shown as its code point, \\uXXXX); rename "
           "it in the branch to its composed (NFC) form with git mv. Nothing was written for it.";
}

// Two rows of one deploy whose names differ only in ASCII letter case (what a case-only rename made
// without `git mv` on a machine that folds letter case often leaves): a class, a bundle, a label, an
// object with a field of the other spelling. Every such row fails naming the other and nothing of
// either is written; the rest of the deploy is.
TEST(GitLetterCase, RowsOfOneDeployThatSpellOneNameInTwoLetterCasesFailBoth) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        Branches branches(root.path(), road);
        write_class(branches.repo(), kClasses, "Keep", "kept");
        branches.repo().write(kLabels + "CustomLabels.labels-meta.xml", labels_document({label("Kept", "kept")}));
        branches.branch([](const GitRepo& repo) {
            write_class(repo, kClasses, "Bar", "upper");
            write_class(repo, kClasses, "bar", "lower");
            write_class(repo, kClasses, "Fresh", "fresh");
            write_bundle(repo, "pane", "lower");
            write_bundle(repo, "Pane", "upper");
            repo.write(kLabels + "CustomLabels.labels-meta.xml",
                       labels_document({label("Hello", "upper"), label("Kept", "kept"), label("hello", "lower")}));
            repo.write(kObjectsFolder + "Gadget__c/Gadget__c.object-meta.xml", object_document("Gadget"));
            repo.write(kObjectsFolder + "gadget__c/fields/Size__c.field-meta.xml", field_document("Size__c", "Size"));
        });
        const CaseDeployed deployed = run(root, branches.repo(),
                                          {{"ApexClass", {"Bar", "bar", "Fresh"}},
                                           {"LightningComponentBundle", {"pane", "Pane"}},
                                           {"CustomField", {"Gadget__c", "gadget__c"}},
                                           {"CustomLabel", {"Hello", "hello"}}});
        EXPECT_EQ(deployed.results,
                  (std::map<std::string, std::string>{
                      {"ApexClass:Bar ADD", twin_sentence("ApexClass", "Bar", "ApexClass", "bar")},
                      {"ApexClass:bar ADD", twin_sentence("ApexClass", "bar", "ApexClass", "Bar")},
                      {"ApexClass:Fresh ADD", "SUCCEEDED"},
                      {"LightningComponentBundle:Pane ADD",
                       twin_sentence("LightningComponentBundle", "Pane", "LightningComponentBundle", "pane")},
                      {"LightningComponentBundle:pane ADD",
                       twin_sentence("LightningComponentBundle", "pane", "LightningComponentBundle", "Pane")},
                      {"CustomObject:Gadget__c ADD",
                       twin_sentence("CustomObject", "Gadget__c", "CustomField", "gadget__c.Size__c")},
                      {"CustomField:gadget__c.Size__c ADD",
                       twin_sentence("CustomField", "gadget__c.Size__c", "CustomObject", "Gadget__c")},
                      {"CustomLabel:Hello ADD", twin_sentence("CustomLabel", "Hello", "CustomLabel", "hello")},
                      {"CustomLabel:hello ADD", twin_sentence("CustomLabel", "hello", "CustomLabel", "Hello")},
                  }))
            << deployed.session.out;
        EXPECT_EQ(branches.changed(),
                  (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
        branches.expect_clean();
    }
}

// Documents kept under another letter case: a permission set kept as Sales while the source holds
// sales, a profile kept as Admin while the source holds admin, a labels document kept as
// customlabels.labels-meta.xml (also where the repository says core.ignorecase=true), a class kept only
// as a lone foo.cls-meta.xml. The container screen refuses sales and admin with the letter-case
// sentence, and a deploy that chooses them anyway fails them; a new label goes into the kept labels
// document; the class fails its row. Never a second document.
TEST(GitLetterCase, DocumentsKeptUnderAnotherLetterCaseGetNoSecondDocument) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        for (const bool ignore_case : {false, true}) {
            SCOPED_TRACE(road.name + (ignore_case ? ", core.ignorecase=true" : ""));
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            repo.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml", field_document("Rank__c", "Rank"));
            repo.write(kSets + "Sales.permissionset-meta.xml", permission_document("PermissionSet", "kept", ""));
            repo.write(kProfiles + "Admin.profile-meta.xml", permission_document("Profile", "kept", ""));
            repo.write(kLabels + "customlabels.labels-meta.xml", labels_document({label("Kept", "kept")}));
            repo.write(kClasses + "foo.cls-meta.xml", class_meta());
            branches.branch([](const GitRepo& feature) {
                feature.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml",
                              field_document("Rank__c", "Level"));
                std::filesystem::remove(feature.path() / (kSets + "Sales.permissionset-meta.xml"));
                std::filesystem::remove(feature.path() / (kProfiles + "Admin.profile-meta.xml"));
                feature.write(kSets + "sales.permissionset-meta.xml",
                              permission_document("PermissionSet", "source", "Account.Rank__c"));
                feature.write(kProfiles + "admin.profile-meta.xml",
                              permission_document("Profile", "source", "Account.Rank__c"));
                std::filesystem::remove(feature.path() / (kLabels + "customlabels.labels-meta.xml"));
                feature.write(kLabels + "CustomLabels.labels-meta.xml",
                              labels_document({label("Fresh", "fresh"), label("Kept", "kept")}));
                std::filesystem::remove(feature.path() / (kClasses + "foo.cls-meta.xml"));
                write_class(feature, kClasses, "Foo", "foo");
            });
            // Set once the branches are made, as a repository copied from such a machine holds them.
            if (ignore_case) repo.git({"config", "core.ignorecase", "true"});
            const bj::array chosen{bj::object{{"kind", "PERMISSION_SET"}, {"apiName", "sales"}},
                                   bj::object{{"kind", "PROFILE"}, {"apiName", "admin"}}};
            const CaseDeployed deployed = run(
                root, repo, {{"ApexClass", {"Foo"}}, {"CustomLabel", {"Fresh", "Kept"}}, {"CustomField", {"Account"}}},
                "ADDITIVE", chosen);
            const std::string sales = kSets + "sales.permissionset-meta.xml";
            const std::string admin = kProfiles + "admin.profile-meta.xml";
            EXPECT_EQ(deployed.choices,
                      (std::map<std::string, std::string>{
                          {"PERMISSION_SET:sales",
                           "NEW blocked: " +
                               case_reason("PermissionSet", "sales", kSets + "Sales.permissionset-meta.xml", sales)},
                          {"PROFILE:admin", "NEW blocked: " + case_reason("Profile", "admin",
                                                                          kProfiles + "Admin.profile-meta.xml", admin)},
                      }))
                << deployed.session.out;
            EXPECT_EQ(deployed.results,
                      (std::map<std::string, std::string>{
                          {"ApexClass:Foo ADD",
                           case_sentence("ApexClass", "Foo", kClasses + "foo.cls-meta.xml", kClasses + "Foo.cls")},
                          {"CustomField:Account.Rank__c UPDATE", "SUCCEEDED"},
                          {"CustomLabel:Fresh ADD", "SUCCEEDED"},
                          {"PermissionSet:sales ADD",
                           case_sentence("PermissionSet", "sales", kSets + "Sales.permissionset-meta.xml", sales)},
                      }))
                << deployed.session.out;
            EXPECT_EQ(branches.changed(),
                      (std::vector<std::string>{kLabels + "customlabels.labels-meta.xml",
                                                kObjectsFolder + "Account/fields/Rank__c.field-meta.xml"}));
            const std::string labels =
                repo.git({"show", branches.after() + ":" + kLabels + "customlabels.labels-meta.xml"});
            EXPECT_NE(labels.find(label("Fresh", "fresh")), std::string::npos) << labels;
            EXPECT_NE(labels.find(label("Kept", "kept")), std::string::npos) << labels;
            branches.expect_clean();
        }
    }
}

// A repository whose core.ignorecase=true came from a machine that folds letter case, on a file system
// that does not: the deploy's git reads the file system as it is, so a bundle file renamed only in
// letter case is committed under its new name, the old one removed; and in place, an untracked file the
// user left in the bundle's folder under a name that differs only in letter case from a tracked one
// (HELPER.JS beside Helper.js), which git told that the file system folds would take for the tracked file
// and not show, is seen and refuses the deploy, nothing moved.
TEST(GitLetterCase, ABundleFileRenamedOnlyInLetterCaseIsCommittedWhereTheFileSystemDoesNotFoldCase) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        for (const bool untracked : {false, true}) {
            SCOPED_TRACE(road.name + (untracked ? ", an untracked HELPER.JS beside Helper.js" : ""));
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            write_bundle(repo, "card", "card");
            repo.write(kLwc + "card/Helper.js", "export const help = 1;\n");
            branches.branch([](const GitRepo& feature) {
                feature.git({"mv", "--", kLwc + "card/Helper.js", kLwc + "card/helper.js"});
                feature.write(kLwc + "card/helper.js", "export const help = 2;\n");
            });
            // Set once the branches are made, as a repository copied from such a machine holds them.
            repo.git({"config", "core.ignorecase", "true"});
            if (untracked) repo.write(kLwc + "card/HELPER.JS", "mine\n");
            const CaseDeployed deployed = run(root, repo, {{"LightningComponentBundle", {"card"}}});
            if (untracked && road.in_place) {
                EXPECT_NE(deployed.session.out.find(
                              "The checked-out branch has uncommitted changes in files this deploy reads to decide "
                              "what to write; commit or stash them and deploy again. Changed files: " +
                              kLwc + "card/HELPER.JS"),
                          std::string::npos)
                    << deployed.session.out;
                EXPECT_EQ(branches.changed(), std::vector<std::string>{});
                EXPECT_EQ(read_file(repo.path() / (kLwc + "card/HELPER.JS")), "mine\n");
                continue;
            }
            EXPECT_EQ(deployed.results,
                      (std::map<std::string, std::string>{{"LightningComponentBundle:card UPDATE", "SUCCEEDED"}}))
                << deployed.session.out;
            EXPECT_EQ(files_below(repo, kMain, kLwc + "card"),
                      (std::vector<std::string>{kLwc + "card/card.js", kLwc + "card/card.js-meta.xml",
                                                kLwc + "card/helper.js"}));
            EXPECT_EQ(repo.git({"show", branches.after() + ":" + kLwc + "card/helper.js"}), "export const help = 2;\n");
            if (!untracked) branches.expect_clean();
        }
    }
}

// A permission set the target keeps only where its rules exclude it (a second package directory that
// its .forceignore leaves out), or nowhere while its rules exclude the destination: the document is
// not read as the target's, and the deploy refuses it naming the excluded place, as an ADD.
TEST(GitLetterCase, APermissionDocumentTheTargetKeepsOnlyWhereItsRulesExcludeIsRefusedThere) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string name;
        std::string rules;
        std::string kept;
        std::string excluded;
        // The permission set the source holds and the container screen chooses.
        std::string chosen = "Secret";
    };
    const std::string hidden = "legacy-app/main/default/permissionsets/Secret.permissionset-meta.xml";
    const std::string destination = kSets + "Secret.permissionset-meta.xml";
    const Case cases[] = {
        {"kept only in an excluded package directory", "legacy-app/\n", hidden, hidden},
        {"kept nowhere, the destination excluded", "**/permissionsets/Secret*\n", "", destination},
        {"kept only in an excluded package directory under another letter case", "legacy-app/\n", hidden, hidden,
         "secret"},
    };
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(road.name + ", " + c.name);
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            repo.write("sfdx-project.json",
                       "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": "
                       "\"legacy-app\" }],\n  \"sourceApiVersion\": \"65.0\"\n}\n");
            repo.write(".forceignore", c.rules);
            repo.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml", field_document("Rank__c", "Rank"));
            if (!c.kept.empty()) repo.write(c.kept, permission_document("PermissionSet", "hidden", ""));
            branches.branch([&](const GitRepo& feature) {
                feature.write(".forceignore", "");
                if (!c.kept.empty()) std::filesystem::remove(feature.path() / c.kept);
                feature.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml",
                              field_document("Rank__c", "Level"));
                feature.write(kSets + c.chosen + ".permissionset-meta.xml",
                              permission_document("PermissionSet", "source", "Account.Rank__c"));
            });
            const CaseDeployed deployed = run(root, repo, {{"CustomField", {"Account"}}}, "ADDITIVE",
                                              bj::array{bj::object{{"kind", "PERMISSION_SET"}, {"apiName", c.chosen}}});
            EXPECT_EQ(deployed.choices, (std::map<std::string, std::string>{{"PERMISSION_SET:" + c.chosen, "NEW"}}))
                << deployed.session.out;
            EXPECT_EQ(deployed.results,
                      (std::map<std::string, std::string>{
                          {"CustomField:Account.Rank__c UPDATE", "SUCCEEDED"},
                          {"PermissionSet:" + c.chosen + " ADD",
                           "FAILED: PermissionSet " + c.chosen + " would be written to " + c.excluded +
                               ", which the branch's .forceignore excludes; nothing was written for it."},
                      }))
                << deployed.session.out;
            EXPECT_EQ(branches.changed(),
                      (std::vector<std::string>{kObjectsFolder + "Account/fields/Rank__c.field-meta.xml"}));
            branches.expect_clean();
        }
    }
}

// A bundle whose definition one side's rules exclude: the CLI refuses such a side outright ("... is
// forceignored but is required for ..."), so the bundle cannot be compared, and the target's
// definition is never removed; the other bundle deploys.
TEST(GitLetterCase, ABundleWhoseDefinitionASidesRulesExcludeCannotBeCompared) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        for (const bool source_excludes : {true, false}) {
            SCOPED_TRACE(road.name + (source_excludes ? ", the source excludes" : ", the target excludes"));
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            if (!source_excludes) repo.write(".forceignore", "**/card.js-meta.xml\n");
            write_bundle(repo, "card", "card");
            write_bundle(repo, "list", "list");
            branches.branch([&](const GitRepo& feature) {
                feature.write(".forceignore", source_excludes ? "**/card.js-meta.xml\n" : "");
                write_bundle(feature, "card", "changed card");
                write_bundle(feature, "list", "changed list");
            });
            const CaseDeployed deployed = run(root, repo, {{"LightningComponentBundle", {"card", "list"}}});
            const std::string side = source_excludes ? std::string(kCaseFeature) : std::string(kMain);
            EXPECT_EQ(deployed.changes,
                      (std::map<std::string, std::string>{
                          {"LightningComponentBundle:card",
                           "NOT_COMPARABLE: " + kLwc + "card/card.js-meta.xml in " + side +
                               " is the definition of its bundle, which the branch's .forceignore excludes."},
                          {"LightningComponentBundle:list", "UPDATE"},
                      }))
                << deployed.session.out;
            EXPECT_EQ(deployed.results,
                      (std::map<std::string, std::string>{{"LightningComponentBundle:list UPDATE", "SUCCEEDED"}}))
                << deployed.session.out;
            EXPECT_EQ(branches.changed(), (std::vector<std::string>{kLwc + "list/list.js"}));
            branches.expect_clean();
        }
    }
}

// A class the target keeps under a name that differs only in letter case, beside the one the compare
// read or alone: the refusal names both places and says to rename or remove one in the branch.
TEST(GitLetterCase, ANameKeptInAnotherLetterCaseIsRefusedNamingBothPlaces) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        for (const bool both : {true, false}) {
            SCOPED_TRACE(road.name + (both ? ", both spellings kept" : ", only the other spelling kept"));
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            write_class(repo, kClasses, "foo", "lower");
            if (both) write_class(repo, kClasses, "Foo", "upper");
            branches.branch([&](const GitRepo& feature) {
                if (!both) {
                    std::filesystem::remove(feature.path() / (kClasses + "foo.cls"));
                    std::filesystem::remove(feature.path() / (kClasses + "foo.cls-meta.xml"));
                }
                write_class(feature, kClasses, "Foo", "changed");
            });
            const CaseDeployed deployed = run(root, repo, {{"ApexClass", {"Foo"}}});
            EXPECT_EQ(deployed.results,
                      (std::map<std::string, std::string>{
                          {std::string("ApexClass:Foo ") + (both ? "UPDATE" : "ADD"),
                           case_sentence("ApexClass", "Foo", kClasses + "foo.cls", kClasses + "Foo.cls")}}))
                << deployed.session.out;
            EXPECT_EQ(branches.changed(), std::vector<std::string>{});
            branches.expect_clean();
        }
    }
}

// A permission set or profile deployed as a row beside its document chosen on the container screen under
// another letter case (the source keeps Sales and sales, a case-only rename made without `git mv`): the
// screen does not offer the other spelling, and a deploy that chooses it anyway fails both the row and the
// document, nothing of either written, since the org reads them as one container.
TEST(GitLetterCase, ARowAndAPermissionDocumentThatSpellOneNameInTwoLetterCasesFailBoth) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string type;
        std::string kind;
        std::string folder;
        std::string suffix;
        std::string row;
        std::string document;
        // Whether the target keeps both spellings already: a profile's row deploys only over one the
        // target keeps, and its document is prepared only for one the target keeps.
        bool kept = false;
    };
    const Case cases[] = {
        {"PermissionSet", "PERMISSION_SET", kSets, ".permissionset-meta.xml", "Sales", "sales", false},
        {"Profile", "PROFILE", kProfiles, ".profile-meta.xml", "Admin", "admin", true},
    };
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(road.name + ", " + c.type);
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            repo.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml", field_document("Rank__c", "Rank"));
            if (c.kept) {
                repo.write(c.folder + c.row + c.suffix, permission_document(c.type, "kept", ""));
                repo.write(c.folder + c.document + c.suffix, permission_document(c.type, "kept", ""));
            }
            branches.branch([&](const GitRepo& feature) {
                feature.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml",
                              field_document("Rank__c", "Level"));
                feature.write(c.folder + c.row + c.suffix, permission_document(c.type, "upper", "Account.Rank__c"));
                feature.write(c.folder + c.document + c.suffix,
                              permission_document(c.type, "lower", "Account.Rank__c"));
            });
            const CaseDeployed deployed = run(root, repo, {{c.type, {c.row}}, {"CustomField", {"Account"}}}, "ADDITIVE",
                                              bj::array{bj::object{{"kind", c.kind}, {"apiName", c.document}}});
            EXPECT_EQ(deployed.choices.at(c.kind + ":" + c.document),
                      std::string(c.kept ? "EXISTING" : "NEW") +
                          " blocked: This container is deployed as metadata by the comparison row " + c.type + " " +
                          c.row +
                          ", whose name differs from its own only in letter case, which the org does not "
                          "tell apart.")
                << deployed.session.out;
            EXPECT_EQ(deployed.results, (std::map<std::string, std::string>{
                                            {"CustomField:Account.Rank__c UPDATE", "SUCCEEDED"},
                                            {c.type + ":" + c.row + (c.kept ? " UPDATE" : " ADD"),
                                             twin_sentence(c.type, c.row, c.type, c.document)},
                                            {c.type + ":" + c.document + (c.kept ? " UPDATE" : " ADD"),
                                             twin_sentence(c.type, c.document, c.type, c.row)},
                                        }))
                << deployed.session.out;
            EXPECT_EQ(branches.changed(),
                      (std::vector<std::string>{kObjectsFolder + "Account/fields/Rank__c.field-meta.xml"}));
            branches.expect_clean();
        }
    }
}

// A bundle of the source that holds two files whose names differ only in letter case (Helper.js beside
// helper.js, left by a case-only rename made without `git mv`; an Aura controller under two spellings):
// the org reads them as one file, so the row fails naming both and nothing of the bundle is written; the
// class beside it is committed.
TEST(GitLetterCase, ABundleWhoseFilesSpellOneNameInTwoLetterCasesFailsItsRow) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    struct Case {
        std::string type;
        std::string name;
        // The bundle's files in the target, and those the source adds.
        std::map<std::string, std::string> kept;
        std::map<std::string, std::string> added;
        std::string first;
        std::string second;
    };
    const std::string aura_meta =
        std::string(kXmlHead) + "<AuraDefinitionBundle " + std::string(kNamespace) +
        ">\n    <apiVersion>65.0</apiVersion>\n    <description>box</description>\n</AuraDefinitionBundle>\n";
    const Case cases[] = {
        {"LightningComponentBundle",
         "card",
         {{"card/card.js", "export default class C {}\n"},
          {"card/card.js-meta.xml", bundle_meta()},
          {"card/Helper.js", "export const help = 1;\n"}},
         {{"card/helper.js", "export const help = 2;\n"}},
         "Helper.js",
         "helper.js"},
        {"AuraDefinitionBundle",
         "box",
         {{"box/box.cmp", "<aura:component></aura:component>\n"},
          {"box/box.cmp-meta.xml", aura_meta},
          {"box/boxController.js", "({ init: function() {} })\n"}},
         {{"box/BoxController.js", "({ init: function() { return 1; } })\n"}},
         "BoxController.js",
         "boxController.js"},
    };
    for (const Road& road : kRoads) {
        for (const Case& c : cases) {
            SCOPED_TRACE(road.name + ", " + c.type);
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            const std::string folder = kDefault + (c.type == "AuraDefinitionBundle" ? "aura/" : "lwc/");
            for (const auto& [path, content] : c.kept) repo.write(folder + path, content);
            branches.branch([&](const GitRepo& feature) {
                for (const auto& [path, content] : c.added) feature.write(folder + path, content);
                write_class(feature, kClasses, "Fresh", "fresh");
            });
            const CaseDeployed deployed = run(root, repo, {{c.type, {c.name}}, {"ApexClass", {"Fresh"}}});
            EXPECT_EQ(deployed.results,
                      (std::map<std::string, std::string>{
                          {"ApexClass:Fresh ADD", "SUCCEEDED"},
                          {c.type + ":" + c.name + " UPDATE",
                           "FAILED: " + c.type + " " + c.name + " holds the files " + c.first + " and " + c.second +
                               ", whose names differ only in letter case, which the org does not tell apart; nothing "
                               "was written for it."},
                      }))
                << deployed.session.out;
            EXPECT_EQ(branches.changed(),
                      (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
            branches.expect_clean();
        }
    }
}

// A type folder the target keeps under another spelling (Classes/, PermissionSets/, a labels folder
// Labels/): a new component goes into it, as a file system that folds letter case would put it, never into
// a second folder beside it that the org reads as the same.
TEST(GitLetterCase, ANewComponentGoesIntoTheTypeFolderTheTargetKeepsUnderAnotherSpelling) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        TempDir root;
        Branches branches(root.path(), road);
        const GitRepo& repo = branches.repo();
        write_class(repo, kDefault + "Classes/", "Kept", "kept");
        repo.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml", field_document("Rank__c", "Rank"));
        repo.write(kDefault + "PermissionSets/Kept.permissionset-meta.xml",
                   permission_document("PermissionSet", "kept", ""));
        repo.write(kDefault + "Labels/Other.labels-meta.xml", labels_document({label("Kept", "kept")}));
        branches.branch([](const GitRepo& feature) {
            write_class(feature, kClasses, "Fresh", "fresh");
            feature.write(kObjectsFolder + "Account/fields/Rank__c.field-meta.xml", field_document("Rank__c", "Level"));
            feature.write(kSets + "Fresh.permissionset-meta.xml",
                          permission_document("PermissionSet", "source", "Account.Rank__c"));
            feature.write(kLabels + "CustomLabels.labels-meta.xml", labels_document({label("Hello", "hello")}));
        });
        const CaseDeployed deployed =
            run(root, repo, {{"ApexClass", {"Fresh"}}, {"CustomLabel", {"Hello"}}, {"CustomField", {"Account"}}},
                "ADDITIVE", bj::array{bj::object{{"kind", "PERMISSION_SET"}, {"apiName", "Fresh"}}});
        EXPECT_EQ(deployed.results, (std::map<std::string, std::string>{
                                        {"ApexClass:Fresh ADD", "SUCCEEDED"},
                                        {"CustomField:Account.Rank__c UPDATE", "SUCCEEDED"},
                                        {"CustomLabel:Hello ADD", "SUCCEEDED"},
                                    }))
            << deployed.session.out;
        EXPECT_EQ(branches.changed(), (std::vector<std::string>{
                                          kDefault + "Classes/Fresh.cls",
                                          kDefault + "Classes/Fresh.cls-meta.xml",
                                          kDefault + "Labels/CustomLabels.labels-meta.xml",
                                          kDefault + "PermissionSets/Fresh.permissionset-meta.xml",
                                          kObjectsFolder + "Account/fields/Rank__c.field-meta.xml",
                                      }))
            << deployed.session.out;
        branches.expect_clean();
    }
}

// The package directory the project file names force-app, kept in the target as Force-App (a checkout on a
// file system that folds letter case holds either as one folder, and the CLI there reads it): one name at
// every level of the path. A class kept below Force-App, which the compare never reads, fails naming it; a
// new class goes into Force-App, where the target keeps its folder; and where the target keeps both
// spellings, a new class fails naming both. Never a second folder beside the first.
TEST(GitLetterCase, APackageDirectoryKeptUnderAnotherSpellingIsOneFolder) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string upper = "Force-App/main/default/classes/";
    struct Case {
        std::string name;
        // Whether the target keeps a class below force-app too.
        bool both = false;
        std::map<std::string, std::string> results;
        std::vector<std::string> changed;
    };
    const std::string kept_there = case_sentence("ApexClass", "K", upper + "K.cls", kClasses + "K.cls");
    const Case cases[] = {
        {"kept as Force-App",
         false,
         {{"ApexClass:K ADD", kept_there}, {"ApexClass:Fresh ADD", "SUCCEEDED"}},
         {upper + "Fresh.cls", upper + "Fresh.cls-meta.xml"}},
        {"kept as Force-App and force-app",
         true,
         {{"ApexClass:K ADD", kept_there},
          {"ApexClass:Fresh ADD",
           "FAILED: ApexClass Fresh would be written to " + kClasses +
               "Fresh.cls, but main keeps both Force-App and force-app, folders whose names differ only in letter "
               "case, which a file system that folds letter case holds as one; rename or remove one of them in the "
               "branch. Nothing was written for it."}},
         {}},
    };
    for (const Case& c : cases) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(c.name + ", " + road.name);
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            write_class(repo, upper, "K", "kept");
            if (c.both) write_class(repo, kClasses, "Other", "other");
            branches.branch([](const GitRepo& feature) {
                write_class(feature, kClasses, "K", "changed");
                write_class(feature, kClasses, "Fresh", "fresh");
            });
            const CaseDeployed deployed = run(root, repo, {{"ApexClass", {"K", "Fresh"}}});
            EXPECT_EQ(deployed.results, c.results) << deployed.session.out;
            EXPECT_EQ(branches.changed(), c.changed) << deployed.session.out;
            branches.expect_clean();
        }
    }
}

// A project file naming two package directories, force-app (the default) and `other`.
std::string two_directories(std::string_view other) {
    return "{\n  \"packageDirectories\": [{ \"path\": \"force-app\", \"default\": true }, { \"path\": \"" +
           std::string(other) + "\" }],\n  \"sourceApiVersion\": \"65.0\"\n}\n";
}

// One case of a deploy of the feature branch's rows: what main keeps besides the project, what the feature
// branch writes (an empty content removes the file), the types and names compared, and what the deploy
// gives.
struct DeployCase {
    std::string name;
    std::string project = std::string(kProjectFile);
    std::map<std::string, std::string> main_files;
    std::map<std::string, std::string> feature_files;
    Selection selection;
    std::map<std::string, std::string> results;
    std::vector<std::string> changed;
    // The review's rows ("Type:Name" -> change and reason), where the case says them.
    std::map<std::string, std::string> changes = {};
};

// Runs each case on both roads: main as the case keeps it, the feature branch made from it, the rows of
// the selection compared and deployed; the results and the commit's paths as the case says.
void run_cases(const std::vector<DeployCase>& cases) {
    for (const DeployCase& c : cases) {
        for (const Road& road : kRoads) {
            SCOPED_TRACE(c.name + ", " + road.name);
            TempDir root;
            Branches branches(root.path(), road);
            const GitRepo& repo = branches.repo();
            repo.write("sfdx-project.json", c.project);
            for (const auto& [path, content] : c.main_files) repo.write(path, content);
            branches.branch([&](const GitRepo& feature) {
                for (const auto& [path, content] : c.feature_files) {
                    if (content.empty()) {
                        std::filesystem::remove(feature.path() / path);
                    } else {
                        feature.write(path, content);
                    }
                }
            });
            const CaseDeployed deployed = run(root, repo, c.selection);
            if (!c.changes.empty()) {
                EXPECT_EQ(deployed.changes, c.changes) << deployed.session.out;
            }
            EXPECT_EQ(deployed.results, c.results) << deployed.session.out;
            EXPECT_EQ(branches.changed(), c.changed) << deployed.session.out;
            branches.expect_clean();
        }
    }
}

// A class's two files as a map of paths, for a case.
std::map<std::string, std::string> class_files(const std::string& folder, const std::string& name,
                                               std::string_view body) {
    return {{folder + name + ".cls", "public class " + name + " { /* " + std::string(body) + " */ }\n"},
            {folder + name + ".cls-meta.xml", class_meta()}};
}

std::map<std::string, std::string> merged(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Names that a file system folding letter case and Unicode normalisation (macOS, Windows) holds as one,
// beyond ASCII: the package directory the project file names äpp, kept as Äpp, or as äpp in NFD as macOS
// writes it; a layout kept as Account-Über uns for the source's Account-über uns; two layouts of one
// deploy spelled so; a bundle holding übersicht.js and Übersicht.js. A row kept so fails naming both places
// (the compare reads the folder kept in NFD as the package directory, so a class kept there in both forms is
// kept in two places and compares from the first), a new class goes into the folder the target keeps, and two
// rows, or two files of a bundle, spelled so fail: never two files of one name.
TEST(GitLetterCase, NamesBeyondAsciiFoldAsTheUsersDiskFoldsThem) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string nfc = "\xC3\xA4pp";    // äpp
    const std::string upper = "\xC3\x84pp";  // Äpp
    const std::string nfd = "a\xCC\x88pp";   // äpp, its a and its diaeresis apart
    const std::string lower_layout =
        "Account-\xC3\xBC"
        "ber uns";  // Account-über uns
    const std::string upper_layout =
        "Account-\xC3\x9C"
        "ber uns";  // Account-Über uns
    const std::string project = "{\n  \"packageDirectories\": [{ \"path\": \"" + nfc +
                                "\", \"default\": true }],\n  \"sourceApiVersion\": \"65.0\"\n}\n";
    const std::string layouts = kDefault + "layouts/";
    std::vector<DeployCase> cases;
    for (const auto& [spelling, name] : {std::pair{upper, "the package directory kept as \xC3\x84pp"},
                                         std::pair{nfd, "the package directory kept in NFD"}}) {
        const std::string kept = spelling + "/main/default/classes/";
        const std::string own = nfc + "/main/default/classes/";
        // Names that differ only in normalisation are told apart by their code points.
        const std::string refusal =
            spelling == nfd ? normalisation_sentence("ApexClass", "K", "a\\u0308pp/main/default/classes/K.cls",
                                                     "\\u00E4pp/main/default/classes/K.cls")
                            : case_sentence("ApexClass", "K", kept + "K.cls", own + "K.cls");
        cases.push_back({name,
                         project,
                         class_files(kept, "K", "kept"),
                         merged(class_files(own, "K", "changed"), class_files(own, "Fresh", "fresh")),
                         {{"ApexClass", {"K", "Fresh"}}},
                         // The compare reads a folder kept decomposed as the package directory (not one kept in
                         // another letter case): the feature branch, made from main, keeps K in both forms, and K
                         // compares from the first, unchanged.
                         spelling == nfd ? std::map<std::string, std::string>{{"ApexClass:Fresh ADD", "SUCCEEDED"}}
                                         : std::map<std::string, std::string>{{"ApexClass:K ADD", refusal},
                                                                              {"ApexClass:Fresh ADD", "SUCCEEDED"}},
                         {kept + "Fresh.cls", kept + "Fresh.cls-meta.xml"},
                         spelling == nfd ? std::map<std::string, std::string>{{"ApexClass:Fresh", "ADD"},
                                                                              {"ApexClass:K", "NO_CHANGE"}}
                                         : std::map<std::string, std::string>{}});
    }
    cases.push_back(
        {"a layout kept as Account-\xC3\x9C"
         "ber uns",
         std::string(kProjectFile),
         {{layouts + upper_layout + ".layout-meta.xml", layout_document("kept")}},
         {{layouts + lower_layout + ".layout-meta.xml", layout_document("source")}},
         {{"Layout", {lower_layout}}},
         {{"Layout:" + lower_layout + " ADD",
           case_sentence("Layout", lower_layout, layouts + upper_layout + ".layout-meta.xml",
                         layouts + lower_layout + ".layout-meta.xml")}},
         {}});
    cases.push_back(
        {"two layouts of one deploy",
         std::string(kProjectFile),
         {},
         {{layouts + upper_layout + ".layout-meta.xml", layout_document("upper")},
          {layouts + lower_layout + ".layout-meta.xml", layout_document("lower")}},
         {{"Layout", {lower_layout, upper_layout}}},
         {{"Layout:" + lower_layout + " ADD", twin_sentence("Layout", lower_layout, "Layout", upper_layout)},
          {"Layout:" + upper_layout + " ADD", twin_sentence("Layout", upper_layout, "Layout", lower_layout)}},
         {}});
    const std::string lower_file =
        "\xC3\xBC"
        "bersicht.js";  // übersicht.js
    const std::string upper_file =
        "\xC3\x9C"
        "bersicht.js";  // Übersicht.js
    cases.push_back(
        {"a bundle holding one file name in two letter cases",
         std::string(kProjectFile),
         {{kLwc + "card/card.js", "export default class C {}\n"}, {kLwc + "card/card.js-meta.xml", bundle_meta()}},
         {{kLwc + "card/" + lower_file, "export const a = 1;\n"},
          {kLwc + "card/" + upper_file, "export const a = 2;\n"}},
         {{"LightningComponentBundle", {"card"}}},
         {{"LightningComponentBundle:card UPDATE",
           "FAILED: LightningComponentBundle card holds the files " + upper_file + " and " + lower_file +
               ", whose names differ only in letter case, which the org does not tell apart; nothing was "
               "written for it."}},
         {}});
    run_cases(cases);
}

// The .forceignore of a package directory the target keeps under another spelling (Force-App/.forceignore,
// the project file naming force-app) is that directory's, as a file system folding letter case reads it: a
// new class it excludes fails its row, as where the directory is kept as the project file spells it, and the
// class beside it goes in.
TEST(GitLetterCase, TheForceIgnoreOfAPackageDirectoryKeptUnderAnotherSpellingIsThatDirectorys) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    std::vector<DeployCase> cases;
    for (const std::string directory : {"force-app", "Force-App"}) {
        const std::string kept = directory + "/main/default/classes/";
        cases.push_back(
            {"kept as " + directory,
             std::string(kProjectFile),
             merged({{directory + "/.forceignore", "**/classes/Scratch*\n"}}, class_files(kept, "Kept", "kept")),
             // The source's own rules exclude nothing.
             merged({{"force-app/.forceignore", "# none\n"}},
                    merged(class_files(kClasses, "ScratchOne", "one"), class_files(kClasses, "Fresh", "fresh"))),
             {{"ApexClass", {"ScratchOne", "Fresh"}}},
             {{"ApexClass:ScratchOne ADD", "FAILED: ApexClass ScratchOne would be written to " + kept +
                                               "ScratchOne.cls-meta.xml, which the branch's .forceignore excludes; "
                                               "nothing was written for it."},
              {"ApexClass:Fresh ADD", "SUCCEEDED"}},
             {kept + "Fresh.cls", kept + "Fresh.cls-meta.xml"}});
    }
    run_cases(cases);
}

// A .forceignore kept under another spelling of its own name (.ForceIgnore in the package directory, or
// .FORCEIGNORE at the top) is read as a file system that folds letter case reads it: the target's rules keep a
// new class they exclude out of the deploy, and the source's keep a class they exclude out of the compare, as
// where the file is named .forceignore.
TEST(GitLetterCase, AForceIgnoreKeptUnderAnotherSpellingOfItsNameIsRead) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    std::vector<DeployCase> cases;
    for (const std::string file : {"force-app/.ForceIgnore", ".FORCEIGNORE"}) {
        cases.push_back(
            {"kept as " + file,
             std::string(kProjectFile),
             merged({{file, "**/classes/Scratch*\n"}},
                    merged(class_files(kClasses, "Kept", "kept"), class_files(kClasses, "HiddenOne", "main"))),
             merged({{file, "**/classes/Hidden*\n"}}, merged(class_files(kClasses, "HiddenOne", "changed"),
                                                             merged(class_files(kClasses, "ScratchOne", "one"),
                                                                    class_files(kClasses, "Fresh", "fresh")))),
             {{"ApexClass", {"Fresh", "HiddenOne", "ScratchOne"}}},
             {{"ApexClass:ScratchOne ADD", "FAILED: ApexClass ScratchOne would be written to " + kClasses +
                                               "ScratchOne.cls-meta.xml, which the branch's .forceignore excludes; "
                                               "nothing was written for it."},
              {"ApexClass:Fresh ADD", "SUCCEEDED"}},
             {kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"},
             {{"ApexClass:Fresh", "ADD"}, {"ApexClass:ScratchOne", "ADD"}}});
    }
    run_cases(cases);
}

// NFC and NFD spellings of one name are one component, as the org and a file system folding Unicode
// normalisation hold one: a layout the source renamed from its composed name to the decomposed one macOS
// writes, with the same bytes, is NO_CHANGE, not a new layout; one the target keeps decomposed, which the
// source changed, fails its row naming both paths by their code points, with the fix; a new class where the
// target keeps the package directory in both forms fails naming both; a bundle holding one file name in both
// forms fails its row. Never two files of one name.
TEST(GitLetterCase, NfcAndNfdSpellingsOfOneNameAreOneComponent) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string layouts = kDefault + "layouts/";
    const std::string composed =
        "Account-\xC3\x9C"
        "ber uns";  // Account-Über uns, its Ü one character
    const std::string decomposed =
        "Account-U\xCC\x88"
        "ber uns";  // the same, its U and its diaeresis apart
    const std::string nfc_file = layouts + composed + ".layout-meta.xml";
    const std::string nfd_file = layouts + decomposed + ".layout-meta.xml";
    const std::string nfc_app = "\xC3\xA4pp";  // äpp
    const std::string nfd_app = "a\xCC\x88pp";
    const std::string app_project = "{\n  \"packageDirectories\": [{ \"path\": \"" + nfc_app +
                                    "\", \"default\": true }],\n  \"sourceApiVersion\": \"65.0\"\n}\n";
    const std::string nfc_classes = nfc_app + "/main/default/classes/";
    const std::string nfd_classes = nfd_app + "/main/default/classes/";
    const std::string nfc_view =
        "\xC3\xBC"
        "bersicht.js";  // übersicht.js
    const std::string nfd_view =
        "u\xCC\x88"
        "bersicht.js";
    run_cases({
        {"a layout renamed to its decomposed name",
         std::string(kProjectFile),
         {{nfc_file, layout_document("same")}},
         merged({{nfc_file, ""}, {nfd_file, layout_document("same")}}, class_files(kClasses, "Fresh", "fresh")),
         {{"Layout", {composed}}, {"ApexClass", {"Fresh"}}},
         {{"ApexClass:Fresh ADD", "SUCCEEDED"}},
         {kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"},
         {{"ApexClass:Fresh", "ADD"}, {"Layout:" + composed, "NO_CHANGE"}}},
        {"a layout the target keeps decomposed",
         std::string(kProjectFile),
         {{nfd_file, layout_document("kept")}},
         {{nfd_file, ""}, {nfc_file, layout_document("source")}},
         {{"Layout", {composed}}},
         {{"Layout:" + composed + " UPDATE",
           normalisation_sentence("Layout", composed, kDefault + "layouts/Account-U\\u0308ber uns.layout-meta.xml",
                                  kDefault + "layouts/Account-\\u00DCber uns.layout-meta.xml")}},
         {},
         {{"Layout:" + composed, "UPDATE"}}},
        {"the package directory kept in both forms",
         app_project,
         merged(class_files(nfc_classes, "Kept", "kept"), class_files(nfd_classes, "Other", "other")),
         class_files(nfc_classes, "Fresh", "fresh"),
         {{"ApexClass", {"Fresh"}}},
         {{"ApexClass:Fresh ADD",
           "FAILED: ApexClass Fresh would be written to \\u00E4pp/main/default/classes/Fresh.cls, but main keeps both "
           "a\\u0308pp and \\u00E4pp, folders whose names differ only in Unicode normalisation (each character beyond "
           "ASCII shown as its code point, \\uXXXX), which a file system that folds it holds as one; move what the "
           "one not in composed (NFC) form holds into the other with git mv. Nothing was written for it."}},
         {}},
        {"a bundle holding one file name in both forms",
         std::string(kProjectFile),
         {{kLwc + "card/card.js", "export default class C {}\n"}, {kLwc + "card/card.js-meta.xml", bundle_meta()}},
         {{kLwc + "card/" + nfc_view, "export const a = 1;\n"}, {kLwc + "card/" + nfd_view, "export const a = 2;\n"}},
         {{"LightningComponentBundle", {"card"}}},
         {{"LightningComponentBundle:card UPDATE",
           "FAILED: LightningComponentBundle card holds the files u\\u0308bersicht.js and \\u00FCbersicht.js, whose "
           "names differ only in Unicode normalisation (each character beyond ASCII shown as its code point, "
           "\\uXXXX), which the org does not tell apart; nothing was written for it."}},
         {}},
    });
}

// Below an object's folder the kept spelling is followed too: a new field goes into the Fields/ folder the
// target keeps for the object, never into a fields/ folder beside it.
TEST(GitLetterCase, ANewFieldGoesIntoTheFieldsFolderTheTargetKeepsUnderAnotherSpelling) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string account = kObjectsFolder + "Account/";
    run_cases({{"Fields/ kept",
                std::string(kProjectFile),
                {{account + "Account.object-meta.xml", object_document("Account")},
                 {account + "Fields/Rank__c.field-meta.xml", field_document("Rank__c", "Rank")}},
                {{account + "fields/Size__c.field-meta.xml", field_document("Size__c", "Size")}},
                {{"CustomField", {"Account"}}},
                {{"CustomField:Account.Size__c ADD", "SUCCEEDED"}},
                {account + "Fields/Size__c.field-meta.xml"}}});
}

// The letter-case sentence names the path this deploy would write: a row K the target keeps as k.cls below
// another spelling of the package directory is written as K.cls, and one kept below another spelling of a
// package directory that is not the deploy's goes into the deploy's own.
TEST(GitLetterCase, TheLetterCaseSentenceNamesThePathThisDeployWouldWrite) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string upper = "Force-App/main/default/classes/";
    const std::string other = "Other-App/main/default/classes/";
    run_cases({
        {"k.cls kept below Force-App",
         std::string(kProjectFile),
         class_files(upper, "k", "kept"),
         class_files(kClasses, "K", "changed"),
         {{"ApexClass", {"K"}}},
         {{"ApexClass:K ADD", case_sentence("ApexClass", "K", upper + "k.cls", kClasses + "K.cls")}},
         {}},
        {"K.cls kept below Other-App, the second package directory",
         two_directories("other-app"),
         merged(class_files(other, "K", "kept"), class_files(kClasses, "Kept", "kept")),
         class_files(kClasses, "K", "changed"),
         {{"ApexClass", {"K"}}},
         {{"ApexClass:K ADD", case_sentence("ApexClass", "K", other + "K.cls", kClasses + "K.cls")}},
         {}},
    });
}

// The checked-out target (main, in place) as the feature branch's class K and the new class Fresh find it
// after `user` changed its working tree or index: how the deploy of both ended.
struct UserChanged {
    CaseDeployed deployed;
    std::vector<std::string> changed;
};
UserChanged deploy_after(const TempDir& root, const std::function<void(const GitRepo&)>& user) {
    Branches branches(root.path(), kRoads.back());
    const GitRepo& repo = branches.repo();
    write_class(repo, kClasses, "Kept", "kept");
    branches.branch([](const GitRepo& feature) {
        write_class(feature, kClasses, "K", "changed");
        write_class(feature, kClasses, "Fresh", "fresh");
    });
    user(repo);
    UserChanged out{run(root, repo, {{"ApexClass", {"K", "Fresh"}}}), {}};
    out.changed = branches.changed();
    return out;
}

// A package directory the checked-out target keeps under another spelling only in the user's index (a class
// staged below Force-App, then removed from disk, or marked skip-worktree as well) is found as one kept on
// disk is: the class K there fails its row, said to be held uncommitted, and the new class Fresh fails for
// the two spellings of the folder, so nothing is committed, never a force-app/.../K.cls that the user's next
// commit would put beside it.
TEST(GitLetterCase, APackageDirectoryKeptUnderAnotherSpellingOnlyInTheIndexIsFoundAsOneOnDisk) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string upper = "Force-App/main/default/classes/";
    const auto remove_from_disk = [upper](const GitRepo& repo) {
        std::filesystem::remove_all(repo.path() / "Force-App");
    };
    struct Case {
        std::string name;
        std::function<void(const GitRepo&)> index;
    };
    const Case cases[] = {
        {"untracked on disk", [](const GitRepo&) {}},
        {"staged, then removed from disk",
         [&](const GitRepo& repo) {
             repo.git({"add", "--", "Force-App"});
             remove_from_disk(repo);
         }},
        {"staged, marked skip-worktree, then removed from disk",
         [&](const GitRepo& repo) {
             repo.git({"add", "--", "Force-App"});
             repo.git({"update-index", "--skip-worktree", "--", upper + "K.cls", upper + "K.cls-meta.xml"});
             remove_from_disk(repo);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const UserChanged ended = deploy_after(root, [&](const GitRepo& repo) {
            write_class(repo, upper, "K", "mine");
            c.index(repo);
        });
        EXPECT_EQ(ended.deployed.results,
                  (std::map<std::string, std::string>{
                      {"ApexClass:K ADD",
                       "FAILED: ApexClass K is held uncommitted in main's working tree or index as " + upper +
                           "K.cls, a name that differs only in letter case from " + kClasses +
                           "K.cls, which this deploy would write; rename or remove it there. Nothing was written for "
                           "it."},
                      {"ApexClass:Fresh ADD",
                       "FAILED: ApexClass Fresh would be written to " + kClasses +
                           "Fresh.cls, but main's working tree or index holds both Force-App and force-app, folders "
                           "whose names differ only in letter case, which a file system that folds letter case holds "
                           "as one; rename or remove one of them there. Nothing was written for it."}}))
            << ended.deployed.session.out;
        EXPECT_EQ(ended.changed, std::vector<std::string>{});
    }
}

// "Kept in main" is said only of what main keeps: a class the checked-out target holds only in its working
// tree or index (k.cls untracked, or staged and then removed from disk) under a name that differs only in
// letter case is said to be held there uncommitted, for the user to rename or remove; the class beside it
// goes in.
TEST(GitLetterCase, ANameHeldOnlyInTheWorkingTreeOrIndexIsNotSaidToBeKeptInTheBranch) {
    AMBREL_REQUIRE_GIT_AND_JSONRPC_CLIENT();
    const std::string uncommitted =
        "FAILED: ApexClass K is held uncommitted in main's working tree or index as " + kClasses +
        "k.cls, a name that differs only in letter case from " + kClasses +
        "K.cls, which this deploy would write; rename or remove it there. Nothing was written for it.";
    struct Case {
        std::string name;
        std::function<void(const GitRepo&)> user;
    };
    const Case cases[] = {
        {"untracked", [](const GitRepo& repo) { write_class(repo, kClasses, "k", "mine"); }},
        {"staged, then removed from disk",
         [](const GitRepo& repo) {
             write_class(repo, kClasses, "k", "mine");
             repo.git({"add", "--", kClasses + "k.cls", kClasses + "k.cls-meta.xml"});
             std::filesystem::remove(repo.path() / (kClasses + "k.cls"));
             std::filesystem::remove(repo.path() / (kClasses + "k.cls-meta.xml"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const UserChanged ended = deploy_after(root, c.user);
        EXPECT_EQ(ended.deployed.results, (std::map<std::string, std::string>{{"ApexClass:K ADD", uncommitted},
                                                                              {"ApexClass:Fresh ADD", "SUCCEEDED"}}))
            << ended.deployed.session.out;
        EXPECT_EQ(ended.changed, (std::vector<std::string>{kClasses + "Fresh.cls", kClasses + "Fresh.cls-meta.xml"}));
    }
}

}  // namespace
}  // namespace ambrel::testing::e2e
