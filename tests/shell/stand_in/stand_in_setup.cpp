// stand_in_setup.exe: the test web view runtime for tests outside C++ (installers, the self-update
// run of the packaged launcher), taken from the libraries beside this program.
//   stand_in_setup install <root> [--no-entry | --missing-folder] [--config <file.json>]
//     prints the runtime folder; its journal.jsonl records what the launcher did
//   stand_in_setup remove
//   stand_in_setup command <pid> <text>
//     acts as the page of the launcher process <pid> ("message <json>" posts a bridge call as the page does);
//     exits 1 when no runtime of that process listens
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "install.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

int usage() {
  std::fputs("usage: stand_in_setup install <root> [--no-entry | --missing-folder] [--config <file>]\n"
             "       stand_in_setup remove\n"
             "       stand_in_setup command <pid> <text>\n",
             stderr);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  using namespace velmora::stand_in;
  if (argc == 2 && std::wstring(argv[1]) == L"remove") {
    uninstall();
    return 0;
  }
  if (argc == 4 && std::wstring(argv[1]) == L"command") {
    const unsigned long pid = std::wcstoul(argv[2], nullptr, 10);
    if (pid == 0) return usage();
    return command(pid, utf8(argv[3])) ? 0 : 1;
  }
  if (argc < 3 || std::wstring(argv[1]) != L"install") return usage();
  Setup setup;
  setup.root = argv[2];
  wchar_t self[MAX_PATH * 4];
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  setup.libraries = std::filesystem::path(self).parent_path();
  for (int i = 3; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--no-entry") {
      setup.kind = Kind::NoEntryPoint;
    } else if (arg == L"--missing-folder") {
      setup.kind = Kind::MissingFolder;
    } else if (arg == L"--config" && i + 1 < argc) {
      std::ifstream in(std::filesystem::path(argv[++i]), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      setup.config = Json::parse(text.str(), nullptr, false);
      if (!setup.config.is_object()) {
        std::fputs("stand_in_setup: the configuration is no JSON object\n", stderr);
        return 2;
      }
    } else {
      return usage();
    }
  }
  try {
    std::printf("%s\n", utf8(install(setup).c_str()).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stand_in_setup: %s\n", e.what());
    return 1;
  }
  return 0;
}
