// Launcher versions: dotted decimal integers, compared piece by piece.
#pragma once

#include <cstdint>
#include <vector>

#include "common/json.h"

namespace velmora::update {

using Version = std::vector<std::int64_t>;

// The text form of `v`, trimmed and split at every "."; each piece a decimal integer (blanks
// around it and a leading sign allowed). Any piece that is not one, the whole version is (0), so
// "1.6-beta" or "v1.6" never counts as newer than anything we ship.
Version _parse_version(const Json& v);

// std::vector's own order is exactly the one wanted: element by element, a prefix is smaller.
inline bool is_newer(const Version& candidate, const Version& current) { return candidate > current; }

}  // namespace velmora::update
