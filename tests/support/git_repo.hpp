#pragma once

// Real git repositories for tests. `isolate_git_environment` gives this process (and so every git
// child) a private HOME, a global configuration that only turns git's automatic maintenance off, no
// system configuration and none of the GIT_DIR-style variables, so a test run from a git hook never
// touches the project's own repository. Each `GitRepo` gets its own identity; no test assumes the
// initial branch name.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ambrel::testing {

// Once per process; true when git can be run.
bool isolate_git_environment();

// Runs git with the arguments in `directory` and returns its standard output; a failure fails the
// test (and returns what was printed).
std::string run_git(const std::filesystem::path& directory, const std::vector<std::string>& args);
// Exit code, standard output and standard error of one git run.
struct GitRun {
    int exit_code = 0;
    std::string out;
    std::string err;
};
GitRun try_git(const std::filesystem::path& directory, const std::vector<std::string>& args);
// Appends the tests' author identity (and no commit signing) to a repository's configuration file.
void add_identity(const std::filesystem::path& config_file);

// The command lines a text prints between backticks, in order.
std::vector<std::string> printed_commands(std::string_view text);
// Runs a command line through bash in `directory`, as a user pastes it into a terminal there.
GitRun run_in_bash(const std::filesystem::path& directory, const std::string& command);

class GitRepo {
public:
    // `git init` (optionally bare) in a new folder `name` below `parent`, with its own identity.
    GitRepo(const std::filesystem::path& parent, std::string_view name, bool bare = false);
    // The repository already in `folder` (a copy of one made above), as it is: nothing runs.
    static GitRepo existing(std::filesystem::path folder);

    const std::filesystem::path& path() const { return path_; }
    std::string git(const std::vector<std::string>& args) const { return run_git(path_, args); }
    // Writes a file (folders made as needed).
    void write(std::string_view relative, std::string_view content) const;
    // Stages everything and commits; returns the commit id.
    std::string commit_all(std::string_view message) const;
    std::string head() const;
    // The checked-out branch.
    std::string branch() const;
    // Removes the loose object that `revision` names ("HEAD:a.txt", "HEAD^{tree}"), as a partial clone
    // or a damaged repository lacks it; false when there was no such loose object to remove.
    bool drop_object(std::string_view revision) const;

private:
    explicit GitRepo(std::filesystem::path folder) : path_(std::move(folder)) {}

    std::filesystem::path path_;
};

}  // namespace ambrel::testing
