#include "deployment/git_deploy/git_runs.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "diagnostics/sanitize.hpp"

namespace ambrel::deployment::git_deploy {
namespace {

bool plain_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./@%+=:,-").find(c) != std::string_view::npos;
}

}  // namespace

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

git::GitError command_failed(const git::GitCommandOutput& output, const std::filesystem::path& repository,
                             const std::filesystem::path& directory) {
    const std::filesystem::path paths[] = {repository, directory};
    return git::GitError::command_failed(output.diagnostic_for(paths));
}

std::expected<void, git::GitError> run_in_batches(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::filesystem::path& directory,
    const std::vector<std::string>& leading, const std::vector<std::string>& paths, std::size_t budget,
    const std::function<void(const git::GitCommandOutput&)>& each, std::int32_t also_success) {
    std::optional<git::GitError> failed;
    auto ran = git::gateway::execute_in_batches(gateway, directory, leading, paths, budget,
                                                [&](const git::GitCommandOutput& output) {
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
                if (escaped >= '0' && escaped <= '3' && i + 2 < line.size() && line[i + 1] >= '0' &&
                    line[i + 1] <= '7' && line[i + 2] >= '0' && line[i + 2] <= '7') {
                    path +=
                        static_cast<char>(((escaped - '0') << 6) | ((line[i + 1] - '0') << 3) | (line[i + 2] - '0'));
                    i += 2;
                } else {
                    path += escaped;
                }
        }
    }
    return path;
}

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
    return diagnostics::sanitize::replace_control_characters(word);
}

std::string shell_words(const std::vector<std::string>& texts, std::string_view prefix) {
    std::string words;
    for (const std::string& text : texts) {
        if (!words.empty()) words += ' ';
        words += shell_word(fmt::format("{}{}", prefix, text));
    }
    return words;
}

git::GitError failure_of(const std::expected<git::GitCommandOutput, git::GitGatewayError>& output,
                         const std::filesystem::path& repository, const std::filesystem::path& directory) {
    if (!output) return git::GitError::from_gateway(output.error());
    return command_failed(*output, repository, directory);
}

std::string reason_of(const git::GitError& error) {
    std::string text = error.message();
    if (text.empty()) text = "git gave no reason";
    if (!text.ends_with('.')) text += '.';
    return text;
}

}  // namespace ambrel::deployment::git_deploy
