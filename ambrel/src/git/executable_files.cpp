#include "git/executable_files.hpp"

#include "git/component_index.hpp"
#include "text/text.hpp"

namespace ambrel::git {

std::optional<std::string> received_path(const std::vector<std::string>& package_directories, std::string_view path) {
    // A package directory kept under another normalisation form of its name is that directory; a file below two
    // nested package directories belongs to the first.
    const std::string composed = text::compose(path);
    for (const std::string& spelled : package_directories) {
        const std::string directory = text::compose(spelled);
        if (!composed.starts_with(directory) || composed.size() <= directory.size() + 1 ||
            composed[directory.size()] != '/') {
            continue;
        }
        auto canonical = canonical_file_path(std::string_view(composed).substr(directory.size() + 1));
        if (!canonical) return std::nullopt;
        return std::move(*canonical);
    }
    return std::nullopt;
}

std::expected<SourceFiles, GitError> source_files(const GitContentReader& reader,
                                                  const std::vector<std::string>& package_directories) {
    SourceFiles files;
    for (const std::string& directory : package_directories) {
        // Each folder the side keeps the directory in, under any normalisation form of its name, as the compare
        // read it.
        auto kept = reader.kept_spellings(directory);
        if (!kept) return std::unexpected(std::move(kept.error()));
        for (const std::string& folder : *kept) {
            for (const std::string& path : reader.executable_below(folder)) {
                if (auto received = received_path(package_directories, path))
                    files.executable.insert(std::move(*received));
            }
            for (auto& [path, id] : reader.blobs_below(folder)) {
                // A file below two nested package directories is the first's, as the workspace receives it.
                if (auto received = received_path(package_directories, path)) files.blobs.try_emplace(*received, id);
            }
        }
    }
    return files;
}

}  // namespace ambrel::git
