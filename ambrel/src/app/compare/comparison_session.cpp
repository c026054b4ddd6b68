/*
 * Holds the outcome of one compare and serves it to review, editing and deploy. The factories
 * gather everything into a Parts value, and `from_parts` derives from the rows which selections
 * pull others along before it builds the session. After that the methods shown here leave the rows
 * as they are: they hand out copies, or fill and patch rows the caller passes in. What does change
 * is the record of edited documents and the closed flag, each under its own mutex. Edited text
 * lives in files of the workspace, so closing the session ends editing.
 */
#include "app/compare/comparison_session.hpp"

#include <cctype>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "data/bundles/document/model_document.hpp"
#include "data/bundles/synthesis/tagging_model_names.hpp"
#include "metadata_types/type_descriptor.hpp"
#include "platform_fs/files.hpp"
#include "support/programming_error.hpp"
#include "text/text.hpp"

namespace ambrel::app::compare {

namespace {

using domain::ChangeKind;
using domain::ComponentDifference;
using domain::ComponentKey;
using domain::MetadataDeployScope;
using metadata_types::MetadataType;

// Shared by all sessions of the process and swapped through `set_active_version_reader`. It is
// atomic so that a swap can happen while another thread is reading a document.
std::atomic<ActiveVersionReader> active_version_reader{&read_active_version_names};

// Counts over the whole process, so two sessions get different ids; the first one gets 1.
std::atomic<std::uint64_t> next_session_id{1};

// The short text of a system error, as the edit messages show it ("permission denied").
std::string error_kind_text(std::error_code error) {
    std::string message = error.message();
    // The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
    // which a plain char can hold in a localized message.
    if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
    return message;
}

bool is_object_definition_format(const metadata_types::TypeDescriptor& descriptor) {
    const metadata_types::PathTemplate* path_template = descriptor.content_format.decomposed_template();
    return path_template != nullptr &&
           std::holds_alternative<metadata_types::PathTemplate::ObjectDefinition>(path_template->value);
}

// A changed row that a metadata deploy carries.
bool is_deployable_change(const ComponentDifference& row) {
    return row.deploy_scope != MetadataDeployScope::PermissionsOnly && row.deployable &&
           row.change != ChangeKind::NoChange;
}

// No set at all (null) means every row is selected, whereas an empty set selects none. Callers
// must keep the two apart.
bool is_selected(const SelectedKeys* selected, const ComponentKey& key) {
    return selected == nullptr || selected->contains(key);
}

// Copies of the rows with each source component reduced to its key: each row's source is set aside while
// the row is copied, so no document is copied.
std::vector<ComponentDifference> without_documents(std::vector<ComponentDifference>& rows) {
    std::vector<ComponentDifference> lean;
    lean.reserve(rows.size());
    for (ComponentDifference& row : rows) {
        domain::MetadataComponent source = std::move(row.source);
        row.source = domain::MetadataComponent{};
        // The placeholder gets the key back before the copy is taken, so that the lean row can
        // still be matched with its full row. The full source returns to its row right after the
        // copy.
        row.source.key = source.key;
        lean.push_back(row);
        row.source = std::move(source);
    }
    return lean;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> read_active_version_names(std::string_view document) {
    auto parsed = data::bundles::document::parse_model_document(document);
    if (!parsed) return std::unexpected(parsed.error().message());
    std::vector<std::string> names;
    // The names are copied into strings of their own, so the result does not depend on the parsed
    // document, which ends with this function.
    for (const std::string_view name : parsed->active_version_names()) names.emplace_back(name);
    return names;
}

ActiveVersionReader set_active_version_reader(ActiveVersionReader reader) noexcept {
    // Null puts the built-in reader back, so the stored pointer is never null and can be called
    // unchecked. The previous reader is returned so that a caller can restore it later.
    return active_version_reader.exchange(reader != nullptr ? reader : &read_active_version_names);
}

std::expected<std::vector<std::string>, std::string> active_version_names_of(std::string_view document) {
    return active_version_reader.load()(document);
}

RowKeyMap tagged_model_pairs(const std::vector<ComponentDifference>& rows) {
    // The model keys are collected in a pass of their own because a bundle may stand before its
    // models in the rows. Without any model row the bundles' documents are not searched for tags
    // at all.
    std::set<ComponentKey> model_keys;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type == MetadataType::ConstraintModel) model_keys.insert(row.key());
    }
    RowKeyMap pairs;
    if (model_keys.empty()) return pairs;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::ProductBundle) continue;
        for (const std::string& name : data::bundles::synthesis::tagging_model_names(row.source.document)) {
            ComponentKey model{MetadataType::ConstraintModel, name};
            // A tag counts only when its model is a row of this compare. If a bundle tags M1 and
            // M2 and only M1 is a row, its entry holds M1 alone; a bundle with no such model gets
            // no entry.
            if (model_keys.contains(model)) pairs[row.key()].insert(std::move(model));
        }
    }
    return pairs;
}

std::set<ComponentKey> models_without_active_version(const std::vector<ComponentDifference>& rows,
                                                     const std::set<ComponentKey>& tagged) {
    std::set<ComponentKey> inactive;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::ConstraintModel || !tagged.contains(row.key())) continue;
        auto names = active_version_names_of(row.source.document);
        // A document that cannot be read is treated like one without active versions, so its model
        // is not pulled along with a bundle. Models that no bundle tags are skipped before their
        // document is read.
        if (!names || names->empty()) inactive.insert(row.key());
    }
    return inactive;
}

std::shared_ptr<ComparisonSession> ComparisonSession::with_retry_unexpected_errors_alone(
    endpoint::DeployEndpoint source, endpoint::DeployEndpoint target, std::vector<ComponentDifference> rows,
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace, dependency::DependencyGraph graph,
    TargetOrgClass target_org_class, std::string api_version, bool allow_best_effort_on_production,
    bool retry_unexpected_errors_alone, std::optional<std::string> target_commit, git::SourceFiles source_files,
    std::shared_ptr<const ports::KeptSources> kept) {
    Parts parts;
    parts.target_commit = std::move(target_commit);
    parts.source_files = std::move(source_files);
    parts.kept = std::move(kept);
    // Usernames and org ids are copied out before the endpoints are moved into the parts below;
    // reading them afterwards would look at moved-from values. A side that is not an org leaves
    // these fields as Parts sets them.
    if (const auto* org = source.org()) {
        parts.source_username = org->org.username;
        parts.source_org_id = org->org.org_id;
    }
    if (const auto* org = target.org()) {
        parts.target_username = org->org.username;
        parts.target_org_id = org->org.org_id;
    }
    parts.source = std::move(source);
    parts.target = std::move(target);
    parts.rows = std::move(rows);
    // The closer captures its own share of the workspace, so this must come before `workspace` is
    // moved into the parts. Without a workspace, closing succeeds and does nothing.
    parts.closer = [share = workspace]() -> std::expected<void, WorkflowFailure> {
        if (!share) return {};
        if (auto closed = share->close(); !closed) {
            return std::unexpected(WorkflowFailure::from_workspace_error(closed.error()));
        }
        return {};
    };
    parts.workspace = std::move(workspace);
    parts.graph = std::move(graph);
    parts.target_org_class = target_org_class;
    parts.allow_best_effort_on_production = allow_best_effort_on_production;
    parts.retry_unexpected_errors_alone = retry_unexpected_errors_alone;
    parts.api_version = std::move(api_version);
    return from_parts(std::move(parts));
}

std::shared_ptr<ComparisonSession> ComparisonSession::with_dependency_graph(
    endpoint::DeployEndpoint source, endpoint::DeployEndpoint target, std::vector<ComponentDifference> rows,
    std::shared_ptr<metadata::retrieve::workspace::MetadataWorkspace> workspace, dependency::DependencyGraph graph,
    TargetOrgClass target_org_class, std::string api_version, bool allow_best_effort_on_production) {
    // Leaves the lone retry of unexpected errors off and passes no target commit, source files or
    // kept sources.
    return with_retry_unexpected_errors_alone(std::move(source), std::move(target), std::move(rows),
                                              std::move(workspace), std::move(graph), target_org_class,
                                              std::move(api_version), allow_best_effort_on_production, false);
}

std::shared_ptr<ComparisonSession> ComparisonSession::from_parts(Parts parts) {
    std::vector<ComponentDifference>& rows = parts.rows;

    // Steps 1 and 2: the tagged models and those without an active version.
    // The rows do not change until step 7, so one reading of the tags serves steps 1 and 5.
    const RowKeyMap tagged_pairs = tagged_model_pairs(rows);
    // A model tagged by several bundles appears once here, so its document is read for active
    // versions only once.
    std::set<ComponentKey> tagged;
    for (const auto& [bundle, models] : tagged_pairs) tagged.insert(models.begin(), models.end());
    const std::set<ComponentKey> inactive = models_without_active_version(rows, tagged);

    // Step 3: field rows by the object part of their name.
    std::map<std::string, std::set<ComponentKey>, std::less<>> fields_by_object;
    for (const ComponentDifference& row : rows) {
        if (row.key().metadata_type == MetadataType::CustomField) {
            fields_by_object[row.key().to_field_key().object_api_name].insert(row.key());
        }
    }

    // Step 4: an added, deployable object definition selects its fields with it.
    RowKeyMap cascade_children;
    for (const ComponentDifference& row : rows) {
        // descriptor() refuses a record-data type: such rows never reach a session.
        if (!is_object_definition_format(row.key().metadata_type.descriptor())) continue;
        // Only a newly added object pulls its fields along; a changed one does not. The entry
        // takes all field rows of the object, without looking at each field's own change, and an
        // added object without field rows gets no entry.
        if (row.change != ChangeKind::Add || !row.deployable) continue;
        if (auto found = fields_by_object.find(row.key().name); found != fields_by_object.end()) {
            cascade_children[row.key()] = found->second;
        }
    }

    // Steps 5 and 6: a changed bundle selects the changed models it tags that have an active version.
    // Indexed only when some bundle tags a model, the index being of use to nothing else.
    std::map<ComponentKey, const ComponentDifference*> rows_by_key;
    if (!tagged_pairs.empty()) {
        // These pointers stay valid because no row is added, removed or moved while the index is
        // in use; step 7 only appends to text inside the rows.
        for (const ComponentDifference& row : rows) rows_by_key[row.key()] = &row;
    }
    for (const auto& [bundle, models] : tagged_pairs) {
        auto bundle_row = rows_by_key.find(bundle);
        // A bundle that is itself unchanged or not deployable pulls nothing along, whatever the
        // state of its models.
        if (bundle_row == rows_by_key.end() || !is_deployable_change(*bundle_row->second)) continue;
        for (const ComponentKey& model : models) {
            auto model_row = rows_by_key.find(model);
            if (model_row == rows_by_key.end() || !is_deployable_change(*model_row->second)) continue;
            // Say a changed bundle tags M1 (changed, active version), M2 (unchanged) and M3
            // (changed, no active version). M2 stops at the check above and M3 here, so selecting
            // the bundle selects M1 only.
            if (inactive.contains(model)) continue;
            cascade_children[bundle].insert(model);
        }
    }

    // Step 7: say why a model added as a dependency is not checked with its bundle.
    for (ComponentDifference& row : rows) {
        if (row.key().metadata_type != MetadataType::ConstraintModel || !is_deployable_change(row)) continue;
        // `inactive` holds tagged models only, so an untagged model gets no note. Neither does one
        // without `required_by`, as there is no reason text to extend.
        if (!inactive.contains(row.key()) || !row.required_by) continue;
        // The ending is tested first so that a row that already carries the note does not get it
        // twice.
        if (!row.required_by->ends_with(kNoActiveVersionNote)) row.required_by->append(kNoActiveVersionNote);
    }

    const std::uint64_t id = next_session_id.fetch_add(1);
    return std::make_shared<ComparisonSession>(Private{}, std::move(parts), std::move(cascade_children), id);
}

// `review_rows_` is made from `parts.rows` while the rows are still there, and `rows_` takes them
// afterwards. Members are initialised in the order the class declares them, not in the order
// written here, so `review_rows_` must stay declared before `rows_`.
ComparisonSession::ComparisonSession(Private, Parts parts, RowKeyMap cascade_children, std::uint64_t id)
    : source_(std::move(parts.source)),
      target_(std::move(parts.target)),
      source_username_(std::move(parts.source_username)),
      target_username_(std::move(parts.target_username)),
      source_org_id_(std::move(parts.source_org_id)),
      target_org_id_(std::move(parts.target_org_id)),
      review_rows_(without_documents(parts.rows)),
      rows_(std::move(parts.rows)),
      dependency_edges_(std::move(parts.graph.edges)),
      unresolved_dependencies_(std::move(parts.graph.unresolved)),
      cascade_children_(std::move(cascade_children)),
      warnings_(std::move(parts.graph.warnings)),
      api_version_(std::move(parts.api_version)),
      workspace_(std::move(parts.workspace)),
      closer_(std::move(parts.closer)),
      id_(id),
      allow_best_effort_on_production_(parts.allow_best_effort_on_production),
      retry_unexpected_errors_alone_(parts.retry_unexpected_errors_alone),
      target_org_class_(parts.target_org_class),
      target_commit_(std::move(parts.target_commit)),
      source_files_(std::move(parts.source_files)),
      kept_(std::move(parts.kept)) {}

bool ComparisonSession::is_closed() const {
    // Waits while an edit or a close is running, since both hold this mutex to their end. The
    // answer can be out of date as soon as the lock is released.
    std::lock_guard lock(closed_mutex_);
    return closed_;
}

std::vector<ComponentDifference> ComparisonSession::ui_differences() const {
    // The rows are copied before the lock is taken: no method here changes them after
    // construction, and only the record of edits needs guarding. The edited flag is set on the
    // copies alone.
    std::vector<ComponentDifference> copies = rows_;
    std::lock_guard lock(edits_mutex_);
    for (ComponentDifference& row : copies) row.edited = edited_documents_.contains(row.key());
    return copies;
}

std::vector<ComponentDifference> ComparisonSession::review_rows() const {
    // Starts from the rows reduced to their source keys, so it copies no source documents, unlike
    // `ui_differences`. These rows are for display: `apply_source_overrides` would find no content
    // in them to replace.
    std::vector<ComponentDifference> copies = review_rows_;
    std::lock_guard lock(edits_mutex_);
    for (ComponentDifference& row : copies) row.edited = edited_documents_.contains(row.key());
    return copies;
}

// Fills the caller's rows and leaves the session's own as they were, so a later call with fresh
// copies reads the sources again.
std::expected<void, WorkflowFailure> ComparisonSession::read_unread_sources(
    std::vector<ComponentDifference>& rows, const domain::CancellationToken& token) const {
    ports::UnreadRows keys;
    for (const ComponentDifference& row : rows) {
        if (row.source_unread) keys.keys.push_back(row.key());
    }
    // Returning here lets sessions without `kept_` pass, as the requirement below applies only
    // once some row is unread.
    if (keys.keys.empty()) return {};
    // Only a compare of git sides leaves rows unread, and it keeps what reads them.
    support::require(kept_ != nullptr, "a session with unread rows keeps what reads them");
    auto sources = kept_->unread_sources(keys, token);
    if (!sources) return std::unexpected(std::move(sources.error()));
    // A row whose files cannot be given as they stand cannot be deployed either.
    if (!sources->unreadable.empty()) {
        // One unreadable component fails the whole call, before any row has been filled; the
        // failure carries the sentence of the first entry.
        return std::unexpected(WorkflowFailure::operation(sources->unreadable.begin()->second));
    }
    std::map<ComponentKey, domain::MetadataComponent*> by_key;
    for (domain::MetadataComponent& component : sources->components) by_key.emplace(component.key, &component);
    for (ComponentDifference& row : rows) {
        if (!row.source_unread) continue;
        const auto found = by_key.find(row.key());
        if (found == by_key.end()) continue;
        row.source = std::move(*found->second);
        // The mark is cleared only once the component is in place, so a row for which none was
        // given still shows as unread.
        row.source_unread = false;
    }
    return {};
}

std::expected<void, WorkflowFailure> ComparisonSession::write_source_files(
    const std::vector<ComponentDifference>& rows, const domain::CancellationToken& token) const {
    // Only a git source with kept sources has anything to write here; in other cases this succeeds
    // at once without touching the token.
    if (kept_ == nullptr || !source_.is_git()) return {};
    std::vector<ComponentKey> keys;
    keys.reserve(rows.size());
    for (const ComponentDifference& row : rows) keys.push_back(row.key());
    return kept_->write_sources(keys, token);
}

std::shared_ptr<const component_source::ProjectFiles> ComparisonSession::files(ports::CompareSide side) const {
    // What was kept for this side goes first, and the workspace folder serves when nothing was.
    // With neither, the result is a project folder over an empty path, so callers get an object
    // rather than null.
    if (kept_ != nullptr) {
        if (auto held = kept_->files(side)) return held;
    }
    if (!workspace_) return std::make_shared<const component_source::ProjectFolder>(std::filesystem::path());
    return std::make_shared<const component_source::ProjectFolder>(
        side == ports::CompareSide::Source ? workspace_->source_project() : workspace_->target_project());
}

// Gives the sentence that refuses the mode, or nothing when the mode is allowed. The order
// matters: validating on a git target is refused even with an empty selection, and Best Effort
// returns before the rule on records, which binds the other modes only.
std::optional<std::string> ComparisonSession::refuses_deploy_mode(domain::DeployMode mode,
                                                                  const SelectedKeys& selected) const {
    // A git target only takes commits: a validation would still write one.
    if (mode == domain::DeployMode::ValidateOnly && target_.is_git()) return std::string(kValidateOnGitTarget);
    if (mode == domain::DeployMode::BestEffort) {
        // Only a target known to be production is refused; an Unconfirmed one passes this check.
        if (target_org_class_ == TargetOrgClass::Production && !allow_best_effort_on_production_) {
            return "Best effort is not available against a production org. Use Validate or Deploy instead.";
        }
        return std::nullopt;
    }
    if (selected.empty()) return std::nullopt;
    for (const ComponentDifference& row : rows_) {
        // One changed, deployable Records row in the selection is enough to refuse.
        // `selection_requires_best_effort` tests the same three conditions, so a change to one
        // belongs in the other too.
        if (row.deploy_scope == MetadataDeployScope::Records && row.deployable && row.change != ChangeKind::NoChange &&
            selected.contains(row.key())) {
            return "Records cannot roll back and deploy in Best Effort only.";
        }
    }
    return std::nullopt;
}

bool ComparisonSession::selection_requires_best_effort(const SelectedKeys* selected) const {
    for (const ComponentDifference& row : rows_) {
        if (row.deploy_scope == MetadataDeployScope::Records && row.deployable && row.change != ChangeKind::NoChange &&
            is_selected(selected, row.key())) {
            return true;
        }
    }
    return false;
}

bool ComparisonSession::selection_carries_permission_subjects(const SelectedKeys* selected) const {
    for (const ComponentDifference& row : rows_) {
        // Unlike the check for records, this looks at neither change nor deployability: an
        // unchanged selected row with a permission subject counts as well.
        if (is_selected(selected, row.key()) && row.permission_subject().has_value()) return true;
    }
    return false;
}

// Stores the edited text of one row, or drops its edit when `body` is absent or equals the source.
// True means an edit is now on record, false that none is. With source "A", saving "B" gives true;
// saving "A" afterwards removes the edit file and gives false.
std::expected<bool, SourceOverrideError> ComparisonSession::set_source_override(
    MetadataType type, std::string_view name, const std::optional<std::string>& body) const {
    // Held to the end: close waits for the edit, and an edit never reaches a removed workspace.
    std::lock_guard closed_lock(closed_mutex_);
    if (closed_) return std::unexpected(SourceOverrideError(SourceOverrideError::SessionClosed{}));

    const ComponentDifference* row = nullptr;
    for (const ComponentDifference& candidate : rows_) {
        if (candidate.key().metadata_type == type && candidate.key().name == name) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) return std::unexpected(SourceOverrideError(SourceOverrideError::NotInComparison{}));

    auto relative = row->editable_document_path();
    if (!relative) {
        // Each refusal needs a case that returns: control that left the switch would go on to read
        // `*relative`, which holds no value on this branch.
        switch (relative.error()) {
            case domain::DocumentEditRefusal::SharedDocument:
                return std::unexpected(SourceOverrideError(SourceOverrideError::NotOwnDocument{}));
            case domain::DocumentEditRefusal::NotDeployable:
                return std::unexpected(SourceOverrideError(SourceOverrideError::NotDeployable{}));
            case domain::DocumentEditRefusal::UnsafePath:
                return std::unexpected(SourceOverrideError(SourceOverrideError::UnsafePath{}));
        }
    }

    std::size_t limit = kSourceFileEditLimit;
    // Stays null when the row has no text to compare with, for instance a source file without a
    // body. Any accepted text then counts as an edit.
    const std::string* current = nullptr;
    const auto& format = type.descriptor().content_format.value;
    if (std::holds_alternative<metadata_types::ContentFormat::DecomposedXml>(format)) {
        limit = kMetadataDocumentEditLimit;
        current = &row->source.document;
    } else if (std::holds_alternative<metadata_types::ContentFormat::SourceFile>(format)) {
        if (row->source.body) current = &row->source.body->text;
    }

    // Null from here on means that no edit should remain, which sends control to the removal at
    // the end.
    const std::string* new_text = nullptr;
    if (body) {
        // Length and NUL are checked before the comparison with the source, so a text that breaks
        // either rule is refused even when it equals the source.
        if (text::has_more_chars_than(*body, limit)) {
            return std::unexpected(SourceOverrideError(SourceOverrideError::TooLong{limit}));
        }
        // A NUL cuts the document short for every tool that reads it after us.
        if (body->find('\0') != std::string::npos) {
            return std::unexpected(SourceOverrideError(SourceOverrideError::HoldsNul{}));
        }
        // The comparison is with the compared source, not with the previous edit, so saving the
        // same edit twice writes the file twice.
        if (current == nullptr || *current != *body) new_text = &*body;
    }

    support::require(workspace_ != nullptr, "an edit needs the session's workspace");
    const std::filesystem::path relative_path(*relative);
    const std::filesystem::path file = workspace_->edits() / relative_path;

    // Taken after `closed_mutex_`; code that needs both must keep this order or two threads could
    // block each other. It is held over both the file work and the record, so
    // `apply_source_overrides` cannot read between the two.
    std::lock_guard edits_lock(edits_mutex_);
    if (new_text != nullptr) {
        if (auto error = platform_fs::files::create_directories_below(workspace_->edits(), relative_path.parent_path());
            error) {
            return std::unexpected(SourceOverrideError(SourceOverrideError::Io{
                fmt::format("Could not create the edits directory: {}", error_kind_text(error))}));
        }
        // Written beside the old edit and renamed over it: a failed write keeps the previous edit whole.
        if (auto error = platform_fs::files::replace_durably(file, *new_text); error) {
            return std::unexpected(SourceOverrideError(SourceOverrideError::Io{
                fmt::format("Could not write the edited document: {}", error_kind_text(error))}));
        }
        // Recorded only after the file is in place, so a failed first write leaves the row
        // unedited.
        edited_documents_[row->key()] = file;
        return true;
    }

    auto entry = edited_documents_.find(row->key());
    if (entry == edited_documents_.end()) return false;
    // The path is copied because erasing the entry destroys it. The entry goes before the file:
    // even if the removal fails and an error is returned, the row no longer counts as edited and
    // the leftover file is not applied.
    const std::filesystem::path recorded = entry->second;
    edited_documents_.erase(entry);
    std::error_code error;
    std::filesystem::remove(recorded, error);
    // A file that is already gone is no error, since the wanted state is reached.
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(SourceOverrideError(
            SourceOverrideError::Io{fmt::format("Could not remove the edited document: {}", error_kind_text(error))}));
    }
    return false;
}

std::optional<std::filesystem::path> ComparisonSession::source_override_path(const ComponentKey& key) const {
    std::lock_guard lock(edits_mutex_);
    auto found = edited_documents_.find(key);
    if (found == edited_documents_.end()) return std::nullopt;
    // Returns a copy of the path made under the lock, so a later edit or reset cannot change it in
    // the caller's hands.
    return found->second;
}

// Puts the edited texts into the caller's rows. It stops at the first failure, and rows patched
// before it keep their edited text, so after an error the set is mixed.
std::expected<void, SourceOverrideError> ComparisonSession::apply_source_overrides(
    std::vector<ComponentDifference>& rows) const {
    std::lock_guard lock(edits_mutex_);
    if (edited_documents_.empty()) return {};
    for (ComponentDifference& row : rows) {
        auto found = edited_documents_.find(row.key());
        if (found == edited_documents_.end()) continue;
        auto text = platform_fs::files::read_regular_file(found->second);
        if (!text) {
            return std::unexpected(SourceOverrideError(SourceOverrideError::Io{fmt::format(
                "Could not read the edited document of {}: {}", row.key().name, error_kind_text(text.error()))}));
        }
        const auto& format = row.key().metadata_type.descriptor().content_format.value;
        // An edit only replaces content that is there: an empty document or a missing body ends in
        // NoContent. Rows whose source is still unread therefore go through `read_unread_sources`
        // first.
        if (std::holds_alternative<metadata_types::ContentFormat::DecomposedXml>(format) &&
            !row.source.document.empty()) {
            row.source.document = std::move(*text);
        } else if (std::holds_alternative<metadata_types::ContentFormat::SourceFile>(format) && row.source.body) {
            row.source.body->text = std::move(*text);
        } else {
            return std::unexpected(SourceOverrideError(SourceOverrideError::NoContent{row.key().name}));
        }
        row.edited = true;
    }
    return {};
}

std::expected<void, WorkflowFailure> ComparisonSession::close() const {
    std::lock_guard lock(closed_mutex_);
    // A second close after a successful one does nothing and succeeds.
    if (closed_) return {};
    if (closer_) {
        // On failure the flag stays unset, so the session still counts as open and close can be
        // called again. The mutex is held during the removal, which keeps edits out until it has
        // ended.
        if (auto closed = closer_(); !closed) return closed;
    }
    closed_ = true;
    return {};
}

}  // namespace ambrel::app::compare
