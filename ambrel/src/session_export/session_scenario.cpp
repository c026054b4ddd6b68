// Reading and writing session scenario files.

#include "session_export/session_scenario.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "metadata_types/name_rules.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::session_export {

namespace {

using metadata_types::MetadataType;
using Kind = SessionScenarioReadError::Kind;

// The position of a label is the numeric value of its enumerator: label() indexes with the
// enumerator, and index_lookup casts the position back. The value 2 is written as
// "SELECTING_TESTS", and that text is read as 2 again. A new screen must therefore be added at the
// same position here and in the enum. The same holds for the target health labels.
constexpr std::array<std::string_view, 5> kScreenLabels = {"SELECTING", "REVIEWING", "SELECTING_TESTS",
                                                           "SELECTING_FLS_CONTAINERS", "RESULTS"};
constexpr std::array<std::string_view, 3> kTargetHealthLabels = {"fixAndDeploy", "deployWithoutFixing",
                                                                 "deployAfterRecheck"};
// These mode arrays, and the container kinds below, are search lists, so their order does not tie
// them to numeric values. The texts come from domain::wire_id. A value left out of its list could
// still be written by to_json but would be refused on reading.
constexpr std::array<domain::FlsMode, 3> kFlsModes = {domain::FlsMode::None, domain::FlsMode::Additive,
                                                      domain::FlsMode::All};
constexpr std::array<domain::DeployMode, 3> kDeployModes = {
    domain::DeployMode::BestEffort, domain::DeployMode::ValidateOnly, domain::DeployMode::AllOrNothing};
constexpr std::array<domain::FlsContainerKind, 2> kContainerKinds = {domain::FlsContainerKind::PermissionSet,
                                                                     domain::FlsContainerKind::Profile};

// File keys.
constexpr std::string_view kVersion = "version";
constexpr std::string_view kScreen = "screen";
constexpr std::string_view kCapturedAt = "capturedAt";
constexpr std::string_view kSource = "source";
constexpr std::string_view kTarget = "target";
constexpr std::string_view kComparisonManifest = "comparisonManifest";
constexpr std::string_view kDeploySelection = "deploySelection";
constexpr std::string_view kPermissionsMode = "permissionsMode";
constexpr std::string_view kApexTests = "apexTests";
constexpr std::string_view kPermissionContainers = "permissionContainers";
constexpr std::string_view kDeployMode = "deployMode";
constexpr std::string_view kDeployModeIsFinal = "deployModeIsFinal";
constexpr std::string_view kTargetHealth = "targetHealth";
constexpr std::string_view kKind = "kind";
constexpr std::string_view kAlias = "alias";
constexpr std::string_view kRepository = "repository";
constexpr std::string_view kBranch = "branch";
constexpr std::string_view kApiName = "apiName";
constexpr std::string_view kOrgKind = "org";
constexpr std::string_view kGitKind = "git";
// Stands in for the version number in the error when the file has none, so the message reads
// "format version missing".
constexpr std::string_view kMissingVersion = "missing";

// Kind words of unknown values.
constexpr std::string_view kEndpointKindWord = "endpoint kind";
constexpr std::string_view kMetadataTypeWord = "metadata type";
constexpr std::string_view kPermissionsModeWord = "permissions mode";
constexpr std::string_view kContainerKindWord = "permission container kind";
constexpr std::string_view kDeployModeWord = "deploy mode";
constexpr std::string_view kScreenWord = "screen";
constexpr std::string_view kTargetHealthWord = "targetHealth";

// The key becomes the detail of the message. The parsers below pass the top-level key even for a
// fault deeper down, so an org endpoint without an alias is reported as an invalid "source" or
// "target" field.
SessionScenarioReadError invalid(std::string_view key) { return {Kind::InvalidField, std::string(key), {}}; }

// Here detail holds the kind of thing and value the text from the file, and message() puts them
// together: "screen" and "HOME" give Unknown screen "HOME".
SessionScenarioReadError unknown(std::string_view word, std::string_view value) {
    return {Kind::UnknownValue, std::string(word), std::string(value)};
}

template <class T, std::size_t N>
std::optional<T> index_lookup(const std::array<std::string_view, N>& labels, std::string_view text) {
    // The match is exact and case-sensitive. "RESULTS" is found at position 4 and cast to the
    // enumerator with that value; "results" gives nothing.
    const auto found = std::find(labels.begin(), labels.end(), text);
    if (found == labels.end()) return std::nullopt;
    return static_cast<T>(found - labels.begin());
}

// A label member: absent gives nothing; a non-string the invalid field; no label the unknown value.
template <class T, class Lookup>
ReadResult<std::optional<T>> label_member(const json::Object& root, std::string_view key, std::string_view word,
                                          Lookup lookup) {
    // The result has two layers: the expected tells whether the member is acceptable, the optional
    // inside whether it is present. Only absence counts as not given; an explicit JSON null is a
    // non-string and fails, unlike for an endpoint.
    const json::Value* value = json::find(root, key);
    if (value == nullptr) return std::optional<T>{};
    const auto text = json::as_string(*value);
    if (!text) return std::unexpected(invalid(key));
    auto found = lookup(*text);
    if (!found) return std::unexpected(unknown(word, *text));
    return std::optional<T>{*found};
}

json::Value string_value(std::string_view text) { return json::Value(json::String(text)); }

}  // namespace

// The enumerator is used as an index without a bounds check, so it must be one of the declared
// screens.
std::string_view label(Screen screen) noexcept { return kScreenLabels[static_cast<std::size_t>(screen)]; }

std::string_view label(TargetHealthChoice choice) noexcept {
    return kTargetHealthLabels[static_cast<std::size_t>(choice)];
}

std::optional<Screen> screen_from_label(std::string_view text) noexcept {
    return index_lookup<Screen>(kScreenLabels, text);
}

std::optional<TargetHealthChoice> target_health_from_label(std::string_view text) noexcept {
    return index_lookup<TargetHealthChoice>(kTargetHealthLabels, text);
}

// Compares with the same wire_id text that to_json writes, so reading and writing cannot drift
// apart when a wire id changes.
std::optional<domain::FlsMode> permissions_mode_from_label(std::string_view text) noexcept {
    for (const auto mode : kFlsModes) {
        if (domain::wire_id(mode) == text) return mode;
    }
    return std::nullopt;
}

std::optional<domain::DeployMode> deploy_mode_from_label(std::string_view text) noexcept {
    for (const auto mode : kDeployModes) {
        if (domain::wire_id(mode) == text) return mode;
    }
    return std::nullopt;
}

std::string SessionScenarioReadError::message() const {
    switch (kind) {
        case Kind::ReadFailure: return fmt::format("Could not read the session scenario file: {}", detail);
        case Kind::TooLarge: return "The session scenario file is too large (limit 5 MB).";
        case Kind::NotJson: return fmt::format("Could not parse the session scenario file: {}", detail);
        case Kind::RootNotObject: return "The session scenario file root must be a JSON object.";
        case Kind::UnsupportedVersion:
            return fmt::format("Unsupported session scenario format version {} (supported versions: 1, 2, 3 and 4).",
                               detail);
        case Kind::InvalidField: return fmt::format("The session scenario file has an invalid \"{}\" field.", detail);
        case Kind::UnknownValue: return fmt::format("Unknown {} \"{}\" in the session scenario file.", detail, value);
    }
    // Reached only if kind holds a value that is none of the cases above.
    return {};
}

// Takes a pointer so that the result of json::find can be passed on directly, null included. An
// absent member and a JSON null both succeed with an empty optional, so a caller checks the
// expected for errors first and the optional for presence afterwards.
ReadResult<std::optional<ScenarioEndpoint>> parse_endpoint_field(const json::Value* value, std::string_view key) {
    if (value == nullptr || value->is_null()) return std::optional<ScenarioEndpoint>{};
    const json::Object* object = json::as_object(*value);
    if (object == nullptr) return std::unexpected(invalid(key));
    const auto kind = json::get_string(*object, kKind);
    if (!kind) return std::unexpected(invalid(key));
    if (*kind == kOrgKind) {
        const auto alias = json::get_string(*object, kAlias);
        if (!alias) return std::unexpected(invalid(key));
        return std::optional<ScenarioEndpoint>{ScenarioEndpoint{ScenarioEndpoint::Org{std::string(*alias)}}};
    }
    if (*kind == kGitKind) {
        const auto repository = json::get_string(*object, kRepository);
        const auto branch = json::get_string(*object, kBranch);
        if (!repository || !branch) return std::unexpected(invalid(key));
        return std::optional<ScenarioEndpoint>{
            ScenarioEndpoint{ScenarioEndpoint::Git{std::string(*repository), std::string(*branch)}}};
    }
    // The kind is present and is a string, but is neither "org" nor "git". This gives the
    // unknown-value error that quotes it, not the invalid-field error used for malformed
    // endpoints.
    return std::unexpected(unknown(kEndpointKindWord, *kind));
}

// Reads an object whose member names are metadata type ids and whose values are arrays of
// component names. The key is used only for error reports, which lets the comparison manifest and
// the deploy selection share the parser. A type with an empty array stays in the manifest with an
// empty set.
ReadResult<ScenarioManifest> parse_manifest_value(const json::Value& value, std::string_view key) {
    const json::Object* object = json::as_object(value);
    if (object == nullptr) return std::unexpected(invalid(key));
    ScenarioManifest manifest;
    for (const auto& member : *object) {
        const std::string_view type_id(member.key().data(), member.key().size());
        const auto type = MetadataType::from_wire_id(type_id);
        // Data-record types have valid wire ids, yet they are refused here with the same error as
        // an id that is not known at all.
        if (!type || type->is_data_record()) return std::unexpected(unknown(kMetadataTypeWord, type_id));
        const json::Array* names = json::as_array(member.value());
        if (names == nullptr) return std::unexpected(invalid(key));
        // Names of these two types must also pass the record row name rule. For the other types
        // any string is accepted, the empty one included.
        const bool record_rows = *type == MetadataType::ProductBundle || *type == MetadataType::ConstraintModel;
        std::set<std::string> collected;
        for (const auto& element : *names) {
            const auto name = json::as_string(element);
            if (!name) return std::unexpected(invalid(key));
            if (record_rows && !metadata_types::is_valid_record_row_name(*name)) return std::unexpected(invalid(key));
            // The set sorts the names and drops repeats: ["B", "A", "B"] is kept as A, B.
            collected.emplace(*name);
        }
        manifest[*type] = std::move(collected);
    }
    return manifest;
}

// Flattens the manifest into one key per type and name. A type with two names gives two keys, and
// a type with an empty array gives none, so such a type is no longer there when the selection is
// written again.
ReadResult<ScenarioSelection> parse_selection_value(const json::Value& value) {
    auto manifest = parse_manifest_value(value, kDeploySelection);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    ScenarioSelection selection;
    for (auto& [type, names] : *manifest) {
        for (const auto& name : names) selection.insert(domain::ComponentKey{type, name});
    }
    return selection;
}

// Unlike the manifest sets, the vector keeps the file's order and any repeated entries. One
// non-string element rejects the whole array.
ReadResult<std::vector<std::string>> parse_string_array(const json::Array& elements, std::string_view key) {
    std::vector<std::string> collected;
    collected.reserve(elements.size());
    for (const auto& element : elements) {
        const auto text = json::as_string(element);
        if (!text) return std::unexpected(invalid(key));
        collected.emplace_back(*text);
    }
    return collected;
}

// One bad element rejects the whole list. The kind is checked before the API name, so an element
// with an unknown kind and no name is reported for its kind.
ReadResult<ScenarioContainers> parse_containers(const json::Array& elements) {
    ScenarioContainers containers;
    for (const auto& element : elements) {
        const json::Object* object = json::as_object(element);
        if (object == nullptr) return std::unexpected(invalid(kPermissionContainers));
        const auto kind_text = json::get_string(*object, kKind);
        if (!kind_text) return std::unexpected(invalid(kPermissionContainers));
        std::optional<domain::FlsContainerKind> kind;
        for (const auto candidate : kContainerKinds) {
            if (domain::wire_id(candidate) == *kind_text) kind = candidate;
        }
        if (!kind) return std::unexpected(unknown(kContainerKindWord, *kind_text));
        const auto api_name = json::get_string(*object, kApiName);
        if (!api_name) return std::unexpected(invalid(kPermissionContainers));
        containers.emplace(*kind, std::string(*api_name));
    }
    return containers;
}

// An endpoint that is not set is written as null instead of being left out, so "source" and
// "target" appear in every written file. The reader treats null and absence alike.
json::Value endpoint_value(const std::optional<ScenarioEndpoint>& endpoint) {
    if (!endpoint) return json::Value(nullptr);
    json::Object object;
    if (const auto* org = std::get_if<ScenarioEndpoint::Org>(&endpoint->value)) {
        object[kKind] = string_value(kOrgKind);
        object[kAlias] = string_value(org->alias);
    } else {
        // The else branch relies on Org and Git being the only alternatives. With a third one,
        // std::get would throw here until that alternative had a branch of its own.
        const auto& git = std::get<ScenarioEndpoint::Git>(endpoint->value);
        object[kKind] = string_value(kGitKind);
        object[kRepository] = string_value(git.repository);
        object[kBranch] = string_value(git.branch);
    }
    return json::Value(std::move(object));
}

// The names come out in the set's order, which keeps the text the same for equal manifests. An
// empty set becomes an empty array, so its type survives writing and reading.
json::Value manifest_value(const ScenarioManifest& manifest) {
    json::Object object;
    for (const auto& [type, names] : manifest) {
        json::Array array;
        for (const auto& name : names) array.emplace_back(json::String(name));
        object[type.wire_id()] = json::Value(std::move(array));
    }
    return json::Value(std::move(object));
}

// Checks the version before any other field, then reads the fields in a fixed sequence and stops
// at the first error, so a file with several faults reports just one. Keys that are not looked up
// here are ignored. The accepted versions all go through the same steps, and what a file lacks
// stays at its default.
ReadResult<SessionScenario> SessionScenario::from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(SessionScenarioReadError{Kind::NotJson, parsed.error().message(), {}});
    const json::Object* root = json::as_object(*parsed);
    if (root == nullptr) return std::unexpected(SessionScenarioReadError{Kind::RootNotObject, {}, {}});

    const json::Value* version = json::find(*root, kVersion);
    if (version == nullptr) {
        return std::unexpected(SessionScenarioReadError{Kind::UnsupportedVersion, std::string(kMissingVersion), {}});
    }
    // Numbers parsed as doubles are refused, so 4.0 is not accepted in place of 4. The range test
    // comes after the null test because it dereferences the number. The error shows the value as
    // compact JSON, so the string "4" appears with its quotes.
    const auto version_number = version->is_double() ? std::nullopt : json::as_int64(*version);
    if (!version_number || *version_number < kOldestScenarioFormatVersion || *version_number > kScenarioFormatVersion) {
        return std::unexpected(SessionScenarioReadError{Kind::UnsupportedVersion, json::write_compact(*version), {}});
    }

    SessionScenario scenario;
    const json::Value* captured = json::find(*root, kCapturedAt);
    // The capture time is the one member besides the version that must be present. Absence and a
    // floating-point number both end up as an empty optional and give the same error.
    const auto captured_at = captured == nullptr || captured->is_double() ? std::nullopt : json::as_uint64(*captured);
    if (!captured_at) return std::unexpected(invalid(kCapturedAt));
    scenario.captured_at = *captured_at;

    auto source = parse_endpoint_field(json::find(*root, kSource), kSource);
    if (!source) return std::unexpected(std::move(source.error()));
    scenario.source = std::move(*source);
    auto target = parse_endpoint_field(json::find(*root, kTarget), kTarget);
    if (!target) return std::unexpected(std::move(target.error()));
    scenario.target = std::move(*target);

    // An absent manifest leaves the default one and is no error.
    if (const json::Value* manifest = json::find(*root, kComparisonManifest)) {
        auto parsed_manifest = parse_manifest_value(*manifest, kComparisonManifest);
        if (!parsed_manifest) return std::unexpected(std::move(parsed_manifest.error()));
        scenario.comparison_manifest = std::move(*parsed_manifest);
    }
    // Absence and emptiness differ here: without the key the selection stays unset, while {} sets
    // an empty selection. to_json keeps the difference by leaving the key out or writing {}.
    if (const json::Value* selection = json::find(*root, kDeploySelection)) {
        auto parsed_selection = parse_selection_value(*selection);
        if (!parsed_selection) return std::unexpected(std::move(parsed_selection.error()));
        scenario.deploy_selection = std::move(*parsed_selection);
    }
    auto permissions_mode =
        label_member<domain::FlsMode>(*root, kPermissionsMode, kPermissionsModeWord, permissions_mode_from_label);
    if (!permissions_mode) return std::unexpected(std::move(permissions_mode.error()));
    // Dereferencing the expected gives the inner optional, which is empty when the file has no
    // such key.
    scenario.permissions_mode = *permissions_mode;

    if (const json::Value* tests = json::find(*root, kApexTests)) {
        const json::Array* elements = json::as_array(*tests);
        if (elements == nullptr) return std::unexpected(invalid(kApexTests));
        auto names = parse_string_array(*elements, kApexTests);
        if (!names) return std::unexpected(std::move(names.error()));
        scenario.apex_tests = std::move(*names);
    }
    if (const json::Value* containers = json::find(*root, kPermissionContainers)) {
        const json::Array* elements = json::as_array(*containers);
        if (elements == nullptr) return std::unexpected(invalid(kPermissionContainers));
        auto parsed_containers = parse_containers(*elements);
        if (!parsed_containers) return std::unexpected(std::move(parsed_containers.error()));
        scenario.permission_containers = std::move(*parsed_containers);
    }
    auto deploy_mode = label_member<domain::DeployMode>(*root, kDeployMode, kDeployModeWord, deploy_mode_from_label);
    if (!deploy_mode) return std::unexpected(std::move(deploy_mode.error()));
    scenario.deploy_mode = *deploy_mode;

    const json::Value* is_final = json::find(*root, kDeployModeIsFinal);
    // A value that is not a boolean reads as false instead of failing, unlike the other members.
    // The flag is also read when there is no deploy mode, although to_json writes it only together
    // with one.
    scenario.deploy_mode_is_final = is_final != nullptr && is_final->is_bool() && is_final->get_bool();

    auto screen = label_member<Screen>(*root, kScreen, kScreenWord, screen_from_label);
    if (!screen) return std::unexpected(std::move(screen.error()));
    scenario.screen = *screen;
    auto health = label_member<TargetHealthChoice>(*root, kTargetHealth, kTargetHealthWord, target_health_from_label);
    if (!health) return std::unexpected(std::move(health.error()));
    scenario.target_health = *health;
    return scenario;
}

// Writes the current format version whatever version the scenario was read from, so saving a file
// of an older version raises its number.
std::string SessionScenario::to_json() const {
    json::Object root;
    root[kVersion] = json::Value(kScenarioFormatVersion);
    // Unset labels are left out, not written as null, because label_member would refuse a null on
    // reading.
    if (screen) root[kScreen] = string_value(label(*screen));
    root[kCapturedAt] = json::Value(captured_at);
    root[kSource] = endpoint_value(source);
    root[kTarget] = endpoint_value(target);
    root[kComparisonManifest] = manifest_value(comparison_manifest);
    if (deploy_selection) {
        // Reverses parse_selection_value: the flat keys are gathered by type again, so that both
        // selections share one layout in the file. The keys (T, a) and (T, b) become one member T
        // with two names.
        ScenarioManifest grouped;
        for (const auto& key : *deploy_selection) grouped[key.metadata_type].insert(key.name);
        root[kDeploySelection] = manifest_value(grouped);
    }
    if (permissions_mode) root[kPermissionsMode] = string_value(domain::wire_id(*permissions_mode));
    if (apex_tests) {
        // The method is const, so a copy is sorted. Two scenarios with the same tests in different
        // order then give the same text, but the original order is not restored on reading.
        // Repeated names stay.
        std::vector<std::string> sorted = *apex_tests;
        std::sort(sorted.begin(), sorted.end());
        json::Array array;
        for (const auto& name : sorted) array.emplace_back(json::String(name));
        root[kApexTests] = json::Value(std::move(array));
    }
    if (permission_containers) {
        json::Array array;
        for (const auto& [kind, api_name] : *permission_containers) {
            json::Object container;
            container[kKind] = string_value(domain::wire_id(kind));
            container[kApiName] = string_value(api_name);
            array.emplace_back(std::move(container));
        }
        root[kPermissionContainers] = json::Value(std::move(array));
    }
    if (deploy_mode) {
        root[kDeployMode] = string_value(domain::wire_id(*deploy_mode));
        // The flag says something about the deploy mode, so it is written only beside one. A
        // scenario with the flag set but no mode reads back with false.
        root[kDeployModeIsFinal] = json::Value(deploy_mode_is_final);
    }
    if (target_health) root[kTargetHealth] = string_value(label(*target_health));
    std::string text = json::write_pretty(json::Value(std::move(root)));
    text.push_back('\n');
    return text;
}

// Works in three stages: read the bytes, check that they are UTF-8, parse the JSON. The stage that
// fails decides the error kind, and from_json can add its own errors after that. Links are
// followed, so the path may be a symbolic link to a regular file.
ReadResult<SessionScenario> read_session_scenario_file(const std::filesystem::path& path) {
    auto bytes =
        platform_fs::files::read_regular_file(path, kMaxScenarioFileBytes, platform_fs::files::LinkPolicy::Followed);
    if (!bytes) {
        // The size limit has its own kind because its message states the limit. Comparing with
        // std::errc matches by error condition, so a platform's own code for the same failure is
        // recognised too.
        if (bytes.error() == std::errc::file_too_large) {
            return std::unexpected(SessionScenarioReadError{Kind::TooLarge, {}, {}});
        }
        // The system text for invalid_argument would tell the user little about a path such as a
        // directory, so plainer words replace it. Other failures keep the system's description.
        std::string description =
            bytes.error() == std::errc::invalid_argument ? std::string("not a regular file") : bytes.error().message();
        return std::unexpected(SessionScenarioReadError{Kind::ReadFailure, std::move(description), {}});
    }
    // This check runs before the parser, so malformed bytes are reported as a read failure with
    // the validator's message and not as a JSON error.
    if (auto valid = text::validate_utf8(*bytes); !valid) {
        return std::unexpected(SessionScenarioReadError{Kind::ReadFailure, valid.error().message(), {}});
    }
    return SessionScenario::from_json(*bytes);
}

}  // namespace ambrel::session_export
