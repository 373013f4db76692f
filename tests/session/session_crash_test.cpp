#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "common/text.h"
#include "platform/process.h"
#include "session/session_store.h"
#include "support/support.h"

namespace velmora::session {
namespace {

namespace fs = std::filesystem;

// A writer killed at any moment leaves auth.json as one whole document: the one before the
// interrupted write, or the one it was writing.
TEST(SessionCrash, AWriterKilledAtRandomLeavesAWholeDocument) {
  test::TempDir dir("crash");
  const Layout layout = test::make_layout(dir.path(), LayoutKind::Development);
  SessionStore reader(layout);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 40);
  const std::regex token("token-([0-9]+)"), session("session-([0-9]+)");
  long highest = -1;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    platform::ProcessOptions options;
    options.program = test::fixture_program("auth_writer");
    options.args = {path_to_utf8(layout.APP_DIR)};
    auto writer = platform::Process::start(options);
    // Let it write at least once, then kill it somewhere in the middle of its loop.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(layout.AUTH_FILE); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    writer->terminate();
    ASSERT_TRUE(writer->wait_for(std::chrono::seconds(10)));

    const Json read = reader.read_auth();
    ASSERT_FALSE(read.empty()) << test::read_text(layout.AUTH_FILE);
    std::smatch t, s;
    const std::string tt = read["token"].get<std::string>(), ss = read["session_token"].get<std::string>();
    ASSERT_TRUE(std::regex_match(tt, t, token)) << tt;
    ASSERT_TRUE(std::regex_match(ss, s, session)) << ss;
    EXPECT_EQ(t[1].str(), s[1].str());
    highest = std::max(highest, std::stol(t[1].str()));
  }
  // The rounds really interrupted a writer at work, not one that had nothing to do.
  EXPECT_GT(highest, 0);
}

}  // namespace
}  // namespace velmora::session
