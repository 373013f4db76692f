#include "overlay/literal_scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "common/vector_units.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_X86 1
#endif

namespace velmora::overlay {
namespace {

using u8 = unsigned char;

struct Candidate {
  std::uint32_t pos;
  std::uint8_t buckets;
};

// The filter's answer for one position; bytes past the end let every bucket through, since the
// comparison that follows rejects a literal that does not fit.
std::uint8_t filter_at(const LiteralSet::Tables& t, const u8* s, std::size_t n, std::size_t i) {
  std::uint8_t m = 0xFF;
  for (std::size_t k = 0; k < LiteralSet::kWidth && m; ++k) {
    if (i + k >= n) break;
    const u8 b = s[i + k];
    m &= t.low[k][b & 15] & t.high[k][b >> 4];
  }
  return m;
}

// Positions [i, end) through the scalar filter.
std::size_t filter_scalar(const LiteralSet::Tables& t, const u8* s, std::size_t n, std::size_t i, std::size_t end,
                          Candidate* out) {
  std::size_t c = 0;
  for (; i < end; ++i)
    if (const std::uint8_t m = filter_at(t, s, n, i)) out[c++] = {static_cast<std::uint32_t>(i), m};
  return c;
}

#if VELMORA_X86
// Sixteen positions at a time; stops where a block would read past the text. Returns the number
// of candidates, with `i` moved to the first position not yet looked at.
__attribute__((target("ssse3"))) std::size_t filter_ssse3(const LiteralSet::Tables& t, const u8* s, std::size_t n,
                                                          std::size_t& i, std::size_t end, Candidate* out) {
  std::size_t c = 0;
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i low[LiteralSet::kWidth], high[LiteralSet::kWidth];
  for (std::size_t k = 0; k < LiteralSet::kWidth; ++k) {
    low[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k].data()));
    high[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k].data()));
  }
  for (; i + 16 <= end && i + 16 + LiteralSet::kWidth - 1 <= n; i += 16) {
    __m128i acc = _mm_set1_epi8(-1);
    for (std::size_t k = 0; k < LiteralSet::kWidth; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k));
      const __m128i lo = _mm_shuffle_epi8(low[k], _mm_and_si128(v, nibble));
      const __m128i hi = _mm_shuffle_epi8(high[k], _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
      acc = _mm_and_si128(acc, _mm_and_si128(lo, hi));
    }
    unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128()))) & 0xFFFFu;
    if (!mask) continue;
    alignas(16) std::uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), acc);
    for (; mask; mask &= mask - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctz(mask));
      out[c++] = {static_cast<std::uint32_t>(i + j), bytes[j]};
    }
  }
  return c;
}

// The same, thirty-two positions at a time: the byte shuffle works within each half, so both
// halves get the same tables.
__attribute__((target("avx2"))) std::size_t filter_avx2(const LiteralSet::Tables& t, const u8* s, std::size_t n,
                                                        std::size_t& i, std::size_t end, Candidate* out) {
  std::size_t c = 0;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i low[LiteralSet::kWidth], high[LiteralSet::kWidth];
  for (std::size_t k = 0; k < LiteralSet::kWidth; ++k) {
    low[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k].data())));
    high[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k].data())));
  }
  for (; i + 32 <= end && i + 32 + LiteralSet::kWidth - 1 <= n; i += 32) {
    __m256i acc = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < LiteralSet::kWidth; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + k));
      const __m256i lo = _mm256_shuffle_epi8(low[k], _mm256_and_si256(v, nibble));
      const __m256i hi = _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
      acc = _mm256_and_si256(acc, _mm256_and_si256(lo, hi));
    }
    unsigned mask = ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc, _mm256_setzero_si256())));
    if (!mask) continue;
    alignas(32) std::uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), acc);
    for (; mask; mask &= mask - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctz(mask));
      out[c++] = {static_cast<std::uint32_t>(i + j), bytes[j]};
    }
  }
  return c;
}

// The candidates of the sixty-four positions from `i`: those `mask` names, each with its buckets
// from `acc`.
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline std::size_t block_candidates(
    __m512i acc, std::uint64_t mask, std::size_t i, Candidate* out) {
  std::uint8_t bytes[64];
  _mm512_storeu_si512(bytes, acc);
  std::size_t c = 0;
  for (; mask; mask &= mask - 1) {
    const unsigned j = static_cast<unsigned>(__builtin_ctzll(mask));
    out[c++] = {static_cast<std::uint32_t>(i + j), bytes[j]};
  }
  return c;
}

// The same, sixty-four positions at a time: the three-way and of each step is one instruction,
// and the test for a candidate lands in a mask register without a compare.
__attribute__((target("avx512f,avx512bw,avx512vl"))) std::size_t filter_avx512(const LiteralSet::Tables& t,
                                                                              const u8* s, std::size_t n,
                                                                              std::size_t& i, std::size_t end,
                                                                              Candidate* out) {
  std::size_t c = 0;
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  __m512i low[LiteralSet::kWidth], high[LiteralSet::kWidth];
  for (std::size_t k = 0; k < LiteralSet::kWidth; ++k) {
    low[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[k].data())));
    high[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[k].data())));
  }
  for (; i + 64 <= end && i + 64 + LiteralSet::kWidth - 1 <= n; i += 64) {
    __m512i acc = _mm512_set1_epi8(-1);
    for (std::size_t k = 0; k < LiteralSet::kWidth; ++k) {
      const __m512i v = _mm512_loadu_si512(s + i + k);
      const __m512i lo = _mm512_shuffle_epi8(low[k], _mm512_and_si512(v, nibble));
      const __m512i hi = _mm512_shuffle_epi8(high[k], _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble));
      acc = _mm512_ternarylogic_epi32(acc, lo, hi, 0x80);
    }
    if (const std::uint64_t mask = _mm512_test_epi8_mask(acc, acc)) c += block_candidates(acc, mask, i, out + c);
  }
  return c;
}

// The same, with each position's byte looked up whole in one two-register permutation, which
// reads the low seven bits of the byte and ignores the top one: one step where the nibbles take a
// shift, two masks and two shuffles.
template <bool Exact>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi"))) std::size_t filter_avx512_vbmi(
    const LiteralSet::Tables& t, const u8* s, std::size_t n, std::size_t& i, std::size_t end, Candidate* out) {
  static_assert(LiteralSet::kWidth == 6, "the steps below take six positions");
  std::size_t c = 0;
  __m512i low[LiteralSet::kWidth], high[LiteralSet::kWidth];
  for (std::size_t k = 0; k < LiteralSet::kWidth; ++k) {
    low[k] = _mm512_load_si512(t.bytes[k].data());
    high[k] = _mm512_load_si512(t.bytes[k].data() + 64);
  }
  const __m512i upper_low = _mm512_load_si512(t.upper.data()), upper_high = _mm512_load_si512(t.upper.data() + 64);
  const auto at = [&](std::size_t k) __attribute__((target("avx512f,avx512bw,avx512vbmi"))) {
    return _mm512_permutex2var_epi8(low[k], _mm512_loadu_si512(s + i + k), high[k]);
  };
  // With `Exact`, the last position tells a byte from its twin across the top bit: what must follow
  // a literal is looked at there, and a class of ASCII digits that lets every character beyond
  // ASCII through would otherwise let "[" through with the lead byte of the Extended Arabic-Indic
  // digits. The look costs every block two steps more, so it is taken only where it tells more.
  const auto last = [&]() __attribute__((target("avx512f,avx512bw,avx512vbmi"))) {
    if constexpr (!Exact) return at(LiteralSet::kWidth - 1);
    const __m512i v = _mm512_loadu_si512(s + i + LiteralSet::kWidth - 1);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_permutex2var_epi8(low[LiteralSet::kWidth - 1], v, high[LiteralSet::kWidth - 1]),
                                  _mm512_permutex2var_epi8(upper_low, v, upper_high));
  };
  for (; i + 64 <= end && i + 64 + LiteralSet::kWidth - 1 <= n; i += 64) {
    // The first two positions reject whole blocks of text that holds no literal's beginning, such
    // as the replacement characters of a tail in another encoding, before the other four are read.
    const __m512i first = _mm512_and_si512(at(0), at(1));
    if (!_mm512_test_epi8_mask(first, first)) continue;
    const __m512i acc =
        _mm512_ternarylogic_epi32(_mm512_ternarylogic_epi32(first, at(2), at(3), 0x80), at(4), last(), 0x80);
    if (const std::uint64_t mask = _mm512_test_epi8_mask(acc, acc)) c += block_candidates(acc, mask, i, out + c);
  }
  return c;
}
#endif

LiteralSet::Unit best_unit() {
#if VELMORA_X86
  static const LiteralSet::Unit unit = [] {
    if (avx512_vbmi_usable()) return LiteralSet::Unit::Avx512Vbmi;
    if (avx512_usable()) return LiteralSet::Unit::Avx512;
    if (avx2_usable()) return LiteralSet::Unit::Avx2;
    if (ssse3_usable()) return LiteralSet::Unit::Ssse3;
    return LiteralSet::Unit::Scalar;
  }();
  return unit;
#else
  return LiteralSet::Unit::Scalar;
#endif
}

}  // namespace

// Whether the byte at `after` may begin what must follow the entry's literal.
bool LiteralSet::followed(const Entry& e, const unsigned char* s, std::size_t n, std::size_t after) const {
  if (after >= n) return false;
  const unsigned char d = s[after];
  return d >= 0x80 || ((thens_[e.index].ascii[d >> 6] >> (d & 63)) & 1u);
}

bool LiteralSet::available(Unit unit) {
  if (unit == Unit::Scalar || unit == Unit::Best) return true;
  const Unit best = best_unit();
  return unit <= best;
}

namespace {

// How likely a byte is at any one place of a folded log: the leads of Cyrillic letters stand
// before every other byte, then white space; a continuation picks one letter of dozens, and most
// signs and ASCII letters are rarer still. Only the order matters to the choice below.
double byte_weight(u8 b) {
  if (b == 0xD0 || b == 0xD1) return 0.5;
  if (b == ' ') return 2.0;
  if (b >= 0x80 && b <= 0xBF) return 5.0;
  if (b >= '0' && b <= '9') return 5.0;
  if (b == '[' || b == ']' || b == '\n') return 4.5;
  return 6.0;
}

// Whether byte d may begin what must follow a literal.
bool allows(const LiteralSet::Then& then, u8 d) { return d >= 0x80 || ((then.ascii[d >> 6] >> (d & 63)) & 1u); }

// How often `part` stands inside the literals other than k, followed there by what `then` allows
// or by that literal's end.
std::size_t places_elsewhere(const std::vector<std::string>& all, std::size_t k, std::string_view part,
                             const LiteralSet::Then* then) {
  std::size_t n = 0;
  for (std::size_t j = 0; j < all.size(); ++j) {
    if (all[j] == all[k]) continue;
    for (std::size_t at = all[j].find(part); at != std::string::npos; at = all[j].find(part, at + 1))
      if (!then || at + part.size() == all[j].size() || allows(*then, static_cast<u8>(all[j][at + part.size()]))) ++n;
  }
  return n;
}

// Where each literal shows the filter its bytes: the window of up to kWidth bytes whose bytes are
// rarest, unless that window also stands inside another of the literals, where every occurrence of
// the other one would pass it too ("гри" of one message inside "грибы" of another). Of equal
// windows the first is taken. A literal that must be followed by something takes its last bytes
// and what follows them where they stand in no other literal: the commonest near-match of such a
// literal is the literal itself with something else after it (a counter's words without their
// number), and the filter then turns it away as well. `follows` says whether it took that window.
std::size_t choose_window(const std::vector<std::string>& all, std::size_t k, const LiteralSet::Then* then, bool& follows) {
  const std::string& lit = all[k];
  follows = false;
  if (then) {
    const std::size_t o = lit.size() > LiteralSet::kWidth - 1 ? lit.size() - (LiteralSet::kWidth - 1) : 0;
    if (lit.size() < LiteralSet::kWidth || places_elsewhere(all, k, std::string_view(lit).substr(o), then) == 0) {
      follows = true;
      return o;
    }
  }
  if (lit.size() <= LiteralSet::kWidth) return 0;
  std::size_t best = 0;
  double best_score = -1e300;
  for (std::size_t o = 0; o + LiteralSet::kWidth <= lit.size(); ++o) {
    const std::string_view window = std::string_view(lit).substr(o, LiteralSet::kWidth);
    double score = 0;
    for (const char c : window) score += byte_weight(static_cast<u8>(c));
    score -= 100.0 * static_cast<double>(places_elsewhere(all, k, window, nullptr));
    if (score > best_score) {
      best_score = score;
      best = o;
    }
  }
  return best;
}

}  // namespace

LiteralSet::LiteralSet(std::vector<std::string> literals, std::vector<std::optional<Then>> then, std::vector<bool> first_in_line)
    : literals_(std::move(literals)) {
  if (!then.empty() && then.size() != literals_.size()) throw std::logic_error("one follower per literal");
  if (!first_in_line.empty() && first_in_line.size() != literals_.size()) throw std::logic_error("one line flag per literal");
  for (std::size_t k = 0; k < first_in_line.size(); ++k)
    if (first_in_line[k] && literals_[k].find('\n') != std::string::npos) throw std::logic_error("a line feed in a literal asked for first in its line");
  thens_.resize(literals_.size());
  // Literals whose windows are alike share a bucket, so that the filter's tables stay sharp: the
  // distinct windows in order, cut into runs. A literal shorter than the filter lets every byte
  // after it through, so it gets a bucket of its own whenever there are enough. A window that ends
  // in what must follow its literal is its bytes, a mark and the class: longer than any other.
  constexpr std::size_t kClass = sizeof(Then::ascii);
  const auto follows = [&](const std::string& key) { return key.size() > kWidth; };
  const auto window_of = [&](const std::string& key) { return follows(key) ? key.substr(0, key.size() - 1 - kClass) : key; };
  const auto width_of = [&](const std::string& key) { return window_of(key).size() + (follows(key) ? 1 : 0); };
  std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> by_window;
  for (std::size_t k = 0; k < literals_.size(); ++k) {
    if (literals_[k].empty()) throw std::logic_error("an empty literal");
    const Then* follower = !then.empty() && then[k] ? &*then[k] : nullptr;
    bool with_follower = false;
    const std::size_t offset = choose_window(literals_, k, follower, with_follower);
    offsets_.push_back(offset);
    std::string key = literals_[k].substr(offset, kWidth);
    if (with_follower) {
      key += '\xFF';
      key.append(reinterpret_cast<const char*>(follower->ascii.data()), kClass);
    }
    by_window[key].emplace_back(k, offset);
  }
  // A literal asked for first in its line also gets a bucket of its own, where it can: a line that
  // holds it thousands of times then costs the scan one look at the bucket per place.
  using Group = std::pair<const std::string, std::vector<std::pair<std::size_t, std::size_t>>>;
  std::vector<const Group*> shorts, longs;
  const auto line_first_only = [&](const Group& group) {
    return !first_in_line.empty() && group.second.size() == 1 && first_in_line[group.second.front().first];
  };
  for (const auto& group : by_window)
    if (line_first_only(group)) shorts.push_back(&group);
  for (const auto& group : by_window)
    if (!line_first_only(group)) (width_of(group.first) < kWidth ? shorts : longs).push_back(&group);
  const std::size_t own = std::min<std::size_t>(shorts.size(), longs.empty() ? 8 : 7);
  const std::size_t shared = 8 - own;
  std::vector<std::pair<std::size_t, const Group*>> placed;
  for (std::size_t g = 0; g < shorts.size(); ++g) placed.emplace_back(g < own ? g : own + (g - own) % std::max<std::size_t>(shared, 1), shorts[g]);
  for (std::size_t g = 0; g < longs.size(); ++g)
    placed.emplace_back(own + (longs.size() <= shared ? g : g * shared / longs.size()), longs[g]);
  for (const auto& [bucket, group] : placed) {
    const auto bit = static_cast<std::uint8_t>(1u << bucket);
    const std::string window = window_of(group->first);
    Then follower;
    if (follows(group->first)) std::memcpy(follower.ascii.data(), group->first.data() + group->first.size() - kClass, kClass);
    for (const auto& [k, offset] : group->second) {
      const std::string& lit = literals_[k];
      Entry e;
      for (std::size_t b = 0; b < 8 && b < lit.size(); ++b) {
        e.bytes |= static_cast<std::uint64_t>(static_cast<u8>(lit[b])) << (8 * b);
        e.mask |= std::uint64_t{0xFF} << (8 * b);
      }
      if (lit.size() > 8) std::memcpy(&e.last, lit.data() + lit.size() - 8, 8);
      e.data = lit.data();
      e.size = static_cast<std::uint32_t>(lit.size());
      e.index = static_cast<std::uint32_t>(k);
      e.offset = static_cast<std::uint32_t>(offset);
      if (!then.empty() && then[k]) {
        e.then = true;
        thens_[k] = *then[k];
      }
      if (!first_in_line.empty() && first_in_line[k]) e.line_first = any_line_first_ = true;
      max_offset_ = std::max<std::size_t>(max_offset_, offset);
      max_size_ = std::max<std::size_t>(max_size_, std::max<std::size_t>(lit.size(), 8));
      buckets_[bucket].push_back(e);
    }
    const auto allow = [&](std::size_t pos, u8 b) {
      tables_.low[pos][b & 15] |= bit;
      tables_.high[pos][b >> 4] |= bit;
      if (pos == kWidth - 1 && b >= 0x80)
        tables_.upper[b & 0x7F] |= bit;
      else
        tables_.bytes[pos][b & 0x7F] |= bit;
    };
    for (std::size_t pos = 0; pos < kWidth; ++pos) {
      for (unsigned b = 0; b < 256; ++b) {
        // A literal this short says nothing about the bytes after it or after what follows it.
        if (pos < window.size() ? b == static_cast<u8>(window[pos])
                                : pos > window.size() || !follows(group->first) || allows(follower, static_cast<u8>(b)))
          allow(pos, static_cast<u8>(b));
      }
    }
  }
  // Without a window that ends in what follows its literal, the last position answers for both
  // twins as every other one does.
  exact_last_ = std::any_of(by_window.begin(), by_window.end(), [&](const auto& group) { return follows(group.first); });
  if (!exact_last_)
    for (std::size_t x = 0; x < 128; ++x) tables_.bytes[kWidth - 1][x] |= tables_.upper[x];
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    auto& list = buckets_[b];
    std::sort(list.begin(), list.end(), [](const Entry& x, const Entry& y) { return x.index < y.index; });
    if (list.size() == 1 && list.front().line_first) {
      list.front().alone = true;
      list.front().bucket = static_cast<std::uint8_t>(b);
    }
  }
}

void LiteralSet::find_all(std::string_view text, std::vector<std::vector<std::uint32_t>>& hits, Unit unit) const {
  if (text.size() > 0xFFFFFFFFu) throw std::length_error("text too long for a literal scan");
  hits.resize(literals_.size());
  for (auto& h : hits) h.clear();
  if (literals_.empty()) return;
  if (unit == Unit::Best || !available(unit)) unit = best_unit();
  const u8* s = reinterpret_cast<const u8*>(text.data());
  const std::size_t n = text.size();
  // The filter runs a block at a time, each block's candidates checked before the next one.
  constexpr std::size_t kBlock = 4096;
  Candidate candidates[kBlock];
  // Per literal asked for first in its line: where the line of its last hit ends. A hit before
  // that is on the same line.
  std::vector<std::size_t> line_end(any_line_first_ ? literals_.size() : 0);
  // Per bucket that holds nothing but one such literal: the first place that can be the window of
  // its next hit, so that the places on the rest of its line cost no look at the literal at all.
  std::array<std::size_t, 8> skip_until{};
  const auto took = [&](const Entry& e, std::size_t start) {
    hits[e.index].push_back(static_cast<std::uint32_t>(start));
    if (__builtin_expect(e.line_first, 0)) {
      const std::size_t from = start + e.size;
      const void* eol = std::memchr(s + from, '\n', n - from);
      line_end[e.index] = eol ? static_cast<std::size_t>(static_cast<const u8*>(eol) - s) : n;
      if (e.alone) skip_until[e.bucket] = line_end[e.index] + e.offset;
    }
  };
  for (std::size_t begin = 0; begin < n; begin += kBlock) {
    const std::size_t end = std::min(n, begin + kBlock);
    std::size_t i = begin, c = 0;
#if VELMORA_X86
    if (unit == Unit::Avx512Vbmi)
      c = exact_last_ ? filter_avx512_vbmi<true>(tables_, s, n, i, end, candidates)
                      : filter_avx512_vbmi<false>(tables_, s, n, i, end, candidates);
    if (unit == Unit::Avx512) c = filter_avx512(tables_, s, n, i, end, candidates);
    if (unit == Unit::Avx2) c = filter_avx2(tables_, s, n, i, end, candidates);
    if (unit == Unit::Ssse3) c = filter_ssse3(tables_, s, n, i, end, candidates);
#endif
    c += filter_scalar(tables_, s, n, i, end, candidates + c);
    // Most blocks lie where every literal's place around every candidate, with the byte after it,
    // is inside the text: there the bounds need no look.
    if (begin >= max_offset_ && end + max_size_ < n) {
      for (std::size_t x = 0; x < c; ++x) {
        const auto [pos, buckets] = candidates[x];
        for (unsigned m = buckets; m; m &= m - 1) {
          const auto b = static_cast<std::size_t>(__builtin_ctz(m));
          if (pos < skip_until[b]) continue;
          for (const Entry& e : buckets_[b]) {
            const std::size_t start = pos - e.offset;
            std::uint64_t word;
            std::memcpy(&word, s + start, 8);
            if ((word & e.mask) != e.bytes) continue;
            if (e.size > 8) {
              std::uint64_t last;
              std::memcpy(&last, s + start + e.size - 8, 8);
              if (last != e.last) continue;
              if (e.size > 16 && !same_bytes(text.data() + start + 8, e.data + 8, e.size - 16)) continue;
            }
            if (__builtin_expect(e.then || e.line_first, 0)) {
              if (e.line_first && start < line_end[e.index]) continue;
              if (e.then && !followed(e, s, n, start + e.size)) continue;
            }
            took(e, start);
          }
        }
      }
      continue;
    }
    for (std::size_t x = 0; x < c; ++x) {
      const auto [pos, buckets] = candidates[x];
      // The first eight bytes in one step settle nearly every candidate (four bytes are only two
      // Cyrillic letters, which ordinary words begin with). The word is read once per candidate for
      // the literals the filter saw from their start: the stores of the hits are to memory the text
      // could, for all the compiler knows, share. A literal seen from further in begins that much
      // earlier, and not before the text; its word is read there. A literal of at most eight bytes
      // is proved by the compare alone.
      if (pos + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s + pos, 8);
        for (unsigned m = buckets; m; m &= m - 1) {
          const auto b = static_cast<std::size_t>(__builtin_ctz(m));
          if (pos < skip_until[b]) continue;
          for (const Entry& e : buckets_[b]) {
            std::uint64_t at = word;
            if (e.offset) {
              if (e.offset > pos) continue;
              std::memcpy(&at, s + pos - e.offset, 8);
            }
            if ((at & e.mask) != e.bytes) continue;
            const std::size_t start = pos - e.offset;
            if (__builtin_expect(e.line_first, 0) && start < line_end[e.index]) continue;
            if (e.size > 8) {
              if (e.size > n - start) continue;
              std::uint64_t last;
              std::memcpy(&last, s + start + e.size - 8, 8);
              if (last != e.last) continue;
              if (e.size > 16 && !same_bytes(text.data() + start + 8, e.data + 8, e.size - 16)) continue;
            }
            if (__builtin_expect(e.then, 0) && !followed(e, s, n, start + e.size)) continue;
            took(e, start);
          }
        }
        continue;
      }
      // Near the end of the text the word would reach past it.
      for (unsigned m = buckets; m; m &= m - 1) {
        for (const Entry& e : buckets_[static_cast<std::size_t>(__builtin_ctz(m))]) {
          if (e.offset > pos) continue;
          const std::size_t start = pos - e.offset;
          if (e.line_first && start < line_end[e.index]) continue;
          if (e.size > n - start || !same_bytes(text.data() + start, e.data, e.size)) continue;
          if (e.then && !followed(e, s, n, start + e.size)) continue;
          took(e, start);
        }
      }
    }
  }
}

}  // namespace velmora::overlay
