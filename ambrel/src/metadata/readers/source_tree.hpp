#pragma once

// The files the component readers read: a source folder on disk (a retrieved project's
// "force-app/main/default"), or the files of one side of a compare held in memory under the same
// kind of root, so that a branch's documents are parsed where they were read, without a copy on disk.
// The readers join paths below the tree's root and ask the tree what an entry is, what a folder
// lists and what a file holds; both trees answer alike.
//
// On disk a link is never followed (a link counts as neither a file nor a folder), a file is read
// without blocking, and a document above the component document limit is refused before it is read
// whole ("{path} is larger than 10 MB, the limit for one component document."); its bytes must be
// UTF-8 ("metadata is not valid UTF-8: {}", path form). Listing a folder that cannot be opened, or one
// of its entries, fails with the caller's messages (message form, the operating-system error as the
// cause). In memory every path is a regular file, and the folders are those above them; the texts
// were checked as they were read, a folder that holds nothing fails to list as a missing folder does
// on disk, and a read of a path the tree does not hold fails with the caller's message.
//
// A tree does not change once made; every function may be called from any thread.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/field_read_error.hpp"

namespace ambrel::metadata::readers {

// What an entry is, read from the entry itself.
enum class EntryKind { RegularFile, Directory, Other };

// One listed entry with its kind, read from the entry itself (a link is Other).
struct ListedEntry {
    std::filesystem::path path;
    EntryKind kind = EntryKind::Other;
};

// The fixed messages of one reader's listing errors.
struct ListingMessages {
    std::string cannot_list;        // failing to open the folder
    std::string cannot_read_entry;  // failing to read one of its entries
};

// A component that a reader finds in a tree from the names of its files alone, before any is read: its
// name and the paths of its files below the tree's root ("/"-separated), in byte order.
struct FoundComponent {
    std::string name;
    std::vector<std::string> files;
    bool operator==(const FoundComponent&) const = default;
};

// The names of components a reader leaves out.
using SkippedNames = std::set<std::string, std::less<>>;

class SourceTree {
public:
    explicit SourceTree(std::filesystem::path root) : root_(std::move(root)) {}
    SourceTree(const SourceTree&) = delete;
    SourceTree& operator=(const SourceTree&) = delete;
    virtual ~SourceTree() = default;

    // The folder the readers start from.
    const std::filesystem::path& root() const noexcept { return root_; }

    // The kind of the entry at `path` without following a link; Other when there is none.
    virtual EntryKind entry_kind(const std::filesystem::path& path) const = 0;
    // Every entry of the folder with its kind, in listing order.
    virtual std::expected<std::vector<ListedEntry>, FieldReadError> list(const std::filesystem::path& folder,
                                                                         const ListingMessages& messages) const = 0;
    // The whole file as UTF-8 text; `cannot_read` is the message of a failed read.
    virtual std::expected<std::string, FieldReadError> read_text(const std::filesystem::path& path,
                                                                 std::string_view cannot_read) const = 0;

private:
    std::filesystem::path root_;
};

// The folder below `root` on disk.
class DiskSourceTree final : public SourceTree {
public:
    explicit DiskSourceTree(std::filesystem::path root) : SourceTree(std::move(root)) {}

    EntryKind entry_kind(const std::filesystem::path& path) const override;
    std::expected<std::vector<ListedEntry>, FieldReadError> list(const std::filesystem::path& folder,
                                                                 const ListingMessages& messages) const override;
    std::expected<std::string, FieldReadError> read_text(const std::filesystem::path& path,
                                                         std::string_view cannot_read) const override;
};

// Files held in memory, by their "/"-separated paths below the root, each with its text (UTF-8, within
// the component document limit: the caller checked it as it read the file). Files listed as `unread` are
// there but not held: a read of one fails with the caller's message, so a reader that should have left
// it out never takes it for empty.
class MemorySourceTree final : public SourceTree {
public:
    MemorySourceTree(std::filesystem::path root, std::map<std::string, std::string, std::less<>> files,
                     std::set<std::string, std::less<>> unread = {});

    EntryKind entry_kind(const std::filesystem::path& path) const override;
    std::expected<std::vector<ListedEntry>, FieldReadError> list(const std::filesystem::path& folder,
                                                                 const ListingMessages& messages) const override;
    std::expected<std::string, FieldReadError> read_text(const std::filesystem::path& path,
                                                         std::string_view cannot_read) const override;

    const std::map<std::string, std::string, std::less<>>& files() const noexcept { return files_; }

private:
    // The path below the root, "/"-separated; none for a path outside it. The root itself is "".
    std::optional<std::string> relative(const std::filesystem::path& path) const;

    std::map<std::string, std::string, std::less<>> files_;
    std::set<std::string, std::less<>> unread_;
    // Folder below the root ("" for the root) -> the names of its files and folders, each with its kind.
    std::map<std::string, std::map<std::string, EntryKind>, std::less<>> folders_;
};

}  // namespace ambrel::metadata::readers
