#include "overlay/log_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "common/text.h"
#include "common/vector_units.h"

namespace velmora::overlay {
namespace {

using u8 = unsigned char;

// What prepare_text_on asks of the folding on this thread; `Best` and `ByPlace` let the processor
// and the buffers decide.
thread_local FoldUnit forced_unit = FoldUnit::Best;
thread_local FoldStores forced_stores = FoldStores::ByPlace;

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

// Byte-wise helpers for the 64-byte path; each needs the unit's target to be inlined into it.
#define VELMORA_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))
VELMORA_AVX512 inline __m512i splat(int byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }
VELMORA_AVX512 inline std::uint64_t is(__m512i x, int byte) { return _mm512_cmpeq_epi8_mask(x, splat(byte)); }
// x in [lo, lo + span], unsigned.
VELMORA_AVX512 inline std::uint64_t in_range(__m512i x, int lo, int span) {
  return _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, splat(lo)), splat(span));
}

// The same sixty-four bytes at a time on AVX-512 (checked when the program runs), three-byte
// sequences included. Each kind of byte is one bit of a mask, tested on the block and on the same
// block loaded again one and two bytes before and after it: the unaligned loads cost less than
// carrying the masks from block to block, which took their bits through the general registers.
// The bytes before `i` end a character (a byte the scalar path or an earlier block took), so they
// lead nothing that reaches `i`; before the text and past its end the loads read zeros under their
// masks, which lead and continue nothing.
VELMORA_AVX512 std::size_t fold_blocks_checked_avx512(const u8* in, u8* o, u8* copy, std::size_t i, std::size_t n,
                                                     std::size_t limit) {
  using mask = std::uint64_t;
  const auto lanes = [](std::size_t count) { return count >= 64 ? ~mask{0} : (mask{1} << count) - 1; };
  // The lanes of a load from `back` bytes before the block that lie within the text.
  const auto behind = [&](std::size_t left, std::size_t back) {
    return lanes(left + back) & (i >= back ? ~mask{0} : ~mask{0} << (back - i));
  };
  const auto at = [&](std::ptrdiff_t offset) {
    return reinterpret_cast<const u8*>(reinterpret_cast<std::uintptr_t>(in) + i + static_cast<std::uintptr_t>(offset));
  };
  // The constants of every block, held in registers: left to itself the compiler builds each one
  // afresh in every block, which costs more than the block's own work.
  __m512i cfe = splat(0xFE), cd0 = splat(0xD0), c0f = splat(0x0F), cup = splat('A'), c25 = splat(25), c20 = splat(0x20),
          c01 = splat(1), cc0 = splat(0xC0), cf0 = splat(0xF0), ce0 = splat(0xE0), c80 = splat(0x80);
  // Per high nibble of a continuation after D0: 8 (Ѐ-Џ) +0x10, 9 (А-П) +0x20, A (Р-Я) -0x20.
  __m512i deltas = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x20, -0x20, 0, 0, 0, 0, 0));
  __asm__("" : "+v"(cfe), "+v"(cd0), "+v"(c0f), "+v"(cup), "+v"(c25), "+v"(c20), "+v"(c01), "+v"(cc0));
  __asm__("" : "+v"(cf0), "+v"(ce0), "+v"(c80), "+v"(deltas));
  // A continuation byte: 80-BF, below C0 as a signed byte.
  const auto cont_of = [&](__m512i x) VELMORA_AVX512 { return _mm512_cmplt_epi8_mask(x, cc0); };
  const auto lead2_of = [&](__m512i x) VELMORA_AVX512 { return _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, cfe), cd0); };
  const auto lead3_of = [&](__m512i x) VELMORA_AVX512 { return _mm512_cmpeq_epi8_mask(_mm512_and_si512(x, cf0), ce0); };
  for (; i < n && i < limit; i += 64) {
    const std::size_t left = n - i;
    // Within the text the loads need no masks; the compiler keeps the two kinds apart.
    const bool inside = i >= 2 && left >= 66;
    const mask live = lanes(left);
    const __m512i v = inside ? _mm512_loadu_si512(in + i) : _mm512_maskz_loadu_epi8(live, in + i);
    const __m512i next = inside ? _mm512_loadu_si512(at(1)) : _mm512_maskz_loadu_epi8(lanes(left - 1), at(1));
    const __m512i prev = inside ? _mm512_loadu_si512(at(-1)) : _mm512_maskz_loadu_epi8(behind(left, 1), at(-1));
    const mask cont = cont_of(v) & live, cont_next = cont_of(next);
    const mask lead2 = lead2_of(v);
    mask ok = ~_mm512_movepi8_mask(v) | (lead2 & cont_next) | (cont & lead2_of(prev));
    // Most blocks hold only ASCII and basic Cyrillic; the longer test is for the others.
    if (~ok) {
      const __m512i next2 = inside ? _mm512_loadu_si512(at(2)) : _mm512_maskz_loadu_epi8(lanes(left > 2 ? left - 2 : 0), at(2));
      const __m512i prev2 = inside ? _mm512_loadu_si512(at(-2)) : _mm512_maskz_loadu_epi8(behind(left, 2), at(-2));
      // A three-byte lead is whole with two continuations, the first of them within its range
      // (E0 A0-BF, ED 80-9F), and is not one of the letters folding leaves alone (U+1C80-1C88,
      // the Kelvin sign).
      const mask odd = (is(v, 0xE0) & in_range(next, 0x80, 0x1F)) | (is(v, 0xED) & in_range(next, 0xA0, 0x1F)) |
                       (is(v, 0xE1) & is(next, 0xB2) & in_range(next2, 0x80, 0x08)) |
                       (is(v, 0xE2) & is(next, 0x84) & is(next2, 0xAA));
      const mask whole3 = lead3_of(v) & cont_next & cont_of(next2) & ~odd;
      const mask led3 = lead3_of(prev) | (lead3_of(prev2) & cont_of(prev));
      ok |= whole3 | (cont & led3);
    }
    const mask after_d0 = cont & _mm512_cmpeq_epi8_mask(prev, cd0);
    const __m512i delta = _mm512_shuffle_epi8(deltas, _mm512_and_si512(_mm512_srli_epi16(v, 4), c0f));
    // A-Z +0x20; after D0 the delta of the nibble; D0 before 80-8F or A0-AF becomes D1.
    const mask moves = _mm512_cmpeq_epi8_mask(v, cd0) & _mm512_cmpeq_epi8_mask(_mm512_and_si512(next, cd0), c80);
    const mask upper = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, cup), c25);
    __m512i r = _mm512_mask_add_epi8(v, upper, v, c20);
    r = _mm512_mask_add_epi8(r, after_d0, r, delta);
    r = _mm512_mask_add_epi8(r, moves, r, c01);
    if (inside) {
      _mm512_storeu_si512(o + i, r);
      if (copy) _mm512_storeu_si512(copy + i, v);
    } else {
      _mm512_mask_storeu_epi8(o + i, live, r);
      if (copy) _mm512_mask_storeu_epi8(copy + i, live, v);
    }
    const mask bad = ~ok & live;
    // Before the first byte of another kind stand whole characters only: a lead there would have
    // its continuations, which would be of the kind.
    if (bad) return i + static_cast<std::size_t>(__builtin_ctzll(bad));
  }
  return std::min(i, n);
}

// Nibble tables of the widest fold's quick look, in the order of the byte before (its high and its
// low nibble) and the byte itself (its high nibble). Each bit is one kind of pair that a
// continuation after a lead must not form, or that may begin or end a letter folding leaves alone;
// every kind is a product of nibble sets, so the three lookups and-ed together name it exactly.
enum : u8 {
  kOverlong2OrLatinA = 1,  // C0 C1 (overlong) and C4 C5 (İ ı ſ among them) before any continuation
  kOverlong3 = 2,          // E0 before 80-9F
  kSurrogate = 4,          // ED before A0-BF
  kOverlong4 = 8,          // F0 before 80-8F
  kBeyond10FFFF = 16,      // F4 before 90-BF
  kNoLead = 32,            // F5-FF before any continuation
  kAfterB2 = 64,           // B2 before 80-8F: the middle of U+1C80-1C88 (and of rarer letters)
  kAfter84 = 128,          // 84 before A0-AF: the middle of the Kelvin sign (and of ™ and its row)
};
constexpr u8 kCont = kOverlong2OrLatinA | kNoLead;
alignas(16) constexpr u8 kBeforeHigh[16] = {0, 0, 0, 0, 0, 0, 0, 0, kAfter84, 0, 0, kAfterB2,
                                            kOverlong2OrLatinA, 0, kOverlong3 | kSurrogate,
                                            kOverlong4 | kBeyond10FFFF | kNoLead};
alignas(16) constexpr u8 kBeforeLow[16] = {kOverlong2OrLatinA | kOverlong3 | kOverlong4, kOverlong2OrLatinA, kAfterB2, 0,
                                           kOverlong2OrLatinA | kBeyond10FFFF | kAfter84, kOverlong2OrLatinA | kNoLead,
                                           kNoLead, kNoLead, kNoLead, kNoLead, kNoLead, kNoLead, kNoLead,
                                           kSurrogate | kNoLead, kNoLead, kNoLead};
alignas(16) constexpr u8 kByteHigh[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                          kCont | kOverlong3 | kOverlong4 | kAfterB2,
                                          kCont | kOverlong3 | kBeyond10FFFF,
                                          kCont | kSurrogate | kBeyond10FFFF | kAfter84,
                                          kCont | kSurrogate | kBeyond10FFFF,
                                          0, 0, 0, 0};

// The widest fold's usual path: whole blocks well inside the text, each taken by one quick look
// without a branch on what it holds. A continuation must stand exactly where a lead one, two or
// three bytes before asks for one, and the nibble tables catch the lead and continuation pairs
// that are out of range or begin a letter that makes the text unfoldable; any block the look
// flags goes to the closer look, which also takes four-byte characters apart from the others and
// names the first byte of another kind. Returns the start of the first block not taken; the
// bytes before it are folded, though the last character may reach past it. The three bytes before
// `i` are text and end a character.
//
// `kLate` stores each block only after the next one is loaded. A load that lies at the same place
// in its page as a store just before it (its address modulo 4096) waits for that store as if they
// met: when the folded copy lies a little beyond the text there, every block's loads of the bytes
// before it met the store of the block before, which cost a third of the fold. Storing a block
// later moves the meeting to copies that lie a block further on, where the earlier store is
// better, so the caller picks by where the two buffers lie.
// Sixteen bytes of a table in each of the four lanes, for the shuffles that look bytes up in it.
VELMORA_AVX512 inline __m512i in_every_lane(const u8* table) {
  return _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

template <bool kLate>
VELMORA_AVX512 std::size_t fold_run_avx512(const u8* in, u8* o, u8* copy, std::size_t i, std::size_t n) {
  __m512i c0f = splat(0x0F), cup = splat('A'), c25 = splat(25), c20 = splat(0x20), c01 = splat(1), cd0 = splat(0xD0),
          c80 = splat(0x80), c40 = splat(0x40), c60 = splat(0x60), c70 = splat(0x70);
  __m512i before_high = in_every_lane(kBeforeHigh), before_low = in_every_lane(kBeforeLow),
          byte_high = in_every_lane(kByteHigh);
  __m512i deltas = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x20, -0x20, 0, 0, 0, 0, 0));
  __asm__("" : "+v"(c0f), "+v"(cup), "+v"(c25), "+v"(c20), "+v"(c01), "+v"(cd0), "+v"(c80), "+v"(c40));
  __asm__("" : "+v"(c60), "+v"(c70), "+v"(before_high), "+v"(before_low), "+v"(byte_high), "+v"(deltas));
  const std::size_t start = i;
  __m512i pending = _mm512_setzero_si512();
  // The bytes before each block come from the block before, held in a register: loaded again a
  // byte or three before, every block's loads crossed cache lines, which the text just copied in
  // by the system's read (not yet near the core) made slower than the whole fold was before.
  const std::uintptr_t back = reinterpret_cast<std::uintptr_t>(in) + i - 64;
  __m512i last = i >= 64 ? _mm512_loadu_si512(reinterpret_cast<const void*>(back))
                         : _mm512_maskz_loadu_epi8(~std::uint64_t{0} << (64 - i), reinterpret_cast<const void*>(back));
  for (; i + 65 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(in + i);
    if (copy) _mm512_storeu_si512(copy + i, v);
    // Each 16-byte lane after the one before it, then shifted in by one, two and three bytes.
    const __m512i lanes_before = _mm512_alignr_epi64(v, last, 6);
    const __m512i p1 = _mm512_alignr_epi8(v, lanes_before, 15);
    const __m512i p2 = _mm512_alignr_epi8(v, lanes_before, 14);
    const __m512i p3 = _mm512_alignr_epi8(v, lanes_before, 13);
    last = v;
    const __m512i next = _mm512_loadu_si512(in + i + 1);
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(v, 4), c0f);
    // Bit 7: a lead one, two or three bytes before wants a continuation here (C0 and up, E0 and
    // up, F0 and up), against whether this byte is one (10xxxxxx).
    const __m512i wanted = _mm512_ternarylogic_epi32(_mm512_subs_epu8(p1, c40), _mm512_subs_epu8(p2, c60),
                                                     _mm512_subs_epu8(p3, c70), 0xFE);
    const __m512i structure = _mm512_ternarylogic_epi32(v, _mm512_add_epi8(v, v), wanted, 0x9A);
    const __m512i pairs = _mm512_ternarylogic_epi32(
        _mm512_shuffle_epi8(before_high, _mm512_and_si512(_mm512_srli_epi16(p1, 4), c0f)),
        _mm512_shuffle_epi8(before_low, _mm512_and_si512(p1, c0f)), _mm512_shuffle_epi8(byte_high, high), 0x80);
    // Any bit of a pair, or bit 7 of the structure.
    const __m512i faults = _mm512_ternarylogic_epi32(structure, c80, pairs, 0xEA);
    const std::uint64_t flagged = _mm512_test_epi8_mask(faults, faults);
    const std::uint64_t after_d0 = _mm512_cmpeq_epi8_mask(p1, cd0);
    const __m512i delta = _mm512_shuffle_epi8(deltas, high);
    const std::uint64_t moves = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(v, cd0), _mm512_and_si512(next, cd0), c80);
    const std::uint64_t upper = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, cup), c25);
    __m512i r = _mm512_mask_add_epi8(v, upper, v, c20);
    r = _mm512_mask_add_epi8(r, after_d0, r, delta);
    r = _mm512_mask_add_epi8(r, moves, r, c01);
    // A flagged block is not stored: the closer look writes it again.
    if (!kLate) {
      if (flagged) return i;
      _mm512_storeu_si512(o + i, r);
    } else {
      if (i > start) _mm512_storeu_si512(o + i - 64, pending);
      if (flagged) return i;
      pending = r;
    }
  }
  if (kLate && i > start) _mm512_storeu_si512(o + i - 64, pending);
  return i;
}

// With `copy`, every block looked at is copied there as it is loaded: the bytes from `i` to where
// it returns, and perhaps some beyond.
VELMORA_AVX512 std::size_t fold_blocks_avx512(const u8* in, u8* o, u8* copy, std::size_t i, std::size_t n) {
  const std::size_t from = i;
  for (;;) {
    if (i >= 3 && i + 65 <= n) {
      const std::size_t was = i;
      // Where the folded copy lies from the text in their pages: the stores of the first
      // blocks ahead of the loads meet them, a store behind them does not.
      const std::size_t apart = (reinterpret_cast<std::uintptr_t>(o) - reinterpret_cast<std::uintptr_t>(in)) & 4095;
      const bool late = forced_stores == FoldStores::ByPlace ? apart < 64 || apart > 4092 : forced_stores == FoldStores::Late;
      i = late ? fold_run_avx512<true>(in, o, copy, i, n) : fold_run_avx512<false>(in, o, copy, i, n);
      // The closer look begins with the character that holds the byte before the block: a lead
      // there may be what the quick look flagged, or may want bytes the quick look never saw.
      if (i > was) {
        --i;
        while (i > from && (in[i] & 0xC0) == 0x80) --i;
      }
    }
    // One block the closer look's way, or the rest near the end.
    const std::size_t limit = i + 65 <= n ? i + 64 : n;
    const std::size_t stop = fold_blocks_checked_avx512(in, o, copy, i, n, limit);
    if (stop >= n) return n;
    if (stop < limit) return stop;
    i = stop;
  }
}
#undef VELMORA_AVX512

#endif



FoldUnit best_fold_unit() {
#if defined(__SSE2__)
  if (avx512_usable()) return FoldUnit::Avx512;
  if (avx2_usable()) return FoldUnit::Avx2;
  return FoldUnit::Sse2;
#else
  return FoldUnit::Plain;
#endif
}

// Validates `s` and writes its folded form to `o`, in one pass. Returns where the first ill-formed
// sequence begins, or s.size(). With `copy_to`, the bytes before that are copied there too: the
// widest unit stores each block beside its folded form while it holds it, a pass over the text
// saved; what the other paths take is copied a stretch at a time.
std::size_t fold_into(std::string_view s, char* out, bool& foldable, bool wide, char* copy_to = nullptr) {
  const std::size_t n = s.size();
  const u8* in = reinterpret_cast<const u8*>(s.data());
  u8* o = reinterpret_cast<u8*>(out);
  u8* copy = reinterpret_cast<u8*>(copy_to);
  std::size_t i = 0;
  std::size_t copied = 0;  // with `copy`, what it holds
  const auto copy_up_to = [&](std::size_t end) {
    if (copy && end > copied) std::memcpy(copy + copied, in + copied, end - copied);
    copied = std::max(copied, end);
  };
  const auto stop_at = [&](std::size_t at) {
    copy_up_to(at);
    return at;
  };
  FoldUnit unit = forced_unit == FoldUnit::Best ? best_fold_unit() : forced_unit;
  if (!wide && unit > FoldUnit::Sse2) unit = FoldUnit::Sse2;
#if defined(__SSE2__)
  const bool avx512 = unit == FoldUnit::Avx512, avx2 = unit == FoldUnit::Avx2, sse2 = unit != FoldUnit::Plain;
#endif
  // Where the vector paths may be tried again: after one gave up almost at once, the scalar path
  // keeps on for a while, so a text dense with characters they do not take is not handed back and
  // forth at every one.
  std::size_t retry = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i >= retry && sse2) {
      const std::size_t was = i;
      copy_up_to(i);
      if (avx512) {
        i = fold_blocks_avx512(in, o, copy, i, n);
        copied = i;
      } else {
        if (avx2 && n - i >= 64) i = fold_blocks_avx2(in, o, i, n);
        i = fold_blocks(in, o, i, n);
      }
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
      if (i + 1 >= n || (in[i + 1] & 0xC0) != 0x80) return stop_at(i);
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
      if (i + 2 >= n) return stop_at(i);
      const u8 d = in[i + 1], e = in[i + 2];
      const u8 lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (d < lo || d > hi || (e & 0xC0) != 0x80) return stop_at(i);
      if ((c == 0xE1 && d == 0xB2 && e <= 0x88) || (c == 0xE2 && d == 0x84 && e == 0xAA))
        foldable = false;                      // U+1C80–1C88, the Kelvin sign
      o[i] = c;
      o[i + 1] = d;
      o[i + 2] = e;
      i += 3;
      continue;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (i + 3 >= n) return stop_at(i);
      const u8 d = in[i + 1];
      const u8 lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (d < lo || d > hi || (in[i + 2] & 0xC0) != 0x80 || (in[i + 3] & 0xC0) != 0x80) return stop_at(i);
      std::memcpy(o + i, in + i, 4);
      i += 4;
      continue;
    }
    return stop_at(i);
  }
  return stop_at(n);
}

// The rest of a tail from its first ill-formed sequence on, repaired into `text` and folded into
// `folded` from `at` on; returns where the two end, to which the caller cuts them. In text of
// another encoding nearly every block is one the repair writes in vectors, and its folded form is
// only its ASCII lower-cased (a replacement character folds to itself and keeps the text
// foldable), so the repair writes both at once; the other stretches are repaired one sequence at a
// time and folded as any text is. Both go straight to their place: by way of a buffer of its own
// the repair cost a copy of its whole output, twice. They grow a chunk at a time to what the
// chunk could take at most, and are not cut back until the end: a buffer kept from the last poll
// then has nothing filled in but what it grows by.
std::size_t repair_and_fold(std::string_view rest, std::string& text, std::string& folded, std::size_t at,
                            bool& foldable, RepairUnit unit, bool wide) {
  constexpr std::size_t kChunk = 16384;
  std::size_t i = 0, used = at;
  while (i < rest.size()) {
    const std::size_t until = std::min(rest.size(), i + kChunk);
    // Each byte may become a replacement character of three; the vector units write up to 64 more.
    const std::size_t room = used + 3 * (until - i) + 64;
    if (text.size() < room) text.resize(room);
    if (folded.size() < room) folded.resize(room);
    char* const t = text.data();
    char* const f = folded.data();
    while (i < until) {
      const std::size_t was = i;
      used += repair_plain_blocks(rest, i, until, t + used, f + used, unit);
      if (i >= until) break;
      // A longer stretch when the vector unit took nothing: the text is then mostly well-formed.
      const std::size_t stretch = unit == RepairUnit::scalar ? kChunk : i == was ? 256 : 64;
      const std::size_t from = used;
      used += repair_sequences(rest, i, std::min(until, i + stretch), t + used);
      // Whole sequences in, whole characters out: the stretch folds on its own as it would within the whole.
      fold_into(std::string_view(t + from, used - from), f + from, foldable, wide);
    }
  }
  return used;
}

}  // namespace

bool fold_unit_available(FoldUnit unit) { return unit == FoldUnit::Best || unit <= best_fold_unit(); }

PreparedText prepare_text_on(std::string raw, FoldUnit unit, FoldStores stores) {
  if (!fold_unit_available(unit)) throw std::logic_error("this processor lacks the vector unit asked for");
  struct Restore {
    ~Restore() {
      forced_unit = FoldUnit::Best;
      forced_stores = FoldStores::ByPlace;
    }
  } restore;
  forced_unit = unit;
  forced_stores = stores;
  return prepare_text(std::move(raw));
}

PreparedText prepare_text(std::string raw, bool wide) {
  PreparedText p;
  prepare_text_into(p, std::move(raw), wide);
  return p;
}

void prepare_text_into(PreparedText& p, std::string raw, bool wide) { prepare_text_from(p, raw, wide); }

void prepare_text_from(PreparedText& p, std::string& raw, bool wide) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  p.foldable = true;
  // A tail that begins inside a character, the usual case, starts with up to three continuation
  // bytes, each of which a standard decoder replaces on its own.
  std::size_t lead = 0;
  while (lead < 3 && lead < raw.size() && (static_cast<u8>(raw[lead]) & 0xC0) == 0x80) ++lead;
  const std::string_view body = std::string_view(raw).substr(lead);
  // The folded copy is cut to its size only once it is written: cut first, the repair of a tail
  // that grows (as text of another encoding does, to up to three times its size) would have it
  // grown again, and filled with zeros on the way, on every poll.
  const std::size_t whole = lead * kReplacement.size() + body.size();
  if (p.folded.size() < whole) p.folded.resize(whole);
  for (std::size_t k = 0; k < lead; ++k) p.folded.replace(k * kReplacement.size(), kReplacement.size(), kReplacement);
  // A tail that begins inside a character cannot become the text without a copy; the fold makes it
  // on the way. The text is written in its place without emptying it first, for the reason the
  // repair gives.
  if (lead > 0 && p.text.size() < whole) p.text.resize(whole);
  char* const copy = lead > 0 ? p.text.data() + lead * kReplacement.size() : nullptr;
  const std::size_t stop = fold_into(body, p.folded.data() + lead * kReplacement.size(), p.foldable, wide, copy);
  if (stop == body.size()) p.folded.resize(whole);
  if (lead == 0 && stop == body.size()) {
    p.text.swap(raw);
    return;
  }
  const std::size_t done = lead * kReplacement.size() + stop;
  if (p.text.size() < done) p.text.resize(done);
  char* text = p.text.data();
  for (std::size_t k = 0; k < lead; ++k) std::memcpy(text + k * kReplacement.size(), kReplacement.data(), kReplacement.size());
  if (!copy) std::memcpy(text + lead * kReplacement.size(), body.data(), stop);
  std::size_t used = done;
  if (stop < body.size()) {
    // Bytes of another encoding in the middle: the repair of a suffix that starts on a sequence
    // boundary is that part of the repair of the whole. The narrower path leaves the widest
    // vector unit alone here too.
    const RepairUnit unit = wide ? repair_unit() : std::min(repair_unit(), RepairUnit::ssse3);
    used = repair_and_fold(body.substr(stop), p.text, p.folded, done, p.foldable, unit, wide);
    p.folded.resize(used);
  }
  p.text.resize(used);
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
