// The page's side of the bridge under WebView2: a message text from the page goes to the bridge
// host; the reply comes back to the UI thread through the window's queue and is posted to the page.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/bridge_host.h"

namespace velmora::shell::wv2 {

class PageChannel {
 public:
  // `post_json` runs on the UI thread of `window` (PostWebMessageAsJson); `on_shell` on the thread
  // that passes the message in.
  PageChannel(HWND window, Bridge bridge, std::function<void(const std::wstring& json)> post_json,
              std::function<void(const ShellRequest&)> on_shell);

  // A message the page posted, as text (UTF-8). Call on the UI thread.
  void on_page_message(const std::string& text);
  const Bridge& bridge() const { return host_.bridge(); }

 private:
  HWND window_;
  std::shared_ptr<std::function<void(const std::wstring&)>> post_json_;
  std::function<void(const ShellRequest&)> on_shell_;
  BridgeHost host_;
};

}  // namespace velmora::shell::wv2
