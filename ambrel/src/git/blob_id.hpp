#pragma once

// The id git gives a blob of given bytes in a repository that names its objects by SHA-1 (git's default):
// the SHA-1 of "blob {size}\0" followed by the bytes, as "git hash-object --no-filters" prints it (40 lowercase
// hex digits). A repository that names its objects by SHA-256 has 64-digit ids, which this never equals.
//
// A pure function; any thread.

#include <string>
#include <string_view>

namespace ambrel::git {

std::string sha1_blob_id(std::string_view bytes);

}  // namespace ambrel::git
