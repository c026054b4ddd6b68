/*
 * Checks a recorded org against the listed aliases, gathers permission subjects and container keys
 * out of comparison rows, and builds and orders permission results. No state is kept between
 * calls: each function works from its arguments, and only sort_fls_results changes one of them.
 * The helpers in the unnamed namespace branch on the kind of a subject; compare_subjects joins
 * rank and texts into one order, which serves as the last key of both fls_result_order and the
 * sort. Duplicates are treated differently by the two gathering paths: a repeated permission
 * subject is a programming error, while a repeated container key simply merges into the set.
 */
#include "app/deploy/org_bindings.hpp"

#include <fmt/format.h>

#include "app/compare/comparison_session.hpp"
#include "metadata_types/metadata_type.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::app::deploy {

namespace {

// Passed through fmt::runtime, so the compiler does not check it: the one {} takes the side label,
// and a second {} would make fmt throw when the message is built.
constexpr std::string_view kBindingMessage =
    "{} Salesforce alias no longer resolves to the reviewed org. Run Compare Fields again.";

// Both sides are trimmed before the comparison, so "00Dx " and "00dX" count as the same identity.
bool same_identity(std::string_view recorded, std::string_view listed) {
    return text::equals_ascii_case_insensitive(text::trim(recorded), text::trim(listed));
}

// Field, object, Apex class, Apex page, tab, record type.
int subject_rank(const domain::PermissionSubject& subject) {
    using S = domain::PermissionSubject;
    return std::visit(
        [](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // The final else takes whatever kind is not named above it, which today means record
            // types. A new kind added to the subject would silently share rank 5 with them until
            // it gets a branch of its own.
            if constexpr (std::is_same_v<T, S::Field>)
                return 0;
            else if constexpr (std::is_same_v<T, S::Object>)
                return 1;
            else if constexpr (std::is_same_v<T, S::ApexClass>)
                return 2;
            else if constexpr (std::is_same_v<T, S::ApexPage>)
                return 3;
            else if constexpr (std::is_same_v<T, S::Tab>)
                return 4;
            else
                return 5;
        },
        subject.value);
}

// The views point into the subject's own strings, so they hold only as long as the subject lives
// unchanged. Kinds with a single name give an empty second text, which leaves the second
// comparison in compare_subjects a tie.
std::pair<std::string_view, std::string_view> subject_texts(const domain::PermissionSubject& subject) {
    using S = domain::PermissionSubject;
    return std::visit(
        [](const auto& value) -> std::pair<std::string_view, std::string_view> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, S::Field>)
                return {value.object, value.field};
            else if constexpr (std::is_same_v<T, S::RecordType>)
                return {value.object, value.name};
            else
                return {value.name, std::string_view()};
        },
        subject.value);
}

std::weak_ordering compare_subjects(const domain::PermissionSubject& left, const domain::PermissionSubject& right) {
    // Kind outranks text: a field of object "Zebra" (rank 0) comes before the object "Account"
    // (rank 1). Names are compared only between subjects of equal rank, and there letter case
    // counts.
    if (auto order = subject_rank(left) <=> subject_rank(right); order != 0) return order;
    const auto [left_first, left_second] = subject_texts(left);
    const auto [right_first, right_second] = subject_texts(right);
    if (auto order = left_first <=> right_first; order != 0) return order;
    return left_second <=> right_second;
}

// The grant that gives nothing for a subject of this kind.
domain::PermissionGrant empty_grant_for(const domain::PermissionSubject& subject) {
    using S = domain::PermissionSubject;
    using G = domain::PermissionGrant;
    // The grant's alternative has to fit the subject's kind, so that a row that was never
    // attempted still carries a grant of the right shape. Classes and pages share one alternative.
    return std::visit(
        [](const auto& value) -> G {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, S::Field>)
                return G{G::FieldAccess{}};
            else if constexpr (std::is_same_v<T, S::Object>)
                return G{G::ObjectAccess{}};
            else if constexpr (std::is_same_v<T, S::ApexClass> || std::is_same_v<T, S::ApexPage>)
                return G{G::Enabled{}};
            else if constexpr (std::is_same_v<T, S::Tab>)
                return G{G::TabVisibility{}};
            else
                return G{G::Visible{}};
        },
        subject.value);
}

}  // namespace

std::vector<domain::FlsResult> unsettled_fls_results(const ports::ContainerSelection& containers,
                                                     const std::vector<domain::PermissionSubject>& subjects,
                                                     std::string_view message) {
    std::vector<domain::FlsResult> results;
    // Without a list of containers there are no names to make rows for. A list that is present but
    // empty gives no rows either, through the loops.
    if (!containers) return results;
    results.reserve(containers->size() * subjects.size());
    for (const auto& [kind, name] : *containers) {
        for (const auto& subject : subjects) {
            // A container key holds just a kind and a name, so the name fills both leading fields.
            // Two containers and three subjects give six rows, all three of the first container
            // before those of the second; callers that need the display order sort afterwards.
            results.push_back(domain::FlsResult{name, name, subject, std::string(message), kind,
                                                domain::FlsResultStatus::NotAttempted, empty_grant_for(subject)});
        }
    }
    return results;
}

std::expected<void, WorkflowFailure> validate_session_org_binding(std::string_view side_label,
                                                                  std::string_view recorded_alias,
                                                                  std::string_view recorded_username,
                                                                  std::string_view recorded_org_id,
                                                                  const std::vector<endpoint::OrgAlias>& aliases) {
    const endpoint::OrgAlias* match = nullptr;
    std::size_t matches = 0;
    for (const auto& alias : aliases) {
        // The alias must match exactly, letter case included, unlike the id and username below.
        // The loop runs on after a hit, because a second entry with the same alias has to be
        // counted.
        if (alias.alias != recorded_alias) continue;
        ++matches;
        match = &alias;
    }
    // The count is tested first: with no match the pointer is still null, and the short circuit
    // keeps it from being read. Two matches are refused even if one of them carries the right org,
    // since the alias is then ambiguous.
    const bool holds = matches == 1 && same_identity(recorded_org_id, match->org_id) &&
                       same_identity(recorded_username, match->username);
    if (holds) return {};
    return std::unexpected(
        WorkflowFailure::single(FailureKind::Validation, fmt::format(fmt::runtime(kBindingMessage), side_label)));
}

domain::SelectedPermissions associate_selected_permissions(const std::vector<domain::ComponentDifference>& rows) {
    domain::SelectedPermissions selection;
    for (const auto& row : rows) {
        auto subject = row.permission_subject();
        if (!subject) continue;
        if (const auto* field = std::get_if<domain::PermissionSubject::Field>(&subject->value)) {
            // The key copies both names, so they can still be read from the subject for the
            // assertion text after the key has been moved away.
            domain::FieldKey key{field->object, field->field};
            // The assertion texts are built only when they are needed: this runs once per selected row.
            const bool inserted =
                selection.fields.emplace(std::move(key), row.source.to_custom_field_definition()).second;
            if (!inserted)
                support::fail_precondition(
                    fmt::format(fmt::runtime(kDuplicateSelectedField), field->object, field->field));
            continue;
        }
        // A refused insert returns the position of the equal subject already held. The text below
        // reads the name there, because the local subject has been given up to the call.
        auto [position, inserted] = selection.subjects.insert(std::move(*subject));
        if (!inserted)
            support::fail_precondition(fmt::format(fmt::runtime(kDuplicateSelectedSubject), position->api_name()));
    }
    return selection;
}

std::vector<ports::ContainerKey> deploying_container_names(const std::vector<domain::ComponentDifference>& rows,
                                                           metadata_types::MetadataType type,
                                                           domain::FlsContainerKind kind,
                                                           const compare::SelectedKeys& selected) {
    std::vector<ports::ContainerKey> pairs;
    for (const auto& row : rows) {
        if (row.key().metadata_type != type || !selected.contains(row.key())) continue;
        // Only these two scopes send metadata for the row. A row of any other scope, one that
        // cannot deploy or one without a change is left out even when it is selected.
        const bool metadata_scope = row.deploy_scope == domain::MetadataDeployScope::Full ||
                                    row.deploy_scope == domain::MetadataDeployScope::TrackingOnly;
        if (!row.deployable || !metadata_scope || row.change == domain::ChangeKind::NoChange) continue;
        pairs.emplace_back(kind, row.key().name);
    }
    return pairs;
}

std::set<ports::ContainerKey> deploying_container_pairs(const compare::ComparisonSession& session,
                                                        const compare::SelectedKeys& selected) {
    std::set<ports::ContainerKey> pairs;
    const std::pair<std::string_view, domain::FlsContainerKind> kinds[] = {
        {"PermissionSet", domain::FlsContainerKind::PermissionSet}, {"Profile", domain::FlsContainerKind::Profile}};
    for (const auto& [wire, kind] : kinds) {
        // A wire id that yields no metadata type adds nothing, and the other kind is still
        // gathered.
        auto type = metadata_types::metadata_type_by_wire_id(wire);
        if (!type) continue;
        for (auto& pair : deploying_container_names(session.rows(), *type, kind, selected))
            pairs.insert(std::move(pair));
    }
    return pairs;
}

std::weak_ordering fls_result_order(const domain::FlsResult& left, const domain::FlsResult& right) {
    if (auto order = domain::wire_id(left.container_kind) <=> domain::wire_id(right.container_kind); order != 0)
        return order;
    // Lower case comes first so that "admin" and "Admin" stay together ahead of "Beta"; the exact
    // name then separates them, with "Admin" first. The predicate in sort_fls_results repeats this
    // chain, so a change to one has to be made in both.
    if (auto order = text::to_lower(left.container) <=> text::to_lower(right.container); order != 0) return order;
    if (auto order = left.container <=> right.container; order != 0) return order;
    return compare_subjects(left.subject, right.subject);
}

void sort_fls_results(std::vector<domain::FlsResult>& results) {
    // The lower-cased names are computed once per result rather than once per comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) keys.emplace_back(text::to_lower(results[i].container), i);
    // Positions are sorted, not results: the predicate reads the results through them, so nothing
    // may be moved out of the list until the sort has ended. Equal results keep the order they
    // came in.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const auto& left = results[a.second];
        const auto& right = results[b.second];
        if (auto order = domain::wire_id(left.container_kind) <=> domain::wire_id(right.container_kind); order != 0)
            return order < 0;
        if (auto order = a.first <=> b.first; order != 0) return order < 0;
        if (auto order = left.container <=> right.container; order != 0) return order < 0;
        return compare_subjects(left.subject, right.subject) < 0;
    });
    std::vector<domain::FlsResult> sorted;
    sorted.reserve(results.size());
    // Each position occurs exactly once among the keys, so no result is moved twice.
    for (const auto& key : keys) sorted.push_back(std::move(results[key.second]));
    results = std::move(sorted);
}

}  // namespace ambrel::app::deploy
