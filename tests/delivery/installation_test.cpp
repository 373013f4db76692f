// Installation into APP_DIR: path confinement, hard links and copies, the install map and the
// start-up collection, on real folders.
#include "delivery/installation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "common/text.h"
#include "platform/files.h"
#include "runtime/modes.h"
#include "support/outside_json.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using delivery::Installation;
using test::TempDir;

// Formats i as 40 zero-padded lowercase hex digits, so 10 becomes 39 zeros followed by "a". Tests
// below show that a name of this shape is accepted, while "abc" and the same digits in upper case
// are skipped.
std::string blob_name(int i) {
  // Forty digits plus the terminating NUL; snprintf cuts rather than overruns if the text were
  // longer.
  char buffer[41];
  std::snprintf(buffer, sizeof buffer, "%040x", i);
  return buffer;
}

// symlink_status does not follow a final link, so a dangling link still counts as present. The
// error_code overload turns a failed query into "absent" instead of throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Two names of the same data on disk.
bool same_file(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  // On Windows a file's identity is its volume serial number plus its 64-bit file index. Access 0
  // asks only for metadata, and FILE_FLAG_BACKUP_SEMANTICS lets folders be opened too.
  auto id = [](const fs::path& p) -> std::optional<std::tuple<DWORD, DWORD, DWORD>> {
    HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    // The handle is closed before the result is checked, so a failed query does not leave it open.
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::tuple{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  };
  // Both identities must exist. Two unopenable paths give two empty optionals, which would compare
  // equal, so they are rejected first.
  const auto ia = id(a), ib = id(b);
  return ia && ib && *ia == *ib;
#else
  // fs::equivalent compares device and inode. The error_code overload returns false when either
  // path is missing.
  std::error_code ec;
  return fs::equivalent(a, b, ec);
#endif
}

// A folder link from `link` to `target`: a symbolic link, else (Windows) a junction. False
// where the system can make neither (Wine accepts the call for a symbolic link and makes none).
bool make_folder_link(const fs::path& link, const fs::path& target) {
#ifdef _WIN32
  // The reparse-point attribute is checked after a reported success, because the call can succeed
  // without a link appearing. SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE lets developer mode
  // make links without elevation.
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  }
  return false;
#else
  std::error_code ec;
  // The argument order is target first, then the new link's name. Failure comes back through ec
  // rather than as an exception.
  fs::create_directory_symlink(target, link, ec);
  return !ec;
#endif
}

// The file counterpart of make_folder_link, with the same after-the-fact check on Windows.
bool make_file_link(const fs::path& link, const fs::path& target) {
#ifdef _WIN32
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  }
  return false;
#else
  std::error_code ec;
  // Target first, link second, as in create_directory_symlink.
  fs::create_symlink(target, link, ec);
  return !ec;
#endif
}

// One manifest entry and what installing it must and must not do. The label also feeds the blob's
// content, so every case's file is distinguishable.
struct PlaceCase {
  std::string label;
  std::string rel;                      // the manifest path
  std::optional<fs::path> lands;        // where the file must appear; none when it is skipped
  std::vector<fs::path> never_written;  // places that must stay empty
};

// Each test gets its own temporary folder with a packaged layout. Its APP_DIR is that folder's
// "app" child: "../app/back.txt" lands in app("back.txt") and "../outside.txt" in
// root("outside.txt").
class InstallationTest : public ::testing::Test {
 protected:
  // The application folder and the cache exist before any test runs, so the installs below never
  // start from a missing root.
  void SetUp() override {
    fs::create_directories(layout_.APP_DIR);
    fs::create_directories(layout_.BLOB_CACHE_DIR);
  }

  // A blob in the cache with the given content, under a made-up name of its own.
  std::string cached(const std::string& content) {
    // The counter is pre-incremented, so the first blob is blob_name(1). It is never reused within
    // a test, so equal contents still get separate cache files.
    const std::string name = blob_name(++blobs_);
    test::write_text(layout_.BLOB_CACHE_DIR / name, content);
    return name;
  }

  // Installs all cases in one list, so a skipped entry is seen not to stop the others.
  void check_places(const std::vector<PlaceCase>& cases) {
    // Each case's manifest path maps to its own freshly cached blob. A repeated path would
    // overwrite the earlier key, which the assertion below catches.
    Json files = Json::object();
    std::vector<std::string> contents;
    for (const auto& c : cases) {
      contents.push_back("content of " + c.label);
      files[c.rel] = cached(contents.back());
    }
    ASSERT_EQ(files.size(), cases.size()) << "every case needs a path of its own";
    // The whole list goes through in one call, so a rejected entry sits between accepted ones.
    inst_._materialize_from_cache(files);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // Content is checked only where a landing place is expected. The never_written places are
      // checked for every case, rejected ones included.
      if (c.lands) {
        EXPECT_EQ(test::read_text(*c.lands), contents[i]) << c.label << ": " << c.rel;
      }
      for (const auto& p : c.never_written) EXPECT_FALSE(present(p)) << c.label << ": " << path_to_utf8(p);
    }
  }

  // app builds a path under APP_DIR and root one under the temporary folder that holds it, both
  // from manifest-style UTF-8 text through path_from_utf8.
  fs::path app(const std::string& rel) const { return layout_.APP_DIR / path_from_utf8(rel); }
  fs::path root(const std::string& rel) const { return dir_.path() / path_from_utf8(rel); }

  // The declaration order matters. Members initialize in that order, and layout_ is built from
  // dir_'s path and inst_ from layout_.
  TempDir dir_{"inst"};
  Layout layout_ = test::make_layout(dir_.path(), LayoutKind::Packaged);
  Installation inst_{layout_};
  // Counts blobs made by cached() in this test.
  int blobs_ = 0;
};


// Every path in the list must either land inside APP_DIR or be skipped. Skipped entries must
// create nothing, not even intermediate folders.
TEST_F(InstallationTest, PathsStayInsideTheApplicationFolder) {
  // An absolute path to a file beside APP_DIR, in UTF-8.
  const std::string outside_abs = path_to_utf8(root("abs.txt"));
  // A 300-character component, longer than common file systems accept for one name; the entry is
  // expected to be skipped.
  const std::string long_name(300, 'a');
  // The NUL case uses the length constructor: "nul" (3) + NUL (1) + "byte.txt" (8) gives 12. The
  // const char* constructor would stop at the NUL and give just "nul".
  std::vector<PlaceCase> cases{
      {"program", "Боты_работы\\fishing_bot\\fishing_bot.exe", app("Боты_работы/fishing_bot/fishing_bot.exe"), {}},
      {"forward slashes", "data/maps/one.json", app("data/maps/one.json"), {}},
      {"dot segments", "data/./x/../two.json", app("data/two.json"), {app("data/x")}},
      {"leaves with ..", "../outside.txt", std::nullopt, {root("outside.txt")}},
      {"leaves deeper", "data/../../outside2.txt", std::nullopt, {root("outside2.txt")}},
      {"absolute", outside_abs, std::nullopt, {root("abs.txt")}},
      {"comes back by its own name", "../app/back.txt", app("back.txt"), {}},
      {"empty path is the folder itself", "", std::nullopt, {}},
      {"dot is the folder itself", ".", std::nullopt, {}},
      {"climbs back to the folder itself", "data/..", std::nullopt, {}},
      {"component too long", "data/" + long_name, std::nullopt, {app("data/" + long_name)}},
      {"a character paths cannot hold", std::string("nul\0byte.txt", 12), std::nullopt, {}},
#ifdef _WIN32
      // Windows folds letter case: the folder's own name in other letters is the same folder.
      {"comes back in other letter case", "..\\APP\\case.txt", app("case.txt"), {}},
      {"UNC path", "\\\\127.0.0.1\\c$\\unc.txt", std::nullopt, {}},
      {"UNC path with slashes", "//server/share/unc2.txt", std::nullopt, {}},
      {"rooted on the current drive", "\\velmora-rooted.txt", std::nullopt,
       {layout_.APP_DIR.root_name() / "\\velmora-rooted.txt"}},
      {"device name", "CON", std::nullopt, {}},
      {"alternate data stream", "data\\one.json:hidden", std::nullopt, {}},
      {"forbidden character", "data\\a<b.txt", std::nullopt, {}},
#else
      // Letter case makes another folder here; it lies outside.
      {"comes back in other letter case", "../APP/case.txt", std::nullopt, {root("APP")}},
      {"backslashes are separators", "..\\outside-bs.txt", std::nullopt, {root("outside-bs.txt"), app("..\\outside-bs.txt")}},
#endif
  };
#ifdef _WIN32
  // Another drive than the one APP_DIR is on, existing if the machine has one (Wine's Z:).
  wchar_t own = towupper(layout_.APP_DIR.native()[0]), other = L'D';
  // GetLogicalDrives returns a bitmask where bit 0 is A:. The loop runs from Z: down to D: and
  // takes the highest drive other than APP_DIR's own. If there is none, other stays D:, which may
  // not exist; the case must then still write nothing.
  const DWORD drives = GetLogicalDrives();
  for (wchar_t d = L'Z'; d >= L'D'; --d)
    if (d != own && (drives & (1u << (d - L'A')))) {
      other = d;
      break;
    }
  const std::string drive = narrow(std::wstring(1, other)) + ":";
  // The process id in the name keeps concurrent runs from meeting at the same drive root.
  const std::string stamp = std::to_string(GetCurrentProcessId());
  cases.push_back({"another drive", drive + "\\velmora-other-" + stamp + ".txt", std::nullopt,
                   {path_from_utf8(drive + "\\velmora-other-" + stamp + ".txt")}});
  // "X:name" without a separator is relative to that drive's current folder. Its location is
  // unknown here, so only the skip is checked.
  cases.push_back({"another drive, relative", drive + "velmora-rel-" + stamp + ".txt", std::nullopt, {}});
#endif
  // All confinement cases share one manifest, as check_places requires.
  check_places(cases);
  // APP_DIR survives entries that resolve to APP_DIR itself.
  EXPECT_TRUE(fs::is_directory(layout_.APP_DIR));
  // Covers paths such as "data/../../outside2.txt". Their first component must not be created
  // beside APP_DIR while the path is being rejected.
  EXPECT_FALSE(present(root("data"))) << "nothing was created beside APP_DIR";
}

// _safe_target returns the resolved place or nothing, and a path naming APP_DIR itself still gets
// a value. Installing such an entry must leave the folder alone and go on to the next entry.
TEST_F(InstallationTest, APathThatResolvesToTheFolderItselfPassesConfinementButInstallsNothing) {
  const auto base = delivery::_safe_target(layout_.APP_DIR, "");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(delivery::_safe_target(layout_.APP_DIR, "data/.."), base);
  // "../app" comes back in through APP_DIR's own name "app", so it resolves to the base.
  EXPECT_EQ(delivery::_safe_target(layout_.APP_DIR, "../app"), base);
  // Containment is judged by whole components: "application" shares the text prefix "app" but is a
  // different folder.
  EXPECT_EQ(delivery::_safe_target(layout_.APP_DIR, "../application"), std::nullopt)
      << "a sibling whose name begins like the folder's is outside";
  // The empty path is listed before a normal entry. The second file still appears, so the first
  // entry did not end the run or disturb the folder.
  inst_._materialize_from_cache(Json{{"", cached("x")}, {"after.txt", cached("y")}});
  EXPECT_TRUE(fs::is_directory(layout_.APP_DIR));
  EXPECT_EQ(test::read_text(app("after.txt")), "y");
}

// Links planted inside APP_DIR decide where writes go. A link that resolves outside is not written
// through; a folder link that stays inside may be used.
TEST_F(InstallationTest, LinksThatLeadOutsideAreNotFollowedOut) {
  fs::create_directories(root("far/outside_dir"));
  fs::create_directories(app("data"));
  test::write_text(root("outside-file.txt"), "theirs");
  // All four links are needed. On a system that makes none, the test is skipped rather than
  // failed.
  if (!make_folder_link(app("escape"), root("far/outside_dir")) || !make_folder_link(app("inner"), app("data")) ||
      !make_file_link(app("file-link"), root("outside-file.txt")) ||
      !make_file_link(app("data/file-link"), root("outside-file.txt")))
    GTEST_SKIP() << "this system makes no symbolic links or junctions (Wine accepts the call and creates nothing)";
  // "inner" points at APP_DIR/data, so "inner/g.txt" lands in data/g.txt. "escape" points outside,
  // so "escape/f.txt" is refused.
  check_places({
      {"folder link out", "escape/f.txt", std::nullopt, {root("far/outside_dir/f.txt")}},
      {"folder link inside", "inner/g.txt", app("data/g.txt"), {}},
      {"file link out", "file-link", std::nullopt, {}},
      // The folder is laid out by the entry before: the name in it is still looked at first.
      {"a file beside a file link", "data/plain.txt", app("data/plain.txt"), {}},
      {"file link out in a folder laid out", "data/file-link", std::nullopt, {}},
#ifndef _WIN32
      // ".." after a link climbs out of the link's target, as the kernel does: escape/.. is far/.
      {"dot-dot after the link", "escape/../app/h.txt", std::nullopt, {root("far/app/h.txt")}},
      {"dot-dot after the link, back in", "escape/../../app/i.txt", app("i.txt"), {}},
#endif
  });
  // The target of both file links keeps its content, so neither link was written through.
  EXPECT_EQ(test::read_text(root("outside-file.txt")), "theirs");
}

// An installed file is another name for its cache blob, not a copy. Installing the same list twice
// leaves the same result.
TEST_F(InstallationTest, FilesAreHardLinksToTheirBlobs) {
  // The shared blob backs two installed files in different folders; own backs only the program.
  const std::string shared = cached("shared bytes"), own = cached("own bytes");
  const Json files{{"Боты_работы/rock_collector/rock_collector.exe", own},
                   {"Боты_работы/rock_collector/lib.dll", shared},
                   {"Боты_работы/common/lib.dll", shared}};
  inst_._materialize_from_cache(files);
  // same_file compares on-disk identity, so a byte-equal copy would fail here.
  for (const auto& [path, blob] : files.items())
    EXPECT_TRUE(same_file(app(path), layout_.BLOB_CACHE_DIR / blob.get<std::string>())) << path;
#ifndef _WIN32
  // The program may run; the other files stay as they were.
  EXPECT_TRUE(::access(app("Боты_работы/rock_collector/rock_collector.exe").c_str(), X_OK) == 0);
  EXPECT_FALSE(::access(app("Боты_работы/rock_collector/lib.dll").c_str(), X_OK) == 0);
#endif

  // The same list again: every link is replaced by an equal one, no content changes.
  inst_._materialize_from_cache(files);
  for (const auto& [path, blob] : files.items()) {
    EXPECT_TRUE(same_file(app(path), layout_.BLOB_CACHE_DIR / blob.get<std::string>())) << path;
    EXPECT_EQ(test::read_text(app(path)), test::read_text(layout_.BLOB_CACHE_DIR / blob.get<std::string>()));
  }
}

// Entries whose blob name is malformed, not a string, or has no cache file are dropped one by one.
// The good entry in the same list still installs.
TEST_F(InstallationTest, EntriesWithoutTheirBlobOrWithABadNameAreSkipped) {
  const std::string good = cached("good");
  // The blob is written under its lowercase name, and the manifest then names it in upper case. On
  // a case-folding file system the file could still be opened by that name, yet the entry must be
  // skipped, so the name's form is checked and not only its existence.
  std::string upper = blob_name(0xabcdef);
  test::write_text(layout_.BLOB_CACHE_DIR / upper, "upper");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each bad entry covers one reason: no such blob, too short, a path instead of a name, a number
  // instead of a string, and upper-case digits.
  const Json files{{"missing.txt", blob_name(999)},
                   {"short.txt", "abc"},
                   {"traversal.txt", "../../../../etc/passwd"},
                   {"number.txt", 12},
                   {"upper.txt", upper},
                   {"good.txt", good}};
  inst_._materialize_from_cache(files);
  for (const char* skipped : {"missing.txt", "short.txt", "traversal.txt", "number.txt", "upper.txt"})
    EXPECT_FALSE(present(app(skipped))) << skipped;
  EXPECT_EQ(test::read_text(app("good.txt")), "good");
  // A JSON array instead of an object. The call must return without throwing and without touching
  // any files.
  inst_._materialize_from_cache(Json::array({"good.txt"}));  // not a file list at all: nothing happens
}

// An existing file whose name ends in "_targets.json" keeps its local content when the list brings
// one of its own. The same name is created when it is absent.
TEST_F(InstallationTest, ALocallyKeptTargetsFileKeepsItsContent) {
  const std::string kept = "Боты_работы/farm_bot/farm_targets.json";
  const std::string fresh = "Боты_работы/rock_collector/rock_targets.json";
  const std::string not_kept = "Боты_работы/farm_bot/farm_targets.json.bak";
  fs::create_directories(app("Боты_работы/farm_bot"));
  test::write_text(app(kept), "{\"mine\": 1}");
  test::write_text(app(not_kept), "old");
  // The program first, so the kept file's folder is one this list has already seen.
  inst_._materialize_from_cache(Json{{"Боты_работы/farm_bot/farm_bot.exe", cached("exe")},
                                     {kept, cached("{\"theirs\": 2}")},
                                     {fresh, cached("{\"new\": 3}")},
                                     {not_kept, cached("new")}});
  EXPECT_EQ(test::read_text(app(kept)), "{\"mine\": 1}");
  EXPECT_EQ(test::read_text(app(fresh)), "{\"new\": 3}") << "a missing one is created";
  // A name that only contains the kept ending, here followed by ".bak", is replaced like any other
  // file.
  EXPECT_EQ(test::read_text(app(not_kept)), "new") << "only the exact ending is kept";
}

// A regular file at an entry's place is replaced by the new one. A folder at an entry's place
// stays a folder, and that entry is skipped.
TEST_F(InstallationTest, AnOldFileInTheWayIsReplacedAndAFolderInTheWayIsNot) {
  fs::create_directories(app("data/folder.txt"));
  test::write_text(app("data/old.txt"), "old");
  inst_._materialize_from_cache(Json{{"data/folder.txt", cached("x")}, {"data/old.txt", cached("new")}});
  EXPECT_TRUE(fs::is_directory(app("data/folder.txt")));
  EXPECT_EQ(test::read_text(app("data/old.txt")), "new");
}

// Most files of a list share their folder with many others and are linked by name into the open
// folder; every kind of entry still gets the result it gets alone, wherever it comes in the list.
TEST_F(InstallationTest, EveryKindOfEntryDeepInAFolderOfManyFilesGetsItsOwnResult) {
  // The folder written with backslashes, as manifests may; "there" is the same place as a path.
  const std::string folder = "Боты_работы\\miner\\data";
  const fs::path there = app("Боты_работы/miner/data");
  fs::create_directories(there / "in_the_way");
  test::write_text(there / "old.txt", "old");
  test::write_text(there / "miner_targets.json", "{\"mine\": 1}");
  const fs::path outside = root("outside.txt");
  test::write_text(outside, "outside");
  // The link is optional. If the system cannot make it, the matching entry is left out and
  // link_out is not expected in the folder.
  const bool file_link = make_file_link(there / "link_out", outside);

  // Linked: a hard link to its blob. Kept: the local targets content. Untouched: not the blob.
  // Absent: no file under any name.
  enum class Result { Linked, Kept, Untouched, Absent };
  struct Entry {
    std::string rel;
    Result result;
    fs::path place;
  };
  std::vector<Entry> entries;
  // Forty plain files; when i % 7 == 3 (i = 3, 10, 17, 24, 31, 38) the entry uses forward slashes.
  // The special entries are inserted after given plain ones, so they fall at scattered positions
  // in the list.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    // Either slash, and now and then the other one: the folder as written differs, the place not.
    const std::string rel = i % 7 == 3 ? "Боты_работы/miner/data/" + name : folder + "\\" + name;
    entries.push_back({rel, Result::Linked, there / name});
    if (i == 5) entries.push_back({folder + "\\old.txt", Result::Linked, there / "old.txt"});
    if (i == 9) entries.push_back({folder + "\\miner_targets.json", Result::Kept, there / "miner_targets.json"});
    if (i == 13) entries.push_back({folder + "\\in_the_way", Result::Untouched, there / "in_the_way"});
    if (i == 17) entries.push_back({folder + "\\tool.exe", Result::Linked, there / "tool.exe"});
    if (i == 21 && file_link) entries.push_back({folder + "\\link_out", Result::Untouched, outside});
    if (i == 25) entries.push_back({folder + "\\new\\deeper.bin", Result::Linked, there / "new" / "deeper.bin"});
    // \xff\xfe is not valid UTF-8. The directory scan below checks that the entry left no file
    // under some mangled name either.
    if (i == 29) entries.push_back({folder + "\\bad\xff\xfe.bin", Result::Absent, {}});
    // The ".." leaves the folder of many files: the file lands one level up, in miner.
    if (i == 33) entries.push_back({folder + "\\..\\up.bin", Result::Linked, app("Боты_работы/miner/up.bin")});
  }
  Json files = Json::object();
  for (const auto& e : entries) files[e.rel] = cached("content of " + e.rel);
  // A duplicate key would have merged two entries; the sizes must match.
  ASSERT_EQ(files.size(), entries.size());

  for (int round = 0; round < 2; ++round) {  // the second time every place is taken already
    inst_._materialize_from_cache(files);
    for (const auto& e : entries) {
      const std::string blob = files[e.rel].get<std::string>();
      const std::string label = "round " + std::to_string(round) + ": " + e.rel;
      switch (e.result) {
        case Result::Linked:
          EXPECT_TRUE(same_file(e.place, layout_.BLOB_CACHE_DIR / blob)) << label;
          break;
        case Result::Kept:
          EXPECT_EQ(test::read_text(e.place), "{\"mine\": 1}") << label;
          break;
        case Result::Untouched:
          // The in_the_way folder and the linked-to outside file must not become the blob. The
          // outside file must also keep its own text.
          EXPECT_FALSE(same_file(e.place, layout_.BLOB_CACHE_DIR / blob)) << label;
          if (fs::is_regular_file(e.place)) {
            EXPECT_EQ(test::read_text(e.place), "outside") << label;
          }
          break;
        case Result::Absent:
          break;
      }
    }
    // Nothing else appeared in the folder: no name that is not UTF-8, no name cut wrongly.
    std::set<fs::path> expected;
    for (const auto& e : entries)
      if (!e.place.empty() && e.place.parent_path() == there) expected.insert(e.place.filename());
    expected.insert("new");
    if (file_link) expected.insert("link_out");
    for (const auto& entry : fs::directory_iterator(there))
      EXPECT_TRUE(expected.count(entry.path().filename())) << "round " << round << ": " << path_to_utf8(entry.path());
    EXPECT_TRUE(fs::is_directory(there / "in_the_way"));
#ifndef _WIN32
    // The .exe entry may run and an ordinary data file may not, in both rounds.
    EXPECT_TRUE(::access((there / "tool.exe").c_str(), X_OK) == 0);
    EXPECT_FALSE(::access((there / "f20.bin").c_str(), X_OK) == 0);
#endif
  }
}

// Everything below APP_DIR but the cache and the map: each folder, and each file with its content,
// whether it is its blob's own data or a copy, and whether it may run.
std::map<std::string, std::string> tree_of(const Layout& layout) {
  // Maps each path relative to APP_DIR to "folder", "other", or "link"/"copy", an optional " x "
  // when the owner may execute, and the content. An unexecutable copied file reads "copy program",
  // for example.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(layout.APP_DIR); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    // The cache lies under APP_DIR. disable_recursion_pending stops the iterator from descending
    // into it; the continue alone would not.
    if (p == layout.BLOB_CACHE_DIR) {
      it.disable_recursion_pending();
      continue;
    }
    if (p == layout.INSTALLED_FILE) continue;
    const std::string rel = path_to_utf8(p.lexically_relative(layout.APP_DIR));
    // symlink_status does not follow links, so a symbolic link is recorded as "other" rather than
    // as its target.
    const auto st = fs::symlink_status(p);
    if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else if (fs::is_regular_file(st)) {
      const std::string content = test::read_text(p);
      // Blobs in the callers are named by test::sha1_hex of their content, so the content alone
      // finds the blob to compare identity with.
      const bool linked = same_file(p, layout.BLOB_CACHE_DIR / test::sha1_hex(content));
#ifdef _WIN32
      const bool runs = false;  // the name decides there
#else
      const bool runs = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
#endif
      out[rel] = std::string(linked ? "link" : "copy") + (runs ? " x " : " ") + content;
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// A first install of many files into several new folders fills the folders side by side. Whatever
// the list holds, the tree that comes out is the one the same list gives installed a few entries at
// a time, which always goes one file after another.
TEST_F(InstallationTest, AFirstInstallOfManyFoldersGivesTheTreeOfOneFileAfterAnother) {
  using Entries = std::vector<std::pair<std::string, std::string>>;  // manifest path → content
  // many("mod/a", 2) gives {"mod/a/f0.bin", "mod/a 0"} and {"mod/a/f1.bin", "mod/a 1"}. A tag goes
  // between the folder and the number, so the same paths can carry new contents.
  const auto many = [](const std::string& folder, int n, const std::string& tag = "") {
    Entries out;
    for (int i = 0; i < n; ++i) out.emplace_back(folder + "/f" + std::to_string(i) + ".bin", folder + tag + " " + std::to_string(i));
    return out;
  };
  // Concatenates the parts in order; the order of entries is part of each case.
  const auto join = [](std::initializer_list<Entries> parts) {
    Entries out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The default member initializers let a case list only its label and entries. Later fields are
  // given only where a case needs them.
  struct Case {
    std::string label;
    Entries entries;
    std::set<std::string> uncached = {};  // contents whose blob the cache lacks
    std::function<void(const Layout&)> before = [](const Layout&) {};
    bool cache_elsewhere = false;  // on another file system: no link can be made
  };
  // Ninety entries across three folders, one nested. Most cases carry them, so each tree is large
  // enough to exercise a multi-folder install.
  const Entries bulk = join({many("mod/a", 30), many("mod/b", 30), many("mod/c/deep", 30)});
  // The manifests keep each problem at several places: a file where later entries need a folder,
  // and the reverse. They also include one place under two spellings, blobs missing for whole
  // folders, existing folders, a folder that cannot be made, letter-case twins, dot segments,
  // top-level files, one large folder, and a cache on another file system.
  std::vector<Case> cases{
      {"plain, with a program", join({bulk, {{"mod/mod.exe", "program"}}})},
      {"a file where later entries need a folder", join({{{"mod/data", "file first"}}, many("mod/data/x", 70), bulk})},
      {"a folder where later entries put files", join({many("mod/data/x", 70), {{"mod/data/x", "file last"}, {"mod/data", "file"}}, bulk})},
      {"one place spelled twice, a kept file twice",
       join({bulk,
             {{"mod/a/twice.bin", "first spelling"}, {"mod\\a\\twice.bin", "second spelling"},
              {"mod/b/b_targets.json", "kept first"}, {"mod/b/b_targets.json.x", "x"}, {"mod\\b\\b_targets.json", "kept second"}}})},
      {"folders whose blobs are missing", join({many("mod/gone", 10), many("only/for/gone", 3), many("mod/half", 10), bulk}),
       [&] {
         // Contents whose blobs are not written: all of mod/gone and only/for/gone, and the
         // even-numbered half of mod/half.
         std::set<std::string> out;
         for (int i = 0; i < 10; ++i) out.insert("mod/gone " + std::to_string(i));
         for (int i = 0; i < 3; ++i) out.insert("only/for/gone " + std::to_string(i));
         for (int i = 0; i < 10; i += 2) out.insert("mod/half " + std::to_string(i));
         return out;
       }()},
      {"folders that exist already", join({many("mod/old", 5, " new"), {{"mod/old/old_targets.json", "theirs"}}, many("mod/empty", 5), bulk}),
       {},
       [](const Layout& l) {
         // Runs after the cache is filled. mod/old holds a stale f1.bin and a targets file that
         // must stay "mine"; mod/empty already exists.
         fs::create_directories(l.APP_DIR / "mod/old");
         fs::create_directories(l.APP_DIR / "mod/empty");
         test::write_text(l.APP_DIR / "mod/old/f1.bin", "old");
         test::write_text(l.APP_DIR / "mod/old/old_targets.json", "mine");
       }},
      {"a folder that cannot be made", join({many("blocker/sub", 10), bulk}), {},
       [](const Layout& l) { test::write_text(l.APP_DIR / "blocker", "a file"); }},
      {"names that differ in letter case only", join({{{"mod/Data", "upper"}}, many("mod/data", 40), many("MOD/A", 40), bulk})},
      {"dot segments", join({bulk, {{"mod/./a/dot.bin", "dot"}, {"mod/x/../b/up.bin", "up"}, {"mod/a/..", "folder itself"}}})},
      {"files of the application folder itself", join({{{"top1.txt", "t1"}, {"top2.txt", "t2"}}, bulk})},
      {"everything in one folder", many("mod/all", 100)},
#ifndef _WIN32
      {"the cache on another file system", join({bulk, {{"mod/mod.exe", "program"}}}), {}, [](const Layout&) {}, true},
#endif
  };

  // The /dev/shm folders made for the cross-file-system case. Cleanup's destructor removes them
  // even when an ASSERT ends the test early, and it is declared after the vector, so it runs
  // before the vector is destroyed.
  std::vector<fs::path> elsewhere;
  struct Cleanup {
    std::vector<fs::path>& dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const auto& d : dirs) fs::remove_all(d, ec);
    }
  } cleanup{elsewhere};
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    std::vector<Layout> layouts;
    // Each case gets two identical layouts: caseN/whole for one call with the whole list and
    // caseN/few for calls in slices.
    for (const char* way : {"whole", "few"}) {
      const Layout l = test::make_layout(dir_.path() / ("case" + std::to_string(n)) / way, LayoutKind::Packaged);
      fs::create_directories(l.APP_DIR);
      if (c.cache_elsewhere) {
#ifndef _WIN32
        struct stat shm {}, here {};
        // The break leaves fewer than two layouts, which is reported and skipped below. This
        // happens when /dev/shm is missing or shares a device with APP_DIR.
        if (::stat("/dev/shm", &shm) != 0 || ::stat(l.APP_DIR.c_str(), &here) != 0 || shm.st_dev == here.st_dev) break;
        // The guard is used only for its unique name; its own folder is removed at the end of the
        // block.
        TempDir name_guard{"inst-shm"};  // only for its unique name
        elsewhere.push_back(fs::path("/dev/shm") / name_guard.path().filename());
        fs::create_directories(elsewhere.back());
        // The cache is made a link into /dev/shm before create_directories runs below. That call
        // then finds a folder through the link and leaves it.
        fs::create_directory_symlink(elsewhere.back(), l.BLOB_CACHE_DIR);
#endif
      }
      fs::create_directories(l.BLOB_CACHE_DIR);
      for (const auto& [rel, content] : c.entries) {
        if (c.uncached.count(content)) continue;
        // Blobs are named by the SHA-1 of their content, so entries with equal content share one
        // blob.
        test::write_text(l.BLOB_CACHE_DIR / test::sha1_hex(content), content);
#ifndef _WIN32
        // Blobs of .exe entries are given mode 0640, so any execute bit in the tree must come from
        // the install.
        if (rel.ends_with(".exe")) ::chmod((l.BLOB_CACHE_DIR / test::sha1_hex(content)).c_str(), 0640);
#endif
      }
      // Runs after the cache is filled and before any install, on both layouts alike.
      c.before(l);
      layouts.push_back(l);
    }
    // Only the cross-file-system case can end up with one layout.
    if (layouts.size() < 2) {
      std::cout << c.label << ": not tried, /dev/shm is missing or on this file system\n";
      continue;
    }
    Json whole = Json::object();
    // "mod/a/twice.bin" and "mod\\a\\twice.bin" are different keys, so both survive into the map.
    for (const auto& [rel, content] : c.entries) whole[rel] = test::sha1_hex(content);
    ASSERT_EQ(whole.size(), c.entries.size()) << c.label << ": every entry needs a path of its own";
    // The whole list in one call, against the few-at-a-time reference built next.
    Installation(layouts[0])._materialize_from_cache(whole);
    Installation few(layouts[1]);
    // Slices of 50 in list order. 181 entries, for example, are installed as 0–49, 50–99, 100–149
    // and 150–180.
    for (std::size_t from = 0; from < c.entries.size(); from += 50) {
      Json part = Json::object();
      for (std::size_t i = from; i < std::min(from + 50, c.entries.size()); ++i)
        part[c.entries[i].first] = test::sha1_hex(c.entries[i].second);
      few._materialize_from_cache(part);
    }
    const auto got = tree_of(layouts[0]), want = tree_of(layouts[1]);
    // At least eleven paths, so two empty trees cannot match and pass.
    EXPECT_GT(want.size(), 10u) << c.label;
    EXPECT_EQ(got, want) << c.label;
  }
}

#ifndef _WIN32
// With the cache on another file system, no hard link can be made. Each file is then copied with
// its blob's content, modification time and permissions, and the blob stays in the cache.
TEST_F(InstallationTest, AcrossFileSystemsEveryFileIsACopyWithTimesAndMode) {
  // The cache on a tmpfs, the bots folder on the temporary folder's file system.
  struct stat shm {}, tmp {};
  // Needs /dev/shm on a different device from the temporary folder; otherwise the test is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "/dev/shm is missing or on the same file system as " << dir_.path();
  TempDir shm_dir_guard{"inst-shm"};  // only for its unique name
  const fs::path cache_elsewhere = fs::path("/dev/shm") / shm_dir_guard.path().filename();
  fs::create_directories(cache_elsewhere);
  // Removes the /dev/shm folder on every way out of the test, failed assertions included.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{cache_elsewhere};
  // The cache folder from SetUp is still empty, so the non-recursive remove succeeds before the
  // link takes its place.
  fs::remove(layout_.BLOB_CACHE_DIR);
  fs::create_directory_symlink(cache_elsewhere, layout_.BLOB_CACHE_DIR);

  const std::string exe = cached("#!program"), data = cached("data");
  ::chmod((layout_.BLOB_CACHE_DIR / exe).c_str(), 0751);
  // Thirty days back, so a copy stamped at install time would show a different modification time.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(layout_.BLOB_CACHE_DIR / exe, when);
  const Json files{{"Боты_работы/gym_bot/gym_bot.exe", exe}, {"Боты_работы/gym_bot/data.bin", data}};
  inst_._materialize_from_cache(files);
  for (const auto& [path, blob] : files.items()) {
    const fs::path cache = layout_.BLOB_CACHE_DIR / blob.get<std::string>();
    EXPECT_FALSE(same_file(app(path), cache)) << path;
    EXPECT_EQ(test::read_text(app(path)), test::read_text(cache)) << path;
    EXPECT_TRUE(fs::exists(cache)) << "the cache keeps its own";
    // Equal times show the copy took the blob's time and did not keep the time of its own
    // creation.
    EXPECT_EQ(fs::last_write_time(app(path)), fs::last_write_time(cache)) << path;
    EXPECT_EQ(fs::status(app(path)).permissions(), fs::status(cache).permissions()) << path;
  }
  // The copy is not left under a ".tmp" name beside the program.
  EXPECT_FALSE(present(app("Боты_работы/gym_bot/gym_bot.exe.tmp")));
}
#endif

// Hashes are deduplicated and sorted: {"b", "a", "b"} becomes ["a", "b"]. Updating "rock" keeps it
// first, and "farm" is added after it. The file's exact text is compared.
TEST_F(InstallationTest, MarkInstalledRecordsDistinctSortedNamesAndKeepsPlaces) {
  inst_._mark_installed("rock", "r1", {"b", "a", "b"});
  EXPECT_EQ(test::read_text(layout_.INSTALLED_FILE), R"({"rock": {"revision": "r1", "hashes": ["a", "b"]}})");
  // An empty revision and no hashes still make a record.
  inst_._mark_installed("farm", "", {});
  inst_._mark_installed("rock", "r2", {"c"});
  EXPECT_EQ(test::read_text(layout_.INSTALLED_FILE),
            R"({"rock": {"revision": "r2", "hashes": ["c"]}, "farm": {"revision": "", "hashes": []}})");
  // No temporary file is left next to the map after writing.
  EXPECT_FALSE(present(app("installed.json.tmp")));
  EXPECT_EQ(inst_._installed_revision("rock"), "r2");
  EXPECT_EQ(inst_._installed_revision("farm"), "");
}

// The check equates acceptance with the map containing key "k", so each accepted case text carries
// that key. No text yields a "gym" revision. After a rejected text, marking writes a map holding
// only the new record.
TEST_F(InstallationTest, AMapOfBadShapeReadsAsEmptyAndAMarkStartsAfresh) {
  for (const auto& c : test::outside_json_cases(json_limits::kInstalledFile)) {
    SCOPED_TRACE(c.name);
    test::write_text(layout_.INSTALLED_FILE, c.text);
    EXPECT_EQ(inst_._installed_map().contains("k"), c.accepted);
    EXPECT_FALSE(inst_._installed_revision("gym").has_value());
    if (c.accepted) continue;
    inst_._mark_installed("gym", "r", {"x"});
    EXPECT_EQ(test::read_text(layout_.INSTALLED_FILE), R"({"gym": {"revision": "r", "hashes": ["x"]}})");
  }
}

// Marking recreates a removed APP_DIR. A map that is a JSON array is replaced by one holding only
// the new record, so the earlier "gym" record is gone.
TEST_F(InstallationTest, MarkInstalledCreatesTheFolderAndRecoversFromABadMap) {
  fs::remove_all(layout_.APP_DIR);
  inst_._mark_installed("gym", "r", {"x"});
  EXPECT_EQ(inst_._installed_revision("gym"), "r");
  test::write_text(layout_.INSTALLED_FILE, "[1, 2]");
  inst_._mark_installed("afk", "q", {});
  EXPECT_EQ(test::read_text(layout_.INSTALLED_FILE), R"({"afk": {"revision": "q", "hashes": []}})");
}

// One thread per entry of BOT_SCRIPTS, each marking its own key five times. Every record must
// survive, so concurrent updates of the map do not lose one another's writes.
TEST_F(InstallationTest, PreparationsFinishingTogetherKeepEachOthersRecords) {
  std::vector<std::thread> threads;
  for (const auto& mode : BOT_SCRIPTS)
    threads.emplace_back([&, key = std::string(mode.key)] {
      for (int round = 0; round < 5; ++round) inst_._mark_installed(key, "rev-" + key, {key});
    });
  for (auto& t : threads) t.join();
  const Json map = inst_._installed_map();
  ASSERT_EQ(map.size(), BOT_SCRIPTS.size());
  for (const auto& mode : BOT_SCRIPTS) EXPECT_EQ(inst_._installed_revision(mode.key), "rev-" + std::string(mode.key));
}

// Readiness needs a record that is an object with at least one member, and the program file. A
// string revision is not required: a record with only "hashes", or with a null "revision", counts,
// while {} does not.
TEST_F(InstallationTest, RevisionAndReadinessFollowTheMapAndTheProgram) {
  struct Case {
    std::string label;
    std::optional<std::string> map;  // installed.json's content; none: no file
    bool program;                    // the mode's executable exists
    std::optional<std::string> revision;
    bool ready;
  };
  const std::vector<Case> cases{
      {"no map", std::nullopt, true, std::nullopt, false},
      {"not JSON", "{\"fishing\": ", true, std::nullopt, false},
      {"a list", "[{\"fishing\": {\"revision\": \"r\"}}]", true, std::nullopt, false},
      {"record not an object", R"({"fishing": "r"})", true, std::nullopt, false},
      {"empty record", R"({"fishing": {}})", true, std::nullopt, false},
      {"record without revision", R"({"fishing": {"hashes": []}})", true, std::nullopt, true},
      {"null revision", R"({"fishing": {"revision": null}})", true, std::nullopt, true},
      {"installed", R"({"fishing": {"revision": "r7", "hashes": []}})", true, "r7", true},
      {"installed, program deleted", R"({"fishing": {"revision": "r7", "hashes": []}})", false, "r7", false},
      {"another mode installed", R"({"rock": {"revision": "r7", "hashes": []}})", true, std::nullopt, false},
  };
  // The mode "fishing" is checked against the program at the path the layout gives for
  // "fishing_bot".
  const fs::path program = layout_._bot_path("fishing_bot");
  for (const auto& c : cases) {
    std::error_code ec;
    // Both files are removed before each case, so the cases are independent. The error_code form
    // tolerates files that are already absent.
    fs::remove(layout_.INSTALLED_FILE, ec);
    fs::remove(program, ec);
    if (c.map) test::write_text(layout_.INSTALLED_FILE, *c.map);
    if (c.program) {
      fs::create_directories(program.parent_path());
      test::write_text(program, "exe");
    }
    EXPECT_EQ(inst_._installed_revision("fishing"), c.revision) << c.label;
    EXPECT_EQ(inst_._bot_ready("fishing"), c.ready) << c.label;
  }
  // An unknown mode is never ready.
  EXPECT_FALSE(inst_._bot_ready("no_such_mode"));
}

// In the development layout a record alone does not make a mode ready. The script file does, with
// or without a record.
TEST_F(InstallationTest, InTheDevelopmentLayoutReadinessIsTheScriptAlone) {
  const Layout dev = test::make_layout(dir_.path() / "dev", LayoutKind::Development);
  Installation inst{dev};
  fs::create_directories(dev.APP_DIR);
  test::write_text(dev.INSTALLED_FILE, R"({"rock": {"revision": "r", "hashes": []}})");
  EXPECT_FALSE(inst._bot_ready("rock")) << "a record without the script";
  fs::create_directories(dev.BOTS_DIR);
  test::write_text(dev._bot_path("rock_collector"), "print()");
  EXPECT_TRUE(inst._bot_ready("rock"));
  test::write_text(dev._bot_path("farm_bot"), "print()");
  EXPECT_TRUE(inst._bot_ready("farm")) << "no record needed";
}

// Collection deletes each regular cache file whose name, with one trailing ".part" removed, no
// record's "hashes" list names. No map, or an unreadable one, names nothing. A folder in the cache
// is left in place.
TEST_F(InstallationTest, CollectionKeepsWhatARecordNames) {
  const std::string A = blob_name(0xA), B = blob_name(0xB), C = blob_name(0xC), D = blob_name(0xD),
                    E = blob_name(0xE);
  struct Case {
    std::string label;
    std::optional<std::string> map;
    std::vector<std::string> cache;  // regular files in the cache
    std::vector<std::string> kept;
  };
  // Two well-formed records: rock names A, and farm names B and A.
  const std::string two_records = "{\"rock\": {\"revision\": \"1\", \"hashes\": [\"" + A + "\"]}, \"farm\": {\"revision\": \"2\", \"hashes\": [\"" + B + "\", \"" + A + "\"]}}";
  // In the wrong-shape case, rock's value is a list and farm's "hashes" is a string, so neither
  // names anything. gym's list yields D, and its number 5 is ignored. ".part.part" loses only its
  // last ".part" and still does not name A; ".tmp" is not stripped.
  const std::vector<Case> cases{
      {"records naming A and B", two_records, {A, B, C, A + ".part", C + ".part"}, {A, B, A + ".part"}},
      {"an unreadable map keeps nothing", "{\"rock\"", {A, B + ".part"}, {}},
      {"no map keeps nothing", std::nullopt, {A, D}, {}},
      {"records of the wrong shape name nothing",
       "{\"rock\": [\"" + A + "\"], \"farm\": {\"hashes\": \"" + B + "\"}, \"gym\": {\"hashes\": [\"" + D + "\", 5]}}",
       {A, B, D},
       {D}},
      {"only a final .part is stripped", two_records, {A + ".part.part", A + ".tmp"}, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(layout_.BLOB_CACHE_DIR);
    // A folder named like a blob, rebuilt for every case, must outlive collection.
    fs::create_directories(layout_.BLOB_CACHE_DIR / E);  // a folder is never touched
    std::error_code ec;
    fs::remove(layout_.INSTALLED_FILE, ec);
    if (c.map) test::write_text(layout_.INSTALLED_FILE, *c.map);
    for (const auto& name : c.cache) test::write_text(layout_.BLOB_CACHE_DIR / name, name);
    // Runs against the map and cache of this case only.
    inst_._gc_cache();
    std::vector<std::string> left;
    // Only regular files are compared, so the E folder is checked separately.
    for (const auto& e : fs::directory_iterator(layout_.BLOB_CACHE_DIR))
      if (e.is_regular_file()) left.push_back(path_to_utf8(e.path().filename()));
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = c.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept) << c.label;
    EXPECT_TRUE(fs::is_directory(layout_.BLOB_CACHE_DIR / E)) << c.label;
  }
}

// With no cache folder, collection creates none. With a file at the cache's path, collection
// leaves its content as it was.
TEST_F(InstallationTest, CollectionOfAMissingOrWrongCacheIsSilent) {
  fs::remove_all(layout_.BLOB_CACHE_DIR);
  inst_._gc_cache();
  EXPECT_FALSE(present(layout_.BLOB_CACHE_DIR)) << "nothing is created";
  test::write_text(layout_.BLOB_CACHE_DIR, "a file where the cache should be");
  inst_._gc_cache();
  EXPECT_EQ(test::read_text(layout_.BLOB_CACHE_DIR), "a file where the cache should be");
}

// The blob is installed, then collected because no record names it. The installed name still reads
// the same bytes after the cache's name is deleted.
TEST_F(InstallationTest, CollectionNeverBreaksAnInstalledFile) {
  const std::string blob = cached("still here");
  inst_._materialize_from_cache(Json{{"Боты_работы/afk/antiafk_bot.exe", blob}});
  inst_._gc_cache();  // no record names the blob
  EXPECT_FALSE(present(layout_.BLOB_CACHE_DIR / blob));
  EXPECT_EQ(test::read_text(app("Боты_работы/afk/antiafk_bot.exe")), "still here");
}

}  // namespace
}  // namespace velmora
