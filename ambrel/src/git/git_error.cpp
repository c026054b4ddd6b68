/*
 * Turns failures met while reading or writing a git repository into GitError values, each a kind
 * plus one finished sentence for the user. The factories fill fixed wording with the caller's
 * names, and paths, branches and remotes first lose their control characters, so that a name taken
 * from a repository cannot break the message across lines. The three factories for a failed fetch
 * share one clause builder, and failures of the file system get their reason from
 * io_error_description. The gateway's own errors enter through from_gateway. No state is kept
 * between calls, so they may come in any order.
 */
#include "git/git_error.hpp"

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"
#include "git/gateway.hpp"
#include "metadata_types/name_rules.hpp"
#include "text/text.hpp"

namespace ambrel::git {

// The fixed sentence ends with a full stop, so the label before the path is added here. The
// sentences of the next three factories end with a colon and take the name directly.
GitError GitError::unsafe_path_at(std::string_view path) {
    return {Kind::UnsafePath, fmt::format("{} Offending path: {}", kUnsafePathSentence,
                                          diagnostics::sanitize::replace_control_characters(path))};
}

GitError GitError::not_a_regular_file(std::string_view path) {
    return {Kind::UnsafePath,
            fmt::format("{} {}", kNotARegularFileSentence, diagnostics::sanitize::replace_control_characters(path))};
}

GitError GitError::aliased_destination(std::string_view path) {
    return {Kind::UnsafePath,
            fmt::format("{} {}", kAliasedDestinationSentence, diagnostics::sanitize::replace_control_characters(path))};
}

GitError GitError::undeliverable_component(std::string_view component) {
    return {Kind::UnsafePath,
            fmt::format("{} {}", kUndeliverableSentence, diagnostics::sanitize::replace_control_characters(component))};
}

// The sentence promises that nothing was written to the path, but nothing here checks it: return
// this error only before the first write to that path.
GitError GitError::link_on_the_way(std::string_view link, std::string_view path) {
    return {Kind::UnsafePath,
            fmt::format("{} is a symbolic link in the repository, which a deploy does not write through; nothing was "
                        "written to {}.",
                        diagnostics::sanitize::replace_control_characters(link),
                        diagnostics::sanitize::replace_control_characters(path))};
}

// The two names can differ: when a new branch is made, read is the base whose files are missing
// and branch is the one that was to receive the commit. The caller must not have committed yet,
// since the message says so.
GitError GitError::branch_content_not_held(std::string_view read, std::string_view branch) {
    return {Kind::CommandFailed,
            fmt::format("{} cannot be read: the repository does not hold all of its content. Nothing was committed "
                        "to {}.",
                        diagnostics::sanitize::replace_control_characters(read),
                        diagnostics::sanitize::replace_control_characters(branch))};
}

namespace {

// "the promisor remote {remote} ({url}): {git's words} Once `git fetch {remote}` runs without an error": whom
// git asked, why it gave nothing, and what the user runs until it does.
std::string failed_fetch_clause(std::string_view remote, std::string_view url, std::string_view reason) {
    using diagnostics::sanitize::replace_control_characters;
    // A URL may carry a user's credentials: never shown.
    const std::string shown_url =
        url.empty()
            ? std::string()
            : fmt::format(" ({})", replace_control_characters(diagnostics::sanitize::scrub_credential_urls(url)));
    // Git's output usually ends with a line feed, which this replacement turns into a space. That
    // is why the trimming comes after it and needs to look for spaces only.
    std::string words = replace_control_characters(reason);
    while (!words.empty() && words.back() == ' ') words.pop_back();
    // Git's words must end as a sentence because "Once" follows them. A reason of "timed out" and
    // a line feed becomes "timed out.", while one that already ends with a full stop keeps just
    // that one. A reason of nothing but blanks is empty by now and stays empty.
    if (!words.empty() && !words.ends_with('.')) words += '.';
    // With remote "origin", no URL and the reason "timed out", this gives "the promisor remote
    // origin: timed out. Once `git fetch origin` runs without an error". With an empty reason, the
    // colon and the words give way to a single full stop after the remote. The clause stops
    // without punctuation because each caller goes on with a comma and what to do next.
    return fmt::format("the promisor remote {}{}{} Once `git fetch {}` runs without an error",
                       replace_control_characters(remote), shown_url, words.empty() ? "." : ": " + words,
                       replace_control_characters(remote));
}

}  // namespace

GitError GitError::branch_content_not_fetched(std::string_view read, std::string_view branch, std::string_view remote,
                                              std::string_view url, std::string_view reason) {
    // Only the two branch names are cleaned here: the clause comes back with its remote, URL and
    // reason already cleaned.
    return {
        Kind::CommandFailed,
        fmt::format("{} cannot be read: the repository does not hold all of its content, and git could not fetch "
                    "it from {}, deploy again. Nothing was committed to {}.",
                    diagnostics::sanitize::replace_control_characters(read), failed_fetch_clause(remote, url, reason),
                    diagnostics::sanitize::replace_control_characters(branch))};
}

// A case-sensitive search for git's English words anywhere in the output. Output that words the
// failure in another language, or no output, gives false.
bool says_content_not_held(std::string_view git_output) {
    return git_output.find("from promisor remote") != std::string_view::npos;
}

GitError GitError::not_utf8_text(std::string_view path, std::string_view branch) {
    return {Kind::UnreadableDocument,
            fmt::format("{} in {} is not UTF-8 text.", diagnostics::sanitize::replace_control_characters(path),
                        diagnostics::sanitize::replace_control_characters(branch))};
}

// Only the subject, "{path} in {branch}", is put together here. The rest of the sentence comes
// from metadata_types, which also words the size limit.
GitError GitError::document_too_large(std::string_view path, std::string_view branch) {
    return {Kind::UnreadableDocument, metadata_types::document_too_large_message(fmt::format(
                                          "{} in {}", diagnostics::sanitize::replace_control_characters(path),
                                          diagnostics::sanitize::replace_control_characters(branch)))};
}

// The format supplies the closing full stop, so the descriptions in io_error_description's table
// carry none.
GitError GitError::unreadable_file(std::string_view path, std::string_view branch, std::error_code error) {
    return {Kind::UnreadableDocument,
            fmt::format("{} in {} cannot be read: {}.", diagnostics::sanitize::replace_control_characters(path),
                        diagnostics::sanitize::replace_control_characters(branch), io_error_description(error))};
}

// Takes no error code, unlike unreadable_file: what is lacking is an object of the repository, not
// access to a file on disk.
GitError GitError::content_not_held(std::string_view path, std::string_view branch) {
    return {Kind::UnreadableDocument, fmt::format("{} in {} cannot be read: the repository does not hold its content.",
                                                  diagnostics::sanitize::replace_control_characters(path),
                                                  diagnostics::sanitize::replace_control_characters(branch))};
}

GitError GitError::content_not_fetched(std::string_view path, std::string_view branch, std::string_view remote,
                                       std::string_view url, std::string_view reason) {
    return {Kind::UnreadableDocument,
            fmt::format("{} in {} cannot be read: the repository does not hold its content, and git could not fetch it "
                        "from {}, compare again.",
                        diagnostics::sanitize::replace_control_characters(path),
                        diagnostics::sanitize::replace_control_characters(branch),
                        failed_fetch_clause(remote, url, reason))};
}

// Names no path and is a CommandFailed rather than an UnreadableDocument: without its folders the
// branch cannot even be listed, so the failure belongs to the whole branch and not to one
// document.
GitError GitError::folders_not_fetched(std::string_view branch, std::string_view remote, std::string_view url,
                                       std::string_view reason) {
    return {Kind::CommandFailed,
            fmt::format("{} cannot be read: the repository does not hold its folders, and git could not fetch them "
                        "from {}, compare again.",
                        diagnostics::sanitize::replace_control_characters(branch),
                        failed_fetch_clause(remote, url, reason))};
}

GitError GitError::not_converted(std::string_view path, std::string_view branch, std::string_view what) {
    return {Kind::UnreadableDocument,
            fmt::format("{} in {} has uncommitted changes that git stores only after its {}, which a compare does not "
                        "run; commit them to compare it.",
                        diagnostics::sanitize::replace_control_characters(path),
                        diagnostics::sanitize::replace_control_characters(branch),
                        diagnostics::sanitize::replace_control_characters(what))};
}

// Differs from not_converted in what is known: there the file has changes, here it may have none.
// The advice therefore starts with git status, and asks for a commit only if a change then shows.
GitError GitError::undecided_change(std::string_view path, std::string_view branch, std::string_view what) {
    return {Kind::UnreadableDocument,
            fmt::format("{} in {} may have changed since it was committed: git cannot tell without its {}, which a "
                        "compare does not run. `git status` refreshes git's view of the file; commit any change it "
                        "then shows, and compare again.",
                        diagnostics::sanitize::replace_control_characters(path),
                        diagnostics::sanitize::replace_control_characters(branch),
                        diagnostics::sanitize::replace_control_characters(what))};
}

GitError GitError::unmerged(std::string_view path, std::string_view branch) {
    return {Kind::UnreadableDocument, fmt::format("{} is unmerged in {}; resolve it to compare it.",
                                                  diagnostics::sanitize::replace_control_characters(path),
                                                  diagnostics::sanitize::replace_control_characters(branch))};
}

GitError GitError::unparsable_manifest_paths(std::span<const std::string> refused) {
    // Without this case an empty list would leave the message ending in "Refused package
    // directories: " with nothing after it.
    if (refused.empty()) return {Kind::NotAnSfdxProject, std::string(kUnparsableManifestSentence)};
    return {Kind::NotAnSfdxProject, fmt::format("{} Refused package directories: {}", kUnparsableManifestSentence,
                                                diagnostics::sanitize::refused_directory_list(refused))};
}

std::string_view side_word(BranchSide side) noexcept { return side == BranchSide::Source ? "source" : "target"; }

GitError GitError::missing_sfdx_project(BranchSide side, std::string_view branch) {
    // fmt::runtime switches off the compile-time check of the format. The number and order of
    // placeholders in the header's constant must match the arguments here, side word first and
    // then branch, since too few arguments throw fmt::format_error when the message is built.
    return {Kind::NotAnSfdxProject, fmt::format(fmt::runtime(kMissingSfdxProjectFormat), side_word(side),
                                                diagnostics::sanitize::replace_control_characters(branch))};
}

GitError GitError::no_package_directory(BranchSide side, std::string_view branch,
                                        std::span<const std::string> refused) {
    const std::string name = diagnostics::sanitize::replace_control_characters(branch);
    // An empty list means the project file names no directory at all. A filled one means it names
    // some and each was refused, which takes the other format with a third placeholder for the
    // list.
    if (refused.empty()) {
        return {Kind::UnusableSfdxProject, fmt::format(fmt::runtime(kNoPackageDirectoryFormat), side_word(side), name)};
    }
    return {Kind::UnusableSfdxProject, fmt::format(fmt::runtime(kNoSafePackageDirectoryFormat), side_word(side), name,
                                                   diagnostics::sanitize::refused_directory_list(refused))};
}

// The reason goes in exactly as given, so the caller passes words ready to show and without a
// final full stop, which the format adds.
GitError GitError::unreadable_force_ignore(BranchSide side, std::string_view branch, std::string_view reason) {
    return {Kind::UnusableSfdxProject, fmt::format(fmt::runtime(kUnreadableForceIgnoreFormat), side_word(side),
                                                   diagnostics::sanitize::replace_control_characters(branch), reason)};
}

GitError GitError::file_system(std::string_view step, std::error_code error) {
    return {Kind::FileSystem, fmt::format("{}: {}", step, io_error_description(error))};
}

// Only the path is cleaned. The step is the caller's own wording and, as in file_system, is used
// unchanged.
GitError GitError::file_system_at(std::string_view step, std::string_view path, std::error_code error) {
    return {Kind::FileSystem, fmt::format("{} {}: {}", step, diagnostics::sanitize::replace_control_characters(path),
                                          io_error_description(error))};
}

GitError GitError::from_gateway(const GitGatewayError& error) {
    // Only a failed start says that git itself is unusable. A time-out, a cancellation or a
    // refused path says nothing about the installation, so those kinds leave the switch and become
    // CommandFailed with the gateway's sentence alone. They are listed by name, without a default,
    // so that a compiler warning on unhandled enumerators can point out a newly added kind.
    switch (error.kind) {
        case GitGatewayError::Kind::StartFailed: {
            const std::string_view detail = text::trim(error.message());
            if (detail.empty()) return {Kind::GitUnusable, std::string(kGitUnusableSentence)};
            return {Kind::GitUnusable, fmt::format("{} {}", kGitUnusableSentence, detail)};
        }
        case GitGatewayError::Kind::TimedOut:
        case GitGatewayError::Kind::Cancelled:
        case GitGatewayError::Kind::NulInPath: break;
    }
    return {Kind::CommandFailed, std::string(error.message())};
}

// Comparing with std::errc matches by meaning and not by raw number, so a code from the system
// category is recognised as well as a generic one.
std::string io_error_description(std::error_code error) {
    // Short words for the common kinds; any other error reads as the system words it (never a path).
    if (error == std::errc::no_such_file_or_directory) return "not found";
    // POSIX has two codes for a refusal, EACCES and EPERM; the user reads the same words for both.
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return "permission denied";
    }
    if (error == std::errc::file_exists) return "already exists";
    if (error == std::errc::not_a_directory) return "not a directory";
    if (error == std::errc::is_a_directory) return "is a directory";
    if (error == std::errc::directory_not_empty) return "directory not empty";
    if (error == std::errc::read_only_file_system) return "read-only file system";
    if (error == std::errc::no_space_on_device) return "storage full";
    if (error == std::errc::filename_too_long) return "file name too long";
    if (error == std::errc::too_many_symbolic_link_levels) return "filesystem loop";
    if (error == std::errc::invalid_argument) return "invalid input";
    if (error == std::errc::file_too_large) return "file too large";
    if (error == std::errc::interrupted) return "interrupted";
    if (error == std::errc::resource_unavailable_try_again) return "would block";
    // The first is the limit of the process, the second that of the whole system.
    if (error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system) {
        return "too many open files";
    }
    if (error == std::errc::cross_device_link) return "crosses devices";
    // The one result that is not fixed text: its wording depends on the platform, so nothing
    // should compare against it. The fallback keeps a message such as "{step}: {reason}" from
    // ending right after its colon.
    std::string system = error.message();
    return system.empty() ? std::string("other error") : system;
}

}  // namespace ambrel::git
