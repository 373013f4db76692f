/*
 * Checks the generator that turns the update's five paths into the bytes of a cmd.exe batch
 * script. Each test builds a ScriptCodePage with script_code_page and then replaces its short_form
 * hook, so the result does not depend on the disk. The golden test fixes the whole 866 script. The
 * 437 tests check that the generator swaps in short forms where the code page cannot hold a path,
 * and throws UnnamablePath when no form fits. The encoder tests pin down the strict per-character
 * mapping underneath. Only the Windows test lets the real hook ask the volume.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/text.h"
#include "platform/codepage.h"
#include "support/support.h"
#include "update/update_script.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

// Windows paths as text: on Linux each is one file name, which is all the generator needs.
ScriptPaths russian_user_paths() {
  // The user name mixes Cyrillic letters, a space and a percent sign, so one path exercises
  // encoding, quoting and the doubling of "%" at once.
  const std::string home = "C:\\Users\\Пётр 100%\\AppData\\Local";
  // The stage and the archive share this temporary folder, which is why the golden script names
  // both beneath the same vlm_update_ prefix.
  const std::string temp = home + "\\Temp\\vlm_update_ab12cd34";
  ScriptPaths p;
  p.log = path_from_utf8(home + "\\VelmoraHelper\\logs\\update.log");
  p.new_exe = path_from_utf8(temp + "\\stage\\VelmoraHelper.exe");
  p.dst_exe = path_from_utf8(home + "\\Programs\\VelmoraHelper\\VelmoraHelper.exe");
  p.stage = path_from_utf8(temp + "\\stage");
  p.zip = path_from_utf8(temp + "\\update.zip");
  return p;
}

// The script as cmd.exe must read it on a Russian Windows: "Пётр" in code page 866 is
// 8F F1 E2 E0, every "%" of a path doubled, CR LF after each of the 25 lines.
const std::string kGolden866 =
    "@echo off\r\n"
    "set \"LOG=C:\\Users\\\x8F\xF1\xE2\xE0 100%%\\AppData\\Local\\VelmoraHelper\\logs\\update.log\"\r\n"
    "echo [%date% %time%] update: wait all instances> \"%LOG%\"\r\n"
    ":wait\r\n"
    "tasklist /fi \"IMAGENAME eq VelmoraHelper.exe\" 2>nul | find /i \"VelmoraHelper.exe\" >nul\r\n"
    "if not errorlevel 1 (ping -n 2 127.0.0.1 >nul & goto wait)\r\n"
    "echo [%date% %time%] all gone, settling>> \"%LOG%\"\r\n"
    "ping -n 3 127.0.0.1 >nul\r\n"
    "set /a n=0\r\n"
    ":copy\r\n"
    "copy /y \"C:\\Users\\\x8F\xF1\xE2\xE0 100%%\\AppData\\Local\\Temp\\vlm_update_ab12cd34\\stage\\VelmoraHelper.exe\" "
    "\"C:\\Users\\\x8F\xF1\xE2\xE0 100%%\\AppData\\Local\\Programs\\VelmoraHelper\\VelmoraHelper.exe\" >nul 2>>\"%LOG%\"\r\n"
    "if not errorlevel 1 goto started\r\n"
    "set /a n+=1\r\n"
    ">> \"%LOG%\" echo [%date% %time%] copy busy, retry %n%\r\n"
    "if %n% GEQ 60 (echo [%date% %time%] GAVE UP>> \"%LOG%\" & goto cleanup)\r\n"
    "ping -n 2 127.0.0.1 >nul\r\n"
    "goto copy\r\n"
    ":started\r\n"
    "ping -n 2 127.0.0.1 >nul\r\n"
    "echo [%date% %time%] copied, starting>> \"%LOG%\"\r\n"
    "start \"\" \"C:\\Users\\\x8F\xF1\xE2\xE0 100%%\\AppData\\Local\\Programs\\VelmoraHelper\\VelmoraHelper.exe\"\r\n"
    ":cleanup\r\n"
    "rmdir /s /q \"C:\\Users\\\x8F\xF1\xE2\xE0 100%%\\AppData\\Local\\Temp\\vlm_update_ab12cd34\\stage\" >nul 2>nul\r\n"
    "del /f /q \"C:\\Users\\\x8F\xF1\xE2\xE0 100%%\\AppData\\Local\\Temp\\vlm_update_ab12cd34\\update.zip\" >nul 2>nul\r\n"
    "(goto) 2>nul & del \"%~f0\"\r\n";

// Keeps the code page's encoding but makes the hook answer nullopt for every path. The generator
// can then use each path only as written, so the output is the same on any machine. Where the code
// page cannot hold a path, the generator must throw.
ScriptCodePage without_short_names(unsigned code_page) {
  ScriptCodePage cp = script_code_page(code_page);
  cp.short_form = [](const fs::path&) -> std::optional<fs::path> { return std::nullopt; };
  return cp;
}

TEST(UpdateScript, IsTheTwentyFiveLinesInTheOemCodePage) {
  const std::string bytes = update_script_bytes(russian_user_paths(), without_short_names(866));
  EXPECT_EQ(bytes, kGolden866);
  // Counts CR LF pairs by looking at adjacent bytes; the loop stops one byte early so that bytes[i
  // + 1] stays in range.
  std::size_t lines = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') ++lines;
  EXPECT_EQ(lines, 25u);
  // The first LF must directly follow the first CR, so the first line ends in CR LF rather than a
  // bare LF; the golden comparison above covers the other lines.
  EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1);
}

TEST(UpdateScript, NamesWhatTheCodePageCannotHoldByItsShortForm) {
  // Code page 437 has no Cyrillic: those paths appear in their 8.3 forms, the others unchanged.
  const ScriptPaths paths = russian_user_paths();
  // Keyed by the UTF-8 text of each path, because the hook below converts its fs::path with
  // path_to_utf8 before the lookup; any path not listed gets nullopt.
  const std::map<std::string, std::string> short_forms = {
      {path_to_utf8(paths.log), "C:\\Users\\0E5D~1\\AppData\\Local\\VELMOR~1\\logs\\update.log"},
      {path_to_utf8(paths.new_exe), "C:\\Users\\0E5D~1\\AppData\\Local\\Temp\\VLM_UP~1\\stage\\VELMOR~1.EXE"},
      {path_to_utf8(paths.dst_exe), "C:\\Users\\0E5D~1\\AppData\\Local\\Programs\\VELMOR~1\\VELMOR~1.EXE"},
      {path_to_utf8(paths.stage), "C:\\Users\\0E5D~1\\AppData\\Local\\Temp\\VLM_UP~1\\stage"},
      {path_to_utf8(paths.zip), "C:\\Users\\0E5D~1\\AppData\\Local\\Temp\\VLM_UP~1\\update.zip"},
  };
  ScriptCodePage cp = script_code_page(437);
  // Captures short_forms by reference; cp and the hook are used only inside this test, while the
  // map still exists.
  cp.short_form = [&](const fs::path& p) -> std::optional<fs::path> {
    auto it = short_forms.find(path_to_utf8(p));
    if (it == short_forms.end()) return std::nullopt;
    return path_from_utf8(it->second);
  };
  const std::string bytes = update_script_bytes(paths, cp);
  EXPECT_NE(bytes.find("set \"LOG=C:\\Users\\0E5D~1\\AppData\\Local\\VELMOR~1\\logs\\update.log\"\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("copy /y \"C:\\Users\\0E5D~1\\AppData\\Local\\Temp\\VLM_UP~1\\stage\\VELMOR~1.EXE\" "
                       "\"C:\\Users\\0E5D~1\\AppData\\Local\\Programs\\VELMOR~1\\VELMOR~1.EXE\" >nul 2>>\"%LOG%\"\r\n"),
            std::string::npos);
  EXPECT_NE(bytes.find("rmdir /s /q \"C:\\Users\\0E5D~1\\AppData\\Local\\Temp\\VLM_UP~1\\stage\" >nul 2>nul\r\n"),
            std::string::npos);
  // Once every path is replaced, the whole script, fixed text included, must be 7-bit ASCII; each
  // offending byte is reported on its own.
  for (unsigned char c : bytes) EXPECT_LT(c, 0x80) << "a byte outside ASCII";
}

TEST(UpdateScript, RefusesAPathWithoutAnyFormInTheCodePage) {
  // Code page 437 has no Cyrillic and the hook offers nothing, so the generator must throw rather
  // than write a path cmd.exe would misread.
  EXPECT_THROW(update_script_bytes(russian_user_paths(), without_short_names(437)), UnnamablePath);
  // A short form that still holds such a character names nothing either.
  ScriptCodePage cp = script_code_page(437);
  // The hook returns each path unchanged, so the "short form" still holds Cyrillic. The test
  // requires the generator to check the short form's encoding too, rather than accept any answer
  // from the hook.
  cp.short_form = [](const fs::path& p) -> std::optional<fs::path> { return p; };
  EXPECT_THROW(update_script_bytes(russian_user_paths(), cp), UnnamablePath);
}

TEST(UpdateScript, EncodesWithoutLookAlikes) {
  struct Case {
    const char* utf8;
    unsigned code_page;
    std::optional<std::string> expected;
  };
  // Each case gives the expected bytes, or nullopt where the code page has no exact character. "ł"
  // in 437 must fail rather than turn into a similar letter. CODE_PAGE_UTF8 passes the UTF-8 text
  // through unchanged.
  const Case cases[] = {
      {"Пётр", 866, std::string("\x8F\xF1\xE2\xE0")},
      {"Пётр", 437, std::nullopt},
      {"café", 437, std::string("caf\x82")},
      {"ł", 437, std::nullopt},  // no best-fit "l"
      {"plain", 866, std::string("plain")},
      {"Пётр", platform::CODE_PAGE_UTF8, std::string("Пётр")},
  };
  // Streaming c.utf8 names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(platform::encode_code_page(c.utf8, c.code_page), c.expected) << c.utf8;
}

#ifdef _WIN32
// Creates a real folder with a Cyrillic name so the volume may give it an 8.3 name, then lets the
// default hook of script_code_page(437) look it up.
TEST(UpdateScript, ASystemShortNameReplacesACyrillicFolder) {
  test::TempDir dir("script");
  const fs::path folder = dir / "Пётр";
  fs::create_directories(folder / "stage");
  test::write_text(folder / "stage" / "VelmoraHelper.exe", "x");
  test::write_text(folder / "update.zip", "x");
  ScriptPaths p;
  p.log = folder / "logs" / "update.log";  // not there yet: its existing part is shortened
  p.new_exe = folder / "stage" / "VelmoraHelper.exe";
  // The new and destination executables are the same existing file here, so every path except the
  // log exists on disk.
  p.dst_exe = folder / "stage" / "VelmoraHelper.exe";
  p.stage = folder / "stage";
  p.zip = folder / "update.zip";
  // Asks the platform for the folder's short name first. If there is none, or it still cannot be
  // encoded in 437, the test skips instead of failing.
  const auto shortened = platform::short_path_name(folder);
  if (!shortened || !platform::encode_code_page(path_to_utf8(*shortened), 437))
    GTEST_SKIP() << "this volume keeps no ASCII short names";
  const std::string bytes = update_script_bytes(p, script_code_page(437));
  const std::string short_text = *platform::encode_code_page(path_to_utf8(*shortened), 437);
  EXPECT_NE(bytes.find("set \"LOG=" + short_text + "\\logs\\update.log\""), std::string::npos) << bytes;
}
#endif

}  // namespace
}  // namespace velmora::update
