#include "common/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <iostream>
#include <thread>

#include "support/outside_json.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace velmora {
namespace {

TEST(JsonDepth, CountsLevelsOutsideStringsOnly) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"1", 0},
      {"\"[[[\"", 0},
      {"[]", 1},
      {"{}", 1},
      {"[[], [[]]]", 3},
      {R"({"a": [{"b": {}}]})", 4},
      {R"(["[[", "\\", "\"[", {}])", 2},  // escapes, and an escaped backslash before a quote
      {"]]]]", 0},                          // stray closers never go below zero
      {"[[[", 3},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_depth(text), depth) << text;
}

TEST(ParseJson, EveryLimitIsExactAtItsEdgeAndDeepNestingIsRefused) {
  const std::pair<const char*, JsonLimits> readers[] = {
      {"page message", json_limits::kPageMessage},       {"auth.json", json_limits::kAuthFile},
      {"calibration status", json_limits::kCalibrationStatus}, {"mode settings", json_limits::kModeSettings},
      {"installed.json", json_limits::kInstalledFile},   {"service reply", json_limits::kServiceReply},
      {"update manifest", json_limits::kUpdateManifest}, {"small", JsonLimits{.max_bytes = 64, .max_depth = 3}},
  };
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  for (const auto& [reader, limits] : readers) {
    // Each reader's own tests meet its limits again; here each distinct pair is enough.
    if (std::find(seen.begin(), seen.end(), std::pair{limits.max_bytes, limits.max_depth}) != seen.end()) continue;
    seen.emplace_back(limits.max_bytes, limits.max_depth);
    for (const auto& c : test::outside_json_cases(limits)) {
      const auto parsed = parse_json(c.text, limits);
      EXPECT_EQ(parsed.has_value(), c.accepted) << reader << ": " << c.name;
      if (parsed) {
        EXPECT_TRUE(parsed->contains("k")) << reader << ": " << c.name;
      }
    }
  }
}

// The parser alone would stop at a NUL byte and take what came before it for the whole text.
TEST(ParseJson, ANulByteAnywhereIsNotJson) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"[]\0"s, "[]"}, {"[]\0[[[[garbage"s, "[]"}, {"{\"a\": 1}\0{"s, "{\"a\": 1}"}, {"1\0"s, "1"},
      {"[\"a\0b\"]"s, "[\"ab\"]"}, {"\0[]"s, "[]"},
  };
  for (const auto& [with_nul, without] : cases) {
    EXPECT_FALSE(parse_json(with_nul).has_value()) << dump_json(with_nul);
    EXPECT_TRUE(parse_json(without).has_value()) << without;
  }
}

// --- The reader builds what the library's own reader builds, also where a name comes twice.

// The library's reader, as the reference.
std::optional<Json> library_parse(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

void expect_as_library(const std::string& text) {
  const auto ours = parse_json(text);
  const auto theirs = library_parse(text);
  ASSERT_EQ(ours.has_value(), theirs.has_value()) << text;
  if (!ours) return;
  // Equality of ordered values compares the members in order; the dump shows where they differ.
  EXPECT_EQ(*ours, *theirs) << text;
  EXPECT_EQ(ours->dump(), theirs->dump()) << text;
}

// An object of n members named k0, k1, ..., with the names of `again` given once more at the end,
// each with a value of its own.
std::string object_with_repeats(int n, const std::vector<int>& again) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) text += (i ? ", " : "") + ("\"k" + std::to_string(i) + "\": " + std::to_string(i));
  for (std::size_t j = 0; j < again.size(); ++j)
    text += (n || j ? ", " : "") + ("\"k" + std::to_string(again[j]) + "\": \"again " + std::to_string(j) + "\"");
  return text + "}";
}

TEST(ParseJson, BuildsWhatTheLibrarysReaderBuilds) {
  const std::string cases[] = {
      "null", "true", "-0", "18446744073709551615", "-9223372036854775808", "1e308", "1e309", "\"\\u00e9\\ud83d\\ude00\"",
      "[]", "{}", "[[], {}, [{}]]", R"({"a": 1, "a": 2})", R"({"a": 1, "b": 2, "a": {"c": 3}})",
      R"({"a": {"x": 1}, "a": [1, 2]})", R"([{"a": 1, "a": 2}, {"a": 3}])", R"({"": 1, "": 2})",
      // Names that are equal only up to a NUL escape, or in another normalisation, stay apart.
      R"({"a\u0000": 1, "a": 2, "\u00e9": 3, "e\u0301": 4})",
      // Not JSON: the reader refuses them as the library does.
      R"({"a": 1,})", "[1, 2", R"({"a" 1})", "{} {}", "[1] x", R"({"a": 1, "a": })", "01", "\"\xff\"", "",
      R"({"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9, "k10": 10,
          "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15, "k16": 16, "k0": "x", )",
  };
  for (const auto& text : cases) expect_as_library(text);
}

// Below, at and well past the number of members from which names are looked up by their hash: a
// name given again keeps its first place and takes the last value, whichever member it repeats.
TEST(ParseJson, ANameGivenAgainKeepsItsPlaceAndTakesTheLastValueInObjectsOfEverySize) {
  for (const int n : {0, 1, 2, 15, 16, 17, 40, 1000}) {
    const std::vector<std::vector<int>> repeats = {
        {}, {0}, {n - 1}, {n / 2, 0, n / 2}, {n - 1, n - 1, n - 1}, {n + 5, n + 5}, {0, n + 1, n - 1, n + 1}};
    for (auto again : repeats) {
      std::erase_if(again, [](int k) { return k < 0; });
      const std::string text = object_with_repeats(n, again);
      SCOPED_TRACE("n = " + std::to_string(n) + ", again: " + std::to_string(again.size()));
      expect_as_library(text);
      const auto parsed = parse_json(text);
      ASSERT_TRUE(parsed);
      if (!again.empty() && again.back() < n) {
        const std::string name = "k" + std::to_string(again.back());
        EXPECT_EQ((*parsed)[name], "again " + std::to_string(again.size() - 1));
        EXPECT_EQ(parsed->begin().key(), "k0");
      }
    }
  }
}

// Every open object has its own names: a large object inside a large object, inside an array, and
// the same names at different levels.
TEST(ParseJson, NestedLargeObjectsKeepTheirNamesApart) {
  const std::string inner = object_with_repeats(30, {3, 29});
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\": " + inner + ", ";
  text += "\"k3\": [" + inner + ", " + inner + ", {\"k3\": " + inner + ", \"k3\": 1}], \"k40\": " + inner + "}";
  expect_as_library(text);
  expect_as_library("[" + text + ", " + text + "]");
}

// Random texts from a small pool of names, so that names repeat at every level; some are cut short or
// spoiled, so that the refusals are compared too.
TEST(ParseJson, RandomTextsParseAsTheLibraryParsesThem) {
  std::mt19937 gen(20261216);
  const auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int kind = depth > 2 ? pick(4) : pick(6);
    switch (kind) {
      case 0: return std::to_string(static_cast<int>(gen() % 2000) - 1000);
      case 1: return pick(2) ? "true" : "null";
      case 2: return "\"s" + std::to_string(pick(50)) + "\"";
      case 3: return "1.5e" + std::to_string(pick(20));
      case 4: {
        std::string out = "[";
        for (int i = 0, n = pick(depth == 0 ? 8 : 4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        const int names = 1 + pick(40);
        for (int i = 0, n = pick(depth == 0 ? 60 : 24); i < n; ++i)
          out += (i ? ", \"n" : "\"n") + std::to_string(pick(names)) + "\": " + value(depth + 1);
        return out + "}";
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::string text = value(0);
    if (round % 5 == 4 && text.size() > 2) {
      // A spoiled text: cut somewhere, or a character put in at random.
      if (pick(2))
        text.resize(static_cast<std::size_t>(pick(static_cast<int>(text.size()))));
      else
        text.insert(static_cast<std::size_t>(pick(static_cast<int>(text.size()))), 1, ",:{}[]\"x"[pick(8)]);
    }
    expect_as_library(text);
    if (HasFatalFailure() || HasFailure()) break;
  }
}

// --- How much stack a value at the depth limit costs, against the stack each thread really has.

constexpr unsigned char kPaint = 0xA5;
constexpr std::size_t kPainted = 768 * 1024;  // below the smallest stack, less what the test itself uses

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_NO_ASAN __attribute__((no_sanitize_address))
#else
#define VELMORA_NO_ASAN
#endif

// Fills the stack below the caller with a pattern, one byte after another downward, so that on
// Windows each guard page is met in order and the stack grows as it does for any call.
VELMORA_NO_ASAN __attribute__((noinline)) void paint_below(unsigned char* top) {
  volatile unsigned char* p = top;
  for (std::size_t i = 1; i <= kPainted; ++i) p[-static_cast<std::ptrdiff_t>(i)] = kPaint;
}

VELMORA_NO_ASAN __attribute__((noinline)) std::size_t used_below(unsigned char* top) {
  volatile unsigned char* p = top - kPainted;
  std::size_t i = 0;
  while (i < kPainted && p[i] == kPaint) ++i;
  return kPainted - i;
}

// Everything recursive the launcher does to a value it read: parse, copy, compare, dump, destroy.
__attribute__((noinline)) bool work_at_the_limit(const std::string& text) {
  const auto parsed = parse_json(text, json_limits::kPageMessage);
  if (!parsed) return false;
  const Json copy = *parsed;
  const bool same = copy == *parsed;
  const std::string ours = dump_json(copy);
  const std::string theirs = parsed->dump();
  return same && ours.size() == text.size() && !theirs.empty() && !text_form(copy).empty();
}

// Stack bytes the work reached below the measuring frame, at most. The painting starts a little
// below this frame, clear of the painter's own frame, and that gap is counted as used.
__attribute__((noinline)) std::size_t measure(const std::string& text, bool& worked) {
  constexpr std::size_t kGap = 4096;
  unsigned char* top = static_cast<unsigned char*>(__builtin_frame_address(0)) - kGap;
  paint_below(top);
  worked = work_at_the_limit(text);
  return used_below(top) + kGap;
}

std::size_t this_thread_stack() {
#ifdef _WIN32
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
#else
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
#endif
}

TEST(ParseJson, ValueAtTheDepthLimitFitsEveryThreadsStackManyTimesOver) {
  const std::string text = "[" + std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']') + "]";
  ASSERT_EQ(json_depth(text), kJsonMaxDepth);
  struct Figures {
    std::size_t stack = 0, used = 0;
    bool worked = false;
  };
  Figures main_thread, worker;
  main_thread.stack = this_thread_stack();
  main_thread.used = measure(text, main_thread.worked);
  // Every other thread of the launcher is a std::thread made without a size of its own.
  std::thread([&] {
    worker.stack = this_thread_stack();
    worker.used = measure(text, worker.worked);
  }).join();
  for (const auto& [name, f] : {std::pair{"main (UI) thread", main_thread}, std::pair{"std::thread", worker}}) {
    std::cout << name << ": stack " << f.stack / 1024 << " KiB, a value of depth " << kJsonMaxDepth << " used "
              << f.used / 1024.0 << " KiB\n";
    EXPECT_TRUE(f.worked) << name;
    EXPECT_GT(f.used, 4096u) << name << ": the measurement saw nothing";
    EXPECT_LT(f.used, kPainted) << name << ": the work reached past what was measured";
    EXPECT_GE(f.stack, 1024u * 1024) << name;
    // Well inside: eight such values could be on one stack at once.
    EXPECT_LT(f.used * 8, f.stack) << name;
  }
}

}  // namespace
}  // namespace velmora
