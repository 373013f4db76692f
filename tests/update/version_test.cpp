/*
 * Tests that _parse_version reads dotted integers from strings or JSON numbers and maps any other
 * input to {0}, and that is_newer accepts only a strictly greater version than the built VERSION.
 */
#include <gtest/gtest.h>

#include "runtime/layout.h"
#include "update/version.h"

namespace velmora::update {
namespace {

struct ParseCase {
  Json input;
  Version expected;
};

TEST(ParseVersion, ReadsDottedIntegersAndTurnsAnythingElseIntoZero) {
  // Spaces around parts and a leading '+' are accepted, but letters, empty parts, a trailing dot
  // or an overflowing part give {0}.
  const ParseCase cases[] = {
      {"1.5.14", {1, 5, 14}},
      {" 1.5.14.0\t", {1, 5, 14, 0}},
      {"1. 6 .+2", {1, 6, 2}},
      {"-1.2", {-1, 2}},
      {"007", {7}},
      {"2", {2}},
      {Json(2), {2}},
      {Json(1.5), {1, 5}},
      {"1.5.x", {0}},
      {"v1.6", {0}},
      {"1.6-beta", {0}},
      {"1..6", {0}},
      {"1.6.", {0}},
      {"", {0}},
      {"1.+", {0}},
      {"1.99999999999999999999", {0}},
      {Json::array({1, 6}), {0}},
      {Json(true), {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_version(c.input), c.expected) << dump_json(c.input);
}

TEST(ParseVersion, OnlyAGreaterVersionIsNewer) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"1.5.14", false},   {"1.5.13", false},  {"1.5.14.0", true}, {"1.5.15", true}, {"1.6", true},
      {"2", true},         {"1.5", false},     {"1.5.x", false},   {"v1.6", false},  {"1.6-beta", false},
      {"99.0-rc1", false}, {" 1.5.14 ", false}, {"1.05.014", false},
  };
  const Version current = _parse_version(std::string(VERSION));
  for (const auto& c : cases) EXPECT_EQ(is_newer(_parse_version(c.candidate), current), c.newer) << c.candidate;
}

}  // namespace
}  // namespace velmora::update
