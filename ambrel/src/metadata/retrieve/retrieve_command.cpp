/*
 * Runs one project retrieve, decides whether it succeeded and condenses its answer into a report.
 * `retrieve_one` drives the path: the arguments go to the gateway, the outcome goes to
 * `judge_retrieve_run`, and only after a good verdict does the JSON reach `retrieve_report`. That
 * order matters, because the verdict is what proves that the outcome holds an answer at all. The
 * problem texts are cleaned before the patterns below are matched against them, so the patterns
 * see single-line and possibly shortened words. Apart from the compiled patterns nothing is kept
 * between calls.
 */
#include "metadata/retrieve/retrieve_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cli/catalog_results.hpp"
#include "metadata/retrieve/manifest/api_versions.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::retrieve {
namespace {

constexpr std::string_view kOutputFolder = "force-app/main/default";

// The alias comes first here but second in the aggregate. The two output texts are both plain
// strings, so swapping them would still compile; keep the order of the braces in step with the
// fields of `Failed`.
MetadataRetrieveError failed(std::string_view alias, std::optional<std::int64_t> status, std::string stdout_text,
                             std::string stderr_text, std::optional<std::string> detail, std::int32_t exit_code,
                             bool timed_out) {
    return MetadataRetrieveError::Failed{
        status,    std::string(alias), std::move(stdout_text), std::move(stderr_text), std::move(detail),
        exit_code, timed_out};
}

// The status when it is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer_status(const json::Value& answer) {
    const json::Value* status = json::find(answer, "status");
    if (status == nullptr || !json::is_integer(*status)) return std::nullopt;
    return json::as_int64(*status);
}

// The error envelope's "{name}: {message}", cleaned; none for any other answer.
std::optional<std::string> envelope_detail(const cli::CliJsonResult& result) {
    const auto detail = cli::catalogs::json_error_detail(result.stdout_text);
    if (!detail) return std::nullopt;
    return clean_cli_text(*detail);
}

// The org's own verdict on a retrieve that the CLI answered with status 0: none when it did not fail.
std::optional<std::string> unsuccessful_retrieve_detail(const json::Value& answer) {
    const json::Value* result = json::find(answer, "result");
    if (result == nullptr || !result->is_object()) return std::nullopt;
    bool unsuccessful = false;
    if (const json::Value* success = json::find(*result, "success")) {
        if (json::as_bool(*success) == false) unsuccessful = true;
    }
    if (const json::Value* status = json::find(*result, "status")) {
        if (const auto state = json::as_string(*status)) {
            unsuccessful = unsuccessful || std::ranges::find(kUnsuccessfulRetrieveStates, *state) !=
                                               std::end(kUnsuccessfulRetrieveStates);
        }
    }
    // Either sign is enough: a "success" of true beside a "status" of "Failed" is still a failure.
    // With "success" absent, a state outside the list gives no verdict and the run passes.
    if (!unsuccessful) return std::nullopt;
    if (const json::Value* message = json::find(*result, "errorMessage")) {
        if (const auto text = json::as_string(*message); text && !text::is_blank(*text)) {
            std::string cleaned = clean_cli_text(*text);
            // Blankness is tested again because cleaning turns control characters into spaces,
            // which can leave nothing to read. The fixed sentence below then takes the place of
            // the org's message.
            if (!text::is_blank(cleaned)) return cleaned;
        }
    }
    return std::string(kRetrieveDidNotSucceed);
}

// A member of an object that is a JSON string.
std::optional<std::string_view> string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = json::find(value, key);
    // An absent member and one that is not a string both give none, so callers need a single test.
    return member == nullptr ? std::nullopt : json::as_string(*member);
}

bool has_output(const std::filesystem::path& folder) {
    struct stat status {};
    // `lstat` describes the entry itself, so a link to a filled directory fails the `S_ISDIR`
    // test, where `stat` would let it through.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
    std::error_code error;
    const std::filesystem::directory_iterator entries(folder, error);
    // A default-constructed iterator is the end position, so being unequal to it means at least
    // one entry, of whatever kind. A directory that cannot be opened counts as having no output.
    return !error && entries != std::filesystem::directory_iterator();
}

}  // namespace

std::filesystem::path manifest_path_of(const std::filesystem::path& project) {
    // The path must be absolute because the command runs inside the project folder: for a project
    // given as `work`, a relative path would be looked up as `work/work/manifest/package.xml`.
    return manifest::absolute_normalized(project / "manifest" / "package.xml");
}

std::vector<std::string> retrieve_arguments(const std::filesystem::path& manifest_path, std::string_view alias) {
    return {"project",      "retrieve",         "start", "--manifest", text::decode_lossy(manifest_path.native()),
            "--target-org", std::string(alias), "--json"};
}

std::string clean_cli_text(std::string_view text) {
    // Redaction sees the whole text before it is cut. Cutting first could split a secret at the
    // limit and leave a piece that is no longer recognised.
    const std::string cleaned = text::replace_control_characters(cli::SfCliGateway::sanitize(text));
    return std::string(text::first_chars(cleaned, kMaxCliTextChars));
}

std::expected<void, MetadataRetrieveError> judge_retrieve_run(
    std::string_view alias, const std::expected<cli::CliJsonResult, cli::CliError>& outcome) {
    if (!outcome) {
        const cli::CliError& error = outcome.error();
        if (error.is_cancelled()) return std::unexpected(MetadataRetrieveError::Cancelled{});
        if (error.get_if<cli::CliError::Process>() != nullptr) {
            return std::unexpected(MetadataRetrieveError::CouldNotRun{std::string(alias), error.message()});
        }
        // An error of a kind other than the two read below keeps these defaults, so it ends as
        // `InvalidResponse` rather than `Failed`.
        std::string stdout_text;
        std::string stderr_text;
        std::int32_t exit_code = 0;
        bool timed_out = false;
        if (const auto* none = error.get_if<cli::CliError::NoJson>()) {
            stdout_text = none->stdout_text;
            stderr_text = none->stderr_text;
            exit_code = none->exit_code;
            timed_out = none->timed_out;
        } else if (const auto* malformed = error.get_if<cli::CliError::MalformedJson>()) {
            stdout_text = malformed->stdout_text;
            stderr_text = malformed->stderr_text;
            exit_code = malformed->exit_code;
            timed_out = malformed->timed_out;
        }
        // Without JSON the process result decides. Exit code 1 gives `Failed` with both captured
        // texts; exit code 0 without a time-out gives `InvalidResponse`, since the command claimed
        // success but left nothing to judge.
        if (exit_code != 0 || timed_out) {
            return std::unexpected(failed(alias, std::nullopt, std::move(stdout_text), std::move(stderr_text),
                                          std::string(kMalformedOrMissingJson), exit_code, timed_out));
        }
        return std::unexpected(
            MetadataRetrieveError::InvalidResponse{std::string(alias), std::string(kMalformedOrMissingJson)});
    }

    const cli::CliJsonResult& result = *outcome;
    const auto status = integer_status(result.json);
    // A status of another type, such as the string "0", counts as missing. The exit code and the
    // time-out then choose the error as above, but here the envelope's own text can serve as the
    // detail.
    if (!status) {
        if (result.exit_code != 0 || result.timed_out) {
            return std::unexpected(failed(alias, std::nullopt, result.stdout_text, result.stderr_text,
                                          envelope_detail(result), result.exit_code, result.timed_out));
        }
        return std::unexpected(MetadataRetrieveError::InvalidResponse{std::string(alias), std::string(kStatusMissing)});
    }
    // The three signs are independent: status 0 with exit code 1 fails, and so does a timed-out
    // run that had already printed a complete answer.
    if (*status != 0 || result.exit_code != 0 || result.timed_out) {
        return std::unexpected(failed(alias, status, result.stdout_text, result.stderr_text, envelope_detail(result),
                                      result.exit_code, result.timed_out));
    }
    // The CLI answers a retrieve that failed in the org with status 0 and exit code 0; without this
    // test a failed target retrieve would look like an empty org.
    if (auto detail = unsuccessful_retrieve_detail(result.json)) {
        return std::unexpected(failed(alias, status, result.stdout_text, result.stderr_text, std::move(detail),
                                      result.exit_code, result.timed_out));
    }
    return {};
}

std::vector<std::string> retrieve_problems(const json::Value& answer) {
    std::vector<std::string> problems;
    const json::Value* result = json::find(answer, "result");
    const json::Value* messages = result == nullptr ? nullptr : json::find(*result, "messages");
    if (messages == nullptr) return problems;
    auto take = [&](const json::Value& element) {
        const json::Value* problem = json::find(element, "problem");
        if (problem == nullptr) return;
        const auto text = json::as_string(*problem);
        if (text && !text->empty()) problems.push_back(clean_cli_text(*text));
    };
    // A lone object is treated like a list of one. A value that is neither an object nor an array
    // leaves the list empty.
    if (messages->is_object()) {
        take(*messages);
    } else if (const json::Array* elements = json::as_array(*messages)) {
        for (const json::Value& element : *elements) take(element);
    }
    return problems;
}

// Words already held win, because `emplace` leaves an existing key alone: if both reports name the
// same member, the reason in this one stays. The order in which reports are merged therefore
// matters.
void RetrieveReport::merge(const RetrieveReport& other) {
    for (const std::string& problem : other.problems) {
        if (std::ranges::find(problems, problem) == problems.end()) problems.push_back(problem);
    }
    for (const auto& [member, words] : other.unretrieved) unretrieved.emplace(member, words);
    for (const auto& [file, words] : other.unretrieved_files) unretrieved_files.emplace(file, words);
    for (const auto& [type, words] : other.unknown_types) unknown_types.emplace(type, words);
}

namespace {

const re2::RE2& not_found_pattern() {
    // The name group is greedy and allows apostrophes, since the fixed ending marks where the name
    // stops: "Entity of type 'Layout' named 'Owner's View' cannot be found" gives `Owner's View`.
    static const re2::RE2 pattern(R"(^Entity of type '([^']+)' named '(.+)' cannot be found$)");
    return pattern;
}

// A type and a member named in quotes: "Entity of type 'ApexClass' named 'X' …".
const re2::RE2& quoted_member_pattern() {
    // Here a name ends at its first apostrophe, as no fixed words follow to mark its end. The `\b`
    // keeps a longer word such as "subtype" from starting a match.
    static const re2::RE2 pattern(R"(\btype '([^']+)' named '([^']+)')");
    return pattern;
}

// A file named in the words: "… file name:classes/X.cls."
const re2::RE2& named_file_pattern() {
    // The capture stops at white space, a comma or a semicolon, but takes in a full stop that
    // closes the sentence; `problem_file` strips it.
    static const re2::RE2 pattern(R"(file name:\s*([^\s,;]+))");
    return pattern;
}

const re2::RE2& unknown_type_pattern() {
    static const re2::RE2 pattern(R"(Unknown type name '([^']+)')");
    return pattern;
}

std::string normalised_file(std::string_view file) {
    std::string path(text::trim(file));
    // Backslashes are converted before trailing slashes are dropped, so `a\b\` ends as `a/b`. A
    // text of slashes alone becomes empty, which `problem_file` takes as naming no file.
    std::replace(path.begin(), path.end(), '\\', '/');
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// The fixed ending is part of the test, so words that continue after it, or that were cut before
// it, answer false.
bool says_not_found(std::string_view words) { return re2::RE2::FullMatch(words, not_found_pattern()); }

std::optional<std::string> problem_file(std::string_view file_name, std::string_view words) {
    std::string file = normalised_file(file_name);
    const std::size_t slash = file.rfind('/');
    // Without a slash the whole text is the last part, so a bare `package.xml` is recognised too.
    // `last` is a view into `file` and must not be used once `file` is assigned again below.
    const std::string_view last = std::string_view(file).substr(slash == std::string::npos ? 0 : slash + 1);
    if (!file.empty() && last != "package.xml") return file;
    std::string named;
    // For the file name `unpackaged/package.xml` and words ending in "file name:classes/X.cls.",
    // the first test falls through, the pattern captures `classes/X.cls.`, and removing the full
    // stop gives `classes/X.cls`.
    if (!re2::RE2::PartialMatch(words, named_file_pattern(), &named)) return std::nullopt;
    while (!named.empty() && named.back() == '.') named.pop_back();
    file = normalised_file(named);
    if (file.empty()) return std::nullopt;
    return file;
}

RetrieveReport retrieve_report(const json::Value& answer) {
    RetrieveReport report;
    for (std::string& problem : retrieve_problems(answer)) {
        // `retrieve_problems` keeps duplicates; the search drops them here while preserving the
        // order of first appearance.
        if (std::ranges::find(report.problems, problem) == report.problems.end()) {
            report.problems.push_back(std::move(problem));
        }
    }
    const json::Value* result = json::find(answer, "result");
    const json::Value* files = result == nullptr ? nullptr : json::find(*result, "files");
    const auto take_file = [&](const json::Value& file) {
        // An absent or non-text state compares unequal to "Failed", so such entries are skipped
        // like those that were retrieved.
        if (string_member(file, "state") != std::optional<std::string_view>("Failed")) return;
        const auto type = string_member(file, "type");
        const auto name = string_member(file, "fullName");
        // Type and name together form the key, so an entry lacking either cannot be recorded.
        if (!type || !name || type->empty() || name->empty()) return;
        std::string words;
        for (std::string_view key : {"error", "problem"}) {
            // A blank text does not end the search: an "error" of spaces lets "problem" supply the
            // words. If neither has any, the words stay empty for now.
            if (const auto text = string_member(file, key); text && !text::is_blank(*text)) {
                words = clean_cli_text(*text);
                break;
            }
        }
        report.unretrieved.emplace(std::pair{std::string(*type), std::string(*name)}, std::move(words));
    };
    if (files != nullptr && files->is_object()) {
        take_file(*files);
    } else if (const json::Array* elements = files == nullptr ? nullptr : json::as_array(*files)) {
        for (const json::Value& element : *elements) take_file(element);
    }
    // The problems that name their member in quotes stand for it, with their words (an entity the org
    // could not find among them); those that name a file stand for the file's component; those that call
    // a type unknown stand for the type.
    for (const std::string& problem : report.problems) {
        std::string type;
        std::string name;
        // The stricter pattern goes first because it copes with apostrophes in a name; the looser
        // one would cut `Owner's View` down to `Owner`.
        if (re2::RE2::FullMatch(problem, not_found_pattern(), &type, &name) ||
            re2::RE2::PartialMatch(problem, quoted_member_pattern(), &type, &name)) {
            report.unretrieved.emplace(std::pair{std::move(type), std::move(name)}, problem);
        }
        // This is a separate test, not an alternative, so one problem can be recorded in both
        // maps. `type` may have been moved from above, but it is read only after this match has
        // written it again.
        if (re2::RE2::PartialMatch(problem, unknown_type_pattern(), &type)) report.unknown_types.emplace(type, problem);
    }
    // The messages are walked a second time because the list of problems holds only their words,
    // while the file search also needs each message's "fileName".
    const json::Value* messages = result == nullptr ? nullptr : json::find(*result, "messages");
    const auto take_message = [&](const json::Value& message) {
        const auto problem = string_member(message, "problem");
        if (!problem || problem->empty()) return;
        // This is the same cleaning as in `retrieve_problems`, so these words equal the matching
        // entry in `problems`.
        const std::string words = clean_cli_text(*problem);
        // A missing "fileName" is passed as an empty text, which sends `problem_file` on to the
        // words.
        if (auto file = problem_file(string_member(message, "fileName").value_or(""), words)) {
            report.unretrieved_files.emplace(std::move(*file), words);
        }
    };
    if (messages != nullptr && messages->is_object()) {
        take_message(*messages);
    } else if (const json::Array* elements = messages == nullptr ? nullptr : json::as_array(*messages)) {
        for (const json::Value& element : *elements) take_message(element);
    }
    // A failed member without words of its own takes the problem that names it, else a plain one.
    for (auto& [member, words] : report.unretrieved) {
        if (words.empty()) words = fmt::format("{} {} was not retrieved", member.first, member.second);
    }
    return report;
}

std::expected<cli::CliJsonResult, cli::CliError> run_retrieve_command(const cli::SfCliGateway& gateway,
                                                                      std::string_view alias,
                                                                      const std::filesystem::path& project,
                                                                      std::chrono::milliseconds timeout,
                                                                      const domain::CancellationToken& token) {
    // The project is both the base of the manifest path and the working folder, so the two cannot
    // drift apart.
    return gateway.execute_inner(retrieve_arguments(manifest_path_of(project), alias), project, timeout, token);
}

std::expected<RetrieveReport, MetadataRetrieveError> retrieve_one(
    const cli::SfCliGateway& gateway, std::string_view alias, const std::filesystem::path& project,
    std::chrono::milliseconds timeout, const domain::CancellationToken& token, bool output_required) {
    const auto outcome = run_retrieve_command(gateway, alias, project, timeout, token);
    // Past this line `outcome` is known to hold a value, since the judgement turns each gateway
    // error into a failure; the `outcome->json` below relies on that.
    if (auto judged = judge_retrieve_run(alias, outcome); !judged) return std::unexpected(std::move(judged.error()));
    if (!output_required) return retrieve_report(outcome->json);
    const std::filesystem::path output = manifest::absolute_normalized(project / kOutputFolder);
    // The test looks at what the folder holds now, not at who wrote it, so entries from before the
    // run count as output too.
    if (has_output(output)) return retrieve_report(outcome->json);
    // The problems travel with the error because they may be the only account of why a run that
    // reported success wrote nothing.
    return std::unexpected(
        MetadataRetrieveError::NoOutput{std::string(alias), output, retrieve_problems(outcome->json)});
}

}  // namespace ambrel::metadata::retrieve
