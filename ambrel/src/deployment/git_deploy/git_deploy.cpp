#include "deployment/git_deploy/git_deploy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <variant>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "endpoint/deploy_endpoint.hpp"
#include "git/branch_name.hpp"
#include "git/inspector.hpp"
#include "git/layout.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/files.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

using git::GitError;
using metadata_types::ContentFormat;
using platform_fs::below::EntryKind;

// Shared by every deploy of the process: the number of the next temporary worktree.
std::atomic<std::uint64_t> worktree_seq{0};

constexpr std::string_view kProjectFile = "sfdx-project.json";
constexpr std::string_view kCommitMessage = "Quillary: {} component(s) from {}";
constexpr std::string_view kDefaultProjectFile =
    "{{\n  \"packageDirectories\": [\n    {{ \"path\": \"{}\", \"default\": true }}\n  ],\n"
    "  \"sourceApiVersion\": \"{}\"\n}}\n";
constexpr std::string_view kBareSentence = "A bare repository cannot be a deployment target.";
constexpr std::string_view kCancelledSentence = "The deployment was cancelled.";
constexpr std::string_view kNothingToCommitSentence = "The deployment produced no files to commit.";
constexpr std::string_view kSourceUnparsableSentence = "The source document of a container component could not be parsed.";
constexpr std::string_view kNoMatchingElementSentence =
    "The source document of a container component has no matching element.";
constexpr std::string_view kTargetUnparsableSentence = "The container document {} in the target branch could not be parsed.";
constexpr std::string_view kCreateWorktreeStep = "Could not create the temporary worktree";
constexpr std::string_view kCheckFileStep = "Could not check the metadata file";
constexpr std::string_view kReadFileStep = "Could not read the metadata file";
constexpr std::string_view kReadBundleStep = "Could not read the bundle directory";
constexpr std::string_view kRemoveStaleStep = "Could not remove the stale bundle file";
constexpr std::string_view kPathspecFileStep = "Could not write the pathspec file";
constexpr std::string_view kPathspecFileName = "pathspec";
constexpr std::string_view kMainDefaultFolder = "main/default/";
constexpr std::string_view kObjectsFolder = "objects/";
constexpr std::string_view kHeadName = "HEAD";
// The exit status of "rev-parse --verify --quiet" for a ref that does not exist.
constexpr std::int32_t kRefMissingExitCode = 1;
// The exit status of "check-ignore" when none of the paths is ignored.
constexpr std::int32_t kCheckIgnoreNoneIgnored = 1;

std::string join(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

GitError command_failed(const git::GitCommandOutput& output, const std::filesystem::path& repository,
                        const std::filesystem::path& target) {
    const std::filesystem::path paths[] = {repository, target};
    return GitError::command_failed(output.diagnostic_for(paths));
}

// The NUL-separated names of a git listing, trailing line feeds removed, empty ones dropped.
std::vector<std::string> nul_pieces(std::string_view output) {
    std::vector<std::string> pieces;
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        std::string_view piece = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
        if (!piece.empty()) pieces.emplace_back(piece);
    }
    return pieces;
}

// One change to the write target, in the order the deploy makes them.
struct WriteFile {
    std::string path;  // relative to the target
    std::string content;
};
struct RemoveFile {
    std::string path;  // relative to the target
};
using Action = std::variant<WriteFile, RemoveFile>;

struct ContainerWrite {
    std::vector<git::IncomingContainerChild> children;
    std::vector<std::pair<domain::ComponentKey, domain::ChangeKind>> components;
    std::string container_type;
};

// Everything a deploy will do, computed before it does anything.
struct Plan {
    std::vector<Action> actions;
    std::set<std::string> staged;
    std::vector<domain::ComponentDeploymentResult> results;
};

domain::ComponentDeploymentResult succeeded(const domain::ComponentKey& key, domain::ChangeKind change) {
    return domain::ComponentDeploymentResult{key, {}, change, domain::ComponentDeploymentStatus::Succeeded};
}

// The entries of one folder below the root with their kinds, links never followed.
std::expected<std::vector<std::pair<std::string, EntryKind>>, std::error_code> folder_entries(
    const std::filesystem::path& root, std::string_view relative) {
    auto directory = platform_fs::below::open_directory(root, relative, false);
    if (!directory) return std::unexpected(directory.error());
    const int fd = directory->get();
    // The copy keeps close-on-exec, which a plain dup would drop.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (stream == nullptr && copy >= 0) ::close(copy);
    if (stream == nullptr) return std::unexpected(platform_fs::files::last_error());
    std::vector<std::pair<std::string, EntryKind>> entries;
    std::error_code error;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) error = platform_fs::files::last_error();
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            error = platform_fs::files::last_error();
            break;
        }
        const EntryKind kind = S_ISLNK(status.st_mode)   ? EntryKind::Link
                               : S_ISDIR(status.st_mode) ? EntryKind::Directory
                               : S_ISREG(status.st_mode) ? EntryKind::Regular
                                                         : EntryKind::Other;
        entries.emplace_back(name, kind);
    }
    ::closedir(stream);
    if (error) return std::unexpected(error);
    return entries;
}

class Planner {
public:
    Planner(const git::GitGateway& gateway, const git::ContainerDocuments& documents, const DeployFileSystem& file_system,
            const std::filesystem::path& repository, const std::filesystem::path& target, std::string_view branch,
            std::map<std::string, std::set<std::string>>& folder_cache)
        : gateway_(gateway),
          documents_(documents),
          file_system_(file_system),
          repository_(repository),
          target_(target),
          branch_(branch),
          folder_cache_(folder_cache) {}

    std::expected<Plan, GitError> plan(const std::vector<domain::ComponentDifference>& rows,
                                       const FlsDocuments& fls_documents) {
        if (auto project = plan_project_file(); !project) return std::unexpected(project.error());
        for (const domain::ComponentDifference& row : rows) {
            if (auto planned = plan_row(row); !planned) return std::unexpected(planned.error());
        }
        if (auto containers = plan_containers(); !containers) return std::unexpected(containers.error());
        if (auto permissions = plan_permissions(fls_documents); !permissions) {
            return std::unexpected(permissions.error());
        }
        return std::move(plan_);
    }

private:
    std::expected<void, GitError> add_write(std::string path, std::string content) {
        if (auto checked = check_destination(file_system_, target_, path, folder_cache_); !checked) {
            return std::unexpected(checked.error());
        }
        plan_.staged.insert(path);
        plan_.actions.emplace_back(WriteFile{std::move(path), std::move(content)});
        return {};
    }

    std::expected<void, GitError> plan_project_file() {
        auto text = platform_fs::below::read_file(target_, kProjectFile);
        if (!text && text.error() == std::errc::no_such_file_or_directory) {
            package_directory_ = std::string(kDefaultPackageDirectory);
            prefixes_ = {package_directory_};
            return add_write(std::string(kProjectFile),
                             fmt::format(fmt::runtime(kDefaultProjectFile), kDefaultPackageDirectory, kDefaultApiVersion));
        }
        if (!text || !text::is_valid_utf8(*text)) return std::unexpected(GitError::unparsable_manifest_paths({}));
        DefaultPackageDirectory chosen = default_package_directory(*text);
        if (!chosen.directory) return std::unexpected(GitError::unparsable_manifest_paths(chosen.refused));
        package_directory_ = *chosen.directory;
        const git::ParsedSfdxProject parsed = git::SfdxLayout::from_text(*text);
        prefixes_ = parsed.layout ? parsed.layout->package_directories : std::vector<std::string>{package_directory_};
        return {};
    }

    std::string package_prefix() const { return join(package_directory_, git::kMainDefault); }

    std::expected<void, GitError> plan_row(const domain::ComponentDifference& row) {
        const domain::MetadataComponent& source = row.source;
        const std::string& name = source.key.name;
        const metadata_types::TypeDescriptor& descriptor = source.key.metadata_type.descriptor();
        const ContentFormat& format = descriptor.content_format;
        if (const auto* container = std::get_if<ContentFormat::ContainerDocument>(&format.value)) {
            return collect_container(row, *container);
        }
        std::vector<std::pair<std::string, std::string>> files;
        if (const auto* path_template = format.decomposed_template()) {
            auto path = path_template->render(name);
            if (!path) return std::unexpected(GitError::undeliverable_component(name));
            files.emplace_back(std::move(*path), source.document);
        } else if (const auto* file = std::get_if<ContentFormat::SourceFile>(&format.value)) {
            if (name.empty()) return std::unexpected(GitError::undeliverable_component(name));
            files.emplace_back(fmt::format("{}/{}.{}-meta.xml", file->directory, name, file->suffix), source.document);
            if (source.body) files.emplace_back(fmt::format("{}/{}.{}", file->directory, name, file->suffix), source.body->text);
        } else if (std::holds_alternative<ContentFormat::Bundle>(format.value)) {
            for (const auto& [file_name, content] : source.bundle_files) {
                auto path = name.empty() || file_name.empty() ? std::nullopt : format.bundle_file_path(name, file_name);
                if (!path) return std::unexpected(GitError::undeliverable_component(name));
                files.emplace_back(std::move(*path), content);
            }
        }
        for (const auto& [path, content] : files) {
            if (!metadata_types::is_safe_relative_path_for(path, false)) {
                return std::unexpected(GitError::unsafe_path_at(path));
            }
        }
        const auto failed = [&](std::string message) {
            plan_.results.push_back(domain::ComponentDeploymentResult{source.key, std::move(message), row.change,
                                                                      domain::ComponentDeploymentStatus::Failed});
            return std::expected<void, GitError>();
        };
        // A component the project keeps outside main/default would get a second copy there.
        for (const auto& [path, content] : files) {
            auto elsewhere = outside_main_default(path);
            if (!elsewhere) return std::unexpected(elsewhere.error());
            if (*elsewhere) return failed(fmt::format(fmt::runtime(kOutsideMainDefaultSentence), name, **elsewhere));
        }
        const auto* bundle = std::get_if<ContentFormat::Bundle>(&format.value);
        std::optional<std::string> bundle_path;
        if (bundle != nullptr && !name.empty()) {
            bundle_path = join(bundle->directory, name);
            if (!metadata_types::is_safe_relative_path_for(*bundle_path, false)) {
                return std::unexpected(GitError::unsafe_path_at(*bundle_path));
            }
        }
        // Where the target keeps the component: every file of it goes there, never a second copy.
        std::vector<std::string> probes;
        if (bundle_path) {
            probes.push_back(*bundle_path);
        } else if (const auto* file = std::get_if<ContentFormat::SourceFile>(&format.value)) {
            probes.push_back(fmt::format("{}/{}.{}", file->directory, name, file->suffix));
            probes.push_back(fmt::format("{}/{}.{}-meta.xml", file->directory, name, file->suffix));
        } else if (!files.empty()) {
            probes.push_back(files.front().first);
        }
        const std::vector<Place> places = held_in(probes, bundle_path ? EntryKind::Directory : EntryKind::Regular);
        if (places.size() > 1) {
            return failed(fmt::format(fmt::runtime(kKeptTwiceSentence), source.key.metadata_type.wire_id(), name,
                                      diagnostics::sanitize::replace_control_characters(branch_), places[0].path,
                                      places[1].path));
        }
        std::string directory = package_directory_;
        if (places.size() == 1) {
            directory = places[0].directory;
        } else if (source.key.metadata_type.is_object_child_or_field() && !files.empty()) {
            directory = object_directory(files.front().first);
        }
        const std::string prefix = join(directory, git::kMainDefault);
        std::set<std::string> expected;
        for (auto& [path, content] : files) {
            expected.insert(path);
            if (auto added = add_write(join(prefix, path), std::move(content)); !added) {
                return std::unexpected(added.error());
            }
        }
        if (bundle_path && !files.empty()) {
            if (auto stale = plan_stale_files(*bundle_path, expected, prefix); !stale) return std::unexpected(stale.error());
        }
        plan_.results.push_back(succeeded(source.key, row.change));
        return {};
    }

    // One package directory that holds a component, and the component's path found there.
    struct Place {
        std::string directory;
        std::string path;
    };

    // The package directories whose main/default holds one of the probed paths (relative to main/default)
    // as an entry of the kind, each with the first probe found there; a link never counts.
    std::vector<Place> held_in(const std::vector<std::string>& probes, EntryKind kind) const {
        std::vector<Place> places;
        for (const std::string& directory : prefixes_) {
            for (const std::string& probe : probes) {
                const std::string candidate = join(join(directory, git::kMainDefault), probe);
                auto found = file_system_.entry_kind(target_, candidate);
                if (found && *found == kind) {
                    places.push_back({directory, candidate});
                    break;
                }
            }
        }
        return places;
    }

    // The package directory of a new child of an object ("objects/{object}/..."): beside the object
    // where the target keeps its folder (the deploy's own package directory when that is one of
    // them), else the deploy's own.
    std::string object_directory(std::string_view path) const {
        const std::size_t object_end = path.starts_with(kObjectsFolder) ? path.find('/', kObjectsFolder.size())
                                                                        : std::string_view::npos;
        if (object_end == std::string_view::npos) return package_directory_;
        const std::vector<Place> places = held_in({std::string(path.substr(0, object_end))}, EntryKind::Directory);
        for (const Place& place : places) {
            if (place.directory == package_directory_) return package_directory_;
        }
        return places.empty() ? package_directory_ : places.front().directory;
    }

    // The target's file of any package directory that has the same path as `document_path` below some
    // folder other than main/default, from one listing of the target per deploy.
    std::expected<std::optional<std::string>, GitError> outside_main_default(const std::string& document_path) {
        if (!outside_listed_) {
            std::vector<std::string> args{"ls-files", "--cached", "--others", "--exclude-standard", "-z", "--"};
            args.insert(args.end(), prefixes_.begin(), prefixes_.end());
            auto output = gateway_.execute(target_, args);
            if (!output) return std::unexpected(GitError::from_gateway(output.error()));
            if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository_, target_));
            for (std::string& path : nul_pieces(output->stdout_text)) {
                // One package directory may lie inside another: main/default of either is inside.
                const bool inside = std::ranges::any_of(prefixes_, [&](const std::string& directory) {
                    return path.starts_with(join(directory, kMainDefaultFolder));
                });
                const bool below = std::ranges::any_of(
                    prefixes_, [&](const std::string& directory) { return path.starts_with(directory + "/"); });
                if (inside || !below) continue;
                const std::size_t slash = path.rfind('/');
                outside_by_file_name_.emplace(path.substr(slash + 1), std::move(path));
            }
            outside_listed_ = true;
        }
        const std::size_t slash = document_path.rfind('/');
        const std::string file_name = slash == std::string::npos ? document_path : document_path.substr(slash + 1);
        const std::string suffix = "/" + document_path;
        const auto [begin, end] = outside_by_file_name_.equal_range(file_name);
        for (auto it = begin; it != end; ++it) {
            if (it->second.ends_with(suffix)) return it->second;
        }
        return std::nullopt;
    }

    // The tracked files of the bundle's folder below `prefix` that the new bundle lacks go.
    std::expected<void, GitError> plan_stale_files(const std::string& bundle_path, const std::set<std::string>& expected,
                                                   const std::string& prefix) {
        auto output =
            gateway_.execute(target_, {"ls-files", "--cached", "-z", "--", join(prefix, bundle_path)});
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        if (output->exit_code != 0) return std::unexpected(command_failed(*output, repository_, target_));
        const std::vector<std::string> pieces = nul_pieces(output->stdout_text);
        const std::set<std::string> tracked(pieces.begin(), pieces.end());
        // Only a real folder is walked: a link or a file in its place removes nothing.
        const std::string bundle_directory = join(prefix, bundle_path);
        auto kind = platform_fs::below::entry_kind(target_, bundle_directory);
        if (!kind || *kind != EntryKind::Directory) return {};
        std::vector<std::string> stack{bundle_directory};
        while (!stack.empty()) {
            const std::string folder = std::move(stack.back());
            stack.pop_back();
            auto entries = folder_entries(target_, folder);
            if (!entries) return std::unexpected(GitError::file_system(kReadBundleStep, entries.error()));
            for (const auto& [entry_name, entry_kind] : *entries) {
                const std::string path = join(folder, entry_name);
                if (entry_kind == EntryKind::Link) continue;
                if (entry_kind == EntryKind::Directory) {
                    stack.push_back(path);
                    continue;
                }
                const std::string relative_name =
                    text::decode_lossy(std::string_view(path).substr(bundle_directory.size() + 1));
                const std::string candidate = join(bundle_path, relative_name);
                if (expected.contains(candidate)) continue;
                const std::string staged = join(prefix, candidate);
                if (!tracked.contains(staged)) continue;
                plan_.staged.insert(staged);
                plan_.actions.emplace_back(RemoveFile{path});
            }
        }
        return {};
    }

    std::expected<void, GitError> collect_container(const domain::ComponentDifference& row,
                                                    const ContentFormat::ContainerDocument& container) {
        const std::string& name = row.source.key.name;
        auto document_path = ContentFormat{container}.decomposed_path(name);
        if (!document_path || !*document_path) return std::unexpected(GitError::undeliverable_component(name));
        const std::string path = **document_path;
        if (!metadata_types::is_safe_relative_path_for(path, false)) return std::unexpected(GitError::unsafe_path_at(path));
        if (!documents_.split) return std::unexpected(GitError::command_failed(std::string(kSourceUnparsableSentence)));
        auto children = documents_.split(row.source.document, row.source.source_path.native());
        if (!children) return std::unexpected(GitError::command_failed(std::string(kSourceUnparsableSentence)));
        const std::size_t dot = name.find('.');
        const std::string_view child_name = dot == std::string::npos ? std::string_view(name)
                                                                     : std::string_view(name).substr(dot + 1);
        const auto found = std::ranges::find_if(*children, [&](const git::ContainerChild& child) {
            return child.element == container.child_element && child.full_name == child_name;
        });
        if (found == children->end()) return std::unexpected(GitError::command_failed(std::string(kNoMatchingElementSentence)));
        auto [entry, inserted] = containers_.try_emplace(path);
        if (inserted) entry->second.container_type = std::string(container.container_type);
        entry->second.children.push_back({std::string(container.child_element), found->full_name, found->xml});
        entry->second.components.emplace_back(row.source.key, row.change);
        return {};
    }

    // The document's place: where a package directory already holds it as a regular file, else the
    // deploy's own package directory. The bool says whether it was found.
    std::pair<std::string, bool> resolve_shared_destination(std::string_view document_path) const {
        for (const std::string& directory : prefixes_) {
            const std::string candidate = join(join(directory, git::kMainDefault), document_path);
            auto kind = file_system_.entry_kind(target_, candidate);
            if (kind && *kind == EntryKind::Regular) return {candidate, true};
        }
        return {join(package_prefix(), document_path), false};
    }

    // Each container document the rows change. Where several package directories keep the document,
    // each member goes into the one whose document holds it (a new member into the first), and a member
    // that two of them hold fails its own row: never a second copy of a member.
    std::expected<void, GitError> plan_containers() {
        for (auto& [document_path, write] : containers_) {
            const std::vector<Place> kept = held_in({document_path}, EntryKind::Regular);
            if (kept.size() < 2) {
                const std::string destination =
                    kept.empty() ? join(package_prefix(), document_path) : kept.front().path;
                if (auto planned = plan_container_write(document_path, destination, write); !planned) return planned;
                continue;
            }
            std::vector<std::set<std::pair<std::string, std::string>>> held;
            for (const Place& place : kept) {
                auto text = existing_container(place.path);
                if (!text) return std::unexpected(text.error());
                auto children = documents_.parse ? documents_.parse(*text, document_path, write.container_type)
                                                 : std::unexpected(std::string());
                if (!children) return std::unexpected(target_unparsable(document_path));
                auto& members = held.emplace_back();
                for (const git::ContainerChild& child : *children) members.emplace(child.element, child.full_name);
            }
            std::map<std::size_t, ContainerWrite> by_place;
            for (std::size_t i = 0; i < write.children.size(); ++i) {
                const git::IncomingContainerChild& child = write.children[i];
                const auto& [key, change] = write.components[i];
                std::vector<std::size_t> holders;
                for (std::size_t k = 0; k < held.size(); ++k) {
                    if (held[k].contains({child.element, child.full_name})) holders.push_back(k);
                }
                if (holders.size() > 1) {
                    plan_.results.push_back(domain::ComponentDeploymentResult{
                        key,
                        fmt::format(fmt::runtime(kKeptTwiceSentence), key.metadata_type.wire_id(),
                                    diagnostics::sanitize::replace_control_characters(key.name),
                                    diagnostics::sanitize::replace_control_characters(branch_),
                                    kept[holders[0]].path, kept[holders[1]].path),
                        change, domain::ComponentDeploymentStatus::Failed});
                    continue;
                }
                ContainerWrite& part = by_place[holders.empty() ? 0 : holders.front()];
                part.container_type = write.container_type;
                part.children.push_back(child);
                part.components.emplace_back(key, change);
            }
            for (auto& [k, part] : by_place) {
                if (auto planned = plan_container_write(document_path, kept[k].path, part); !planned) return planned;
            }
        }
        return {};
    }

    // The text of a container document the target holds, which must be UTF-8.
    std::expected<std::string, GitError> existing_container(const std::string& destination) const {
        auto existing = platform_fs::below::read_file(target_, destination);
        if (!existing) return std::unexpected(GitError::file_system(kReadFileStep, existing.error()));
        if (!text::is_valid_utf8(*existing)) {
            return std::unexpected(
                GitError::file_system(kReadFileStep, std::make_error_code(std::errc::invalid_argument)));
        }
        return std::move(*existing);
    }

    static GitError target_unparsable(std::string_view document_path) {
        const std::size_t slash = document_path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? document_path : document_path.substr(slash + 1);
        return GitError::command_failed(fmt::format(fmt::runtime(kTargetUnparsableSentence), last));
    }

    // The document at `destination` with the write's members merged in (rendered anew where the target
    // has none), and a succeeded result for each of its rows.
    std::expected<void, GitError> plan_container_write(std::string_view document_path, const std::string& destination,
                                                       ContainerWrite& write) {
        std::ranges::stable_sort(write.children, [](const auto& a, const auto& b) {
            return std::tie(a.element, a.full_name) < std::tie(b.element, b.full_name);
        });
        auto kind = file_system_.entry_kind(target_, destination);
        if (!kind) {
            if (kind.error() == std::errc::not_a_directory) {
                return std::unexpected(GitError::unsafe_path_at(destination));
            }
            return std::unexpected(GitError::file_system(kCheckFileStep, kind.error()));
        }
        std::string text;
        if (*kind == EntryKind::Missing) {
            std::vector<std::string> xml;
            for (const auto& child : write.children) xml.push_back(child.xml);
            text = documents_.render ? documents_.render(write.container_type, xml) : std::string();
        } else if (*kind == EntryKind::Regular) {
            auto existing = existing_container(destination);
            if (!existing) return std::unexpected(existing.error());
            auto merged =
                documents_.merge ? documents_.merge(*existing, write.container_type, write.children, destination)
                                 : std::expected<std::string, std::string>(std::unexpected(std::string()));
            if (!merged) return std::unexpected(target_unparsable(document_path));
            text = std::move(*merged);
        } else {
            return std::unexpected(not_a_regular_file_refusal(destination));
        }
        if (auto added = add_write(destination, std::move(text)); !added) return std::unexpected(added.error());
        for (const auto& [key, change] : write.components) plan_.results.push_back(succeeded(key, change));
        return {};
    }

    std::expected<void, GitError> plan_permissions(const FlsDocuments& fls_documents) {
        for (const auto& [id, text] : fls_documents) {
            const auto relative = git::fls::container_relative_path(id.first, id.second);
            if (!relative) return std::unexpected(GitError::undeliverable_component(id.second));
            const auto [destination, found] = resolve_shared_destination(*relative);
            if (id.first == domain::FlsContainerKind::Profile && !found) continue;
            if (auto added = add_write(destination, text); !added) return std::unexpected(added.error());
        }
        return {};
    }

    const git::GitGateway& gateway_;
    const git::ContainerDocuments& documents_;
    const DeployFileSystem& file_system_;
    const std::filesystem::path& repository_;
    const std::filesystem::path& target_;
    std::string_view branch_;
    std::map<std::string, std::set<std::string>>& folder_cache_;
    std::string package_directory_;
    std::vector<std::string> prefixes_;
    std::map<std::string, ContainerWrite> containers_;
    // Files of the package directory outside main/default by file name; listed on first use.
    bool outside_listed_ = false;
    std::multimap<std::string, std::string> outside_by_file_name_;
    Plan plan_;
};

// The changed paths of "status --porcelain=v1 -z" (both names of a rename or copy).
std::set<std::string> changed_paths(std::string_view output) {
    std::set<std::string> changed;
    std::vector<std::string_view> pieces;
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        pieces.push_back(output.substr(0, end));
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view entry = pieces[i];
        if (entry.size() < 4) continue;
        changed.emplace(entry.substr(3));
        if ((entry[0] == 'R' || entry[0] == 'C') && i + 1 < pieces.size()) changed.emplace(pieces[++i]);
    }
    return changed;
}

// A path as git prints it on a line of its own: between double quotes, with C escapes and octal bytes,
// when it holds a byte that git quotes.
std::string unquoted_path(std::string_view line) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::string(line);
    line = line.substr(1, line.size() - 2);
    std::string path;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            path += line[i];
            continue;
        }
        const char escaped = line[++i];
        switch (escaped) {
            case 'a': path += '\a'; break;
            case 'b': path += '\b'; break;
            case 't': path += '\t'; break;
            case 'n': path += '\n'; break;
            case 'v': path += '\v'; break;
            case 'f': path += '\f'; break;
            case 'r': path += '\r'; break;
            default:
                if (escaped >= '0' && escaped <= '3' && i + 2 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '7' &&
                    line[i + 2] >= '0' && line[i + 2] <= '7') {
                    path += static_cast<char>(((escaped - '0') << 6) | ((line[i + 1] - '0') << 3) | (line[i + 2] - '0'));
                    i += 2;
                } else {
                    path += escaped;
                }
        }
    }
    return path;
}

// A commit made but not confirmed afterwards: the failure names the branch that keeps it.
GitError unconfirmed_commit(std::string_view branch, const std::optional<std::string>& commit, const GitError& reason) {
    std::string text = reason.message();
    if (text.empty()) text = "git gave no reason";
    if (!text.ends_with('.')) text += '.';
    const std::string shown = diagnostics::sanitize::replace_control_characters(branch);
    return GitError::command_failed(fmt::format(fmt::runtime(kUnconfirmedCommitSentence), shown,
                                                commit ? fmt::format(" as {}", *commit) : std::string(), text, shown));
}

// Runs git with the fixed leading arguments and the paths, as many commands as the argument budget
// needs, so that no command line passes the system's limit; `each` sees every command's output.
std::expected<void, GitError> run_in_batches(const git::GitGateway& gateway, const std::filesystem::path& repository,
                                             const std::filesystem::path& target,
                                             const std::vector<std::string>& leading,
                                             const std::vector<std::string>& paths, std::size_t budget,
                                             const std::function<void(const git::GitCommandOutput&)>& each = {},
                                             std::int32_t also_success = 0) {
    for (std::size_t begin = 0; begin < paths.size();) {
        std::vector<std::string> args = leading;
        std::size_t bytes = 0;
        std::size_t end = begin;
        while (end < paths.size() && (end == begin || bytes + paths[end].size() + 1 <= budget)) {
            bytes += paths[end].size() + 1;
            args.push_back(paths[end++]);
        }
        auto output = gateway.execute(target, args);
        if (!output) return std::unexpected(GitError::from_gateway(output.error()));
        if (output->exit_code != 0 && output->exit_code != also_success) {
            return std::unexpected(command_failed(*output, repository, target));
        }
        if (each) each(*output);
        begin = end;
    }
    return {};
}

// The destinations that changed on the target's branch since the compare read it: none when the
// target's HEAD is still the commit read; else those that "diff-tree" lists between the two commits,
// or, when one side has no commit, every destination the other side's tree holds.
std::expected<std::vector<std::string>, GitError> changed_since_compare(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::filesystem::path& target,
    const std::optional<std::string>& compared, const std::vector<std::string>& destinations, std::size_t budget) {
    auto head = git::gateway::resolve_commit(gateway, target, kHeadName);
    if (!head) return std::unexpected(GitError::from_gateway(head.error()));
    const std::optional<std::string>& now = *head;
    if (now == compared) return std::vector<std::string>{};
    std::vector<std::string> leading;
    if (compared && now) {
        leading = {"diff-tree", "-r", "--name-only", "-z", "--no-renames", *compared, *now, "--"};
    } else {
        leading = {"ls-tree", "-r", "--name-only", "-z", now ? *now : *compared, "--"};
    }
    std::set<std::string> changed;
    auto listed = run_in_batches(gateway, repository, target, leading, destinations, budget,
                                 [&](const git::GitCommandOutput& output) {
                                     for (std::string& path : nul_pieces(output.stdout_text)) changed.insert(std::move(path));
                                 });
    if (!listed) return std::unexpected(listed.error());
    return std::vector<std::string>(changed.begin(), changed.end());
}

// What the user's working tree held at each path a deploy changes there, taken just before the change,
// so that a deploy failing before its commit leaves the files and the index as it found them.
class WorkingTreeSnapshot {
public:
    WorkingTreeSnapshot(const git::GitGateway& gateway, const std::filesystem::path& target, std::size_t budget)
        : gateway_(gateway), target_(target), budget_(budget) {}

    // Records the file (its content, or that it is missing, and the folders on its way that are missing).
    void record(std::string_view relative) {
        Entry entry{std::string(relative), std::nullopt, {}};
        if (auto content = platform_fs::below::read_file(target_, relative)) entry.content = std::move(*content);
        if (!entry.content) {
            std::size_t slash = relative.find('/');
            bool missing = false;
            while (slash != std::string_view::npos) {
                const std::string folder(relative.substr(0, slash));
                if (!missing) {
                    auto kind = platform_fs::below::entry_kind(target_, folder);
                    missing = kind && *kind == EntryKind::Missing;
                }
                if (missing) entry.created_folders.push_back(folder);
                slash = relative.find('/', slash + 1);
            }
        }
        entries_.push_back(std::move(entry));
    }

    // Puts every recorded file back, removes the folders the deploy made, and gives the paths' index
    // entries back their committed state (the dirty check made sure they had it). Best effort: a
    // failed step does not stop the others.
    void restore(const std::vector<std::string>& staged) const {
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (entry->content) {
                (void)platform_fs::below::write_file(target_, entry->path, *entry->content,
                                                     platform_fs::below::WriteMode::Replace);
            } else {
                (void)platform_fs::below::remove_file(target_, entry->path);
            }
            for (auto folder = entry->created_folders.rbegin(); folder != entry->created_folders.rend(); ++folder) {
                std::error_code ignored;
                std::filesystem::remove(target_ / *folder, ignored);
            }
        }
        auto head = gateway_.execute(target_, {"rev-parse", "--verify", "--quiet", "HEAD"});
        if (!head) return;
        const std::vector<std::string> leading =
            head->exit_code == 0 ? std::vector<std::string>{"reset", "--quiet", "--"}
                                 : std::vector<std::string>{"rm", "--cached", "--quiet", "--ignore-unmatch", "--"};
        (void)run_in_batches(gateway_, target_, target_, leading, staged, budget_);
    }

private:
    struct Entry {
        std::string path;
        std::optional<std::string> content;
        // Outermost first.
        std::vector<std::string> created_folders;
    };

    const git::GitGateway& gateway_;
    const std::filesystem::path& target_;
    std::size_t budget_;
    std::vector<Entry> entries_;
};

}  // namespace

GitDeployOrchestrator::GitDeployOrchestrator(const git::GitGateway& gateway, std::filesystem::path base_directory,
                                             const git::ContainerDocuments& documents, std::size_t argument_budget,
                                             std::shared_ptr<const DeployFileSystem> file_system)
    : gateway_(gateway),
      base_directory_(std::move(base_directory)),
      documents_(documents),
      argument_budget_(std::max<std::size_t>(argument_budget, 1)),
      file_system_(std::move(file_system)) {}

std::expected<bool, GitError> GitDeployOrchestrator::local_branch_exists(const std::filesystem::path& repository,
                                                                         std::string_view name) const {
    auto output = gateway_.execute(repository, {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", name)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    return output->exit_code == 0;
}

std::expected<GitDeploySummary, GitError> GitDeployOrchestrator::write_and_commit(
    const std::filesystem::path& repository, const std::filesystem::path& target,
    const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents,
    std::string_view source_label, const BranchWrite& write, bool& committed) const {
    const bool guard_uncommitted = write.in_place;
    std::map<std::string, std::set<std::string>> folder_cache;
    Planner planner(gateway_, documents_, *file_system_, repository, target, write.branch, folder_cache);
    auto plan = planner.plan(rows, fls_documents);
    if (!plan) return std::unexpected(plan.error());
    if (plan->staged.empty()) return std::unexpected(GitError::command_failed(std::string(kNothingToCommitSentence)));

    if (write.compared) {
        // The project file decided where every component goes, so its change counts too.
        std::set<std::string> destinations = plan->staged;
        destinations.emplace(kProjectFile);
        auto changed = changed_since_compare(gateway_, repository, target, write.compared->commit,
                                             std::vector<std::string>(destinations.begin(), destinations.end()),
                                             argument_budget_);
        if (!changed) return std::unexpected(changed.error());
        if (!changed->empty()) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kChangedSinceCompareSentence),
                            diagnostics::sanitize::replace_control_characters(write.compared_name),
                            diagnostics::sanitize::refused_directory_list(*changed))));
        }
    }

    // git would refuse to add a new destination that it ignores, and would never track an existing
    // ignored file again: both are refused before anything is written. A path starting "./" is never
    // read as pathspec magic.
    std::vector<std::string> probes;
    for (const std::string& path : plan->staged) probes.push_back(fmt::format("./{}", path));
    std::set<std::string> ignored;
    auto checked = run_in_batches(gateway_, repository, target, {"check-ignore", "--"}, probes, argument_budget_,
                                  [&](const git::GitCommandOutput& output) {
                                      std::string_view lines = output.stdout_text;
                                      while (!lines.empty()) {
                                          const std::size_t end = lines.find('\n');
                                          std::string path = unquoted_path(lines.substr(0, end));
                                          lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
                                          if (path.starts_with("./")) path.erase(0, 2);
                                          if (!path.empty()) ignored.insert(std::move(path));
                                      }
                                  },
                                  kCheckIgnoreNoneIgnored);
    if (!checked) return std::unexpected(checked.error());
    if (!ignored.empty()) {
        const std::string& first = *ignored.begin();
        auto kind = file_system_->entry_kind(target, first);
        const bool existing = kind && *kind != EntryKind::Missing;
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(existing ? kIgnoredDestinationSentence : kIgnoredNewDestinationSentence),
                        diagnostics::sanitize::replace_control_characters(first), endpoint::repo_directory_name(repository))));
    }

    if (guard_uncommitted) {
        // The folders every destination lies in (the project file stands alone), each once.
        std::set<std::string> pathspecs{std::string(kProjectFile)};
        for (const std::string& path : plan->staged) {
            const std::size_t cut = path.find("/main/default/");
            pathspecs.insert(cut == std::string::npos ? path : path.substr(0, cut + std::string_view("/main/default").size()));
        }
        std::vector<std::string> args{"status", "--porcelain=v1", "-z", "--untracked-files=all", "--"};
        args.insert(args.end(), pathspecs.begin(), pathspecs.end());
        auto status = gateway_.execute(target, args);
        if (!status) return std::unexpected(GitError::from_gateway(status.error()));
        if (status->exit_code != 0) return std::unexpected(command_failed(*status, repository, target));
        std::vector<std::string> dirty;
        for (const std::string& path : changed_paths(status->stdout_text)) {
            if (plan->staged.contains(path)) dirty.push_back(path);
        }
        if (!dirty.empty()) {
            return std::unexpected(GitError::command_failed(
                fmt::format(fmt::runtime(kDirtyDestinationsSentence), diagnostics::sanitize::refused_directory_list(dirty))));
        }
    }

    const std::vector<std::string> staged(plan->staged.begin(), plan->staged.end());
    // In the user's own working tree every change is recorded first, so a failure before the commit can
    // be undone; a temporary worktree is removed whole instead. The undo runs even after a cancel.
    const git::GitGateway cleanup_gateway = gateway_.without_token();
    std::optional<WorkingTreeSnapshot> snapshot;
    if (guard_uncommitted) snapshot.emplace(cleanup_gateway, target, argument_budget_);
    const auto undone = [&](GitError error) -> std::unexpected<GitError> {
        if (snapshot) snapshot->restore(staged);
        return std::unexpected(std::move(error));
    };
    for (Action& action : plan->actions) {
        if (auto* write = std::get_if<WriteFile>(&action)) {
            if (snapshot) snapshot->record(write->path);
            if (auto written = write_regular_file(*file_system_, target, write->path, write->content, folder_cache);
                !written) {
                return undone(written.error());
            }
        } else {
            const auto& removal = std::get<RemoveFile>(action);
            if (snapshot) snapshot->record(removal.path);
            if (std::error_code error = platform_fs::below::remove_file(target, removal.path)) {
                return undone(GitError::file_system(kRemoveStaleStep, error));
            }
        }
    }

    std::size_t total_bytes = 0;
    for (const std::string& path : staged) total_bytes += path.size() + 1;
    if (auto added = run_in_batches(gateway_, repository, target, {"add", "--"}, staged, argument_budget_); !added) {
        return undone(added.error());
    }

    const auto written = std::ranges::count_if(plan->results, [](const domain::ComponentDeploymentResult& result) {
        return result.status == domain::ComponentDeploymentStatus::Succeeded;
    });
    const std::string message = fmt::format(fmt::runtime(kCommitMessage), written, source_label);
    std::vector<std::string> commit_args{"commit", "--no-gpg-sign", "-m", message};
    std::optional<platform_fs::files::PrivateTempDir> pathspec_dir;
    if (total_bytes <= argument_budget_) {
        commit_args.emplace_back("--");
        commit_args.insert(commit_args.end(), staged.begin(), staged.end());
    } else {
        auto created = platform_fs::files::PrivateTempDir::create("quillary-pathspec-");
        if (!created) return undone(GitError::file_system(kPathspecFileStep, created.error()));
        pathspec_dir = std::move(*created);
        std::string content;
        for (const std::string& path : staged) {
            content += path;
            content += '\0';
        }
        const std::filesystem::path file = pathspec_dir->path() / kPathspecFileName;
        if (std::error_code error = platform_fs::files::write_new_private_file(file, content)) {
            return undone(GitError::file_system(kPathspecFileStep, error));
        }
        commit_args.push_back(fmt::format("--pathspec-from-file={}", text::decode_lossy(file.native())));
        commit_args.emplace_back("--pathspec-file-nul");
    }
    auto commit = gateway_.execute(target, commit_args);
    if (pathspec_dir) (void)pathspec_dir->remove();
    if (!commit) return undone(GitError::from_gateway(commit.error()));
    if (commit->exit_code != 0) return undone(command_failed(*commit, repository, target));
    committed = true;

    // The commit exists from here on: whatever follows, nothing undoes it.
    auto head = cleanup_gateway.execute(target, {"rev-parse", "HEAD"});
    if (!head) return std::unexpected(unconfirmed_commit(write.branch, std::nullopt, GitError::from_gateway(head.error())));
    if (head->exit_code != 0) {
        return std::unexpected(unconfirmed_commit(write.branch, std::nullopt, command_failed(*head, repository, target)));
    }
    return GitDeploySummary{std::string(text::trim(head->stdout_text)), std::move(plan->results)};
}

namespace {

// The folder of the worktree (other than `own`) that has the local branch checked out, from "worktree
// list --porcelain", its entries ended by `separator` (NUL with -z, else a line feed).
std::optional<std::string> checked_out_elsewhere(std::string_view listing, std::string_view branch_ref,
                                                 const std::filesystem::path& own, char separator) {
    std::string worktree;
    while (!listing.empty()) {
        const std::size_t end = listing.find(separator);
        const std::string_view line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        if (line.starts_with("worktree ")) {
            worktree = std::string(line.substr(9));
        } else if (line.starts_with("branch ") && line.substr(7) == branch_ref) {
            std::error_code error;
            if (!std::filesystem::equivalent(worktree, own, error)) return worktree;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<GitDeploySummary, GitError> GitDeployOrchestrator::deploy_with_fls(
    const std::filesystem::path& repository, const endpoint::GitBranchRef& branch,
    const std::vector<domain::ComponentDifference>& rows, const FlsDocuments& fls_documents,
    std::string_view source_label, const domain::CancellationToken& token,
    const std::optional<ComparedTarget>& compared) const {
    const git::GitRepoInspector inspector(gateway_);
    if (auto required = inspector.require_repository(repository); !required) return std::unexpected(required.error());
    auto bare = inspector.is_bare(repository);
    if (!bare) return std::unexpected(bare.error());
    if (*bare) return std::unexpected(GitError::command_failed(std::string(kBareSentence)));
    const std::string local_name(branch.local_name());
    // Every name reaches git as an argument: the rule refuses options and revision syntax before git runs.
    const auto refused = [](std::string_view sentence) { return std::unexpected(GitError::command_failed(std::string(sentence))); };
    if (!git::branch_name::is_branch_name(local_name)) {
        return refused(branch.create ? git::kInvalidNewBranchSentence : git::kInvalidBranchSentence);
    }
    if (!branch.create && !git::branch_name::is_branch_name(branch.name)) return refused(git::kInvalidBranchSentence);
    if (branch.create && branch.base && !git::branch_name::is_branch_name(*branch.base)) {
        return refused(git::kInvalidBaseSentence);
    }
    if (branch.create) {
        if (auto valid = inspector.verify_branch(repository, local_name, git::BranchRole::New); !valid) {
            return std::unexpected(valid.error());
        }
    }
    // From here on the branch is written: a cancel can no longer stop the deploy half-way.
    if (!token.begin_target_change(domain::TargetChange::Unstoppable)) {
        return std::unexpected(GitError::command_failed(std::string(kCancelledSentence)));
    }

    auto identity = gateway_.execute(repository, {"var", "GIT_AUTHOR_IDENT"});
    if (!identity) return std::unexpected(GitError::from_gateway(identity.error()));
    if (identity->exit_code != 0) {
        return std::unexpected(GitError::command_failed(
            fmt::format(fmt::runtime(kNoAuthorIdentitySentence), endpoint::repo_directory_name(repository))));
    }

    // A move of a new branch's base is named by the base; the base of none is HEAD.
    const std::string compared_name =
        branch.create ? branch.base.value_or(std::string(kHeadName)) : local_name;
    const auto written = [&](bool in_place) { return BranchWrite{local_name, in_place, compared, compared_name}; };

    auto head = gateway_.execute(repository, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (!head) return std::unexpected(GitError::from_gateway(head.error()));
    const std::filesystem::path scrub[] = {repository};
    const std::string branch_ref = fmt::format("refs/heads/{}", local_name);
    // The commit must have landed on the branch: a commit that no branch holds is not a deploy.
    const auto on_branch = [&](std::expected<GitDeploySummary, GitError> summary) -> std::expected<GitDeploySummary, GitError> {
        if (!summary) return summary;
        auto tip = gateway_.without_token().execute(repository, {"rev-parse", "--verify", "--quiet", branch_ref});
        if (!tip) return std::unexpected(unconfirmed_commit(local_name, summary->commit, GitError::from_gateway(tip.error())));
        // With --verify --quiet, exit code 1 says the branch is gone; anything else is git failing.
        if (tip->exit_code != 0 && tip->exit_code != kRefMissingExitCode) {
            return std::unexpected(
                unconfirmed_commit(local_name, summary->commit, GitError::command_failed(tip->diagnostic_for(scrub))));
        }
        if (tip->exit_code != 0 || text::trim(tip->stdout_text) != summary->commit) {
            return std::unexpected(GitError::command_failed(fmt::format(fmt::runtime(kCommitNotOnBranchSentence),
                                                                        summary->commit,
                                                                        diagnostics::sanitize::replace_control_characters(local_name),
                                                                        summary->commit)));
        }
        return summary;
    };

    if (head->exit_code != 0) {
        // A refused or failed first commit must leave HEAD where it pointed before.
        auto previous = gateway_.execute(repository, {"symbolic-ref", "--quiet", "HEAD"});
        if (!previous) return std::unexpected(GitError::from_gateway(previous.error()));
        const std::string previous_ref(previous->exit_code == 0 ? text::trim(previous->stdout_text) : std::string_view());
        auto pointed = gateway_.execute(repository, {"symbolic-ref", "HEAD", branch_ref});
        if (!pointed) return std::unexpected(GitError::from_gateway(pointed.error()));
        if (pointed->exit_code != 0) return std::unexpected(GitError::command_failed(pointed->diagnostic_for(scrub)));
        bool committed = false;
        auto summary =
            on_branch(write_and_commit(repository, repository, rows, fls_documents, source_label, written(true), committed));
        if (!summary && !committed && previous_ref.starts_with("refs/heads/") && previous_ref != branch_ref) {
            (void)gateway_.without_token().execute(repository, {"symbolic-ref", "HEAD", previous_ref});
        }
        return summary;
    }

    // Where the commit starts and whether a local branch is made for it.
    std::string start_point;
    bool local_exists = false;
    if (branch.create) {
        auto exists = local_branch_exists(repository, local_name);
        if (!exists) return std::unexpected(exists.error());
        local_exists = *exists;
        start_point = "HEAD";
        if (branch.base) {
            auto base = inspector.verify_branch(repository, *branch.base, git::BranchRole::Base);
            if (!base) return std::unexpected(base.error());
            start_point = std::move(*base);
        }
    } else {
        auto found = inspector.verify_branch(repository, branch.name,
                                             branch.remote ? git::BranchRole::Remote : git::BranchRole::Local);
        if (!found) return std::unexpected(found.error());
        start_point = std::move(*found);
        auto exists = local_branch_exists(repository, local_name);
        if (!exists) return std::unexpected(exists.error());
        local_exists = *exists;
    }

    if (!branch.create && local_exists) {
        // The repository says which branch is checked out now; the request's flag may be stale.
        auto current = inspector.current_branch(repository);
        if (!current) return std::unexpected(current.error());
        if (*current == local_name) {
            bool committed = false;
            return on_branch(
                write_and_commit(repository, repository, rows, fls_documents, source_label, written(true), committed));
        }
        auto worktrees = gateway_.execute(repository, {"worktree", "list", "--porcelain", "-z"});
        if (!worktrees) return std::unexpected(GitError::from_gateway(worktrees.error()));
        char separator = '\0';
        if (worktrees->exit_code != 0) {
            // git before 2.36 refuses -z here; its line form says the same.
            worktrees = gateway_.execute(repository, {"worktree", "list", "--porcelain"});
            if (!worktrees) return std::unexpected(GitError::from_gateway(worktrees.error()));
            separator = '\n';
        }
        if (worktrees->exit_code == 0) {
            if (auto elsewhere = checked_out_elsewhere(worktrees->stdout_text, branch_ref, repository, separator)) {
                return std::unexpected(GitError::command_failed(
                    fmt::format(fmt::runtime(kCheckedOutElsewhereSentence), diagnostics::sanitize::replace_control_characters(local_name),
                                diagnostics::sanitize::replace_control_characters(*elsewhere))));
            }
        }
    }

    const std::filesystem::path directory =
        base_directory_ / fmt::format("{}-{}-{}", kWorktreeNamePrefix, ::getpid(), worktree_seq.fetch_add(1));
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    std::error_code created_error;
    std::filesystem::create_directories(directory.parent_path(), created_error);
    if (created_error) return std::unexpected(GitError::file_system(kCreateWorktreeStep, created_error));

    const std::string directory_text = text::decode_lossy(directory.native());
    std::vector<std::string> args;
    std::optional<std::string> created_branch;
    if (local_exists && !branch.create) {
        args = {"worktree", "add", directory_text, local_name};
    } else {
        // A new branch, or the local branch of a remote-tracking one: both are this deploy's own.
        args = {"worktree", "add", "-b", local_name, directory_text, start_point};
        if (!local_exists) created_branch = local_name;
    }
    // Runs even after a cancel: nothing of the deploy may stay behind.
    const git::GitGateway cleanup = gateway_.without_token();
    const auto clean_up = [&](bool delete_created_branch) {
        (void)cleanup.execute(repository, {"worktree", "remove", "--force", directory_text});
        std::error_code removal;
        std::filesystem::remove_all(directory, removal);
        (void)cleanup.execute(repository, {"worktree", "prune"});
        if (delete_created_branch && created_branch) (void)cleanup.execute(repository, {"branch", "-D", *created_branch});
    };
    auto added = gateway_.execute(repository, args);
    if (!added) {
        clean_up(true);
        return std::unexpected(GitError::from_gateway(added.error()));
    }
    if (added->exit_code != 0) {
        // A failing hook after the checkout leaves the worktree and the new branch behind.
        clean_up(true);
        const std::filesystem::path paths[] = {repository, directory};
        return std::unexpected(GitError::command_failed(added->diagnostic_for(paths)));
    }
    bool committed = false;
    auto outcome =
        on_branch(write_and_commit(repository, directory, rows, fls_documents, source_label, written(false), committed));
    // A branch that holds the deploy's commit stays, even when the deploy failed afterwards.
    clean_up(!outcome.has_value() && !committed);
    return outcome;
}

}  // namespace ambrel::deployment::git_deploy
