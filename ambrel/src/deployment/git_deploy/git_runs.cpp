#include "deployment/git_deploy/git_runs.hpp"

namespace ambrel::deployment::git_deploy {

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

std::vector<std::vector<std::string>> batches_of(const std::vector<std::string>& paths, std::size_t budget) {
    std::vector<std::vector<std::string>> batches;
    std::size_t bytes = 0;
    for (const std::string& path : paths) {
        if (batches.empty() || (!batches.back().empty() && bytes + path.size() + 1 > budget)) {
            batches.emplace_back();
            bytes = 0;
        }
        bytes += path.size() + 1;
        batches.back().push_back(path);
    }
    return batches;
}

std::expected<void, git::GitError> run_in_batches(
    const git::GitGateway& gateway, const std::filesystem::path& repository, const std::filesystem::path& directory,
    const std::vector<std::string>& leading, const std::vector<std::string>& paths, std::size_t budget,
    const std::function<void(const git::GitCommandOutput&)>& each, std::int32_t also_success) {
    for (const std::vector<std::string>& batch : batches_of(paths, budget)) {
        std::vector<std::string> args = leading;
        args.insert(args.end(), batch.begin(), batch.end());
        auto output = gateway.execute(directory, args);
        if (!output) return std::unexpected(git::GitError::from_gateway(output.error()));
        if (output->exit_code != 0 && output->exit_code != also_success) {
            return std::unexpected(command_failed(*output, repository, directory));
        }
        if (each) each(*output);
    }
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

}  // namespace ambrel::deployment::git_deploy
