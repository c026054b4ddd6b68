/*
 * Turns an anchor folder and a candidate parent into a checked location, builds a workspace tree
 * below it and later removes that tree. `workspace_at` compares paths as text only, whereas
 * `create` resolves the anchor through links and rebuilds the parent path from it, so the paths a
 * workspace stores can differ from those in its location. `create` hands the identities it reads
 * to the object through `Parts`, and `close_checked` holds them against the disk before it removes
 * the tree. Most steps answer with a `WorkspaceError` that callers pass up unchanged;
 * `prepare_plugin_temp_parent` gives a plain reason text instead.
 */
#include "metadata/retrieve/workspace/workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "metadata/retrieve/manifest/api_versions.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::retrieve::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRootPrefix = "quillary-";
// `create` makes the folders from these names and the constructor derives its paths from the same
// ones, so the paths handed out match what is on disk.
constexpr std::string_view kSourceProject = "source-project";
constexpr std::string_view kTargetProject = "target-project";
constexpr std::string_view kEdits = "edits";
constexpr std::string_view kProjectFile = "sfdx-project.json";
// Its first component must stay the package directory named in `project_manifest_text`; changing
// one needs the other changed too.
constexpr std::string_view kMetadataRoot = "force-app/main/default";

// Call it directly after the failed system call, since a later library call may overwrite `errno`.
std::error_code errno_code() { return {errno, std::generic_category()}; }

// Compares two paths component by component (so "/a/b" and "/a//b/" agree).
bool same_components(const fs::path& left, const fs::path& right) {
    // A trailing slash shows up as an empty last component, which the two inner loops skip on
    // either side.
    auto l = left.begin();
    auto r = right.begin();
    for (;;) {
        while (l != left.end() && l->empty()) ++l;
        while (r != right.end() && r->empty()) ++r;
        // Both sides must run out together: "/a" against "/a/b" ends on the left only and gives
        // false, so a mere prefix is no match.
        if (l == left.end() || r == right.end()) return l == left.end() && r == right.end();
        if (*l != *r) return false;
        ++l;
        ++r;
    }
}

// The parent of a normalised path, or nothing at the root or for a single relative name.
std::optional<fs::path> parent_of(const fs::path& path) {
    // `parent_path()` of "/" is "/" again, so without this test the root would count as its own
    // parent.
    if (!path.has_relative_path()) return std::nullopt;
    fs::path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

// A folder that already exists sets no error, so repeating the call succeeds; `message` is the
// fixed text that the caller wants shown for its own step.
std::expected<void, WorkspaceError> create_folders(const fs::path& path, std::string_view message) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return std::unexpected(WorkspaceError::io(error, message));
    return {};
}

}  // namespace

// Works on the raw bytes, one at a time for ASCII and one decoded unit at a time above it, so a
// path that is not valid UTF-8 still gets a readable form.
std::string quoted_path(const fs::path& path) {
    const std::string& bytes = path.native();
    std::string out = "\"";
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if (c == '\t') {
            out += "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A valid multi-byte character is kept (C1 controls escaped); each invalid byte in hex.
            const text::DecodedChar decoded = text::decode_at(bytes, i);
            // Each byte of an invalid unit is written separately with two upper-case digits, so a
            // lone byte 0xff becomes \xFF.
            if (!decoded.valid) {
                for (std::size_t k = 0; k < decoded.length; ++k) {
                    out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i + k]));
                }
            } else if (decoded.value < 0xA0) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(decoded.value));
            } else {
                out.append(bytes, i, decoded.length);
            }
            // The loop relies on `decode_at` giving a length of at least one, for invalid bytes
            // too; with zero it would not end.
            i += decoded.length;
        }
    }
    out += '"';
    return out;
}

// `std::visit` needs an overload for each alternative of the variant, so an added error kind does
// not compile until it has a text here.
std::string WorkspaceError::message() const {
    struct Visitor {
        std::string operator()(const InvalidApiVersion&) const { return "API version must be numeric"; }
        std::string operator()(const NotDirectChild& value) const {
            return fmt::format("Plugin temp parent {} must be a direct child of trust anchor {}",
                               quoted_path(value.candidate), quoted_path(value.anchor));
        }
        std::string operator()(const ReplacedPath& value) const {
            return fmt::format("Refusing to use replaced workspace path {}: {}", quoted_path(value.path), value.reason);
        }
        std::string operator()(const InsecureParent& value) const {
            return fmt::format("Plugin temp parent {} is insecure: {}", quoted_path(value.path), value.reason);
        }
        std::string operator()(const Io& value) const { return value.message; }
    };
    return std::visit(Visitor{}, variant_);
}

WorkspaceTrustAnchor WorkspaceTrustAnchor::at(const fs::path& path) {
    return WorkspaceTrustAnchor(manifest::absolute_normalized(path));
}

std::expected<WorkspaceLocation, WorkspaceError> WorkspaceTrustAnchor::workspace_at(const fs::path& candidate) const {
    const fs::path normalized = manifest::absolute_normalized(candidate);
    const auto parent = parent_of(normalized);
    // No disk access: for the anchor "/w", "/w/quillary" passes, while "/w/a/b" and "/w" itself
    // are refused, because their parents are "/w/a" and "/".
    if (!parent || !same_components(*parent, path_)) {
        return std::unexpected(WorkspaceError(WorkspaceError::NotDirectChild{normalized, path_}));
    }
    return WorkspaceLocation(path_, normalized);
}

// The version is inserted without JSON escaping, so it must hold no quote or backslash; `create`
// tests it with `is_api_version` before it gets here.
std::string project_manifest_text(std::string_view api_version) {
    return fmt::format(
        "{{\n"
        "  \"packageDirectories\": [{{\"path\": \"force-app\", \"default\": true}}],\n"
        "  \"name\": \"quillary-temp\",\n"
        "  \"namespace\": \"\",\n"
        "  \"sourceApiVersion\": \"{}\"\n"
        "}}\n",
        api_version);
}

std::expected<void, WorkspaceError> write_project_manifest(const fs::path& project, std::string_view api_version) {
    // The folder has to exist before the file can be put in it. When called from
    // `create_project_root` it is there already and this step changes nothing.
    if (auto made = create_folders(project, "Could not create project root"); !made) return made;
    const fs::path file = project / kProjectFile;
    // One write of the whole text; an existing file (or a link in its place) is replaced as an entry.
    if (const std::error_code error = platform_fs::files::replace_durably(file, project_manifest_text(api_version))) {
        return std::unexpected(WorkspaceError::io(error, "Could not write sfdx-project.json"));
    }
    return {};
}

std::expected<void, WorkspaceError> create_project_root(const fs::path& project, std::string_view api_version) {
    // Making the deepest folder makes the project folder and the levels between as well.
    if (auto made = create_folders(project / kMetadataRoot, "Could not create project metadata root"); !made) {
        return made;
    }
    return write_project_manifest(project, api_version);
}

std::expected<void, WorkspaceError> create_edits_root(const fs::path& path) {
    return create_folders(path, "Could not create workspace edits root");
}

std::expected<void, WorkspaceError> verify_private_parent(const fs::path& path) {
    struct stat status {};
    // `lstat` describes the entry itself, so a link to a folder shows up as a link and fails the
    // directory test below; `stat` would follow it and let it pass.
    if (::lstat(path.c_str(), &status) != 0) {
        return std::unexpected(WorkspaceError::io(errno_code(), "Could not inspect plugin temp parent"));
    }
    if (!S_ISDIR(status.st_mode)) {
        return std::unexpected(
            WorkspaceError(WorkspaceError::InsecureParent{path, "plugin temp parent is not a regular directory"}));
    }
    // 022 covers the write bits of group and others: mode 0755 gives 0 and passes, while 0775
    // gives 020 and is refused.
    if ((status.st_mode & 022) != 0) {
        return std::unexpected(WorkspaceError(
            WorkspaceError::InsecureParent{path, "plugin temp parent must be writable only by its owner"}));
    }
    if (status.st_uid != ::geteuid()) {
        return std::unexpected(WorkspaceError(
            WorkspaceError::InsecureParent{path, "plugin temp parent is not owned by the current user"}));
    }
    return {};
}

// Repeats the conditions of `verify_private_parent` with shorter reasons and adds the access test.
// It works on the location's path as given, without resolving the anchor first as `create` does.
std::expected<void, std::string> prepare_plugin_temp_parent(const WorkspaceLocation& location) {
    const fs::path& parent = location.plugin_temp_parent();
    if (auto made = platform_fs::unix::create_private_directory(parent); !made) {
        return std::unexpected(made.error().message());
    }
    // The folder may have been there before the call, so its kind, owner and mode still have to be
    // looked at.
    struct stat status {};
    if (::lstat(parent.c_str(), &status) != 0) return std::unexpected(errno_code().message());
    // Tested before the folder test, which would refuse a link too but with the less exact reason.
    if (S_ISLNK(status.st_mode)) return std::unexpected("it is a symbolic link");
    if (!S_ISDIR(status.st_mode)) return std::unexpected("it is not a folder");
    if (status.st_uid != ::geteuid()) return std::unexpected("it belongs to another user");
    if ((status.st_mode & 022) != 0) return std::unexpected("other users may write to it");
    // The owner's own permission bits are not covered above: for an ordinary user a folder of mode
    // 0500 passes the earlier tests and is caught here, because nothing can be created in it.
    if (::access(parent.c_str(), W_OK | X_OK) != 0) return std::unexpected(errno_code().message());
    return {};
}

std::expected<platform_fs::unix::FileIdentity, WorkspaceError> identity(const fs::path& path) {
    auto found = platform_fs::unix::identity_of(path);
    if (!found) return std::unexpected(WorkspaceError::io(found.error(), "Could not read filesystem identity"));
    return *found;
}

// `create` fills this by position, and the three paths share one type, as do the three identities.
// Keep the order here and there in step, since a swap would still compile.
struct MetadataWorkspace::Parts {
    fs::path root;
    fs::path trust_anchor;
    fs::path plugin_temp_parent;
    platform_fs::unix::FileIdentity anchor_identity;
    platform_fs::unix::FileIdentity parent_identity;
    platform_fs::unix::FileIdentity root_identity;
};

// Touches no disk; the folders must exist already. `parts.root` is copied because four members are
// built from it, while the other two paths are used once and moved.
MetadataWorkspace::MetadataWorkspace(Parts parts)
    : root_(parts.root),
      source_project_(parts.root / kSourceProject),
      target_project_(parts.root / kTargetProject),
      edits_(parts.root / kEdits),
      trust_anchor_(std::move(parts.trust_anchor)),
      plugin_temp_parent_(std::move(parts.plugin_temp_parent)),
      anchor_identity_(parts.anchor_identity),
      parent_identity_(parts.parent_identity),
      root_identity_(parts.root_identity) {}

// After an earlier successful `close` the flag is already set, so this does nothing.
MetadataWorkspace::~MetadataWorkspace() { (void)close(); }

std::expected<std::shared_ptr<MetadataWorkspace>, WorkspaceError> MetadataWorkspace::create(
    const WorkspaceLocation& location, std::string_view api_version) {
    if (!manifest::is_api_version(api_version)) {
        return std::unexpected(WorkspaceError(WorkspaceError::InvalidApiVersion{}));
    }
    std::error_code error;
    // `canonical` needs an existing path and replaces links by their targets: if "/tmp" links to
    // "/private/tmp", the anchor "/tmp/w" becomes "/private/tmp/w". All later steps use this
    // resolved path.
    const fs::path anchor = fs::canonical(location.trust_anchor(), error);
    if (error) return std::unexpected(WorkspaceError::io(error, "Could not resolve workspace trust anchor"));
    auto anchor_identity = identity(anchor);
    if (!anchor_identity) return std::unexpected(anchor_identity.error());

    // Only the last name is taken from the location, because its leading part may still run
    // through links. "." and ".." are refused since joined to the anchor they would mean the
    // anchor itself or the folder above it.
    const fs::path name = location.plugin_temp_parent().filename();
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected(WorkspaceError(WorkspaceError::NotDirectChild{location.plugin_temp_parent(), anchor}));
    }
    const fs::path candidate = anchor / name;
    if (const auto parent = parent_of(candidate); !parent || !same_components(*parent, anchor)) {
        return std::unexpected(WorkspaceError(WorkspaceError::NotDirectChild{candidate, anchor}));
    }
    if (auto made = platform_fs::unix::create_private_directory(candidate); !made) {
        return std::unexpected(WorkspaceError::io(made.error(), "Could not create plugin temp parent"));
    }
    // The parent was created by path, so the anchor is read a second time: equal identities before
    // and after show that the path still names the folder examined at the start.
    auto anchor_again = identity(anchor);
    if (!anchor_again) return std::unexpected(anchor_again.error());
    if (*anchor_again != *anchor_identity) {
        return std::unexpected(
            WorkspaceError(WorkspaceError::ReplacedPath{anchor, "trust anchor identity changed during preparation"}));
    }
    if (auto private_parent = verify_private_parent(candidate); !private_parent) {
        return std::unexpected(private_parent.error());
    }
    // Recorded only once the privacy test has passed, because `close_checked` later takes this
    // identity as the mark of the accepted folder.
    auto parent_identity = identity(candidate);
    if (!parent_identity) return std::unexpected(parent_identity.error());

    auto made_root = platform_fs::files::PrivateTempDir::create(kRootPrefix, candidate);
    if (!made_root) return std::unexpected(WorkspaceError::io(made_root.error(), "Could not create workspace root"));
    // Until the workspace exists, the owner removes the root on every failure below.
    const fs::path root = made_root->path();
    // Read before anything is written below the root, so that a root which cannot be identified
    // later is given up while still empty.
    auto root_identity = identity(root);
    if (!root_identity) return std::unexpected(root_identity.error());
    if (auto source = create_project_root(root / kSourceProject, api_version); !source) {
        return std::unexpected(source.error());
    }
    if (auto target = create_project_root(root / kTargetProject, api_version); !target) {
        return std::unexpected(target.error());
    }
    if (auto edits = create_edits_root(root / kEdits); !edits) return std::unexpected(edits.error());

    (void)made_root->detach();
    // Plain `new` is needed because `make_shared` cannot reach the private constructor. With the
    // temporary folder's owner detached, removing the root is now up to `close`.
    return std::shared_ptr<MetadataWorkspace>(
        new MetadataWorkspace(Parts{root, anchor, candidate, *anchor_identity, *parent_identity, *root_identity}));
}

std::expected<void, WorkspaceError> MetadataWorkspace::close() const {
    bool expected = false;
    // Only the caller that turns the flag from false to true goes on. The others return success
    // without waiting, so neither their result nor `is_closed()` shows that the tree is gone yet.
    if (!closed_.compare_exchange_strong(expected, true)) return {};
    auto closed = close_checked();
    // Clearing the flag is what makes a retry possible; without it a later `close`, the
    // destructor's included, would return success with the tree still there.
    if (!closed) closed_.store(false);
    return closed;
}

// Checks from the outside in, anchor, parent, then root, since an inner path means little once an
// outer folder was exchanged. A failed check returns before anything is removed.
std::expected<void, WorkspaceError> MetadataWorkspace::close_checked() const {
    auto anchor = identity(trust_anchor_);
    if (!anchor) return std::unexpected(anchor.error());
    if (*anchor != anchor_identity_) {
        return std::unexpected(
            WorkspaceError(WorkspaceError::ReplacedPath{trust_anchor_, "trust anchor identity changed"}));
    }
    if (const auto parent = parent_of(plugin_temp_parent_); !parent || !same_components(*parent, trust_anchor_)) {
        return std::unexpected(WorkspaceError(WorkspaceError::NotDirectChild{plugin_temp_parent_, trust_anchor_}));
    }
    auto parent = identity(plugin_temp_parent_);
    if (!parent) return std::unexpected(parent.error());
    if (*parent != parent_identity_) {
        return std::unexpected(
            WorkspaceError(WorkspaceError::ReplacedPath{plugin_temp_parent_, "plugin temp parent identity changed"}));
    }
    if (auto private_parent = verify_private_parent(plugin_temp_parent_); !private_parent) {
        return std::unexpected(private_parent.error());
    }

    struct stat status {};
    if (::lstat(root_.c_str(), &status) != 0) {
        // A root that is already gone counts as closed, so a removal done elsewhere does not turn
        // into an error.
        if (errno == ENOENT) return {};
        return std::unexpected(WorkspaceError::io(errno_code(), "Could not inspect workspace root"));
    }
    if (S_ISDIR(status.st_mode)) {
        auto root = identity(root_);
        if (!root) return std::unexpected(root.error());
        // A different folder created under the same name has another identity and is left alone.
        if (*root != root_identity_) {
            return std::unexpected(
                WorkspaceError(WorkspaceError::ReplacedPath{root_, "workspace root identity changed"}));
        }
        // Links inside the tree are removed as links, never descended through; the two projects go side by side.
        if (const std::error_code error = platform_fs::files::remove_tree(root_)) {
            return std::unexpected(WorkspaceError::io(error, "Could not remove workspace root"));
        }
        return {};
    }
    // No identity is compared here, as a link cannot be the recorded folder; `unlink` takes away
    // the link alone.
    if (S_ISLNK(status.st_mode)) {
        if (::unlink(root_.c_str()) != 0) {
            return std::unexpected(WorkspaceError::io(errno_code(), "Could not remove workspace root symlink"));
        }
        return {};
    }
    // Any other kind of entry, such as a regular file, stays in place and is reported, and `close`
    // then counts the workspace as open again.
    return std::unexpected(WorkspaceError(WorkspaceError::ReplacedPath{root_, "workspace root is not a directory"}));
}

}  // namespace ambrel::metadata::retrieve::workspace
