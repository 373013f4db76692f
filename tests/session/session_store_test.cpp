/*
 * Exercises SessionStore, which keeps an access token, a session token and the hardware identifier
 * in the layout's AUTH_FILE. write_auth merges the tokens into whatever object the file already
 * holds and replaces the file through a temporary named beside it. read_auth gives the tokens back
 * opened from their envelopes, clear_auth removes the file, and _read_session pairs the stored
 * session token with a freshly computed HWID. Each test gets its own temporary folder through the
 * fixture, and looping cases reset the file with store_text before each write.
 */
#include "session/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "platform/dpapi.h"
#include "platform/files.h"
#include "session/hwid.h"
#include "session/secret.h"
#include "support/outside_json.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#else
#include <sys/stat.h>
#endif

namespace velmora::session {
namespace {

namespace fs = std::filesystem;

// Whether stored tokens are expected to carry the ENC_PREFIX envelope; this is true only in
// Windows builds.
constexpr bool kProtected = [] {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}();

// Member names in iteration order. The expected orders in these tests are not alphabetical, so
// they pass only if Json keeps members in the order they were written.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

#ifdef _WIN32
// Protects the secret with extra entropy that the store never passes. The result is a well-formed
// blob that the store's plain unprotect call cannot open. Returns an empty string if protection
// fails.
std::string protected_with_entropy(const std::string& secret) {
  std::string raw = secret, salt = "someone else";
  DATA_BLOB in{static_cast<DWORD>(raw.size()), reinterpret_cast<BYTE*>(raw.data())};
  DATA_BLOB entropy{static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  // CryptProtectData allocates its output with LocalAlloc, so the bytes are copied before
  // LocalFree releases them.
  LocalFree(out.pbData);
  return blob;
}
#endif

// rfind starting at position 0 can only match at the start, so this tests for the prefix alone.
bool enveloped(const Json& value) {
  return value.is_string() && value.get<std::string>().rfind(ENC_PREFIX, 0) == 0;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir{"session"};
  Layout layout = test::make_layout(dir.path(), LayoutKind::Development);
  SessionStore store{layout};

  // Parses the file as it lies on disk. A missing or unparsable file yields a null Json, and key
  // checks on it then come out empty.
  Json stored() const {
    auto parsed = parse_json(test::read_text(layout.AUTH_FILE));
    return parsed ? *parsed : Json();
  }
  void store_text(const std::string& text) const {
    // A fresh layout may lack the app folder, so the folder is made before raw text is written.
    fs::create_directories(layout.APP_DIR);
    test::write_text(layout.AUTH_FILE, text);
  }
};

TEST_F(SessionStoreTest, FirstWriteHoldsTokenHwidSessionTokenInThatOrder) {
  ASSERT_EQ(store.write_auth("acc-tök", "sess-1"), (Json{{"ok", true}}));
  const Json file = stored();
  EXPECT_EQ(keys(file), (std::vector<std::string>{"token", "hwid", "session_token"}));
  EXPECT_EQ(file["hwid"], store.get_hwid());
  if (kProtected) {
    EXPECT_TRUE(enveloped(file["token"])) << file.dump();
    EXPECT_TRUE(enveloped(file["session_token"])) << file.dump();
  } else {
    // Without a Data Protection API the tokens rest as they are, in an owner-only file.
    EXPECT_EQ(file["token"], "acc-tök");
    EXPECT_EQ(file["session_token"], "sess-1");
  }
  // One line, house style, non-ASCII escaped.
  const std::string text = test::read_text(layout.AUTH_FILE);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Members are separated by ", " with a space after each colon. A compact dump would fail this
  // check.
  EXPECT_NE(text.find("\", \"hwid\": \""), std::string::npos);
  // Every byte must be below 0x80, so the ö in the token appears only escaped or inside a base64
  // envelope.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(store.read_auth(), (Json{{"token", "acc-tök"}, {"session_token", "sess-1"}, {"hwid", store.get_hwid()}}));
}

// One rewrite case: the tokens passed to write_auth, the member order expected in the file
// afterwards, and what read_auth returns. nullptr stands for a missing member.
struct Rewrite {
  const char* name;
  Json token, session_token;
  std::vector<std::string> keys;  // of the rewritten file
  Json token_read, session_read;  // what read_auth gives back
};

TEST_F(SessionStoreTest, RewriteKeepsForeignFieldsInPlaceAndDropsEmptyTokens) {
  // With an empty or null token the old token member is removed, leaving first, hwid,
  // session_token, last. hwid keeps its place but gets the current value. The foreign members
  // first and last never move.
  const Rewrite cases[] = {
      {"empty token", "", "sess-new", {"first", "hwid", "session_token", "last"}, nullptr, "sess-new"},
      {"null token", nullptr, "sess-new", {"first", "hwid", "session_token", "last"}, nullptr, "sess-new"},
      {"no session", "tok-new", nullptr, {"first", "token", "hwid", "last"}, "tok-new", nullptr},
      {"empty session", "tok-new", "", {"first", "token", "hwid", "last"}, "tok-new", nullptr},
      {"neither", nullptr, nullptr, {"first", "hwid", "last"}, nullptr, nullptr},
      {"both", "tok-new", "sess-new", {"first", "token", "hwid", "session_token", "last"}, "tok-new", "sess-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same older file, so no case sees another case's write.
    store_text(R"({"first": [1, 2], "token": "tok-old", "hwid": "stale", "session_token": "sess-old", "last": "x"})");
    ASSERT_EQ(store.write_auth(c.token, c.session_token)["ok"], true);
    const Json file = stored();
    EXPECT_EQ(keys(file), c.keys);
    EXPECT_EQ(file["first"], Json::array({1, 2}));
    EXPECT_EQ(file["last"], "x");
    EXPECT_EQ(file["hwid"], store.get_hwid());
    const Json read = store.read_auth();
    EXPECT_EQ(read["token"], c.token_read);
    EXPECT_EQ(read["session_token"], c.session_read);
  }
}

TEST_F(SessionStoreTest, PlainTokensOfAnOlderFileReadBackAndAreEnvelopedOnTheNextWrite) {
  store_text(R"({"token": "plain-acc", "hwid": "old-hwid", "session_token": "plain-sess"})");
  EXPECT_EQ(store.read_auth(), (Json{{"token", "plain-acc"}, {"session_token", "plain-sess"}, {"hwid", "old-hwid"}}));
  // _read_session accepts a plain session token as it is.
  EXPECT_EQ(store._read_session().token, std::optional<std::string>("plain-sess"));

  ASSERT_EQ(store.write_auth("plain-acc", "plain-sess")["ok"], true);
  const Json file = stored();
  // On Windows the rewrite wraps the same values in envelopes; elsewhere they stay plain.
  EXPECT_EQ(enveloped(file["token"]), kProtected);
  EXPECT_EQ(enveloped(file["session_token"]), kProtected);
  EXPECT_EQ(store.read_auth()["token"], "plain-acc");
}

TEST_F(SessionStoreTest, AnEnvelopeThatCannotBeOpenedReadsAsNullAndTheRestStillComesBack) {
  // These values carry the prefix but cannot be opened. Each must read as null without spoiling
  // the token beside it.
  std::vector<std::pair<std::string, std::string>> damaged = {
      {"empty", std::string(ENC_PREFIX)},
      {"wrong padding", std::string(ENC_PREFIX) + "QUJD" + "RA"},
      {"not protected data", std::string(ENC_PREFIX) + base64_encode("these bytes were never protected")},
  };
  // Cases built with the platform's own protection are added only when that protection is
  // available.
  if (platform::has_data_protection()) {
    // Protected correctly, but what was protected is not UTF-8.
    damaged.emplace_back("not UTF-8", std::string(ENC_PREFIX) +
                                          base64_encode(platform::dpapi(platform::DpapiCall::Protect, "\xff\xfe")));
    // A real envelope cut short.
    const std::string blob = platform::dpapi(platform::DpapiCall::Protect, "secret");
    // A real protected blob with its last 20 bytes removed.
    damaged.emplace_back("truncated", std::string(ENC_PREFIX) + base64_encode(blob.substr(0, blob.size() - 20)));
#ifdef _WIN32
    // Protected under a key this user's plain call does not have, as another user's value is.
    damaged.emplace_back("another key", std::string(ENC_PREFIX) + base64_encode(protected_with_entropy("secret")));
#endif
  }
  for (const auto& [name, value] : damaged) {
    SCOPED_TRACE(name);
    store_text(dump_json(Json{{"token", "plain-acc"}, {"hwid", "h-1"}, {"session_token", value}}));
    // The good token and hwid still come back; only the damaged session token turns to null.
    EXPECT_EQ(store.read_auth(), (Json{{"token", "plain-acc"}, {"session_token", nullptr}, {"hwid", "h-1"}}));
    EXPECT_FALSE(store._read_session().token.has_value());
  }
}

#ifndef _WIN32
TEST_F(SessionStoreTest, WithoutDataProtectionEveryEnvelopeReadsAsNull) {
  // Even a well-formed envelope reads as null when nothing can open it. The absent session_token
  // also reads as null.
  store_text(dump_json(Json{{"token", std::string(ENC_PREFIX) + base64_encode("x")}, {"hwid", "h"}}));
  EXPECT_EQ(store.read_auth(), (Json{{"token", nullptr}, {"session_token", nullptr}, {"hwid", "h"}}));
}
#endif

TEST_F(SessionStoreTest, AFileThatHoldsNoObjectReadsAsEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"empty", ""}, {"array", R"([{"token": "a"}])"}, {"garbage", "\x01\xff{not json"},
      {"text", R"("token")"}, {"truncated", R"({"token": "a", "hw)"},
  };
  // With no file at all, the read is an empty object.
  EXPECT_EQ(store.read_auth(), Json::object()) << "no file";
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    store_text(text);
    // Non-objects, broken bytes and truncated JSON all read as an empty object rather than an
    // error.
    EXPECT_EQ(store.read_auth(), Json::object());
    EXPECT_FALSE(store._read_session().token.has_value());
    // A write starts afresh from such a file and leaves a whole document.
    ASSERT_EQ(store.write_auth("t", "s")["ok"], true);
    EXPECT_EQ(keys(stored()), (std::vector<std::string>{"token", "hwid", "session_token"}));
  }
}

TEST_F(SessionStoreTest, AFileOfBadShapeReadsAsEmptyAndAWriteStartsAfresh) {
  // Each case is a text near the auth file's parsing limits, with a flag saying whether the reader
  // accepts it.
  for (const auto& c : test::outside_json_cases(json_limits::kAuthFile)) {
    SCOPED_TRACE(c.name);
    store_text(c.text);
    // An accepted file has no tokens of its own; only its foreign member "k" tells it was read.
    EXPECT_EQ(store.read_auth().empty(), !c.accepted);
    EXPECT_FALSE(store._read_session().token.has_value());
    // A write into an accepted file keeps its foreign members, so the test counts it as fitting
    // only with 4096 bytes to spare under the limit. A rejected file is replaced from scratch and
    // always has room.
    const bool room = !c.accepted || c.text.size() + 4096 < json_limits::kAuthFile.max_bytes;
    ASSERT_EQ(store.write_auth("t", "s")["ok"], room);
    // The foreign member k survives only from a file that was accepted.
    EXPECT_EQ(stored().contains("k"), c.accepted);
    EXPECT_EQ(stored().contains("token"), room);
  }
}

// The document a write leaves is one its reader accepts: at the limit it is written, one byte
// beyond it the write fails and the old file stays.
TEST_F(SessionStoreTest, AWriteThatWouldOutgrowTheReaderFailsAndKeepsTheFile) {
  const std::string longer = "old" + std::string(200, 'n');
  ASSERT_EQ(store.write_auth("old", "s")["ok"], true);
  const Json with_old = stored();
  ASSERT_EQ(store.write_auth(longer, "s")["ok"], true);
  // The growth is measured from a real write, so the envelope's size on this platform is included.
  const std::size_t growth = dump_json(stored()).size() - dump_json(with_old).size();
  // The file as it holds the short token, with a foreign member that makes it `total` bytes long.
  const auto file_of = [&](std::size_t total) {
    // Measures the frame with an empty k, then pads k so the whole dump is exactly total bytes.
    // total must be at least the frame size, or the subtraction wraps around.
    Json data = with_old;
    data["k"] = "";
    const std::size_t frame = dump_json(data).size();
    data["k"] = std::string(total - frame, 'x');
    return dump_json(data);
  };
  const std::size_t limit = json_limits::kAuthFile.max_bytes;
  // A file of limit − growth bytes grows to exactly limit on rewrite and fits. One byte more and
  // the write is refused, leaving the old bytes untouched.
  for (const auto& [after, fits] : {std::pair{limit, true}, std::pair{limit + 1, false}}) {
    SCOPED_TRACE(after);
    store_text(file_of(after - growth));
    const std::string before = test::read_text(layout.AUTH_FILE);
    EXPECT_EQ(store.write_auth(longer, "s")["ok"], fits);
    if (fits) {
      EXPECT_EQ(test::read_text(layout.AUTH_FILE).size(), limit);
      EXPECT_EQ(store.read_auth()["token"], longer);
    } else {
      EXPECT_EQ(test::read_text(layout.AUTH_FILE), before);
      EXPECT_EQ(store.read_auth()["token"], "old");
    }
  }
}

TEST_F(SessionStoreTest, TokensThatAreNotTextAreStoredAsTheirJsonText) {
  // Non-string tokens are written as their dumped JSON text in house style, so read_auth returns a
  // string and not the original value.
  const std::pair<Json, std::string> cases[] = {
      {123, "123"}, {true, "true"}, {Json{{"a", 1}}, R"({"a": 1})"}, {Json::array({1, "x"}), R"([1, "x"])"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    ASSERT_EQ(store.write_auth(value, value)["ok"], true);
    const Json read = store.read_auth();
    EXPECT_EQ(read["token"], text);
    EXPECT_EQ(read["session_token"], text);
  }
}

TEST_F(SessionStoreTest, AHugeTokenRoundTrips) {
  std::string huge(1 << 20, 'k');
  // Every 4096th byte gets the next letter from a to z (index 4096 gets 'b'), so a shifted or
  // cut-short round trip fails the comparison.
  for (std::size_t i = 0; i < huge.size(); i += 4096) huge[i] = static_cast<char>('a' + i / 4096 % 26);
  ASSERT_EQ(store.write_auth(huge, "s")["ok"], true);
  EXPECT_EQ(store.read_auth()["token"], huge);
  EXPECT_EQ(store._read_session().token, std::optional<std::string>("s"));
}

TEST_F(SessionStoreTest, AFailedWriteReportsTheSystemsTextAndLeavesTheOldFile) {
  ASSERT_EQ(store.write_auth("old", "old-s")["ok"], true);
  const std::string before = test::read_text(layout.AUTH_FILE);
  // The temporary file's name is taken by a folder: the write cannot even begin.
  fs::path tmp = layout.AUTH_FILE;
  // The temporary file's name is AUTH_FILE with ".tmp" appended.
  tmp += ".tmp";
  fs::create_directories(tmp / "in-the-way");
  const Json result = store.write_auth("new", "new-s");
  EXPECT_EQ(result["ok"], false);
  ASSERT_TRUE(result["error"].is_string());
  EXPECT_FALSE(result["error"].get<std::string>().empty());
  // The old file is left exactly as it was, byte for byte.
  EXPECT_EQ(test::read_text(layout.AUTH_FILE), before);
  EXPECT_EQ(store.read_auth()["token"], "old");
}

TEST_F(SessionStoreTest, AnAppFolderThatCannotBeCreatedIsReported) {
  // A plain file named app sits where the store needs a folder.
  test::write_text(dir.path() / "app", "a file where the folder belongs");
  const Json result = store.write_auth("t", "s");
  EXPECT_EQ(result["ok"], false);
  EXPECT_FALSE(result.value("error", "").empty());
}

TEST_F(SessionStoreTest, ClearAuthAlwaysSucceedsAndForgetsTheSession) {
  // clear_auth also succeeds when there is no file to delete.
  EXPECT_EQ(store.clear_auth(), (Json{{"ok", true}})) << "without a file";
  ASSERT_EQ(store.write_auth("t", "s")["ok"], true);
  EXPECT_EQ(store.clear_auth(), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(layout.AUTH_FILE));
  EXPECT_EQ(store.read_auth(), Json::object());
}

TEST_F(SessionStoreTest, ReadSessionGivesTheStoredTokenAndAFreshIdentifier) {
  store_text(R"({"token": "a", "hwid": "stale", "session_token": "live"})");
  const Session session = store._read_session();
  EXPECT_EQ(session.token, std::optional<std::string>("live"));
  // The identifier is computed by HWID at read time, not taken from the stale value in the file.
  // read_auth still reports the file's own value.
  EXPECT_EQ(session.hwid, HWID());
  EXPECT_EQ(store.read_auth()["hwid"], "stale");
}

// Six writers each write 15 matching pairs such as t107 and s107. Meanwhile a reader checks that
// every document it sees pairs its token with the session token from the same write.
TEST_F(SessionStoreTest, ConcurrentWritersNeverShareTheTemporaryFile) {
  std::atomic<int> failures{0}, torn{0};
  std::mutex first_error_lock;
  std::string first_error;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      const Json read = store.read_auth();
      if (read.empty()) continue;  // before the first write
      // read_auth opens the envelopes, so both values are plain here. Dropping the leading t and s
      // must leave the same number.
      const std::string t = read["token"].get<std::string>(), s = read["session_token"].get<std::string>();
      // A mismatch means the reader saw one file mixing two writes.
      if (t.substr(1) != s.substr(1)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        const std::string id = std::to_string(w * 100 + i);
        const Json result = store.write_auth("t" + id, "s" + id);
        if (result["ok"] != true) {
          ++failures;
          std::lock_guard lock(first_error_lock);
          if (first_error.empty()) first_error = result.value("error", "?");
        }
      }
    });
  for (auto& t : writers) t.join();
  // The reader keeps reading until every writer has joined.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0) << first_error;
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(keys(stored()), (std::vector<std::string>{"token", "hwid", "session_token"}));
}

#ifndef _WIN32
TEST_F(SessionStoreTest, TheSessionFileAndAFolderItCreatesAreOwnerOnly) {
  // A temporary file left behind with a wider mode must not pass it on.
  fs::create_directories(layout.APP_DIR.parent_path());
  ASSERT_EQ(store.write_auth("t", "s")["ok"], true);
  fs::path tmp = layout.AUTH_FILE;
  tmp += ".tmp";
  // A leftover temporary file with mode 0644 lies in the path of the next write.
  test::write_text(tmp, "leftover");
  ::chmod(tmp.c_str(), 0644);
  ASSERT_EQ(store.write_auth("t2", "s2")["ok"], true);
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(layout.AUTH_FILE.c_str(), &file), 0);
  ASSERT_EQ(::stat(layout.APP_DIR.c_str(), &folder), 0);
  // Only the owner's read and write bits may remain on the file, whatever mode the leftover had.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}
#endif

}  // namespace
}  // namespace velmora::session
