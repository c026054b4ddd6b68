// The library's layout rules (docs/modules.md): a module includes only the modules below it, in the order
// the tiers list them from the bottom up (only text and support, at the bottom, use each other), and the
// namespaces a source defines follow its folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.hpp"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

// The library's modules from the bottom up, as the tiers of docs/modules.md list them.
const std::vector<std::string> kModules = {
    // platform kit
    "text", "support", "json", "xml", "platform_fs", "logging",
    // core model
    "record_data", "metadata_types", "domain", "endpoint", "endpoint_memory", "progress",
    // core services
    "diagnostics", "concurrency", "process", "component_source", "apex_tests", "session_export",
    // the CLI, metadata, dependencies, the roads and the application
    "cli", "metadata", "dependency", "comparison", "git", "deployment", "data", "app", "workflow"};

const fs::path kLibrary = tests_dir().parent_path() / "ambrel" / "src";

std::vector<fs::path> sources_of(const fs::path& folder) {
    std::vector<fs::path> sources;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".hpp" || extension == ".cpp")) sources.push_back(entry.path());
    }
    std::ranges::sort(sources);
    return sources;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LibraryLayout, AModuleIncludesOnlyTheModulesBelowIt) {
    std::map<std::string, std::size_t> place;
    for (std::size_t k = 0; k < kModules.size(); ++k) place[kModules[k]] = k;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(kLibrary)) {
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    }
    ASSERT_FALSE(folders.empty()) << kLibrary;
    EXPECT_EQ(folders, std::set<std::string>(kModules.begin(), kModules.end()))
        << "every module of the library has its place in the tiers of docs/modules.md, and every place its module";
    for (const auto& module : folders) {
        if (!place.contains(module)) continue;
        for (const auto& file : sources_of(kLibrary / module)) {
            for (const auto& line : lines_of(file)) {
                if (!line.starts_with("#include \"")) continue;
                const auto name = line.substr(10);
                const auto slash = name.find('/');
                if (slash == std::string::npos) continue;
                const std::string used = name.substr(0, slash);
                const auto found = place.find(used);
                if (found == place.end() || used == module) continue;
                const bool bottom_pair = place[module] <= 1 && found->second <= 1;
                EXPECT_TRUE(found->second < place[module] || bottom_pair)
                    << fs::relative(file, kLibrary).string() << " includes " << used << ", which is not below "
                    << module;
            }
        }
    }
}

TEST(LibraryLayout, TheNamespacesASourceDefinesFollowItsFolder) {
    for (const auto& file : sources_of(kLibrary)) {
        // A header may declare a name of another module ahead of its use; only sources define.
        if (file.extension() != ".cpp") continue;
        std::string own = "ambrel";
        for (const auto& part : fs::relative(file.parent_path(), kLibrary)) own += "::" + part.string();
        for (const auto& line : lines_of(file)) {
            if (!line.starts_with("namespace ambrel")) continue;
            const std::string opened = line.substr(10, line.find(' ', 10) - 10);
            EXPECT_TRUE(opened == own || opened.starts_with(own + "::"))
                << fs::relative(file, kLibrary).string() << " opens the namespace " << opened << " in place of " << own;
        }
    }
}

}  // namespace
}  // namespace ambrel::testing
