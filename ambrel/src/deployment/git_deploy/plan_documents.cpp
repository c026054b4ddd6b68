#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "deployment/git_deploy/git_runs.hpp"
#include "deployment/git_deploy/plan_parts.hpp"
#include "diagnostics/sanitize.hpp"
#include "git/fls.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using platform_fs::below::EntryKind;

constexpr std::string_view kTargetUnparsableSentence =
    "The container document {} in the target branch could not be parsed.";
constexpr std::string_view kReadFileStep = "Could not read the metadata file";

metadata_types::MetadataType permission_container_type(domain::FlsContainerKind kind) {
    const auto type = metadata_types::generic_type_by_api_name(
        kind == domain::FlsContainerKind::Profile ? "Profile" : "PermissionSet");
    support::require(type.has_value(), "the catalogue holds the permission container types");
    return *type;
}

// Why a member cannot be written into its document at `destination` (`document_path` below main/default):
// the target keeps the document under a name that differs only in letter case (`documents`), or the
// member so in one of its
// documents (`folded`, over the places `kept`); or, in the checked-out branch, a new member is held
// by a document where the working tree holds nothing, which the compare did not read. None when it
// can.
std::optional<std::string> unwritable_member(
    const PlanContext& context, const TargetView& target, const domain::ComponentKey& key, domain::ChangeKind change,
    const git::IncomingContainerChild& child, const std::vector<git::ComponentLocation>& documents,
    const std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::size_t>>>& folded,
    const std::vector<git::ComponentLocation>& kept, const std::string& destination, std::string_view document_path) {
    if (!documents.empty()) {
        return target.spellings().other_letter_case_sentence(key.metadata_type.wire_id(), key.name, documents.front(),
                                                             destination, document_path);
    }
    const auto held = folded.find({child.element, text::fold_case(child.full_name)});
    if (held == folded.end()) return std::nullopt;
    for (const auto& [name, k] : held->second) {
        // The members are read from the documents of the commit.
        if (name != child.full_name) {
            return target.spellings().other_letter_case_sentence(
                key.metadata_type.wire_id(), key.name, fmt::format("{} in {}", name, kept[k].path),
                fmt::format("{} in {}", child.full_name, target.places().project_spelled(destination)), true,
                text::differ_only_in_normalisation(name, child.full_name));
        }
        if (change == domain::ChangeKind::Add && context.places.with_working_tree) {
            auto kind = platform_fs::below::entry_kind(context.repository, kept[k].path);
            if (kind && *kind == EntryKind::Missing) {
                return fmt::format(fmt::runtime(kNotComparedSentence), key.metadata_type.wire_id(),
                                   diagnostics::sanitize::replace_control_characters(key.name),
                                   diagnostics::sanitize::replace_control_characters(context.branch),
                                   diagnostics::sanitize::replace_control_characters(kept[k].path));
            }
        }
    }
    return std::nullopt;
}

// What the commit the deploy builds on holds at `path` (a repository path below a package directory): a regular
// file, a link, a folder (something lies below it), anything else (a submodule), or nothing.
EntryKind committed_kind(const TargetView& target, const std::string& path) {
    const TargetPlaces& places = target.places();
    if (places.committed_below(path)) return EntryKind::Directory;
    const auto entry = places.committed_entry(path);
    if (!entry || !*entry) return EntryKind::Missing;
    if ((*entry)->mode == git::kLinkEntryMode) return EntryKind::Link;
    return is_regular_mode((*entry)->mode) ? EntryKind::Regular : EntryKind::Other;
}

// The text of a container document the commit holds, which must be UTF-8, read from git's objects.
std::expected<std::string, GitError> existing_container(const PlanContext& context, const std::string& destination) {
    if (context.start_files == nullptr) {
        return std::unexpected(
            GitError::file_system(kReadFileStep, std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    auto existing = context.start_files->read_file(destination);
    if (!existing && existing.error().kind() == GitError::Kind::UnreadableDocument) {
        return std::unexpected(GitError::file_system(kReadFileStep, std::make_error_code(std::errc::invalid_argument)));
    }
    return existing;
}

GitError target_unparsable(std::string_view document_path) {
    const std::size_t slash = document_path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? document_path : document_path.substr(slash + 1);
    return GitError::command_failed(fmt::format(fmt::runtime(kTargetUnparsableSentence), last));
}

// The document at `destination` with the write's members merged in (rendered anew where the target
// has none), and a succeeded result for each of its rows.
std::expected<void, GitError> plan_container_write(const PlanContext& context, const TargetView& target,
                                                   std::string_view document_path, const std::string& destination,
                                                   ContainerWrite& write, PlanBuilder& plan) {
    if (target.rules_exclude(destination)) {
        for (const auto& [key, change] : write.components) plan.fail(key, change, excluded_sentence(key, destination));
        return {};
    }
    std::ranges::stable_sort(write.children, [](const auto& a, const auto& b) {
        return std::tie(a.element, a.full_name) < std::tie(b.element, b.full_name);
    });
    // A link or a gitlink on the way to the document, as the commit holds it: its members fail, naming it, and
    // the other rows go ahead.
    if (target.blocked_way(write.components.front().first, destination)) {
        for (const auto& [member, member_change] : write.components) {
            plan.fail(member, member_change, *target.blocked_way(member, destination));
        }
        return {};
    }
    const EntryKind kind = committed_kind(target, destination);
    if (kind == EntryKind::Link || target.places().is_link(destination)) {
        // A document kept as a link holds nothing a deploy writes through: its members fail, naming it, and
        // the other rows go ahead.
        for (const auto& [key, change] : write.components) {
            plan.fail(key, change,
                      fmt::format(fmt::runtime(kLinkedDestinationSentence), shown(destination), shown(context.branch),
                                  key.metadata_type.wire_id(), shown(key.name)));
        }
        return {};
    }
    std::string text;
    if (kind == EntryKind::Missing) {
        std::vector<std::string> xml;
        for (const auto& child : write.children) xml.push_back(child.xml);
        text = context.documents.render ? context.documents.render(write.container_type, xml) : std::string();
    } else if (kind == EntryKind::Regular) {
        auto existing = existing_container(context, destination);
        if (!existing) return std::unexpected(existing.error());
        auto merged = context.documents.merge
                          ? context.documents.merge(*existing, write.container_type, write.children, destination)
                          : std::expected<std::string, std::string>(std::unexpected(std::string()));
        if (!merged) return std::unexpected(target_unparsable(document_path));
        text = std::move(*merged);
    } else {
        return std::unexpected(not_a_regular_file_refusal(destination));
    }
    plan.begin_row();
    if (auto added = plan.write(destination, std::move(text), Origin::Branch); !added) {
        return std::unexpected(added.error());
    }
    for (const auto& [key, change] : write.components) plan.succeed_in(key, change, destination);
    plan.begin_row();
    return {};
}

// Each container document the rows change. Where the target keeps the document in several places
// (or, for custom labels, under another file name), each member goes into the one whose document
// holds it, a new member into the first of its usual name whatever the letter case of that file's
// name (a customlabels.labels-meta.xml is as much the project's CustomLabels to the CLI; else into a
// new one below main/default, never beside it in another letter case), and a
// member that two of them hold fails its own row: never a second copy of a member. A member the
// target keeps under a name that differs only in letter case (in any of its documents, or in a
// document whose own name differs so), and, in the checked-out branch, a new member a document holds
// where the working tree holds nothing, which the compare did not read, fail their rows too.
}  // namespace

std::expected<void, GitError> plan_containers(const PlanContext& context, const TargetView& target,
                                              ContainerWrites& containers, PlanBuilder& plan) {
    for (auto& [document_path, write] : containers) {
        for (domain::ComponentDeploymentResult& result : write.failed) plan.fail(std::move(result));
        if (write.children.empty()) continue;
        const std::vector<git::ComponentLocation> kept = target.places().locations_of(document_path, false);
        // The members the target keeps, by element and their name folded (text::fold_case): (name, place),
        // places in order. A document the user's index or working tree holds but the commit does not is
        // an uncommitted change there, which the deploy refuses before it writes: it holds nothing.
        std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::size_t>>> folded;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            // A document a submodule keeps is read from its repository, as the submodule records it.
            auto text = target.places()
                            .read_in_submodule(kept[k].path)
                            .value_or(std::unexpected(GitError(GitError::Kind::FileNotFound, std::string())));
            if (!text && text.error().kind() != GitError::Kind::FileNotFound) return std::unexpected(text.error());
            if (!text) {
                // A document kept as a link is read by no one here: its members fail where they would be written.
                if (committed_kind(target, kept[k].path) != EntryKind::Regular) continue;
                text = existing_container(context, kept[k].path);
                if (!text) return std::unexpected(text.error());
            }
            auto children = context.documents.parse
                                ? context.documents.parse(*text, document_path, write.container_type)
                                : std::unexpected(std::string());
            if (!children) return std::unexpected(target_unparsable(document_path));
            for (git::ContainerChild& child : *children) {
                std::string lower = text::fold_case(child.full_name);
                folded[{std::move(child.element), std::move(lower)}].emplace_back(std::move(child.full_name), k);
            }
        }
        const std::size_t slash = document_path.rfind('/');
        const std::string usual_name =
            text::fold_case("/" + (slash == std::string::npos ? document_path : document_path.substr(slash + 1)));
        const auto usual = std::ranges::find_if(kept, [&](const git::ComponentLocation& place) {
            return text::fold_case(place.path).ends_with(usual_name);
        });
        // Where a member no document holds goes: a new document when none has the usual name.
        const std::size_t new_home = static_cast<std::size_t>(usual - kept.begin());
        const std::string new_document = target.new_place(document_path);
        const auto place_path = [&](std::size_t k) -> const std::string& {
            return k < kept.size() ? kept[k].path : new_document;
        };
        const std::vector<git::ComponentLocation> documents = target.places().case_variants_of(document_path);
        std::map<std::size_t, ContainerWrite> by_place;
        for (std::size_t i = 0; i < write.children.size(); ++i) {
            const git::IncomingContainerChild& child = write.children[i];
            const auto& [key, change] = write.components[i];
            // The places that hold the member under its own name.
            std::vector<std::size_t> holders;
            if (const auto same = folded.find({child.element, text::fold_case(child.full_name)});
                same != folded.end()) {
                for (const auto& [name, k] : same->second) {
                    if (name == child.full_name && (holders.empty() || holders.back() != k)) holders.push_back(k);
                }
            }
            const std::size_t home = holders.empty() ? new_home : holders.front();
            auto failure = unwritable_member(context, target, key, change, child, documents, folded, kept,
                                             place_path(home), document_path);
            // A member no document holds may be held where no document is read: behind a link, or in a submodule
            // the repository cannot read.
            if (!failure && holders.empty()) failure = target.not_written(key, document_path);
            if (!failure && home >= kept.size()) {
                failure = target.spellings().two_spellings(key.metadata_type.wire_id(), key.name, new_document);
            }
            if (!failure && holders.size() > 1) {
                failure = fmt::format(fmt::runtime(kKeptTwiceSentence), key.metadata_type.wire_id(),
                                      diagnostics::sanitize::replace_control_characters(key.name),
                                      git::two_places_words(kept[holders[0]], kept[holders[1]]),
                                      diagnostics::sanitize::replace_control_characters(context.branch),
                                      diagnostics::sanitize::replace_control_characters(kept[holders[0]].path),
                                      diagnostics::sanitize::replace_control_characters(kept[holders[1]].path));
            }
            if (failure) {
                plan.fail(key, change, std::move(*failure));
                continue;
            }
            ContainerWrite& part = by_place[home];
            part.container_type = write.container_type;
            part.children.push_back(child);
            part.components.emplace_back(key, change);
        }
        for (auto& [k, part] : by_place) {
            if (auto planned = plan_container_write(context, target, document_path, place_path(k), part, plan);
                !planned)
                return planned;
        }
    }
    return {};
}

// Each permission document where the target keeps it, else (a permission set) below main/default of
// the deploy's own package directory. Refused with a failed result, nothing written: two documents
// whose names differ only in letter case; one the target keeps under such a name; one the target
// keeps only where its .forceignore excludes it (named by that place: the CLI never sees it there, and
// a copy elsewhere would be a second one), or whose destination the rules exclude, a profile included.
// Such a result is an ADD when the target keeps no document the CLI sees.
std::expected<void, GitError> plan_permissions(const TargetView& target, const Twins& twins,
                                               const FlsDocuments& fls_documents, PlanBuilder& plan) {
    for (const auto& [id, text] : fls_documents) {
        const auto relative = git::fls::container_relative_path(id.first, id.second);
        if (!relative) return std::unexpected(GitError::undeliverable_component(id.second));
        const auto [destination, found] = target.shared_destination(*relative);
        const domain::ComponentKey key{permission_container_type(id.first), id.second};
        const domain::ChangeKind change = found ? domain::ChangeKind::Update : domain::ChangeKind::Add;
        const auto fail = [&](std::string message) { plan.fail(key, change, std::move(message)); };
        if (const auto twin = twins.documents.find(id); twin != twins.documents.end()) {
            fail(twin->second);
            continue;
        }
        if (const auto variants = target.places().case_variants_of(*relative); !variants.empty()) {
            fail(target.spellings().other_letter_case_sentence(key.metadata_type.wire_id(), id.second, variants.front(),
                                                               destination, *relative));
            continue;
        }
        if (const auto hidden = found ? std::vector<std::string>() : target.places().excluded_of(*relative);
            !hidden.empty()) {
            fail(excluded_sentence(key, hidden.front()));
            continue;
        }
        if (target.rules_exclude(destination)) {
            fail(excluded_sentence(key, destination));
            continue;
        }
        if (id.first == domain::FlsContainerKind::Profile && !found) continue;
        if (auto blocked = target.blocked_way(key, destination)) {
            fail(std::move(*blocked));
            continue;
        }
        if (auto held = found ? std::nullopt : target.not_written(key, *relative)) {
            fail(std::move(*held));
            continue;
        }
        if (auto twice = found
                             ? std::nullopt
                             : target.spellings().two_spellings(key.metadata_type.wire_id(), id.second, destination)) {
            fail(std::move(*twice));
            continue;
        }
        plan.begin_row();
        if (auto added = plan.write(destination, text, Origin::Branch); !added) return std::unexpected(added.error());
        plan.begin_row();
    }
    return {};
}

}  // namespace ambrel::deployment::git_deploy
