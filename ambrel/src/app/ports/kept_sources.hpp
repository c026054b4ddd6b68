#pragma once

// What a compare of git sides keeps for the steps after it (the review, the component viewer, the deploy):
// the source components of the rows it did not read, read when they are needed, and the files the viewer
// shows of each git side.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/ports/port_result.hpp"
#include "component_source/component_source.hpp"
#include "domain/cancellation.hpp"
#include "domain/component.hpp"
#include "domain/component_key.hpp"
#include "metadata_types/metadata_type.hpp"

namespace ambrel::app::ports {

// A side of a compare.
enum class CompareSide : std::uint8_t { Source, Target };

// The source components of rows a compare did not read, read now: those read, and, by row, why one cannot be
// given as it stands (a file that is not UTF-8, or larger than a component document may be, or that the
// repository does not hold; a document its reader refuses).
struct UnreadSources {
    std::vector<domain::MetadataComponent> components;
    std::map<domain::ComponentKey, std::string> unreadable;
};

// Of the rows a compare did not read, those to read now: their keys, and by type the names of which a row's key
// or files must give one for it to be read: a run of letters, digits and underscores there, in any letter
// case; a name of two such joined by a dot where both are given; any where a file has a character reference,
// a comment or a CDATA section, which may give a name in parts. A row of a type not named there is read
// whatever they give.
struct UnreadRows {
    std::vector<domain::ComponentKey> keys;
    std::map<metadata_types::MetadataType, std::vector<std::string>> naming;
};

// What a compare of git sides keeps once it has read them, for the steps after it: each git side's files
// by the objects they are read by (texts only of those no object holds), to read now the source components
// of the rows it did not read, and the files the component viewer shows. Any thread.
class KeptSources {
public:
    virtual ~KeptSources() = default;
    // The source components of the rows named, which the compare found identical on both sides and did not
    // read: read from their blobs now (the token stops the git runs), in the order of their keys; a key that
    // names no such row, or whose key and files give none of the names they must give, is left out. A failure
    // of git fails the call.
    virtual PortResult<UnreadSources> unread_sources(const UnreadRows& rows,
                                                     const domain::CancellationToken& token) const = 0;
    // Writes the files of the named rows' source components where the compare read them (below the source
    // project of the workspace), each once in the session: a deploy to an org packages them from there. Rows
    // whose files lie there already, or that the source does not hold, write nothing.
    virtual PortResult<void> write_sources(std::span<const domain::ComponentKey> keys,
                                           const domain::CancellationToken& token) const = 0;
    // The files of a git side as the component viewer reads them (read from their blobs when asked); null
    // for a side that is not a git side.
    virtual std::shared_ptr<const component_source::ProjectFiles> files(CompareSide side) const = 0;
};

}  // namespace ambrel::app::ports
