// JSON values and the one writer of the house style that every state file and reply uses.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Member order matters: every state file keeps the order in which members first appeared.
using Json = nlohmann::ordered_json;

enum class Escape {
  NonAscii,  // every character outside ASCII as \u escapes (surrogate pairs above U+FFFF)
  Keep,      // UTF-8 kept as it is
};

// One line, ", " between members and items, ": " after names. Invalid UTF-8 inside strings is
// replaced by U+FFFD rather than failing, so a bad value from outside never stops a write.
std::string dump_json(const Json& value, Escape escape = Escape::NonAscii);

// Where an argument must be text and another JSON value arrived, its JSON text is used instead.
std::string text_form(const Json& value);

// Parses JSON text; nothing on any error (never throws).
std::optional<Json> parse_json(std::string_view text);

}  // namespace velmora
