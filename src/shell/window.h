// What the launcher needs of its one window, whichever web engine hosts it. Only strings cross
// this interface; every call may come from any thread and is marshalled by the back end.
#pragma once

#include <filesystem>
#include <string>

namespace velmora {

class Window {
 public:
  virtual ~Window() = default;
  // Runs a script in the page; may fail while no page is ready (throws).
  virtual void evaluate_script(const std::string& script) = 0;
  virtual void load_page(const std::filesystem::path& file) = 0;
  virtual void minimize() = 0;
  // Closes the window; the event loop ends when it was the last one.
  virtual void destroy() = 0;
};

}  // namespace velmora
