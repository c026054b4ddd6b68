#include "git/compared_sides.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>
#include <utility>

#include "concurrency/side_by_side.hpp"
#include "git/component_copier.hpp"
#include "git/component_index.hpp"
#include "git/copy_plan.hpp"
#include "metadata/readers/component_reading.hpp"
#include "metadata_types/name_rules.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

using metadata_types::MetadataType;

// The root the sides' files are found below; any folder serves, the files are named below it.
const std::filesystem::path kFindRoot = "main/default";

GitError cancelled_reading() { return GitError::from_gateway({GitGatewayError::Kind::Cancelled}); }

// A copy's files in memory, each with the object the side reads it by.
class MemorySink final : public CopySink {
public:
    MemorySink(SideFiles& files, const GitContentReader& reader) : files_(files), reader_(reader) {}

    std::expected<void, GitError> create(const PlannedFile& file, std::optional<std::string> text) override {
        const auto [at, added] = files_.try_emplace(file.relative);
        if (!added) return std::unexpected(GitError::unsafe_path_at(file.relative));
        at->second = SideFile{file.path, reader_.object_source(file.path), std::move(text)};
        return {};
    }

    std::expected<void, GitError> replace(std::string_view relative, std::string text) override {
        const auto found = files_.find(relative);
        if (found == files_.end()) return std::unexpected(GitError::unsafe_path_at(relative));
        // Made of several documents' members: no object holds it.
        found->second.source.reset();
        found->second.text = std::move(text);
        return {};
    }

    void remove(std::string_view relative) override {
        if (const auto found = files_.find(relative); found != files_.end()) files_.erase(found);
    }

private:
    SideFiles& files_;
    const GitContentReader& reader_;
};

// One git side on its way through the compare.
struct Side {
    const ComponentIndex* index = nullptr;
    std::unique_ptr<CopyPlanner> planner;
    std::vector<PlannedComponent> planned;
    ComparedSide compared;
};

// Copies the side's planned components into `files`, each file read as `read` reads it.
std::expected<MaterializeReport, GitError> copy_side(Side& side, SideFiles& files, const ContainerDocuments& documents,
                                                     const PlannedRead& read, const domain::CancellationToken& token) {
    const GitContentReader& reader = side.index->reader();
    MaterializeReport report;
    report.warnings = side_warnings(*side.index);
    MemorySink sink(files, reader);
    ComponentCopier copier(*side.planner, documents, sink, read, token, reader.branch_label());
    for (const PlannedComponent& component : side.planned) {
        if (auto copied = copier.copy(component, report); !copied) return std::unexpected(copied.error());
    }
    if (auto placed = copier.place_held_members(report); !placed) return std::unexpected(placed.error());
    report.names_not_utf8 = reader.names_not_utf8();
    return report;
}

// Takes out of the files every bundle file the rules of a side that keeps the bundle exclude, into `excluded`
// when given.
void exclude_bundle_files(const std::vector<BundleHolders>& bundles, SideFiles& files, SideFiles* excluded = nullptr) {
    for (const BundleHolders& bundle : bundles) {
        const std::string prefix = bundle.canonical + "/";
        for (auto at = files.lower_bound(prefix); at != files.end() && at->first.starts_with(prefix);) {
            if (!excluded_in_bundle(bundle, std::string_view(at->first).substr(prefix.size()))) {
                ++at;
            } else if (excluded != nullptr) {
                excluded->insert(files.extract(at++));
            } else {
                at = files.erase(at);
            }
        }
    }
}

// The paths below main/default of the files left unread (identical on both sides), both sides' alike.
using UnreadFiles = std::unordered_set<std::string_view>;

// Gives the texts to a side's copy made without them (`files`, and `excluded`, the bundle files taken out of it),
// as a copy that reads them would have: every file but those left unread is read. False, with the copy as it
// may then stand, where that copy could differ from a copy that reads: a file cannot be read as it stands (its
// component is then left out, or the read fails), or a document was made of several documents' members (a copy
// that reads reads the first one's file too).
bool give_texts(const Side& side, const UnreadFiles& unread, SideFiles& files, const SideFiles& excluded,
                const domain::CancellationToken& token) {
    const GitContentReader& reader = side.index->reader();
    const auto wanted = [&](const std::string& relative, const SideFile& file) {
        return !file.text && !unread.contains(relative);
    };
    const SideFiles& kept = files;
    for (const SideFiles* copy : {&kept, &excluded}) {
        for (const auto& [relative, file] : *copy) {
            if (file.text && !file.source) return false;
        }
    }
    for (const auto& [relative, file] : excluded) {
        if (wanted(relative, file) && !reader.read_file(file.path)) return false;
    }
    for (auto& [relative, file] : files) {
        if (token.is_cancelled()) return false;
        if (!wanted(relative, file)) continue;
        auto text = reader.read_file(file.path);
        if (!text) return false;
        file.text = std::move(*text);
    }
    return true;
}

// The side's files as a tree the readers find components in (their texts are not looked at).
metadata::readers::MemorySourceTree names_tree(const SideFiles& files) {
    std::map<std::string, std::string, std::less<>> names;
    for (const auto& [relative, file] : files) names.emplace_hint(names.end(), relative, std::string());
    return metadata::readers::MemorySourceTree(kFindRoot, std::move(names));
}

// By type, the components the readers find among a side's files, where they find them without reading them.
using FoundComponents = std::map<MetadataType, std::vector<metadata::readers::FoundComponent>>;

FoundComponents found_components(const Selection& selection, const SideFiles& files,
                                 const std::set<MetadataType>& whole) {
    FoundComponents found;
    const metadata::readers::MemorySourceTree tree = names_tree(files);
    for (const auto& [type, names] : selection) {
        if (whole.contains(type)) continue;
        auto components = metadata::readers::find_components(type, tree);
        if (components) found.emplace(type, std::move(*components));
    }
    return found;
}

// The components whose files are the same blobs on both sides, path for path.
IdenticalComponents identical_components(const Selection& selection, const SideFiles& source, const SideFiles& target,
                                         const std::set<MetadataType>& whole) {
    IdenticalComponents identical;
    // Each side's components are found on a thread of its own.
    std::array<FoundComponents, 2> found;
    const std::function<void()> finds[] = {[&] { found[0] = found_components(selection, source, whole); },
                                           [&] { found[1] = found_components(selection, target, whole); }};
    concurrency::side_by_side(finds);
    const auto same_blob = [&](const std::string& relative) {
        const auto s = source.find(relative);
        const auto t = target.find(relative);
        return s != source.end() && t != target.end() && s->second.source && t->second.source &&
               s->second.source->id == t->second.source->id;
    };
    for (const auto& [type, names] : selection) {
        if (whole.contains(type)) continue;
        // A component the reader cannot find without reading it (a container's member) is always read.
        const auto found_source = found[0].find(type);
        const auto found_target = found[1].find(type);
        if (found_source == found[0].end() || found_target == found[1].end()) continue;
        std::map<std::string_view, const metadata::readers::FoundComponent*> by_name;
        for (const metadata::readers::FoundComponent& component : found_target->second) {
            by_name.insert_or_assign(component.name, &component);
        }
        for (metadata::readers::FoundComponent& component : found_source->second) {
            const auto other = by_name.find(component.name);
            if (other == by_name.end() || other->second->files != component.files) continue;
            if (!std::ranges::all_of(component.files, same_blob)) continue;
            identical[type].insert_or_assign(std::move(component.name), std::move(component.files));
        }
    }
    return identical;
}

// The repository paths of the side's planned files that are read: every one but those left unread.
std::vector<std::string> files_to_read(const Side& side, const UnreadFiles& unread) {
    std::vector<std::string> paths;
    std::unordered_set<std::string_view> queued;
    for (const PlannedComponent& component : side.planned) {
        if (!component.plan) continue;
        for (const PlannedFile& file : component.plan->files) {
            if (file.text != nullptr || unread.contains(file.relative)) continue;
            if (queued.insert(file.path).second) paths.push_back(file.path);
        }
    }
    return paths;
}

// A folder of an object the other side keeps that `side` holds behind a link of its own on the way to it (one
// only in its working tree, where git records the folder, say), while `side` keeps the object elsewhere too:
// each field the other side keeps there and `side` keeps nowhere is not comparable by the link's sentence.
void name_fields_behind_folder_links(Side& side, const Side& other, const PlannedComponent& component) {
    const metadata_types::TypeDescriptor& descriptor = component.type.descriptor();
    const GitContentReader& reader = side.index->reader();
    for (const ComponentLocation& folder : other.index->locations_of("objects/" + component.name)) {
        if (!folder.folder) continue;
        const std::optional<std::string> link = reader.link_on_the_way(folder.path);
        if (!link) continue;
        const std::string reason = linked_reason(*link, reader.branch_label());
        for (const std::string& file : folder.files) {
            const std::string relative = folder.canonical + file.substr(folder.path.size());
            if (side.compared.files.contains(relative)) continue;
            if (auto owner = object_folder_owner(descriptor, component.name, relative)) {
                side.compared.report.unreadable[component.type].try_emplace(std::move(*owner), reason);
            }
        }
    }
}

// An object whose folder `side` keeps behind a link (the folder itself, or a folder on the way to it) holds what
// the other side keeps there: each field the other side gives of it is not comparable by the link's sentence, as
// the object is, so that no field of it seems absent. Only the `source` side is asked about a link on the way to
// one of the object's folders the other keeps: a field the source keeps that the target lacks there is an ADD.
void name_fields_behind_links(Side& side, const Side& other, bool source) {
    for (const PlannedComponent& component : side.planned) {
        if (component.type != MetadataType::CustomField || !component.plan) continue;
        const auto whole = component.plan->linked.find(component.name);
        if (whole == component.plan->linked.end()) {
            if (source) name_fields_behind_folder_links(side, other, component);
            continue;
        }
        const metadata_types::TypeDescriptor& descriptor = component.type.descriptor();
        std::map<std::string, std::string>& unreadable = side.compared.report.unreadable[component.type];
        const std::string prefix = "objects/" + component.name + "/";
        const SideFiles& files = other.compared.files;
        for (auto file = files.lower_bound(prefix); file != files.end() && file->first.starts_with(prefix); ++file) {
            if (auto owner = object_folder_owner(descriptor, component.name, file->first)) {
                unreadable.try_emplace(std::move(*owner), whole->second);
            }
        }
    }
}

}  // namespace

std::expected<ComparedSides, GitError> read_compared_sides(const ComponentIndex* source, const ComponentIndex* target,
                                                           const Selection& selection,
                                                           const ContainerDocuments& documents,
                                                           const std::set<MetadataType>& whole,
                                                           const std::optional<std::filesystem::path>& org_folder,
                                                           const domain::CancellationToken& token) {
    std::array<Side, 2> sides;
    sides[0].index = source;
    sides[1].index = target;
    std::vector<const ComponentIndex*> indexes;
    for (Side& side : sides) {
        if (side.index == nullptr) continue;
        indexes.push_back(side.index);
        side.planner = std::make_unique<CopyPlanner>(*side.index, documents, token);
        auto planned = plan_components(*side.planner, selection);
        if (!planned) return std::unexpected(planned.error());
        side.planned = std::move(*planned);
    }
    // Only a git target's rules judge the bundle files of both sides, as a deploy to it would.
    const std::vector<BundleHolders> bundles =
        target != nullptr ? bundle_holders(selection, indexes) : std::vector<BundleHolders>{};

    ComparedSides compared;
    // What each side would hold were every file readable, where both are git sides, with its report and the bundle
    // files taken out of it.
    std::array<SideFiles, 2> whole_sides;
    std::array<MaterializeReport, 2> whole_reports;
    std::array<SideFiles, 2> excluded;
    if (source != nullptr && target != nullptr) {
        // Both sides at once, each on a thread of its own.
        std::array<std::expected<MaterializeReport, GitError>, 2> copies;
        const auto copy_without_texts = [&](std::size_t k) {
            copies[k] = copy_side(
                sides[k], whole_sides[k], documents,
                [](const PlannedFile&) -> std::expected<std::optional<std::string>, GitError> { return std::nullopt; },
                token);
        };
        const std::function<void()> copying[] = {[&] { copy_without_texts(0); }, [&] { copy_without_texts(1); }};
        concurrency::side_by_side(copying);
        for (std::size_t k = 0; k < sides.size(); ++k) {
            if (!copies[k]) return std::unexpected(copies[k].error());
            whole_reports[k] = std::move(*copies[k]);
            exclude_bundle_files(bundles, whole_sides[k], &excluded[k]);
        }
        compared.identical = identical_components(selection, whole_sides[0], whole_sides[1], whole);
    }
    if (token.is_cancelled()) return std::unexpected(cancelled_reading());

    // A component identical on both sides is never parsed, but its blobs are read once all the same (half by
    // each side's reader), to hold it to what a read of it finds: a blob that is not UTF-8, or larger than a
    // component document may be, makes its component read on each side as any other, and compared so.
    std::vector<std::string> identical_files;
    for (const auto& [type, components] : compared.identical) {
        for (const auto& [name, files] : components)
            identical_files.insert(identical_files.end(), files.begin(), files.end());
    }
    std::ranges::sort(identical_files);
    identical_files.erase(std::unique(identical_files.begin(), identical_files.end()), identical_files.end());
    UnreadFiles unread(identical_files.begin(), identical_files.end());
    // Every other file is read once, both sides at once: a blob the source reads is the target's too (the
    // gateway's memo gives it again), so the target reads ahead only what the source does not.
    std::array<std::vector<std::string>, 2> ahead;
    for (std::size_t k = 0; k < sides.size(); ++k) {
        if (sides[k].index != nullptr) ahead[k] = files_to_read(sides[k], unread);
    }
    // By side, the identical files it reads: (path below main/default, repository path).
    std::array<std::vector<std::pair<std::string_view, std::string_view>>, 2> checked;
    for (std::size_t k = 0; k < identical_files.size(); ++k) {
        const std::size_t side = k % 2;
        const std::string& path = whole_sides[side].at(identical_files[k]).path;
        checked[side].emplace_back(identical_files[k], path);
        ahead[side].push_back(path);
    }
    if (source != nullptr && target != nullptr) {
        if (&source->reader() == &target->reader()) {
            ahead[0].insert(ahead[0].end(), ahead[1].begin(), ahead[1].end());
            ahead[1].clear();
        } else {
            // The memo keeps an object for the repository that read it.
            const auto key = [](const GitContentReader::ObjectSource& object) {
                return object.repository->native() + '\0' + object.id;
            };
            std::unordered_set<std::string> read_by_source;
            for (const std::string& path : ahead[0]) {
                if (auto object = source->reader().object_source(path)) read_by_source.insert(key(*object));
            }
            std::erase_if(ahead[1], [&](const std::string& path) {
                const auto object = target->reader().object_source(path);
                return object && read_by_source.contains(key(*object));
            });
        }
    }
    std::vector<std::function<void()>> reads;
    for (std::size_t k = 0; k < sides.size(); ++k) {
        if (sides[k].index == nullptr || ahead[k].empty()) continue;
        reads.emplace_back([&, k] { sides[k].index->reader().prefetch(ahead[k]); });
    }
    concurrency::side_by_side(reads);
    if (token.is_cancelled()) return std::unexpected(cancelled_reading());
    std::set<std::string, std::less<>> unreadable;
    for (std::size_t k = 0; k < sides.size(); ++k) {
        for (const auto& [relative, path] : checked[k]) {
            if (!sides[k].index->reader().read_file(path)) unreadable.emplace(relative);
        }
    }
    if (!unreadable.empty()) {
        for (auto& [type, components] : compared.identical) {
            std::erase_if(components, [&](const auto& component) {
                return std::ranges::any_of(component.second,
                                           [&](const std::string& file) { return unreadable.contains(file); });
            });
        }
        std::erase_if(compared.identical, [](const auto& entry) { return entry.second.empty(); });
        unread.clear();
        for (const auto& [type, components] : compared.identical) {
            for (const auto& [name, files] : components) unread.insert(files.begin(), files.end());
        }
    }

    // The copy made without texts serves once it has them (both sides given theirs at once); it is made again,
    // reading, only where a copy that reads could differ from it.
    std::array<bool, 2> given{false, false};
    if (source != nullptr && target != nullptr) {
        const auto give = [&](std::size_t k) {
            given[k] = give_texts(sides[k], unread, whole_sides[k], excluded[k], token);
        };
        const std::function<void()> giving[] = {[&] { give(0); }, [&] { give(1); }};
        concurrency::side_by_side(giving);
    }
    for (std::size_t k = 0; k < sides.size(); ++k) {
        Side& side = sides[k];
        if (side.index == nullptr) continue;
        if (given[k]) {
            side.compared.files = std::move(whole_sides[k]);
            side.compared.report = std::move(whole_reports[k]);
            continue;
        }
        const GitContentReader& reader = side.index->reader();
        auto copied = copy_side(
            side, side.compared.files, documents,
            [&unread, &reader](const PlannedFile& file) -> std::expected<std::optional<std::string>, GitError> {
                if (unread.contains(file.relative)) return std::nullopt;
                auto text = reader.read_file(file.path);
                if (!text) return std::unexpected(std::move(text.error()));
                return std::move(*text);
            },
            token);
        if (!copied) return std::unexpected(copied.error());
        side.compared.report = std::move(*copied);
        exclude_bundle_files(bundles, side.compared.files);
    }
    if (source != nullptr && target != nullptr) {
        for (std::size_t k = 0; k < sides.size(); ++k) name_fields_behind_links(sides[k], sides[1 - k], k == 0);
    }
    if (org_folder && target != nullptr && source == nullptr) {
        const std::filesystem::path folders[] = {*org_folder};
        if (auto removed = remove_excluded_bundle_files(selection, indexes, folders); !removed) {
            return std::unexpected(removed.error());
        }
    }
    if (source != nullptr) compared.source = std::move(sides[0].compared);
    if (target != nullptr) compared.target = std::move(sides[1].compared);
    return compared;
}

std::expected<SideTexts, GitError> read_side_files(const GitGateway& gateway, const SideFiles& files,
                                                   std::span<const std::string> relatives, std::string_view branch) {
    SideTexts texts;
    // By repository, the paths read from objects there and their ids.
    std::map<std::filesystem::path, std::pair<std::vector<std::string>, std::vector<std::string_view>>> by_repository;
    for (const std::string& relative : relatives) {
        const auto found = files.find(relative);
        if (found == files.end() || texts.contains(relative)) continue;
        const SideFile& file = found->second;
        if (file.text) {
            texts.emplace(relative, *file.text);
        } else if (file.source) {
            auto& [paths, ids] = by_repository[*file.source->repository];
            paths.push_back(relative);
            ids.push_back(file.source->id);
        }
    }
    for (const auto& [repository, wanted] : by_repository) {
        const auto& [paths, ids] = wanted;
        auto reader = gateway.start_object_reader(repository);
        if (!reader) return std::unexpected(GitError::from_gateway(reader.error()));
        auto objects = (*reader)->read_all(ids, metadata_types::kMaxComponentDocumentBytes);
        if (!objects) return std::unexpected(GitError::from_gateway(objects.error()));
        for (std::size_t k = 0; k < paths.size(); ++k) {
            GitObject& object = (*objects)[k];
            const std::string& path = files.find(paths[k])->second.path;
            if (object.kind != GitObject::Kind::Blob) {
                texts.emplace(paths[k], std::unexpected(GitError::content_not_held(path, branch)));
            } else if (object.size > metadata_types::kMaxComponentDocumentBytes) {
                texts.emplace(paths[k], std::unexpected(GitError::document_too_large(path, branch)));
            } else if (!text::is_valid_utf8(object.bytes)) {
                texts.emplace(paths[k], std::unexpected(GitError::not_utf8_text(path, branch)));
            } else {
                texts.emplace(paths[k], std::move(object.bytes));
            }
        }
    }
    return texts;
}

std::expected<void, GitError> write_side_files(const GitGateway& gateway, const SideFiles& files,
                                               std::span<const std::string> relatives, std::string_view branch,
                                               const std::filesystem::path& target_directory) {
    auto texts = read_side_files(gateway, files, relatives, branch);
    if (!texts) return std::unexpected(std::move(texts.error()));
    DiskCopySink sink(target_directory);
    for (auto& [relative, text] : *texts) {
        if (!text) return std::unexpected(std::move(text.error()));
        const SideFile& file = files.find(relative)->second;
        if (auto written = sink.create(PlannedFile{file.path, relative}, std::move(*text)); !written) return written;
    }
    return {};
}

}  // namespace ambrel::git
