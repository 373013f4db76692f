/*
 * Boxes a task on the heap and sends its pointer through the window's queue; whichever side last
 * holds the box deletes it.
 */
#include "shell/webview2/ui_queue.h"

namespace velmora::shell::wv2 {

bool post_to_ui(HWND window, std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  if (!window || !PostMessageW(window, WM_VELMORA_TASK, 0, reinterpret_cast<LPARAM>(boxed))) {
    delete boxed;
    return false;
  }
  return true;
}

bool run_ui_task(UINT message, WPARAM, LPARAM lparam) {
  if (message != WM_VELMORA_TASK) return false;
  auto* task = reinterpret_cast<std::function<void()>*>(lparam);
  try {
    // Exceptions are swallowed so the box is still freed.
    if (task && *task) (*task)();
  } catch (...) {
  }
  delete task;
  return true;
}

}  // namespace velmora::shell::wv2
