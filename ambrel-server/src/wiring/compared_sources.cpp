/*
 * Holds the two sides of a git or non-git compare and serves them first to the compare and then to
 * the steps after it. Compared builds an in-memory tree for each git side and reads components
 * from it, passing over those listed as identical on both sides. When the compare is done, keep()
 * drops the trees and hands the file lists to a Kept object, which goes back to git for texts.
 * Kept reads the passed-over rows on request, writes source files to disk and gives the viewer
 * file access through KeptSideFiles. Naming narrows that later reading to rows that may mention
 * given names.
 */
#include "wiring/compared_sources.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "metadata/readers/component_reading.hpp"
#include "metadata/readers/source_tree.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "text/text.hpp"
#include "wiring/failure_mapping.hpp"

namespace ambrel::server::wiring {
namespace {

using app::WorkflowFailure;
using app::ports::CompareSide;
using app::ports::PortResult;
using metadata_types::MetadataType;

// Fixes the order of the two-element arrays in this file: the source at 0, the target at 1. The
// Compared constructor fills its arrays in the same order.
std::size_t index_of(CompareSide side) { return side == CompareSide::Source ? 0 : 1; }

// What the steps after a compare read of one git side.
struct KeptSide {
    // Its `git` flag decides whether `files` can hold anything: the list stays empty for a side
    // that is not from git.
    ComparedSideInfo info;
    // Texts only where no object holds them.
    git::SideFiles files;
};

// A kept side's files, read from their blobs when the viewer asks.
class KeptSideFiles final : public component_source::ProjectFiles {
public:
    // Shares ownership of the side and the gateway, so the viewer may go on using this object
    // after the Kept that made it is gone.
    KeptSideFiles(std::shared_ptr<const KeptSide> side, std::shared_ptr<const git::GitGateway> gateway)
        : side_(std::move(side)), gateway_(std::move(gateway)) {}

    // A failed exchange, a path missing from the answer and an unreadable file all end as an empty
    // optional; the caller cannot tell them apart.
    std::optional<std::string> file(std::string_view relative_path) const override {
        const std::string wanted[] = {std::string(relative_path)};
        auto texts = git::read_side_files(*gateway_, side_->files, wanted, side_->info.branch);
        if (!texts) return std::nullopt;
        const auto found = texts->find(relative_path);
        // Two levels are tested: whether the path was answered at all, and whether its own read
        // succeeded.
        if (found == texts->end() || !found->second) return std::nullopt;
        return std::move(*found->second);
    }

    std::map<std::string, std::string> files_below(std::string_view folder) const override {
        // The slash keeps sibling folders out: for "a/b" the prefix is "a/b/", which "a/bc/x" does
        // not start with.
        const std::string prefix = std::string(folder) + "/";
        std::vector<std::string> wanted;
        // The file list is sorted, so the paths with this prefix stand together: the walk starts
        // at the first one and may stop at the first path without it.
        for (auto at = side_->files.lower_bound(prefix); at != side_->files.end() && at->first.starts_with(prefix);
             ++at) {
            wanted.push_back(at->first);
        }
        std::map<std::string, std::string> texts;
        auto read = git::read_side_files(*gateway_, side_->files, wanted, side_->info.branch);
        // A failed exchange gives an empty map, the same answer as a folder without files.
        if (!read) return texts;
        for (auto& [relative, text] : *read) {
            // Keys are relative to the folder: with the prefix "a/b/" of 4 characters, "a/b/c.xml"
            // becomes "c.xml". Files that could not be read are left out.
            if (text) texts.emplace(relative.substr(prefix.size()), std::move(*text));
        }
        return texts;
    }

private:
    std::shared_ptr<const KeptSide> side_;
    std::shared_ptr<const git::GitGateway> gateway_;
};

// Works on single bytes, so the bytes of a non-ASCII UTF-8 character belong to no run and end the
// one before them.
bool is_name_character(char c) { return text::is_ascii_letter(c) || text::is_ascii_digit(c) || c == '_'; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Names in lower case, looked up by texts in any letter case: each a run of letters, digits and underscores,
// or two joined by a dot, given where both are.
class Naming {
public:
    // Splits a name at its first dot. "Account.Name" marks the run "account" as a first run and
    // makes "name" a last run that points back to it. One run can play several parts, as "b" does
    // for the names "a.b" and "b.c".
    explicit Naming(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            const std::string lower = text::to_ascii_lower(name);
            const std::size_t dot = lower.find('.');
            if (dot == std::string::npos) {
                run_named(lower).whole = true;
            } else {
                // The reference survives the insertion on the next lines, because an unordered_map
                // does not move its elements when it grows.
                Run& first = run_named(lower.substr(0, dot));
                first.first = true;
                run_named(lower.substr(dot + 1)).firsts.push_back(&first);
            }
        }
    }

    // Whether a row whose key is `name` and whose files are `texts` gives one of the names. A text that a
    // character reference, a comment or a CDATA section may break gives any. Each run is looked up where it
    // stands, lowered on its own, and only where a name has a run of its length.
    bool given(std::string_view name, std::span<const std::string_view> texts) const {
        for (const std::string_view text : texts) {
            // Such markup can hide a name from a search by runs: "&#65;ccount" stands for
            // "Account" but shows only the runs "65" and "ccount". Answering true costs a needless
            // read at worst, whereas a false here could drop a row that matters.
            if (text.find("&#") != std::string_view::npos || text.find("<!--") != std::string_view::npos ||
                text.find("<![CDATA[") != std::string_view::npos) {
                return true;
            }
        }
        // The names' last runs met, and the first runs met.
        std::vector<const Run*> lasts;
        // Filled while the key and the texts are scanned and compared only at the end, since the
        // two halves of a joined name may stand in different texts.
        std::unordered_set<const Run*> firsts;
        std::string lowered;
        // Returns true as soon as a whole name is met; otherwise it leaves the halves it met in
        // `lasts` and `firsts`.
        const auto met = [&](std::string_view text) {
            std::size_t at = 0;
            while (at < text.size()) {
                while (at < text.size() && !is_name_character(text[at])) ++at;
                const std::size_t from = at;
                while (at < text.size() && is_name_character(text[at])) ++at;
                // The order of the tests matters: when only separators were left, `from` is the
                // end of the text and must not be used as an index. The cast is needed because a
                // plain char may be negative. The length and first-character tests spare most runs
                // the lowering and the hash lookup.
                if (at == from || !may_be_named(at - from) || !starts_[static_cast<unsigned char>(text[from])]) {
                    continue;
                }
                lowered.assign(text.substr(from, at - from));
                for (char& c : lowered) c = lower_ascii(c);
                const auto found = runs_.find(lowered);
                if (found == runs_.end()) continue;
                const Run& run = found->second;
                if (run.whole) return true;
                // Not an else branch, because the same run may be the last half of one name and
                // the first half of another.
                if (!run.firsts.empty()) lasts.push_back(&run);
                if (run.first) firsts.insert(&run);
            }
            return false;
        };
        if (met(name)) return true;
        for (const std::string_view text : texts) {
            if (met(text)) return true;
        }
        // The halves need not stand side by side: for the name "Account.Industry", a text with
        // Account in one element and Industry in another is a match. That may accept too much, but
        // it misses no name written across elements.
        return std::ranges::any_of(lasts, [&](const Run* last) {
            return std::ranges::any_of(last->firsts, [&](const Run* first) { return firsts.contains(first); });
        });
    }

private:
    struct Hash {
        using is_transparent = void;
        // Together with the transparent equality, this allows lookups by string_view without
        // building a string.
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    // What a run of the names is: a whole name, the first run of some, and, as the last run of others, their
    // first runs.
    struct Run {
        bool whole = false;
        bool first = false;
        // Points to values inside the same object's `runs_`. Moving a Naming takes the map's
        // elements along and keeps these pointers valid; a copy would still point into the
        // original.
        std::vector<const Run*> firsts;
    };

    static constexpr std::size_t kLengthBits = 64;

    // Runs must enter the map through this function alone: it keeps the start and length filters
    // in step, and a run missing from them would never be looked up by given().
    Run& run_named(const std::string& run) {
        if (!run.empty()) {
            const auto first = static_cast<unsigned char>(run.front());
            starts_[first] = true;
            // The names are lowered but the text is tested before it is lowered, so a run starting
            // with 'a' also has to mark 'A'.
            if (first >= 'a' && first <= 'z') starts_[first - 'a' + 'A'] = true;
        }
        // Shifting a 64-bit value by 64 or more is undefined, so longer runs share one flag
        // instead of having a bit.
        if (run.size() < kLengthBits) {
            lengths_ |= std::uint64_t{1} << run.size();
        } else {
            long_runs_ = true;
        }
        return runs_[run];
    }

    bool may_be_named(std::size_t length) const {
        // With runs of 4 and 7 characters, `lengths_` is 16 + 128 = 144. Asked for 7, 144 >> 7 is
        // 1, so yes; asked for 5, 144 >> 5 is 4, whose lowest bit is 0, so no.
        return length < kLengthBits ? (lengths_ >> length & 1U) != 0 : long_runs_;
    }

    // The runs of the names, each once (the map keeps its values where they are).
    std::unordered_map<std::string, Run, Hash, std::equal_to<>> runs_;
    // The characters a run of the names starts with, in either letter case.
    std::array<bool, 256> starts_{};
    // The lengths of the runs below 64 characters, one bit each, and whether any is longer.
    std::uint64_t lengths_ = 0;
    bool long_runs_ = false;
};

// Outlives the compare and may be asked from several threads: the sides and the identical lists do
// not change after construction, and the two members that do are guarded by the mutex.
class Kept final : public app::ports::KeptSources {
public:
    Kept(std::array<std::shared_ptr<const KeptSide>, 2> sides, git::IdenticalComponents identical,
         std::shared_ptr<const git::GitGateway> gateway)
        : sides_(std::move(sides)), identical_(std::move(identical)), gateway_(std::move(gateway)) {}

    // Reads rows that the compare passed over as identical, from the source side alone because the
    // target's are the same. A failed exchange fails the whole call, while a single bad file only
    // puts its row among the unreadable ones. A row that the name filter rejects appears in
    // neither result.
    PortResult<app::ports::UnreadSources> unread_sources(const app::ports::UnreadRows& rows,
                                                         const domain::CancellationToken& token) const override {
        app::ports::UnreadSources read;
        const KeptSide& source = *sides_[0];
        // The files of every row named, read in one exchange.
        std::vector<std::pair<const domain::ComponentKey*, const std::vector<std::string>*>> named;
        std::vector<std::string> relatives;
        for (const domain::ComponentKey& key : rows.keys) {
            const auto type = identical_.find(key.metadata_type);
            // A key that is not listed as identical is passed over without a failure.
            if (type == identical_.end()) continue;
            const auto component = type->second.find(key.name);
            if (component == type->second.end()) continue;
            // The pointers refer to the caller's keys and to `identical_`, both of which stay
            // unchanged during the call.
            named.emplace_back(&key, &component->second);
            relatives.insert(relatives.end(), component->second.begin(), component->second.end());
        }
        // Nothing to read means no git exchange at all.
        if (named.empty()) return read;
        // The token goes to a gateway made for this call, so cancelling it does not touch the
        // shared gateway or other calls.
        const git::GitGateway gateway = gateway_->with_token(token);
        auto texts = git::read_side_files(gateway, source.files, relatives, source.info.branch);
        if (!texts) return std::unexpected(git_to_failure(std::move(texts.error())));
        // By type, the rows to read, each with its files.
        std::map<MetadataType, std::vector<std::pair<const domain::ComponentKey*, const std::vector<std::string>*>>>
            reading;
        std::map<MetadataType, Naming> naming;
        for (const auto& [type, names] : rows.naming) naming.emplace(type, Naming(names));
        for (const auto& [key, files] : named) {
            std::optional<std::string> reason;
            // Views into `texts`, which therefore has to outlive the filter step below.
            std::vector<std::string_view> own;
            for (const std::string& file : *files) {
                const auto found = texts->find(file);
                if (found == texts->end()) {
                    reason = git::GitError(git::GitError::Kind::FileNotFound, std::string(git::kFileNotFoundSentence))
                                 .message();
                } else if (!found->second) {
                    reason = found->second.error().message();
                } else {
                    own.emplace_back(*found->second);
                }
                // The first bad file settles the row, and its message becomes the row's reason.
                if (reason) break;
            }
            if (reason) {
                read.unreadable.emplace(*key, std::move(*reason));
                continue;
            }
            const auto names = naming.find(key->metadata_type);
            // A type without an entry in the naming is not filtered, so its rows are all read. A
            // type with an empty list of names keeps only the rows whose texts hold markup that
            // can hide a name.
            if (names == naming.end() || names->second.given(key->name, own)) {
                reading[key->metadata_type].emplace_back(key, files);
            }
        }
        std::map<domain::ComponentKey, domain::MetadataComponent> components;
        for (const auto& [type, typed] : reading) {
            // The rows of a type read together, as the compare reads them; each alone where their reader
            // refuses one, which is then that row's reason.
            if (read_together(type, typed, *texts, components)) continue;
            // A refused group has added nothing to `components`, so reading its rows one by one
            // starts from the same state and costs only the refused rows.
            for (const auto& row : typed) {
                if (auto refused = read_together(type, std::span(&row, 1), *texts, components); !refused) {
                    read.unreadable.emplace(*row.first, std::move(refused.error()));
                }
            }
        }
        // Walks the rows in the order they were asked for, since the map is sorted by key and
        // filled type by type.
        for (const auto& [key, files] : named) {
            const auto found = components.find(*key);
            if (found != components.end()) read.components.push_back(std::move(found->second));
        }
        return read;
    }

    // Writes the source files of the given rows below the side's root, each file at most once in
    // the life of this object unless a write failed.
    PortResult<void> write_sources(std::span<const domain::ComponentKey> keys,
                                   const domain::CancellationToken& token) const override {
        const KeptSide& source = *sides_[0];
        // A side that is not from git has no kept files, so there is nothing to write and the call
        // succeeds.
        if (!source.info.git) return {};
        // Held through the write itself and not only while the files are marked: a second caller
        // for the same file must wait until it is on disk, or it would see the mark and go on too
        // early.
        std::lock_guard lock(mutex_);
        std::vector<std::string> relatives;
        for (const domain::ComponentKey& key : keys) {
            for (std::string& file : files_of_locked(key)) {
                // The insertion copies the path before the move takes it. Two members of one
                // container document name the same file, and only the first insertion puts it on
                // the list.
                if (written_.insert(file).second) relatives.push_back(std::move(file));
            }
        }
        if (relatives.empty()) return {};
        const git::GitGateway gateway = gateway_->with_token(token);
        if (auto written =
                git::write_side_files(gateway, source.files, relatives, source.info.branch, source.info.root);
            !written) {
            // Takes back the marks of this call so that a later call tries again. Files written
            // earlier are not in `relatives` and keep theirs.
            for (const std::string& file : relatives) written_.erase(file);
            return std::unexpected(git_to_failure(std::move(written.error())));
        }
        return {};
    }

    std::shared_ptr<const component_source::ProjectFiles> files(CompareSide side) const override {
        const std::shared_ptr<const KeptSide>& kept = sides_[index_of(side)];
        // Null tells the caller that the side has no git files to offer, as opposed to an object
        // that finds none.
        if (!kept || !kept->info.git) return nullptr;
        return std::make_shared<const KeptSideFiles>(kept, gateway_);
    }

private:
    // The source's files of the row's component: those a reader finds for it by their names, or, for a
    // member of a container document, every document of its type's folder.
    std::vector<std::string> files_of_locked(const domain::ComponentKey& key) const {
        // Identical components already carry their file lists, which spares them the search below.
        if (const auto type = identical_.find(key.metadata_type); type != identical_.end()) {
            if (const auto found = type->second.find(key.name); found != type->second.end()) return found->second;
        }
        const git::SideFiles& files = sides_[0]->files;
        std::vector<std::string> own;
        // Data records get an empty list, so write_sources writes nothing for them.
        if (key.metadata_type.is_data_record()) return own;
        if (const auto* container = std::get_if<metadata_types::ContentFormat::ContainerDocument>(
                &key.metadata_type.descriptor().content_format.value)) {
            // The member's name does not tell which document holds it, so the whole folder is
            // taken by the same sorted prefix walk as in files_below.
            const std::string folder = std::string(container->container.directory) + "/";
            for (auto at = files.lower_bound(folder); at != files.end() && at->first.starts_with(folder); ++at) {
                own.push_back(at->first);
            }
            return own;
        }
        // Built on first use and then kept, which is why the caller must hold the mutex. The texts
        // are left empty because the search goes by file names, and reading them all from git just
        // for that would be costly.
        if (!names_) {
            std::map<std::string, std::string, std::less<>> names;
            for (const auto& [relative, file] : files) names.emplace_hint(names.end(), relative, std::string());
            names_ = std::make_unique<metadata::readers::MemorySourceTree>(sides_[0]->info.root, std::move(names));
        }
        auto found = metadata::readers::find_components(key.metadata_type, *names_);
        // If the search is refused, the row counts as having no files, and write_sources passes
        // over it without a failure.
        if (!found) return own;
        for (metadata::readers::FoundComponent& component : *found) {
            if (component.name == key.name) return std::move(component.files);
        }
        return own;
    }

    // Reads the rows of a type from their files alone, into `components`; the reader's refusal otherwise.
    std::expected<void, std::string> read_together(
        MetadataType type,
        std::span<const std::pair<const domain::ComponentKey*, const std::vector<std::string>*>> rows,
        const git::SideTexts& texts, std::map<domain::ComponentKey, domain::MetadataComponent>& components) const {
        std::map<std::string, std::string, std::less<>> own;
        std::set<domain::ComponentKey> keys;
        for (const auto& [key, files] : rows) {
            keys.insert(*key);
            // Needs each file to be present and readable: at() throws for a missing one, and
            // dereferencing a failed read is undefined. unread_sources has sorted such rows out
            // before. The text is copied, not moved, because the row may be read again alone and
            // other rows may share the file.
            for (const std::string& file : *files) own.emplace(file, *texts.at(file));
        }
        const metadata::readers::MemorySourceTree tree(sides_[0]->info.root, std::move(own));
        auto read = metadata::readers::read_components(type, tree);
        if (!read) return std::unexpected(read.error().message());
        for (domain::MetadataComponent& component : *read) {
            // A document may hold more components than were asked for, so only those of the given
            // rows are taken over.
            if (keys.contains(component.key)) components.insert_or_assign(component.key, std::move(component));
        }
        return {};
    }

    std::array<std::shared_ptr<const KeptSide>, 2> sides_;
    git::IdenticalComponents identical_;
    std::shared_ptr<const git::GitGateway> gateway_;
    mutable std::mutex mutex_;
    // Guarded by mutex_: the source's files written to disk, and the tree of its files' names.
    mutable std::set<std::string, std::less<>> written_;
    mutable std::unique_ptr<metadata::readers::MemorySourceTree> names_;
};

// Has two phases: components() and identical() serve the compare, then a single keep() ends it.
// After that the trees are gone and holds() is false for both sides, while identical() still
// answers from its own copy of the names.
class Compared final : public app::ports::ComparedSources {
public:
    Compared(git::ComparedSides sides, std::array<ComparedSideInfo, 2> info,
             std::shared_ptr<const git::GitGateway> gateway)
        : identical_(std::move(sides.identical)), gateway_(std::move(gateway)) {
        // Taking `identical` out of `sides` in the initializer list leaves the source and target
        // parts intact for the loop.
        std::optional<git::ComparedSide>* compared[] = {&sides.source, &sides.target};
        for (std::size_t k = 0; k < 2; ++k) {
            auto kept = std::make_shared<KeptSide>();
            kept->info = std::move(info[k]);
            if (kept->info.git) {
                // The texts go to the tree the readers read; what is kept holds only those no object holds.
                std::map<std::string, std::string, std::less<>> texts;
                std::set<std::string, std::less<>> unread;
                // A git side without compared files still gets a tree, only an empty one, so
                // holds() is true and components() can find nothing.
                if (*compared[k]) {
                    for (auto& [relative, file] : (*compared[k])->files) {
                        // A file without a text is handed to the tree by name only, so that it is
                        // known to exist though it was not read.
                        if (!file.text) {
                            unread.emplace_hint(unread.end(), relative);
                        } else if (file.source) {
                            texts.emplace(relative, std::move(*file.text));
                            // A moved-from optional still counts as holding a value, so without
                            // the reset the kept file would seem to have a text of its own.
                            file.text.reset();
                        } else {
                            // No git object can supply this text later, so it is copied and the
                            // original stays with the kept file.
                            texts.emplace(relative, *file.text);
                        }
                    }
                    // Moved only after the loop, which edits the files in place.
                    kept->files = std::move((*compared[k])->files);
                }
                trees_[k] = std::make_unique<metadata::readers::MemorySourceTree>(kept->info.root, std::move(texts),
                                                                                  std::move(unread));
            }
            // Filled for both sides, git or not, so Kept can dereference the source side without a
            // null test.
            kept_[k] = std::move(kept);
        }
        for (const auto& [type, components] : identical_) {
            // A set of names per type, in the form the reader takes for skipping, kept apart from
            // `identical_` because keep() moves that away.
            for (const auto& [name, files] : components) names_[type].insert(name);
        }
    }

    bool holds(CompareSide side) const override { return trees_[index_of(side)] != nullptr; }

    PortResult<std::vector<domain::MetadataComponent>> components(MetadataType type, CompareSide side) const override {
        const auto& tree = trees_[index_of(side)];
        // A side without a tree gives an empty list and not a failure; holds() tells the two cases
        // apart beforehand.
        if (!tree) return std::vector<domain::MetadataComponent>{};
        const auto identical = names_.find(type);
        // The identical names are passed so that the reader skips them; null means that the type
        // has none.
        auto read =
            metadata::readers::read_components(type, *tree, identical == names_.end() ? nullptr : &identical->second);
        if (!read) return std::unexpected(WorkflowFailure::operation(read.error().message()));
        return std::move(*read);
    }

    const std::set<std::string, std::less<>>& identical(MetadataType type) const override {
        // Static so that the returned reference stays valid for types without an entry; otherwise
        // it refers into this object and lives as long as it does.
        static const std::set<std::string, std::less<>> kNone;
        const auto found = names_.find(type);
        return found == names_.end() ? kNone : found->second;
    }

    std::shared_ptr<const app::ports::KeptSources> keep() override {
        // The trees hold the texts of both sides, so they are released here, before the
        // longer-lived Kept is made.
        for (auto& tree : trees_) tree.reset();
        // The sides are shared, but the identical lists are moved out, so a second call would give
        // an object that knows no identical rows.
        return std::make_shared<const Kept>(kept_, std::move(identical_), gateway_);
    }

private:
    std::array<std::unique_ptr<metadata::readers::MemorySourceTree>, 2> trees_;
    std::array<std::shared_ptr<const KeptSide>, 2> kept_;
    git::IdenticalComponents identical_;
    std::map<MetadataType, metadata::readers::SkippedNames> names_;
    std::shared_ptr<const git::GitGateway> gateway_;
};

}  // namespace

// The entries of `info` must be in the order source, target, since the constructor pairs them with
// the two sides by position.
std::unique_ptr<app::ports::ComparedSources> make_compared_sources(git::ComparedSides sides,
                                                                   std::array<ComparedSideInfo, 2> info,
                                                                   std::shared_ptr<const git::GitGateway> gateway) {
    return std::make_unique<Compared>(std::move(sides), std::move(info), std::move(gateway));
}

}  // namespace ambrel::server::wiring
