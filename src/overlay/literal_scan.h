// Finds every occurrence of a fixed set of byte strings in one pass over a text. A small filter
// looks at the first bytes of each position through nibble tables, sixteen or thirty-two
// positions at a time (whichever vector unit the processor has, chosen when the program runs);
// only the positions it lets through are compared with the strings themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::overlay {

class LiteralSet {
 public:
  // How the filter runs; `Best` is the widest unit this processor offers.
  enum class Unit { Scalar, Ssse3, Avx2, Best };

  // Each literal is at least one byte long; duplicates are kept apart (each gets its own hits).
  explicit LiteralSet(std::vector<std::string> literals);

  std::size_t size() const { return literals_.size(); }
  const std::string& literal(std::size_t k) const { return literals_[k]; }

  // hits[k] receives every start of literal k in `text`, overlapping ones included, ascending.
  // `text` may be at most 4 GiB - 1 bytes long.
  void find_all(std::string_view text, std::vector<std::vector<std::uint32_t>>& hits, Unit unit = Unit::Best) const;

  // Whether this processor can run the filter on `unit`.
  static bool available(Unit unit);

  // How many leading bytes the filter looks at.
  static constexpr std::size_t kWidth = 6;

  struct Tables {
    // Per byte position, per nibble value: the buckets whose literals allow that nibble there.
    alignas(16) std::array<std::array<std::uint8_t, 16>, kWidth> low{}, high{};
  };

 private:
  // A literal's first bytes as one word, for the comparison of a candidate in one step.
  struct Head {
    std::uint64_t bytes = 0, mask = 0;
  };
  std::vector<std::string> literals_;
  std::vector<Head> heads_;
  Tables tables_;
  std::array<std::vector<std::uint32_t>, 8> buckets_;  // literal indices by bucket
};

}  // namespace velmora::overlay
