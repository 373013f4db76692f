/*
 * Tests materialize_frontend and frontend_signature on two small embedded bundles. A bundle is
 * written into a folder named after its identifier, with each file's modification time set to its
 * build time. A later call reuses that folder and restores damaged or missing files. The signature
 * is then compared across folders and bundles.
 */
#include "update/packaged_frontend.h"

#include <gtest/gtest.h>

#include "app/startup.h"
#include "common/text.h"
#include "support/support.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

// 2024-03-01 12:00:00 UTC and a day later.
constexpr std::int64_t kBuilt = 1709294400;
// One day, 86400 seconds, after kBuilt.
constexpr std::int64_t kLater = kBuilt + 86400;

const EmbeddedFile kFirst[] = {
    {"index.html", "<main>one</main>", kBuilt},
    {"app.js", "start()", kBuilt - 60},
    {"assets/logo.svg", "<svg/>", kBuilt - 120},
};
// Only index.html differs from kFirst, in its bytes and in its later time.
const EmbeddedFile kSecond[] = {
    {"index.html", "<main>two</main>", kLater},
    {"app.js", "start()", kBuilt - 60},
    {"assets/logo.svg", "<svg/>", kBuilt - 120},
};
// The first field becomes the folder name, as the first test checks.
const FrontendBundle kBundle1{"1111aaaa2222bbbb", kFirst};
const FrontendBundle kBundle2{"3333cccc4444dddd", kSecond};

std::int64_t seconds_of(const fs::path& file) {
  // Turns the file's modification time into whole seconds since the Unix epoch, the unit of
  // EmbeddedFile::mtime.
  const auto t = std::chrono::file_clock::to_sys(fs::last_write_time(file));
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(PackagedFrontend, WritesTheFilesWithTheirBuildTimesIntoAFolderNamedAfterTheContent) {
  test::TempDir dir("frontend");
  const fs::path here = materialize_frontend(kBundle1, dir / "frontend");
  EXPECT_EQ(here, dir / "frontend" / "1111aaaa2222bbbb");
  for (const auto& f : kFirst) {
    EXPECT_EQ(test::read_text(here / path_from_utf8(f.name)), f.bytes) << f.name;
    EXPECT_EQ(seconds_of(here / path_from_utf8(f.name)), f.mtime) << f.name;
  }
}

TEST(PackagedFrontend, ReusesAnUnchangedFolderAndMendsADamagedOne) {
  test::TempDir dir("frontend");
  const fs::path here = materialize_frontend(kBundle1, dir / "frontend");
  // Damages the folder three ways: a stray file, a changed file and a missing file.
  test::write_text(here / "left-by-the-web-view.txt", "x");
  test::write_text(here / "app.js", "cut");
  fs::remove(here / "assets" / "logo.svg");

  EXPECT_EQ(materialize_frontend(kBundle1, dir / "frontend"), here);
  // A file that is not part of the bundle is left in place.
  EXPECT_TRUE(fs::exists(here / "left-by-the-web-view.txt"));
  EXPECT_EQ(test::read_text(here / "app.js"), "start()");
  EXPECT_EQ(seconds_of(here / "app.js"), kBuilt - 60);
  EXPECT_EQ(test::read_text(here / "assets" / "logo.svg"), "<svg/>");
}

TEST(PackagedFrontend, TheSignatureChangesExactlyWhenTheFrontEndDoes) {
  test::TempDir dir("frontend");
  const std::string first = frontend_signature(materialize_frontend(kBundle1, dir / "a"));
  // Another start, another machine: the same executable gives the same signature.
  EXPECT_EQ(frontend_signature(materialize_frontend(kBundle1, dir / "a")), first);
  EXPECT_EQ(frontend_signature(materialize_frontend(kBundle1, dir / "b")), first);
  // kBuilt is the latest of the bundle's three times; the signature equals it counted in
  // nanoseconds, as a decimal string.
  EXPECT_EQ(first, std::to_string(kBuilt * 1000000000LL));
  // The update brings a new front end: a new folder, a new signature, the old folder untouched.
  const fs::path second = materialize_frontend(kBundle2, dir / "a");
  // The new bundle gets a folder named after its own identifier.
  EXPECT_NE(second, dir / "a" / "1111aaaa2222bbbb");
  EXPECT_NE(frontend_signature(second), first);
  EXPECT_EQ(test::read_text(dir / "a" / "1111aaaa2222bbbb" / "index.html"), "<main>one</main>");
}

}  // namespace
}  // namespace velmora::update
