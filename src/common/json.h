// JSON values and the one writer of the house style that every state file and reply uses.
#pragma once

#include <cstddef>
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

// How much text, and how deep a nesting of arrays and objects, one reader accepts. Copying,
// comparing, dumping and our own walks over a value all recurse once per level, so the depth is
// what keeps them inside a thread's stack.
//
// Every thread the launcher runs is a std::thread (the bridge pool, the preparation threads and
// their download workers, the start-up worker, the stop finishers) made without a stack size of its
// own, or the main thread, which is the UI thread. Their stacks, as measured by
// tests/common/json_test.cpp:
//   Linux x86_64: 8192 KiB for a std::thread, 8184 KiB usable on the main thread (glibc takes
//     both from RLIMIT_STACK, 8 MiB by default).
//   Windows x64 (mingw, POSIX threads; measured under Wine 8): 2048 KiB for both, the executable's
//     stack reserve, which mingw's linker leaves at 2 MiB (SizeOfStackReserve 0x200000 in
//     VelmoraHelper.exe).
// A value at kJsonMaxDepth parsed, copied, compared, dumped both ways and destroyed reached at most
//   Linux, AddressSanitizer debug build: 109 KiB;  Windows release build: 15 KiB,
// so even the sanitizer build stays below a seventieth of the smallest stack. The launcher's own
// documents nest at most 4 levels; 64 leaves room for what a bot or the page keeps in its settings.
inline constexpr std::size_t kJsonMaxDepth = 64;

struct JsonLimits {
  std::size_t max_bytes;
  std::size_t max_depth = kJsonMaxDepth;
};

// The sizes suited to each reader. Beyond its limits a text counts as not JSON at all.
namespace json_limits {
// A page call with its arguments; the largest argument any operation takes is a settings value.
inline constexpr JsonLimits kPageMessage{.max_bytes = 1u << 20};
// A line of the command-line bridge harness: the same calls as the page.
inline constexpr JsonLimits kBridgeLine = kPageMessage;
// auth.json: an identifier and two tokens, each of up to a page message, enveloped (base64 adds a
// third).
inline constexpr JsonLimits kAuthFile{.max_bytes = 8u << 20};
// The calibrator's progress report, polled by the page.
inline constexpr JsonLimits kCalibrationStatus{.max_bytes = 1u << 20};
// mode_settings.json: a few keys and options per mode; room for several page calls' worth of them.
inline constexpr JsonLimits kModeSettings{.max_bytes = 4u << 20};
// installed.json: per mode, one name per installed file.
inline constexpr JsonLimits kInstalledFile{.max_bytes = 16u << 20};
// A service reply, the largest being a bot manifest with a name and a size per file.
inline constexpr JsonLimits kServiceReply{.max_bytes = 16u << 20};
// The update manifest names one release.
inline constexpr JsonLimits kUpdateManifest{.max_bytes = 1u << 20};
// Where no reader above applies: the fixtures' and tests' own documents.
inline constexpr JsonLimits kDefault{.max_bytes = 16u << 20};
}  // namespace json_limits

// Nesting depth of a JSON text: 0 for a scalar, 1 for [] or {}, one more per level inside. Text
// that is not JSON gets a number too; only a parse tells whether it is JSON.
std::size_t json_depth(std::string_view text);

// Parses JSON text; nothing on any error, and nothing for a text beyond the limits (never throws).
// The depth is checked before anything is built, so no recursive step ever meets a deeper value.
std::optional<Json> parse_json(std::string_view text, const JsonLimits& limits = json_limits::kDefault);

}  // namespace velmora
