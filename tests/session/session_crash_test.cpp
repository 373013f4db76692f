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
  std::uniform_int_distribution<int> pause_ms(2, 50);
  const std::regex token("token-([0-9]+)"), session("session-([0-9]+)");
  // Which document auth.json holds: its number, or nothing when it is not a whole one.
  auto document = [&]() -> std::optional<long long> {
    const Json read = reader.read_auth();
    if (!read.contains("token") || !read["token"].is_string() || !read["session_token"].is_string())
      return std::nullopt;
    std::smatch t, s;
    const std::string tt = read["token"].get<std::string>(), ss = read["session_token"].get<std::string>();
    if (!std::regex_match(tt, t, token) || !std::regex_match(ss, s, session) || t[1].str() != s[1].str())
      return std::nullopt;
    return std::stoll(t[1].str());
  };
  int interrupted_later = 0;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const long long first = round * 1000000LL;
    platform::ProcessOptions options;
    options.program = test::fixture_program("auth_writer");
    options.args = {path_to_utf8(layout.APP_DIR), std::to_string(first)};
    auto writer = platform::Process::start(options);
    // Once this writer's own documents appear it is at work; it dies somewhere in its loop.
    ASSERT_TRUE(test::wait_until([&] { auto n = document(); return n && *n >= first; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    writer->terminate();
    ASSERT_TRUE(writer->wait_for(std::chrono::seconds(10)));

    const auto n = document();
    ASSERT_TRUE(n.has_value()) << test::read_text(layout.AUTH_FILE);
    EXPECT_GE(*n, first);
    if (*n > first) ++interrupted_later;
  }
  // At least a third of the rounds killed a writer that had already replaced the file again.
  EXPECT_GE(interrupted_later, 10);
}

}  // namespace
}  // namespace velmora::session
