#include "git/reader.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <unordered_set>

#include "diagnostics/sanitize.hpp"
#include "git/checkin_attributes.hpp"
#include "metadata_types/name_rules.hpp"
#include "platform_fs/below.hpp"
#include "text/text.hpp"

namespace ambrel::git {
namespace {

constexpr std::string_view kAllPathsSpec = ".";
// What a lossy decoding puts in place of bytes that are not UTF-8 (U+FFFD).
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kWorkingTreeLabel = "the working tree";
// The mode git gives a symbolic link.
constexpr std::string_view kLinkMode = "120000";
constexpr std::string_view kBlobType = "blob";
// The mode of a tree's entry that is a submodule (a link has kLinkMode), and what every file mode starts
// with.
constexpr std::string_view kTreeEntrySubmoduleMode = "160000";
constexpr std::string_view kTreeEntryFileModePrefix = "100";
// The mode git gives a file it holds executable.
constexpr std::string_view kExecutableMode = "100755";
using gateway::kRootTreeSuffix;
// The tag "ls-files -v" gives an index entry marked skip-worktree (a sparse checkout marks every file it
// leaves out so), and an untracked file; an entry marked assume-unchanged has a lower-case tag.
constexpr char kSkipWorktreeTag = 'S';
constexpr char kUntrackedTag = '?';
constexpr std::string_view kStageZero = "0";
constexpr std::string_view kUnusableFilterSentence =
    "{} cannot be read as git would commit it: its configuration names a filter (\"{}\") that cannot be turned off "
    "for a compare.";

std::string to_hex(std::string_view bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

bool holds_replacement(std::string_view name) { return name.find(kReplacementCharacter) != std::string_view::npos; }

// Hands `changed` each path a "status --porcelain -z" output calls changed in the working tree: "XY SP path NUL",
// a rename or copy in the index followed by its source "NUL path"; Y tells the working tree from the index.
template <typename Visit>
void for_each_status_change(std::string_view output, const Visit& changed) {
    bool source_follows = false;
    std::size_t begin = 0;
    while (begin < output.size()) {
        const std::size_t end = std::min(output.find('\0', begin), output.size());
        const std::string_view piece = output.substr(begin, end - begin);
        begin = end + 1;
        if (source_follows) {
            source_follows = false;
            continue;
        }
        if (piece.size() < 4 || piece[2] != ' ') continue;
        source_follows = piece[0] == 'R' || piece[0] == 'C';
        if (piece[1] != ' ') changed(piece.substr(3));
    }
}

// The first space-separated word of `head`, taken off it.
std::string_view take_word(std::string_view& head) {
    const std::size_t space = head.find(' ');
    const std::string_view word = head.substr(0, space);
    head.remove_prefix(space == std::string_view::npos ? head.size() : space + 1);
    return word;
}

// The NUL-separated names of a listing, each without its trailing line feeds; empty pieces dropped.
template <typename Visit>
void for_each_piece(std::string_view output, Visit&& visit) {
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        std::string_view piece = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
        if (!piece.empty()) visit(piece);
    }
}

// One entry of a tree object: its mode, its name and its raw object id.
struct TreeObjectEntry {
    std::string_view mode;
    std::string_view name;
    std::string_view id;
};

// Hands each entry of a tree object's bytes ("<mode> SP <name> NUL <raw object id>", entry after entry; an id
// of `id_bytes` bytes, 20 under SHA-1 and 32 under SHA-256) to `visit` until it returns false; false when the
// bytes end part of the way through an entry.
template <typename Visit>
bool for_each_tree_entry(std::string_view bytes, std::size_t id_bytes, Visit&& visit) {
    while (!bytes.empty()) {
        const std::size_t space = bytes.find(' ');
        const std::size_t nul = bytes.find('\0');
        if (space == std::string_view::npos || nul == std::string_view::npos || space > nul ||
            bytes.size() < nul + 1 + id_bytes) {
            return false;
        }
        const TreeObjectEntry entry{bytes.substr(0, space), bytes.substr(space + 1, nul - space - 1),
                                    bytes.substr(nul + 1, id_bytes)};
        bytes.remove_prefix(nul + 1 + id_bytes);
        if (!visit(entry)) return true;
    }
    return true;
}

bool is_at_or_below(std::string_view path, std::string_view prefix) {
    if (prefix.empty()) return true;
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

GitContentReader::GitContentReader(const GitGateway& gateway, std::filesystem::path repository,
                                   std::optional<std::string> ref, std::optional<std::string> branch)
    : gateway_(gateway),
      repository_(std::move(repository)),
      shared_repository_(std::make_shared<const std::filesystem::path>(repository_)),
      ref_(std::move(ref)),
      branch_(branch ? std::move(*branch)
              : ref_ ? *ref_
                     : std::string(kWorkingTreeLabel)) {}

GitContentReader::GitContentReader(const GitGateway& gateway, std::filesystem::path repository, std::string ref,
                                   std::string branch, std::string shown_prefix)
    : gateway_(gateway),
      repository_(std::move(repository)),
      shared_repository_(std::make_shared<const std::filesystem::path>(repository_)),
      ref_(std::move(ref)),
      branch_(std::move(branch)),
      shown_prefix_(std::move(shown_prefix)) {}

GitContentReader::~GitContentReader() = default;

std::string GitContentReader::shown(std::string_view relative) const { return shown_prefix_ + std::string(relative); }

std::string_view GitContentReader::branch_label() const noexcept { return branch_; }

std::size_t GitContentReader::names_not_utf8() const {
    std::lock_guard lock(mutex_);
    return not_utf8_.size();
}

std::expected<void, GitGatewayError> GitContentReader::objects_locked() const {
    if (objects_ && objects_->usable()) return {};
    objects_.reset();
    auto started = gateway_.start_object_reader(repository_);
    if (!started) return std::unexpected(started.error());
    objects_ = std::move(*started);
    return {};
}

bool GitContentReader::name_is_utf8_locked(std::string_view decoded) const {
    if (!holds_replacement(decoded)) return true;
    // A name may hold U+FFFD itself: it is real when the ref holds a file under exactly that name. A
    // name that cannot travel on a request line is not asked for.
    if (decoded.find_first_of("\r\n") != std::string_view::npos) return false;
    if (!objects_locked()) return false;
    auto object = objects_->read(*ref_ + ":" + std::string(decoded));
    if (!object) {
        objects_.reset();
        return false;
    }
    return object->kind == GitObject::Kind::Blob;
}

std::expected<void, GitError> GitContentReader::check_ref() const {
    if (ref_ && (ref_->empty() || ref_->front() == '-')) {
        return std::unexpected(GitError::command_failed(std::string(kHyphenRefusedSentence)));
    }
    return {};
}

bool GitContentReader::knows_ref_locked() const {
    if (!ref_) return true;
    auto known = gateway_.execute(repository_, {"rev-parse", "--verify", "--quiet", *ref_});
    return known && known->exit_code == 0;
}

bool GitContentReader::covered_locked(std::string_view prefix) const {
    if (listed_.contains(std::string_view())) return true;
    // Only an ancestor (or the prefix itself) can cover it; walk up the prefix's folders.
    std::string_view candidate = prefix;
    for (;;) {
        if (listed_.contains(candidate)) return true;
        const std::size_t slash = candidate.rfind('/');
        if (slash == std::string_view::npos) return false;
        candidate = candidate.substr(0, slash);
    }
}

bool GitContentReader::list_top_entry_locked(std::string_view name) const {
    if (!ref_ || name.empty() || name == kAllPathsSpec || name.find('/') != std::string_view::npos ||
        holds_replacement(name)) {
        return false;
    }
    // A tree entry holds the raw object id: 20 bytes under SHA-1, 32 under SHA-256.
    if (!gateway::is_object_id(*ref_) || !objects_locked()) return false;
    const std::size_t id_bytes = ref_->size() / 2;
    auto tree = objects_->read(*ref_ + std::string(kRootTreeSuffix));
    if (!tree) {
        objects_.reset();
        return false;
    }
    if (tree->kind != GitObject::Kind::Tree) return false;
    // A folder, or a mode of no kind known here, is left to ls-tree, which lists the files it holds.
    bool listed = true;
    const bool whole = for_each_tree_entry(tree->bytes, id_bytes, [&](const TreeObjectEntry& entry) {
        if (entry.name != name) return true;
        walk_.add(name, entry.mode, to_hex(entry.id));
        if (entry.mode == kLinkMode || entry.mode == kTreeEntrySubmoduleMode) {
            not_files_.emplace(name);
        } else if (entry.mode.starts_with(kTreeEntryFileModePrefix)) {
            index_.insert_or_assign(std::string(name), Entry{to_hex(entry.id)});
        } else {
            listed = false;
        }
        return false;
    });
    if (!whole || !listed) return false;
    listed_.emplace(name);
    walk_.cover(name);
    return true;
}

bool GitContentReader::holds_entries_below_locked(std::string_view path) const {
    const std::string folder = std::string(path) + '/';
    const auto below = [&folder](const std::set<std::string, std::less<>>& names) {
        const auto next = names.lower_bound(std::string_view(folder));
        return next != names.end() && next->starts_with(folder);
    };
    const auto file = index_.lower_bound(std::string_view(folder));
    return (file != index_.end() && file->first.starts_with(folder)) || below(not_files_) || below(not_utf8_);
}

std::optional<std::pair<std::string_view, platform_fs::below::EntryKind>> GitContentReader::on_the_way_locked(
    std::string_view relative) const {
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
        auto kind = tree_->entry_kind(relative.substr(0, slash));
        if (!kind) return std::nullopt;
        if (*kind == platform_fs::below::EntryKind::Directory) continue;
        return std::pair(relative.substr(0, slash), *kind);
    }
    return std::nullopt;
}

std::expected<GitCommandOutput, GitError> GitContentReader::listing_locked(std::vector<std::string> args,
                                                                           const std::vector<std::string>& prefixes,
                                                                           const GitGateway* through) const {
    for (const std::string& prefix : prefixes) args.push_back(prefix.empty() ? std::string(kAllPathsSpec) : prefix);
    auto output = (through != nullptr ? *through : gateway_).execute(repository_, args);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) {
        const std::filesystem::path paths[] = {repository_};
        return std::unexpected(GitError::command_failed(output->diagnostic_for(paths)));
    }
    return std::move(*output);
}

std::expected<void, GitError> GitContentReader::list_locked(const std::string& prefix) const {
    return list_locked(std::vector<std::string>{prefix});
}

std::expected<void, GitError> GitContentReader::list_locked(const std::vector<std::string>& all) const {
    // What lies in a submodule read already is listed through its repository.
    std::vector<std::string> prefixes;
    for (const std::string& prefix : all) {
        const Module* module = module_of_locked(prefix);
        if (module == nullptr) {
            prefixes.push_back(prefix);
            continue;
        }
        const std::string& path = module->gitlink.path;
        const std::string rest = prefix.size() > path.size() ? prefix.substr(path.size() + 1) : std::string();
        if (auto listed = list_module_locked(module->gitlink, {rest}); !listed) return listed;
        listed_.insert(prefix);
    }
    if (prefixes.empty()) return {};
    if (ref_) {
        const std::vector<std::string> args{"ls-tree", "-r", "-z", *ref_, "--"};
        auto output = listing_locked(args, prefixes);
        if (!output && says_content_not_held(output.error().message())) {
            // A clone filtered of its folders (tree:0) lacks the trees of a commit it never checked out: they are
            // fetched as git's own checkout fetches them, and the side listed again.
            auto fetched = fetch_lacking_trees_locked();
            if (!fetched) return std::unexpected(std::move(fetched.error()));
            if (*fetched) output = listing_locked(args, prefixes);
        }
        if (!output) return std::unexpected(std::move(output.error()));
        // "<mode> SP <type> SP <object id> TAB <path>": no sizes, which would have git open every object
        // of the listing; a read learns the size from git's answer.
        for_each_piece(output->stdout_text, [&](std::string_view piece) {
            const std::size_t tab = piece.find('\t');
            if (tab == std::string_view::npos) return;
            std::string_view head = piece.substr(0, tab);
            const std::string_view mode = take_word(head);
            const std::string_view type = take_word(head);
            const std::string_view id = take_word(head);
            std::string_view path = piece.substr(tab + 1);
            while (!path.empty() && path.back() == '\n') path.remove_suffix(1);
            if (path.empty() || id.empty()) return;
            walk_.add(path, mode, id);
            if (!name_is_utf8_locked(path)) {
                not_utf8_.emplace(path);
                return;
            }
            // A link is a blob whose text is the link's target; like a submodule it is no file here.
            if (mode == kLinkMode || type != kBlobType) {
                if (mode == kLinkMode) links_.emplace(path);
                if (mode == kGitlinkMode) gitlinks_.insert_or_assign(std::string(path), std::string(id));
                not_files_.emplace(path);
                return;
            }
            index_.insert_or_assign(std::string(path), Entry{std::string(id)});
            if (mode == kExecutableMode) executable_.emplace(path);
        });
    } else if (auto listed = list_working_tree_locked(prefixes); !listed) {
        return listed;
    }
    listed_.insert(prefixes.begin(), prefixes.end());
    for (const std::string& prefix : prefixes) walk_.cover(prefix);
    return {};
}

std::expected<void, GitError> GitContentReader::list_working_tree_locked(
    const std::vector<std::string>& prefixes) const {
    // First what git records and what it does not ignore, as `git status` lists them: the index's entries
    // and a walk of the folders on disk that never enters a link. Then each tracked file is judged against its
    // index entry as `git status` judges it (never "ls-files -m", which reads every tracked file the index
    // holds, whatever the pathspec, and follows a link the user made where the index records a folder):
    // "diff-files" names those whose stat data differ (reading only a racily clean one, and nothing behind
    // such a link: git calls a file there deleted), and "status" on those alone reads each as "git add" would
    // take it in. Both run with every filter driver of the configuration turned off, so that no command of the
    // repository runs; a filtered file they cannot judge so reads as modified. Where the configuration names a
    // filter that cannot be turned off, nothing is judged, and a tracked file on disk fails the listing as its
    // read would.
    auto settings = checkin_settings_locked();
    GitGateway judging(gateway_);
    if (settings) {
        for (const std::string& setting : checkin_->filters_off) judging = judging.with_setting(setting);
    }
    // "<tag> <mode> <object id> <stage>\t<path>" for an index entry (one per stage of an unmerged file), and
    // "? <path>" for an untracked file.
    auto output =
        listing_locked({"ls-files", "--cached", "--others", "--exclude-standard", "-s", "-v", "-z", "--"}, prefixes);
    if (!output) return std::unexpected(std::move(output.error()));
    struct Listed {
        char tag = kUntrackedTag;
        std::string_view mode;
        std::string_view id;
        std::string_view stage;
        bool unmerged = false;
    };
    std::map<std::string_view, Listed> listed;
    for_each_piece(output->stdout_text, [&](std::string_view piece) {
        if (piece.size() > 2 && piece[0] == kUntrackedTag && piece[1] == ' ') {
            listed.try_emplace(piece.substr(2));
            return;
        }
        const std::size_t tab = piece.find('\t');
        if (piece.size() < 2 || piece[1] != ' ' || tab == std::string_view::npos) return;
        std::string_view head = piece.substr(2, tab - 2);
        Listed entry;
        entry.tag = piece[0];
        entry.mode = take_word(head);
        entry.id = take_word(head);
        entry.stage = take_word(head);
        entry.unmerged = entry.stage != kStageZero;
        const std::string_view path = piece.substr(tab + 1);
        auto [found, inserted] = listed.try_emplace(path, entry);
        if (!inserted) found->second.unmerged = true;
    });
    // In path order the cursor walks each folder on the way once.
    platform_fs::below::FolderCursor cursor(repository_);
    std::set<std::string, std::less<>> linked_ways;
    std::vector<std::string> on_disk;
    bool tracked_on_disk = false;
    for (const auto& [path, entry] : listed) {
        if (index_.contains(path)) continue;
        const bool tracked = entry.tag != kUntrackedTag;
        if (tracked && !entry.unmerged) walk_.add(path, entry.mode, entry.id);
        // A submodule the index records: what it holds is read from its own repository.
        if (tracked && entry.mode == kGitlinkMode && !entry.unmerged && gateway::is_object_id(entry.id)) {
            gitlinks_.insert_or_assign(std::string(path), std::string(entry.id));
            continue;
        }
        const bool blob =
            tracked && entry.mode.starts_with(kTreeEntryFileModePrefix) && gateway::is_object_id(entry.id);
        auto kind = cursor.entry_kind(path);
        if (!kind && kind.error() == std::errc::not_a_directory) {
            // A link on disk where the index records a folder (the user's own, which git does not record): the
            // path lies behind it, and the link is the side's as the working tree stands.
            for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
                 slash = path.find('/', slash + 1)) {
                const std::string_view folder = path.substr(0, slash);
                auto way = cursor.entry_kind(folder);
                if (!way || *way == platform_fs::below::EntryKind::Directory) continue;
                if (*way == platform_fs::below::EntryKind::Link && linked_ways.emplace(folder).second) {
                    links_.emplace(folder);
                    walk_.add(folder, WayKind::Link);
                }
                break;
            }
            continue;
        }
        // A file in the middle of a merge is listed, so that its component is there, and never read.
        if (entry.unmerged && kind &&
            (*kind == platform_fs::below::EntryKind::Regular ||
             (*kind == platform_fs::below::EntryKind::Missing && !holds_replacement(path)))) {
            walk_.add(path, WayKind::File);
            index_.emplace(std::string(path), Entry{std::nullopt, false, true});
            continue;
        }
        if (blob && entry.mode == kExecutableMode) executable_.emplace(path);
        if (kind && *kind == platform_fs::below::EntryKind::Regular) {
            if (!tracked || entry.unmerged) walk_.add(path, WayKind::File);
            on_disk.emplace_back(path);
            tracked_on_disk = tracked_on_disk || tracked;
            index_.emplace(std::string(path), Entry{blob ? std::optional<std::string>(entry.id) : std::nullopt, true});
            continue;
        }
        if (kind && *kind == platform_fs::below::EntryKind::Link) {
            // The working tree as it stands: a link there, committed or not, is never followed.
            links_.emplace(path);
            walk_.add(path, WayKind::Link);
        }
        if (!kind || *kind != platform_fs::below::EntryKind::Missing) continue;
        // A name that decoding changed is not on disk under the decoded name.
        if (holds_replacement(path)) {
            not_utf8_.emplace(path);
            continue;
        }
        // A tracked file the working tree lacks because it is marked (a sparse checkout, a skip-worktree or
        // assume-unchanged deletion) is the branch's as the index holds it; an unmarked one is deleted.
        const bool marked = entry.tag == kSkipWorktreeTag || (entry.tag >= 'a' && entry.tag <= 'z');
        if (marked && blob && entry.stage == kStageZero)
            index_.emplace(std::string(path), Entry{std::string(entry.id)});
    }
    if (tracked_on_disk) {
        if (!settings) return std::unexpected(std::move(settings.error()));
        auto judged = modified_locked(prefixes, on_disk, judging);
        if (!judged) return std::unexpected(std::move(judged.error()));
        const std::set<std::string, std::less<>>& modified = *judged;
        // A tracked file git reports unmodified is the index's: read by its object id.
        for (const std::string& path : on_disk) {
            Entry& entry = index_.at(path);
            if (entry.id && !modified.contains(path)) entry.from_disk = false;
        }
    }
    std::erase_if(on_disk, [this](const std::string& path) { return !index_.at(path).from_disk; });
    if (on_disk.empty()) return {};
    if (auto converted = conversions_locked(on_disk); !converted) return converted;
    // What git could judge only through a filter of the file (a racily clean file right after a checkout, a
    // touched one) is asked of git as `git status` asks it.
    return judge_through_filters_locked(on_disk);
}

std::expected<std::set<std::string, std::less<>>, GitError> GitContentReader::modified_locked(
    const std::vector<std::string>& prefixes, const std::vector<std::string>& on_disk,
    const GitGateway& judging) const {
    auto stat_changed = listing_locked({"diff-files", "--name-only", "-z", "--"}, prefixes, &judging);
    if (!stat_changed) return std::unexpected(std::move(stat_changed.error()));
    std::set<std::string, std::less<>> listed_on_disk(on_disk.begin(), on_disk.end());
    std::vector<std::string> candidates;
    for_each_piece(stat_changed->stdout_text, [&](std::string_view path) {
        if (listed_on_disk.contains(path)) candidates.emplace_back(path);
    });
    std::set<std::string, std::less<>> modified(candidates.begin(), candidates.end());
    if (candidates.empty()) return modified;
    // Without the optional lock git writes nothing of the refresh that tells a changed file from a touched one.
    const GitGateway asking = judging.with_environment("GIT_OPTIONAL_LOCKS", "0");
    std::set<std::string, std::less<>> changed;
    bool decided = true;
    auto ran = gateway::execute_in_batches(
        asking, repository_, {"status", "--porcelain", "-z", "--untracked-files=no", "--ignore-submodules", "--"},
        candidates, gateway::kPathArgumentBudget, [&](GitCommandOutput& output) {
            if (output.exit_code != 0) {
                decided = false;
                return false;
            }
            for_each_status_change(output.stdout_text, [&](std::string_view path) { changed.emplace(path); });
            return true;
        });
    if (!ran) {
        if (ran.error().kind != GitGatewayError::Kind::TimedOut) {
            return std::unexpected(GitError::from_gateway(ran.error()));
        }
        decided = false;
    }
    // Undecided, each stays modified: read from disk as git add would take it in.
    if (decided) modified = std::move(changed);
    return modified;
}

std::expected<void, GitError> GitContentReader::judge_through_filters_locked(
    const std::vector<std::string>& on_disk) const {
    std::set<std::string, std::less<>> unchanged;
    std::vector<std::string> undecided;
    for (const std::string& path : on_disk) {
        const auto conversion = conversions_.find(path);
        if (index_.at(path).id && conversion != conversions_.end() && conversion->second.not_applied) {
            undecided.push_back(path);
        }
    }
    if (undecided.empty()) return {};
    unchanged.insert(undecided.begin(), undecided.end());
    // The repository's own filters run here, on these files alone, as they run in the user's `git status`,
    // which refreshes what git knows of them before it tells a change; without the optional lock git writes
    // nothing of that refresh. A git that cannot run them (a required filter that is not installed, one past
    // the time-out) decides nothing.
    const GitGateway asking = gateway_.with_environment("GIT_OPTIONAL_LOCKS", "0");
    bool decided = true;
    auto ran = gateway::execute_in_batches(
        asking, repository_, {"status", "--porcelain", "-z", "--untracked-files=no", "--ignore-submodules", "--"},
        undecided, gateway::kPathArgumentBudget, [&](GitCommandOutput& output) {
            if (output.exit_code != 0) {
                decided = false;
                return false;
            }
            for_each_status_change(output.stdout_text, [&](std::string_view path) {
                if (const auto found = unchanged.find(path); found != unchanged.end()) unchanged.erase(found);
            });
            return true;
        });
    if (!ran) {
        if (ran.error().kind != GitGatewayError::Kind::TimedOut) {
            return std::unexpected(GitError::from_gateway(ran.error()));
        }
        decided = false;
    }
    if (!decided) return {};
    for (const std::string& path : undecided) {
        Entry& entry = index_.at(path);
        if (unchanged.contains(path)) {
            entry.from_disk = false;
        } else {
            entry.changed = true;
        }
    }
    return {};
}

std::expected<void, GitError> GitContentReader::checkin_settings_locked() const {
    if (checkin_) return {};
    auto configuration = checkin::read_configuration(gateway_, repository_);
    if (!configuration) return std::unexpected(std::move(configuration.error()));
    CheckinSettings settings;
    settings.autocrlf = configuration->autocrlf;
    settings.filters = std::move(configuration->filters);
    auto filters_off = checkin::filters_off_settings(*configuration);
    if (!filters_off) {
        return std::unexpected(GitError::command_failed(fmt::format(
            fmt::runtime(kUnusableFilterSentence), diagnostics::sanitize::replace_control_characters(branch_),
            diagnostics::sanitize::replace_control_characters(filters_off.error()))));
    }
    settings.filters_off = std::move(*filters_off);
    checkin_ = std::move(settings);
    return {};
}

std::expected<void, GitError> GitContentReader::conversions_locked(const std::vector<std::string>& paths) const {
    if (auto settings = checkin_settings_locked(); !settings) return std::unexpected(settings.error());
    const std::filesystem::path scrubbed[] = {repository_};
    auto attributes = checkin::read_attributes(gateway_, repository_, paths, scrubbed);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    for (const std::string& path : paths) {
        conversions_.insert_or_assign(
            path, checkin::conversion_for((*attributes)[path], checkin_->autocrlf, checkin_->filters));
    }
    return {};
}

void GitContentReader::prefetch(std::span<const std::string> paths) const {
    if (!check_ref()) return;
    std::lock_guard lock(mutex_);
    // What an earlier read-ahead left unread (a component skipped part-way) is dropped.
    prefetched_.clear();
    std::vector<std::string_view> wanted;
    std::vector<std::string_view> ids;
    // A submodule's files are read ahead by its own reader.
    std::map<const GitContentReader*, std::vector<std::string>> in_modules;
    // A run of components may name one file many times (every component of an object folder names
    // the whole folder); it is read once.
    std::unordered_set<std::string_view> asked;
    asked.reserve(paths.size());
    for (const std::string& path : paths) {
        const auto found = index_.find(path);
        if (found == index_.end() || !found->second.id || found->second.from_disk) continue;
        if (!asked.insert(found->first).second) continue;
        if (found->second.module != nullptr) {
            in_modules[found->second.module].push_back(path.substr(found->second.module_prefix));
            continue;
        }
        wanted.push_back(found->first);
        ids.push_back(*found->second.id);
    }
    for (const auto& [module, own] : in_modules) module->prefetch(own);
    if (ids.empty() || !objects_locked()) return;
    // A file above the limit comes back without its bytes, and its own read says it is too large.
    auto objects = objects_->read_all(ids, metadata_types::kMaxComponentDocumentBytes);
    if (!objects) {
        objects_.reset();
        // A partial clone that lacks some of them fetches them all at once, as git's checkout does, and
        // the read-ahead is made again; any other failure is met again, and reported, by the next read.
        auto fetched = fetch_lacking_locked(std::string(ids.front()));
        if (!fetched || !*fetched || !objects_locked()) return;
        objects = objects_->read_all(ids, metadata_types::kMaxComponentDocumentBytes);
        if (!objects) {
            objects_.reset();
            return;
        }
    }
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        GitObject& object = (*objects)[k];
        if (object.kind == GitObject::Kind::Blob && object.size <= metadata_types::kMaxComponentDocumentBytes) {
            prefetched_.emplace(std::string(wanted[k]), std::move(object.bytes));
        }
    }
}

std::expected<void, GitError> GitContentReader::ensure_listed_all(std::span<const std::string> prefixes) const {
    if (auto checked = check_ref(); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    std::vector<std::string> missing;
    for (const std::string& prefix : prefixes) {
        std::string key = prefix == kAllPathsSpec ? std::string() : prefix;
        if (!covered_locked(key) && std::ranges::find(missing, key) == missing.end()) missing.push_back(std::move(key));
    }
    if (missing.empty()) return {};
    return list_locked(missing);
}

std::expected<void, GitError> GitContentReader::ensure_listed(std::string_view prefix) const {
    if (auto checked = check_ref(); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    std::string key(prefix);
    if (key == kAllPathsSpec) key.clear();
    if (covered_locked(key)) return {};
    return list_locked(key);
}

std::expected<std::vector<std::string>, GitError> GitContentReader::list_files(std::string_view prefix) const {
    std::vector<std::string> files;
    auto visited = visit_files(prefix, [&files](const std::string& path) { files.push_back(path); });
    if (!visited) return std::unexpected(std::move(visited.error()));
    return files;
}

std::expected<void, GitError> GitContentReader::visit_files(
    std::string_view prefix, const std::function<void(const std::string&)>& visit) const {
    if (auto checked = check_ref(); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    std::string key(prefix);
    if (key == kAllPathsSpec) key.clear();
    if (!covered_locked(key)) {
        if (auto listed = list_locked(key); !listed) return std::unexpected(listed.error());
    }
    for (auto it = index_.lower_bound(std::string_view(key)); it != index_.end(); ++it) {
        if (!it->first.starts_with(key)) break;
        if (is_at_or_below(it->first, key)) visit(it->first);
    }
    return {};
}

bool GitContentReader::is_link(std::string_view relative_path) const {
    std::lock_guard lock(mutex_);
    return links_.contains(relative_path);
}

std::vector<std::string> GitContentReader::executable_below(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (auto it = executable_.lower_bound(prefix); it != executable_.end() && it->starts_with(prefix); ++it) {
        if (prefix.empty() || it->size() == prefix.size() || (*it)[prefix.size()] == '/') found.push_back(*it);
    }
    return found;
}

std::vector<std::pair<std::string, std::string>> GitContentReader::blobs_below(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> found;
    for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix); ++it) {
        if (!prefix.empty() && it->first.size() != prefix.size() && it->first[prefix.size()] != '/') continue;
        const Entry& entry = it->second;
        if (entry.id && !entry.from_disk && !entry.unmerged && !entry.changed) found.emplace_back(it->first, *entry.id);
    }
    return found;
}

namespace {

std::vector<std::string> at_or_below(const std::set<std::string, std::less<>>& names, std::string_view prefix) {
    std::vector<std::string> found;
    for (auto it = names.lower_bound(prefix); it != names.end() && it->starts_with(prefix); ++it) {
        if (is_at_or_below(*it, prefix)) found.push_back(*it);
    }
    return found;
}

}  // namespace

std::vector<std::string> GitContentReader::links_below(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return at_or_below(links_, prefix);
}

std::vector<std::string> GitContentReader::names_not_utf8_below(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return at_or_below(not_utf8_, prefix);
}

std::expected<std::vector<std::string>, GitError> GitContentReader::file_names_in(std::string_view folder) const {
    if (auto checked = check_ref(); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    if (const auto known = folder_names_.find(folder); known != folder_names_.end()) return known->second;
    if (const Module* module = module_of_locked(folder); module != nullptr && module->reader) {
        const std::string& path = module->gitlink.path;
        return module->reader->file_names_in(folder.size() > path.size() ? folder.substr(path.size() + 1)
                                                                         : std::string_view());
    }
    const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
    std::vector<std::string> names;
    if (covered_locked(folder)) {
        for (auto it = index_.lower_bound(std::string_view(prefix));
             it != index_.end() && it->first.starts_with(prefix); ++it) {
            if (it->first.find('/', prefix.size()) == std::string::npos)
                names.push_back(it->first.substr(prefix.size()));
        }
    } else if (ref_) {
        auto read = folder_tree_names_locked(folder);
        if (!read) return std::unexpected(std::move(read.error()));
        names = std::move(*read);
    } else {
        auto entries = platform_fs::below::list_folder(repository_, folder);
        if (entries) {
            for (auto& [name, kind] : *entries) {
                if (kind == platform_fs::below::EntryKind::Regular && text::is_valid_utf8(name)) {
                    names.push_back(std::move(name));
                }
            }
        }
    }
    std::ranges::sort(names);
    folder_names_.emplace(std::string(folder), names);
    return names;
}

std::expected<std::vector<std::string>, GitError> GitContentReader::folder_tree_names_locked(
    std::string_view folder) const {
    std::vector<std::string> names;
    // The folder's tree through the object reader, which reads the files anyway: a tree entry holds the raw
    // object id, 20 bytes under SHA-1 and 32 under SHA-256, which the ref's own id tells, or any id listed.
    std::size_t id_bytes = gateway::is_object_id(*ref_) ? ref_->size() / 2 : 0;
    for (auto it = index_.begin(); id_bytes == 0 && it != index_.end(); ++it) {
        if (it->second.id && gateway::is_object_id(*it->second.id)) id_bytes = it->second.id->size() / 2;
    }
    if (id_bytes != 0 && !holds_replacement(folder) && objects_locked()) {
        auto tree =
            objects_->read(folder.empty() ? *ref_ + std::string(kRootTreeSuffix) : *ref_ + ":" + std::string(folder));
        if (tree) {
            if (tree->kind != GitObject::Kind::Tree) return names;
            for_each_tree_entry(tree->bytes, id_bytes, [&names](const TreeObjectEntry& entry) {
                if (entry.mode.starts_with(kTreeEntryFileModePrefix) && text::is_valid_utf8(entry.name)) {
                    names.emplace_back(entry.name);
                }
                return true;
            });
            return names;
        }
        objects_.reset();
    }
    // Without -r git lists the folder's own entries: "<mode> SP <type> SP <id> TAB <path>".
    std::vector<std::string> args{"ls-tree", "-z", *ref_};
    if (!folder.empty()) args.insert(args.end(), {"--", std::string(folder) + "/"});
    auto output = gateway_.execute(repository_, args);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) {
        const std::filesystem::path paths[] = {repository_};
        return std::unexpected(GitError::command_failed(output->diagnostic_for(paths)));
    }
    const std::size_t skip = folder.empty() ? 0 : folder.size() + 1;
    for_each_piece(output->stdout_text, [&](std::string_view piece) {
        const std::size_t tab = piece.find('\t');
        if (tab == std::string_view::npos || !piece.starts_with(kTreeEntryFileModePrefix)) return;
        const std::string_view path = piece.substr(tab + 1);
        if (path.size() > skip && name_is_utf8_locked(path)) names.emplace_back(path.substr(skip));
    });
    return names;
}

std::expected<std::vector<std::string>, GitError> GitContentReader::kept_spellings(std::string_view folder) const {
    if (auto checked = check_ref(); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    if (const auto known = spellings_.find(folder); known != spellings_.end()) return known->second;
    std::set<std::string> found{std::string(folder)};
    // Only a name beyond ASCII has another spelling in another normalisation form.
    const bool beyond_ascii = std::ranges::any_of(folder, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (beyond_ascii && text::is_valid_utf8(folder) && !holds_replacement(folder)) {
        std::vector<std::string_view> segments;
        for (std::size_t start = 0; start <= folder.size();) {
            const std::size_t end = std::min(folder.find('/', start), folder.size());
            segments.push_back(folder.substr(start, end - start));
            start = end + 1;
        }
        // The folders reached so far, level by level: their path and, for a ref, their tree's id (a
        // gitlink's path ends the walk: what lies below it is the submodule's).
        struct Reached {
            std::string path;
            std::string tree;
        };
        std::vector<Reached> reached{{std::string(), std::string()}};
        std::vector<std::string> ends;
        // A tree entry holds the raw object id, 20 bytes under SHA-1 and 32 under SHA-256, which the ref's own
        // id tells, or any id listed.
        std::size_t id_bytes = ref_ && gateway::is_object_id(*ref_) ? ref_->size() / 2 : 0;
        for (auto it = index_.begin(); ref_ && id_bytes == 0 && it != index_.end(); ++it) {
            if (it->second.id && gateway::is_object_id(*it->second.id)) id_bytes = it->second.id->size() / 2;
        }
        bool walked = true;
        for (std::size_t level = 0; level < segments.size() && walked && !reached.empty(); ++level) {
            const std::string wanted = text::compose(segments[level]);
            std::vector<Reached> next;
            for (const Reached& at : reached) {
                const auto joined = [&](std::string_view name) {
                    return at.path.empty() ? std::string(name) : at.path + "/" + std::string(name);
                };
                if (ref_) {
                    if (id_bytes == 0 || !objects_locked()) {
                        walked = false;
                        break;
                    }
                    auto tree = objects_->read(at.tree.empty() ? *ref_ + std::string(kRootTreeSuffix) : at.tree);
                    if (!tree) {
                        objects_.reset();
                        walked = false;
                        break;
                    }
                    if (tree->kind != GitObject::Kind::Tree) continue;
                    for_each_tree_entry(tree->bytes, id_bytes, [&](const TreeObjectEntry& entry) {
                        if (!text::is_valid_utf8(entry.name) || text::compose(entry.name) != wanted) return true;
                        if (entry.mode == kTreeEntrySubmoduleMode) {
                            std::string path = joined(entry.name);
                            for (std::size_t rest = level + 1; rest < segments.size(); ++rest) {
                                path += "/" + std::string(segments[rest]);
                            }
                            ends.push_back(std::move(path));
                        } else if (!entry.mode.starts_with(kTreeEntryFileModePrefix) && entry.mode != kLinkMode) {
                            next.push_back({joined(entry.name), to_hex(entry.id)});
                        } else if (level + 1 == segments.size() && entry.mode == kLinkMode) {
                            ends.push_back(joined(entry.name));
                        }
                        return true;
                    });
                } else {
                    auto entries = platform_fs::below::list_folder(repository_, at.path);
                    if (!entries) continue;
                    for (const auto& [name, kind] : *entries) {
                        if (!text::is_valid_utf8(name) || text::compose(name) != wanted) continue;
                        if (kind == platform_fs::below::EntryKind::Directory) {
                            next.push_back({joined(name), {}});
                        } else if (level + 1 == segments.size() && kind == platform_fs::below::EntryKind::Link) {
                            ends.push_back(joined(name));
                        }
                    }
                }
            }
            reached = std::move(next);
        }
        if (walked) {
            for (Reached& at : reached) found.insert(std::move(at.path));
            found.insert(ends.begin(), ends.end());
        }
    }
    std::vector<std::string> spellings(found.begin(), found.end());
    spellings_.emplace(std::string(folder), spellings);
    return spellings;
}

std::expected<std::string, GitError> GitContentReader::read_file(std::string_view relative_path) const {
    const GitError not_found(GitError::Kind::FileNotFound, std::string(kFileNotFoundSentence));
    if (!ref_) {
        std::lock_guard lock(mutex_);
        // A file no listing covered yet (the project file, read before any package directory is listed) is
        // listed first, so that it too is read as git would commit it: unmerged, marked or unchanged.
        if (!index_.contains(relative_path) && !covered_locked(relative_path)) {
            if (auto listed = list_locked(std::string(relative_path)); !listed) {
                return std::unexpected(std::move(listed.error()));
            }
        }
        // A file in a submodule is the submodule's as the index records it, never what its working tree holds.
        if (const Module* module = module_of_locked(relative_path); module != nullptr) {
            if (!module->reader) return std::unexpected(not_found);
            return module->reader->read_file(relative_path.substr(module->gitlink.path.size() + 1));
        }
        const auto found = index_.find(relative_path);
        if (found != index_.end() && found->second.unmerged) {
            return std::unexpected(GitError::unmerged(relative_path, branch_));
        }
        // A tracked file git holds as it stands (unmodified, or hidden from the working tree by a mark) is
        // the branch's as the index holds it.
        if (found != index_.end() && found->second.id && !found->second.from_disk) {
            return read_object_locked(relative_path, *found->second.id);
        }
        return read_disk_locked(relative_path, found == index_.end() ? nullptr : &found->second);
    }
    if (auto checked = check_ref(); !checked) return std::unexpected(checked.error());
    std::lock_guard lock(mutex_);
    // Reads go by the listed object id: a request line of cat-file ends at a line feed and git drops a
    // carriage return before it, so a name is never sent, and the listing tells a link from a file.
    if (!index_.contains(relative_path) && !covered_locked(relative_path) && !list_top_entry_locked(relative_path)) {
        if (auto listed = list_locked(std::string(relative_path)); !listed) {
            // A listing that git refused means the file is not there only when git does not know the
            // ref; for a ref it knows the repository lacks the ref's tree, and that is said as it is.
            const std::string& message = listed.error().message();
            if (listed.error().kind() == GitError::Kind::GitUnusable || message == kTimedOutMessage ||
                message == kCancelledMessage || knows_ref_locked()) {
                return std::unexpected(listed.error());
            }
            return std::unexpected(not_found);
        }
    }
    if (not_files_.contains(relative_path)) return std::unexpected(GitError::not_a_regular_file(shown(relative_path)));
    const auto found = index_.find(relative_path);
    if (found != index_.end() && found->second.module != nullptr) {
        return found->second.module->read_file(relative_path.substr(found->second.module_prefix));
    }
    if (found == index_.end() && holds_entries_below_locked(relative_path)) {
        // A folder of the ref: there, but no file.
        return std::unexpected(GitError::not_a_regular_file(shown(relative_path)));
    }
    if (found == index_.end() || !found->second.id) return std::unexpected(not_found);
    return read_object_locked(relative_path, *found->second.id);
}

std::optional<GitContentReader::ObjectSource> GitContentReader::object_source(std::string_view relative_path) const {
    if (ref_ && !check_ref()) return std::nullopt;
    std::lock_guard lock(mutex_);
    // A working tree's file in a submodule is the submodule's as the index records it.
    if (!ref_) {
        if (const Module* module = module_of_locked(relative_path); module != nullptr) {
            if (!module->reader) return std::nullopt;
            return module->reader->object_source(relative_path.substr(module->gitlink.path.size() + 1));
        }
    }
    const auto found = index_.find(relative_path);
    if (found == index_.end() || !found->second.id || found->second.from_disk || found->second.unmerged) {
        return std::nullopt;
    }
    if (found->second.module != nullptr) {
        return found->second.module->object_source(relative_path.substr(found->second.module_prefix));
    }
    return ObjectSource{*found->second.id, shared_repository_};
}

std::expected<std::string, GitError> GitContentReader::read_disk_locked(std::string_view relative_path,
                                                                        const Entry* entry) const {
    const GitError not_found(GitError::Kind::FileNotFound, std::string(kFileNotFoundSentence));
    if (!tree_) tree_.emplace(repository_);
    auto bytes = tree_->read_file(relative_path, metadata_types::kMaxComponentDocumentBytes);
    if (!bytes) {
        const std::error_code error = bytes.error();
        if (error == std::errc::file_too_large) {
            return std::unexpected(GitError::document_too_large(relative_path, branch_));
        }
        // Only a path that is not there reads as missing: anything else that stands there and
        // cannot be read as a file is said, so a side that cannot be read never passes for empty.
        if (error == std::errc::no_such_file_or_directory) return std::unexpected(not_found);
        if (error == std::errc::not_a_directory) {
            // The first folder of the path that is no folder decides: a link there is refused by its own
            // name (git holds no file below it), anything else (a file, a FIFO) means the path cannot be there.
            const auto way = on_the_way_locked(relative_path);
            if (way && way->second == platform_fs::below::EntryKind::Link) {
                return std::unexpected(GitError::not_a_regular_file(way->first));
            }
            if (way && (way->second == platform_fs::below::EntryKind::Regular ||
                        way->second == platform_fs::below::EntryKind::Other)) {
                return std::unexpected(not_found);
            }
            return std::unexpected(GitError::not_a_regular_file(relative_path));
        }
        if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::invalid_argument) {
            return std::unexpected(GitError::not_a_regular_file(relative_path));
        }
        return std::unexpected(GitError::unreadable_file(relative_path, branch_, error));
    }
    // A listed file is taken in as "git add" would take it; one outside every listing (ignored) as it is.
    if (entry != nullptr && entry->from_disk) {
        auto conversion = conversions_.find(relative_path);
        // A listing that stopped part of the way may have left a file without its conversion: asked now.
        if (conversion == conversions_.end()) {
            if (auto asked = conversions_locked({std::string(relative_path)}); !asked) {
                return std::unexpected(std::move(asked.error()));
            }
            conversion = conversions_.find(relative_path);
        }
        if (conversion != conversions_.end()) {
            if (conversion->second.not_applied) {
                // A tracked file git calls modified from its stat data alone may be one merely touched:
                // only the conversion, which is not run here, would tell.
                const std::string& what = *conversion->second.not_applied;
                return std::unexpected(entry->id && !entry->changed
                                           ? GitError::undecided_change(relative_path, branch_, what)
                                           : GitError::not_converted(relative_path, branch_, what));
            }
            const auto index_keeps_crlf = [&] {
                if (!entry->id || !objects_locked()) return false;
                auto held = objects_->read(*entry->id, metadata_types::kMaxComponentDocumentBytes);
                if (!held) {
                    objects_.reset();
                    return false;
                }
                return held->kind == GitObject::Kind::Blob && checkin::keeps_crlf(held->bytes);
            };
            *bytes = checkin::to_git(std::move(*bytes), conversion->second, index_keeps_crlf);
        }
    }
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(GitError::not_utf8_text(relative_path, branch_));
    return std::move(*bytes);
}

std::expected<std::string, GitError> GitContentReader::read_object_locked(std::string_view relative_path,
                                                                          const std::string& id) const {
    if (auto ahead = prefetched_.find(relative_path); ahead != prefetched_.end()) {
        std::string bytes = std::move(ahead->second);
        prefetched_.erase(ahead);
        if (!text::is_valid_utf8(bytes)) {
            return std::unexpected(GitError::not_utf8_text(shown(relative_path), branch_));
        }
        return bytes;
    }
    const auto read = [&]() -> std::expected<GitObject, GitError> {
        if (auto started = objects_locked(); !started) {
            return std::unexpected(GitError::from_gateway(started.error()));
        }
        // The listing gives no sizes: git's answer does, and a file above the limit is refused without its
        // bytes being held.
        auto object = objects_->read(id, metadata_types::kMaxComponentDocumentBytes);
        if (!object) {
            const GitGatewayError error = object.error();
            // A child that failed cannot answer again; the next read starts a new one.
            objects_.reset();
            return std::unexpected(GitError::from_gateway(error));
        }
        return std::move(*object);
    };
    auto object = read();
    if (!object) return std::unexpected(std::move(object.error()));
    if (object->kind == GitObject::Kind::Missing) {
        // A partial clone fetches what it lacks from its promisor remote, as git's own checkout would: every
        // listed file it lacks at once.
        auto fetched = fetch_lacking_locked(id);
        if (!fetched) return std::unexpected(std::move(fetched.error()));
        if (*fetched) {
            object = read();
            if (!object) return std::unexpected(std::move(object.error()));
        }
    }
    // The listing names a file here: an object the repository does not hold (a partial clone that could not
    // fetch it, a damaged repository) is never a file that is not there.
    if (object->kind == GitObject::Kind::Missing) {
        if (fetch_failure_) {
            return std::unexpected(GitError::content_not_fetched(shown(relative_path), branch_,
                                                                 fetch_failure_->remote.name,
                                                                 fetch_failure_->remote.url, fetch_failure_->reason));
        }
        return std::unexpected(GitError::content_not_held(shown(relative_path), branch_));
    }
    if (object->kind != GitObject::Kind::Blob) {
        return std::unexpected(GitError::not_a_regular_file(shown(relative_path)));
    }
    if (object->size > metadata_types::kMaxComponentDocumentBytes) {
        return std::unexpected(GitError::document_too_large(shown(relative_path), branch_));
    }
    // The bytes go on exactly as the branch holds them: never decoded with replacements.
    if (!text::is_valid_utf8(object->bytes)) {
        return std::unexpected(GitError::not_utf8_text(shown(relative_path), branch_));
    }
    return std::move(object->bytes);
}

std::expected<bool, GitError> GitContentReader::fetch_lacking_trees_locked() const {
    if (!ref_ || trees_fetched_) return false;
    trees_fetched_ = true;
    if (!promisors_) {
        auto remotes = promisor::remotes(gateway_, repository_);
        if (!remotes) return std::unexpected(std::move(remotes.error()));
        promisors_ = std::move(*remotes);
    }
    // A repository that is no partial clone has no remote to ask; a ref git does not know lacks nothing.
    if (promisors_->empty()) return false;
    auto lacking = promisor::lacking_trees(gateway_, repository_, *ref_);
    if (!lacking) {
        if (lacking.error().kind() == GitError::Kind::CommandFailed) return false;
        return std::unexpected(std::move(lacking.error()));
    }
    if (lacking->empty()) return false;
    // A tree fetched without its files brings every folder below it: one batch, as git's checkout asks.
    auto failure = promisor::fetch(gateway_, repository_, *promisors_, *lacking);
    if (!failure) return std::unexpected(std::move(failure.error()));
    if (*failure) {
        return std::unexpected(GitError::folders_not_fetched(branch_, (*failure)->remote.name, (*failure)->remote.url,
                                                             (*failure)->reason));
    }
    // The object reader started before the fetch does not see what it brought.
    objects_.reset();
    return true;
}

std::expected<bool, GitError> GitContentReader::fetch_lacking_locked(const std::string& id) const {
    if (fetch_asked_.contains(id)) return false;
    // Every listed file read by its id that no fetch asked for yet: one batch, as git's checkout asks for
    // the files it writes.
    std::vector<std::string> ids{id};
    fetch_asked_.insert(id);
    for (const auto& [path, entry] : index_) {
        if (!entry.id || entry.from_disk || entry.module != nullptr || entry.unmerged) continue;
        if (fetch_asked_.insert(*entry.id).second) ids.push_back(*entry.id);
    }
    if (!promisors_) {
        auto remotes = promisor::remotes(gateway_, repository_);
        if (!remotes) return std::unexpected(std::move(remotes.error()));
        promisors_ = std::move(*remotes);
    }
    // A repository that is no partial clone has no remote to ask: what it lacks is lost.
    if (promisors_->empty()) return false;
    auto lacking = promisor::lacking(gateway_, repository_, ids);
    if (!lacking) {
        if (lacking.error().kind() != GitError::Kind::CommandFailed) return std::unexpected(std::move(lacking.error()));
        lacking = std::vector<std::string>{id};
    }
    if (lacking->empty()) return false;
    auto failure = promisor::fetch(gateway_, repository_, *promisors_, *lacking);
    if (!failure) return std::unexpected(std::move(failure.error()));
    // The object reader that met the missing object has ended; the next read starts one that sees the fetch.
    objects_.reset();
    fetch_failure_ = std::move(*failure);
    return !fetch_failure_;
}

}  // namespace ambrel::git
