/*
 * Turns each bundle folder of a source tree into a component, either with the texts of its files
 * or with just the list of them. Both paths pick the folders by name and then send each one
 * through the same depth-first walk, which differs only in the visitor it is given: one reads and
 * stores text, the other records paths. The two therefore agree on which files count as long as
 * that choice stays in the walk and out of the visitors. An error from a listing, a file or a
 * visitor travels up unchanged, and the partly built result is dropped with it.
 */
#include "metadata/readers/bundle_reader.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "metadata/readers/source_folder.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/namespace_policy.hpp"
#include "metadata_types/type_descriptor.hpp"

namespace ambrel::metadata::readers {

namespace bundle_reader {

namespace {

const source_folder::ListingMessages& content_messages() {
    static const source_folder::ListingMessages messages{"Could not list bundle contents",
                                                         "Could not read bundle entry"};
    return messages;
}

// One entry of a bundle folder under its path relative to the bundle.
struct BundleEntry {
    // Starts with the walk's prefix and becomes the key in the bundle's file map; the text visitor
    // moves it out.
    std::string relative;
    std::filesystem::path path;
    source_folder::EntryKind kind;
};

// One folder of the walk: its entries, sorted, and how far they have been taken.
struct OpenFolder {
    // Path of this folder itself, without a trailing slash; empty for the top folder of a bundle
    // walk.
    std::string prefix;
    std::vector<BundleEntry> entries;
    // Index of the entry to take next, so a folder resumes where it stopped once a subfolder above
    // it on the stack is done.
    std::size_t next = 0;
};

// The entries of a folder, gathered whole before any is used, sorted by path.
std::expected<OpenFolder, FieldReadError> open_folder(const SourceTree& tree, const std::filesystem::path& folder,
                                                      std::string prefix) {
    auto listed = tree.list(folder, content_messages());
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Directory iteration promises no order; sorting makes the visiting order, and so the failure
    // met first, the same for the same tree.
    std::sort(listed->begin(), listed->end(),
              [](const source_folder::ListedEntry& a, const source_folder::ListedEntry& b) { return a.path < b.path; });
    OpenFolder open{std::move(prefix), {}, 0};
    open.entries.reserve(listed->size());
    for (source_folder::ListedEntry& entry : *listed) {
        // The name has to be taken before `entry.path` is moved into the new entry below.
        std::string name = source_folder::entry_name(entry.path);
        // Prefix "lib" and name "a.js" give "lib/a.js"; an empty prefix gives plain "a.js", with
        // no leading slash.
        std::string relative = open.prefix.empty() ? std::move(name) : open.prefix + "/" + name;
        open.entries.push_back({std::move(relative), std::move(entry.path), entry.kind});
    }
    return open;
}

}  // namespace

const re2::RE2& BundleNamePattern::regex() const {
    static const re2::RE2 compiled{re2::StringPiece(kText.data(), kText.size())};
    return compiled;
}

// The first character must be a letter, so an empty name fails, as do "2cmp" and "my-cmp", while
// "my_cmp2" passes.
bool BundleNamePattern::matches(std::string_view name) const {
    return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), regex());
}

namespace {

// Hands each regular file of `folder` and of all its subfolders to `visit` (its path under `prefix`, and
// the entry's path), depth-first in the order a recursive walk would take, with the open folders on a
// stack of our own: a bundle nested deeper than the thread's stack allows is still read. The first
// failure, of the walk or of `visit`, ends it.
template <class Visit>
std::expected<void, FieldReadError> walk_bundle(const SourceTree& tree, const std::filesystem::path& folder,
                                                const std::string& prefix, Visit&& visit) {
    std::vector<OpenFolder> stack;
    auto top = open_folder(tree, folder, prefix);
    if (!top) return std::unexpected(std::move(top.error()));
    stack.push_back(std::move(*top));
    while (!stack.empty()) {
        // A reference into the stack, good only until the next push or pop.
        OpenFolder& current = stack.back();
        // A finished folder is popped and its parent goes on at its own `next`. The loop must
        // restart here because `current` no longer refers to anything.
        if (current.next == current.entries.size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the entry is handled; otherwise the parent would open the same
        // subfolder again each time control came back to it.
        BundleEntry& entry = current.entries[current.next++];
        // Tested on the whole relative path and before the kind, so a folder with a refused name
        // hides everything below it.
        if (!metadata_types::is_safe_relative_path_for(entry.relative, false)) continue;
        switch (entry.kind) {
            case source_folder::EntryKind::Directory: {
                // The folder's own relative path becomes the prefix of its entries. Pushed on top,
                // it is walked to its end before the remaining siblings of this folder.
                auto below = open_folder(tree, entry.path, entry.relative);
                if (!below) return std::unexpected(std::move(below.error()));
                stack.push_back(std::move(*below));  // `current` is not used after this
                break;
            }
            case source_folder::EntryKind::RegularFile: {
                // The visitor may move parts out of the entry, since `next` has already passed it.
                if (auto visited = visit(entry); !visited) return visited;
                break;
            }
            case source_folder::EntryKind::Other: break;
        }
    }
    return {};
}

}  // namespace

std::expected<void, FieldReadError> collect_bundle_files(const SourceTree& tree, const std::filesystem::path& folder,
                                                         const std::string& prefix, BundleFiles& files) {
    return walk_bundle(tree, folder, prefix, [&](BundleEntry& entry) -> std::expected<void, FieldReadError> {
        auto text = tree.read_text(entry.path, "Could not read bundle file");
        if (!text) return std::unexpected(std::move(text.error()));
        // A path already present in the caller's map gets the new text instead of keeping the old
        // one.
        files.insert_or_assign(std::move(entry.relative), std::move(*text));
        return {};
    });
}

std::expected<void, FieldReadError> collect_bundle_files(const std::filesystem::path& folder, const std::string& prefix,
                                                         BundleFiles& files) {
    // The walk starts at `folder` and the code here never asks for the tree's root, so an empty
    // root will do.
    return collect_bundle_files(DiskSourceTree(std::filesystem::path()), folder, prefix, files);
}

}  // namespace bundle_reader

namespace {

std::expected<std::vector<source_folder::Candidate>, FieldReadError> bundle_folders(
    const metadata_types::ContentFormat::Bundle& format, const SourceTree& tree) {
    static const source_folder::ListingMessages kMessages{"Could not list bundle directory",
                                                          "Could not read bundle directory entry"};
    return source_folder::collect(tree, tree.root() / format.directory, kMessages, source_folder::EntryKind::Directory,
                                  [](std::string_view name) -> std::optional<std::string> {
                                      // The pattern allows underscores, so a name like "ns__cmp"
                                      // matches it and packaged names need their own test.
                                      if (!bundle_reader::BUNDLE_NAME.matches(name) ||
                                          metadata_types::NamespacePolicy::is_packaged_code_component(name)) {
                                          return std::nullopt;
                                      }
                                      return std::string(name);
                                  });
}

}  // namespace

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> BundleReader::read(
    metadata_types::MetadataType type, const std::filesystem::path& source_root) {
    return read(type, DiskSourceTree(source_root));
}

std::expected<std::vector<FoundComponent>, FieldReadError> BundleReader::find(metadata_types::MetadataType type,
                                                                              const SourceTree& tree) {
    std::vector<FoundComponent> found;
    const auto* format = std::get_if<metadata_types::ContentFormat::Bundle>(&type.descriptor().content_format.value);
    if (format == nullptr) return found;
    auto bundles = bundle_folders(*format, tree);
    if (!bundles) return std::unexpected(std::move(bundles.error()));
    for (source_folder::Candidate& bundle : *bundles) {
        FoundComponent component{std::move(bundle.name), {}};
        auto walked = bundle_reader::walk_bundle(
            tree, bundle.path, "", [&](bundle_reader::BundleEntry& entry) -> std::expected<void, FieldReadError> {
                // Only the path is noted, so a file that cannot be read or is not UTF-8 causes no
                // failure here, although `read` would stop at it.
                component.files.push_back(source_folder::below_root(tree, entry.path));
                return {};
            });
        if (!walked) return std::unexpected(std::move(walked.error()));
        // The same rule as in `read`; the two must drop the same empty bundles.
        if (component.files.empty()) continue;
        std::ranges::sort(component.files);
        found.push_back(std::move(component));
    }
    return found;
}

std::expected<std::vector<domain::MetadataComponent>, FieldReadError> BundleReader::read(
    metadata_types::MetadataType type, const SourceTree& tree, const SkippedNames* skipped) {
    std::vector<domain::MetadataComponent> components;
    const auto* format = std::get_if<metadata_types::ContentFormat::Bundle>(&type.descriptor().content_format.value);
    if (format == nullptr) return components;
    auto bundles = bundle_folders(*format, tree);
    if (!bundles) return std::unexpected(std::move(bundles.error()));
    for (source_folder::Candidate& bundle : *bundles) {
        // Tested before the walk, so a skipped bundle is not opened and cannot make the read fail.
        if (skipped != nullptr && skipped->contains(bundle.name)) continue;
        bundle_reader::BundleFiles files;
        if (auto walked = bundle_reader::collect_bundle_files(tree, bundle.path, "", files); !walked) {
            return std::unexpected(std::move(walked.error()));
        }
        if (files.empty()) continue;
        domain::MetadataComponent component;
        component.key = {type, std::move(bundle.name)};
        // The bundle's folder, to which the keys of `bundle_files` are relative.
        component.source_path = bundle.path;
        component.bundle_files = std::move(files);
        components.push_back(std::move(component));
    }
    return components;
}

}  // namespace ambrel::metadata::readers
