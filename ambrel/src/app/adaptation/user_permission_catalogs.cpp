/*
 * Answers from by_org when it holds the exact org text and otherwise asks the port, storing a copy
 * on success, so two spellings of one org are two entries.
 */
#include "app/adaptation/user_permission_catalogs.hpp"

namespace ambrel::app::adaptation {

ports::PortResult<metadata::adaptation::user_permission_filter::UserPermissionCatalog> UserPermissionCatalogs::catalog(
    const ports::SchemaDependencies& listing, const std::string& org, const domain::CancellationToken& token) {
    if (auto cached = by_org.find(org); cached != by_org.end()) return cached->second;
    auto fetched = listing.user_permission_listing(org, token);
    if (fetched) by_org.insert_or_assign(org, *fetched);
    return fetched;
}

}  // namespace ambrel::app::adaptation
