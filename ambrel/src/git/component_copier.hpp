#pragma once

// Internal to the git module: the copy of one side's planned components (git/copy_plan.hpp) into the
// shape of a retrieve, each file at its path below main/default, wherever the copy's files go: a
// metadata folder on disk (git/materialize.hpp), or the files of a side of a compare held in memory
// (git/compared_sides.hpp). A component that cannot be compared is left out whole: what it put is taken
// out again, and it is named in the report (MaterializeReport says which sentences). An object folder is
// copied file by file. Members of a container document that a later package directory's document holds
// are placed in the copy of the first one's once every component is copied.
//
// How a file is read is the caller's: its text, or none for a file kept unread (by the object id the
// side lists it under); a file that cannot be given as it stands (GitError UnreadableDocument) is its
// component's own failure, any other failure ends the copy. A cancelled token ends the copy before the
// next file ("The git command was cancelled.").
//
// One caller's thread. Borrows the planner, the documents, the sink and the token, which must outlive it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cancellation.hpp"
#include "git/container_documents.hpp"
#include "git/copy_plan.hpp"
#include "git/git_error.hpp"
#include "git/materialize.hpp"
#include "metadata_types/metadata_type.hpp"
#include "platform_fs/below.hpp"

namespace ambrel::git {

// Where a copy puts its files.
class CopySink {
public:
    virtual ~CopySink() = default;
    // Puts a new file at `file.relative` (a safe path) with `text`, or kept unread when there is none; an
    // entry already there is UnsafePath with the relative path.
    virtual std::expected<void, GitError> create(const PlannedFile& file, std::optional<std::string> text) = 0;
    // Puts `text` at `relative` in place of what was put there.
    virtual std::expected<void, GitError> replace(std::string_view relative, std::string text) = 0;
    // Takes the file put at `relative` out again; a removal that fails leaves a file no row reads.
    virtual void remove(std::string_view relative) = 0;
};

// The copy's files on disk, below the target directory (created with its missing parents for the first
// file), every folder walked without following a link (a link on the way is UnsafePath with the relative
// path), each file created exclusively. Failures: FileSystem "Could not create the metadata directory: {}",
// "Could not write the metadata file: {}". Borrows the target directory's path.
class DiskCopySink final : public CopySink {
public:
    explicit DiskCopySink(const std::filesystem::path& target_directory);
    std::expected<void, GitError> create(const PlannedFile& file, std::optional<std::string> text) override;
    std::expected<void, GitError> replace(std::string_view relative, std::string text) override;
    void remove(std::string_view relative) override;

private:
    const std::filesystem::path& target_directory_;
    // The files of one component lie in one folder: the cursor walks the target's folders once per run.
    platform_fs::below::FolderCursor target_;
    bool target_ready_ = false;
};

// How a copy reads one planned file (that brings no text of its own): its text, none to keep it unread,
// or why it cannot.
using PlannedRead = std::function<std::expected<std::optional<std::string>, GitError>(const PlannedFile& file)>;

// One selected component with its plan; none for a name its type refuses.
struct PlannedComponent {
    metadata_types::MetadataType type;
    std::string name;
    std::optional<ComponentPlan> plan;
};

// The selected components of a side with their plans, in selection order. A failure of the planning
// that is not a component's own ends it.
std::expected<std::vector<PlannedComponent>, GitError> plan_components(CopyPlanner& planner,
                                                                       const Selection& selection);

// Copies planned components in order into the sink, each read as `read` reads it, the report taking what
// each leaves out; then `place_held_members` places what later documents hold.
class ComponentCopier {
public:
    ComponentCopier(const CopyPlanner& planner, const ContainerDocuments& documents, CopySink& sink, PlannedRead read,
                    const domain::CancellationToken& token, std::string_view branch)
        : planner_(planner),
          documents_(documents),
          sink_(sink),
          read_(std::move(read)),
          token_(token),
          branch_(branch) {}

    // Copies one component as its plan says, or names it in the report. The plan is left as it was: the
    // same plans may be copied again.
    std::expected<void, GitError> copy(const PlannedComponent& component, MaterializeReport& report);
    // Whether a component copied earlier put the file at `relative`.
    bool written(std::string_view relative) const { return written_.contains(relative); }
    // Places the held elements (see materialize.hpp): a document that does not then read as exactly its own
    // members and the placed ones stays as it was copied, and each placed member is named in the report.
    std::expected<void, GitError> place_held_members(MaterializeReport& report);

private:
    std::expected<std::optional<GitError>, GitError> copy_component(const ComponentPlan& plan);
    std::expected<std::map<std::string, std::string>, GitError> copy_object_folder(
        const metadata_types::TypeDescriptor& descriptor, std::string_view object, const ComponentPlan& plan);
    std::expected<std::optional<GitError>, GitError> copy_file(const PlannedFile& file, std::vector<std::string>& own);
    void take_out(const std::vector<std::string>& own);
    std::string with_placed_members(const InspectedContainer& first,
                                    const std::vector<ContainerPlacement>& placements) const;
    bool reads_as(std::string_view text, std::string_view relative, const InspectedContainer& first,
                  const std::vector<ContainerPlacement>& placements) const;

    const CopyPlanner& planner_;
    const ContainerDocuments& documents_;
    CopySink& sink_;
    PlannedRead read_;
    const domain::CancellationToken& token_;
    std::string_view branch_;
    std::set<std::string, std::less<>> written_;
    // The elements to place, by the container document's path below the package prefixes.
    std::map<std::string, std::vector<ContainerPlacement>, std::less<>> placements_;
};

// The warnings a side's copy opens with: package directories that are not read, .forceignore files whose
// lines cannot be compiled, package directories the branch lacks.
std::vector<std::string> side_warnings(const ComponentIndex& index);

// A selected bundle that a side keeps: its folder below main/default ("lwc/card") and, for each side that
// keeps it, where (the first place).
struct BundleHolders {
    std::string canonical;
    std::vector<std::pair<const ComponentIndex*, std::string>> places;
};
// The selected bundles that one of `sides` keeps, in selection order.
std::vector<BundleHolders> bundle_holders(const Selection& selection, std::span<const ComponentIndex* const> sides);
// Whether the rules of a side exclude `file` (a path inside the bundle) where that side keeps the bundle;
// the bundle's definition (a -meta.xml at its top) is the bundle's own, never excluded.
bool excluded_in_bundle(const BundleHolders& bundle, std::string_view file);

}  // namespace ambrel::git
