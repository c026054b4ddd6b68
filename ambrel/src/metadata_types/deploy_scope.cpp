/*
 * Converts deploy scopes to wire text and back, with the parser comparing against the writer's
 * output so that each spelling exists once.
 */
#include "metadata_types/deploy_scope.hpp"

namespace ambrel::metadata_types {

std::string_view wire_id(MetadataDeployScope scope) noexcept {
    switch (scope) {
        case MetadataDeployScope::Full: return "FULL";
        case MetadataDeployScope::TrackingOnly: return "TRACKING_ONLY";
        case MetadataDeployScope::PermissionsOnly: return "PERMISSIONS_ONLY";
        case MetadataDeployScope::Records: return "RECORDS";
    }
    // Reached only by a value outside the four enumerators.
    return "FULL";
}

std::optional<MetadataDeployScope> metadata_deploy_scope_from_wire_id(std::string_view text) noexcept {
    // A new enumerator must join this list, or its text parses as none.
    for (MetadataDeployScope scope : {MetadataDeployScope::Full, MetadataDeployScope::TrackingOnly,
                                      MetadataDeployScope::PermissionsOnly, MetadataDeployScope::Records}) {
        if (wire_id(scope) == text) return scope;
    }
    return std::nullopt;
}

}  // namespace ambrel::metadata_types
