// External links, notification sounds and log tails.
#include "app/page_utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app/api.h"
#include "app/bridge.h"
#include "common/text.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace velmora {
namespace {

using test::TempDir;

std::vector<std::string> hosts() { return default_external_hosts("https://api.velmora.app"); }

TEST(ExternalLinks, DefaultAllowListFollowsTheServiceOrigin) {
  EXPECT_EQ(hosts(), (std::vector<std::string>{"t.me", "telegram.me", "velmora.app", "yoomoney.ru", "accounts.google.com"}));
  EXPECT_EQ(default_external_hosts("https://127.0.0.1:8443")[2], "127.0.0.1");
  EXPECT_EQ(default_external_hosts("https://service.example.org")[2], "example.org");
}

TEST(ExternalLinks, OnlyHttpsLinksToAllowedDomainsPass) {
  TempDir dir("links");
  PageUtils utils(test::make_layout(dir.path(), LayoutKind::Development), hosts());
  struct Case {
    Json url;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"https://t.me/velmora", true},
      {"https://telegram.me", true},
      {"https://velmora.app/pricing", true},
      {"https://a.b.c.velmora.app/", true},           // any depth of subdomain
      {"https://yoomoney.ru/to/4100", true},
      {"https://accounts.google.com/o/oauth2", true},
      {"HTTPS://T.ME/Velmora", true},                 // case of scheme and host
      {"https://user:secret@t.me:443/x", true},       // user information and port
      {"https://t.me:8443", true},
      {"  https://t.me/x", true},                     // leading blanks go, as browsers drop them
      {"https://notelegram.me/", false},              // letters directly before the domain
      {"https://evilt.me", false},
      {"https://t.me.", false},                       // trailing dot
      {"https://t.me.evil.com/", false},
      {"https://evil.com/t.me", false},
      {"https://evil.com#@t.me", false},
      {"https://evil.com\\@t.me/", false},             // a browser ends the host at the backslash
      {"https://evil.com\\.t.me/", false},
      {"https://t.me\\x", true},                         // and goes to t.me here
      {"https://t.me@evil.com/", false},              // t.me is only the user name here
      {"http://t.me/velmora", false},
      {"ftp://t.me/", false},
      {"t.me/velmora", false},                         // no scheme
      {"https:t.me", false},                           // no network location
      {"https:///path", false},                        // no host
      {"https://[t.me/", false},                       // unbalanced bracket
      {"https://t.me]/", false},
      {"https://[::1]/", false},                       // an address, not an allowed domain
      {"https://[t.me]/", false},                      // brackets around a name
      {"https://evil.com\xEF\xBC\x8F.t.me/", false},   // fullwidth solidus turns into "/"
      {"no url at all", false},
      {"", false},
      {123, false},
      {nullptr, false},
      {Json::array({"https://t.me"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils._external_url_allowed(c.url), c.allowed) << dump_json(c.url);
}

TEST(ExternalLinks, OpenHandsTheLinkOverExactlyAsGiven) {
  TempDir dir("open");
  std::vector<std::string> opened;
  bool answer = true;
  PageUtilsHooks hooks;
  hooks.open_url = [&](const std::string& url) {
    opened.push_back(url);
    if (url.find("throw") != std::string::npos) throw std::runtime_error("нет браузера");
    return answer;
  };
  PageUtils utils(test::make_layout(dir.path(), LayoutKind::Development), hosts(), hooks);

  EXPECT_EQ(utils.open_external("HTTPS://T.me/Канал?x=1"), (Json{{"ok", true}}));
  EXPECT_EQ(utils.open_external("http://t.me"), (Json{{"ok", false}, {"error", "URL не разрешён"}}));
  answer = false;
  EXPECT_EQ(utils.open_external("https://t.me/a"), (Json{{"ok", false}}));
  EXPECT_EQ(utils.open_external("https://t.me/throw"), (Json{{"ok", false}, {"error", "нет браузера"}}));
  EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://T.me/Канал?x=1", "https://t.me/a", "https://t.me/throw"}));
}

std::string current_thread_name() {
#ifdef _WIN32
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto fn = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR text = nullptr;
  if (!fn || FAILED(fn(GetCurrentThread(), &text)) || !text) return "";
  std::string name = narrow(text);
  LocalFree(text);
  return name;
#else
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

TEST(Notification, EachKindPlaysItsSoundOnItsOwnThread) {
  TempDir dir("sound");
  std::mutex m;
  std::vector<std::pair<unsigned, std::string>> played;
  PageUtilsHooks hooks;
  hooks.beep = [&](unsigned type) {
    std::lock_guard lock(m);
    played.emplace_back(type, current_thread_name());
  };
  PageUtils utils(test::make_layout(dir.path(), LayoutKind::Development), hosts(), hooks);
  const std::vector<std::pair<Json, unsigned>> cases{
      {"success", 0x40}, {"warning", 0x30}, {"error", 0x10}, {"info", 0x40}, {42, 0x40}, {"громко", 0x40}, {nullptr, 0x40}};
  for (const auto& [kind, type] : cases) {
    const std::size_t before = played.size();
    EXPECT_EQ(utils.play_notification(kind), (Json{{"ok", true}}));
    ASSERT_TRUE(test::wait_until([&] { std::lock_guard lock(m); return played.size() > before; }, std::chrono::seconds(10)));
    std::lock_guard lock(m);
    EXPECT_EQ(played.back().first, type) << dump_json(kind);
    EXPECT_EQ(played.back().second, "velmora-sound");
  }
}

class ReadLog : public ::testing::Test {
 protected:
  TempDir dir_{"readlog"};
  Layout layout_ = test::make_layout(dir_.path(), LayoutKind::Development);
  PageUtils utils_{layout_, hosts()};
  void log(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(layout_.LOG_DIR);
    test::write_text(layout_.LOG_DIR / path_from_utf8(name + ".log"), bytes);
  }
};

TEST_F(ReadLog, TailsByCharactersAfterRepairingUtf8) {
  log("rock", "строка один\nстрока два\n");
  // 9 bytes; a window of 8 starts inside the first "ж" (D0 B6) and leaves B6 alone at its front.
  log("cut", "жжжжa");
  log("bad", "ok\xFF\xFEok");
  log("calibrate", "калибровка");
  struct Case {
    Json mode;
    Json max_chars;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"rock", 4000, "строка один\nстрока два\n"},   // shorter than 4 × n bytes: all of it
      {"rock", 4, "два\n"},
      {"rock", 4.9, "два\n"},                       // a fraction is cut off
      {"rock", 0, ""},
      {"rock", -3, ""},
      {"rock", "4", ""},                            // no number
      {"rock", nullptr, ""},
      {"rock", true, ""},
      {"missing", 10, ""},
      {"cut", 2, "жa"},                              // the replaced half falls outside the last 2
      {"cut", 3, "жжa"},                             // 12 bytes: the whole log, nothing cut
      {"bad", 10, "ok\xEF\xBF\xBD\xEF\xBF\xBDok"},
      {"calibrate", 4000, "калибровка"},
      {"../logs/rock", 10, ""},                      // names a file in the logs folder only
      {"..", 10, ""},
      {"", 10, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utils_.read_log(c.mode, c.max_chars), Json(c.expected)) << dump_json(c.mode) << " " << dump_json(c.max_chars);
}

TEST_F(ReadLog, ReadsOnlyTheTailOfAHugeLog) {
  // A sparse 16 GiB log: reading it whole would take minutes and more memory than the machine
  // has; the tail of n characters needs its last 4 × n bytes only.
  log("huge", "");
  const auto path = layout_.LOG_DIR / "huge.log";
  std::filesystem::resize_file(path, std::uintmax_t{16} << 30);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0, std::ios::end);
    f << "хвост";
  }
  EXPECT_EQ(utils_.read_log("huge", 5), Json("хвост"));
  EXPECT_EQ(utils_.read_log("huge", 6), Json(std::string(1, '\0') + "хвост"));
}

TEST_F(ReadLog, BridgeDefaultIsFourThousandCharacters) {
  log("farm", std::string(5000, 'x'));
  Api api(layout_);
  const BridgeReply r = dispatch(api, "read_log", Json::array({"farm"}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.result.get<std::string>().size(), 4000u);
}

}  // namespace
}  // namespace velmora
