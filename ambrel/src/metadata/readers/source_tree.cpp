#include "metadata/readers/source_tree.hpp"

#include "metadata_types/name_rules.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::readers {

namespace fs = std::filesystem;

EntryKind DiskSourceTree::entry_kind(const fs::path& path) const {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return EntryKind::Other;
    if (fs::is_regular_file(status)) return EntryKind::RegularFile;
    if (fs::is_directory(status)) return EntryKind::Directory;
    return EntryKind::Other;
}

std::expected<std::vector<ListedEntry>, FieldReadError> DiskSourceTree::list(const fs::path& folder,
                                                                             const ListingMessages& messages) const {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(FieldReadError::io(messages.cannot_list, ec));
    std::vector<ListedEntry> entries;
    // A failed step ends the iteration and leaves its error in ec.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // The listing's own entry type serves when the file system gives one (no further call); a
        // link is never resolved, and an entry whose type cannot be read counts as Other.
        std::error_code kind_error;
        EntryKind kind = EntryKind::Other;
        if (!it->is_symlink(kind_error) && !kind_error) {
            if (it->is_regular_file(kind_error) && !kind_error) {
                kind = EntryKind::RegularFile;
            } else if (!kind_error && it->is_directory(kind_error) && !kind_error) {
                kind = EntryKind::Directory;
            }
        }
        entries.push_back({it->path(), kind});
    }
    if (ec) return std::unexpected(FieldReadError::io(messages.cannot_read_entry, ec));
    return entries;
}

std::expected<std::string, FieldReadError> DiskSourceTree::read_text(const fs::path& path,
                                                                     std::string_view cannot_read) const {
    // The entry was a regular file when its folder was listed; opening it without following a link
    // and without blocking, and checking it again, keeps an entry swapped meanwhile for a link or a
    // FIFO from leading the read astray.
    // A document above the limit is refused before it is read whole.
    auto bytes = platform_fs::files::read_regular_file(path, metadata_types::kMaxComponentDocumentBytes);
    if (!bytes && bytes.error() == std::errc::file_too_large) {
        return std::unexpected(FieldReadError::io(
            metadata_types::document_too_large_message(text::decode_lossy(path.native())), bytes.error()));
    }
    if (!bytes) return std::unexpected(FieldReadError::io(std::string(cannot_read), bytes.error()));
    if (auto valid = text::validate_utf8(*bytes); !valid) {
        return std::unexpected(
            FieldReadError::invalid(path, "metadata is not valid UTF-8: " + valid.error().message()));
    }
    return std::move(*bytes);
}

MemorySourceTree::MemorySourceTree(fs::path root, std::map<std::string, std::string, std::less<>> files,
                                   std::set<std::string, std::less<>> unread)
    : SourceTree(std::move(root)), files_(std::move(files)), unread_(std::move(unread)) {
    folders_[""];
    const auto add = [this](const std::string& path) {
        std::size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        folders_[folder].insert_or_assign(path.substr(slash == std::string::npos ? 0 : slash + 1),
                                          EntryKind::RegularFile);
        // Every folder above holds the next one down; one already known holds its own parents.
        while (!folder.empty()) {
            slash = folder.rfind('/');
            std::string parent = slash == std::string::npos ? std::string() : folder.substr(0, slash);
            const bool known = folders_.contains(parent);
            folders_[parent].emplace(folder.substr(slash == std::string::npos ? 0 : slash + 1), EntryKind::Directory);
            if (known) break;
            folder = std::move(parent);
        }
    };
    for (const auto& [path, text] : files_) add(path);
    for (const std::string& path : unread_) add(path);
}

std::optional<std::string> MemorySourceTree::relative(const fs::path& path) const {
    const std::string& full = path.native();
    const std::string& top = root().native();
    if (full == top) return std::string();
    if (full.size() <= top.size() + 1 || !full.starts_with(top) || full[top.size()] != '/') return std::nullopt;
    return full.substr(top.size() + 1);
}

EntryKind MemorySourceTree::entry_kind(const fs::path& path) const {
    const auto below = relative(path);
    if (!below) return EntryKind::Other;
    if (files_.contains(*below) || unread_.contains(*below)) return EntryKind::RegularFile;
    if (folders_.contains(*below)) return EntryKind::Directory;
    return EntryKind::Other;
}

std::expected<std::vector<ListedEntry>, FieldReadError> MemorySourceTree::list(const fs::path& folder,
                                                                               const ListingMessages& messages) const {
    const auto below = relative(folder);
    const auto found = below ? folders_.find(*below) : folders_.end();
    if (found == folders_.end()) {
        return std::unexpected(
            FieldReadError::io(messages.cannot_list, std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    std::vector<ListedEntry> entries;
    entries.reserve(found->second.size());
    for (const auto& [name, kind] : found->second) entries.push_back({folder / name, kind});
    return entries;
}

std::expected<std::string, FieldReadError> MemorySourceTree::read_text(const fs::path& path,
                                                                       std::string_view cannot_read) const {
    const auto below = relative(path);
    const auto found = below ? files_.find(*below) : files_.end();
    if (found == files_.end()) {
        return std::unexpected(
            FieldReadError::io(std::string(cannot_read), std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    return found->second;
}

}  // namespace ambrel::metadata::readers
