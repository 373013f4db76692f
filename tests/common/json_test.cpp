#include "common/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
