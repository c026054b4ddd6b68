#pragma once

// Pieces of the metadata documents that tests write by hand.

#include <string>

namespace ambrel::testing {

// The Metadata API's XML namespace.
inline const std::string kNs = "http://soap.sforce.com/2006/04/metadata";
// The UTF-8 byte order mark some documents start with.
inline const std::string kBom = "\xEF\xBB\xBF";

}  // namespace ambrel::testing
