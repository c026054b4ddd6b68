/*
 * Translates process failures into CliError values and renders any CliError as display text.
 */
#include "cli/cli_error.hpp"

#include <fmt/format.h>

namespace ambrel::cli {

CliError CliError::could_not_start(std::error_code error) {
    return Process{fmt::format("Could not start Salesforce CLI process: {}", error.message()), error};
}

CliError CliError::from_process(const process::ProcessError& error) {
    using Kind = process::ProcessError::Kind;
    switch (error.kind) {
        case Kind::CancelledBeforeStart: return cancelled(kProcessCancelledBeforeStart);
        case Kind::Cancelled: return cancelled(kProcessCancelled);
        case Kind::StartFailed: return could_not_start(error.error);
        case Kind::ReadFailed: return process(kCouldNotReadProcessOutput, error.error);
    }
    // Reached only for a kind that no case names. Without a default label, compilers can warn when
    // a new kind is not handled above.
    return could_not_start(error.error);
}

// std::visit needs an overload for every alternative, so a new variant does not compile until it
// has a text here. The two JSON texts give only the exit code and the time-out, such as "(exit
// code 1, timed out: false)"; the captured output and the position stay in the variant.
std::string CliError::message() const {
    struct Visitor {
        std::string operator()(const Cancelled& value) const { return value.message; }
        std::string operator()(const Process& value) const { return value.message; }
        std::string operator()(const NoJson& value) const {
            return fmt::format("Salesforce CLI returned no JSON (exit code {}, timed out: {})", value.exit_code,
                               value.timed_out);
        }
        std::string operator()(const MalformedJson& value) const {
            return fmt::format("Salesforce CLI returned malformed JSON (exit code {}, timed out: {})", value.exit_code,
                               value.timed_out);
        }
    };
    return std::visit(Visitor{}, variant_);
}

}  // namespace ambrel::cli
