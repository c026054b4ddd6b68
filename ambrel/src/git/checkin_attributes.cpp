/*
 * Asks git for the settings and attributes that decide a conversion and parses its NUL-separated
 * answers. `read_configuration` runs the query and leaves the parsing to `configuration_from`,
 * which also serves a caller that already has such an output. The `filters` found there, together
 * with core.autocrlf and the attributes from `read_attributes`, are what `conversion_for` takes;
 * the wider `drivers` go into `filters_off_settings`. No state is kept between calls.
 */
#include "git/checkin_attributes.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace ambrel::git::checkin {
namespace {

constexpr std::string_view kAutocrlfKey = "core.autocrlf";
constexpr std::string_view kEolKey = "core.eol";
constexpr std::string_view kSafeCrlfKey = "core.safecrlf";
constexpr std::string_view kFilterSection = "filter.";

// The NUL-separated fields of an output, the last one kept even when empty.
std::vector<std::string_view> fields_of(std::string_view rest) {
    // The fields are views into the output, which must outlive them. A closing NUL adds no field,
    // but an empty field before a NUL is kept: "a\0\0" gives "a" and "".
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        fields.push_back(rest.substr(0, end));
        // Without the check, npos + 1 would wrap to 0 and the loop would take the same last field
        // for ever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return fields;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> filters_off_settings(const Configuration& configuration) {
    std::vector<std::string> settings;
    for (const std::string& driver : configuration.drivers) {
        // git's command line takes "-c <key>=<value>" up to the first "=": a name holding one cannot be
        // given.
        if (driver.find('=') != std::string::npos ||
            std::ranges::any_of(driver, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            return std::unexpected(driver);
        }
        // An empty command counts as none, and "required" has to go as well, since git fails on a
        // required filter it cannot run. The driver "lfs" gives "filter.lfs.clean=",
        // "filter.lfs.process=" and "filter.lfs.required=false"; the caller puts "-c" before each.
        for (const std::string_view variable : {"clean=", "process=", "required=false"}) {
            settings.push_back(std::string(kFilterSection).append(driver).append(".").append(variable));
        }
    }
    return settings;
}

std::expected<Configuration, GitError> read_configuration(const GitGateway& gateway,
                                                          const std::filesystem::path& repository) {
    auto output = gateway.execute(repository, {"config", "-z", "--get-regexp", std::string(kCheckinKeys)});
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    return configuration_from(*output, repository);
}

std::expected<Configuration, GitError> configuration_from(const GitCommandOutput& output,
                                                          const std::filesystem::path& repository) {
    // Finding no matching key is an answer, not a failure: the empty output then leads to the
    // defaults.
    if (output.exit_code != 0 && output.exit_code != gateway::kConfigNothingFound) {
        const std::filesystem::path paths[] = {repository};
        return std::unexpected(GitError::command_failed(output.diagnostic_for(paths)));
    }
    Configuration configuration;
    // Kept raw until the loop ends, so that a later value replaces an earlier one, as in git, and
    // "not configured" stays apart from any value.
    std::optional<std::string> autocrlf;
    std::optional<std::string> eol;
    std::optional<std::string> safecrlf;
    // "<key>\n<value>", or "<key>" alone for a key given without a value (a boolean's true).
    for (const std::string_view piece : fields_of(output.stdout_text)) {
        if (piece.empty()) continue;
        // The first line break ends the key; any further ones belong to the value.
        const std::size_t line = piece.find('\n');
        const std::string_view key = piece.substr(0, line);
        // A key given without a value is a boolean's true.
        const bool valued = line != std::string_view::npos;
        const std::string_view value = valued ? piece.substr(line + 1) : std::string_view("true");
        if (key == kAutocrlfKey) {
            autocrlf = std::string(value);
            continue;
        }
        if (key == kEolKey) {
            eol = std::string(value);
            continue;
        }
        if (key == kSafeCrlfKey) {
            safecrlf = std::string(value);
            continue;
        }
        if (!key.starts_with(kFilterSection)) continue;
        // A driver's name may hold dots, so the last dot ends it: "filter.a.b.clean" gives the
        // name "a.b" and the variable "clean".
        const std::size_t dot = key.rfind('.');
        // The section with its dot is 7 long: "filter.clean" has its last dot at 6 and
        // "filter..clean" at 7, and neither names a driver.
        if (dot <= kFilterSection.size()) continue;
        std::string name(key.substr(kFilterSection.size(), dot - kFilterSection.size()));
        const std::string_view variable = key.substr(dot + 1);
        // "required" is a boolean, so the key alone means true; a command needs a value that is
        // not empty, and the "true" standing in for a missing one must not pass for a command.
        const bool runs = variable == "required" ? autocrlf_from(value) == AutoCrlf::True : valued && !value.empty();
        // Inserted as a copy, because the next line moves the name away. A driver that runs
        // nothing still goes into `drivers`, so `filters` is a subset of it.
        if (runs) configuration.filters.insert(name);
        configuration.drivers.insert(std::move(name));
    }
    configuration.autocrlf = autocrlf_from(autocrlf);
    configuration.eol = core_eol_from(eol);
    configuration.safecrlf = safecrlf_from(safecrlf);
    return configuration;
}

std::expected<std::map<std::string, Attributes, std::less<>>, GitError> read_attributes(
    const GitGateway& gateway, const std::filesystem::path& directory, std::span<const std::string> paths,
    std::span<const std::filesystem::path> scrubbed) {
    std::map<std::string, Attributes, std::less<>> attributes;
    if (paths.empty()) return attributes;
    // The paths go on git's input, NUL-separated: one run however many there are.
    std::vector<std::string> args{"check-attr", "-z", "--stdin"};
    args.insert(args.end(), std::begin(kAttributeNames), std::end(kAttributeNames));
    std::string names;
    for (const std::string& path : paths) names.append(path).push_back('\0');
    auto output = gateway.execute_with_input(directory, args, names);
    if (!output) return std::unexpected(GitError::from_gateway(output.error()));
    if (output->exit_code != 0) return std::unexpected(GitError::command_failed(output->diagnostic_for(scrubbed)));
    // "<path> NUL <attribute> NUL <value> NUL", attribute after attribute.
    const std::vector<std::string_view> fields = fields_of(output->stdout_text);
    // Steps by whole triples; an incomplete one at the end is passed over.
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        Attributes& held = attributes[std::string(fields[i])];
        // The slots must stand in the order of `kAttributeNames`, as the index k links the two; a
        // new attribute has to be added to both at the same place.
        std::string* slots[] = {&held.text, &held.crlf, &held.eol, &held.ident, &held.filter, &held.encoding};
        for (std::size_t k = 0; k < std::size(kAttributeNames); ++k) {
            if (fields[i + 1] == kAttributeNames[k]) *slots[k] = std::string(fields[i + 2]);
        }
    }
    // A path git printed nothing for gets an entry with everything unspecified, so each path asked
    // for is in the map; entries already filled are left alone.
    for (const std::string& path : paths) attributes.try_emplace(path);
    return attributes;
}

}  // namespace ambrel::git::checkin
