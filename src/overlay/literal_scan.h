// Finds every occurrence of a fixed set of byte strings in one pass over a text. A small filter
// looks at the bytes from each position through nibble tables, sixteen, thirty-two or sixty-four
// positions at a time (whichever vector unit the processor has, chosen when the program runs), for
// a few telling bytes of each string, taken from wherever in it they stand (with, for a string that
// must be followed by something, the first byte of what follows it); only the positions it
// lets through are compared with the strings themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::overlay {

// Whether the n bytes at a and b are the same. The strings compared here are a few dozen bytes
// at most and compared at every candidate, where the call into the library's general comparison
// costs more than the comparison: words at a time, the last one overlapping the one before.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    std::uint64_t x, y;
    for (std::size_t k = 0; k + 8 < n; k += 8) {
      std::memcpy(&x, a + k, 8);
      std::memcpy(&y, b + k, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    std::uint32_t x, y, u, w;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&w, b + n - 4, 4);
    return x == y && u == w;
  }
  for (std::size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Whether `part` occurs in `text` at `at` (at most text.size()).
inline bool occurs_at(std::string_view text, std::size_t at, std::string_view part) {
  return part.size() <= text.size() - at && same_bytes(text.data() + at, part.data(), part.size());
}

// What must follow an occurrence of a literal for it to count: a character, whose first byte is
// beyond ASCII or one of the ASCII characters named here. An occurrence at the text's end does not
// count. Declared outside the class: clang does not take a nested type with member initializers
// as default-constructible while the class around it is still being declared.
struct LiteralFollower {
  std::array<std::uint64_t, 2> ascii{};
};

class LiteralSet {
 public:
  // How the filter runs; `Best` is the widest unit this processor offers. `Avx512Vbmi` looks each
  // byte up whole in a table of 128 entries instead of by its two nibbles.
  enum class Unit { Scalar, Ssse3, Avx2, Avx512, Avx512Vbmi, Best };

  // What must follow an occurrence for it to count (see LiteralFollower).
  using Then = LiteralFollower;

  // Each literal is at least one byte long; duplicates are kept apart (each gets its own hits).
  // `then`, when given, holds one entry per literal: nothing, or what must follow it.
  // `first_in_line`, when given, holds one flag per literal: whether only its first occurrence on
  // each line is asked for. Such a literal holds no line feed.
  explicit LiteralSet(std::vector<std::string> literals, std::vector<std::optional<Then>> then = {},
                      std::vector<bool> first_in_line = {});
  // The buckets point into the literals held here, which a copy or a move would leave behind.
  LiteralSet(const LiteralSet&) = delete;
  LiteralSet& operator=(const LiteralSet&) = delete;

  std::size_t size() const { return literals_.size(); }
  const std::string& literal(std::size_t k) const { return literals_[k]; }
  // How many bytes into literal k the filter's window begins: an occurrence shows the filter that
  // window that much after its start.
  std::size_t window_offset(std::size_t k) const { return offsets_[k]; }

  // hits[k] receives every start of literal k in `text`, overlapping ones included, ascending; of
  // a literal asked for first in its line, the first start on each line (lines end after a line
  // feed). `text` may be at most 4 GiB - 1 bytes long.
  void find_all(std::string_view text, std::vector<std::vector<std::uint32_t>>& hits, Unit unit = Unit::Best) const;

  // Whether this processor can run the filter on `unit`.
  static bool available(Unit unit);

  // How many bytes from each position the filter looks at: a window of each literal that long, or
  // the whole of a shorter one.
  static constexpr std::size_t kWidth = 6;

  struct Tables {
    // Per byte position, per nibble value: the buckets whose literals allow that nibble there.
    alignas(16) std::array<std::array<std::uint8_t, 16>, kWidth> low{}, high{};
    // Per byte position, per byte value without its top bit: the buckets whose literals allow
    // either of the two bytes there (at the last position, the one within ASCII). In folded text the pairs that share an entry are mostly a
    // continuation byte and an ASCII control or sign, and the leads D0 and D1 share theirs with
    // capital letters, which folding leaves none of.
    alignas(64) std::array<std::array<std::uint8_t, 128>, kWidth> bytes{};
    // The last position's entries for the bytes beyond ASCII, which `bytes` then holds apart.
    alignas(64) std::array<std::uint8_t, 128> upper{};
  };

 private:
  // A literal as its bucket checks it: the first bytes as one word, for the comparison of a
  // candidate in one step, and the rest beside it, so a candidate costs no look-up elsewhere. The
  // filter saw the literal's window `offset` bytes into it. A literal longer than a word also has
  // its last eight bytes as one: a near-match that passes the filter and the first word mostly
  // shares the literal's beginning and differs from it further on.
  struct Entry {
    std::uint64_t bytes = 0, mask = 0, last = 0;
    const char* data = nullptr;
    std::uint32_t size = 0, index = 0, offset = 0;
    bool then = false;  // thens_[index] holds what must follow
    bool line_first = false;
    bool alone = false;  // line_first, and the one entry of bucket `bucket`
    std::uint8_t bucket = 0;
  };
  bool followed(const Entry& e, const unsigned char* s, std::size_t n, std::size_t after) const;
  std::vector<std::string> literals_;
  std::vector<Then> thens_;  // per literal, where its entry says so
  bool any_line_first_ = false;
  // Whether the filter's last position must tell a byte from its twin across the top bit.
  bool exact_last_ = false;
  // The longest literal (at least a word) and the furthest into one its window begins.
  std::size_t max_size_ = 8, max_offset_ = 0;
  std::vector<std::size_t> offsets_;
  Tables tables_;
  std::array<std::vector<Entry>, 8> buckets_;  // by bucket, in the order of the literals
};

}  // namespace velmora::overlay
