/*
 * Turns the five paths of an update into the bytes of the batch script. Each path is encoded in
 * the script's code page, falling back to its short form, and has its percent signs doubled. The
 * fixed lines then wait for every VelmoraHelper.exe to exit, copy the new executable with up to
 * COPY_ATTEMPTS retries, start it, and remove the stage folder, the archive and the script itself.
 * Encoding comes in through ScriptCodePage, so the two factory functions only choose the code page
 * and the source of short names.
 */
#include "update/update_script.h"

#include "common/text.h"
#include "platform/codepage.h"

namespace velmora::update {
namespace {

// Tries the full path first and asks for a short form only when that fails; the short form is
// encoded again, since it too must fit the code page.
std::string path_text(const std::filesystem::path& path, const ScriptCodePage& code_page) {
  std::optional<std::string> text = code_page.encode(path);
  if (!text) {
    if (const auto shortened = code_page.short_form(path)) text = code_page.encode(*shortened);
  }
  if (!text) throw UnnamablePath("the script's code page cannot name " + path_to_utf8(path));
  // Inside a batch file "%" starts a variable even between quotes; "%%" is a literal one.
  std::string out;
  // Doubles each percent sign after encoding, so C:\50%off\a.exe is written as C:\50%%off\a.exe.
  for (char c : *text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

ScriptCodePage script_code_page(unsigned code_page) {
  ScriptCodePage cp;
  // Captures the code page number by value, so the returned functions stay usable after this call.
  cp.encode = [code_page](const std::filesystem::path& p) {
    return platform::encode_code_page(path_to_utf8(p), code_page);
  };
  cp.short_form = [](const std::filesystem::path& p) { return platform::short_path_name(p); };
  return cp;
}

ScriptCodePage system_script_code_page() { return script_code_page(platform::oem_code_page()); }

std::string update_script_bytes(const ScriptPaths& paths, const ScriptCodePage& code_page) {
  const std::string log = path_text(paths.log, code_page);
  const std::string new_exe = path_text(paths.new_exe, code_page);
  const std::string dst_exe = path_text(paths.dst_exe, code_page);
  const std::string stage = path_text(paths.stage, code_page);
  const std::string zip = path_text(paths.zip, code_page);
  // The retry count goes into the script as text; with 60, the copy gives up after its 60th
  // failure, each retry spaced by a two-echo ping of about one second.
  const std::string attempts = std::to_string(COPY_ATTEMPTS);

  // A failed copy jumps to cleanup without starting anything. The last line deletes the script
  // itself through %~f0, its full path; the (goto) before it ends the batch context, so cmd does
  // not read further lines from the deleted file.
  const std::vector<std::string> lines = {
      "@echo off",
      "set \"LOG=" + log + "\"",
      "echo [%date% %time%] update: wait all instances> \"%LOG%\"",
      ":wait",
      "tasklist /fi \"IMAGENAME eq VelmoraHelper.exe\" 2>nul | find /i \"VelmoraHelper.exe\" >nul",
      "if not errorlevel 1 (ping -n 2 127.0.0.1 >nul & goto wait)",
      "echo [%date% %time%] all gone, settling>> \"%LOG%\"",
      "ping -n 3 127.0.0.1 >nul",
      "set /a n=0",
      ":copy",
      "copy /y \"" + new_exe + "\" \"" + dst_exe + "\" >nul 2>>\"%LOG%\"",
      "if not errorlevel 1 goto started",
      "set /a n+=1",
      ">> \"%LOG%\" echo [%date% %time%] copy busy, retry %n%",
      "if %n% GEQ " + attempts + " (echo [%date% %time%] GAVE UP>> \"%LOG%\" & goto cleanup)",
      "ping -n 2 127.0.0.1 >nul",
      "goto copy",
      ":started",
      "ping -n 2 127.0.0.1 >nul",
      "echo [%date% %time%] copied, starting>> \"%LOG%\"",
      "start \"\" \"" + dst_exe + "\"",
      ":cleanup",
      "rmdir /s /q \"" + stage + "\" >nul 2>nul",
      "del /f /q \"" + zip + "\" >nul 2>nul",
      "(goto) 2>nul & del \"%~f0\"",
  };
  // Every line, the last included, ends in CR LF.
  std::string script;
  for (const auto& line : lines) {
    script += line;
    script += "\r\n";
  }
  return script;
}

}  // namespace velmora::update
