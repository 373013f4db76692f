// The bridge object: one instance for the life of the process, owning every subsystem. Each
// operation delegates to its subsystem; the dispatch table in bridge.h reaches them by name.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "app/page_utils.h"
#include "common/json.h"
#include "runtime/layout.h"
#include "runtime/python.h"
#include "runtime/supervisor.h"
#include "shell/window.h"

namespace velmora {

struct ApiConfig {
  std::string api_base = VELMORA_API_BASE;
  // A CA certificate trusted in addition to the system's store (test servers only).
  std::optional<std::filesystem::path> ca_file;
  // Replaces PATH when looking for the Python interpreter (tests only).
  std::optional<std::string> python_search_path;
  StopTimings stop_timings;
  // The domains external links may open; nothing: the default list for `api_base`.
  std::optional<std::vector<std::string>> allowed_external_hosts;
};

class Api {
 public:
  explicit Api(const Layout& layout, ApiConfig config = {});
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  const Layout& layout() const { return layout_; }
  const ApiConfig& config() const { return config_; }
  Supervisor& supervisor() { return *supervisor_; }
  PageUtils& page_utils() { return *page_utils_; }

  // Set once by the entry point before the event loop starts, only read afterwards.
  std::atomic<Window*> _window{nullptr};

  // Operations for the page.
  Json app_version();
  Json launch_bot(const Json& mode);
  Json stop_bot(const Json& mode);
  Json running();
  Json play_notification(const Json& kind);
  Json read_log(const Json& mode, const Json& max_chars);
  Json minimize();
  Json close();
  Json open_external(const Json& url);

 private:
  Layout layout_;
  ApiConfig config_;
  PythonLocator python_;
  std::unique_ptr<Supervisor> supervisor_;
  std::unique_ptr<PageUtils> page_utils_;
};

}  // namespace velmora
