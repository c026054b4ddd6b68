/*
 * Merges, describes and hashes permission grants and the subjects they apply to. Subjects and
 * grants are variants, and most functions visit the held alternative, so a new alternative must be
 * handled in each of them. desired() picks the grant to write from a source and a target grant,
 * and calls union_of() when existing access must be kept. describe() turns a grant into text for
 * people, while the wire functions give fixed identifiers.
 */
#include "domain/permission.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "support/overloaded.hpp"
#include "support/programming_error.hpp"

namespace ambrel::domain {

namespace {

// Joins the names whose flag is set with "/", or gives "None" when no flag is set.
template <std::size_t N>
std::string join_set_flags(const std::array<std::pair<bool, std::string_view>, N>& flags) {
    // Names appear in array order: readable and editable both set give "Read/Edit", and editable
    // alone gives "Edit" with no leading slash.
    std::string text;
    for (const auto& [set, name] : flags) {
        if (!set) continue;
        if (!text.empty()) text += '/';
        text += name;
    }
    return text.empty() ? std::string("None") : text;
}

}  // namespace

std::string_view wire_id(FlsMode mode) noexcept {
    switch (mode) {
        case FlsMode::None: return "NONE";
        case FlsMode::Additive: return "ADDITIVE";
        case FlsMode::All: return "ALL";
    }
    return "NONE";
}

std::optional<FlsMode> fls_mode_from_wire_id(std::string_view text) noexcept {
    // Each mode must be listed here to be readable; an unknown text gives no mode, not
    // FlsMode::None.
    for (FlsMode mode : {FlsMode::None, FlsMode::Additive, FlsMode::All}) {
        if (wire_id(mode) == text) return mode;
    }
    return std::nullopt;
}

std::string PermissionSubject::api_name() const {
    // Overload resolution prefers the exact lambdas to the generic one, so fields and record types
    // get their object prefix, as in "Account.Phone", and the other subjects give their bare name.
    return std::visit(support::Overloaded{
                          [](const Field& s) { return s.object + "." + s.field; },
                          [](const RecordType& s) { return s.object + "." + s.name; },
                          [](const auto& s) { return s.name; },
                      },
                      value);
}

std::string_view PermissionSubject::wire_kind() const noexcept {
    // Indexed by the position of the held alternative, so this order must follow the order of the
    // variant's alternatives. Reordering one without the other would silently mislabel subjects.
    static constexpr std::array<std::string_view, 6> kKinds = {"FIELD",     "OBJECT", "APEX_CLASS",
                                                               "APEX_PAGE", "TAB",    "RECORD_TYPE"};
    return kKinds[value.index()];
}

std::string_view label(TabVisibility level) noexcept {
    switch (level) {
        case TabVisibility::NotAvailable: return "Not available";
        case TabVisibility::Available: return "Available";
        case TabVisibility::Visible: return "Visible";
    }
    return "Not available";
}

PermissionGrant PermissionGrant::union_of(const PermissionGrant& a, const PermissionGrant& b) {
    // Checked before the visit because std::get<T> below throws when the second grant holds
    // another alternative.
    support::require(a.value.index() == b.value.index(), "Permission grants of one subject must share their kind");
    return std::visit(
        [&b](const auto& left) -> PermissionGrant {
            using T = std::decay_t<decltype(left)>;
            const T& right = std::get<T>(b.value);
            if constexpr (std::is_same_v<T, FieldAccess>) {
                FieldAccess merged{left.readable || right.readable, left.editable || right.editable};
                // The rule is tested on the merged value, not on each input: editable without
                // readable on one side passes if the other side is readable, and fails if neither
                // is.
                support::require(!merged.editable || merged.readable, "Editable field access must also be readable");
                return {merged};
            } else if constexpr (std::is_same_v<T, ObjectAccess>) {
                // Each flag is merged on its own; no flag is derived from another, so modify_all
                // does not switch on edit here.
                return {ObjectAccess{
                    left.create || right.create,
                    left.read || right.read,
                    left.edit || right.edit,
                    left.remove || right.remove,
                    left.view_all || right.view_all,
                    left.view_all_fields || right.view_all_fields,
                    left.modify_all || right.modify_all,
                }};
            } else if constexpr (std::is_same_v<T, Enabled>) {
                return {Enabled{left.enabled || right.enabled}};
            } else if constexpr (std::is_same_v<T, TabVisibility>) {
                // std::max uses the declared order of the levels as their rank, so reordering the
                // enumerators would change which side wins.
                return {TabVisibility{std::max(left.level, right.level)}};
            } else {
                // Takes whichever alternative the branches above did not name, so a new grant kind
                // needs its own branch before this one.
                return {Visible{left.visible || right.visible}};
            }
        },
        a.value);
}

PermissionGrant PermissionGrant::desired(FlsMode mode, const PermissionGrant& source, const PermissionGrant& target) {
    switch (mode) {
        // With source "Read" and target "Read/Edit", Additive gives "Read/Edit" and All gives
        // "Read". Additive therefore never takes access from the target, while All can.
        case FlsMode::Additive: return union_of(source, target);
        case FlsMode::All: return source;
        case FlsMode::None: break;
    }
    // None has no grant to compute, so callers must leave it out before calling. No return
    // follows, so this call must not come back.
    support::fail_precondition("internal error: entered unreachable code: FLS mode None was rejected before merge");
}

std::string PermissionGrant::describe() const {
    return std::visit(support::Overloaded{
                          [](const FieldAccess& g) {
                              // The size is given explicitly because it cannot be deduced from a
                              // nested braced list. The order of the pairs is the order in the
                              // text.
                              return join_set_flags<2>({{{g.readable, "Read"}, {g.editable, "Edit"}}});
                          },
                          [](const ObjectAccess& g) {
                              return join_set_flags<7>({{{g.create, "Create"},
                                                         {g.read, "Read"},
                                                         {g.edit, "Edit"},
                                                         {g.remove, "Delete"},
                                                         {g.view_all, "View All"},
                                                         {g.view_all_fields, "View All Fields"},
                                                         {g.modify_all, "Modify All"}}});
                          },
                          [](const Enabled& g) { return std::string(g.enabled ? "Enabled" : "Disabled"); },
                          [](const TabVisibility& g) { return std::string(label(g.level)); },
                          [](const Visible& g) { return std::string(g.visible ? "Visible" : "Hidden"); },
                      },
                      value);
}

}  // namespace ambrel::domain

std::size_t std::hash<ambrel::domain::PermissionSubject>::operator()(
    const ambrel::domain::PermissionSubject& subject) const noexcept {
    using ambrel::domain::PermissionSubject;
    // Starting from the alternative's index normally keeps an object and a tab of the same name on
    // different hashes.
    std::size_t seed = subject.value.index();
    const auto mix = [&seed](std::string_view text) {
        // The seed is shifted into each step, so the order of the parts matters and object must be
        // mixed before field or name.
        seed ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    std::visit(
        [&mix](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            // Two-part subjects must mix both parts, or all the fields of one object would share a
            // hash.
            if constexpr (std::is_same_v<T, PermissionSubject::Field>) {
                mix(s.object);
                mix(s.field);
            } else if constexpr (std::is_same_v<T, PermissionSubject::RecordType>) {
                mix(s.object);
                mix(s.name);
            } else {
                mix(s.name);
            }
        },
        subject.value);
    return seed;
}
