#pragma once

// What a compare read of its git sides (git/compared_sides.hpp), as the application service reads it: each
// git side's files as a tree in memory the component readers read (metadata/readers/source_tree.hpp), the
// components identical on both sides left out and named, and, once the compare has read them, what the
// steps after it need kept: each file's object (a text only where no object holds it), to read from its
// blob the source components of the rows left unread and the files the component viewer shows.
//
// Reading an unread row's component reads its files' blobs now (git/compared_sides.hpp: read_side_files)
// and the component from them alone, as the compare would have read it; a file that cannot be given as it
// stands, or a document its reader refuses, is that row's reason, and a failure of git fails the call. The
// viewer's files are read the same way, best effort.
//
// The compared sources belong to the compare's thread; what they keep may be used from any thread. Keeps a
// share of the gateway, which must be bound to no token: each later read is bound to its caller's token.

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "app/ports/git_ports.hpp"
#include "git/compared_sides.hpp"
#include "git/gateway.hpp"

namespace ambrel::server::wiring {

// One side as `make_compared_sources` takes it: whether it is a git side, the folder its components are
// read below (where an org side's retrieve would put them), and the branch's name in messages.
struct ComparedSideInfo {
    bool git = false;
    std::filesystem::path root;
    std::string branch;
};

std::unique_ptr<app::ports::ComparedSources> make_compared_sources(git::ComparedSides sides,
                                                                   std::array<ComparedSideInfo, 2> info,
                                                                   std::shared_ptr<const git::GitGateway> gateway);

}  // namespace ambrel::server::wiring
