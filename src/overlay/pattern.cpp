#include "overlay/pattern.h"

#include <pcre2.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "overlay/literal_scan.h"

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
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (sensitivity == Case::Insensitive) options |= PCRE2_CASELESS;
  code_ = compile(source, options);
  at_code_ = compile(source, options | PCRE2_ANCHORED);
  // A caseless pattern's literals would have to be found caselessly, which is the slow scan itself.
  if (sensitivity == Case::Sensitive) {
    const std::vector<std::string> literals = leading_literals(source);
    if (literals.size() > 1) {
      for (const auto& text : literals) anchors_.push_back(std::make_unique<Pattern>(literal(text), Case::Sensitive));
      // Anchored when compiled: asked for at match time, it would leave the JIT code unused.
      anchored_code_ = compile(source, options | PCRE2_ANCHORED);
    }
  }
}

void* Pattern::compile(std::string_view source, std::uint32_t options) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (!context) throw std::bad_alloc();
  // Whatever the library was built with: only a line feed ends a line, so "." takes a CR too.
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::logic_error("pattern " + std::string(source) + " at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(message));
  }
  // Without JIT support the interpreter gives the same answers, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

std::size_t Pattern::find_anchor(std::size_t k, std::string_view text, std::size_t from, void* data) const {
  if (from > text.size()) return std::string_view::npos;
  const int rc = pcre2_match(as_code(anchors_[k]->code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             PCRE2_NO_UTF_CHECK, static_cast<pcre2_match_data*>(data), match_context());
  if (rc < 0) return std::string_view::npos;
  return pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(data))[0];
}

Pattern::~Pattern() {
  pcre2_code_free(as_code(code_));
  pcre2_code_free(as_code(anchored_code_));
  pcre2_code_free(as_code(at_code_));
}

Pattern::Scratch::Scratch() : data_(pcre2_match_data_create(4, nullptr)) {}
Pattern::Scratch::~Scratch() { pcre2_match_data_free(static_cast<pcre2_match_data*>(data_)); }

bool Pattern::match_at(std::string_view text, std::size_t at, Match& out, bool& ok, Scratch& scratch) const {
  ok = true;
  pcre2_match_data* const data = static_cast<pcre2_match_data*>(scratch.data_);
  if (!data) {
    ok = false;
    return false;
  }
  const int rc = pcre2_match(as_code(at_code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at,
                             PCRE2_NO_UTF_CHECK, data, match_context());
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) {
    ok = false;
    return false;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  const std::uint32_t pairs = pcre2_get_ovector_count(data);
  out.start = ov[0];
  out.end = ov[1];
  for (std::size_t g = 0; g < out.groups.size(); ++g) {
    const bool set = g < pairs && static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET;
    out.groups[g] = set ? text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]) : std::string_view();
  }
  return true;
}

Pattern::Cursor::Cursor(const Pattern& pattern, std::string_view text, std::size_t from)
    : pattern_(pattern), text_(text), data_(pcre2_match_data_create_from_pattern(as_code(pattern.code_), nullptr)), pos_(from) {
  done_ = data_ == nullptr;
  if (!done_ && !pattern.anchors_.empty()) {
    anchor_data_ = pcre2_match_data_create(1, nullptr);
    done_ = anchor_data_ == nullptr;
    for (std::size_t k = 0; !done_ && k < pattern.anchors_.size(); ++k)
      next_anchor_.push_back(pattern.find_anchor(k, text, from, anchor_data_));
  }
}

Pattern::Cursor::~Cursor() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(data_));
  pcre2_match_data_free(static_cast<pcre2_match_data*>(anchor_data_));
}

bool Pattern::Cursor::next(Match& m) {
  auto* data = static_cast<pcre2_match_data*>(data_);
  while (!done_) {
    if (pos_ > text_.size()) break;
    std::size_t from = pos_;
    std::uint32_t options = options_;
    void* code = pattern_.code_;
    if (!next_anchor_.empty() && options_ == 0) {
      // Matches begin only where an anchor does: try the nearest one at or after pos_.
      from = std::string_view::npos;
      for (std::size_t k = 0; k < next_anchor_.size(); ++k) {
        if (next_anchor_[k] != std::string_view::npos && next_anchor_[k] < pos_)
          next_anchor_[k] = pattern_.find_anchor(k, text_, pos_, anchor_data_);
        from = std::min(from, next_anchor_[k]);
      }
      if (from == std::string_view::npos) break;
      code = pattern_.anchored_code_;
    }
    // The text was made well-formed once; checking it again on every search of a walk would cost
    // a pass over the rest of the text each time.
    const int rc = pcre2_match(as_code(code), reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), from,
                               PCRE2_NO_UTF_CHECK | options, data, match_context());
    if (rc == PCRE2_ERROR_NOMATCH && code == pattern_.anchored_code_) {
      // No match begins at this anchor: on from the next character (the engine, told the text is
      // well-formed, must never start inside one).
      pos_ = next_character(text_, from);
      continue;
    }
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

std::ptrdiff_t Pattern::last_start(std::string_view text, std::size_t from) const {
  Cursor cursor(*this, text, from);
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

namespace {

bool is_meta(char c) { return std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos; }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The top-level branches of `source`, split at each "|" outside groups and classes.
std::vector<std::string_view> branches(std::string_view source) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool in_class = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
      // A "]" right after the opening bracket (or its negation) belongs to the class.
      if (i + 1 < source.size() && source[i + 1] == '^') ++i;
      if (i + 1 < source.size() && source[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      out.push_back(source.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  out.push_back(source.substr(begin));
  return out;
}

// The literal text a branch begins with: its characters up to the first one that means something
// to the engine, without the last one when a quantifier may repeat or drop it.
std::string literal_prefix(std::string_view branch, std::size_t* consumed = nullptr) {
  std::string out;
  std::size_t last = 0;  // where the last character of `out` begins
  std::size_t i = 0;
  while (i < branch.size()) {
    const char c = branch[i];
    if (c == '\\') {
      if (i + 1 >= branch.size() || is_alnum(branch[i + 1])) break;
      last = out.size();
      out += branch[i + 1];
      i += 2;
      continue;
    }
    if (is_meta(c)) break;
    std::size_t n = 1;
    while (i + n < branch.size() && (static_cast<unsigned char>(branch[i + n]) & 0xC0) == 0x80) ++n;
    last = out.size();
    out.append(branch.substr(i, n));
    i += n;
  }
  if (i < branch.size() && (branch[i] == '*' || branch[i] == '?' || branch[i] == '{')) out.resize(last);
  if (consumed) *consumed = i;
  return out;
}

}  // namespace

std::optional<std::string> whole_literal(std::string_view source) {
  std::size_t consumed = 0;
  std::string text = literal_prefix(source, &consumed);
  if (consumed != source.size() || text.empty()) return std::nullopt;
  return text;
}

namespace {

// Where the non-capturing group that `source` begins with ends, when it holds no group or class
// and is not repeated; else npos.
std::size_t plain_group_end(std::string_view source) {
  if (source.substr(0, 3) != "(?:") return std::string_view::npos;
  // The group's end, past nested groups and classes, which leave it to the engine.
  std::size_t close = std::string_view::npos;
  for (std::size_t i = 3; i < source.size() && close == std::string_view::npos; ++i) {
    const char c = source[i];
    if (c == '\\') ++i;
    else if (c == '(' || c == '[') return std::string_view::npos;
    else if (c == ')') close = i;
  }
  if (close == std::string_view::npos) return close;
  if (close + 1 < source.size() && std::string_view("*+?{").find(source[close + 1]) != std::string_view::npos)
    return std::string_view::npos;
  return close;
}

}  // namespace

std::vector<std::string> branch_literals(std::string_view source) {
  std::vector<std::string> out;
  const std::vector<std::string_view> top = branches(source);
  if (top.size() == 1 && source.substr(0, 3) == "(?:") {
    const std::size_t close = plain_group_end(source);
    if (close == std::string_view::npos) return {};
    const std::string_view rest = source.substr(close + 1);
    std::string after;
    if (!rest.empty()) {
      const auto text = whole_literal(rest);
      if (!text) return {};
      after = *text;
    }
    for (std::string_view branch : branches(source.substr(3, close - 3))) {
      auto text = whole_literal(branch);
      if (!text) return {};
      out.push_back(std::move(*text) + after);
    }
    return out;
  }
  for (std::string_view branch : top) {
    auto text = whole_literal(branch);
    if (!text) return {};
    out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> leading_group_sources(std::string_view source) {
  if (branches(source).size() != 1) return {};
  const std::size_t close = plain_group_end(source);
  if (close == std::string_view::npos) return {};
  const std::string_view rest = source.substr(close + 1);
  std::vector<std::string> out;
  for (std::string_view branch : branches(source.substr(3, close - 3))) {
    if (!whole_literal(branch)) return {};
    out.push_back(std::string(branch) + std::string(rest));
  }
  return out;
}

namespace {

// Whether `branch` reads a literal, ".*" or ".*?", and then a rest whose matching does not look
// back; if so, the literal and the rest after the star (its "?" included).
bool dot_star_branch(std::string_view branch, std::string& head, std::string_view& rest) {
  std::size_t consumed = 0;
  head = literal_prefix(branch, &consumed);
  if (head.empty() || branch.substr(consumed, 2) != ".*") return false;
  rest = branch.substr(consumed + 2);
  std::string_view after = rest;
  if (!after.empty() && after.front() == '?') after.remove_prefix(1);
  // Look-behinds, word boundaries and \G look back; a quantifier on the dot's star would change it.
  if (after.empty() || after.front() == '+' || after.front() == '{') return false;
  if (after.find("(?<") != std::string_view::npos || after.find("\\b") != std::string_view::npos ||
      after.find("\\B") != std::string_view::npos || after.find("\\G") != std::string_view::npos)
    return false;
  return true;
}

}  // namespace

std::vector<std::string> dot_star_literals(std::string_view source) {
  std::vector<std::string> out;
  std::string head;
  std::string_view rest;
  for (std::string_view branch : branches(source))
    if (dot_star_branch(branch, head, rest)) out.push_back(head);
  return out;
}

std::vector<std::string> dot_star_tails(std::string_view source) {
  std::vector<std::string> out;
  std::string head;
  std::string_view rest;
  for (std::string_view branch : branches(source)) {
    if (!dot_star_branch(branch, head, rest)) continue;
    // A lazy star ends with the first R instead.
    const auto tail = rest.front() == '?' ? std::nullopt : whole_literal(rest);
    out.push_back(tail && tail->find('\n') == std::string::npos ? *tail : std::string());
  }
  return out;
}

std::string line_first_literal(std::string_view source) {
  std::string found, head;
  std::string_view rest;
  std::vector<std::string> texts;
  for (std::string_view branch : branches(source)) {
    if (dot_star_branch(branch, head, rest)) {
      const auto tail = rest.front() == '?' ? std::nullopt : whole_literal(rest);
      if (!found.empty() || !tail || tail->find('\n') != std::string::npos || head.find('\n') != std::string::npos) return {};
      found = head;
      continue;
    }
    auto text = whole_literal(branch);
    if (!text) return {};
    texts.push_back(std::move(*text));
  }
  if (found.empty()) return {};
  for (const std::string& t : texts)
    if (t.compare(0, found.size(), found) == 0 || found.compare(0, t.size(), t) == 0) return {};
  texts.push_back(found);
  if (may_begin_inside(texts)) return {};
  return found;
}

std::vector<std::string> leading_literals(std::string_view source) {
  std::vector<std::string> out;
  for (std::string_view branch : branches(source)) {
    if (branch.substr(0, 3) == "(?:") {
      // A leading group of plain branches, not repeated: each of its branches is a start.
      std::size_t close = std::string_view::npos;
      int depth = 0;
      for (std::size_t i = 0; i < branch.size(); ++i) {
        if (branch[i] == '\\') {
          ++i;
        } else if (branch[i] == '[') {
          return {};
        } else if (branch[i] == '(') {
          ++depth;
        } else if (branch[i] == ')' && --depth == 0) {
          close = i;
          break;
        }
      }
      if (close == std::string_view::npos) return {};
      const char after = close + 1 < branch.size() ? branch[close + 1] : '\0';
      if (after == '*' || after == '?' || after == '{' || after == '+') return {};
      for (std::string_view inner : branches(branch.substr(3, close - 3))) {
        std::string text = literal_prefix(inner);
        if (text.empty()) return {};
        out.push_back(std::move(text));
      }
      continue;
    }
    std::string text = literal_prefix(branch);
    if (text.empty()) return {};
    out.push_back(std::move(text));
  }
  return out;
}

namespace {

// How many bytes the character that begins with `lead` has, the text being well-formed.
std::size_t utf8_length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

}  // namespace

bool FixedPattern::takes(const Element& e, unsigned char c) const {
  if (e.space && ascii_space(c)) return true;
  if (e.digits && c >= '0' && c <= '9') return true;
  return c < 0x80 && ((e.set[c >> 6] >> (c & 63)) & 1);
}

bool FixedPattern::takes_wide(const Element& e, const char* c, std::size_t length) {
  // Most characters share no first byte with a listed one (the whole Cyrillic block, with a dash
  // listed): no comparison then.
  const auto lead = static_cast<unsigned char>(*c);
  if (!((e.wide_leads[(lead - 0x80) >> 6] >> (lead & 63)) & 1u)) return e.negated;
  bool listed = false;
  for (const std::string& w : e.wide) listed = listed || (w.size() == length && std::memcmp(w.data(), c, length) == 0);
  return listed != e.negated;
}

std::optional<FixedPattern> FixedPattern::compile(std::string_view source) {
  const auto element = [](Kind kind) {
    Element e;
    e.kind = kind;
    return e;
  };
  FixedPattern out;
  auto& el = out.elements_;
  std::size_t groups = 0, depth = 0;
  const auto literal = [&](std::string_view bytes) {
    if (el.empty() || el.back().kind != Kind::Literal) el.push_back(element(Kind::Literal));
    el.back().literal += bytes;
  };
  for (std::size_t i = 0; i < source.size();) {
    const char c = source[i];
    Element cls = element(Kind::Class);
    bool is_class = false;
    if (c == '\\') {
      if (i + 1 >= source.size()) return std::nullopt;
      const char e = source[i + 1];
      i += 2;
      if (e == 's') {
        cls.space = is_class = true;
      } else if (e == 'd') {
        cls.digits = is_class = true;
      } else if ((e >= '0' && e <= '9') || (e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z')) {
        return std::nullopt;
      } else {
        literal(std::string_view(&source[i - 1], 1));
        if (i < source.size() && std::string_view("*+?{").find(source[i]) != std::string_view::npos) return std::nullopt;
        continue;
      }
    } else if (c == '[') {
      ++i;
      const auto add = [&](unsigned char b) { cls.set[b >> 6] |= std::uint64_t{1} << (b & 63); };
      if (i < source.size() && source[i] == '^') cls.negated = true, ++i;
      // A "]" right after the bracket is a member, which the engine alone is trusted with.
      if (i < source.size() && source[i] == ']') return std::nullopt;
      for (; i < source.size() && source[i] != ']'; ++i) {
        const auto b = static_cast<unsigned char>(source[i]);
        if (b == '\\') {
          if (i + 1 >= source.size()) return std::nullopt;
          const char e = source[++i];
          if (e == 'd') cls.digits = true;
          else if (e == 'r') add('\r');
          else if (e == 'n') add('\n');
          else if (e == 't') add('\t');
          else if (is_alnum(e) || static_cast<unsigned char>(e) >= 0x80) return std::nullopt;
          else add(static_cast<unsigned char>(e));
        } else if (b >= 0x80) {
          const std::size_t n = utf8_length(b);
          if (n < 2 || n > source.size() - i) return std::nullopt;
          cls.wide.emplace_back(source.substr(i, n));
          cls.wide_leads[(b - 0x80) >> 6] |= std::uint64_t{1} << (b & 63);
          i += n - 1;
        } else if (b < 0x20 || b == 0x7F || b == '[' || b == '-' || b == '^') {
          return std::nullopt;  // ranges, POSIX classes and what a reader could take for them
        } else {
          add(b);
        }
      }
      if (i >= source.size()) return std::nullopt;
      ++i;
      if (cls.negated) {
        // What \d adds beyond ASCII only the engine's tables know, and so what leaving it out does.
        if (cls.digits) return std::nullopt;
        cls.set[0] = ~cls.set[0];
        cls.set[1] = ~cls.set[1];
      }
      for (unsigned b = 0; b < 256; ++b) {
        const auto lead = static_cast<unsigned char>(b);
        if (b < 0x80) cls.steps[b] = out.takes(cls, lead) ? 1 : 0;
        else if ((cls.wide_leads[(b - 0x80) >> 6] >> (b & 63)) & 1u) cls.steps[b] = kCompare;
        else cls.steps[b] = cls.negated ? static_cast<std::uint8_t>(utf8_length(lead)) : 0;
      }
      is_class = true;
    } else if (c == '(') {
      if (i + 1 < source.size() && source[i + 1] == '?') return std::nullopt;
      if (++groups > 2) return std::nullopt;
      ++depth;
      el.push_back(element(Kind::Open));
      el.back().group = groups;
      ++i;
      continue;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      --depth;
      // Groups close in the order they opened: none of these patterns nests them.
      std::size_t open = 0;
      for (const auto& e : el)
        if (e.kind == Kind::Open) open = e.group;
      el.push_back(element(Kind::Close));
      el.back().group = open;
      ++i;
      continue;
    } else if (std::string_view(".*+?{}|^$").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      std::size_t n = 1;
      while (i + n < source.size() && (static_cast<unsigned char>(source[i + n]) & 0xC0) == 0x80) ++n;
      literal(source.substr(i, n));
      i += n;
      if (i < source.size() && std::string_view("*+?{").find(source[i]) != std::string_view::npos) return std::nullopt;
      continue;
    }
    if (is_class) {
      if (i < source.size() && source[i] == '*') cls.min = 0, cls.max = SIZE_MAX, ++i;
      else if (i < source.size() && source[i] == '+') cls.max = SIZE_MAX, ++i;
      if (i < source.size() && std::string_view("*+?{").find(source[i]) != std::string_view::npos) return std::nullopt;
      el.push_back(cls);
    }
  }
  if (depth != 0) return std::nullopt;
  if (el.empty() || el.front().kind != Kind::Literal) return std::nullopt;
  // Taking all a repeat can is right only when nothing that may come next could begin with what
  // it takes; a group bracket between them changes nothing.
  const auto reaches_beyond_ascii = [](const Element& e) { return e.space || e.digits || e.negated || !e.wide.empty(); };
  for (std::size_t k = 0; k < el.size(); ++k) {
    const Element& e = el[k];
    if (e.kind != Kind::Class || e.min == e.max) continue;
    for (std::size_t j = k + 1; j < el.size(); ++j) {
      const Element& f = el[j];
      if (f.kind == Kind::Open || f.kind == Kind::Close) continue;
      if (f.kind == Kind::Literal) {
        const auto b = static_cast<unsigned char>(f.literal[0]);
        if (b < 0x80 ? out.takes(e, b)
                     : ((e.space || e.digits) && b != 0xD0 && b != 0xD1) ||
                           takes_wide(e, f.literal.data(), std::min(utf8_length(b), f.literal.size())))
          return std::nullopt;
        break;
      }
      // Two classes: disjoint over ASCII, and beyond it at most one of them reaches.
      bool shared = reaches_beyond_ascii(e) && reaches_beyond_ascii(f);
      for (unsigned b = 0; b < 0x80 && !shared; ++b)
        shared = out.takes(e, static_cast<unsigned char>(b)) && out.takes(f, static_cast<unsigned char>(b));
      if (shared) {
        // Else only white space before a class of listed characters that ends the pattern and
        // takes all it can, where match_at answers only when the engine's first try is its answer.
        bool run = e.space && !e.digits && e.set == std::array<std::uint64_t, 2>{} && e.max == SIZE_MAX;
        for (std::size_t between = k + 1; between < j && run; ++between) run = el[between].kind != Kind::Class;
        bool ends = !f.space && !f.digits && f.max == SIZE_MAX && out.run_ == 0;
        for (std::size_t after = j + 1; after < el.size() && ends; ++after) ends = el[after].kind == Kind::Close;
        if (!run || !ends) return std::nullopt;
        out.run_ = k;
        out.run_end_ = j;
        break;
      }
      if (f.min > 0) break;
    }
  }
  std::size_t next = 1;
  if (next < el.size() && el[next].kind == Kind::Class && el[next].space && !el[next].digits && el[next].set == std::array<std::uint64_t, 2>{} &&
      el[next].max == SIZE_MAX && el[next].min <= 1) {
    out.quick_space_ = true;
    out.quick_min_ = el[next].min;
    ++next;
  }
  if (next < el.size() && el[next].kind == Kind::Literal) {
    out.quick_ = true;
    std::size_t after = next + 1;
    while (after < el.size() && (el[after].kind == Kind::Open || el[after].kind == Kind::Close)) ++after;
    const bool class_after = after < el.size() && el[after].kind == Kind::Class && el[after].min > 0;
    const std::string& second = el[next].literal;
    out.quick_first_ = el[0].literal.size();
    out.quick_size_ = second.size();
    for (std::size_t k = 0; k < second.size() && k < 8 * out.quick_bytes_.size(); ++k) {
      out.quick_bytes_[k / 8] |= std::uint64_t{static_cast<unsigned char>(second[k])} << (8 * (k % 8));
      out.quick_masks_[k / 8] |= std::uint64_t{0xFF} << (8 * (k % 8));
      out.quick_words_ = k / 8 + 1;
    }
    if (class_after) {
      out.quick_class_ = true;
      for (unsigned b = 0; b < 0x80; ++b)
        if (out.takes(el[after], static_cast<unsigned char>(b))) out.quick_class_set_[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
  }
  return out;
}

std::optional<FixedBranches> FixedBranches::compile(std::string_view source) {
  FixedBranches out;
  out.literals_ = leading_literals(source);
  const std::vector<std::string> sources = leading_group_sources(source);
  // Bits of an unsigned name the literals that stand at a place.
  if (sources.empty() || sources.size() != out.literals_.size() || sources.size() > 32) return std::nullopt;
  for (std::size_t j = 0; j < sources.size(); ++j) {
    auto branch = FixedPattern::compile(sources[j]);
    if (!branch || branch->proven_by(out.literals_[j]) != out.literals_[j].size()) return std::nullopt;
    out.branches_.push_back(std::move(*branch));
  }
  return out;
}

bool may_begin_inside(const std::vector<std::string>& texts) {
  for (const std::string& a : texts)
    for (const std::string& b : texts)
      for (std::size_t k = 1; k < a.size(); ++k) {
        const std::size_t common = std::min(b.size(), a.size() - k);
        if (a.compare(k, common, b, 0, common) == 0) return true;
      }
  return false;
}

bool FixedPattern::may_hold_inside(unsigned char c) const {
  if (c >= 0x80) return true;
  for (std::size_t k = 0; k < elements_.size(); ++k) {
    const Element& e = elements_[k];
    if (e.kind == Kind::Literal && e.literal.find(static_cast<char>(c), k == 0 ? 1 : 0) != std::string::npos) return true;
    // What the engine's tables add to a class lies beyond ASCII.
    if (e.kind == Kind::Class && takes(e, c)) return true;
  }
  return false;
}

bool FixedPattern::crosses_lines_in_one_run() const {
  if (elements_.empty() || elements_[0].kind != Kind::Literal) return false;
  const auto first = static_cast<unsigned char>(elements_[0].literal[0]);
  if (first >= 0x80 ? first != 0xD0 && first != 0xD1 : ascii_space(first)) return false;
  std::size_t runs = 0;
  for (const Element& e : elements_) {
    if (e.kind == Kind::Literal && e.literal.find('\n') != std::string::npos) return false;
    if (e.kind != Kind::Class || !takes(e, '\n')) continue;
    // A run that takes anything but white space could stand across a line feed and what ends it.
    if (!e.space || e.digits || e.negated || !e.wide.empty()) return false;
    for (unsigned c = 0; c < 0x80; ++c)
      if (((e.set[c >> 6] >> (c & 63)) & 1u) && !ascii_space(static_cast<unsigned char>(c))) return false;
    ++runs;
  }
  return runs <= 1;
}

std::optional<FixedPattern::Anchor> FixedPattern::anchor() const {
  if (!quick_ || !quick_space_ || elements_.size() < 3) return std::nullopt;
  const std::string& first = elements_[0].literal;
  const std::string& second = elements_[2].literal;
  const auto last = static_cast<unsigned char>(first.back());
  if (last >= 0x80 || ascii_space(last) || second.size() <= first.size()) return std::nullopt;
  Anchor a;
  a.first = first;
  a.literal = second;
  a.then = quick_class_;
  a.then_set = quick_class_set_;
  return a;
}

int FixedPattern::start_before(const Anchor& anchor, std::string_view text, std::size_t at, std::size_t& start) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t b = at;
  while (b > 0 && ascii_space(s[b - 1])) --b;
  if (b >= anchor.first.size() && same_bytes(text.data() + b - anchor.first.size(), anchor.first.data(), anchor.first.size())) {
    start = b - anchor.first.size();
    return 1;
  }
  if (b == 0 || s[b - 1] < 0x80) return 0;
  // The character before the run, found from its last byte: a Cyrillic letter is no white space.
  std::size_t lead = b - 1;
  for (int k = 0; k < 3 && lead > 0 && (s[lead] & 0xC0) == 0x80; ++k) --lead;
  if (b - lead == 2 && (s[lead] == 0xD0 || s[lead] == 0xD1)) return 0;
  return -1;
}

std::size_t FixedPattern::proven_by(std::string_view literal) const {
  const std::string& first = elements_.front().literal;
  return literal.size() <= first.size() && first.compare(0, literal.size(), literal) == 0 ? literal.size() : 0;
}

FixedPattern::Result FixedPattern::match_at(std::string_view text, std::size_t at, Match& out, std::size_t proven) const {
  // Most calls fail a few bytes in: nothing is written to `out` before the end, and the groups are
  // kept as offsets until then.
  const char* const s = text.data();
  const std::size_t n = text.size();
  const std::string& first = elements_.front().literal;
  if (first.size() > n - at || !same_bytes(s + at + proven, first.data() + proven, first.size() - proven))
    return Result::NoMatch;
  if (fails_at_once(text, at)) return Result::NoMatch;
  std::size_t pos = at + first.size();
  std::array<std::size_t, 3> open{}, close{};
  unsigned set = 0;
  std::size_t spare = 0;  // of the run of white space before the last class, beyond its least
  for (std::size_t k = 1; k < elements_.size(); ++k) {
    const Element& e = elements_[k];
    switch (e.kind) {
      case Kind::Literal:
        if (e.literal.size() > n - pos || !same_bytes(s + pos, e.literal.data(), e.literal.size())) return Result::NoMatch;
        pos += e.literal.size();
        break;
      case Kind::Open:
        open[e.group] = pos;
        break;
      case Kind::Close:
        close[e.group] = pos;
        set |= 1u << e.group;
        break;
      case Kind::Class: {
        std::size_t taken = 0;
        if (!e.space && !e.digits) {
          // A class of listed characters, often run over a whole captured text: one look at the
          // first byte of most characters, a comparison only where a listed one begins alike.
          const std::size_t max = e.max;
          while (taken < max && pos < n) {
            std::size_t step = e.steps[static_cast<unsigned char>(s[pos])];
            if (step == kCompare) {
              step = std::min(utf8_length(static_cast<unsigned char>(s[pos])), n - pos);
              if (!takes_wide(e, s + pos, step)) break;
            }
            if (step == 0) break;
            pos += step;
            ++taken;
          }
          // Only a text cut inside a character, which the caller never gives.
          if (pos > n) return Result::Unknown;
        } else {
          while (taken < e.max && pos < n) {
            const auto c = static_cast<unsigned char>(s[pos]);
            if (c >= 0x80) {
              // The Cyrillic block holds neither digits nor white space; anything else beyond
              // ASCII is for the engine's tables to judge when the class could hold it.
              if (c != 0xD0 && c != 0xD1) return Result::Unknown;
              const std::size_t length = std::min(utf8_length(c), n - pos);
              if (!takes_wide(e, s + pos, length)) break;
              ++taken;
              pos += length;
              continue;
            }
            if (!takes(e, c)) break;
            ++taken;
            ++pos;
          }
        }
        // The engine would go on to give back white space the class may take.
        if (taken < e.min) return k == run_end_ && spare > 0 ? Result::Unknown : Result::NoMatch;
        if (k == run_) spare = taken - e.min;
        break;
      }
    }
  }
  out = Match{};
  out.start = at;
  out.end = pos;
  out.groups[0] = text.substr(at, pos - at);
  for (std::size_t g = 1; g < out.groups.size(); ++g)
    if (set >> g & 1u) out.groups[g] = text.substr(open[g], close[g] - open[g]);
  return Result::Match;
}

}  // namespace velmora::overlay
