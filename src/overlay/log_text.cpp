#include "overlay/log_text.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/text.h"

namespace velmora::overlay {
namespace {

using u8 = unsigned char;

// A–Z to a–z in eight ASCII bytes at once: bit 7 of each byte of `upper` marks a capital letter.
std::uint64_t lower_ascii8(std::uint64_t w) {
  constexpr std::uint64_t high = 0x8080808080808080ull;
  const std::uint64_t at_least_a = w + 0x3F3F3F3F3F3F3F3Full;   // bit 7 set from 'A' on
  const std::uint64_t beyond_z = w + 0x2525252525252525ull;     // bit 7 set from '[' on
  const std::uint64_t upper = (at_least_a ^ beyond_z) & high;
  return w | (upper >> 2);
}

#if defined(__SSE2__)
// Validates and folds sixteen bytes at a time from `i` on, as long as they hold only ASCII and
// two-byte sequences led by D0 or D1 (the basic Cyrillic block: nearly everything a bot writes).
// `i` must begin a character. Returns where it stopped, always on a character: at the first byte
// of any other kind, which the scalar path takes on, or near the end. A sequence may run across
// two blocks; the stride is fixed so the blocks do not wait on each other.
std::size_t fold_blocks(const u8* in, u8* o, std::size_t i, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  // x in [lo, lo + span], unsigned.
  const auto in_range = [&](__m128i x, int lo, int span) {
    const __m128i shifted = _mm_sub_epi8(x, _mm_set1_epi8(static_cast<char>(lo)));
    return _mm_cmpeq_epi8(_mm_subs_epu8(shifted, _mm_set1_epi8(static_cast<char>(span))), zero);
  };
  __m128i before = zero;  // the previous block; the byte before `i` leads nothing
  bool split = false;     // whether the previous block ended in a lead byte
  for (; i + 17 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 1));
    const __m128i prev = _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(before, 15));
    before = v;
    const __m128i ascii = _mm_cmpgt_epi8(v, _mm_set1_epi8(-1));
    const __m128i lead = in_range(v, 0xD0, 1);
    const __m128i cont = in_range(v, 0x80, 0x3F);
    const __m128i ok = _mm_or_si128(ascii, _mm_or_si128(_mm_and_si128(lead, in_range(next, 0x80, 0x3F)),
                                                        _mm_and_si128(cont, in_range(prev, 0xD0, 1))));
    // A-Z: +0x20.
    __m128i add = _mm_and_si128(_mm_and_si128(ascii, in_range(v, 'A', 25)), _mm_set1_epi8(0x20));
    // After D0: 90-9F (А-П) +0x20; A0-AF (Р-Я) -0x20 and 80-8F (Ѐ-Џ) +0x10, both with D1 as the lead.
    const __m128i after_d0 = _mm_and_si128(cont, _mm_cmpeq_epi8(prev, _mm_set1_epi8(static_cast<char>(0xD0))));
    add = _mm_or_si128(add, _mm_and_si128(_mm_and_si128(after_d0, in_range(v, 0x90, 0x0F)), _mm_set1_epi8(0x20)));
    add = _mm_or_si128(add, _mm_and_si128(_mm_and_si128(after_d0, in_range(v, 0xA0, 0x0F)), _mm_set1_epi8(-0x20)));
    add = _mm_or_si128(add, _mm_and_si128(_mm_and_si128(after_d0, in_range(v, 0x80, 0x0F)), _mm_set1_epi8(0x10)));
    const __m128i d0 = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xD0)));
    const __m128i moves = _mm_or_si128(in_range(next, 0xA0, 0x0F), in_range(next, 0x80, 0x0F));
    add = _mm_or_si128(add, _mm_and_si128(_mm_and_si128(d0, moves), _mm_set1_epi8(1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), _mm_add_epi8(v, add));
    const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(ok)) & 0xFFFFu;
    // Before the first byte of another kind stand whole characters only: a lead byte there would
    // have its continuation, which would be of the kind.
    if (bad) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    split = (_mm_movemask_epi8(lead) & 0x8000) != 0;
  }
  // A sequence begun in the last block and not yet ended: the scalar path takes it from its lead.
  return split ? i - 1 : i;
}

// The same thirty-two bytes at a time, for processors with AVX2 (checked when the program runs),
// and three-byte sequences taken as well: the dashes, bullets and signs bots print, and the
// replacement characters of a repaired tail, would otherwise hand the block back at every turn.
// The bytes around each one are loaded afresh rather than shifted in, since AVX2 shifts bytes only
// within each half: the bytes before `i` end a character, so they lead nothing that reaches `i`.
// The letters that make a text unfoldable stop the block, for the scalar path to note them.
__attribute__((target("avx2"))) std::size_t fold_blocks_avx2(const u8* in, u8* o, std::size_t i, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  const auto in_range = [&](__m256i x, int lo, int span) __attribute__((target("avx2"))) {
    const __m256i shifted = _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(lo)));
    return _mm256_cmpeq_epi8(_mm256_subs_epu8(shifted, _mm256_set1_epi8(static_cast<char>(span))), zero);
  };
  const auto is = [&](__m256i x, int byte) __attribute__((target("avx2"))) {
    return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(byte)));
  };
  const std::size_t from = i;
  for (; i + 34 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 1));
    __m256i prev;
    if (i == 0) {
      alignas(32) u8 first[33] = {0};
      std::memcpy(first + 1, in, 32);
      prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    } else {
      prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 1));
    }
    const __m256i ascii = _mm256_cmpgt_epi8(v, _mm256_set1_epi8(-1));
    const __m256i lead = in_range(v, 0xD0, 1);
    const __m256i cont = in_range(v, 0x80, 0x3F);
    const __m256i cont_next = in_range(next, 0x80, 0x3F);
    const __m256i led2 = in_range(prev, 0xD0, 1);
    // Most blocks hold only ASCII and basic Cyrillic; the longer test is for the others.
    __m256i ok = _mm256_or_si256(ascii, _mm256_or_si256(_mm256_and_si256(lead, cont_next), _mm256_and_si256(cont, led2)));
    if (~static_cast<unsigned>(_mm256_movemask_epi8(ok))) {
      const __m256i next2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 2));
      __m256i prev2;
      if (i < 2) {
        alignas(32) u8 first[34] = {0};
        std::memcpy(first + 2 - i, in, 32 + i);
        prev2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
      } else {
        prev2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 2));
      }
      const __m256i lead3 = in_range(v, 0xE0, 0x0F);
      // A three-byte lead is whole with two continuations, the first of them within its range
      // (E0 A0-BF, ED 80-9F), and is not one of the letters folding leaves alone (U+1C80-1C88,
      // the Kelvin sign).
      const __m256i odd = _mm256_or_si256(
          _mm256_or_si256(_mm256_and_si256(is(v, 0xE0), in_range(next, 0x80, 0x1F)),
                          _mm256_and_si256(is(v, 0xED), in_range(next, 0xA0, 0x1F))),
          _mm256_or_si256(_mm256_and_si256(_mm256_and_si256(is(v, 0xE1), is(next, 0xB2)), in_range(next2, 0x80, 0x08)),
                          _mm256_and_si256(_mm256_and_si256(is(v, 0xE2), is(next, 0x84)), is(next2, 0xAA))));
      const __m256i whole3 = _mm256_andnot_si256(
          odd, _mm256_and_si256(lead3, _mm256_and_si256(cont_next, in_range(next2, 0x80, 0x3F))));
      const __m256i led3 = _mm256_or_si256(in_range(prev, 0xE0, 0x0F),
                                           _mm256_and_si256(in_range(prev2, 0xE0, 0x0F), in_range(prev, 0x80, 0x3F)));
      ok = _mm256_or_si256(ok, _mm256_or_si256(whole3, _mm256_and_si256(cont, led3)));
    }
    __m256i add = _mm256_and_si256(_mm256_and_si256(ascii, in_range(v, 'A', 25)), _mm256_set1_epi8(0x20));
    const __m256i after_d0 = _mm256_and_si256(cont, is(prev, 0xD0));
    add = _mm256_or_si256(add, _mm256_and_si256(_mm256_and_si256(after_d0, in_range(v, 0x90, 0x0F)), _mm256_set1_epi8(0x20)));
    add = _mm256_or_si256(add, _mm256_and_si256(_mm256_and_si256(after_d0, in_range(v, 0xA0, 0x0F)), _mm256_set1_epi8(-0x20)));
    add = _mm256_or_si256(add, _mm256_and_si256(_mm256_and_si256(after_d0, in_range(v, 0x80, 0x0F)), _mm256_set1_epi8(0x10)));
    const __m256i moves = _mm256_or_si256(in_range(next, 0xA0, 0x0F), in_range(next, 0x80, 0x0F));
    add = _mm256_or_si256(add, _mm256_and_si256(_mm256_and_si256(is(v, 0xD0), moves), _mm256_set1_epi8(1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), _mm256_add_epi8(v, add));
    const unsigned bad = ~static_cast<unsigned>(_mm256_movemask_epi8(ok));
    // Before the first byte of another kind stand whole characters only: a lead there would have
    // its continuations, which would be of the kind.
    if (bad) return i + static_cast<std::size_t>(__builtin_ctz(bad));
  }
  // Every byte before `i` was taken, with what its lead needed beyond the block: a character the
  // last block began is handed back whole, from its lead.
  while (i > from && (in[i] & 0xC0) == 0x80) --i;
  return i;
}

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}
#endif

// Validates `s` and writes its folded form to `o`, in one pass. Returns where the first ill-formed
// sequence begins, or s.size().
std::size_t fold_into(std::string_view s, char* out, bool& foldable, bool use_avx2) {
  const std::size_t n = s.size();
  const u8* in = reinterpret_cast<const u8*>(s.data());
  u8* o = reinterpret_cast<u8*>(out);
  std::size_t i = 0;
#if defined(__SSE2__)
  const bool avx2 = use_avx2 && has_avx2();
#endif
  // Where the vector paths may be tried again: after one gave up almost at once, the scalar path
  // keeps on for a while, so a text dense with characters they do not take is not handed back and
  // forth at every one.
  std::size_t retry = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i >= retry) {
      const std::size_t was = i;
      if (avx2 && n - i >= 64) i = fold_blocks_avx2(in, o, i, n);
      i = fold_blocks(in, o, i, n);
      if (i - was < 64) retry = i + 64;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, in + i, 8);
      if (w & 0x8080808080808080ull) break;
      w = lower_ascii8(w);
      std::memcpy(o + i, &w, 8);
      i += 8;
    }
    if (i >= n) break;
    const u8 c = in[i];
    if (c < 0x80) {
      o[i] = (c >= 'A' && c <= 'Z') ? static_cast<u8>(c + 32) : c;
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n || (in[i + 1] & 0xC0) != 0x80) return i;
      const u8 d = in[i + 1];
      u8 c2 = c, d2 = d;
      if (c == 0xD0) {
        if (d >= 0x90 && d <= 0x9F) {          // А–П
          d2 = static_cast<u8>(d + 0x20);
        } else if (d >= 0xA0 && d <= 0xAF) {   // Р–Я
          c2 = 0xD1;
          d2 = static_cast<u8>(d - 0x20);
        } else if (d <= 0x8F) {                // Ѐ–Џ
          c2 = 0xD1;
          d2 = static_cast<u8>(d + 0x10);
        }
      } else if ((c == 0xC4 && (d == 0xB0 || d == 0xB1)) || (c == 0xC5 && d == 0xBF)) {
        foldable = false;                      // İ ı ſ
      }
      o[i] = c2;
      o[i + 1] = d2;
      i += 2;
      continue;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 >= n) return i;
      const u8 d = in[i + 1], e = in[i + 2];
      const u8 lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (d < lo || d > hi || (e & 0xC0) != 0x80) return i;
      if ((c == 0xE1 && d == 0xB2 && e <= 0x88) || (c == 0xE2 && d == 0x84 && e == 0xAA))
        foldable = false;                      // U+1C80–1C88, the Kelvin sign
      o[i] = c;
      o[i + 1] = d;
      o[i + 2] = e;
      i += 3;
      continue;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (i + 3 >= n) return i;
      const u8 d = in[i + 1];
      const u8 lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (d < lo || d > hi || (in[i + 2] & 0xC0) != 0x80 || (in[i + 3] & 0xC0) != 0x80) return i;
      std::memcpy(o + i, in + i, 4);
      i += 4;
      continue;
    }
    return i;
  }
  return n;
}

}  // namespace

PreparedText prepare_text(std::string raw, bool wide) {
  PreparedText p;
  prepare_text_into(p, std::move(raw), wide);
  return p;
}

void prepare_text_into(PreparedText& p, std::string raw, bool wide) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  p.foldable = true;
  // A tail that begins inside a character, the usual case, starts with up to three continuation
  // bytes, each of which a standard decoder replaces on its own.
  std::size_t lead = 0;
  while (lead < 3 && lead < raw.size() && (static_cast<u8>(raw[lead]) & 0xC0) == 0x80) ++lead;
  const std::string_view body = std::string_view(raw).substr(lead);
  p.folded.resize(lead * kReplacement.size() + body.size());
  for (std::size_t k = 0; k < lead; ++k) p.folded.replace(k * kReplacement.size(), kReplacement.size(), kReplacement);
  const std::size_t stop = fold_into(body, p.folded.data() + lead * kReplacement.size(), p.foldable, wide);
  if (lead == 0 && stop == body.size()) {
    p.text = std::move(raw);
    return;
  }
  // Each byte of the rest may become a replacement character of three.
  p.text.clear();
  p.text.reserve(lead * kReplacement.size() + stop + 3 * (body.size() - stop));
  for (std::size_t k = 0; k < lead; ++k) p.text += kReplacement;
  p.text += body.substr(0, stop);
  if (stop < body.size()) {
    // Rare: bytes of another encoding in the middle. The rest is repaired as a whole and folded
    // again; the repair of a suffix that starts on a sequence boundary is that part of the repair
    // of the whole.
    append_repaired_utf8(p.text, body.substr(stop));
    const std::size_t done = lead * kReplacement.size() + stop;
    p.folded.resize(p.text.size());
    fold_into(std::string_view(p.text).substr(done), p.folded.data() + done, p.foldable, wide);
  }
}

std::string fold_pattern(std::string_view source) {
  std::string out;
  const std::string_view allowed_escapes = "sSdDwWrnt";
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\') {
      if (i + 1 >= source.size()) throw std::logic_error("pattern ends in a backslash");
      const char e = source[i + 1];
      const bool alnum = (e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z');
      if (alnum && allowed_escapes.find(e) == std::string_view::npos)
        throw std::logic_error("escape \\" + std::string(1, e) + " cannot be folded");
      out += c;
      out += e;
      ++i;
      continue;
    }
    out += c;
  }
  PreparedText p = prepare_text(out);
  if (!p.foldable) throw std::logic_error("pattern holds a letter that folding leaves alone");
  // Escapes were copied unfolded: put them back over the folded copy.
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '\\') {
      p.folded[i + 1] = out[i + 1];
      ++i;
    }
  return p.folded;
}

}  // namespace velmora::overlay
