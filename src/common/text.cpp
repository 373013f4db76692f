#include "common/text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/vector_units.h"

namespace velmora {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 with `bad` set to the length of the
// maximal subpart to replace (always at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char b = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  bad = k;  // the lead byte and the continuation bytes that were still valid
  return 0;
}

}  // namespace

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  append_repaired_utf8(out, s);
  return out;
}

std::size_t repair_sequences(std::string_view s, std::size_t& at, std::size_t until, char* out) {
  std::size_t i = at;  // a local: the stores through byte pointers could otherwise reach it
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t used = 0;
  while (i < until) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      std::size_t j = i + 1;
      while (j < until && byte(j) < 0x80) ++j;
      std::memcpy(out + used, s.data() + i, j - i);
      used += j - i;
      i = j;
      continue;
    }
    // A byte above ASCII that no continuation follows is a subpart of its own, whatever it is:
    // the usual case in text of another encoding.
    std::size_t bad = 1, len = 0;
    if (i + 1 < s.size() && (byte(i + 1) & 0xC0) == 0x80) len = sequence_length(s, i, bad);
    if (len) {
      std::memcpy(out + used, s.data() + i, len);
      used += len;
      i += len;
    } else {
      std::memcpy(out + used, "\xEF\xBF\xBD", 3);
      used += 3;
      i += bad;
    }
  }
  at = i;
  return used;
}

namespace {

#if defined(__x86_64__)
using u8 = unsigned char;

// How four bytes, of which those whose bit is set in the index are above ASCII, spread out: the
// shuffle that puts each ASCII byte in its place (the 0x80 entries write zero) and the replacement
// characters to lay over the zeros.
struct Spread4 {
  alignas(16) u8 pick[16][16];
  alignas(16) u8 fill[16][16];
  u8 length[16];
};

constexpr Spread4 make_spread4() {
  Spread4 t{};
  for (int high = 0; high < 16; ++high) {
    int at = 0;
    for (int k = 0; k < 16; ++k) t.pick[high][k] = 0x80;
    for (int j = 0; j < 4; ++j) {
      if (high & (1 << j)) {
        t.fill[high][at] = 0xEF;
        t.fill[high][at + 1] = 0xBF;
        t.fill[high][at + 2] = 0xBD;
        at += 3;
      } else {
        t.pick[high][at] = static_cast<u8>(j);
        at += 1;
      }
    }
    t.length[high] = static_cast<u8>(at);
  }
  return t;
}

constexpr Spread4 kSpread4 = make_spread4();

__attribute__((target("ssse3"))) std::size_t plain_blocks_ssse3(const u8* in, std::size_t n, std::size_t& at,
                                                                std::size_t until, u8* out, u8* lowered) {
  std::size_t i = at;  // a local: the stores through byte pointers could otherwise reach it
  std::size_t used = 0;
  // Each block needs the byte after it, which a lead at its end would take.
  while (i + 16 < n && i + 16 <= until) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
    // As signed bytes, C0-FF are -64..-1 and 80-BF are below -64.
    const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-65)), _mm_cmpgt_epi8(_mm_setzero_si128(), v));
    const __m128i cont = _mm_cmpgt_epi8(_mm_set1_epi8(-64), next);
    if (_mm_movemask_epi8(_mm_and_si128(lead, cont))) break;
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmpgt_epi8(_mm_set1_epi8('Z' + 1), v));
    const __m128i low = _mm_add_epi8(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (!high) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used), v);
      if (lowered) _mm_storeu_si128(reinterpret_cast<__m128i*>(lowered + used), low);
      used += 16;
      i += 16;
      continue;
    }
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned h = (high >> (4 * k)) & 15;
      // The table picks from the first four bytes; the 0x80 entries stay at or above 0x80.
      const __m128i pick = _mm_add_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(kSpread4.pick[h])),
                                        _mm_set1_epi8(static_cast<char>(4 * k)));
      const __m128i fill = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread4.fill[h]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + used), _mm_or_si128(_mm_shuffle_epi8(v, pick), fill));
      if (lowered)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lowered + used), _mm_or_si128(_mm_shuffle_epi8(low, pick), fill));
      used += kSpread4.length[h];
    }
    i += 16;
  }
  at = i;
  return used;
}

#define VELMORA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// How eight bytes spread out, for each set of them above ASCII: where each output byte comes from,
// an index below 64 naming a byte of the block (counted from the eight) and 64-66 the replacement
// character in the second source, which holds it at every eighth byte so that the same offset
// that moves the first indices to the k-th eight moves these to a copy of it.
struct Spread8 {
  u8 from[256][32];
  u8 length[256];
  u8 replacement[64];
};

constexpr Spread8 make_spread8() {
  Spread8 t{};
  for (int high = 0; high < 256; ++high) {
    int at = 0;
    for (int k = 0; k < 8; ++k) {
      if (high & (1 << k)) {
        t.from[high][at] = 64, t.from[high][at + 1] = 65, t.from[high][at + 2] = 66;
        at += 3;
      } else {
        t.from[high][at++] = static_cast<u8>(k);
      }
    }
    t.length[high] = static_cast<u8>(at);
  }
  for (int k = 0; k < 64; k += 8) t.replacement[k] = 0xEF, t.replacement[k + 1] = 0xBF, t.replacement[k + 2] = 0xBD;
  return t;
}

constexpr Spread8 kSpread8 = make_spread8();

VELMORA_AVX512 std::size_t plain_blocks_avx512(const u8* in, std::size_t n, std::size_t& at, std::size_t until, u8* out,
                                               u8* lowered) {
  std::size_t i = at;  // a local: the stores through byte pointers could otherwise reach it
  const __m512i replacement = _mm512_loadu_si512(kSpread8.replacement);
  std::size_t used = 0;
  while (i + 64 < n && i + 64 <= until) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const __m512i next = _mm512_loadu_si512(in + i + 1);
    const __mmask64 lead = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0)));
    const __mmask64 cont = _mm512_mask_cmple_epu8_mask(_mm512_movepi8_mask(next), next, _mm512_set1_epi8(static_cast<char>(0xBF)));
    if (lead & cont) break;
    // A replacement character holds no letter: lowering the block first lowers the text.
    const __mmask64 upper = _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(v, _mm512_set1_epi8('A')), v, _mm512_set1_epi8('Z'));
    const __m512i low = _mm512_mask_add_epi8(v, upper, v, _mm512_set1_epi8(0x20));
    const std::uint64_t high = _mm512_movepi8_mask(v);
    if (!high) {
      _mm512_storeu_si512(out + used, v);
      if (lowered) _mm512_storeu_si512(lowered + used, low);
      used += 64;
      i += 64;
      continue;
    }
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned h = (high >> (8 * k)) & 0xFF;
      const __m512i from = _mm512_add_epi8(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSpread8.from[h]))),
                                           _mm512_set1_epi8(static_cast<char>(8 * k)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + used),
                          _mm512_castsi512_si256(_mm512_permutex2var_epi8(v, from, replacement)));
      if (lowered)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lowered + used),
                            _mm512_castsi512_si256(_mm512_permutex2var_epi8(low, from, replacement)));
      used += kSpread8.length[h];
    }
    i += 64;
  }
  at = i;
  return used;
}

RepairUnit detect_repair_unit() {
  if (avx512_vbmi_usable()) return RepairUnit::avx512;
  return ssse3_usable() ? RepairUnit::ssse3 : RepairUnit::scalar;
}
#else
RepairUnit detect_repair_unit() { return RepairUnit::scalar; }
#endif

std::atomic<RepairUnit> g_repair_unit{best_repair_unit()};

}  // namespace

RepairUnit best_repair_unit() {
  static const RepairUnit best = detect_repair_unit();
  return best;
}

void limit_repair_unit(RepairUnit unit) { g_repair_unit = std::min(unit, best_repair_unit()); }

RepairUnit repair_unit() { return g_repair_unit; }

std::size_t repair_plain_blocks(std::string_view s, std::size_t& i, std::size_t until, char* out, char* lowered,
                                RepairUnit unit) {
#if defined(__x86_64__)
  const u8* in = reinterpret_cast<const u8*>(s.data());
  u8* o = reinterpret_cast<u8*>(out);
  u8* l = reinterpret_cast<u8*>(lowered);
  unit = std::min(unit, best_repair_unit());
  std::size_t used = 0;
  if (unit == RepairUnit::avx512) used = plain_blocks_avx512(in, s.size(), i, until, o, l);
  // What the wide blocks left, up to the last block, in narrower ones.
  if (unit >= RepairUnit::ssse3) used += plain_blocks_ssse3(in, s.size(), i, until, o + used, l ? l + used : nullptr);
  return used;
#else
  (void)s, (void)i, (void)until, (void)out, (void)lowered, (void)unit;
  return 0;
#endif
}

void append_repaired_utf8(std::string& out, std::string_view s) { append_repaired_utf8(out, s, repair_unit()); }

void append_repaired_utf8(std::string& out, std::string_view s, RepairUnit unit) {
  // The repair goes through a buffer of our own, so each character costs a few stores rather than
  // a string append with its checks. A chunk of input can at most triple.
  constexpr std::size_t kChunk = 4096;
  char buf[3 * kChunk + 64];
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t until = std::min(s.size(), i + kChunk);
    std::size_t used = 0;
    while (i < until) {
      const std::size_t was = i;
      used += repair_plain_blocks(s, i, until, buf + used, nullptr, unit);
      if (i >= until) break;
      // A block of another kind, or the last bytes: a stretch of whole sequences, then the vector
      // unit is tried again, after a longer one when it took nothing (text mostly well-formed).
      const std::size_t stretch = unit == RepairUnit::scalar ? kChunk : i == was ? 256 : 64;
      used += repair_sequences(s, i, std::min(until, i + stretch), buf + used);
    }
    out.append(buf, used);
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad;
    const std::size_t len = sequence_length(s, i, bad);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string last_chars(std::string_view utf8, std::size_t n) {
  if (n == 0) return {};
  std::size_t pos = utf8.size();
  std::size_t count = 0;
  while (pos > 0 && count < n) {
    --pos;
    if ((static_cast<unsigned char>(utf8[pos]) & 0xC0) != 0x80) ++count;
  }
  return std::string(utf8.substr(pos));
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

#ifdef _WIN32
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}
#endif

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velmora
