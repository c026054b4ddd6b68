#pragma once

// The wire ids of the generic metadata types the application service names in its own rules (the
// per-type additions, the adaptation passes, the row policies).

#include <string_view>

namespace ambrel::app {

inline constexpr std::string_view kContextDefinitionWireId = "ContextDefinition";
inline constexpr std::string_view kDecisionTableWireId = "DecisionTable";
inline constexpr std::string_view kExpressionSetDefinitionWireId = "ExpressionSetDefinition";
inline constexpr std::string_view kGlobalValueSetWireId = "GlobalValueSet";
inline constexpr std::string_view kPermissionSetWireId = "PermissionSet";
inline constexpr std::string_view kProfileWireId = "Profile";

}  // namespace ambrel::app
