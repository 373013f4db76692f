/*
 * Tests extract_archive with delivery::_safe_target as its confinement rule: escaping member
 * names, how members map to files, damaged or oversized archives and a corrupted member. Each case
 * builds a zip with test::write_zip in a fresh temporary folder and checks the outcome or
 * exception and what landed in the stage folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/text.h"
#include "delivery/installation.h"
#include "support/support.h"
#include "update/archive.h"
#include "zip_maker.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using test::ZipEntry;

const ConfineFn kConfine = [](const fs::path& base, const std::string& rel) { return delivery::_safe_target(base, rel); };

// Every regular file under `root`, relative, "/" between folders.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error ends the walk quietly; paths are made relative with "/" separators and then sorted,
  // so comparisons do not depend on directory order.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) { const auto g = it->path().lexically_relative(root).generic_u8string(); out.emplace_back(g.begin(), g.end()); }
  std::sort(out.begin(), out.end());
  return out;
}

// Each Fixture has its own temporary folder, so one case's leftovers cannot reach the next.
struct Fixture {
  test::TempDir dir{"archive"};
  fs::path zip = dir.path() / "update.zip";
  fs::path stage = dir.path() / "stage";
  Fixture() { fs::create_directories(stage); }
};

TEST(ExtractArchive, OneEscapingMemberRefusesTheWholeArchive) {
  // The list covers parent steps, backslashes, absolute paths, drive letters with and without a
  // separator, and names that escape only after normalising.
  const char* escaping[] = {"../x", "..\\x", "stage/../../x", "/abs/x", "C:\\x", "C:/x", "c:x", "sub/../../x"};
  for (const char* name : escaping) {
    Fixture f;
    // The escaping member comes after two valid ones, so the empty stage shows nothing was written
    // before the refusal.
    test::write_zip(f.zip, {{"VelmoraHelper.exe", "new"}, {"readme.txt", "hi"}, {name, "evil"}});
    EXPECT_EQ(extract_archive(f.zip, f.stage, kConfine), ExtractOutcome::Escaping) << name;
    EXPECT_TRUE(files_under(f.dir.path() / "stage").empty()) << name;
    // "../x" resolved from the stage folder would land here, beside the stage.
    EXPECT_FALSE(fs::exists(f.dir.path() / "x")) << name;
  }
}

TEST(ExtractArchive, WritesMembersUnderTheirNamesAndSkipsFolderEntries) {
  Fixture f;
  // Folder entries produce no files, the backslash name becomes docs/readme.txt and "a/b/../c.txt"
  // is normalised to a/c.txt.
  test::write_zip(f.zip, {{"bin/", ""},
                          {"VelmoraHelper.exe", "new launcher"},
                          {"bin/tool.dll", "tool"},
                          {"docs\\readme.txt", "read me"},
                          {"empty/", ""},
                          {"a/b/../c.txt", "c"}});
  // A file already in the stage must be replaced by the member of the same name.
  test::write_text(f.stage / "VelmoraHelper.exe", "an older copy");
  EXPECT_EQ(extract_archive(f.zip, f.stage, kConfine), ExtractOutcome::Extracted);
  EXPECT_EQ(files_under(f.stage), (std::vector<std::string>{"VelmoraHelper.exe", "a/c.txt", "bin/tool.dll", "docs/readme.txt"}));
  EXPECT_EQ(test::read_text(f.stage / "VelmoraHelper.exe"), "new launcher");
  EXPECT_FALSE(fs::exists(f.stage / "empty"));
}

TEST(ExtractArchive, DamagedOrOversizedArchivesAreErrors) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    // Most cases keep the default limits; the designated initialisers below lower a single one.
    ArchiveLimits limits;
  };
  const std::string big(3000, 'z');
  const Case cases[] = {
      {"empty file", [](const fs::path& p) { test::write_text(p, ""); }, {}},
      {"not a zip", [](const fs::path& p) { test::write_text(p, "<html>502 Bad Gateway</html>"); }, {}},
      {"truncated",
       [&](const fs::path& p) {
         test::write_zip(p, {{"VelmoraHelper.exe", big}});
         const std::string bytes = test::read_text(p);
         // Keeping only the first half removes the end of the archive.
         test::write_text(p, bytes.substr(0, bytes.size() / 2));
       },
       {}},
      {"a member that claims gigabytes",
       [](const fs::path& p) { test::write_zip(p, {{"VelmoraHelper.exe", "tiny", std::uint64_t{5} << 30}}); }, {}},
      {"a member longer than it claims",
       [](const fs::path& p) { test::write_zip(p, {{"VelmoraHelper.exe", "0123456789", 4}}); }, {}},
      {"a member beyond the limit",
       [&](const fs::path& p) { test::write_zip(p, {{"VelmoraHelper.exe", big}}); },
       {.max_member_bytes = 1000}},
      {"members beyond the total",
       [&](const fs::path& p) { test::write_zip(p, {{"VelmoraHelper.exe", big}, {"b", big}}); },
       {.max_total_bytes = 5000}},
      {"thousands of members",
       [](const fs::path& p) {
         std::vector<ZipEntry> many;
         // 3001 members in all, expected to exceed the default member count.
         for (int i = 0; i < 3000; ++i) many.push_back({"m" + std::to_string(i), ""});
         many.push_back({"VelmoraHelper.exe", "x"});
         test::write_zip(p, many);
       },
       {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.make(f.zip);
    // Each of these must throw ArchiveError rather than return an outcome.
    EXPECT_THROW(extract_archive(f.zip, f.stage, kConfine, c.limits), ArchiveError) << c.what;
  }
}

TEST(ExtractArchive, ACorruptedMemberFailsItsChecksum) {
  Fixture f;
  const std::string content(20000, 'q');
  test::write_zip(f.zip, {{"VelmoraHelper.exe", content}});
  std::string bytes = test::read_text(f.zip);
  // The stored data of the one member starts after its 30-byte local header and its name.
  bytes[30 + 17 + 5] ^= 0x5a;
  test::write_text(f.zip, bytes);
  EXPECT_THROW(extract_archive(f.zip, f.stage, kConfine), ArchiveError);
}

}  // namespace
}  // namespace velmora::update
