/*
 * Pairs source and target permission containers by kind and exact API name and sorts them into
 * matched, to be created, or ineligible with a reason. Licences of containers to be created come
 * from the container itself, else from its document or the channel, and are checked against the
 * target's licences, which are loaded into a shared state at most once. The choice list runs the
 * whole chain: validate, classify, find licences, judge them, sort. Grouping goes through
 * unordered maps, so the comparison functions are what make the output order repeatable.
 */
#include "deployment/fls_synchronizer/classification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "metadata/metadata_namespace.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"
#include "xml/xml.hpp"

namespace ambrel::deployment::fls_synchronizer {
namespace {

using domain::FlsContainer;
using domain::FlsContainerKind;
using domain::FlsResultStatus;

int compare_text(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Kinds rank in the order of their enumerator values, so reordering the enumeration changes every
// sort here.
int compare_kind(FlsContainerKind a, FlsContainerKind b) {
    return a == b ? 0 : (static_cast<int>(a) < static_cast<int>(b) ? -1 : 1);
}

// Lower-cased text first, then the text itself.
int compare_name(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    // With "beta", "Beta" and "alpha" the result is alpha, Beta, beta: lower-casing puts alpha
    // first, then the byte order of the original text puts the capital ahead. Zero therefore means
    // identical texts, not merely texts equal but for case.
    if (const int lower = compare_text(text::to_lower(a), text::to_lower(b)); lower != 0) return lower;
    return compare_text(a, b);
}

// A prefix that is present but blank counts as no namespace.
bool is_namespaced(const FlsContainer& container) {
    return container.namespace_prefix && !text::is_blank(*container.namespace_prefix);
}

void sort_containers(std::vector<FlsContainer>& containers) {
    std::stable_sort(containers.begin(), containers.end(),
                     [](const auto& a, const auto& b) { return container_order(a, b) < 0; });
}

}  // namespace

// A cancellation can arrive in two forms, as this type's own alternative or wrapped in a catalogue
// error, and both must count.
bool FlsSyncError::is_cancelled() const noexcept {
    if (std::holds_alternative<Cancelled>(value_)) return true;
    if (const auto* catalog = std::get_if<Catalog>(&value_)) return catalog->error.is_cancelled();
    return false;
}

// A cancellation has no text, so callers need is_cancelled to tell it apart. An alternative not
// named in the branches must offer an error with a message, or the last branch does not compile.
std::string FlsSyncError::text() const {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Cancelled>) {
                return {};
            } else if constexpr (std::is_same_v<T, Catalog>) {
                return value.error.message();
            } else if constexpr (std::is_same_v<T, Message>) {
                return value.text;
            } else if constexpr (std::is_same_v<T, Retrieve>) {
                return value.failure.message();
            } else {
                return value.error.message();
            }
        },
        value_);
}

// Equal keys hash equally, as the map requires, and mixing in the kind separates a profile from a
// permission set of the same name.
std::size_t MatchKeyHash::operator()(const ContainerRef& key) const noexcept {
    return std::hash<std::string>{}(key.second) ^ static_cast<std::size_t>(key.first);
}

// Name comes before kind, although the pair stores the kind first; the pair's built-in ordering
// would group by kind instead.
int container_key_order(const ContainerRef& a, const ContainerRef& b) {
    if (const int c = compare_name(a.second, b.second); c != 0) return c;
    return compare_kind(a.first, b.first);
}

// The Id is the last tie-break, which gives several containers with one kind and name a fixed
// order.
int container_order(const FlsContainer& a, const FlsContainer& b) {
    if (const int c = compare_name(a.api_name, b.api_name); c != 0) return c;
    if (const int c = compare_kind(a.kind, b.kind); c != 0) return c;
    return compare_text(a.id, b.id);
}

// The container held here carries the source's Id, so the target's Id plays no part in the order.
int matched_order(const MatchedContainer& a, const MatchedContainer& b) {
    return container_order(a.container, b.container);
}

int choice_order(const domain::FlsContainerChoice& a, const domain::FlsContainerChoice& b) {
    if (const int c = compare_name(a.api_name, b.api_name); c != 0) return c;
    return compare_kind(a.kind, b.kind);
}

int result_order(const domain::FlsResult& a, const domain::FlsResult& b) {
    if (const int c = compare_name(a.container, b.container); c != 0) return c;
    if (const int c = compare_kind(a.container_kind, b.container_kind); c != 0) return c;
    if (a.subject < b.subject) return -1;
    if (b.subject < a.subject) return 1;
    return 0;
}

// Gives the same order as result_order but lower-cases each distinct container name once instead
// of at every comparison. A change to one ordering has to be made in the other as well.
void sort_results(std::vector<domain::FlsResult>& results) {
    std::map<std::string, std::string> lowered;
    for (const auto& row : results) {
        if (!lowered.contains(row.container)) lowered.emplace(row.container, text::to_lower(row.container));
    }
    std::stable_sort(results.begin(), results.end(), [&](const auto& a, const auto& b) {
        if (a.container != b.container) {
            // The lookup cannot miss, because the loop above entered the container name of every
            // row.
            const auto& la = lowered.at(a.container);
            const auto& lb = lowered.at(b.container);
            if (la != lb) return la < lb;
            return a.container < b.container;
        }
        if (a.container_kind != b.container_kind) return a.container_kind < b.container_kind;
        return a.subject < b.subject;
    });
}

// Blank fields are looked for in the whole list before duplicates, so a blank name in the last
// entry is reported ahead of a repeated Id earlier on. Repeated API names pass; classification
// deals with them.
std::expected<void, FlsSyncError> validate_containers(const std::vector<FlsContainer>& containers) {
    for (const auto& container : containers) {
        // Repository documents become containers too, so a blank name is input, not a caller fault.
        if (text::is_blank(container.id)) return std::unexpected(FlsSyncError::message(std::string(kBlankContainerId)));
        if (text::is_blank(container.api_name)) {
            return std::unexpected(FlsSyncError::message(std::string(kBlankContainerApiName)));
        }
    }
    std::set<std::string> ids;
    for (const auto& container : containers) {
        if (!ids.insert(container.id).second)
            return std::unexpected(FlsSyncError::message(std::string(kDuplicateContainerId)));
    }
    return {};
}

// Containers sharing a key are collected rather than overwritten, since the group size is how
// ambiguity is detected later. Names are compared exactly, so "Sales" and "sales" form two groups.
std::unordered_map<ContainerRef, std::vector<FlsContainer>, MatchKeyHash> group_by_match_key(
    const std::vector<FlsContainer>& containers) {
    std::unordered_map<ContainerRef, std::vector<FlsContainer>, MatchKeyHash> groups;
    for (const auto& container : containers) groups[{container.kind, container.api_name}].push_back(container);
    return groups;
}

ClassifiedContainers classify_containers(const std::vector<FlsContainer>& source,
                                         const std::vector<FlsContainer>& target) {
    const auto source_groups = group_by_match_key(source);
    const auto target_groups = group_by_match_key(target);
    std::vector<ContainerRef> keys;
    for (const auto& [key, group] : source_groups) keys.push_back(key);
    for (const auto& [key, group] : target_groups) keys.push_back(key);
    // Sorting removes the arbitrary order of the maps and brings a key found on both sides
    // together, so that unique can drop the second copy.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return container_key_order(a, b) < 0; });
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    ClassifiedContainers out;
    const auto ineligible = [&](FlsContainer container, std::string_view reason, FlsResultStatus status) {
        out.ineligible.push_back({std::move(container), std::string(reason), status});
    };
    for (const auto& key : keys) {
        std::vector<FlsContainer> s;
        std::vector<FlsContainer> t;
        if (const auto found = source_groups.find(key); found != source_groups.end()) s = found->second;
        if (const auto found = target_groups.find(key); found != target_groups.end()) t = found->second;
        sort_containers(s);
        sort_containers(t);

        // Holds one container for each trimmed prefix, so a namespaced container present in both
        // orgs yields one skipped row, not two.
        std::map<std::string, FlsContainer> namespaced;
        const auto take_namespaced = [&](std::vector<FlsContainer>& side) {
            std::vector<FlsContainer> kept;
            for (auto& container : side) {
                if (is_namespaced(container)) {
                    namespaced.insert_or_assign(std::string(text::trim(*container.namespace_prefix)), container);
                } else {
                    kept.push_back(std::move(container));
                }
            }
            side = std::move(kept);
        };
        // The target goes first so that the source's container replaces it when both have the same
        // prefix. This also has to precede the size tests below: one local and one namespaced
        // container of the same name are not ambiguous.
        take_namespaced(t);
        take_namespaced(s);
        for (auto& [prefix, container] : namespaced)
            ineligible(std::move(container), kNamespacedReason, FlsResultStatus::Skipped);

        // Ambiguity is settled before anything else, because front() can speak for its side only
        // when that side has at most one entry. With two containers on each side, only the two
        // source ones are reported, as failed.
        if (s.size() >= 2) {
            for (auto& container : s) ineligible(std::move(container), kAmbiguousSourceReason, FlsResultStatus::Failed);
        } else if (t.size() >= 2) {
            for (auto& container : t) ineligible(std::move(container), kAmbiguousTargetReason, FlsResultStatus::Failed);
        } else if (s.empty() && t.empty()) {
            // The key had namespaced containers only, and those are already reported.
            continue;
        } else if ((!s.empty() && !s.front().retrievable) || (!t.empty() && !t.front().retrievable)) {
            // One side that cannot be retrieved is enough to rule out the pair, and the pair still
            // produces a single row: the source container shown under the target's label.
            if (!s.empty()) {
                FlsContainer shown = s.front();
                if (!t.empty()) shown.label = t.front().label;
                ineligible(std::move(shown), kNotRetrievableReason, FlsResultStatus::Skipped);
            } else {
                ineligible(t.front(), kNotRetrievableReason, FlsResultStatus::Skipped);
            }
        } else if (s.empty()) {
            ineligible(t.front(), kNoSourceReason, FlsResultStatus::Skipped);
        } else if (t.empty()) {
            // Only a permission set missing from the target can be created; a profile in the same
            // position is skipped.
            if (s.front().kind == FlsContainerKind::PermissionSet) {
                out.created.push_back(s.front());
            } else {
                ineligible(s.front(), kNoTargetProfileReason, FlsResultStatus::Skipped);
            }
        } else {
            // The matched container keeps the source's Id and other fields but shows the target's
            // label.
            FlsContainer container = s.front();
            container.label = t.front().label;
            auto source_key = PermissionComponentKey::create(container.kind, container.api_name);
            auto target_key = PermissionComponentKey::create(t.front().kind, t.front().api_name);
            // Both sides come from the same group, so a difference here would be a programming
            // error and not bad input.
            support::require(source_key == target_key, kMatchedKeysDiffer);
            out.matched.push_back({std::move(container), std::move(source_key), std::move(target_key)});
        }
    }
    return out;
}

// A container without an entry in the result has no known licence and is not checked later. When
// documents are supplied the channel is not asked, even for containers whose document is missing
// or names no licence.
std::expected<LicenseMap, FlsSyncError> created_container_licenses(
    const std::vector<FlsContainer>& created, const std::map<PermissionComponentKey, std::string>* preset_documents,
    const ContainerLicenseChannel* channel, const domain::CancellationToken& token) {
    LicenseMap licenses;
    std::vector<ContainerRef> unresolved;
    for (const auto& container : created) {
        // A licence name that is present settles the matter even when blank: no entry is made and
        // no other source is consulted. Only an absent name sends the container on to the lookup.
        if (container.license_name) {
            const auto trimmed = text::trim(*container.license_name);
            if (!trimmed.empty()) licenses.insert_or_assign({container.kind, container.api_name}, std::string(trimmed));
        } else {
            unresolved.emplace_back(container.kind, container.api_name);
        }
    }
    if (unresolved.empty()) return licenses;
    if (preset_documents != nullptr) {
        for (const auto& [kind, name] : unresolved) {
            const auto key = PermissionComponentKey::create(kind, name);
            const auto found = preset_documents->find(key);
            if (found == preset_documents->end()) continue;
            if (auto license = source_document_license(found->second))
                licenses.insert_or_assign({kind, name}, std::move(*license));
        }
    } else if (channel != nullptr) {
        auto answer = channel->source_licenses(unresolved, token);
        if (!answer) {
            // Kept apart from other failures so that is_cancelled stays true for the caller; as a
            // plain message it would look like an error.
            if (answer.error().cancelled) return std::unexpected(FlsSyncError::cancelled());
            return std::unexpected(FlsSyncError::message(answer.error().text));
        }
        for (auto& [pair, license] : *answer) licenses.insert_or_assign(pair, std::move(license));
    }
    return licenses;
}

// Finds the first direct child of the root with the given local name in the metadata namespace. An
// element without content gives an empty string, while an absent element or an unreadable document
// gives nothing. For a license child holding "A", an ampersand reference and "B", the root raises
// depth to 1, the child matches there and raises it to 2, the pieces are joined, and the child's
// end brings depth back to 1, which returns the text.
std::optional<std::string> extract_top_level_text(std::string_view document, std::string_view element) {
    xml::Reader reader(document);
    std::size_t depth = 0;
    bool capturing = false;
    std::size_t capture_depth = 0;
    std::string collected;
    for (;;) {
        auto next = reader.next();
        // A parse error discards whatever was captured so far, so a cut-off value is not returned.
        if (!next) return std::nullopt;
        const xml::Event& event = *next;
        switch (event.kind) {
            case xml::EventKind::Eof:
            case xml::EventKind::DocType: return std::nullopt;
            case xml::EventKind::Start:
            case xml::EventKind::Empty: {
                const auto ns = reader.resolve_element(event);
                // Checked on each element passed on the way, not just on candidates, so an
                // undeclared prefix before the match rejects the document.
                if (ns.state == xml::NamespaceState::Unknown) return std::nullopt;
                const auto colon = event.name.rfind(':');
                const auto local = colon == std::string_view::npos ? event.name : event.name.substr(colon + 1);
                // Depth 1 means directly below the root; an element of the same name nested deeper
                // is passed over.
                if (!capturing && depth == 1 && metadata::in_metadata_namespace(ns) && local == element) {
                    if (event.kind == xml::EventKind::Empty) return std::string();
                    capturing = true;
                    // Recorded before the increment below, so it equals the depth once the
                    // matching end has been counted.
                    capture_depth = depth;
                }
                // An empty element has no end event, so counting it would leave the depth too high
                // for the rest of the document.
                if (event.kind == xml::EventKind::Start) ++depth;
                break;
            }
            case xml::EventKind::End:
                if (depth > 0) --depth;
                if (capturing && depth == capture_depth) return std::string(text::trim(collected));
                break;
            case xml::EventKind::Text:
                // Text inside nested children is collected too, since capturing lasts until the
                // outer element ends. A piece that is not valid UTF-8 is left out without failing
                // the read.
                if (capturing && text::is_valid_utf8(event.raw)) collected.append(event.raw);
                break;
            case xml::EventKind::GeneralRef:
            case xml::EventKind::CharRef:
                if (capturing) {
                    std::string piece;
                    if (xml::append_reference(piece, event)) collected.append(piece);
                }
                break;
            default: break;
        }
    }
}

// An unreadable document, a missing element and a blank value all become "no licence". Trimming
// comes before the length limit, so leading spaces do not use it up.
std::optional<std::string> source_document_license(std::string_view document) {
    auto found = extract_top_level_text(document, kLicenseElement);
    if (!found) return std::nullopt;
    std::string license(text::first_chars(text::trim(*found), kMaxLicenseChars));
    if (license.empty()) return std::nullopt;
    return license;
}

// Asks the channel only from the not-loaded state. A failed answer is stored as unavailable and
// not asked for again, whereas a cancellation is returned as an error and leaves the state as it
// was. Without a channel nothing is loaded.
std::expected<void, FlsSyncError> load_target_licenses(TargetLicenses& licenses, const ContainerLicenseChannel* channel,
                                                       const domain::CancellationToken& token) {
    if (!std::holds_alternative<TargetLicenses::NotLoaded>(licenses.state) || channel == nullptr) return {};
    auto answer = channel->target_licenses(token);
    if (answer) {
        licenses.state = TargetLicenses::Known{std::move(*answer)};
    } else if (answer.error().cancelled) {
        return std::unexpected(FlsSyncError::cancelled());
    } else {
        licenses.state = TargetLicenses::Unavailable{answer.error().text};
    }
    return {};
}

// The result has three meanings: an error is a cancellation, a text is the reason to block, and an
// empty optional is no objection. Failing to read the target's licences blocks the container, with
// the failure in the reason.
std::expected<std::optional<std::string>, FlsSyncError> license_verdict(TargetLicenses& licenses,
                                                                        const ContainerLicenseChannel* channel,
                                                                        std::string_view license,
                                                                        const domain::CancellationToken& token) {
    if (auto loaded = load_target_licenses(licenses, channel, token); !loaded) return std::unexpected(loaded.error());
    if (const auto* known = std::get_if<TargetLicenses::Known>(&licenses.state)) {
        if (known->names.contains(std::string(license))) return std::nullopt;
        return fmt::format(fmt::runtime(kMissingLicense), license);
    }
    if (const auto* unavailable = std::get_if<TargetLicenses::Unavailable>(&licenses.state)) {
        return fmt::format(fmt::runtime(kLicensesUnavailable), unavailable->text);
    }
    // Still not loaded, which means there is no channel to ask, so the licence is not held against
    // the container.
    return std::nullopt;
}

// Without a channel only licences carried by the containers themselves are found, and none of them
// blocks a choice.
std::expected<std::vector<domain::FlsContainerChoice>, FlsSyncError> match_fls_container_choices_from(
    std::vector<FlsContainer> source, std::vector<FlsContainer> target, const ContainerLicenseChannel* channel,
    const domain::CancellationToken& token) {
    if (token.is_cancelled()) return std::unexpected(FlsSyncError::cancelled());
    if (auto valid = validate_containers(source); !valid) return std::unexpected(valid.error());
    if (auto valid = validate_containers(target); !valid) return std::unexpected(valid.error());
    const ClassifiedContainers classified = classify_containers(source, target);
    auto licenses = created_container_licenses(classified.created, nullptr, channel, token);
    if (!licenses) return std::unexpected(licenses.error());
    TargetLicenses target_licenses;
    // The target is asked only when some container to be created has a licence to check, which
    // saves the call otherwise.
    if (channel != nullptr && !licenses->empty()) {
        if (auto loaded = load_target_licenses(target_licenses, channel, token); !loaded) {
            return std::unexpected(loaded.error());
        }
    }

    std::vector<domain::FlsContainerChoice> choices;
    for (const auto& matched : classified.matched) {
        domain::FlsContainerChoice choice;
        choice.kind = matched.container.kind;
        choice.api_name = matched.container.api_name;
        choice.label = matched.container.label;
        choice.presence = domain::FlsContainerPresence::Existing;
        // Containers that exist in the target are selectable without a licence check, which
        // applies only to those to be created.
        choice.selectable = true;
        choices.push_back(std::move(choice));
    }
    for (const auto& created : classified.created) {
        domain::FlsContainerChoice choice;
        choice.kind = created.kind;
        choice.api_name = created.api_name;
        choice.label = created.label;
        choice.presence = domain::FlsContainerPresence::New;
        choice.selectable = true;
        if (const auto found = licenses->find({created.kind, created.api_name}); found != licenses->end()) {
            // No channel is passed because the load above has already run if there was one; the
            // verdict reads the stored state only.
            auto verdict = license_verdict(target_licenses, nullptr, found->second, token);
            if (!verdict) return std::unexpected(verdict.error());
            if (*verdict) {
                choice.selectable = false;
                choice.block_reason = std::move(**verdict);
            }
        }
        choices.push_back(std::move(choice));
    }
    for (const auto& entry : classified.ineligible) {
        // These profiles are recognised by their reason text, so classification must keep using
        // the same constant or they drop out of the list. Other ineligible containers, such as
        // ambiguous or namespaced ones, are not offered as choices at all.
        if (entry.container.kind != FlsContainerKind::Profile || entry.reason != kNoTargetProfileReason) continue;
        domain::FlsContainerChoice choice;
        choice.kind = FlsContainerKind::Profile;
        choice.api_name = entry.container.api_name;
        choice.label = entry.container.label;
        choice.presence = domain::FlsContainerPresence::New;
        choice.selectable = false;
        choice.block_reason = std::string(kProfilesNotCreated);
        choices.push_back(std::move(choice));
    }
    // The three loops append group by group, so this sort is what mixes existing, new and blocked
    // choices into one list by name.
    std::stable_sort(choices.begin(), choices.end(),
                     [](const auto& a, const auto& b) { return choice_order(a, b) < 0; });
    return choices;
}

}  // namespace ambrel::deployment::fls_synchronizer
