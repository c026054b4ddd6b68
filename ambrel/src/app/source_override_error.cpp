/*
 * Turns a refused edit into the sentence shown to the user. message() hands the held variant to a
 * local visitor, whose overload for the active alternative builds the text: fixed for the plain
 * kinds, formatted from the carried limit or name for two others, and passed through for Io.
 */
#include "app/source_override_error.hpp"

#include <fmt/format.h>

namespace ambrel::app {

std::string SourceOverrideError::message() const {
    struct Render {
        std::string operator()(const NotInComparison&) const {
            return "The requested component is not part of the active comparison.";
        }
        std::string operator()(const NotOwnDocument&) const {
            return "Only a metadata document that belongs entirely to this row can be edited.";
        }
        std::string operator()(const NotDeployable&) const {
            return "This row is not deployable, so its document cannot be edited.";
        }
        std::string operator()(const TooLong& error) const {
            // A plain {} ignores the locale, so a limit of 65536 reads "65536".
            return fmt::format("The edited document is longer than {} characters.", error.limit);
        }
        std::string operator()(const HoldsNul&) const {
            return "The edited document holds a NUL character (U+0000), which no metadata document may hold.";
        }
        std::string operator()(const UnsafePath&) const {
            return "The component name does not render a safe file path.";
        }
        std::string operator()(const NoContent& error) const {
            return fmt::format("The edited component {} carries no content to replace.", error.name);
        }
        std::string operator()(const SessionClosed&) const {
            return "The comparison session has been closed; the workspace has been removed.";
        }
        std::string operator()(const Io& error) const { return error.message; }
    };
    // std::visit needs an overload for each alternative of Variant, so adding a kind without a
    // sentence here stops the build.
    return std::visit(Render{}, value_);
}

}  // namespace ambrel::app
