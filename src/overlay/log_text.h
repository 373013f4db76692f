// A log tail made ready for the rules: well-formed UTF-8, and beside it the same text with ASCII
// and basic Cyrillic letters lower-cased at the same byte offsets. Case-insensitive Cyrillic
// patterns are many times slower in the engine than case-sensitive ones, so the rules that ignore
// case search the lower-cased copy with lower-cased patterns instead, and take what they capture
// from the text itself.
#pragma once

#include <string>
#include <string_view>

namespace velmora::overlay {

struct PreparedText {
  std::string text;    // the tail, every ill-formed sequence replaced by U+FFFD
  std::string folded;  // the same length as `text`
  // False when the text holds a character that ignoring case would match with a letter of the
  // folded ranges although folding leaves it alone (ſ, the Kelvin sign, dotted and dotless i, the
  // Cyrillic letter variants at U+1C80): the case-insensitive patterns must then search `text`.
  bool foldable = true;
};

// Takes the raw bytes over: a well-formed tail becomes `text` without a copy. `wide` lets the
// folding use the widest vector unit the processor has; without it, the narrower path runs (the
// answer is the same either way).
PreparedText prepare_text(std::string raw, bool wide = true);
// The same into `out`, whose buffers are reused: a caller that prepares a tail on every poll then
// allocates (and has the system map) nothing new once they have grown.
void prepare_text_into(PreparedText& out, std::string raw, bool wide = true);
// The same, trading buffers with `raw` instead of taking it over: `raw` is left holding a buffer of
// about a tail's size (its content unspecified) to read the next tail into without allocating.
void prepare_text_from(PreparedText& out, std::string& raw, bool wide = true);

// The vector units the folding can run on, narrowest first; `Best` is the widest this processor
// offers.
enum class FoldUnit { Plain, Sse2, Avx2, Avx512, Best };
bool fold_unit_available(FoldUnit unit);
// When the widest unit stores each folded block: as the two buffers' places in their pages make
// faster, or always at once, or always after loading the next block.
enum class FoldStores { ByPlace, AtOnce, Late };
// prepare_text with the folding held to one unit (and on the widest, to one order of stores), for
// holding the units to each other. Throws std::logic_error when this processor lacks the unit.
PreparedText prepare_text_on(std::string raw, FoldUnit unit, FoldStores stores = FoldStores::ByPlace);

// A pattern's source with its literal letters folded as the text is. Escapes are kept as they are;
// one whose meaning depends on letter case or code (\x, \p, \Q, ...) is a fault of this program.
std::string fold_pattern(std::string_view source);

}  // namespace velmora::overlay
