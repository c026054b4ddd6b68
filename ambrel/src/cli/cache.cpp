/*
 * Answers repeated read-only commands from memory for the length of one operation. lookup and
 * store first test the command's prefix, build a CacheKey, and only then take mutex_ and ask
 * admits_locked whether the current scope keeps that command. Starting or ending an operation
 * replaces the map and the scope in one locked step, then tells the attached observers with the
 * lock released. mutex_ guards the map, the scope and the observer list together.
 */
#include "cli/cache.hpp"

#include <functional>
#include <string_view>

namespace ambrel::cli {

namespace cache {

bool is_cacheable_prefix(std::span<const std::string> arguments) noexcept {
    if (arguments.empty()) return false;
    if (arguments[0] == "version") return true;
    if (arguments.size() < 2) return false;
    // Later arguments are not looked at: {"data", "query", "-q", "..."} passes, {"data"} alone
    // does not.
    return (arguments[0] == "org" && arguments[1] == "list") || (arguments[0] == "data" && arguments[1] == "query");
}

bool is_org_fact(std::span<const std::string> arguments) noexcept {
    if (arguments.empty()) return false;
    if (arguments[0] == "version") return arguments.size() == 1;
    // Narrower than the prefix test: {"org", "list", "--all"} is a fact, while {"org", "list",
    // "metadata"} names a subcommand about the org's contents and is not. Only the third argument
    // is examined.
    return arguments.size() >= 2 && arguments[0] == "org" && arguments[1] == "list" &&
           (arguments.size() == 2 || arguments[2].starts_with("-"));
}

}  // namespace cache

namespace {

// One spelling per path as its components give it: a root, then the components separated by "/";
// a leading "." of a relative path is kept, every other "." and every empty piece is dropped.
std::string canonical_components(const std::filesystem::path& path) {
    // Works on the spelling alone and never touches the file system, so ".." and symbolic links
    // stay unresolved: "/a/b/../c" and "/a/c" are different keys. Binding to std::string needs a
    // platform whose native path text is char.
    const std::string& text = path.native();
    std::string out;
    bool any_component = false;
    std::size_t start = 0;
    if (!text.empty() && text.front() == '/') {
        out = "/";
        start = 1;
    } else if (text == "." || text.starts_with("./")) {
        out = ".";
        any_component = true;
        start = 1;
    }
    // "<=" lets a last empty piece through, which is then dropped. "./a//b/." starts as ".", gains
    // "a" and "b", and ends as "./a/b".
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece(text.data() + start, end - start);
        if (!piece.empty() && piece != ".") {
            if (any_component) out += '/';
            out += piece;
            any_component = true;
        }
        start = end + 1;
    }
    return out;
}

void combine(std::size_t& seed, std::size_t value) noexcept {
    // The result depends on the order of the calls, so the same arguments in another order
    // normally give another hash.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

CacheKey::CacheKey(std::string_view executable, std::span<const std::string> arguments,
                   const std::optional<std::filesystem::path>& working_directory)
    : executable_(executable), arguments_(arguments.begin(), arguments.end()) {
    if (working_directory) working_directory_ = canonical_components(*working_directory);
}

// Must draw only on fields that operator== compares, so that equal keys hash equally. Colliding
// keys are still told apart by that comparison.
std::size_t CacheKey::hash() const noexcept {
    const std::hash<std::string_view> text_hash;
    std::size_t seed = text_hash(executable_);
    combine(seed, arguments_.size());
    for (const auto& argument : arguments_) combine(seed, text_hash(argument));
    // The added 1 keeps a directory whose text hashes to 0 apart from no directory at all.
    combine(seed, working_directory_ ? text_hash(*working_directory_) + 1 : 0);
    return seed;
}

std::shared_ptr<CliCommandCache> CliCommandCache::create() { return std::make_shared<CliCommandCache>(); }

void CliCommandCache::begin_operation(bool enabled) {
    // True selects the widest scope, not OrgFacts.
    begin_operation(enabled ? CacheScope::ReadOnlyCommands : CacheScope::Off);
}

void CliCommandCache::begin_operation(CacheScope scope) {
    std::optional<Map> fresh;
    // The new map is built before the lock is taken, which keeps the locked part down to swaps.
    if (scope != CacheScope::Off) fresh.emplace();
    std::optional<Map> old;
    {
        std::lock_guard lock(mutex_);
        // The order matters: old takes the current map first, leaving map_ empty to receive the
        // fresh one, or nothing when the scope is Off.
        old.swap(map_);
        map_.swap(fresh);
        scope_ = scope;
    }
    // The old answers are released outside the lock.
}

void CliCommandCache::start_operation(CacheScope scope) {
    // The new map is in place before observers hear of the start; end_operation likewise empties
    // the cache before it tells them.
    begin_operation(scope);
    notify(true);
}

void CliCommandCache::end_operation() {
    begin_operation(CacheScope::Off);
    notify(false);
}

void CliCommandCache::attach(std::weak_ptr<OperationScoped> observer) {
    std::lock_guard lock(mutex_);
    // Dropping dead observers here keeps the list from growing with each attach. Duplicates are
    // not checked: an observer attached twice is told twice.
    std::erase_if(observers_, [](const auto& each) { return each.expired(); });
    observers_.push_back(std::move(observer));
}

void CliCommandCache::notify(bool running) {
    std::vector<std::shared_ptr<OperationScoped>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& each : observers_) {
            // The shared pointers keep each observer alive until its call below has returned.
            // Calling without the lock also lets an observer use this cache, since mutex_ is not
            // recursive.
            if (auto observer = each.lock()) live.push_back(std::move(observer));
        }
    }
    // Observers are told outside the lock: what they release may take a moment.
    for (const auto& observer : live) observer->operation_boundary(running);
}

// The caller must hold mutex_ and have passed is_cacheable_prefix already, which is why
// ReadOnlyCommands needs no further test here.
bool CliCommandCache::admits_locked(std::span<const std::string> arguments) const noexcept {
    if (!map_) return false;
    return scope_ == CacheScope::ReadOnlyCommands || cache::is_org_fact(arguments);
}

std::optional<CliJsonResult> CliCommandCache::lookup(
    std::string_view executable, std::span<const std::string> arguments,
    const std::optional<std::filesystem::path>& working_directory) const {
    if (!cache::is_cacheable_prefix(arguments)) return std::nullopt;
    CacheKey key(executable, arguments, working_directory);
    std::lock_guard lock(mutex_);
    if (!admits_locked(arguments)) return std::nullopt;
    auto found = map_->find(key);
    if (found == map_->end()) return std::nullopt;
    // Copied while the lock is held, so the caller's answer outlives a later swap of the map.
    return found->second;
}

void CliCommandCache::store(std::string_view executable, std::span<const std::string> arguments,
                            const std::optional<std::filesystem::path>& working_directory, CliJsonResult result) {
    if (!cache::is_cacheable_prefix(arguments)) return;
    CacheKey key(executable, arguments, working_directory);
    std::lock_guard lock(mutex_);
    // An answer that arrives after the operation has ended finds no map and is dropped. The result
    // itself is not examined, so the caller decides which answers are worth keeping.
    if (!admits_locked(arguments)) return;
    map_->insert_or_assign(std::move(key), std::move(result));
}

}  // namespace ambrel::cli
