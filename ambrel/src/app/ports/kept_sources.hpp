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

// What a compare of git sides keeps once it has read them, for the steps after it: each git side's files
// by the objects they are read by (texts only of those no object holds), to read now the source components
// of the rows it did not read, and the files the component viewer shows. Any thread.
class KeptSources {
public:
    virtual ~KeptSources() = default;
    // The source components of the rows named, which the compare found identical on both sides and did not
    // read: read from their blobs now (the token stops the git runs), in the order of `keys`; a key that
    // names no such row is left out. A failure of git fails the call.
    virtual PortResult<UnreadSources> unread_sources(std::span<const domain::ComponentKey> keys,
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
