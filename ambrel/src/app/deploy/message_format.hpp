#pragma once

// How the deploy's sources fill their message patterns. The patterns are named constants, not
// literals, so fmt checks their placeholders when a message is made rather than when it is compiled;
// a pattern that does not fit its arguments is a programming error (fmt::format_error). Pure; any
// thread.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace ambrel::app::deploy {

// A package the org refused as a whole, with the reason.
inline constexpr std::string_view kNotDeployedMessage = "The package was not deployed: {}";

// The pattern with its "{}" placeholders filled by the arguments, in order.
template <class... Args>
std::string format(std::string_view pattern, Args&&... args) {
    return fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...);
}

}  // namespace ambrel::app::deploy
