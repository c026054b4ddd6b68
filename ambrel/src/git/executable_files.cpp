#include "git/executable_files.hpp"

#include "git/component_index.hpp"
#include "text/text.hpp"

namespace ambrel::git {

std::optional<std::string> received_path(const std::vector<std::string>& package_directories, std::string_view path) {
    // A file below two nested package directories belongs to the first.
    for (const std::string& directory : package_directories) {
        if (!path.starts_with(directory) || path.size() <= directory.size() + 1 || path[directory.size()] != '/') {
            continue;
        }
        auto canonical = canonical_file_path(path.substr(directory.size() + 1));
        if (!canonical) return std::nullopt;
        return text::compose(*canonical);
    }
    return std::nullopt;
}

SourceFiles source_files(const GitContentReader& reader, const std::vector<std::string>& package_directories) {
    SourceFiles files;
    for (const std::string& directory : package_directories) {
        for (const std::string& path : reader.executable_below(directory)) {
            if (auto received = received_path(package_directories, path)) files.executable.insert(std::move(*received));
        }
        for (auto& [path, id] : reader.blobs_below(directory)) {
            // A file below two nested package directories is the first's, as the workspace receives it.
            if (auto received = received_path(package_directories, path)) files.blobs.try_emplace(*received, id);
        }
    }
    return files;
}

}  // namespace ambrel::git
