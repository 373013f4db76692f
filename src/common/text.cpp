#include "common/text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#ifdef _WIN32
#include <windows.h>
#endif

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

#define VELMORA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

// Forty-eight slots, three for each of sixteen bytes: where each slot takes its byte from in the
// k-th sixteen of a block, and the replacement character in every three.
struct Slots {
  u8 from[4][64];
  u8 replacement[64];
};

constexpr Slots make_slots() {
  Slots t{};
  for (int k = 0; k < 4; ++k)
    for (int s = 0; s < 48; ++s) t.from[k][s] = static_cast<u8>(16 * k + s / 3);
  for (int s = 0; s < 48; s += 3) t.replacement[s] = 0xEF, t.replacement[s + 1] = 0xBF, t.replacement[s + 2] = 0xBD;
  return t;
}

constexpr Slots kSlots = make_slots();

// Sixteen bytes of a block, each in its three slots: an ASCII byte keeps its first slot only, a
// byte above ASCII keeps all three and they hold the replacement character. Squeezing out the
// slots not kept leaves the repaired text; its lowered copy is that text with ASCII lower-cased,
// since the replacement character holds no letter.
VELMORA_AVX512 std::size_t spread16(__m512i v, __m512i from, __m512i replacement, u8* out, u8* lowered) {
  constexpr __mmask64 firsts = 0x249249249249ull;  // every third of 48 slots
  const __m512i tripled = _mm512_permutexvar_epi8(from, v);
  const __mmask64 high = _mm512_movepi8_mask(tripled) & firsts;
  const __mmask64 kept = firsts | (high << 1) | (high << 2);
  const __m512i slots = _mm512_mask_mov_epi8(replacement, firsts & ~high, tripled);
  const __m512i text = _mm512_maskz_compress_epi8(kept, slots);
  _mm512_storeu_si512(out, text);
  if (lowered) {
    const __mmask64 upper = _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(text, _mm512_set1_epi8('A')), text, _mm512_set1_epi8('Z'));
    _mm512_storeu_si512(lowered, _mm512_mask_add_epi8(text, upper, text, _mm512_set1_epi8(0x20)));
  }
  return static_cast<std::size_t>(_mm_popcnt_u64(kept));
}

VELMORA_AVX512 std::size_t plain_blocks_avx512(const u8* in, std::size_t n, std::size_t& at, std::size_t until, u8* out,
                                               u8* lowered) {
  std::size_t i = at;  // a local: the stores through byte pointers could otherwise reach it
  const __m512i from0 = _mm512_loadu_si512(kSlots.from[0]), from1 = _mm512_loadu_si512(kSlots.from[1]);
  const __m512i from2 = _mm512_loadu_si512(kSlots.from[2]), from3 = _mm512_loadu_si512(kSlots.from[3]);
  const __m512i replacement = _mm512_loadu_si512(kSlots.replacement);
  std::size_t used = 0;
  while (i + 64 < n && i + 64 <= until) {
    const __m512i v = _mm512_loadu_si512(in + i);
    const __m512i next = _mm512_loadu_si512(in + i + 1);
    const __mmask64 lead = _mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0)));
    const __mmask64 cont = _mm512_mask_cmple_epu8_mask(_mm512_movepi8_mask(next), next, _mm512_set1_epi8(static_cast<char>(0xBF)));
    if (lead & cont) break;
    if (!_mm512_movepi8_mask(v)) {
      _mm512_storeu_si512(out + used, v);
      if (lowered) {
        const __mmask64 upper = _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(v, _mm512_set1_epi8('A')), v, _mm512_set1_epi8('Z'));
        _mm512_storeu_si512(lowered + used, _mm512_mask_add_epi8(v, upper, v, _mm512_set1_epi8(0x20)));
      }
      used += 64;
      i += 64;
      continue;
    }
    used += spread16(v, from0, replacement, out + used, lowered ? lowered + used : nullptr);
    used += spread16(v, from1, replacement, out + used, lowered ? lowered + used : nullptr);
    used += spread16(v, from2, replacement, out + used, lowered ? lowered + used : nullptr);
    used += spread16(v, from3, replacement, out + used, lowered ? lowered + used : nullptr);
    i += 64;
  }
  at = i;
  return used;
}

RepairUnit detect_repair_unit() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3)) return RepairUnit::scalar;
  if (!(c & bit_OSXSAVE) || !(c & bit_POPCNT) || __get_cpuid_max(0, nullptr) < 7) return RepairUnit::ssse3;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // The system saves the SSE and AVX state, the mask registers and all of the ZMM registers.
  if ((lo & 0xE6) != 0xE6) return RepairUnit::ssse3;
  __cpuid_count(7, 0, a, b, c, d);
  const bool wide = (b & bit_AVX512F) && (b & bit_AVX512BW) && (c & bit_AVX512VBMI) && (c & bit_AVX512VBMI2);
  return wide ? RepairUnit::avx512 : RepairUnit::ssse3;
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
