/*
 * Filters git answers down to those that are fixed, then stores them in one map shared by command
 * outputs and objects. Both keep functions apply their checks to the arguments alone, without the
 * lock, and end in keep, which enforces the size bound. Lookups copy the entry out under the lock,
 * so a result stays valid after its entry is dropped. Eviction follows insertion order; a lookup
 * does not renew an entry.
 */
#include "git/answer_memo.hpp"

#include <algorithm>
#include <utility>

namespace ambrel::git {
namespace {

constexpr std::string_view kListTreeCommand = "ls-tree";
constexpr std::string_view kNulTerminated = "-z";
constexpr std::string_view kRefFormatCommand = "check-ref-format";
constexpr std::string_view kBranchFlag = "--branch";
using gateway::kRootTreeSuffix;
// The longest answer kept: a quarter of the bound, so one answer never empties the memo.
constexpr std::size_t kLargestKept = kAnswerMemoBytes / 4;

}  // namespace

bool AnswerMemo::command_is_kept(std::span<const std::string> args) {
    if (args.empty()) return false;
    if (args.front() == kListTreeCommand) {
        // Without -z the repository's core.quotePath decides how a name is printed.
        if (std::ranges::find(args, kNulTerminated) == args.end()) return false;
        // The first word that is no option names what is listed.
        for (const std::string& word : args.subspan(1)) {
            // Options are skipped until the first plain word, which alone decides: "ls-tree -z -r"
            // with a full id passes, with "HEAD" it does not.
            if (word.starts_with('-')) {
                if (word == "--") return false;
                continue;
            }
            return gateway::is_object_id(word);
        }
        return false;
    }
    if (args.front() == kRefFormatCommand) {
        return args.size() == 3 && args[1] == kBranchFlag && !args[2].empty() && !args[2].starts_with('-') &&
               args[2].find('@') == std::string::npos;
    }
    return false;
}

// A missing separator gives npos, the largest value, so the minimum is the first separator or the
// end. An id followed by ":src/a.cls" passes; one followed by a bare ":" does not.
bool AnswerMemo::object_name_is_kept(std::string_view name) {
    // The id, then nothing, the root tree's suffix, or a path below it.
    const std::size_t end = std::min(name.find(':'), name.find('^'));
    if (!gateway::is_object_id(name.substr(0, end))) return false;
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : name.substr(end);
    return rest.empty() || rest == kRootTreeSuffix || (rest.size() > 1 && rest.front() == ':');
}

std::optional<GitCommandOutput> AnswerMemo::answer(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(key);
    if (found == kept_.end()) return std::nullopt;
    const auto* output = std::get_if<GitCommandOutput>(&found->second.value);
    if (output == nullptr) return std::nullopt;
    return *output;
}

void AnswerMemo::keep_answer(std::string key, std::span<const std::string> args, const GitCommandOutput& output) {
    if (!command_is_kept(args) || output.signal) return;
    // A failed check-ref-format is still kept, since the refusal too depends only on the name.
    if (args.front() == kListTreeCommand && output.exit_code != 0) return;
    const std::size_t size = output.stdout_text.size() + output.stderr_text.size() + output.command.size();
    keep(std::move(key), output, size);
}

std::optional<GitObject> AnswerMemo::object(const std::string& key, std::uint64_t limit) const {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(key);
    if (found == kept_.end()) return std::nullopt;
    const auto* object = std::get_if<GitObject>(&found->second.value);
    if (object == nullptr) return std::nullopt;
    // With a limit of 100, a kept object of 250 bytes comes back with size 250 and no bytes; one
    // of exactly 100 comes back whole.
    if (object->size > limit) return GitObject{object->kind, {}, object->size};
    return *object;
}

// The key is not examined here, so the caller must have checked the name with object_name_is_kept.
void AnswerMemo::keep_object(std::string key, const GitObject& object) {
    if (object.kind != GitObject::Kind::Blob && object.kind != GitObject::Kind::Tree) return;
    // An object read without its bytes would otherwise answer later reads with a larger limit as
    // if it were empty.
    if (object.bytes.size() != object.size) return;
    const std::size_t size = object.bytes.size();
    keep(std::move(key), object, size);
}

std::size_t AnswerMemo::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void AnswerMemo::keep(std::string key, std::variant<GitCommandOutput, GitObject> value, std::size_t bytes) {
    bytes += key.size();
    if (bytes > kLargestKept) return;
    std::lock_guard lock(mutex_);
    // A second entry in order_ for the same key would outlive its map entry, and the eviction
    // below uses its find result unchecked.
    if (kept_.contains(key)) return;
    // With 60 MiB held and 10 MiB arriving, the oldest entries go until at most 54 MiB remain.
    while (bytes_ + bytes > kAnswerMemoBytes && !order_.empty()) {
        const auto oldest = kept_.find(order_.front());
        bytes_ -= oldest->second.bytes;
        kept_.erase(oldest);
        order_.pop_front();
    }
    order_.push_back(key);
    kept_.emplace(std::move(key), Kept{std::move(value), bytes});
    bytes_ += bytes;
}

}  // namespace ambrel::git
