/*
 * Checks how JSON request parameters are turned into typed values, and the wording of the errors
 * for input that is refused. In the table-driven test, JSON text goes through params_of into a
 * parser wrapped by via, and outcome reduces the result to one string that is compared with the
 * expected sentence. The later tests call the parsers directly and look inside the values they
 * return: defaults, duplicates, dropped members and resolved paths. The tests share no state, so
 * they can run in any order.
 */
#include "dispatch/params.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "git/repo_path.hpp"

namespace ambrel::dispatch {
namespace {

using metadata_types::MetadataType;

// Turns the JSON text of a test into the value a parser receives. Text that is not valid JSON
// throws, so a typo in a test shows up as an error quoting the text rather than as a refusal by
// the parser under test.
json::Value params_of(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
    return *parsed;
}

// The error sentence of a refused parse, or "ok".
template <class T>
std::string outcome(const ParamResult<T>& result) {
    // An accepted parse is reduced to "ok" and its value is dropped, so the table can show that
    // input is accepted but not what it became; the later tests cover the values.
    if (result) return "ok";
    // Every refusal that passes through here must carry the invalid-params code and no extra data,
    // so table rows need only state the sentence. These are EXPECT checks because the ASSERT forms
    // return without a value and cannot be used in a function that returns a string.
    EXPECT_EQ(result.error().code, protocol::kInvalidParams);
    EXPECT_FALSE(result.error().data.has_value());
    return result.error().message;
}

// One row of the refusal table: a label for failure output, the wrapped parser, the JSON text to
// feed it, and the exact sentence expected, or "ok" when the input must be accepted.
struct ErrorCase {
    std::string name;
    std::function<std::string(const json::Value&)> parse;
    std::string params;
    std::string expected;
};

// Hides the result type of a parser, so that parsers returning different ParamResult types fit in
// one table. A function name passed here decays to a plain pointer, which loses default arguments,
// so the parser must be callable with the parameters alone; those that also need a key are wrapped
// in a lambda first.
template <class F>
std::function<std::string(const json::Value&)> via(F parser) {
    // The parser is captured by copy because the returned function outlives the argument of via.
    return [parser](const json::Value& params) { return outcome(parser(params)); };
}

// Sentences are compared in full, so changing the wording, or which check comes first, breaks a
// row here.
TEST(RequestParameters, RefuseMalformedInputWithTheParameterSentence) {
    const auto path = via([](const json::Value& p) { return string_param(p, "path"); });
    const auto file_path = via([](const json::Value& p) { return path_param(p, "path"); });
    const auto selection = via(string_set_param);
    const auto tests = via(parse_test_names);
    // The mode is required and case-sensitive: a missing flsMode gets the same sentence as
    // "additive" in lower case. The deploy mode below differs, since missing or null is accepted
    // there.
    const auto fls = via(parse_fls_mode);
    const auto deploy_mode = via(parse_optional_deploy_mode);
    const auto keys = via(parse_component_keys);
    // The kind is checked before the name. An entry of {"kind":1} is wrong on both counts, yet
    // must report the kind sentence.
    const auto containers = via(parse_container_pairs);
    // The session id must be a non-negative integer as written in the JSON: 3.0, "3" and -1 are
    // refused, all with the sentence "must be a number". This relies on the JSON value keeping 3.0
    // distinct from 3.
    const auto confirm_tests = via(parse_confirm_tests);
    const auto source = via(parse_component_source);
    // Only a missing endpoint gets the "must be an object" sentence; the number 3 is reported as a
    // bad kind instead. The branch behaves alike: when absent it is reported as a missing object,
    // but the text "main" is reported as a branch without a name.
    const auto endpoint = via(parse_endpoint_param);
    // A null flsMode counts as not sent, so "selected":[] next to "flsMode":null is half a pair
    // and is refused. Even an empty selected array counts as sent.
    const auto export_session = via(parse_export_session);
    const auto export_manifest = via(parse_export_manifest);
    // Findings are read only for the fix action: recheck with "findings":"x" is accepted, while
    // fix refuses a missing or empty list, a negative number and 1.0.
    const auto health = via(parse_confirm_target_health);
    const auto selectable = via(parse_selectable_metadata_type);
    const auto layout = via(parse_layout_mode);
    const auto flag = via([](const json::Value& p) { return parse_flag(p, "allowBestEffortOnProduction"); });
    const auto level = via(parse_log_level);
    const auto side = via(parse_side);
    // The key itself is required although its value may be null: {} is refused, {"body":null} is
    // accepted.
    const auto body = via(parse_body);

    // Covers a missing selection and one that is not an array. An array holding a non-string gets
    // a different sentence, as the ["a",1] row shows.
    const std::string kSelectionArray = "Parameter 'currentSelection' must be an array of strings.";
    const std::string kKeys = "Parameter 'selected' must be an array of component keys.";
    // An unknown type, a missing name and an entry that is not an object all share this sentence;
    // kKeys is for a selected value that is not an array.
    const std::string kEntry = "Each 'selected' entry must have a known 'metadataType' and a 'name' string.";
    const std::string kFindings = "Parameter 'findings' must be a non-empty array of non-negative integers.";
    // Taken from the shared constant rather than spelled out, so these rows follow a change to its
    // wording, unlike the sentences written as literals.
    const std::string kDeployMode(kDeployModeMessage);
    const std::vector<ErrorCase> cases = {
        {"path missing", path, "{}", "Parameter 'path' must be a string."},
        {"path a number", path, R"({"path":3})", "Parameter 'path' must be a string."},
        {"params not an object", path, R"([1])", "Parameter 'path' must be a string."},
        {"empty path is a text", path, R"({"path":""})", "ok"},
        {"selection a single text", selection, R"({"currentSelection":"a"})", kSelectionArray},
        {"selection missing", selection, "{}", kSelectionArray},
        {"selection with a number", selection, R"({"currentSelection":["a",1]})",
         "Parameter 'currentSelection' must contain only strings."},
        {"empty selection", selection, R"({"currentSelection":[]})", "ok"},
        {"tests not an array", tests, R"({"tests":{}})", "Parameter 'tests' must be an array of strings."},
        {"tests with null", tests, R"({"tests":[null]})", "Parameter 'tests' must contain only strings."},
        {"fls lower case", fls, R"({"flsMode":"additive"})", "Parameter 'flsMode' must be one of NONE, ADDITIVE, ALL."},
        {"fls missing", fls, "{}", "Parameter 'flsMode' must be one of NONE, ADDITIVE, ALL."},
        {"deploy mode FAST", deploy_mode, R"({"deployMode":"FAST"})", kDeployMode},
        {"deploy mode a number", deploy_mode, R"({"deployMode":3})", kDeployMode},
        {"deploy mode an object", deploy_mode, R"({"deployMode":{}})", kDeployMode},
        {"deploy mode null", deploy_mode, R"({"deployMode":null})", "ok"},
        {"deploy mode missing", deploy_mode, "{}", "ok"},
        {"selected not an array", keys, R"({"selected":{}})", kKeys},
        {"selected unknown type", keys, R"({"selected":[{"metadataType":"Nope","name":"a"}]})", kEntry},
        {"selected without name", keys, R"({"selected":[{"metadataType":"ApexClass"}]})", kEntry},
        {"selected entry not an object", keys, R"({"selected":["ApexClass"]})", kEntry},
        {"containers missing", containers, "{}", "Parameter 'containers' must be an array."},
        {"container kind lower case", containers, R"({"containers":[{"kind":"profile","apiName":"A"}]})",
         "Each container 'kind' must be PERMISSION_SET or PROFILE."},
        {"container without api name", containers, R"({"containers":[{"kind":"PROFILE"}]})",
         "Each container must have an 'apiName' string."},
        {"container kind checked before api name", containers, R"({"containers":[{"kind":1}]})",
         "Each container 'kind' must be PERMISSION_SET or PROFILE."},
        {"session id as 3.0", confirm_tests, R"({"sessionId":3.0,"tests":[]})",
         "Parameter 'sessionId' must be a number."},
        {"session id as text", confirm_tests, R"({"sessionId":"3","tests":[]})",
         "Parameter 'sessionId' must be a number."},
        {"session id negative", confirm_tests, R"({"sessionId":-1,"tests":[]})",
         "Parameter 'sessionId' must be a number."},
        {"confirm tests bad mode", confirm_tests, R"({"sessionId":1,"tests":[],"deployMode":"X"})", kDeployMode},
        {"source unknown type", source, R"({"sessionId":1,"metadataType":"X","name":"a"})",
         "Parameter 'metadataType' must be a known metadata type id."},
        {"source without name", source, R"({"sessionId":1,"metadataType":"ApexClass"})",
         "Parameter 'name' must be a string."},
        {"endpoint missing", endpoint, "{}", "Parameter 'endpoint' must be an object."},
        {"endpoint not an object", endpoint, R"({"endpoint":3})",
         "Parameter 'endpoint.kind' must be org, git or github."},
        {"endpoint unknown kind", endpoint, R"({"endpoint":{"kind":"svn"}})",
         "Parameter 'endpoint.kind' must be org, git or github."},
        {"github endpoint", endpoint, R"({"endpoint":{"kind":"github"}})", "GitHub endpoints are not yet supported."},
        {"org with empty alias", endpoint, R"({"endpoint":{"kind":"org","alias":""}})",
         "An org endpoint must carry a non-empty 'alias'."},
        {"git without path", endpoint, R"({"endpoint":{"kind":"git","branch":{"name":"main"}}})",
         "A git endpoint must carry a non-empty 'path'."},
        {"git without branch", endpoint, R"({"endpoint":{"kind":"git","path":"/r"}})",
         "A git endpoint must carry a 'branch' object."},
        {"git branch not an object", endpoint, R"({"endpoint":{"kind":"git","path":"/r","branch":"main"}})",
         "A git branch must carry a non-empty 'name'."},
        {"git branch of unknown kind", endpoint,
         R"({"endpoint":{"kind":"git","path":"/r","branch":{"name":"main","kind":"tag"}}})",
         "A git branch 'kind' must be local or remote."},
        {"export with selected but null fls mode", export_session, R"({"path":"p","selected":[],"flsMode":null})",
         "Parameters 'selected' and 'flsMode' must be sent together or not at all."},
        {"export only fls mode", export_session, R"({"path":"p","flsMode":"ALL"})",
         "Parameters 'selected' and 'flsMode' must be sent together or not at all."},
        {"export without path", export_session, "{}", "Parameter 'path' must be a string."},
        {"path holding a NUL", file_path, R"({"path":"/out/abc\u0000def.json"})",
         "Parameter 'path' must not contain a NUL character."},
        {"path a number, for a file", file_path, R"({"path":3})", "Parameter 'path' must be a string."},
        {"text holding a NUL, not for a file", path, R"({"path":"a\u0000b"})", "ok"},
        {"export to a path holding a NUL", export_session, R"({"path":"abc\u0000def"})",
         "Parameter 'path' must not contain a NUL character."},
        {"manifest export to a path holding a NUL", export_manifest, R"({"path":"abc\u0000","currentSelection":[]})",
         "Parameter 'path' must not contain a NUL character."},
        {"git endpoint at a path holding a NUL", endpoint,
         R"({"endpoint":{"kind":"git","path":"/r\u0000x","branch":{"name":"main"}}})",
         "Parameter 'endpoint.path' must not contain a NUL character."},
        {"export bad tests", export_session, R"({"path":"p","tests":"T"})",
         "Parameter 'tests' must be an array of strings."},
        {"manifest export needs a selection", export_manifest, R"({"path":"p"})", kSelectionArray},
        {"health without action", health, "{}", "Parameter 'action' must be one of fix, recheck, deploy."},
        {"health action upper case", health, R"({"action":"FIX"})",
         "Parameter 'action' must be one of fix, recheck, deploy."},
        {"fix without findings", health, R"({"action":"fix"})", kFindings},
        {"fix with empty findings", health, R"({"action":"fix","findings":[]})", kFindings},
        {"fix with a negative finding", health, R"({"action":"fix","findings":[1,-2]})", kFindings},
        {"fix with a fraction", health, R"({"action":"fix","findings":[1.0]})", kFindings},
        {"recheck ignores findings", health, R"({"action":"recheck","findings":"x"})", "ok"},
        {"custom object is not selectable", selectable, R"({"metadataType":"CustomObject"})",
         "Parameter 'metadataType' must be a selectable metadata type id."},
        {"layout mode a number", layout, R"({"layoutMode":1})",
         "Parameter 'layoutMode' must be one of whole, elements."},
        {"layout mode null", layout, R"({"layoutMode":null})", "ok"},
        {"flag as text", flag, R"({"allowBestEffortOnProduction":"true"})",
         "Parameter 'allowBestEffortOnProduction' must be a boolean."},
        {"level unknown", level, R"({"level":"verbose"})", "Parameter 'level' must be one of off, standard, detailed."},
        {"side unknown", side, R"({"side":"both"})", "Parameter 'side' must be source or target."},
        {"body missing", body, "{}", "Parameter 'body' must be a string or null."},
        {"body a number", body, R"({"body":1})", "Parameter 'body' must be a string or null."},
        {"body null", body, R"({"body":null})", "ok"},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure in this pass, including one raised by the checks
        // inside outcome, which could not otherwise be tied to a row.
        SCOPED_TRACE(c.name);
        // A mismatch does not stop the loop, so one run reports all wrong rows.
        EXPECT_EQ(c.parse(params_of(c.params)), c.expected);
    }
}

// Results are dereferenced without a check, so the inputs must be ones the parsers accept.
// Selections, keys, containers and findings collapse repeats, while test names keep both copies of
// "T1".
TEST(RequestParameters, SetsAreOrderedAndListsKeepDuplicates) {
    EXPECT_EQ(*string_set_param(params_of(R"({"currentSelection":["b","a","b"]})")), (StringSet{"a", "b"}));
    EXPECT_EQ(*parse_test_names(params_of(R"({"tests":["T1","T1"]})")), (std::vector<std::string>{"T1", "T1"}));
    // Three entries become two keys: the second Flow entry has the same type and name as the
    // first, and its extra member "x" is ignored rather than refused or made part of the key.
    const auto keys = *parse_component_keys(params_of(
        R"({"selected":[{"metadataType":"Flow","name":"b"},{"metadataType":"Flow","name":"b","x":1},{"metadataType":"CustomField","name":"A.c"}]})"));
    EXPECT_EQ(keys, (KeySet{{MetadataType::CustomField, "A.c"}, {MetadataType::Flow, "b"}}));
    // An empty apiName is accepted; the table refuses only a missing one. This differs from the
    // org alias, which must not be empty.
    const auto containers = *parse_container_pairs(
        params_of(R"({"containers":[{"kind":"PROFILE","apiName":"Admin"},{"kind":"PERMISSION_SET","apiName":""}]})"));
    EXPECT_EQ(containers, (workflow::ContainerSet{{domain::FlsContainerKind::PermissionSet, ""},
                                                  {domain::FlsContainerKind::Profile, "Admin"}}));
    // Findings [2,0,2] come back as the set {0, 2}, and zero is a valid finding.
    const auto health = *parse_confirm_target_health(params_of(R"({"action":"fix","findings":[2,0,2]})"));
    EXPECT_EQ(health, (workflow::TargetHealthAction{workflow::TargetHealthAction::Fix{{0, 2}}}));
}

TEST(RequestParameters, ReadsDefaultsAndOptionalValues) {
    const json::Value none = params_of("{}");
    // A missing layoutMode means "whole", as opposed to flsMode, where a missing value is an
    // error.
    EXPECT_EQ(parse_layout_mode(none)->wire_id(), "whole");
    EXPECT_EQ(parse_layout_mode(params_of(R"({"layoutMode":"elements"})"))->wire_id(), "elements");
    EXPECT_FALSE(*parse_flag(none, "retryUnexpectedErrorsAlone"));
    EXPECT_TRUE(*parse_flag(params_of(R"({"retryUnexpectedErrorsAlone":true})"), "retryUnexpectedErrorsAlone"));
    // An unusable operation id is not refused but read as absent: missing, the text "4", -4 and
    // null all give nullopt, and only the plain integer 4 gives a value.
    EXPECT_EQ(parse_operation_id(none), std::nullopt);
    EXPECT_EQ(parse_operation_id(params_of(R"({"operationId":"4"})")), std::nullopt);
    EXPECT_EQ(parse_operation_id(params_of(R"({"operationId":-4})")), std::nullopt);
    EXPECT_EQ(parse_operation_id(params_of(R"({"operationId":null})")), std::nullopt);
    EXPECT_EQ(parse_operation_id(params_of(R"({"operationId":4})")), 4u);
    EXPECT_EQ(*parse_optional_deploy_mode(params_of(R"({"deployMode":"VALIDATE_ONLY"})")),
              domain::DeployMode::ValidateOnly);
    EXPECT_EQ(*parse_body(params_of(R"({"body":"<x/>"})")), std::optional<std::string>("<x/>"));
    EXPECT_EQ(*parse_side(params_of(R"({"side":"target"})")), workflow::EndpointSide::Target);
    EXPECT_EQ(*parse_log_level(params_of(R"({"level":"detailed"})")), logging::LogLevel::Detailed);
    EXPECT_EQ(*parse_selectable_metadata_type(params_of(R"({"metadataType":"CustomField"})")),
              MetadataType::CustomField);

    // Test names keep the order they were sent in, B before A, and a missing deployMode stays
    // nullopt instead of being replaced by a default mode.
    const auto confirm = *parse_confirm_tests(params_of(R"({"sessionId":7,"tests":["B","A"]})"));
    EXPECT_EQ(confirm.tests, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(confirm.deploy_mode, std::nullopt);
    const auto source = *parse_component_source(params_of(R"({"sessionId":7,"metadataType":"ApexClass","name":"C"})"));
    EXPECT_EQ(source.session_id, 7u);
    EXPECT_EQ(source.metadata_type, MetadataType::ApexClass);
    EXPECT_EQ(source.name, "C");
}

TEST(RequestParameters, ExportSessionTakesOnlyWhatIsPresent) {
    // A null tests value is treated as if it had not been sent, so the selection must equal a
    // default-constructed one.
    const auto bare = *parse_export_session(params_of(R"({"path":"/tmp/s.json","tests":null})"));
    EXPECT_EQ(bare.path, "/tmp/s.json");
    EXPECT_EQ(bare.selection, ScreenSelection{});
    // Here selected and flsMode are both present, which the parser demands; dropping either from
    // this input would turn it into a refusal.
    const auto full = *parse_export_session(params_of(
        R"({"path":"p","currentSelection":["x"],"selected":[{"metadataType":"ApexClass","name":"C"}],"flsMode":"ALL","tests":["T"],"containers":[{"kind":"PROFILE","apiName":"Admin"}]})"));
    EXPECT_EQ(full.selection.current_selection, (StringSet{"x"}));
    EXPECT_EQ(full.selection.selected_keys, (KeySet{{MetadataType::ApexClass, "C"}}));
    EXPECT_EQ(full.selection.fls_mode, domain::FlsMode::All);
    EXPECT_EQ(full.selection.tests, (std::vector<std::string>{"T"}));
    EXPECT_EQ(full.selection.containers, (workflow::ContainerSet{{domain::FlsContainerKind::Profile, "Admin"}}));
    const auto manifest = *parse_export_manifest(params_of(R"({"path":"m.xml","currentSelection":["b","a"]})"));
    EXPECT_EQ(manifest.path, "m.xml");
    EXPECT_EQ(manifest.current_selection, (StringSet{"a", "b"}));
}

TEST(RequestParameters, EndpointsBecomeOrgOrGitEndpoints) {
    // The alias keeps its surrounding spaces: the parser refuses an empty alias but does not trim.
    const auto org = *parse_endpoint_param(params_of(R"({"endpoint":{"kind":"org","alias":" dev "}})"));
    // ASSERT ends the test here if the kind is wrong, before std::get below would throw on the
    // other alternative.
    ASSERT_TRUE(org.is_org());
    EXPECT_EQ(std::get<endpoint::DeployEndpoint::Org>(org.value).org.alias, " dev ");

    const auto remote = *parse_endpoint_param(
        params_of(R"({"endpoint":{"kind":"git","path":"~/repo","branch":{"name":"main","kind":"remote"}}})"));
    ASSERT_TRUE(remote.is_git());
    const auto& git = std::get<endpoint::DeployEndpoint::Git>(remote.value);
    // The expected path is computed with the same resolver and the current home directory, so the
    // check holds on any machine. It shows that the parser expands "~/repo" instead of storing it
    // as typed.
    EXPECT_EQ(git.repository, git::repo_path::resolve_repo_path_input("~/repo", git::repo_path::home_directory()));
    EXPECT_EQ(git.branch.name, "main");
    // A remote branch that names no remote gets "origin". The members left out of the input fall
    // back to false for the two flags and nullopt for the base.
    EXPECT_EQ(git.branch.remote, std::optional<std::string>("origin"));
    EXPECT_FALSE(git.branch.is_current);
    EXPECT_FALSE(git.branch.create);
    EXPECT_EQ(git.branch.base, std::nullopt);

    // Branch members of the wrong type are tolerated: the kind 7 leaves the branch local, and
    // "create":"yes" reads as false because it is not a boolean. An unknown kind given as text,
    // such as "tag", is refused in the table.
    const auto local = *parse_endpoint_param(params_of(
        R"({"endpoint":{"kind":"git","path":"/r","branch":{"name":"f","kind":7,"isCurrent":true,"create":"yes","base":"main","remote":"up"}}})"));
    const auto& branch = std::get<endpoint::DeployEndpoint::Git>(local.value).branch;
    // The remote "up" is dropped because the branch is local; a remote name is kept only for the
    // remote kind.
    EXPECT_EQ(branch.remote, std::nullopt);
    EXPECT_TRUE(branch.is_current);
    EXPECT_FALSE(branch.create);
    EXPECT_EQ(branch.base, std::optional<std::string>("main"));

    // An empty remote name is kept as sent. The "origin" default fills in for a missing name, not
    // for an empty one.
    const auto named_remote = *parse_endpoint_param(
        params_of(R"({"endpoint":{"kind":"git","path":"/r","branch":{"name":"f","kind":"remote","remote":""}}})"));
    EXPECT_EQ(std::get<endpoint::DeployEndpoint::Git>(named_remote.value).branch.remote,
              std::optional<std::string>(""));
}

}  // namespace
}  // namespace ambrel::dispatch
