/*
 * Checks the bridge's operation table and its call-by-name dispatch against a development layout
 * in a temporary folder. dispatch takes an operation name and a JSON array of arguments, calls the
 * Api, and returns a reply with ok, error and result.
 */
#include <gtest/gtest.h>

#include "app/bridge.h"
#include "support/support.h"

namespace velmora {
namespace {

TEST(SessionBridge, OperationsStandWhereTheBridgeObjectDeclaresThem) {
  const auto names = bridge_operations();
  // Only the first five names are pinned, so names added later do not break this test. The size
  // check comes first so that begin() + 5 stays in range.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"get_hwid", "app_version", "write_auth", "read_auth", "clear_auth"}));
}

TEST(SessionBridge, CallsByNameWithDefaultsAndRefusals) {
  test::TempDir dir("bridge");
  Api api(test::make_layout(dir.path(), LayoutKind::Development));
  struct Call {
    const char* op;
    Json args;
    Json expected;
  };
  const Json hwid = api.get_hwid();
  // The calls run in order against one Api and share its auth file, so each expectation depends on
  // the calls before it. The first read finds no file and gives an empty object, and the second
  // clear_auth still succeeds with no file left.
  const Call calls[] = {
      {"read_auth", Json::array(), Json::object()},
      {"write_auth", Json::array({"acc"}), Json{{"ok", true}}},  // session token defaults to null
      {"read_auth", Json::array(), Json{{"token", "acc"}, {"session_token", nullptr}, {"hwid", hwid}}},
      {"write_auth", Json::array({"acc", "sess"}), Json{{"ok", true}}},
      {"read_auth", Json::array({1}), Json::object()},           // a reader given too much: its empty value
      {"get_hwid", Json::array(), hwid},
      {"clear_auth", Json::array(), Json{{"ok", true}}},
      {"read_auth", Json::array(), Json::object()},
      {"clear_auth", Json::array(), Json{{"ok", true}}},
  };
  for (const auto& c : calls) {
    // reply.ok reports that the dispatch itself went through. A reader given a surplus argument
    // still comes back with ok true and its empty value.
    const BridgeReply reply = dispatch(api, c.op, c.args);
    ASSERT_TRUE(reply.ok) << c.op << ": " << reply.error;
    EXPECT_EQ(reply.result, c.expected) << c.op << " " << c.args.dump();
  }
  // Three arguments are more than write_auth takes. The result's own ok member is false, while
  // reply.ok is not checked here.
  const BridgeReply excess = dispatch(api, "write_auth", Json::array({"a", "b", "c"}));
  EXPECT_EQ(excess.result["ok"], false);
}

}  // namespace
}  // namespace velmora
