// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): the text form of the
// protected secrets in auth.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string base64_encode(std::string_view bytes);

// Lenient about what it skips, strict about where the data ends: characters outside the alphabet
// are ignored, a group completed by padding ends the data, and anything that leaves an unfinished
// group (missing or misplaced padding) gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velmora
