/*
 * Fetches permission documents for a source and a target alias into one temporary workspace, with
 * a worker thread per side, and hands back the workspace with two file maps. The input is checked
 * first; then the workspace is created, a manifest is written per project and the project folders'
 * identities are recorded, all before a command runs. Each worker goes through retrieve_one, which
 * runs the command, judges its outcome and then has the files proved. The sides share one failure
 * slot, and each can reach the other's cancellation. Both threads are joined before the slot or
 * the results are read, and one failure fails the whole retrieve.
 */
#include "metadata/permissions/permission_retrieve/permission_retrieve_service.hpp"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/catalog_results.hpp"
#include "concurrency/cancellation.hpp"
#include "metadata/retrieve/manifest/permission_manifest_writer.hpp"
#include "metadata/retrieve/retrieve_command.hpp"
#include "metadata/retrieve/retrieve_pair.hpp"
#include "metadata/retrieve/retrieve_service.hpp"
#include "metadata/retrieve/selection.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::metadata::permissions::permission_retrieve {
namespace {

namespace fs = std::filesystem;
using retrieve::FailureSlot;

// The name later becomes part of a file name, so it must be a single path component: "Sales_Admin"
// passes, while "..", "a/b" and an empty name do not.
bool is_plain_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set; a plain C string would end before
    // it and leave only the two slashes.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

MetadataRetrieveError invalid_input(std::string_view message) { return MetadataRetrieveError::invalid_input(message); }

// One side's run: no keys, nothing to do; otherwise the command, its judgement and the proofs.
std::expected<PermissionFiles, MetadataRetrieveError> retrieve_one(
    const cli::SfCliGateway& gateway, std::string_view alias, const fs::path& project, const PermissionKeys& keys,
    const std::optional<ProjectRootIdentity>& identity, std::chrono::milliseconds timeout,
    const domain::CancellationToken& token, const DirectoryLister& lister) {
    // A side without keys succeeds with an empty map and starts no command. This return also
    // guards the reads of the identity and of the first key below.
    if (keys.empty()) return PermissionFiles{};
    support::require(identity.has_value(), "A permission retrieve side with keys has a captured project identity");
    const PermissionComponentKey& first = *keys.begin();
    // Compared right before the command, so that it does not run in a folder that was swapped
    // after capture.
    if (auto verified = identity->verify(alias, first); !verified) return std::unexpected(std::move(verified.error()));
    const auto outcome = retrieve::run_retrieve_command(gateway, alias, project, timeout, token);
    if (auto judged = retrieve::judge_retrieve_run(alias, outcome); !judged) {
        return std::unexpected(std::move(judged.error()));
    }
    // Compared again once the run is judged good, because the command itself, or something beside
    // it, may have replaced the folder meanwhile.
    if (auto verified = identity->verify(alias, first); !verified) return std::unexpected(std::move(verified.error()));
    return validate_retrieved_files(alias, project, keys, *identity, lister);
}

std::vector<PermissionComponentKey> as_list(const PermissionKeys& keys) { return {keys.begin(), keys.end()}; }

}  // namespace

// Names are compared per kind without regard to case: profiles "Admin" and "admin" collide, while
// a profile and a permission set may share a name. Such a pair could not pass later anyway, since
// both would look up the same folded file name and at most one could match its exact case.
std::expected<void, MetadataRetrieveError> validate_unique_keys(const PermissionKeys& keys, std::string_view side) {
    std::set<std::pair<domain::FlsContainerKind, std::string>> seen;
    for (const PermissionComponentKey& key : keys) {
        if (!seen.emplace(key.kind(), text::to_lower(key.full_name())).second) {
            return std::unexpected(
                invalid_input(fmt::format("Duplicate {} permission metadata component identity", side)));
        }
    }
    return {};
}

// Only the gateway's address is kept, so the gateway must outlive the service and whatever is
// moved out of it.
PermissionMetadataRetrieveService::PermissionMetadataRetrieveService(const cli::SfCliGateway& gateway,
                                                                     retrieve::workspace::WorkspaceLocation location,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::string api_version)
    : location_(std::move(location)),
      api_version_(std::move(api_version)),
      timeout_(timeout),
      gateway_(&gateway),
      lister_(default_directory_lister()),
      starter_(retrieve::start_worker) {}

PermissionMetadataRetrieveService PermissionMetadataRetrieveService::create(
    const cli::SfCliGateway& gateway, retrieve::workspace::WorkspaceLocation location) {
    return PermissionMetadataRetrieveService(gateway, std::move(location), kDefaultPermissionTimeout,
                                             std::string(kDefaultPermissionApiVersion));
}

PermissionMetadataRetrieveService PermissionMetadataRetrieveService::with_settings(
    const cli::SfCliGateway& gateway, retrieve::workspace::WorkspaceLocation location,
    std::chrono::milliseconds timeout, std::string api_version) {
    return PermissionMetadataRetrieveService(gateway, std::move(location), timeout, std::move(api_version));
}

// Consumes the service and returns it with the new lister. The pointer must not be null, because
// retrieve dereferences it without a test.
PermissionMetadataRetrieveService PermissionMetadataRetrieveService::with_lister(
    std::shared_ptr<const DirectoryLister> lister) && {
    lister_ = std::move(lister);
    return std::move(*this);
}

// The starter must return either a running thread, which retrieve joins, or a failure. After a
// failure nothing is joined, so the body must not be running then.
PermissionMetadataRetrieveService PermissionMetadataRetrieveService::with_worker_starter(
    PermissionWorkerStarter starter) && {
    starter_ = std::move(starter);
    return std::move(*this);
}

std::expected<RetrievedPermissionMetadata, RetrieveFailure> PermissionMetadataRetrieveService::retrieve(
    std::string_view source_alias, std::string_view target_alias, const PermissionKeys& source_keys,
    const PermissionKeys& target_keys, const std::set<domain::PermissionSubject>& subjects,
    const domain::CancellationToken& cancellation) const {
    // For errors before the workspace exists: there is nothing to clean up, so the failure's
    // second part stays empty.
    auto refuse = [](MetadataRetrieveError error) { return std::unexpected(RetrieveFailure{std::move(error), {}}); };
    if (text::is_blank(source_alias)) return refuse(invalid_input(retrieve::kSourceAliasBlank));
    if (text::is_blank(target_alias)) return refuse(invalid_input(retrieve::kTargetAliasBlank));
    if (text::contains_control(source_alias) || text::contains_control(target_alias)) {
        return refuse(invalid_input(cli::catalogs::kAliasControlRefusal));
    }
    // One side may be empty, but not both.
    if (source_keys.empty() && target_keys.empty()) return refuse(invalid_input(kNoPermissionComponent));
    for (const PermissionKeys* keys : {&source_keys, &target_keys}) {
        for (const PermissionComponentKey& key : *keys) {
            if (!is_plain_component(key.full_name())) return refuse(invalid_input(kInvalidFullName));
        }
    }
    if (auto unique = validate_unique_keys(source_keys, "source"); !unique) return refuse(std::move(unique.error()));
    if (auto unique = validate_unique_keys(target_keys, "target"); !unique) return refuse(std::move(unique.error()));
    // The last check before anything is written to disk, so a request that is already cancelled
    // leaves no workspace behind.
    if (cancellation.is_cancelled()) return refuse(MetadataRetrieveError::Cancelled{});

    auto created = retrieve::workspace::MetadataWorkspace::create(location_, api_version_);
    if (!created) return refuse(MetadataRetrieveError::Workspace{std::move(created.error())});
    std::shared_ptr<retrieve::workspace::MetadataWorkspace> workspace = std::move(*created);
    // From here on, errors must leave through this helper and no longer through refuse, so that
    // the workspace is cleaned up along with the report.
    auto fail = [&](MetadataRetrieveError error) {
        return std::unexpected(retrieve::fail_after_cleanup(std::move(error), *workspace));
    };

    const auto writer = retrieve::manifest::PermissionManifestWriter::create(api_version_);
    if (!writer)
        return fail(MetadataRetrieveError::Workspace{
            retrieve::workspace::WorkspaceError(retrieve::workspace::WorkspaceError::InvalidApiVersion{})});
    // Both projects get a manifest, even a side without keys whose command will not run.
    for (const auto& [project, keys] : {std::pair{&workspace->source_project(), &source_keys},
                                        std::pair{&workspace->target_project(), &target_keys}}) {
        const auto list = as_list(*keys);
        if (auto written = writer->write_with_subjects(*project / "manifest" / "package.xml", list, subjects);
            !written) {
            return fail(MetadataRetrieveError::Workspace{
                retrieve::workspace::WorkspaceError::io(written.error().error, written.error().message)});
        }
    }

    // Captured after the manifests are written and before the workers start, so the record
    // describes the folder as the command will find it. An optional stays empty exactly when its
    // side has no keys, which is what retrieve_one requires.
    std::optional<ProjectRootIdentity> source_identity;
    std::optional<ProjectRootIdentity> target_identity;
    if (!source_keys.empty()) {
        auto captured = ProjectRootIdentity::capture(source_alias, workspace->source_project(), source_keys);
        if (!captured) return fail(std::move(captured.error()));
        source_identity = std::move(*captured);
    }
    if (!target_keys.empty()) {
        auto captured = ProjectRootIdentity::capture(target_alias, workspace->target_project(), target_keys);
        if (!captured) return fail(std::move(captured.error()));
        target_identity = std::move(*captured);
    }

    FailureSlot slot;
    // Each side runs on its own cancellation, built from the caller's, so one side can be
    // addressed without touching the caller's token.
    concurrency::JobCancellation source_token(cancellation);
    concurrency::JobCancellation target_token(cancellation);
    // Mostly references to locals of retrieve and to workspace paths, so a Side is valid only
    // while those live; the join below keeps the workers within that time.
    struct Side {
        std::string_view alias;
        const fs::path& project;
        const PermissionKeys& keys;
        const std::optional<ProjectRootIdentity>& identity;
        concurrency::JobCancellation& own;
        concurrency::JobCancellation& other;
        std::mutex result_mutex;
        // Guarded by result_mutex.
        std::optional<PermissionFiles> result;
    };
    // The mutex makes a Side impossible to copy or move, so both elements are built in place. Each
    // lists its own token first and the other side's second; source stays at index 0, as the final
    // maps rely on it.
    std::array<Side, 2> sides{Side{source_alias,
                                   workspace->source_project(),
                                   source_keys,
                                   source_identity,
                                   source_token,
                                   target_token,
                                   {},
                                   {}},
                              Side{target_alias,
                                   workspace->target_project(),
                                   target_keys,
                                   target_identity,
                                   target_token,
                                   source_token,
                                   {},
                                   {}}};

    const cli::SfCliGateway& gateway = *gateway_;
    const DirectoryLister& lister = *lister_;
    const auto timeout = timeout_;
    std::vector<std::thread> workers;
    for (Side& side : sides) {
        // An exception that left a thread would end the process, so the body turns it into a
        // recorded failure. The captured references outlive the thread, but the lambda itself
        // lasts only for this pass of the loop, so the starter has to give the thread its own
        // copy.
        auto body = [&gateway, &lister, &slot, &side, timeout]() noexcept {
            try {
                auto files = retrieve_one(gateway, side.alias, side.project, side.keys, side.identity, timeout,
                                          side.own, lister);
                if (!files) {
                    retrieve::record_failure(slot, side.other, std::move(files.error()));
                    return;
                }
                std::lock_guard lock(side.result_mutex);
                side.result = std::move(*files);
            } catch (...) {
                retrieve::record_failure(slot, side.other,
                                         MetadataRetrieveError::CouldNotRun{std::string(side.alias),
                                                                            std::string(kPermissionWorkerPanicked)});
            }
        };
        auto started = starter_(body);
        // A worker that cannot start counts as that side's failure. If it is the second side, the
        // first is already running and is still joined below; if it is the first, the second is
        // never started and has no result.
        if (!started) {
            retrieve::record_failure(
                slot, side.other,
                MetadataRetrieveError::CouldNotRun{std::string(side.alias), std::string(kPermissionWorkerPanicked)});
            break;
        }
        workers.push_back(std::move(*started));
    }
    // Must come before each later return: destroying a joinable thread ends the process, and
    // cleanup must not remove folders that a command is still using.
    for (std::thread& worker : workers) worker.join();

    // Read before the results, because a side that failed or never started has none. With an empty
    // slot, both sides must have stored a map.
    if (auto error = slot.take()) return fail(std::move(*error));
    std::array<PermissionFiles, 2> maps;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        std::lock_guard lock(sides[i].result_mutex);
        support::require(sides[i].result.has_value(),
                         "A permission retrieve side ended without a result and without a failure");
        maps[i] = std::move(*sides[i].result);
    }
    // The paths in both maps point into the workspace, so it travels with them and has to be kept
    // for as long as the files are read.
    return RetrievedPermissionMetadata{std::move(workspace), std::move(maps[0]), std::move(maps[1])};
}

}  // namespace ambrel::metadata::permissions::permission_retrieve
