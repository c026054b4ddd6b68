#pragma once

// `AnswerMemo` keeps, for one session's git gateway, the answers of git that no later change of the
// repository can alter, so that a session that looks at one branch again (every metadata type listed in
// turn, the compare, the permission screen, the deploy) does not ask git again:
//   - a command whose output is a function of its words alone: "ls-tree -z" of a full object id (a commit or a
//     tree, which names its content), and "check-ref-format --branch" of a name without "@" (which only the
//     "@{-N}" and "@{upstream}" forms read the repository for);
//   - an object read through "cat-file --batch" by a full object id, alone or followed by "^{tree}" or
//     ":<path>".
// A command is kept only when git ran it to its end without a signal ("ls-tree" only when it succeeded: a
// partial clone may fetch the trees it lacked), an object only when git held it (a blob or a tree, with its
// bytes); nothing the repository's refs, index, working tree or configuration say is ever kept. The key holds
// the repository's path, the program, every setting and environment variable of the run and its words, so a
// run under other settings is asked of git. Object ids name their content in every repository; an id kept for
// one repository path answers only for that path. The one git feature that changes what an id shows, a
// replacement ref (`git replace`), is taken as it was when the answer was kept.
//
// Bounded: beyond `kAnswerMemoBytes` the oldest answers go first; one larger than a quarter of the bound is
// never kept. Thread-safe: `mutex_` guards every member.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "git/gateway.hpp"

namespace ambrel::git {

inline constexpr std::size_t kAnswerMemoBytes = std::size_t{64} << 20;

class AnswerMemo {
public:
    AnswerMemo() = default;
    AnswerMemo(const AnswerMemo&) = delete;
    AnswerMemo& operator=(const AnswerMemo&) = delete;

    // Whether the command's output depends only on its words (the gateway's leading words and settings
    // aside).
    static bool command_is_kept(std::span<const std::string> args);
    // Whether the name asks "cat-file --batch" for a fixed object.
    static bool object_name_is_kept(std::string_view name);

    std::optional<GitCommandOutput> answer(const std::string& key) const;
    // Keeps the output of the command, when `command_is_kept` accepts it and git ran it to an end that may
    // be kept.
    void keep_answer(std::string key, std::span<const std::string> args, const GitCommandOutput& output);

    // The object kept under `key`, as a read with `limit` gives it: without its bytes when it is larger.
    std::optional<GitObject> object(const std::string& key, std::uint64_t limit) const;
    // Keeps an object read whole.
    void keep_object(std::string key, const GitObject& object);

    // How many bytes the kept answers hold.
    std::size_t bytes() const;

private:
    struct Kept {
        std::variant<GitCommandOutput, GitObject> value;
        // What it counts against the bound, its key included.
        std::size_t bytes = 0;
    };
    void keep(std::string key, std::variant<GitCommandOutput, GitObject> value, std::size_t bytes);

    // Guards everything below.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Kept> kept_;
    std::deque<std::string> order_;
    std::size_t bytes_ = 0;
};

}  // namespace ambrel::git
