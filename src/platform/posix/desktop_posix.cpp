// Only the desktop of a free system lives here: xdg-open for links, a freedesktop sound or the
// terminal bell for notifications.
#include "platform/desktop.h"

#include <fcntl.h>
#include <cstdio>
#include <unistd.h>

#include "platform/process.h"

namespace velmora::platform {

bool open_in_browser(const std::string& url) {
  const auto opener = find_program("xdg-open");
  if (!opener) return false;
  ProcessOptions options;
  options.program = *opener;
  // An argument vector: the URL never passes through a shell.
  options.args = {url};
  auto process = Process::start(options);
  // xdg-open answers quickly with its verdict; a handler that keeps it waiting has taken the URL.
  if (!process->wait_for(std::chrono::seconds(5))) return true;
  return process->exit_code().value_or(1) == 0;
}

void message_beep(unsigned type) {
  const char* event = type == 0x10 ? "dialog-error" : type == 0x30 ? "dialog-warning" : "dialog-information";
  try {
    if (const auto player = find_program("canberra-gtk-play")) {
      ProcessOptions options;
      options.program = *player;
      options.args = {"--id", event};
      Process::start(options)->wait_for(std::chrono::seconds(5));
      return;
    }
  } catch (...) {
  }
  // No sound theme player: the terminal bell, when there is a terminal.
  const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) {
    [[maybe_unused]] auto n = ::write(tty, "\a", 1);
    ::close(tty);
  }
}

}  // namespace velmora::platform

namespace velmora::platform {

void show_message_box(const std::string& caption, const std::string& text, unsigned) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace velmora::platform
