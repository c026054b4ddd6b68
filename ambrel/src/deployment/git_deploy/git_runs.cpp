/*
 * Runs git through a gateway for a deploy that writes a commit, and turns what git prints or fails
 * with into values and sentences. Listings separated by NUL bytes are parsed into per-path before
 * and after entries, which can then be written out again as index entries that restore the before
 * side. A branch is moved by compare-and-swap: swap_branch names the tip it expects, and on
 * failure reads the tip again to tell what really happened. swap_back takes the same BranchSwap
 * and commit to reverse a move that succeeded. No state is kept between calls, and git failures
 * come back as values, worded through command_failed, failure_of and reason_of.
 */
#include "deployment/git_deploy/git_runs.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "deployment/git_deploy/git_deploy.hpp"
#include "diagnostics/sanitize.hpp"
#include "text/text.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

// The exit status of "rev-parse --verify --quiet" for a ref that does not exist.
constexpr std::int32_t kRefMissingExitCode = 1;
// The old value of a swap that makes a branch: git's id of no object, as long as the ids it makes.
constexpr char kZeroDigit = '0';

// Plain ASCII ranges keep this independent of the locale. Bytes of a UTF-8 sequence fail the test,
// so shell_word quotes words that hold them.
bool plain_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./@%+=:,-").find(c) != std::string_view::npos;
}

}  // namespace

// A ref without the heads prefix comes back whole, so a bare branch name may be passed too.
std::string branch_of_ref(std::string_view ref) {
    return std::string(ref.starts_with(kHeadsPrefix) ? ref.substr(kHeadsPrefix.size()) : ref);
}

// These are git's two modes for ordinary files, plain and executable. Symbolic links (120000) and
// submodules (160000) are left out.
bool is_regular_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

// Empty pieces are dropped and a last piece without a closing NUL is kept. Line feeds at the end
// of a piece are cut first, so "a", NUL, "b", line feed, NUL gives "a" and "b", and a piece of
// line feeds alone vanishes.
std::vector<std::string> nul_pieces(std::string_view output) {
    std::vector<std::string> pieces;
    while (!output.empty()) {
        const std::size_t end = output.find('\0');
        std::string_view piece = output.substr(0, end);
        // Without this case npos + 1 would wrap to 0 and the loop would never end.
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
        if (!piece.empty()) pieces.emplace_back(piece);
    }
    return pieces;
}

// Reads records of the form ":<status words>", NUL, path, NUL. Anything else fails the whole
// listing instead of giving a partial map. A rename record carries two paths, so its second path
// stands where the next ':' is due and yields nullopt; the listing has to be made without rename
// detection.
std::optional<std::map<std::string, RawChange>> raw_changes(std::string_view output) {
    // A mode of all zeros, and the id of no object, stand for a side that lacks the path.
    const auto side = [](std::string_view mode, std::string_view id) -> std::optional<TreeEntry> {
        if (std::ranges::all_of(mode, [](char c) { return c == kZeroDigit; })) return std::nullopt;
        return TreeEntry{std::string(mode), std::string(id)};
    };
    std::map<std::string, RawChange> changes;
    while (!output.empty()) {
        const std::size_t status_end = output.find('\0');
        if (status_end == std::string_view::npos || !output.starts_with(':')) return std::nullopt;
        const std::string_view status = output.substr(1, status_end - 1);
        const std::size_t path_end = output.find('\0', status_end + 1);
        if (path_end == std::string_view::npos) return std::nullopt;
        const std::string_view path = output.substr(status_end + 1, path_end - status_end - 1);
        output.remove_prefix(path_end + 1);
        // "<mode> <mode> <id> <id> <status>"
        std::vector<std::string_view> words;
        for (std::string_view rest = status; !rest.empty();) {
            const std::size_t space = rest.find(' ');
            words.push_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        // Two spaces in a row make an empty word, which breaks the count and rejects the record.
        // The fifth word, the status letter, is counted but not kept.
        if (words.size() != 5 || path.empty()) return std::nullopt;
        // The words run old mode, new mode, old id, new id, hence the pairs 0 with 2 and 1 with 3.
        // For a deleted file the words "100644 000000 <id> <zeros> D" give a before entry and no
        // after entry. A path listed twice keeps its last record.
        changes[std::string(path)] = RawChange{side(words[0], words[2]), side(words[1], words[3])};
    }
    return changes;
}

std::expected<std::map<std::string, RawChange>, git::GitError> read_raw_changes(const git::GitGateway& gateway,
                                                                                const std::filesystem::path& repository,
                                                                                const std::filesystem::path& directory,
                                                                                const std::vector<std::string>& args) {
    auto listed = gateway.execute(directory, args);
    if (!listed) return std::unexpected(git::GitError::from_gateway(listed.error()));
    // Any status but 0 is a failure here, so args must not ask diff for --exit-code, which reports
    // differences as 1.
    if (listed->exit_code != 0) return std::unexpected(command_failed(*listed, repository, directory));
    auto changes = raw_changes(listed->stdout_text);
    if (!changes) {
        // args must hold at least the subcommand, since its first element names the command in
        // this message.
        return std::unexpected(
            git::GitError::command_failed(fmt::format("git {} gave a listing this deploy cannot read.", args.front())));
    }
    return std::move(*changes);
}

// Builds input in the form "git update-index -z --index-info" reads: mode, space, id, tab, path,
// NUL. A path that existed before gets its old mode and id; one that was added gets mode 0, which
// takes it out. Paths without a recorded change are skipped.
std::string entries_back(const std::map<std::string, RawChange>& changes, const std::vector<std::string>& paths) {
    std::string entries;
    for (const std::string& path : paths) {
        const auto found = changes.find(path);
        if (found == changes.end()) continue;
        const std::optional<TreeEntry>& before = found->second.before;
        // Mode 0 removes the entry; the id only has to be one.
        const std::string id = before                ? before->id
                               : found->second.after ? std::string(found->second.after->id.size(), kZeroDigit)
                                                     : std::string(40, kZeroDigit);
        entries += fmt::format("{} {}\t", before ? before->mode : "0", id);
        entries.append(path).push_back('\0');
    }
    return entries;
}

// The sentence is a format string known only at run time, so its placeholders are not checked by
// the compiler. They are filled with the reason first, then the branch.
git::GitError failed_step(std::string_view sentence, const git::GitError& reason, std::string_view branch) {
    return git::GitError(reason.kind(), fmt::format(fmt::runtime(sentence), reason_of(reason), shown(branch)));
}

git::GitError command_failed(const git::GitCommandOutput& output, const std::filesystem::path& repository,
                             const std::filesystem::path& directory) {
    const std::filesystem::path paths[] = {repository, directory};
    return git::GitError::command_failed(output.diagnostic_for(paths));
}

std::expected<void, git::GitError> run_in_batches(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::filesystem::path& directory,
    const std::vector<std::string>& leading, const std::vector<std::string>& paths, std::size_t budget,
    const std::function<void(const git::GitCommandOutput&)>& each, std::int32_t also_success) {
    // The callback can only answer true or false, so the git error that ended the run is carried
    // out through this variable.
    std::optional<git::GitError> failed;
    auto ran = git::gateway::execute_in_batches(gateway, directory, leading, paths, budget,
                                                [&](const git::GitCommandOutput& output) {
                                                    // also_success lets a caller accept one more exit
                                                    // status, for commands that use a nonzero status as
                                                    // an answer. The output of such a batch still
                                                    // reaches the callback.
                                                    if (output.exit_code != 0 && output.exit_code != also_success) {
                                                        failed = command_failed(output, repository, directory);
                                                        return false;
                                                    }
                                                    if (each) each(output);
                                                    return true;
                                                });
    if (!ran) return std::unexpected(git::GitError::from_gateway(ran.error()));
    if (failed) return std::unexpected(std::move(*failed));
    return {};
}

// Quotes text for a POSIX shell. An empty text becomes '' so that it still counts as a word, and
// it's becomes 'it'\''s': close the quote, add an escaped one, open again.
std::string shell_word(std::string_view text) {
    if (!text.empty() && std::ranges::all_of(text, plain_character)) return std::string(text);
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'') {
            word += "'\\''";
        } else {
            word += c;
        }
    }
    word += '\'';
    // Replacement comes last and covers the finished word, so a text with control characters is
    // not reproduced byte for byte.
    return diagnostics::sanitize::replace_control_characters(word);
}

std::string shell_words(const std::vector<std::string>& texts, std::string_view prefix) {
    std::string words;
    for (const std::string& text : texts) {
        if (!words.empty()) words += ' ';
        // The prefix is joined before quoting, so prefix and text stay one shell word: "./" with
        // "a b" gives './a b'.
        words += shell_word(fmt::format("{}{}", prefix, text));
    }
    return words;
}

// Call this only once the run is known to have failed; an output with exit status 0 would be
// worded as a failure as well.
git::GitError failure_of(const std::expected<git::GitCommandOutput, git::GitGatewayError>& output,
                         const std::filesystem::path& repository, const std::filesystem::path& directory) {
    if (!output) return git::GitError::from_gateway(output.error());
    return command_failed(*output, repository, directory);
}

// The result is never empty and ends with a full stop, so a template can go on with a new sentence
// after it: "disk full" becomes "disk full."
std::string reason_of(const git::GitError& error) {
    std::string text = error.message();
    if (text.empty()) text = "git gave no reason";
    if (!text.ends_with('.')) text += '.';
    return text;
}

// Three outcomes: an id, an empty optional inside a success when the ref does not exist, and an
// error when git could not answer. Callers must keep the last two apart, because only the first of
// them says that the branch is absent.
std::expected<std::optional<std::string>, git::GitError> read_tip(const git::GitGateway& gateway,
                                                                  const std::filesystem::path& repository,
                                                                  const std::string& ref) {
    // The doubled braces are fmt escapes, so git gets "<ref>^{commit}", which follows a tag to its
    // commit.
    auto output = gateway.execute(repository, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", ref)});
    if (!output) return std::unexpected(git::GitError::from_gateway(output.error()));
    if (output->exit_code == kRefMissingExitCode) return std::optional<std::string>();
    const std::string_view id = text::trim(output->stdout_text);
    if (output->exit_code != 0 || !git::gateway::is_object_id(id)) {
        return std::unexpected(command_failed(*output, repository, repository));
    }
    return std::optional<std::string>(std::string(id));
}

namespace {

// Whether the hooks folder holds a reference-transaction hook git would run.
bool holds_ref_transaction_hook(const std::optional<std::string>& hooks_path) {
    if (!hooks_path) return false;
    const std::filesystem::path hook = std::filesystem::path(*hooks_path) / "reference-transaction";
    std::error_code error;
    // The error_code overload makes a missing or unreadable folder count as no hook instead of
    // throwing. The execute bit matters because git skips hooks that lack it.
    return std::filesystem::is_regular_file(hook, error) && ::access(hook.c_str(), X_OK) == 0;
}

// Whether git could lock and write the swap's ref now: the update made ready and dropped again, with no hook.
bool update_could_be_made(const git::GitGateway& gateway, const BranchSwap& swap, const std::string& commit,
                          const std::string& old) {
    // "prepare" takes the ref lock and checks the old value, and "abort" lets go without writing,
    // so the branch stays as it was.
    const std::string input = fmt::format("start\nupdate {} {} {}\nprepare\nabort\n", swap.branch_ref, commit, old);
    auto tried = gateway.with_setting(std::string(kNoHooks))
                     .execute_with_input(swap.repository, {"update-ref", "--stdin"}, input);
    return tried && tried->exit_code == 0;
}

}  // namespace

// An error from update-ref does not prove that the branch stayed put, since the run may have
// failed after the ref was written. The tip read afterwards decides: at the new commit it is a
// success, at the expected tip nothing moved, and elsewhere another writer came first. The flag in
// SwapFailure is true only when the tip was seen unchanged.
std::expected<void, SwapFailure> swap_branch(const git::GitGateway& gateway, const BranchSwap& swap,
                                             const std::string& commit) {
    // With no expected tip the old value is all zeros, which makes git refuse the update if the
    // branch already exists.
    const std::string old = swap.expected_tip.value_or(std::string(commit.size(), kZeroDigit));
    auto swapped =
        gateway.for_hooks().execute(swap.repository, {"update-ref", "-m", swap.message, swap.branch_ref, commit, old});
    if (swapped && swapped->exit_code == 0) return {};
    const git::GitError reason = failure_of(swapped, swap.repository, swap.repository);
    auto tip = read_tip(gateway, swap.confirm_in.empty() ? swap.repository : swap.confirm_in, swap.branch_ref);
    if (!tip) return std::unexpected(SwapFailure{false, unconfirmed_commit(swap.branch, commit, reason)});
    if (*tip == commit) return {};
    // Both sides are optionals, so a branch that was to be made and is still absent matches here
    // too.
    if (*tip == swap.expected_tip) {
        // The hook is blamed only if git itself ran, a runnable hook exists, and the same update
        // can be prepared with hooks off. The order keeps the extra git command for the case where
        // the first two hold.
        const bool hook_refused =
            swapped && holds_ref_transaction_hook(swap.hooks_path) && update_could_be_made(gateway, swap, commit, old);
        // Both sentences are filled with the same arguments in the same order: branch, reason,
        // branch.
        return std::unexpected(
            SwapFailure{true, git::GitError::command_failed(fmt::format(
                                  fmt::runtime(hook_refused ? kRefUpdateRefusedSentence : kBranchNotMovedSentence),
                                  shown(swap.branch), reason_of(reason), shown(swap.branch)))});
    }
    // A branch the deploy was to make that another writer made meanwhile: comparing again cannot help,
    // another name can.
    const std::string_view sentence = swap.expected_tip ? kChangedWhileWritingSentence : kNewBranchExistsSentence;
    return std::unexpected(
        SwapFailure{false, git::GitError::command_failed(fmt::format(fmt::runtime(sentence), shown(swap.branch)))});
}

// Passing the commit as the old value means the branch is put back only while it still points
// there; if someone has built on it since, git refuses and the newer work stays.
std::expected<void, git::GitError> swap_back(const git::GitGateway& gateway, const BranchSwap& swap,
                                             const std::string& commit) {
    std::vector<std::string> args{"update-ref", "-m", swap.message};
    if (swap.expected_tip) {
        args.insert(args.end(), {swap.branch_ref, *swap.expected_tip, commit});
    } else {
        // The branch did not exist before the swap, so going back means deleting it.
        args.insert(args.end(), {"-d", swap.branch_ref, commit});
    }
    auto undone = gateway.for_hooks().execute(swap.repository, args);
    if (!undone || undone->exit_code != 0) return std::unexpected(failure_of(undone, swap.repository, swap.repository));
    return {};
}

git::GitError unconfirmed_commit(std::string_view branch, const std::string& commit, const git::GitError& reason) {
    // The second argument brings its own leading space, so the template must not put one before
    // that placeholder.
    return git::GitError::command_failed(fmt::format(fmt::runtime(kUnconfirmedCommitSentence), shown(branch),
                                                     fmt::format(" as {}", commit), reason_of(reason), shown(branch)));
}

git::GitError file_not_written(std::string_view step, std::string_view path, std::error_code error,
                               std::string_view branch) {
    return {git::GitError::Kind::FileSystem,
            fmt::format(fmt::runtime(kFileNotWrittenSentence),
                        git::GitError::file_system_at(step, path, error).message(), shown(branch))};
}

}  // namespace ambrel::deployment::git_deploy
