/*
 * Connects the application's bundle ports to the record work by way of the Salesforce CLI gateway.
 * Apart from the two listings, which ask a catalogue, each port builds its own record channels for
 * one API version, runs the work and turns an error into a workflow failure. The synthesis port
 * also goes through the disk: it reads documents from the request's two folders, synthesizes, and
 * then writes the new documents below those same folders. The free functions after the class hold
 * the file handling, progress callbacks and failure mapping that the ports share.
 */
#include "wiring/bundle_ports.hpp"

#include <fmt/format.h>
#include <system_error>
#include <variant>

#include "cli/catalogs/revenue_cloud_catalog.hpp"
#include "data/bundles/model_transfer/model_transfer.hpp"
#include "data/bundles/synthesis/synthesize.hpp"
#include "data/bundles/synthesis/tagging_models.hpp"
#include "data/bundles/transfer/bundle_transfer.hpp"
#include "data/bundles/transfer/health_check.hpp"
#include "data/bundles/transfer/health_fix.hpp"
#include "metadata_types/metadata_type.hpp"
#include "metadata_types/name_rules.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/below.hpp"
#include "platform_fs/files.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"
#include "wiring/failure_mapping.hpp"
#include "wiring/record_channels.hpp"
#include "wiring/wiring_context.hpp"

namespace ambrel::server::wiring {
namespace {

namespace synthesis = data::bundles::synthesis;
namespace transfer = data::bundles::transfer;
namespace model_transfer = data::bundles::model_transfer;

using app::WorkflowFailure;
using app::ports::PortResult;
using app::ports::RecordSynthesisRequest;
using cli::catalogs::SalesforceObject;
using data::bundles::transfer::RecordDeployRequest;
using data::bundles::transfer::TargetFixRequest;
using domain::CancellationToken;

// Filled with a type's suffix: "x" gives ".x-meta.xml". Being a named constant, it reaches fmt
// through `fmt::runtime`, so the placeholder is checked when the line runs rather than at compile
// time.
constexpr std::string_view kFlatEndingFormat = ".{}-meta.xml";

// Every method is const and keeps what it needs in locals, so concurrent calls share nothing here
// but the gateway and the progress sink.
class CliBundlePorts final : public app::ports::BundleDependencies {
public:
    CliBundlePorts(std::shared_ptr<const cli::SfCliGateway> gateway, std::shared_ptr<progress::ProgressSink> progress)
        : gateway_(std::move(gateway)), progress_(std::move(progress)) {}

    PortResult<std::vector<SalesforceObject>> product_bundle_listing(const std::string& org,
                                                                     const CancellationToken& token) const override {
        // Reported before the request goes out, so the stage shows while the CLI is working. The
        // step and total stay empty because a listing has no count to give.
        progress_->report(progress::ProgressStage::ListingMetadata, std::nullopt, std::nullopt, kProductBundleDetail);
        return listed(org, catalog().list_product_bundles(org, token));
    }

    PortResult<std::vector<SalesforceObject>> constraint_model_listing(const std::string& org,
                                                                       const CancellationToken& token) const override {
        progress_->report(progress::ProgressStage::ListingMetadata, std::nullopt, std::nullopt, kConstraintModelDetail);
        return listed(org, catalog().list_constraint_models(org, token));
    }

    // Reads the documents, runs the synthesis and writes its results. Only a failure of
    // `synthesize` fails the port; a document that cannot be written afterwards becomes a message
    // in a successful result.
    PortResult<app::RecordSynthesis> bundle_document_synthesis(const RecordSynthesisRequest& request,
                                                               const CancellationToken& token) const override {
        // Each kind is announced only when the request names some of it, so a request with models
        // alone never shows the product bundle detail.
        if (!request.bundle_names.empty()) {
            progress_->report(progress::ProgressStage::RetrievingMetadata, std::nullopt, std::nullopt,
                              kProductBundleDetail);
        }
        CliRecordChannels channels(request.api_version, *gateway_);
        if (!request.model_names.empty()) {
            progress_->report(progress::ProgressStage::RetrievingMetadata, std::nullopt, std::nullopt,
                              kConstraintModelDetail);
        }
        // Must come before `record_synthesis_of`, which writes below the same two folders; read
        // later, the input could already contain this run's own output.
        const SynthesisDocuments documents = read_synthesis_documents(request);
        // Requests go to the usernames; the aliases only label the sides in messages.
        synthesis::SynthesisInput input;
        // Filled by position: username, alias, definitions, versions. Username and alias sit side
        // by side, so swapping them could send requests to a label without any complaint from the
        // compiler.
        input.source = {request.source_username, request.source_alias, documents.source_definitions,
                        documents.source_versions};
        input.target = {request.target_username, request.target_alias, documents.target_definitions,
                        documents.target_versions};
        input.bundle_names = request.bundle_names;
        input.model_names = request.model_names;
        input.api_version = request.api_version;
        auto outcome = synthesis::synthesize(channels, input, token);
        // The message is optional text, and its absence is what marks a cancellation, so it is
        // passed on as it is rather than replaced with a default.
        if (!outcome) return std::unexpected(record_work_failure(std::move(outcome.error().message)));
        return record_synthesis_of(request, std::move(outcome->messages), outcome->source_documents,
                                   outcome->target_documents, std::move(outcome->blocked_types),
                                   std::move(outcome->blocked_rows));
    }

    PortResult<std::vector<deployment::RecordRowOutcome>> product_bundle_transfer(
        const RecordDeployRequest& request, const CancellationToken& token) const override {
        CliRecordChannels channels(request.api_version, *gateway_);
        const auto progress = transfer_text_progress(progress_);
        auto rows = transfer::transfer_bundles(channels, request, progress, token);
        // Uses `transfer_failure` rather than `record_work_failure`, because a cancelled transfer
        // has to tell the user that a request already sent still takes effect.
        if (!rows) return std::unexpected(transfer_failure(std::move(rows.error().message)));
        return std::move(*rows);
    }

    PortResult<std::map<std::string, std::set<std::string>>> tagging_model_listing(
        const std::string& org, const std::set<std::string>& bundle_names,
        const CancellationToken& token) const override {
        // The version is a constant here because this port receives only an org and bundle names,
        // with no request to take one from.
        CliRecordChannels channels(std::string(kTaggingModelApiVersion), *gateway_);
        auto models = synthesis::tagging_models_for_bundles(channels, org, bundle_names, token);
        if (!models) return std::unexpected(record_work_failure(std::move(models.error().message)));
        return std::move(*models);
    }

    PortResult<std::vector<deployment::ModelRowOutcome>> constraint_model_transfer(
        const deployment::ModelDeployRequest& request, const CancellationToken& token) const override {
        CliRecordChannels channels(request.api_version, *gateway_);
        const auto progress = transfer_text_progress(progress_);
        // Handed back directly: unlike the product bundle transfer, this port maps no error of its
        // own.
        return model_transfer::transfer_models(channels, request.target_username, request.documents, progress, token);
    }

    PortResult<data::bundles::transfer::HealthReport> target_health_planning(
        const RecordDeployRequest& request, const CancellationToken& token) const override {
        CliRecordChannels channels(request.api_version, *gateway_);
        const auto progress = health_step_progress(progress_);
        // The lambda unpacks a `HealthStep` into the three arguments of the shared callback. It
        // borrows the local `progress`, so it must not be kept beyond this call.
        auto report = transfer::plan_health(
            channels, request,
            [&progress](const transfer::HealthStep& step) { progress(step.label, step.step, step.total); }, token);
        if (!report) return std::unexpected(record_work_failure(std::move(report.error().message)));
        return std::move(*report);
    }

    PortResult<data::bundles::transfer::FixOutcome> target_record_deletion(
        const TargetFixRequest& request, const CancellationToken& token) const override {
        CliRecordChannels channels(request.api_version, *gateway_);
        const auto progress = transfer_text_progress(progress_);
        auto outcome = transfer::delete_target_records(channels, request.target_org, request.records, progress, token);
        if (!outcome) {
            // A cancellation arrives as an error that still carries the partial outcome and the
            // counts; the next test decides which of them the caller gets.
            transfer::FixCancelled& cancelled = outcome.error();
            // Once a delete request went out, the target changed: the fix says what it did and where it
            // stopped, rather than failing as if nothing had happened.
            if (cancelled.outcome.stopped && cancelled.outcome.stopped->not_sent.size() < cancelled.total) {
                return std::move(cancelled.outcome);
            }
            return std::unexpected(fix_cancelled_failure(cancelled.deleted, cancelled.total, cancelled.in_flight));
        }
        return std::move(*outcome);
    }

private:
    cli::catalogs::RevenueCloudRecordCatalog catalog() const {
        return cli::catalogs::RevenueCloudRecordCatalog(*gateway_, kRecordRequestTimeout);
    }

    // Shared ending of both listings. The org is attached here because this is the last place that
    // knows both the error and the org it came from.
    static PortResult<std::vector<SalesforceObject>> listed(
        std::string_view org, std::expected<std::vector<SalesforceObject>, cli::CatalogError> rows) {
        if (!rows)
            return std::unexpected(WorkflowFailure::with_org_alias(catalog_to_failure(std::move(rows.error())), org));
        return std::move(*rows);
    }

    std::shared_ptr<const cli::SfCliGateway> gateway_;
    // Shared, because the progress callbacks take their own reference to the sink.
    std::shared_ptr<progress::ProgressSink> progress_;
};

}  // namespace

std::map<std::string, std::string> read_flat_documents(const std::filesystem::path& root, std::string_view type_folder,
                                                       std::string_view suffix) {
    const std::string ending = fmt::format(fmt::runtime(kFlatEndingFormat), suffix);
    std::map<std::string, std::string> documents;
    std::error_code error;
    // The overload with an error code keeps a missing folder from throwing; it is then treated as
    // holding no documents.
    std::filesystem::directory_iterator entries(root / std::filesystem::path(std::string(type_folder)), error);
    if (error) return documents;
    // `increment` reports through `error` where `++` would throw. If the listing breaks off
    // midway, the documents gathered so far are still returned.
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string file_name = it->path().filename().string();
        // The size test rejects a file named exactly like the ending, which would give an empty
        // component name. For ".x-meta.xml", 11 characters, "A.x-meta.xml" has 12 and passes.
        if (!text::is_valid_utf8(file_name) || file_name.size() <= ending.size() || !file_name.ends_with(ending)) {
            continue;
        }
        // Opened without blocking and without following a link: only a regular file is a document.
        auto content = platform_fs::files::read_regular_file(it->path());
        if (!content || !text::is_valid_utf8(*content)) continue;
        // Cutting off the ending leaves the component name as key: "A.x-meta.xml" is stored under
        // "A".
        documents.emplace(file_name.substr(0, file_name.size() - ending.size()), std::move(*content));
    }
    return documents;
}

// Each document stands alone: a failure adds one message and the loop goes on, so an empty result
// means that all were written.
std::vector<std::string> write_record_documents(const std::filesystem::path& root,
                                                const std::map<std::string, std::string>& documents) {
    std::vector<std::string> messages;
    for (const auto& [relative, content] : documents) {
        if (!metadata_types::is_safe_relative_path_for(relative, false)) {
            messages.push_back(fmt::format(fmt::runtime(kUnsafeDocumentPathFormat), relative));
            continue;
        }
        std::error_code error;
        // Done per document, after the name check, so no folder appears when there is nothing to
        // write. An existing root is not an error, which makes the repetition harmless.
        std::filesystem::create_directories(root, error);
        if (!error) {
            // Reuses `error`, so the single test below covers both a failed folder and a failed
            // write. `Replace` lets a synthesized document take the place of one already there.
            error = platform_fs::below::write_file(root, relative, content, platform_fs::below::WriteMode::Replace);
        }
        if (error) messages.push_back(fmt::format(fmt::runtime(kDocumentWriteFailedFormat), relative));
    }
    return messages;
}

std::pair<std::string_view, std::string_view> flat_document_layout(std::string_view type_api_name) {
    const auto type = metadata_types::MetadataType::from_api_name(type_api_name);
    // `type` is dereferenced right after this, so the code relies on `fail_precondition` not
    // returning.
    if (!type) support::fail_precondition(fmt::format("{} is not a known metadata type", type_api_name));
    const metadata_types::PathTemplate* path = type->descriptor().content_format.decomposed_template();
    // A type without a decomposed template and one with another kind of template both end up as
    // null, so one check below rejects both.
    const auto* flat =
        path == nullptr ? nullptr : std::get_if<metadata_types::PathTemplate::DirectorySuffix>(&path->value);
    if (flat == nullptr)
        support::fail_precondition(fmt::format("{} descriptor is not PathTemplate::Flat", type_api_name));
    // The returned views own no text; they stay valid only as long as the descriptor data behind
    // them.
    return {flat->directory, flat->suffix};
}

SynthesisDocuments read_synthesis_documents(const RecordSynthesisRequest& request) {
    const auto [definition_folder, definition_suffix] = flat_document_layout(kDefinitionTypeName);
    const auto [version_folder, version_suffix] = flat_document_layout(kDefinitionVersionTypeName);
    // Grouped by type, not by side: source and target definitions, then source and target
    // versions. All four maps have the same type, so the order must follow the struct's fields.
    return SynthesisDocuments{
        read_flat_documents(request.source_documents_folder, definition_folder, definition_suffix),
        read_flat_documents(request.target_documents_folder, definition_folder, definition_suffix),
        read_flat_documents(request.source_documents_folder, version_folder, version_suffix),
        read_flat_documents(request.target_documents_folder, version_folder, version_suffix),
    };
}

app::RecordSynthesis record_synthesis_of(const RecordSynthesisRequest& request, std::vector<std::string> messages,
                                         const std::map<std::string, std::string>& source_documents,
                                         const std::map<std::string, std::string>& target_documents,
                                         std::map<metadata_types::MetadataType, std::string> type_reasons,
                                         std::map<domain::ComponentKey, std::string> row_reasons) {
    // The loop keeps the returned vector alive until it ends, so its messages can be moved out
    // instead of copied.
    for (std::string& message : write_record_documents(request.source_documents_folder, source_documents)) {
        messages.push_back(std::move(message));
    }
    for (std::string& message : write_record_documents(request.target_documents_folder, target_documents)) {
        messages.push_back(std::move(message));
    }
    return app::RecordSynthesis{std::move(messages), std::move(type_reasons), std::move(row_reasons)};
}

std::function<void(std::string_view)> transfer_text_progress(std::shared_ptr<progress::ProgressSink> progress) {
    // The callback holds its own share of the sink, so it stays usable even if the object that
    // created it is gone.
    return [progress = std::move(progress)](std::string_view text) {
        progress->report(progress::ProgressStage::DeployingRecords, std::nullopt, std::nullopt, text);
    };
}

std::function<void(std::string_view, std::uint32_t, std::uint32_t)> health_step_progress(
    std::shared_ptr<progress::ProgressSink> progress) {
    return [progress = std::move(progress)](std::string_view label, std::uint32_t step, std::uint32_t total) {
        progress->report(progress::ProgressStage::CheckingTargetHealth, step, total, label);
    };
}

WorkflowFailure transfer_failure(std::optional<std::string> error) {
    // Only an absent text counts as cancelled; a present but empty one still becomes an Operation
    // failure.
    if (!error) return WorkflowFailure::single(app::FailureKind::Cancelled, kTransferCancelled);
    return WorkflowFailure::single(app::FailureKind::Operation, *error);
}

WorkflowFailure record_work_failure(std::optional<std::string> error) {
    if (!error) return WorkflowFailure::cancelled();
    return WorkflowFailure::single(app::FailureKind::Operation, *error);
}

WorkflowFailure fix_cancelled_failure(std::uint64_t deleted, std::uint64_t chosen, std::uint64_t in_flight) {
    WorkflowFailure failure = WorkflowFailure::cancelled();
    // The sentence is added as a suppressed detail, so the failure itself remains a plain
    // cancellation. All three counts have the same type, so their order needs care: deleted,
    // chosen, in flight.
    failure.add_suppressed(transfer::fix_cancelled_sentence(deleted, chosen, in_flight));
    return failure;
}

std::shared_ptr<const app::ports::BundleDependencies> make_bundle_ports(
    std::shared_ptr<const cli::SfCliGateway> gateway, std::shared_ptr<progress::ProgressSink> progress) {
    return std::make_shared<CliBundlePorts>(std::move(gateway), std::move(progress));
}

std::shared_ptr<const app::ports::BundleDependencies> make_bundle_ports(const WiringContext& context) {
    // Passes on the context's shared pointers, not the context, so the ports do not need it to
    // outlive them.
    return make_bundle_ports(context.sf, context.progress);
}

}  // namespace ambrel::server::wiring
