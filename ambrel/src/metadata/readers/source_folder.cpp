/*
 * Walks one type folder and turns its entries into named, sorted candidates, then into components
 * listed by their file paths below the tree's root. In collect, the folder check comes first, then
 * the tree's listing, the kind filter, the caller's selector and the sort; no document is opened
 * on that path. The functions that take no tree build a temporary DiskSourceTree and forward to
 * it, so both forms share one set of rules.
 */
#include "metadata/readers/source_folder.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace ambrel::metadata::readers::source_folder {

namespace fs = std::filesystem;

// The empty root is harmless here: the disk tree's entry_kind, list and read_text use the path
// they are given and never consult root().
EntryKind entry_kind(const fs::path& path) { return DiskSourceTree(fs::path()).entry_kind(path); }

bool is_real_directory(const fs::path& path) { return entry_kind(path) == EntryKind::Directory; }

bool is_real_directory(const SourceTree& tree, const fs::path& path) {
    return tree.entry_kind(path) == EntryKind::Directory;
}

std::string entry_name(const fs::path& path) { return text::decode_lossy(path.filename().native()); }

std::expected<std::vector<ListedEntry>, FieldReadError> list_entries_with_kinds(const fs::path& folder,
                                                                                const ListingMessages& messages) {
    return DiskSourceTree(fs::path()).list(folder, messages);
}

std::expected<std::vector<fs::path>, FieldReadError> list_entries(const SourceTree& tree, const fs::path& folder,
                                                                  const ListingMessages& messages) {
    auto entries = tree.list(folder, messages);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<fs::path> paths;
    paths.reserve(entries->size());
    for (ListedEntry& entry : *entries) paths.push_back(std::move(entry.path));
    return paths;
}

std::expected<std::vector<fs::path>, FieldReadError> list_entries(const fs::path& folder,
                                                                  const ListingMessages& messages) {
    return list_entries(DiskSourceTree(fs::path()), folder, messages);
}

void sort_candidates(std::vector<Candidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.name != b.name) return a.name < b.name;
        // Names can tie, since a selector may map two entries to one name; the native path then
        // keeps the order independent of the listing order.
        return a.path.native() < b.path.native();
    });
}

std::expected<std::vector<Candidate>, FieldReadError> collect(const SourceTree& tree, const fs::path& folder,
                                                              const ListingMessages& messages, EntryKind kind,
                                                              const Selector& select) {
    std::vector<Candidate> kept;
    // Without this check a missing folder would reach list and come back as a "could not list"
    // error instead of an empty result.
    if (!is_real_directory(tree, folder)) return kept;
    auto entries = tree.list(folder, messages);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (ListedEntry& entry : *entries) {
        if (entry.kind != kind) continue;
        std::optional<std::string> name = select(entry_name(entry.path));
        if (!name) continue;
        kept.push_back({std::move(*name), std::move(entry.path)});
    }
    sort_candidates(kept);
    return kept;
}

std::expected<std::string, FieldReadError> read_text(const fs::path& path, std::string_view cannot_read) {
    return DiskSourceTree(fs::path()).read_text(path, cannot_read);
}

std::optional<std::string> stem_before(std::string_view name, std::string_view ending) {
    // A name equal to the ending would leave an empty stem, so it gives none: with ".xml", "a.xml"
    // gives "a" but ".xml" gives nothing.
    if (name.size() <= ending.size() || !name.ends_with(ending)) return std::nullopt;
    return std::string(name.substr(0, name.size() - ending.size()));
}

std::string below_root(const SourceTree& tree, const fs::path& path) {
    // A path made of the root and plain names below it is those names as they stand; any other is worked out.
    const std::string_view full = path.native();
    const std::string_view root = tree.root().native();
    // The size test keeps full[root.size()] in range, and the separator test stops root "/src/app"
    // from matching "/src/apple/x".
    if (!root.empty() && full.size() > root.size() + 1 && full.starts_with(root) && full[root.size()] == '/' &&
        root.back() != '/') {
        const std::string_view below = full.substr(root.size() + 1);
        bool plain = true;
        std::size_t from = 0;
        // The bound is inclusive so that a trailing slash is seen: for "a/", from becomes 2, the
        // size, and the empty last name makes the path not plain.
        while (plain && from <= below.size()) {
            const std::size_t slash = std::min(below.find('/', from), below.size());
            const std::string_view name = below.substr(from, slash - from);
            plain = !name.empty() && name != "." && name != "..";
            from = slash + 1;
        }
        if (plain) return std::string(below);
    }
    // Purely lexical, with no disk access: "/r//a" below "/r" fails the plain test and gives "a"
    // here.
    return path.lexically_relative(tree.root()).generic_string();
}

std::vector<FoundComponent> found_by_their_entry(std::vector<Candidate>& candidates, const SourceTree& tree) {
    std::vector<FoundComponent> components;
    components.reserve(candidates.size());
    for (Candidate& candidate : candidates) {
        // Takes the names out of the caller's candidates but leaves their paths; the result keeps
        // the candidates' order.
        components.push_back({std::move(candidate.name), {below_root(tree, candidate.path)}});
    }
    return components;
}

}  // namespace ambrel::metadata::readers::source_folder
