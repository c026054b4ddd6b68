#pragma once

// The deploy scope of a difference row and its wire ids. It sits at the type catalogue's level because
// the namespace policy decides it for a field by its name alone.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ambrel::metadata_types {

// What a deploy of a row carries, in this order.
enum class MetadataDeployScope : std::uint8_t {
    Full,             // "FULL": the component's metadata
    TrackingOnly,     // "TRACKING_ONLY": only the history tracking settings of a standard or
                      // packaged field
    PermissionsOnly,  // "PERMISSIONS_ONLY"
    Records,          // "RECORDS": the row stands for record data
};

std::string_view wire_id(MetadataDeployScope scope) noexcept;
std::optional<MetadataDeployScope> metadata_deploy_scope_from_wire_id(std::string_view text) noexcept;

}  // namespace ambrel::metadata_types
