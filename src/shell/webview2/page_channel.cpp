#include "shell/webview2/page_channel.h"

#include "common/text.h"
#include "shell/webview2/ui_queue.h"

namespace velmora::shell::wv2 {

PageChannel::PageChannel(HWND window, Bridge bridge, std::function<void(const std::wstring& json)> post_json,
                         std::function<void(const ShellRequest&)> on_shell)
    : window_(window),
      post_json_(std::make_shared<std::function<void(const std::wstring&)>>(std::move(post_json))),
      on_shell_(std::move(on_shell)),
      host_(std::move(bridge)) {}

void PageChannel::on_page_message(const std::string& text) {
  host_.receive(
      text,
      [window = window_, post = post_json_](std::string reply) {
        // A reply for a window that is already gone has nobody to go to.
        post_to_ui(window, [post, reply = std::move(reply)] { (*post)(widen(reply)); });
      },
      on_shell_);
}

}  // namespace velmora::shell::wv2
