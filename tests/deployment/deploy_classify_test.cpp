// Reading deploy answers: matching failures to requested components, the classification of one
// answer, the recorded values and the text functions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/gateway.hpp"
#include "deployment/deploy_gateway/gateway.hpp"
#include "support/doubles.hpp"
#include "text/text.hpp"

#include <fmt/format.h>

namespace ambrel::deployment::deploy_gateway {
namespace {

using Result = MetadataDeployResult;
using Gateway = SfCliMetadataDeployGateway;

// Throws the parser's own message, so a slip in a JSON literal shows up as such and not as a wrong
// classification.
json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) throw std::runtime_error(value.error().message());
    return *value;
}

// The runner's state is left without a script, since the tests hand ready answers to classify and
// do not run a command. The options are the default ones, so check_only tests build their own
// gateway.
SfCliMetadataDeployGateway make_gateway() {
    auto state = std::make_shared<ambrel::testing::ScriptedRunner::State>();
    return SfCliMetadataDeployGateway(
        {}, std::make_shared<cli::SfCliGateway>("sf", std::make_unique<ambrel::testing::ScriptedRunner>(state)));
}

// The exit code and the "status" inside the JSON are set independently, which lets a test make
// them disagree.
cli::CliJsonResult answer(std::string_view json, std::int32_t exit_code = 0, bool timed_out = false) {
    cli::CliJsonResult out;
    out.json = parse(json);
    out.exit_code = exit_code;
    out.timed_out = timed_out;
    return out;
}

// Returns a key only when the clues in the failure point to exactly one requested component, else
// nullopt.
std::optional<MetadataComponentKey> tied_key(std::string_view failure, const RequestedComponents& requested) {
    return match_exactly_one_identity(parse(failure), requested);
}

TEST(DeployFailureMatching, TableOfClues) {
    // "Shared" is requested under two types, so a failure that gives the name alone stays
    // ambiguous. Two fields of Account are requested, so the file objects/Account.object alone
    // cannot pick one.
    const RequestedComponents requested{{"CustomField", "Account.Foo__c"},
                                        {"CustomField", "Account.Bar__c"},
                                        {"ApexClass", "Foo"},
                                        {"ApexClass", "Shared"},
                                        {"CustomField", "Shared"},
                                        {"Profile", "Admin"},
                                        {"LightningComponentBundle", "card"},
                                        {"ValidationRule", "Account.Check"}};
    struct Case {
        const char* failure;
        // An empty value means that the failure must stay untied.
        std::optional<MetadataComponentKey> expected;
    };
    // Types compare without regard to case, and a type that is not a string rules the failure out
    // instead of being ignored. Backslashes in a file name count as slashes, and the -meta.xml
    // ending may be there or not. Clues that are present must agree: name "Foo" with file
    // classes/Shared.cls ties to nothing, and so does a blank file name beside a good full name.
    const Case cases[] = {
        {R"({"componentType":"customfield","fullName":"Account.Foo__c"})",
         MetadataComponentKey{"CustomField", "Account.Foo__c"}},
        {R"({"componentType":1,"fullName":"Account.Foo__c"})", std::nullopt},
        {R"({"fullName":"Shared"})", std::nullopt},
        {R"({"componentType":"ApexClass","fileName":"src\\classes\\Foo.cls"})",
         MetadataComponentKey{"ApexClass", "Foo"}},
        {R"({"componentType":"ApexClass","fileName":"classes/Foo.cls-meta.xml"})",
         MetadataComponentKey{"ApexClass", "Foo"}},
        {R"({"componentType":"Profile","fileName":"profiles/Admin.profile"})",
         MetadataComponentKey{"Profile", "Admin"}},
        {R"({"componentType":"CustomField","fullName":"Account.Foo__c","fileName":"objects/Account.object"})",
         MetadataComponentKey{"CustomField", "Account.Foo__c"}},
        {R"({"componentType":"ValidationRule","fullName":"Account.Check","fileName":"objects/Account.object"})",
         MetadataComponentKey{"ValidationRule", "Account.Check"}},
        {R"({"componentType":"CustomField","fullName":"Account.Foo__c","fileName":"objects/Contact.object"})",
         std::nullopt},
        {R"({"componentType":"CustomField","fileName":"objects/Account.object"})", std::nullopt},
        {R"({"componentType":"CustomField","fullName":"Account.Foo__c","fileName":"  "})", std::nullopt},
        {R"({"componentType":"ApexClass","fullName":"Foo","fileName":"classes/Shared.cls"})", std::nullopt},
        {R"({"componentType":"LightningComponentBundle","fileName":"x/lwc/card/card.js"})",
         MetadataComponentKey{"LightningComponentBundle", "card"}},
        {R"({"componentType":"LightningComponentBundle","fullName":"card/card.js"})",
         MetadataComponentKey{"LightningComponentBundle", "card"}},
        {R"({"componentType":"Nope","fullName":"Foo"})", std::nullopt},
        {R"({"componentType":"ApexClass"})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(tied_key(c.failure, requested), c.expected);
    }
}

// Several requested keys share one file (all custom labels, the assignment rules of one object): the
// full name picks the one; the whole object file also stands for the object definition itself.
TEST(DeployFailureMatching, SharedFilesTieByTheirName) {
    // Invoice__c is requested as an object and through its field Amount__c, so its object file
    // alone fits two keys. Order__c is there to give a file that is known but contradicts the full
    // name.
    const RequestedComponents requested{{"CustomLabel", "Greeting"},         {"CustomLabel", "Farewell"},
                                        {"AssignmentRule", "Case.Standard"}, {"AssignmentRule", "Case.Priority"},
                                        {"CustomObject", "Invoice__c"},      {"CustomField", "Invoice__c.Amount__c"},
                                        {"CustomObject", "Order__c"}};
    struct Case {
        const char* failure;
        std::optional<MetadataComponentKey> expected;
    };
    // The file narrows the choice and the name settles it, even without a type: "Greeting" in the
    // labels file is enough. A name that was not requested, such as "Unknown", is not replaced by
    // a neighbour from the same file, and a rule reported in the labels file is refused because
    // the two clues disagree.
    const Case cases[] = {
        {R"({"componentType":"CustomLabel","fullName":"Greeting","fileName":"labels/CustomLabels.labels"})",
         MetadataComponentKey{"CustomLabel", "Greeting"}},
        {R"({"componentType":"CustomLabel","fullName":"Farewell","fileName":"force-app\\main\\default\\labels\\CustomLabels.labels-meta.xml"})",
         MetadataComponentKey{"CustomLabel", "Farewell"}},
        {R"({"fullName":"Greeting","fileName":"labels/CustomLabels.labels"})",
         MetadataComponentKey{"CustomLabel", "Greeting"}},
        {R"({"componentType":"CustomLabel","fileName":"labels/CustomLabels.labels"})", std::nullopt},
        {R"({"componentType":"CustomLabel","fullName":"Unknown","fileName":"labels/CustomLabels.labels"})",
         std::nullopt},
        {R"({"componentType":"AssignmentRule","fullName":"Case.Priority","fileName":"assignmentRules/Case.assignmentRules"})",
         MetadataComponentKey{"AssignmentRule", "Case.Priority"}},
        {R"({"componentType":"AssignmentRule","fullName":"Case.Priority","fileName":"labels/CustomLabels.labels"})",
         std::nullopt},
        {R"({"componentType":"CustomObject","fullName":"Invoice__c","fileName":"objects/Invoice__c.object"})",
         MetadataComponentKey{"CustomObject", "Invoice__c"}},
        {R"({"componentType":"CustomObject","fullName":"Invoice__c","fileName":"objects/Order__c.object"})",
         std::nullopt},
        {R"({"componentType":"CustomObject","fileName":"objects/Invoice__c.object"})", std::nullopt},
        {R"({"componentType":"CustomField","fullName":"Invoice__c.Amount__c","fileName":"objects/Invoice__c.object"})",
         MetadataComponentKey{"CustomField", "Invoice__c.Amount__c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(tied_key(c.failure, requested), c.expected);
    }
}

TEST(DeployFailureMatching, ExpectedPathsFollowTheType) {
    // A class has two expected files, the document and the body beside it, and a failure may name
    // either of them.
    const auto apex = DeployComponentKey::from_metadata_key({"ApexClass", "Foo"});
    EXPECT_EQ(apex.document_path, "classes/Foo.cls-meta.xml");
    EXPECT_EQ(apex.body_path, "classes/Foo.cls");
    EXPECT_FALSE(apex.object_child);
    // The name is split at the dot: "Account" gives the folder and "Rating__c" the file, and the
    // key is marked as the child of an object.
    const auto field = DeployComponentKey::from_metadata_key({"CustomField", "Account.Rating__c"});
    EXPECT_EQ(field.document_path, "objects/Account/fields/Rating__c.field-meta.xml");
    EXPECT_TRUE(field.object_child);
    // An unknown type gives an empty key, not an exception, so a requested key of a type outside
    // the table still goes through.
    const auto unknown = DeployComponentKey::from_metadata_key({"NoSuchType", "X"});
    EXPECT_EQ(unknown, DeployComponentKey{});
    EXPECT_EQ(object_before_dot("Account.Foo"), "Account");
    // Without a dot, or with nothing before it, there is no object and the result is empty.
    EXPECT_EQ(object_before_dot("Account"), "");
    EXPECT_EQ(object_before_dot(".Foo"), "");
}

TEST(DeployFailureMatching, ALaterMessageKeepsTheFirstPosition) {
    KeyedFailures failures;
    insert_linked(failures, {"ApexClass", "A"}, "one");
    insert_linked(failures, {"ApexClass", "B"}, "two");
    insert_linked(failures, {"ApexClass", "A"}, "three");
    // A keeps the first place but carries its latest message, "three". The extra parentheses are
    // needed because the macro would split the braced list at its commas.
    EXPECT_EQ(failures, (KeyedFailures{{{"ApexClass", "A"}, "three"}, {{"ApexClass", "B"}, "two"}}));
}

TEST(DeployClassification, PendingAndTerminalStates) {
    // One gateway serves all rows. It keeps totals between calls, but this test compares only the
    // returned answers.
    auto gateway = make_gateway();
    const RequestedComponents requested{{"ApexClass", "A"}};
    // The rows use the same exit code as their "status", so they test the reading of the content;
    // disagreement between the two is tested further down.
    struct Case {
        const char* json;
        DeployResponse expected;
    };
    // Both signs must say finished: "done" false outweighs "Succeeded", and "InProgress" outweighs
    // "done" true. Pending also needs a usable id, so 12 and "-rf" give an error. One bad entry in
    // componentFailures spoils the list, while a single object counts as a list of one. A blank
    // "problem" falls through to "error", and equal texts are shown once. A client time-out is
    // pending when its data holds a deploy id; the id that starts with 001 is not taken.
    const Case cases[] = {
        {R"({"status":0,"result":{"id":"0Af000000000001AAA","done":false,"status":"Succeeded"}})",
         DeployResponse{DeployResponse::Pending{"0Af000000000001AAA"}}},
        {R"({"status":0,"result":{"id":"0Af000000000001AAA","done":true,"status":"InProgress"}})",
         DeployResponse{DeployResponse::Pending{"0Af000000000001AAA"}}},
        {R"({"status":0,"result":{"status":"Succeeded"}})", DeployResponse{Result{Result::Succeeded{"", false}}}},
        {R"({"status":0,"result":{"id":12,"done":false}})",
         DeployResponse{Result{Result::Error{std::string(kNoTerminalResult)}}}},
        {R"({"status":0,"result":{"id":"-rf","done":false}})",
         DeployResponse{Result{Result::Error{std::string(kNoTerminalResult)}}}},
        {R"({"status":0.0,"result":{"done":true,"success":true}})",
         DeployResponse{Result{Result::Succeeded{"", false}}}},
        {R"({"status":0,"result":{"done":true,"success":true,"details":{"componentFailures":[]}}})",
         DeployResponse{Result{Result::Succeeded{"", false}}}},
        {R"({"status":0,"result":{"done":true,"details":{"componentFailures":"x"}}})",
         DeployResponse{Result{Result::Failed{std::string(kMalformedDetails), {}}}}},
        {R"({"status":0,"result":{"done":true,"details":{"componentFailures":[{"componentType":"ApexClass","fullName":"A"},3]}}})",
         DeployResponse{Result{Result::Failed{std::string(kMalformedFailure), {}}}}},
        {R"({"status":1,"result":{"done":true,"details":{"componentFailures":{"componentType":"ApexClass","fullName":"A","problem":" ","error":"X"}}}})",
         DeployResponse{Result{Result::ComponentFailures{{{{"ApexClass", "A"}, "X"}}, "X", false, std::nullopt}}}},
        {R"({"status":1,"result":{"done":true,"details":{"componentFailures":[{"fullName":"Z","problem":"same"},{"fullName":"Y","problem":"same"}]}}})",
         DeployResponse{Result{Result::Failed{"same", {}}}}},
        {R"({"status":1,"result":{"done":true,"details":{"componentFailures":[{"fullName":"A"},{"fullName":"Y","message":"\r\n\t"}]}}})",
         DeployResponse{Result{Result::ComponentFailures{{{{"ApexClass", "A"}, std::string(kRejectedComponent)}},
                                                         std::string(kRejectedComponent),
                                                         true,
                                                         std::nullopt}}}},
        {R"({"name":"ClientTimeoutError","message":"m","status":1,"data":{"id":"0Af000djxqBuhqACAR"}})",
         DeployResponse{DeployResponse::Pending{"0Af000djxqBuhqACAR"}}},
        {R"({"name":"ClientTimeoutError","message":"m","status":1,"data":{"id":"001000djxqBuhqACAR"}})",
         DeployResponse{Result{Result::Error{"ClientTimeoutError: m"}}}},
        {R"({"status":1})", DeployResponse{Result{Result::Error{std::string(kNoTerminalResult)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The result of find is dereferenced untested, so each row needs a top-level "status". The
        // value_or covers one that does not read as an integer.
        EXPECT_EQ(gateway.classify(answer(c.json, json::as_int64(*json::find(parse(c.json), "status")).value_or(1)),
                                   requested),
                  c.expected);
    }
}

// The org's word on a finished job decides its success, whatever the CLI's exit code or envelope status
// (a CLI that fails on its way out after printing the answer); a time-out without a job is an error.
TEST(DeployClassification, TheOrgsWordDecidesSuccessAndATimeOutWithoutAJobIsAnError) {
    auto gateway = make_gateway();
    // Expected values used by several rows; none of them has a component failure, so the rejection
    // carries the general text and no keys.
    const Result succeeded{Result::Succeeded{"", false}};
    const Result rejected{Result::Failed{"Deployment rejected by the target.", {}}};
    struct Case {
        const char* json;
        std::int32_t exit_code;
        Result expected;
    };
    // When a status text is present it outranks the "success" flag: "Succeeded" with false is a
    // success, and "Failed" with true a rejection. Without a status text the flag decides. The
    // first two rows succeed although the exit code is 1.
    const Case cases[] = {
        {R"({"status":0,"result":{"done":true,"success":true}})", 1, succeeded},
        {R"({"status":1,"result":{"done":true,"status":"Succeeded"}})", 1, succeeded},
        {R"({"status":0,"result":{"done":true,"status":"Succeeded","success":false}})", 0, succeeded},
        {R"({"status":1,"result":{"done":true,"status":"Failed","success":true}})", 1, rejected},
        {R"({"status":1,"result":{"done":true,"status":"Canceled","success":true}})", 1,
         Result{Result::Failed{"The deployment was cancelled in the target org.", {}}}},
        {R"({"status":0,"result":{"done":true,"success":false}})", 0, rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Nothing is requested here, so no key can be tied and only the verdict on the job is
        // compared.
        EXPECT_EQ(gateway.classify(answer(c.json, c.exit_code), {}), DeployResponse{c.expected});
    }
    // The unfinished answer has no id with which to follow the job, so the time-out is reported,
    // and not the general text for a missing final result.
    EXPECT_EQ(gateway.classify(answer(R"({"status":0,"result":{"done":false}})", 0, true), {}),
              (DeployResponse{Result{Result::Error{std::string(kCommandTimedOut)}}}));
}

TEST(DeployClassification, CoverageWarningsTieToOneApexKey) {
    auto gateway = make_gateway();
    // The warning names "myclass" while the request says "MyClass", so the tie has to ignore case.
    // The trigger is the other type a coverage warning could belong to and must stay out of the
    // result.
    const RequestedComponents requested{{"ApexClass", "MyClass"}, {"ApexTrigger", "Other"}};
    const auto response =
        gateway.classify(answer(R"({"status":1,"result":{"done":true,"success":false,"details":{"runTestResult":{
            "codeCoverageWarnings":[{"name":"myclass","message":"low coverage"},{"name":"Nobody"},
                                    {"message":"Average test coverage is 50%"}]}}}})",
                                1),
                         requested);
    // The job text lists each warning that has a message, with its name in front when there is
    // one; "Nobody" has no message and adds nothing. The tied text leaves the name out, because
    // its key already gives it.
    EXPECT_EQ(
        response,
        (DeployResponse{Result{Result::Failed{"Code coverage: myclass: low coverage; Average test coverage is 50%",
                                              {{{"ApexClass", "MyClass"}, "Code coverage: low coverage"}}}}}));
}

// A job that failed or was cancelled deployed nothing although only one failure names a component; a
// partial success keeps its reading per component whatever its "success" says. A job that deployed
// nothing although it was free to keep what succeeded ("rollbackOnError" false) still gives each row
// its own outcome when every requested component failed on its own and its test run reports neither a
// failure nor a code coverage warning; a failure that names no requested component, a component that
// did not fail (one the job reports as a success), failed Apex tests or a coverage check that refused
// the job leave the rows without a verdict of their own.
TEST(DeployClassification, AFailedJobIsAWholeRejection) {
    auto gateway = make_gateway();
    // With two requested classes, a single failure leaves "Fine" without an outcome and two
    // failures cover the whole request. The rows below turn on that difference.
    const RequestedComponents requested{{"ApexClass", "Broken"}, {"ApexClass", "Fine"}};
    const std::string broken =
        R"({"componentType":"ApexClass","fullName":"Broken","fileName":"classes/Broken.cls","problem":"Variable does not exist: x"})";
    const std::string fine =
        R"({"componentType":"ApexClass","fullName":"Fine","fileName":"classes/Fine.cls","problem":"Method does not exist: y"})";
    // A bare object and not an array, which is read as a list with one entry.
    const std::string one_fails = R"("componentFailures":)" + broken;
    const std::string all_fail = R"("componentFailures":[)" + broken + "," + fine + "]";
    // The first entry is the package.xml row with an empty type. It must not be taken for a
    // component.
    const std::string fine_succeeds =
        R"("componentSuccesses":[{"componentType":"","fullName":"package.xml","fileName":"package.xml","success":true},)"
        R"({"componentType":"ApexClass","fullName":"Fine","fileName":"classes/Fine.cls","success":true}])";
    // The message holds an escaped line break, which comes out as a space in test_text below.
    const std::string tests =
        R"("runTestResult":{"failures":[{"name":"FineTest","methodName":"run","message":"System.AssertException:\nAssertion Failed"}]})";
    // A test run that is present but reports nothing wrong. It must have the same effect as no
    // test run at all.
    const std::string no_tests =
        R"("runTestResult":{"numFailures":0,"failures":[],"codeCoverageWarnings":[],"successes":[]})";
    // The count is a string and the failures list is empty, so the number alone has to show that a
    // test failed.
    const std::string counted_failure = R"("runTestResult":{"numFailures":"1","failures":[],"successes":[]})";
    // The warning has no name, so it belongs to the job and not to a class.
    const std::string coverage =
        R"("runTestResult":{"numFailures":0,"failures":[],"codeCoverageWarnings":[{"message":"Average test coverage )"
        R"(across all Apex Classes and Triggers is 60%, at least 75% test coverage is required."}]})";
    // Ends in a comma because it is pasted in front of "details".
    const std::string kept = R"("rollbackOnError":false,)";
    const std::string one = "Variable does not exist: x";
    // The texts follow the order of the answer and are joined with "; ".
    const std::string both = "Variable does not exist: x; Method does not exist: y";
    const std::string test_text = "Apex test failures: FineTest.run: System.AssertException: Assertion Failed";
    struct Case {
        std::string name;
        std::string json;
        std::int32_t exit_code;
        // Picks the expected failures and message: both classes, or "Broken" alone.
        bool every_component_failed;
        // The reason why the whole job was refused, test and coverage texts included. It is empty
        // for a partial success, where the rows without a failure did deploy.
        std::optional<std::string> rejection;
        // True when each row may show its own outcome although the job as a whole failed.
        bool per_component;
    };
    // Two rows expect an outcome per component, and the other rows that keep successes each break
    // one condition: a component without a failure, a counted test error, a listed test failure, a
    // failure known from the test run's count alone, a coverage warning or a cancelled job.
    // "rolled back" is the same answer with rollbackOnError true. A change to the conditions
    // should add a row that differs from a passing one in a single value.
    const Case cases[] = {
        {"failed with tests",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"details":{)" + one_fails + "," +
             tests + "}}}",
         1, false, one + "; " + test_text, false},
        {"canceled",
         R"({"status":1,"result":{"done":true,"status":"Canceled","success":false,"details":{)" + one_fails + "}}}", 1,
         false, one, false},
        {"partial",
         R"({"status":68,"result":{"done":true,"status":"SucceededPartial","success":false,"details":{)" + one_fails +
             "}}}",
         68, false, std::nullopt, false},
        {"partial, success",
         R"({"status":68,"result":{"done":true,"status":"SucceededPartial","success":true,"details":{)" + one_fails +
             "}}}",
         68, false, std::nullopt, false},
        {"kept, every component failed, no test failed",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":0,)" + kept +
             R"("details":{)" + all_fail + "," + no_tests + "}}}",
         1, true, both, true},
        {"kept, every component failed, no test run",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,)" + kept + R"("details":{)" +
             all_fail + "}}}",
         1, true, both, true},
        {"kept, one component failed",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,)" + kept + R"("details":{)" +
             one_fails + "}}}",
         1, false, one, false},
        {"kept, one component reported as a success",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":0,)" + kept +
             R"("details":{)" + fine_succeeds + "," + one_fails + "," + no_tests + "}}}",
         1, false, one, false},
        {"kept, a test error counted",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":1,)" + kept +
             R"("details":{)" + all_fail + "," + no_tests + "}}}",
         1, true, both, false},
        {"kept, a test failed",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":0,)" + kept +
             R"("details":{)" + all_fail + "," + tests + "}}}",
         1, true, both + "; " + test_text, false},
        {"kept, a test failure counted by the test run alone",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":0,)" + kept +
             R"("details":{)" + all_fail + "," + counted_failure + "}}}",
         1, true, both, false},
        {"kept, refused by the coverage check",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":0,)" + kept +
             R"("details":{)" + all_fail + "," + coverage + "}}}",
         1, true,
         both + "; Code coverage: Average test coverage across all Apex Classes and Triggers is 60%, at least 75% "
                "test coverage is required.",
         false},
        {"rolled back",
         R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":0,"rollbackOnError":true,)"
         R"("details":{)" +
             all_fail + "}}}",
         1, true, both, false},
        {"kept, canceled",
         R"({"status":1,"result":{"done":true,"status":"Canceled","success":false,"numberTestErrors":0,)" + kept +
             R"("details":{)" + all_fail + "}}}",
         1, true, both, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeyedFailures keyed =
            c.every_component_failed
                ? KeyedFailures{{{"ApexClass", "Broken"}, one}, {{"ApexClass", "Fine"}, "Method does not exist: y"}}
                : KeyedFailures{{{"ApexClass", "Broken"}, one}};
        // The message holds the component texts alone, while the rejection may add the tests. For
        // "failed with tests" the message is "Variable does not exist: x", and the rejection goes
        // on with "; Apex test failures: FineTest.run: ...". The false after the message says that
        // no failure went unmatched.
        Result::ComponentFailures expected{keyed, c.every_component_failed ? both : one, false, c.rejection,
                                           c.per_component};
        // What the answer lists as deployed of the requested is kept beside the failures.
        if (c.json.find(fine_succeeds) != std::string::npos) expected.listed_deployed = {{"ApexClass", "Fine"}};
        // Passes the exit code that the row's "status" also states, so the verdict cannot come
        // from a conflict between them.
        EXPECT_EQ(gateway.classify(answer(c.json, c.exit_code), requested), (DeployResponse{Result{expected}}));
    }

    // A failure that names no requested component leaves the rows without a verdict of their own.
    const auto unmatched = gateway.classify(
        answer(R"({"status":1,"result":{"done":true,"status":"Failed","success":false,"numberTestErrors":0,)" + kept +
                   R"("details":{"componentFailures":[{"componentType":"ApexClass","fullName":"Broken","problem":"x"},)"
                   R"({"componentType":"ApexClass","fullName":"Fine","problem":"z"},)"
                   R"({"componentType":"ApexClass","fullName":"Gone","problem":"y"}]}}})",
               1),
        requested);
    // "Broken" and "Fine" both failed, no test run is reported and successes were to be kept, so
    // only the entry for "Gone" turns the last flag off. Its text "y" still joins the message and
    // the rejection, in the order of the answer.
    EXPECT_EQ(
        unmatched,
        (DeployResponse{Result{Result::ComponentFailures{
            {{{"ApexClass", "Broken"}, "x"}, {{"ApexClass", "Fine"}, "z"}}, "x; z; y", true, "x; z; y", false}}}));
}

// Beside the failures, the answer's own successes are kept for the requested components they name
// (once each, as the failures are tied): a row the object-children rule fails may then say what the org
// answered of it. A success that names no requested component, the package.xml pseudo row among them, is
// passed over.
TEST(DeployClassification, TheRequestedComponentsTheAnswerListsAsDeployedAreKept) {
    auto gateway = make_gateway();
    // The object and two of its fields are requested: one field fails, and the other two keys
    // should be found among the successes.
    const RequestedComponents requested{
        {"CustomObject", "Account"}, {"CustomField", "Account.Foo__c"}, {"CustomField", "Account.Bar__c"}};
    // Account.Bar__c is listed twice, once with "success" as the string "true" and once as a
    // boolean, and must still be kept once. The ApexClass entry was not requested and must leave
    // no trace, not even as an unmatched failure.
    const auto classified = gateway.classify(
        answer(R"({"status":68,"result":{"done":true,"status":"SucceededPartial","success":true,"details":{)"
               R"("componentFailures":[{"componentType":"CustomField","fullName":"Account.Foo__c","problem":"bad"}],)"
               R"("componentSuccesses":[{"componentType":"","fullName":"package.xml","success":true},)"
               R"({"componentType":"CustomField","fullName":"Account.Bar__c","success":"true"},)"
               R"({"componentType":"CustomField","fullName":"Account.Bar__c","success":true},)"
               R"({"componentType":"CustomObject","fullName":"Account","success":true},)"
               R"({"componentType":"ApexClass","fullName":"Other","success":true}]}}})",
               68),
        requested);
    // A partial success has no rejection of the whole job, hence the nullopt.
    Result::ComponentFailures expected{{{{"CustomField", "Account.Foo__c"}, "bad"}}, "bad", false, std::nullopt};
    // Set apart from the initializer above, which names only the fields that come before it.
    expected.listed_deployed = {{"CustomField", "Account.Bar__c"}, {"CustomObject", "Account"}};
    EXPECT_EQ(classified, (DeployResponse{Result{expected}}));
}

TEST(DeployClassification, RecordedValuesAccumulateAndSaturate) {
    auto gateway = make_gateway();
    // Empty, not zero, before the first answer, so a caller can tell "nothing reported" from "no
    // tests ran".
    EXPECT_EQ(gateway.recorded_tests(), std::nullopt);
    EXPECT_EQ(gateway.recorded_test_failures(), std::nullopt);
    EXPECT_EQ(gateway.recorded_deployed_count(), std::nullopt);
    // The failures come as a single object here and as an array in the next answer; both forms are
    // read.
    gateway.classify(answer(R"({"status":1,"result":{"done":true,"numberTestsTotal":3,"numberTestErrors":1,
        "numberComponentsDeployed":2,"details":{"runTestResult":{"failures":{"name":"T","methodName":"m","message":"boom"}}}}})",
                            1),
                     {});
    gateway.classify(answer(R"({"status":1,"result":{"done":true,"numberTestsTotal":2,
        "details":{"runTestResult":{"failures":[{"message":"second"}]}}}})",
                            1),
                     {});
    // Totals add up over answers: 3 and 2 tests make 5. The second answer has no error count and
    // leaves the 1 as it was.
    EXPECT_EQ(gateway.recorded_tests(), (std::pair<std::uint32_t, std::uint32_t>{5, 1}));
    // Each answer adds a line of its own. A failure without a name or method shows just its
    // message.
    EXPECT_EQ(gateway.recorded_test_failures(), "Apex test failures: T.m: boom\nApex test failures: second");
    // The deployed count is not summed but follows the latest finished answer. The second one
    // carries none, so the value is empty although the first one said 2.
    EXPECT_EQ(gateway.recorded_deployed_count(), std::nullopt);
    // Adding 99999999999 to 5 does not fit in 32 bits, so the total stops at 4294967295. The
    // negative error count is passed over. The deployed count is the largest unsigned 64-bit
    // value, which a detour through a double could not keep exactly.
    gateway.classify(answer(R"({"status":0,"result":{"done":true,"numberTestsTotal":99999999999,
        "numberTestErrors":-1,"numberComponentsDeployed":18446744073709551615}})"),
                     {});
    EXPECT_EQ(gateway.recorded_tests(), (std::pair<std::uint32_t, std::uint32_t>{4294967295u, 1}));
    EXPECT_EQ(gateway.recorded_deployed_count(), 18446744073709551615ull);
    // A pending answer records nothing.
    gateway.classify(
        answer(R"({"status":0,"result":{"id":"0Af000000000001AAA","done":false,"numberComponentsDeployed":1}})"), {});
    // The pending answer said 1, yet the count of the last finished answer stays.
    EXPECT_EQ(gateway.recorded_deployed_count(), 18446744073709551615ull);
}

// A job that failed or was cancelled deployed nothing, whatever count of components it reports as
// deployed (those of a rolled-back transaction).
TEST(DeployClassification, AFailedOrCancelledJobDeployedNoComponent) {
    struct Case {
        const char* status;
        const char* count;
        // Zero here is a statement that nothing was deployed, unlike an empty value, so a failed
        // job without a count still has to record 0.
        std::optional<std::uint64_t> recorded;
    };
    // The first two rows report 2 and 3 components and must still record 0; the partial and full
    // successes keep the number they report.
    const Case cases[] = {
        {"Failed", R"("numberComponentsDeployed":2,)", 0},
        {"Canceled", R"("numberComponentsDeployed":3,)", 0},
        {"Failed", "", 0},
        {"SucceededPartial", R"("numberComponentsDeployed":1,)", 1},
        {"Succeeded", R"("numberComponentsDeployed":4,)", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.count);
        // A new gateway for each row, because recorded values outlive a call and an earlier count
        // could hide a missing one.
        auto gateway = make_gateway();
        // Doubled braces are literal ones for fmt. The count text brings its own comma, so the row
        // with the empty text still gives valid JSON.
        gateway.classify(
            answer(fmt::format(R"({{"status":1,"result":{{"done":true,"status":"{}",{}"success":false}}}})", c.status,
                               c.count),
                   1),
            {});
        EXPECT_EQ(gateway.recorded_deployed_count(), c.recorded);
    }
}

// A job the org reports cancelled reads as cancelled in the org, by whom when the org says, not as a
// rejection; the CLI's error code of a refused session is shown once.
TEST(DeployClassification, ACancelledJobAndARefusedSessionSayWhatHappened) {
    struct Case {
        const char* json;
        // Decides whether the text speaks of a validation or a deployment.
        bool check_only;
        Result expected;
    };
    // The name of the person is added only when the answer gives one. In the last row the message
    // already starts with the code from "name", so the code is not put in front again; the
    // "ClientTimeoutError: m" row of the earlier table shows the usual prefix.
    const Case cases[] = {
        {R"({"status":1,"result":{"done":true,"status":"Canceled","success":false,"canceledByName":"Dana Admin"}})",
         false, Result{Result::Failed{"The deployment was cancelled in the target org by Dana Admin.", {}}}},
        {R"({"status":1,"result":{"done":true,"status":"Canceled","success":false}})", true,
         Result{Result::Failed{"The validation was cancelled in the target org.", {}}}},
        {R"({"status":1,"result":{"done":true,"status":"Failed","success":false}})", false,
         Result{Result::Failed{"Deployment rejected by the target.", {}}}},
        {R"({"status":1,"name":"sf:INVALID_SESSION_ID","message":"INVALID_SESSION_ID: Invalid Session ID found in )"
         R"(SessionHeader: Illegal Session"})",
         false,
         Result{Result::Error{"INVALID_SESSION_ID: Invalid Session ID found in SessionHeader: Illegal Session"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        DeployOptions options;
        options.check_only = c.check_only;
        auto state = std::make_shared<ambrel::testing::ScriptedRunner::State>();
        // Built inside the loop because the options are passed in when the gateway is made.
        SfCliMetadataDeployGateway gateway(
            options,
            std::make_shared<cli::SfCliGateway>("sf", std::make_unique<ambrel::testing::ScriptedRunner>(state)));
        // "A" is requested but no failure is listed for it, so the result carries the job's text
        // and no keys.
        EXPECT_EQ(gateway.classify(answer(c.json, 1), {{"ApexClass", "A"}}), DeployResponse{c.expected});
    }
}

TEST(DeployClassification, ManyFailuresDeepNestingAndSecretsStayValues) {
    auto gateway = make_gateway();
    RequestedComponents requested;
    std::string failures;
    for (int i = 0; i < 100000; ++i) {
        // Only C0 to C999 are requested, so 99000 of the 100000 failures match nothing. Matching
        // that compared every failure with every key would need up to a hundred million
        // comparisons.
        if (i < 1000) requested.insert({"ApexClass", fmt::format("C{}", i)});
        // The remainder gives three different texts over all entries, which makes the expected
        // message short. The first entry gets no comma in front, to keep the array valid.
        failures += fmt::format(R"({}{{"componentType":"ApexClass","fullName":"C{}","problem":"p{}"}})",
                                i == 0 ? "" : ",", i, i % 3);
    }
    const auto response = gateway.classify(
        answer(
            fmt::format(R"({{"status":1,"result":{{"done":true,"details":{{"componentFailures":[{}]}}}}}})", failures),
            1),
        requested);
    // std::get throws on another alternative, so a pending answer or an error ends the test here.
    const auto& result = std::get<MetadataDeployResult>(response.value);
    const auto& tied = std::get<Result::ComponentFailures>(result.value);
    EXPECT_EQ(tied.failures.size(), 1000u);
    EXPECT_TRUE(tied.has_unmatched);
    // Repeated texts are dropped over the whole list, unmatched failures included, and the first
    // appearance sets the order.
    EXPECT_EQ(tied.message, "p0; p1; p2");

    // A "problem" that is 400 arrays deep and holds no text. The parse helper has to accept that
    // depth too, since it throws on failure.
    std::string deep(400, '[');
    deep += std::string(400, ']');
    const auto nested = gateway.classify(
        answer(fmt::format(
                   R"({{"status":1,"result":{{"done":true,"details":{{"componentFailures":[{{"problem":{}}}]}}}}}})",
                   deep),
               1),
        requested);
    // Only a finished result is asked for, not its wording: odd nesting must end in a value and
    // not in an exception or a crash.
    EXPECT_TRUE(std::holds_alternative<MetadataDeployResult>(nested.value));

    const auto secret = gateway.classify(
        answer(
            R"({"status":1,"result":{"done":true,"details":{"componentFailures":[{"fullName":"C1","componentType":"ApexClass",
            "problem":"bad accessToken=00Dxx!secretvalue"}]}}})",
            1),
        requested);
    const auto& keyed = std::get<Result::ComponentFailures>(std::get<MetadataDeployResult>(secret.value).value);
    // Looks at the text tied to the component, where the value after "accessToken=" must not
    // appear.
    EXPECT_THAT(keyed.failures.at(0).second, ::testing::Not(::testing::HasSubstr("secretvalue")));
}

TEST(DeployTexts, SafeTextCollapsesTrimsAndCuts) {
    // A run of blanks and line breaks becomes one space, and the ends are trimmed.
    EXPECT_EQ(Gateway::safe_text("  a\r\n\tb\n\nc  "), "a b c");
    EXPECT_EQ(Gateway::safe_text(""), "");
    const std::string long_text(2500, 'x');
    // The text is cut at 2000 characters with no ellipsis or other mark added.
    EXPECT_EQ(Gateway::safe_text(long_text), std::string(2000, 'x'));
    std::string accents;
    // Each "é" takes two bytes, so the text has 2100 characters in 4200 bytes. A cut at 2000 bytes
    // would leave 1000 characters; the check below asks for 2000, so characters are counted.
    for (int i = 0; i < 2100; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(text::count_chars(Gateway::safe_text(accents)), 2000u);
}

TEST(DeployTexts, AsTextKeepsNumbersExact) {
    EXPECT_EQ(as_text(parse("\"x\"")), "x");
    EXPECT_EQ(as_text(parse("true")), "true");
    // Larger than a signed 64-bit integer can hold, but within the unsigned range, so both kinds
    // have to be read.
    EXPECT_EQ(as_text(parse("12345678901234567890")), "12345678901234567890");
    // One step past 2 to the power of 53. A double would round it to -9007199254740992, so the
    // last digit shows whether the number stayed an integer.
    EXPECT_EQ(as_text(parse("-9007199254740993")), "-9007199254740993");
    // Null, arrays and objects have no text form and give an empty string, which the callers can
    // treat like a missing value.
    EXPECT_EQ(as_text(parse("null")), "");
    EXPECT_EQ(as_text(parse("[1]")), "");
    EXPECT_EQ(as_text(parse("{}")), "");
}

TEST(DeployTexts, JoinDetailsAndMessages) {
    // Missing and blank parts are skipped, the others are trimmed and joined with one space. The
    // fallback is used only when nothing remains, as in the next line.
    EXPECT_EQ(join_details("fallback", {std::nullopt, std::string(" "), std::string(" a "), std::string("b")}), "a b");
    EXPECT_EQ(join_details("fallback", {}), "fallback");
    EXPECT_EQ(Gateway::component_message(parse(R"({"problem":" "})")), "Salesforce rejected this metadata component.");
    // A blank "message" does not count, so the search goes on to "errorMessage" inside the result.
    // Its line break becomes a space.
    EXPECT_EQ(Gateway::response_message(parse(R"({"message":" ","result":{"errorMessage":"e\nf"}})")), "e f");
    EXPECT_EQ(Gateway::response_message(parse(R"({"status":1})")), std::nullopt);
    // An empty list gives no text at all, so a caller does not end up with a bare "Apex test
    // failures:" heading.
    EXPECT_EQ(Gateway::test_failure_detail(parse(R"({"details":{"runTestResult":{"failures":[]}}})")), std::nullopt);
    // With neither method nor message the name stands alone, without a trailing dot or colon.
    EXPECT_EQ(Gateway::test_failure_detail(parse(R"({"details":{"runTestResult":{"failures":[{"name":"N"}]}}})")),
              "Apex test failures: N");
}

TEST(DeployCommands, LinesAndJobIds) {
    // An id has 15 or 18 characters; the third one tried has 14 and fails.
    EXPECT_TRUE(is_job_id("0Af000000000001"));
    EXPECT_TRUE(is_job_id("0Af000000000001AAA"));
    EXPECT_FALSE(is_job_id("0Af00000000001"));
    // The right length, but it starts with a dash. On a command line such a value could be taken
    // for an option.
    EXPECT_FALSE(is_job_id("-Af000000000001"));
    // Fifteen characters when counted as text, but the last is not an ASCII letter or digit, so it
    // is refused.
    EXPECT_FALSE(is_job_id("0Af00000000000\xC3\xA9"));
    DeployOptions options;
    // Present but empty, which must add no test argument to the command.
    options.tests = std::vector<std::string>{};
    // The order matters because Arguments are compared item by item. The wait of "30" comes from
    // the default options, and the outer parentheses keep the macro from splitting the list at its
    // commas.
    EXPECT_EQ(start_args("/p", "dh", options),
              (Arguments{"project", "deploy", "start", "--source-dir", "/p", "--target-org", "dh", "--wait", "30",
                         "--json", "--ignore-conflicts"}));
}

TEST(QuickDeployNames, FullNamesFromFileNames) {
    struct Case {
        const char* type;
        const char* file;
        // Empty when the file name does not settle a single full name.
        std::optional<std::string> expected;
    };
    // The name is worked back from the path: the field takes "Account" from the folder and
    // "Rating__c" from the file. The labels file holds many labels, so it names none of them. An
    // empty type, a path of slashes alone and a file with nothing before ".cls" give no name
    // either.
    const Case cases[] = {
        {"ApexClass", "classes/Foo.cls", "Foo"},
        {"CustomField", "objects/Account/fields/Rating__c.field-meta.xml", "Account.Rating__c"},
        {"CustomLabel", "labels/CustomLabels.labels-meta.xml", std::nullopt},
        {"", "classes/Foo.cls", std::nullopt},
        {"ApexClass", "///", std::nullopt},
        {"ApexClass", "classes/.cls", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(full_name_from_file_name(c.type, c.file), c.expected);
    }
}

}  // namespace
}  // namespace ambrel::deployment::deploy_gateway
