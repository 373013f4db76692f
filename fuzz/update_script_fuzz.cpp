// The update script writer: for any five paths (split at NUL bytes) that Windows could hold, the
// script either refuses them or has its 25 lines, every "%" of a path doubled, so cmd.exe sees
// exactly the variables of the script's own text and nothing a path brought in; and every byte
// is the code page's own form of the path.
#include "common/text.h"
#include "fuzz_support.h"
#include "platform/codepage.h"
#include "update/update_script.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// What cmd.exe expands in one line of a batch file: %% is a literal, %0–%9 and %~... are
// arguments, %name% a variable; a lone % is dropped. Returned in order.
std::vector<std::string> expansions(std::string_view line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') continue;
    if (i + 1 < line.size() && line[i + 1] == '%') {
      ++i;
    } else if (i + 1 < line.size() && (std::isdigit(static_cast<unsigned char>(line[i + 1])) || line[i + 1] == '~')) {
      std::size_t j = i + 1;
      while (j < line.size() && !std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
      out.emplace_back(line.substr(i, j + 1 - i));
      i = j;
    } else if (const auto close = line.find('%', i + 1); close != std::string_view::npos) {
      out.emplace_back(line.substr(i, close + 1 - i));
      i = close;
    } else {
      out.emplace_back("%");
    }
  }
  return out;
}

std::vector<std::vector<std::string>> expansions_by_line(const std::string& script) {
  std::vector<std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < script.size()) {
    const auto end = script.find("\r\n", start);
    if (end == std::string::npos) fuzz::fail("a line without CR LF");
    out.push_back(expansions(std::string_view(script).substr(start, end - start)));
    start = end + 2;
  }
  return out;
}

// Windows names hold no control characters and none of "<>|?*; such paths never reach the writer.
std::string windows_path(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\"<>|?*").find(c) != std::string_view::npos) c = '_';
  return "C:\\" + out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::text_of(data, size);
  std::string parts[5];
  for (auto& part : parts) {
    const auto [head, tail] = fuzz::split_at_nul(rest);
    part = windows_path(head);
    rest = tail;
  }
  const unsigned code_page = 866;
  update::ScriptCodePage cp = update::script_code_page(code_page);
  cp.short_form = [](const fs::path&) { return std::optional<fs::path>(); };
  const auto paths_of = [](const std::string (&p)[5]) {
    return update::ScriptPaths{.log = path_from_utf8(p[0]), .new_exe = path_from_utf8(p[1]), .dst_exe = path_from_utf8(p[2]),
                               .stage = path_from_utf8(p[3]), .zip = path_from_utf8(p[4])};
  };
  std::string script;
  try {
    script = update::update_script_bytes(paths_of(parts), cp);
  } catch (const update::UnnamablePath&) {
    bool any_unnamable = false;
    for (const auto& p : parts) any_unnamable = any_unnamable || !platform::encode_code_page(p, code_page);
    fuzz::check(any_unnamable, "a path the code page holds was refused");
    return 0;
  }
  std::string plain[5];
  for (int i = 0; i < 5; ++i) {
    plain[i] = parts[i];
    for (char& c : plain[i])
      if (c == '%') c = '_';
    const auto encoded = platform::encode_code_page(parts[i], code_page);
    fuzz::check((encoded && script.find(*encoded) != std::string::npos) || parts[i].find('%') != std::string::npos,
                "a path is not in its code page form", parts[i]);
  }
  const std::string reference = update::update_script_bytes(paths_of(plain), cp);
  const auto got = expansions_by_line(script), want = expansions_by_line(reference);
  fuzz::check(got.size() == 25, "the script has not 25 lines");
  fuzz::check(got == want, "a path brought in something cmd.exe expands");
  return 0;
}
