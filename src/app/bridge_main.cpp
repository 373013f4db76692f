// velmora-bridge: the bridge dispatch table on standard input and output, without a window.
// One JSON request per line in, one reply per line out, in order.
#include <cstdio>
#include <iostream>
#include <string>

#include "app/bridge.h"
#include "common/text.h"
#include "runtime/layout.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

using namespace velmora;

namespace {

// Prints the reason followed by the usage text to standard error; the 2 becomes the process exit
// code.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "velmora-bridge: %s\n"
               "usage: velmora-bridge [--layout packaged|development] [--app-dir DIR] [--here DIR]\n"
               "                      [--bots-dir DIR] [--hint-dir DIR] [--api-base URL] [--ca-file FILE]\n",
               why.c_str());
  return 2;
}

// One line of input without its end, of which at most `keep` bytes are kept: a longer request is
// refused as too long, and holding all of it first would only cost memory. False at the end.
bool read_line(std::istream& in, std::string& line, std::size_t keep) {
  line.clear();
  bool any = false;
  // Reads one byte at a time: bytes past `keep` are consumed but dropped, so the next call still
  // starts on the next line. A last line with no newline counts only if it has at least one byte.
  for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < keep) line.push_back(static_cast<char>(c));
  }
  return any;
}

// Flushes after every reply so a process reading the other end sees each answer as soon as it is
// written.
void reply(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int run(const std::vector<std::string>& argv) {
  Layout::Options options;
  // Defaults to the executable's folder; `--here` replaces it.
  options.here = executable_dir();
  ApiConfig config;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& flag = argv[i];
    // Every flag takes a value, so a flag in last place is a usage error.
    if (i + 1 >= argv.size()) return usage("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--layout") {
      if (value == "packaged")
        options.kind = LayoutKind::Packaged;
      else if (value == "development")
        options.kind = LayoutKind::Development;
      else
        return usage("unknown layout " + value);
    } else if (flag == "--app-dir") {
      options.app_dir = path_from_utf8(value);
    } else if (flag == "--here") {
      options.here = path_from_utf8(value);
    } else if (flag == "--bots-dir") {
      options.bots_dir = path_from_utf8(value);
    } else if (flag == "--hint-dir") {
      options.hint_dir = path_from_utf8(value);
    } else if (flag == "--api-base") {
      config.api_base = value;
    } else if (flag == "--ca-file") {
      config.ca_file = path_from_utf8(value);
    } else {
      return usage("unknown option " + flag);
    }
  }
  Api api(Layout::make(options), config);

  std::string line;
  // Keeping two bytes beyond the limit leaves room for a trailing CR on a line exactly at the
  // limit. A longer line then stays longer than the limit even after it is cut short.
  while (read_line(std::cin, line, json_limits::kBridgeLine.max_bytes + 2)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines get no reply; every other line gets exactly one, in order.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    Json out;
    const auto request = parse_json(line, json_limits::kBridgeLine);
    if (!request || !request->is_object()) {
      out = Json{{"ok", false}, {"error", "запрос не является JSON-объектом"}};
    } else if (!request->contains("op") || !(*request)["op"].is_string()) {
      out = Json{{"ok", false}, {"error", "в запросе нет имени операции"}};
    } else {
      // A missing "args" means no arguments; an "args" that is not an array is passed on, and
      // `dispatch` refuses it.
      const Json args = request->contains("args") ? (*request)["args"] : Json::array();
      const BridgeReply r = dispatch(api, (*request)["op"].get<std::string>(), args);
      // A refused call (`ok` false) reports dispatch's error text. An accepted one wraps its
      // result, even when that result is itself a failure.
      out = r.ok ? Json{{"ok", true}, {"result", r.result}} : Json{{"ok", false}, {"error", r.error}};
    }
    reply(dump_json(out, Escape::Keep));
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
  // Binary mode stops the runtime from translating CR LF, so output bytes go out unchanged; the CR
  // of incoming lines is stripped by the loop in `run` instead.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> argv;
  // Arguments arrive as wide strings and are narrowed so that both entry points share `run`.
  for (int i = 0; i < argc; ++i) argv.push_back(narrow(wargv[i]));
  return run(argv);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
