#include "overlay/log_text.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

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

// Validates `s` and writes its folded form to `o`, in one pass. Returns where the first ill-formed
// sequence begins, or s.size().
std::size_t fold_into(std::string_view s, char* out, bool& foldable) {
  const std::size_t n = s.size();
  const u8* in = reinterpret_cast<const u8*>(s.data());
  u8* o = reinterpret_cast<u8*>(out);
  std::size_t i = 0;
  while (i < n) {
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

PreparedText prepare_text(std::string raw) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  PreparedText p;
  // A tail that begins inside a character, the usual case, starts with up to three continuation
  // bytes, each of which a standard decoder replaces on its own.
  std::size_t lead = 0;
  while (lead < 3 && lead < raw.size() && (static_cast<u8>(raw[lead]) & 0xC0) == 0x80) ++lead;
  const std::string_view body = std::string_view(raw).substr(lead);
  p.folded.resize(lead * kReplacement.size() + body.size());
  for (std::size_t k = 0; k < lead; ++k) p.folded.replace(k * kReplacement.size(), kReplacement.size(), kReplacement);
  const std::size_t stop = fold_into(body, p.folded.data() + lead * kReplacement.size(), p.foldable);
  if (lead == 0 && stop == body.size()) {
    p.text = std::move(raw);
    return p;
  }
  p.text.reserve(p.folded.size() + 16);
  for (std::size_t k = 0; k < lead; ++k) p.text += kReplacement;
  p.text += body.substr(0, stop);
  if (stop < body.size()) {
    // Rare: bytes of another encoding in the middle. The rest is repaired as a whole and folded
    // again; the repair of a suffix that starts on a sequence boundary is that part of the repair
    // of the whole.
    p.text += repair_utf8(body.substr(stop));
    const std::size_t done = lead * kReplacement.size() + stop;
    p.folded.resize(p.text.size());
    fold_into(std::string_view(p.text).substr(done), p.folded.data() + done, p.foldable);
  }
  return p;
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
