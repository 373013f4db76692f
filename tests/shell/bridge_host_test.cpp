// The engine-independent half of the page bridge: message shape, replies, the worker pool.
#include "shell/bridge_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>

#include "support/outside_json.h"
#include "support/support.h"

namespace velmora::shell {
namespace {

TEST(PageMessage, ShapesAreTold) {
  // kind is the variant index expected from parse_page_message, in the order PageCall,
  // ShellRequest, BadMessage. op doubles as the shell request's name.
  struct Case {
    std::string text;
    int kind;  // 0 call, 1 shell request, 2 bad
    Json id;
    std::string op;
    Json args;
  };
  // A missing or null args becomes an empty array, while an object args passes through unchecked.
  // A call without an id keeps a null id. A bad message still carries the id it had, if any.
  const std::vector<Case> cases{
      {R"({"id": 7, "op": "running", "args": []})", 0, 7, "running", Json::array()},
      {R"({"id": 8, "op": "read_log", "args": ["rock", 10]})", 0, 8, "read_log", Json::array({"rock", 10})},
      {R"({"id": 9, "op": "running"})", 0, 9, "running", Json::array()},
      {R"({"id": 10, "op": "running", "args": null})", 0, 10, "running", Json::array()},
      {R"({"id": "a", "op": "x", "args": {"k": 1}})", 0, "a", "x", Json{{"k", 1}}},  // refused later by dispatch
      {R"({"shell": "drag"})", 1, nullptr, "drag", nullptr},
      {R"({"id": 11, "args": []})", 2, 11, "", nullptr},
      {R"({"id": 12, "op": 5})", 2, 12, "", nullptr},
      {R"({"op": "running"})", 0, nullptr, "running", Json::array()},
      {R"([1, 2])", 2, nullptr, "", nullptr},
      {"not json", 2, nullptr, "", nullptr},
      {R"({"shell": 3})", 2, nullptr, "", nullptr},
  };
  for (const auto& c : cases) {
    const PageMessage m = parse_page_message(c.text);
    // Comparing index() ties this test to the order of the variant's alternatives.
    ASSERT_EQ(static_cast<int>(m.index()), c.kind) << c.text;
    if (const auto* call = std::get_if<PageCall>(&m)) {
      EXPECT_EQ(call->id, c.id) << c.text;
      EXPECT_EQ(call->op, c.op) << c.text;
      EXPECT_EQ(call->args, c.args) << c.text;
    } else if (const auto* shell = std::get_if<ShellRequest>(&m)) {
      EXPECT_EQ(shell->name, c.op);
    } else {
      const auto& bad = std::get<BadMessage>(m);
      EXPECT_EQ(bad.id, c.id) << c.text;
      EXPECT_FALSE(bad.error.empty());
    }
  }
}

TEST(PageMessage, MessagesOfBadShapeAreNotJson) {
  // The fixed error text for a message that is not an acceptable JSON object. Other bad messages,
  // such as one missing op, carry a different text.
  const std::string not_json = "сообщение страницы не является JSON-объектом";
  for (const auto& c : test::outside_json_cases(json_limits::kPageMessage)) {
    const PageMessage m = parse_page_message(c.text);
    ASSERT_TRUE(std::holds_alternative<BadMessage>(m)) << c.name;
    // Accepted texts still end as bad messages, because they are not calls. Only the rejected
    // texts give the not-JSON error.
    EXPECT_EQ(std::get<BadMessage>(m).error == not_json, !c.accepted) << c.name;
  }
  // Arguments nested up to the limit reach the dispatcher as they came.
  const std::size_t limit = json_limits::kPageMessage.max_depth;
  const auto call_of = [](std::size_t args_depth) {
    // The args array sits one level inside the message object, so args_depth bracket levels make a
    // message args_depth + 1 deep.
    return R"({"id": 1, "op": "running", "args": )" + std::string(args_depth, '[') + std::string(args_depth, ']') + "}";
  };
  // With max_depth as the limit, args of limit − 1 levels give a message exactly limit deep, which
  // passes. args of limit levels go beyond it.
  const PageMessage at = parse_page_message(call_of(limit - 1));
  ASSERT_TRUE(std::holds_alternative<PageCall>(at));
  EXPECT_EQ(dump_json(std::get<PageCall>(at).args), std::string(limit - 1, '[') + std::string(limit - 1, ']'));
  const PageMessage beyond = parse_page_message(call_of(limit));
  ASSERT_TRUE(std::holds_alternative<BadMessage>(beyond));
  EXPECT_EQ(std::get<BadMessage>(beyond).error, not_json);
}

TEST(PageMessage, RepliesEscapeEverythingOutsideAscii) {
  EXPECT_EQ(reply_text(3, BridgeOutcome{true, Json{{"name", "Карьер"}, {"n", 1.5}}, ""}),
            R"({"id": 3, "ok": true, "result": {"name": "\u041a\u0430\u0440\u044c\u0435\u0440", "n": 1.5}})");
  // A failed outcome carries an error member and no result member.
  EXPECT_EQ(reply_text(4, BridgeOutcome{false, nullptr, "нет"}), R"({"id": 4, "ok": false, "error": "\u043d\u0435\u0442"})");
  EXPECT_EQ(reply_text(5, BridgeOutcome{true, nullptr, ""}), R"({"id": 5, "ok": true, "result": null})");
}

TEST(BridgeHostTest, CallsRunOnWorkersSeveralAtOnceAndAnswerEveryId) {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  std::set<std::thread::id> threads;
  Bridge bridge;
  bridge.operations = {"gate"};
  // The call runs on a worker thread; recording its id lets the test count distinct threads.
  bridge.call = [&](const std::string& op, const Json& args) {
    std::unique_lock lock(m);
    threads.insert(std::this_thread::get_id());
    ++inside;
    cv.notify_all();
    // Every call waits until three are inside at once: only a pool that runs them side by side passes.
    const bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 3; });
    return BridgeOutcome{true, Json{{"op", op}, {"args", args}, {"together", all}}, ""};
  };
  // Three workers. receive returns true when a reply will be delivered later.
  BridgeHost host(bridge, 3);
  std::vector<std::string> replies;
  std::mutex rm;
  for (int i = 1; i <= 3; ++i) {
    const bool answered = host.receive(R"({"id": )" + std::to_string(i) + R"(, "op": "gate", "args": ["я"]})",
                                       [&](std::string r) { std::lock_guard lock(rm); replies.push_back(r); }, {});
    EXPECT_TRUE(answered);
  }
  ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(rm); return replies.size() == 3; }, std::chrono::seconds(30)));
  std::set<Json> ids;
  for (const auto& r : replies) {
    const Json j = *parse_json(r);
    ids.insert(j["id"]);
    EXPECT_TRUE(j["result"]["together"].get<bool>()) << r;
    EXPECT_EQ(j["result"]["args"], Json::array({"я"}));
  }
  // Three replies hold three distinct ids, so each id was answered exactly once.
  EXPECT_EQ(ids, (std::set<Json>{1, 2, 3}));
  EXPECT_EQ(threads.size(), 3u);
  // No call ran on the thread that called receive.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(BridgeHostTest, ShellRequestsAndBadMessages) {
  Bridge bridge;
  // Every call that reaches the bridge throws, and the host must turn that into an error reply.
  bridge.call = [](const std::string&, const Json&) -> BridgeOutcome { throw std::runtime_error("сбой"); };
  BridgeHost host(bridge, 1);
  std::vector<std::string> shell, replies;
  std::mutex rm;
  auto deliver = [&](std::string r) { std::lock_guard lock(rm); replies.push_back(r); };
  auto on_shell = [&](const ShellRequest& r) { shell.push_back(r.name); };
  // A shell request goes to on_shell and gets no reply, so receive returns false.
  EXPECT_FALSE(host.receive(R"({"shell": "drag"})", deliver, on_shell));
  EXPECT_FALSE(host.receive("garbage", deliver, on_shell)) << "nobody to answer";
  // An op that is not a string still has an id, so it is answered with an error.
  EXPECT_TRUE(host.receive(R"({"id": 1, "op": 2})", deliver, on_shell));
  EXPECT_TRUE(host.receive(R"({"id": 2, "op": "boom"})", deliver, on_shell));
  // shell is read before waiting for the workers, so on_shell must have run inside receive.
  EXPECT_EQ(shell, std::vector<std::string>{"drag"});
  ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(rm); return replies.size() == 2; }, std::chrono::seconds(10)));
  std::lock_guard lock(rm);
  for (const auto& r : replies) {
    const Json j = *parse_json(r);
    EXPECT_FALSE(j["ok"].get<bool>()) << r;
    EXPECT_TRUE(j["error"].is_string() && !j["error"].get<std::string>().empty()) << r;
  }
}

TEST(InjectedScript, ListsTheOperationsForEitherEngine) {
  // Both transports must embed the operation list as a JSON array, plus the ready event and drag
  // attribute names. Only the message channel differs.
  for (auto transport : {Transport::WebKitReply, Transport::WebView2}) {
    const std::string js = injected_script(transport, {"app_version", "read_log"});
    EXPECT_NE(js.find(R"(["app_version", "read_log"])"), std::string::npos);
    EXPECT_NE(js.find("velmora-ready"), std::string::npos);
    EXPECT_NE(js.find("data-velmora-drag"), std::string::npos);
    EXPECT_NE(js.find(transport == Transport::WebView2 ? "chrome.webview" : "messageHandlers.velmora"), std::string::npos);
  }
}

TEST(LocalPages, FileUriAndColour) {
#ifdef _WIN32
  // Backslashes become '/', and each byte of a non-ASCII letter's UTF-8 form is percent-encoded.
  EXPECT_EQ(file_uri(L"C:\\Users\\Иван\\app\\splash.html"),
            "file:///C:/Users/%D0%98%D0%B2%D0%B0%D0%BD/app/splash.html");
  // Space and '#' are escaped, since a bare '#' would start a fragment.
  EXPECT_EQ(file_uri(L"C:\\a b\\#1.html"), "file:///C:/a%20b/%231.html");
#else
  EXPECT_EQ(file_uri("/home/иван/app/splash.html"), "file:///home/%D0%B8%D0%B2%D0%B0%D0%BD/app/splash.html");
  // '?' is escaped as well, since a bare '?' would start a query.
  EXPECT_EQ(file_uri("/a b/#1?.html"), "file:///a%20b/%231%3F.html");
#endif
  // parse_colour accepts '#' followed by six hex digits in either case. A missing '#' or a non-hex
  // digit gives no value.
  EXPECT_EQ(parse_colour("#0c0c0e").value().b, 0x0e);
  EXPECT_EQ(parse_colour("#FFa0C1").value().g, 0xa0);
  EXPECT_FALSE(parse_colour("0c0c0e"));
  EXPECT_FALSE(parse_colour("#0c0c0g"));
}

}  // namespace
}  // namespace velmora::shell
