#pragma once

// What a compare reads of its git sides, without writing a file anywhere: each side's selected
// components gathered in memory in the shape a retrieve gives, each file at its path below main/default
// wherever the side keeps it (as git/materialize.hpp copies them to disk, with the same sentences for what
// it leaves out), and a bundle file either git side's rules exclude taken out of both sides (and out of an
// org side's retrieved folder on disk). With a git side on each side, a component whose files (as the
// component readers find them, metadata/readers/component_reading.hpp) are the same blobs on both sides,
// path for path, is named in `identical` and none of its files is read; every other file is read once, a
// blob both sides keep once, the two sides at once. A file that is not read is never found unreadable: a
// component identical on both sides compares whatever its bytes are.
//
// Failures (GitError): the copy's (git/materialize.hpp) and the readers' listing failures; "Could not
// remove the metadata file: {}" from an org side's folder. A cancelled token ends it ("The git command was
// cancelled.").
//
// Pure functions over their arguments; the sides' readers serve both sides' reads at once from two threads.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cancellation.hpp"
#include "git/component_listing.hpp"
#include "git/container_documents.hpp"
#include "git/git_error.hpp"
#include "git/materialize.hpp"
#include "git/reader.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::git {

class ComponentIndex;

// One file of a side's copy: the repository path it comes from, the object it is read by (none: read from
// the working tree, or made of a later package directory's members), and its text once read.
struct SideFile {
    std::string path;
    std::optional<GitContentReader::ObjectSource> source;
    std::optional<std::string> text;
    friend bool operator==(const SideFile&, const SideFile&) = default;
};

// A side's files by their paths below main/default.
using SideFiles = std::map<std::string, SideFile, std::less<>>;

// One git side of a compare.
struct ComparedSide {
    SideFiles files;
    MaterializeReport report;
};

// Per type, the components identical on both sides, each with its files (paths below main/default).
using IdenticalComponents =
    std::map<metadata_types::MetadataType, std::map<std::string, std::vector<std::string>, std::less<>>>;

struct ComparedSides {
    // None for a side that is not a git side.
    std::optional<ComparedSide> source;
    std::optional<ComparedSide> target;
    IdenticalComponents identical;
};

// Reads the selected components of the git sides (an index each; null for a side that is not a git
// side). `whole` names types whose every component is read even when identical (layouts compared
// element by element). `org_folder`, when the source is an org, is its retrieved metadata folder, from
// which a bundle file the git target's rules exclude is removed too.
std::expected<ComparedSides, GitError> read_compared_sides(const ComponentIndex* source, const ComponentIndex* target,
                                                           const Selection& selection,
                                                           const ContainerDocuments& documents,
                                                           const std::set<metadata_types::MetadataType>& whole,
                                                           const std::optional<std::filesystem::path>& org_folder,
                                                           const domain::CancellationToken& token);

// The texts of a side's files at the paths below main/default named, as a compare would have read them: a
// file the side keeps a text of gives it; any other is read from its object now (in one exchange per
// repository), each answering its text or why it cannot be given as it stands ("{path} in {branch} is not
// UTF-8 text.", "{path} in {branch} is larger than 10 MB, the limit for one component document.", "{path}
// in {branch} cannot be read: the repository does not hold its content."). A path the side does not hold
// is left out; a failure of git ends the call. Borrows the gateway for the call.
using SideTexts = std::map<std::string, std::expected<std::string, GitError>, std::less<>>;
std::expected<SideTexts, GitError> read_side_files(const GitGateway& gateway, const SideFiles& files,
                                                   std::span<const std::string> relatives, std::string_view branch);

// Writes the side's files at the paths below main/default named into `target_directory`, as a copy to disk
// writes them (git/component_copier.hpp: DiskCopySink), each with the text `read_side_files` gives: the
// files a later step needs on disk. A file that cannot be given as it stands fails with its sentence.
std::expected<void, GitError> write_side_files(const GitGateway& gateway, const SideFiles& files,
                                               std::span<const std::string> relatives, std::string_view branch,
                                               const std::filesystem::path& target_directory);

}  // namespace ambrel::git
