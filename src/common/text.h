// Small text helpers shared by every folder: UTF-8 repair and paths that never pass through a
// narrow code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

// Replaces every ill-formed UTF-8 sequence by U+FFFD the way a standard decoder does: each
// maximal subpart of an ill-formed sequence becomes one replacement character.
std::string repair_utf8(std::string_view bytes);
// The same, appended to `out`.
void append_repaired_utf8(std::string& out, std::string_view bytes);

// The vector units the repair may use, narrowest first. Text of another encoding turns nearly every
// byte into a replacement character, which the vector units write many at a time; a unit the
// processor lacks stands back for the next narrower one.
enum class RepairUnit { scalar, ssse3, avx512 };
// The widest unit the processor and the system offer (the system must save the wide registers).
RepairUnit best_repair_unit();
// The widest unit the repair uses from now on, at most best_repair_unit(); the tests narrow it to
// hold each unit to the others.
void limit_repair_unit(RepairUnit unit);
RepairUnit repair_unit();
// The same repair as append_repaired_utf8, with the unit given.
void append_repaired_utf8(std::string& out, std::string_view bytes, RepairUnit unit);

// The two halves of the repair, for a caller that writes more beside the repaired text. Both start
// at `i`, which must begin a sequence as the decoder reads it, move it on to where a sequence
// begins again, and return how many bytes they wrote to `out`; `out` must have room for
// 3 * (until - i) + 64 bytes, of which the bytes beyond what was written may be overwritten.
//
// Blocks in which no byte from C0 on is followed by a continuation byte, read up to `until`: each
// byte above ASCII there is a maximal subpart of its own and becomes U+FFFD. `lowered` (when not
// null) receives the same text with ASCII lower-cased, at the same offsets. Stops before the
// first block of any other kind, and before the last block of the text.
std::size_t repair_plain_blocks(std::string_view bytes, std::size_t& i, std::size_t until, char* out, char* lowered,
                                RepairUnit unit);
// Whole sequences, one at a time, until `i` reaches `until`.
std::size_t repair_sequences(std::string_view bytes, std::size_t& i, std::size_t until, char* out);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The last n characters (code points) of well-formed UTF-8 text.
std::string last_chars(std::string_view utf8, std::size_t n);

// Paths are built from and turned into UTF-8 explicitly; on Windows a plain std::string would be
// read in the ANSI code page, which cannot hold the Cyrillic folder names players have.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

#ifdef _WIN32
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif

std::string ascii_lower(std::string_view text);

}  // namespace velmora
