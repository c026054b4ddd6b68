/*
 * A test and the code it drives meet in one slot object: the test reaches it through `script`, the
 * code through the virtual interface. Each override hands its arguments to its slot within the
 * call and returns what the slot gives back, so results and errors come from the script and no
 * operation leads to another here. The class keeps no list across the slots, so it does not itself
 * tell in which order two different operations ran. Slot signatures and overrides share the same
 * reference aliases, which also decide how a session argument is stored.
 */
#pragma once

// A recording fake of QuillaryUseCases for the workflow, the server and anything else that drives the
// application through its interface. Each slot forwards to a public Recorded member of the same name
// in `script`; a session argument is recorded as the session's id. The provided operations (`compare`,
// `supports_external_keys`) are the interface's own, so `compare` shows up as a call of
// `compare_endpoints`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/use_cases.hpp"
#include "recorded_call.hpp"

namespace ambrel::testing {

// Matches only the exact parameter type, const and reference included: a slot declared with the
// session by value or by plain reference would not pick this up. It has to stand before the first
// slot that makes the compiler instantiate `Stored` for this type, hence its place above the
// class.
template <>
struct Stored<const app::compare::ComparisonSession&> {
    using type = std::uint64_t;
    // Returns the id by value, so what is kept holds no reference into the session and stays
    // readable after the session is destroyed. Two sessions can be told apart in a record only by
    // their ids.
    static type store(const app::compare::ComparisonSession& session) { return session.id(); }
};

// The aliases below spell out const references, so naming one in a slot signature gives the slot
// the same parameter type as the override. `Session` must stay the very type `Stored` is
// specialized for above.
class RecordingUseCases final : public app::QuillaryUseCases {
    using Token = const domain::CancellationToken&;
    using Endpoint = const endpoint::DeployEndpoint&;
    using Session = const app::compare::ComparisonSession&;
    using Keys = const app::compare::SelectedKeys&;
    using Text = const std::string&;
    using Path = const std::filesystem::path&;
    template <class T>
    using Result = app::UseCaseResult<T>;

public:
    // Each slot gets its name in a default member initializer, so a fake can be created without
    // arguments. The names are plain strings that the compiler does not check against the members;
    // renaming a slot means changing both.
    struct Script {
        Recorded<Result<std::vector<endpoint::OrgAlias>>(Token)> list_orgs{"list_orgs"};
        // Has no parameter for the target, although the operation takes one: a test sees the
        // source, the type and the token.
        Recorded<Result<std::vector<cli::catalogs::SalesforceObject>>(Endpoint, metadata_types::MetadataType, Token)>
            list_source_objects{"list_source_objects"};
        // The three compare operations have separate slots, and a call reaches just the one for
        // the method used. An answer scripted here does not serve a call that passes the
        // production flag.
        Recorded<app::SessionResult(Endpoint, Endpoint, const app::compare::CompareSelection&,
                                    metadata_types::LayoutComparisonMode, Token)>
            compare_endpoints{"compare_endpoints"};
        Recorded<app::SessionResult(Endpoint, Endpoint, const app::compare::CompareSelection&,
                                    metadata_types::LayoutComparisonMode, bool, Token)>
            compare_endpoints_allowing_production{"compare_endpoints_allowing_production"};
        // The two flags are `allow`, then `retry_alone`. Both are bool, so swapping them in the
        // override or in an expectation would still compile.
        Recorded<app::SessionResult(Endpoint, Endpoint, const app::compare::CompareSelection&,
                                    metadata_types::LayoutComparisonMode, bool, bool, Token)>
            compare_endpoints_with_settings{"compare_endpoints_with_settings"};
        Recorded<Result<deployment::DeploymentSummary>(Session, Keys, domain::FlsMode,
                                                       const app::ports::ContainerSelection&, domain::DeployMode,
                                                       const std::optional<domain::ApexTestConfig>&, Token)>
            deploy{"deploy"};
        // Takes a ticket and the validated component results instead of a session and keys, so no
        // session id appears among its arguments.
        Recorded<Result<deployment::DeploymentSummary>(const domain::QuickDeployTicket&,
                                                       const std::vector<domain::ComponentDeploymentResult>&, Token)>
            quick_deploy{"quick_deploy"};
        Recorded<Result<data::preparation::OrgPreparationReport>(Text, Text, Token)> inspect_org_preparation{
            "inspect_org_preparation"};
        // Same signature as the inspection slot, yet a slot of its own, so a test can tell looking
        // at an org from changing it.
        Recorded<Result<data::preparation::OrgPreparationReport>(Text, Text, Token)> apply_org_preparation{
            "apply_org_preparation"};
        Recorded<Result<data::key_readiness::ExternalKeysState>(Text, Text, Token)> check_external_keys{
            "check_external_keys"};
        Recorded<Result<cli::CreatedOrgAlias>(Text, Text, const std::vector<endpoint::OrgAlias>&, Token)>
            create_org_alias{"create_org_alias"};
        Recorded<Result<std::vector<domain::FlsContainerChoice>>(Session, Keys, Token)> match_fls_containers{
            "match_fls_containers"};
        Recorded<Result<std::vector<domain::ApexTestCandidate>>(Session, Keys, Token)> list_apex_tests{
            "list_apex_tests"};
        Recorded<Result<data::bundles::transfer::HealthReport>(Session, Keys, Token)> check_target_health{
            "check_target_health"};
        Recorded<Result<data::bundles::transfer::FixOutcome>(Session, const data::bundles::transfer::HealthReport&,
                                                             const std::set<std::size_t>&, Token)>
            fix_target_health{"fix_target_health"};
        Recorded<Result<app::ports::GitTargetCheck>(Endpoint, Token)> validate_git_target{"validate_git_target"};
        Recorded<Result<git::GitRepoInspection>(Path, Token)> inspect_git_repo{"inspect_git_repo"};
        // Answers with a bare bool instead of a `Result`: the script can say yes or no, but has no
        // error value to return.
        Recorded<bool(Path, Token)> can_initialize_git_repo{"can_initialize_git_repo"};
        Recorded<Result<git::GitRepoInspection>(Path, Token)> init_git_repo{"init_git_repo"};
        // The one slot without a token, and its answer is plain text with no error case.
        Recorded<std::string(Text)> sanitize_diagnostic{"sanitize_diagnostic"};
    };
    // The interface's operations are const, while recording a call changes the slot. Without
    // mutable the overrides would see every slot as const. Each fake owns its script, so two fakes
    // in one test have separate slots.
    mutable Script script;

    Result<std::vector<endpoint::OrgAlias>> list_orgs(Token token) const override { return script.list_orgs(token); }
    // The target's name is commented out because the parameter is dropped here; it stays in the
    // signature so that the method still overrides the interface's.
    Result<std::vector<cli::catalogs::SalesforceObject>> list_source_objects(
        Endpoint source, const std::optional<endpoint::DeployEndpoint>& /*target*/, metadata_types::MetadataType type,
        Token token) const override {
        return script.list_source_objects(source, type, token);
    }
    app::SessionResult compare_endpoints(Endpoint source, Endpoint target,
                                         const app::compare::CompareSelection& selection,
                                         metadata_types::LayoutComparisonMode mode, Token token) const override {
        return script.compare_endpoints(source, target, selection, mode, token);
    }
    app::SessionResult compare_endpoints_allowing_production(Endpoint source, Endpoint target,
                                                             const app::compare::CompareSelection& selection,
                                                             metadata_types::LayoutComparisonMode mode, bool allow,
                                                             Token token) const override {
        return script.compare_endpoints_allowing_production(source, target, selection, mode, allow, token);
    }
    // Passes both flags on as given and does not fall back to the narrower compare slots when they
    // are false: a call with false, false is still a call of this slot.
    app::SessionResult compare_endpoints_with_settings(Endpoint source, Endpoint target,
                                                       const app::compare::CompareSelection& selection,
                                                       metadata_types::LayoutComparisonMode mode, bool allow,
                                                       bool retry_alone, Token token) const override {
        return script.compare_endpoints_with_settings(source, target, selection, mode, allow, retry_alone, token);
    }
    // An absent `tests` is passed on as an empty optional, so a script can tell "no test
    // configuration" from a default one.
    Result<deployment::DeploymentSummary> deploy(Session session, Keys selected, domain::FlsMode fls_mode,
                                                 const app::ports::ContainerSelection& containers,
                                                 domain::DeployMode deploy_mode,
                                                 const std::optional<domain::ApexTestConfig>& tests,
                                                 Token token) const override {
        return script.deploy(session, selected, fls_mode, containers, deploy_mode, tests, token);
    }
    Result<deployment::DeploymentSummary> quick_deploy(const domain::QuickDeployTicket& ticket,
                                                       const std::vector<domain::ComponentDeploymentResult>& validated,
                                                       Token token) const override {
        return script.quick_deploy(ticket, validated, token);
    }
    // Source comes before target here and in the two operations below. Both are strings, so an
    // exchanged pair compiles and shows only in the values a test compares.
    Result<data::preparation::OrgPreparationReport> inspect_org_preparation(Text source, Text target,
                                                                            Token token) const override {
        return script.inspect_org_preparation(source, target, token);
    }
    Result<data::preparation::OrgPreparationReport> apply_org_preparation(Text source, Text target,
                                                                          Token token) const override {
        return script.apply_org_preparation(source, target, token);
    }
    Result<data::key_readiness::ExternalKeysState> check_external_keys(Text source, Text target,
                                                                       Token token) const override {
        return script.check_external_keys(source, target, token);
    }
    // The first text is the alias, the second the instance URL; the type is the same for both, so
    // only the order keeps them apart.
    Result<cli::CreatedOrgAlias> create_org_alias(Text alias, Text instance_url,
                                                  const std::vector<endpoint::OrgAlias>& known,
                                                  Token token) const override {
        return script.create_org_alias(alias, instance_url, known, token);
    }
    Result<std::vector<domain::FlsContainerChoice>> match_fls_containers(Session session, Keys selected,
                                                                         Token token) const override {
        return script.match_fls_containers(session, selected, token);
    }
    Result<std::vector<domain::ApexTestCandidate>> list_apex_tests(Session session, Keys selected,
                                                                   Token token) const override {
        return script.list_apex_tests(session, selected, token);
    }
    Result<data::bundles::transfer::HealthReport> check_target_health(Session session, Keys selected,
                                                                      Token token) const override {
        return script.check_target_health(session, selected, token);
    }
    // The chosen numbers come as a std::set, so they reach the slot in ascending order without
    // duplicates: a caller that picks 3, 1, 3 is seen as {1, 3}. They are not checked against the
    // report here.
    Result<data::bundles::transfer::FixOutcome> fix_target_health(Session session,
                                                                  const data::bundles::transfer::HealthReport& report,
                                                                  const std::set<std::size_t>& chosen,
                                                                  Token token) const override {
        return script.fix_target_health(session, report, chosen, token);
    }
    Result<app::ports::GitTargetCheck> validate_git_target(Endpoint endpoint, Token token) const override {
        return script.validate_git_target(endpoint, token);
    }
    Result<git::GitRepoInspection> inspect_git_repo(Path folder, Token token) const override {
        return script.inspect_git_repo(folder, token);
    }
    // The folder is not looked at, here or in the other git operations: the path goes to the slot
    // as given, so a test can name one that does not exist.
    bool can_initialize_git_repo(Path folder, Token token) const override {
        return script.can_initialize_git_repo(folder, token);
    }
    Result<git::GitRepoInspection> init_git_repo(Path folder, Token token) const override {
        return script.init_git_repo(folder, token);
    }
    std::string sanitize_diagnostic(Text text) const override { return script.sanitize_diagnostic(text); }
};

}  // namespace ambrel::testing
