#include "overlay/pattern.h"

#include <pcre2.h>

#include <stdexcept>

namespace velmora::overlay {
namespace {

// Well beyond what any honest search of a 256 KiB tail needs, and small enough that a pattern that
// starts backtracking through pathological text gives up within milliseconds.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

// Shared by every search and never changed after it was made, which PCRE2 allows across threads.
pcre2_match_context* match_context() {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kDepthLimit);
    }
    return c;
  }();
  return context;
}

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

std::size_t next_character(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size() + 1;
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

Pattern::Pattern(std::string_view source, Case sensitivity) {
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  if (!compile) throw std::bad_alloc();
  // Whatever the library was built with: only a line feed ends a line, so "." takes a CR too.
  pcre2_set_newline(compile, PCRE2_NEWLINE_LF);
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (sensitivity == Case::Insensitive) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset, compile);
  pcre2_compile_context_free(compile);
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pattern " + std::string(source) + " at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  // Without JIT support the interpreter gives the same answers, only slower.
  pcre2_jit_compile(as_code(code_), PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(as_code(code_)); }

Pattern::Cursor::Cursor(const Pattern& pattern, std::string_view text)
    : pattern_(pattern), text_(text), data_(pcre2_match_data_create_from_pattern(as_code(pattern.code_), nullptr)) {
  done_ = data_ == nullptr;
}

Pattern::Cursor::~Cursor() { pcre2_match_data_free(static_cast<pcre2_match_data*>(data_)); }

bool Pattern::Cursor::next(Match& m) {
  auto* data = static_cast<pcre2_match_data*>(data_);
  while (!done_) {
    if (pos_ > text_.size()) break;
    // The text was made well-formed once; checking it again on every search of a walk would cost
    // a pass over the rest of the text each time.
    const int rc = pcre2_match(as_code(pattern_.code_), reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), pos_,
                               PCRE2_NO_UTF_CHECK | options_, data, match_context());
    if (rc == PCRE2_ERROR_NOMATCH && options_ != 0) {
      // No non-empty match where the empty one was: go on one character later.
      options_ = 0;
      pos_ = next_character(text_, pos_);
      continue;
    }
    // No match, the match limit, or any other failure of the engine: nothing more to find.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const std::uint32_t pairs = pcre2_get_ovector_count(data);
    m.start = ov[0];
    m.end = ov[1];
    for (std::size_t g = 0; g < m.groups.size(); ++g) {
      const bool set = g < pairs && static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET;
      m.groups[g] = set ? text_.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]) : std::string_view();
    }
    if (m.end <= m.start) {
      options_ = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
      pos_ = m.start;
    } else {
      options_ = 0;
      pos_ = m.end;
    }
    return true;
  }
  done_ = true;
  return false;
}

void Pattern::Cursor::overlap_from(const Match& m) {
  options_ = 0;
  pos_ = next_character(text_, m.start);
}

std::size_t Pattern::count(std::string_view text) const {
  std::size_t n = 0;
  for_each(text, [&](const Match&) { ++n; });
  return n;
}

bool Pattern::last(std::string_view text, Match& out) const {
  bool found = false;
  for_each(text, [&](const Match& m) {
    out = m;
    found = true;
  });
  return found;
}

std::ptrdiff_t Pattern::last_start(std::string_view text) const {
  Cursor cursor(*this, text);
  Match m;
  std::ptrdiff_t last = -1;
  while (cursor.next(m)) {
    last = static_cast<std::ptrdiff_t>(m.start);
    cursor.overlap_from(m);
  }
  return last;
}

std::string Pattern::literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velmora::overlay
