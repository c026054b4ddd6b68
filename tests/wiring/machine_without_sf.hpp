#pragma once

// The service factory's view of a machine on which `sf` is nowhere: PATH, HOME and the fixed locations
// below a test's folder hold no such program, and no endpoint is remembered.

#include <filesystem>

#include "cli/resolver.hpp"
#include "endpoint_memory/endpoint_memory.hpp"
#include "wiring/real_service_factory.hpp"

namespace ambrel::wiring_test {

inline server::wiring::FactoryEnvironment no_sf_anywhere(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "home");
    server::wiring::FactoryEnvironment environment;
    environment.resolver = [folder] {
        return cli::SfCliExecutableResolver{
            .system_candidates = {folder / "opt" / "sf"},
            .path = (folder / "bin").string(),
            .home = (folder / "home").string(),
            .is_unix = true,
        };
    };
    environment.endpoint_memory = [] { return endpoint_memory::FileEndpointMemory(std::nullopt); };
    return environment;
}

}  // namespace ambrel::wiring_test
