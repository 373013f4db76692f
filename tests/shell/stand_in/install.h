// Puts the test web view runtime (EmbeddedBrowserWebView.dll built from embedded_browser.cpp) into
// the current Wine prefix where the launcher's loader and its start-up check look for the real one:
// a versioned runtime folder named by EdgeUpdate's client state, and the client key's "pv". Used by
// the window tests and, through stand_in_setup.exe, by anything else that needs a runtime there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::stand_in {

using Json = nlohmann::ordered_json;

enum class Kind {
  Working,        // the runtime's client library with its entry point
  NoEntryPoint,   // a client library that exports nothing
  MissingFolder,  // the registry names a runtime folder that does not exist
};

struct Setup {
  std::filesystem::path root;  // the runtime folder becomes root\<version>
  std::string version = "120.0.2210.91";
  Kind kind = Kind::Working;
  // How the runtime misbehaves (stand_in.json beside it): "environment", "controller",
  // "navigation", "scripts", "delay_ms"; see embedded_browser.cpp.
  Json config = Json::object();
  // Where the built libraries are: EmbeddedBrowserWebView.dll and EmbeddedBrowserWebViewNoEntry.dll.
  std::filesystem::path libraries;
};

// Copies the library and writes the registry values (the user's own installation, HKCU). Returns
// the runtime folder. Throws std::runtime_error with the reason.
std::filesystem::path install(const Setup& setup);
// Removes the registry values again; the files stay where the caller put them.
void uninstall();

// The journal the runtime writes in its folder, one object per line; lines not yet complete are left
// out.
std::vector<Json> read_journal(const std::filesystem::path& runtime_folder);

// Acts as the page, or finishes a held navigation, in the process `pid` (see embedded_browser.cpp):
// "message <text>", "message-json <json>", "navigation ok|fail". False when no runtime of that
// process is listening.
bool command(unsigned long pid, const std::string& text);

// Installed for one test: removed again at its end.
class Installed {
 public:
  explicit Installed(const Setup& setup) : folder_(install(setup)) {}
  ~Installed() { uninstall(); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;
  const std::filesystem::path& folder() const { return folder_; }
  std::vector<Json> journal() const { return read_journal(folder_); }
  // The first journal entry from `from` on for which `match` holds, waiting up to `timeout`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                               std::size_t from = 0) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace velmora::stand_in
