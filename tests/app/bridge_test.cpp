// The dispatch table, directly and through the velmora-bridge harness on a pipe.
#include "app/bridge.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/process.h"
#include "support/outside_json.h"
#include "support/support.h"

namespace velmora {
namespace {

using test::TempDir;

class BridgeTest : public ::testing::Test {
 protected:
  TempDir dir_{"bridge"};
  Api api_{test::make_layout(dir_.path(), LayoutKind::Packaged)};
};

TEST_F(BridgeTest, CallsThatCannotBeMadeAreRefused) {
  struct Case {
    std::string op;
    Json args;
  };
  const std::vector<Case> cases{
      {"no_such_operation", Json::array()},
      {"_close_log", Json::array({"rock"})},
      {"_signal_stop", Json::array({"rock"})},
      {"_", Json::array()},
      {"", Json::array()},
      {"running", Json::object()},
      {"running", "rock"},
  };
  for (const auto& c : cases) {
    const BridgeReply r = dispatch(api_, c.op, c.args);
    EXPECT_FALSE(r.ok) << c.op << " " << dump_json(c.args);
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_FALSE(test::wait_until([&] { return std::filesystem::exists(api_.layout().LOG_DIR); }, std::chrono::milliseconds(0)));
}

TEST_F(BridgeTest, MissingArgumentsTakeTheirDefaults) {
  // launch_bot without its mode gets null, whose text form is no mode.
  const BridgeReply r = dispatch(api_, "launch_bot", Json::array());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.result, (Json{{"ok", false}, {"error", "неизвестный режим: null"}}));
}

TEST_F(BridgeTest, TooManyArgumentsGetTheOperationsOwnFailure) {
  const BridgeReply reader = dispatch(api_, "running", Json::array({1}));
  ASSERT_TRUE(reader.ok);
  EXPECT_EQ(reader.result, Json::array()) << "a reader answers with its empty value";
  const BridgeReply actor = dispatch(api_, "stop_bot", Json::array({"rock", "extra"}));
  ASSERT_TRUE(actor.ok);
  EXPECT_FALSE(actor.result["ok"].get<bool>());
  EXPECT_TRUE(actor.result["error"].is_string());
}

TEST_F(BridgeTest, OperationsAnswerThroughTheTable) {
  EXPECT_EQ(dispatch(api_, "app_version", Json::array()).result, "1.5.14");
  EXPECT_EQ(dispatch(api_, "running", Json::array()).result, Json::array());
  EXPECT_EQ(dispatch(api_, "stop_bot", Json::array({"rock"})).result, (Json{{"ok", false}, {"error", "не запущен"}}));
  EXPECT_EQ(dispatch(api_, "minimize", Json::array()).result, (Json{{"ok", true}})) << "no window yet: nothing to do";
  for (const auto& name : bridge_operations()) EXPECT_NE(name.front(), '_');
}

// Drives the harness as other tools do: a request line in, its reply line out, one at a time.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = platform::make_pipe();
    out_ = platform::make_pipe();
    platform::ProcessOptions o;
    o.program = test::fixture_program("velmora-bridge");
    o.args = {"--layout", "packaged", "--app-dir", path_to_utf8(dir_ / "Приложение"), "--here", path_to_utf8(dir_.path())};
    o.input_file = in_.read.get();
    o.output = platform::Output::ToFile;
    o.output_file = out_.write.get();
    proc_ = platform::Process::start(o);
    in_.read.reset();
    out_.write.reset();
  }

  void TearDown() override {
    in_.write.reset();
    if (!proc_->wait_for(std::chrono::seconds(10))) proc_->terminate();
  }

  Json ask(const std::string& line) {
    in_.write->write(line + "\n");
    std::string reply;
    while (reply.empty() || reply.back() != '\n') {
      const std::size_t at = reply.size();
      reply.resize(at + 1);
      if (out_.read->read(reply.data() + at, 1) == 0) {
        reply.resize(at);
        ADD_FAILURE() << "the harness ended before answering " << line;
        return nullptr;
      }
    }
    reply.pop_back();
    EXPECT_TRUE(is_valid_utf8(reply));
    auto parsed = parse_json(reply);
    EXPECT_TRUE(parsed.has_value()) << reply;
    return parsed.value_or(nullptr);
  }

  TempDir dir_{"harness"};
  platform::Pipe in_, out_;
  std::shared_ptr<platform::Process> proc_;
};

TEST_F(HarnessTest, AnswersEachLineAsItArrives) {
  EXPECT_EQ(ask(R"({"op": "app_version", "args": []})"), (Json{{"ok", true}, {"result", "1.5.14"}}));
  EXPECT_EQ(ask(R"({"op": "running"})"), (Json{{"ok", true}, {"result", Json::array()}}));
  EXPECT_EQ(ask(R"({"op": "launch_bot", "args": ["Грибы"]})"),
            (Json{{"ok", true}, {"result", {{"ok", false}, {"error", "неизвестный режим: Грибы"}}}}));
  EXPECT_EQ(ask(R"({"op": "launch_bot", "args": [12]})")["result"]["error"], "неизвестный режим: 12");
  EXPECT_EQ(ask(R"({"op": "launch_bot", "args": ["rock"]})")["result"]["error"], "not_ready");
}

TEST_F(HarnessTest, RefusesWhatIsNoCall) {
  for (const std::string line : {R"({"op": "nope", "args": []})", R"({"op": "_close_log", "args": ["rock"]})",
                                 R"({"op": "running", "args": {}})", R"(not json at all)", R"([1, 2])",
                                 R"({"args": []})"}) {
    const Json r = ask(line);
    EXPECT_EQ(r.value("ok", true), false) << line;
    EXPECT_TRUE(r["error"].is_string()) << line;
  }
  // It goes on answering after a refusal.
  EXPECT_EQ(ask(R"({"op": "app_version", "args": []})")["result"], "1.5.14");
}

TEST_F(HarnessTest, RequestsOfBadShapeAreNotJsonAndTheHarnessGoesOn) {
  for (const auto& c : test::outside_json_cases(json_limits::kBridgeLine)) {
    const Json r = ask(c.text);
    EXPECT_EQ(r.value("ok", true), false) << c.name;
    EXPECT_EQ(r.value("error", ""), c.accepted ? "в запросе нет имени операции" : "запрос не является JSON-объектом")
        << c.name;
  }
  // A line of many megabytes is refused without being held, and the next line is answered.
  EXPECT_EQ(ask(std::string(5u << 20, '[')).value("error", ""), "запрос не является JSON-объектом");
  EXPECT_EQ(ask(R"({"op": "app_version", "args": []})")["result"], "1.5.14");
}

TEST_F(HarnessTest, EndsAtTheEndOfItsInputWithoutStoppingBots) {
  in_.write.reset();
  EXPECT_TRUE(proc_->wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(proc_->exit_code(), 0);
}

}  // namespace
}  // namespace velmora
