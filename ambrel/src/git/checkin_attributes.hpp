#pragma once

// What taking files in as git would needs of a repository (git/checkin.hpp): core.autocrlf, core.eol,
// core.safecrlf and the filter
// drivers its configuration names, read with "config --get-regexp", and the attributes "check-attr" gives
// each path, read in as few runs as the paths' length allows. Nothing here runs a filter.
//
// Failures (GitError): the gateway's error converted, or CommandFailed with git's cleaned message (the
// given paths scrubbed). Calls through the gateway on the caller's thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "git/checkin.hpp"
#include "git/gateway.hpp"
#include "git/git_error.hpp"

namespace ambrel::git::checkin {

struct Configuration {
    AutoCrlf autocrlf = AutoCrlf::False;
    CoreEol eol = CoreEol::Unset;
    SafeCrlf safecrlf = SafeCrlf::Warn;
    // The filter drivers git would run on the way in: one with a clean or process command, or required.
    std::set<std::string, std::less<>> filters;
    // Every filter driver the configuration names.
    std::set<std::string, std::less<>> drivers;
};

// core.autocrlf, core.eol, core.safecrlf and every filter driver's keys, as "config --get-regexp" matches them.
inline constexpr std::string_view kCheckinKeys =
    "^(core\\.autocrlf|core\\.eol|core\\.safecrlf|filter\\..+\\.(clean|process|required))$";

// The configuration git reads in `repository`.
std::expected<Configuration, GitError> read_configuration(const GitGateway& gateway,
                                                          const std::filesystem::path& repository);
// The same from the output of a "config -z --get-regexp" run there whose pattern matches kCheckinKeys (other
// keys are passed over).
std::expected<Configuration, GitError> configuration_from(const GitCommandOutput& output,
                                                          const std::filesystem::path& repository);

// The "-c" settings that turn every filter driver of the configuration off (no clean or process command,
// not required), so that git takes a file in as it stands and runs no command the repository names; the
// name of a driver that git's command line cannot carry (one holding "=" or a control character) when
// there is one.
std::expected<std::vector<std::string>, std::string> filters_off_settings(const Configuration& configuration);

// The attributes of each of `paths` (relative to `directory`, a working tree git runs in), by path.
std::expected<std::map<std::string, Attributes, std::less<>>, GitError> read_attributes(
    const GitGateway& gateway, const std::filesystem::path& directory, std::span<const std::string> paths,
    std::span<const std::filesystem::path> scrubbed);

}  // namespace ambrel::git::checkin
