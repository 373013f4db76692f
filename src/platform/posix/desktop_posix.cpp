// Only the desktop of a free system lives here: xdg-open for links and folders, a freedesktop
// sound or the terminal bell for notifications, the XDG user folders.
#include "platform/desktop.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <cstdio>
#include <unistd.h>

#include "common/text.h"
#include "platform/environment.h"
#include "platform/files.h"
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

namespace {

// One value of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop" (the only form xdg-user-dirs writes).
std::optional<std::string> user_dirs_value(const std::string& text, const std::string& name, const std::string& home) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind(name + "=", 0) != 0) continue;
    std::string value = line.substr(name.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    found = value;  // the last one counts, as when the shell reads the file
  }
  return found;
}

}  // namespace

std::filesystem::path desktop_folder() {
  const std::string home = get_env("HOME").value_or(std::filesystem::current_path().string());
  const auto config_home = get_env("XDG_CONFIG_HOME");
  const std::filesystem::path config = config_home && !config_home->empty() ? std::filesystem::path(*config_home)
                                                                             : std::filesystem::path(home) / ".config";
  std::optional<std::string> desktop;
  if (const auto text = read_file(config / "user-dirs.dirs")) desktop = user_dirs_value(*text, "XDG_DESKTOP_DIR", home);
  if (!desktop) desktop = get_env("XDG_DESKTOP_DIR");
  std::error_code ec;
  if (desktop && !desktop->empty() && std::filesystem::is_directory(*desktop, ec)) return *desktop;
  return home;
}

bool show_in_folder(const std::filesystem::path& file) {
  const auto opener = find_program("xdg-open");
  if (!opener) return false;
  ProcessOptions options;
  options.program = *opener;
  // The folder as one argument of a vector: no shell sees its name.
  options.args = {path_to_utf8(file.parent_path())};
  auto process = Process::start(options);
  if (!process->wait_for(std::chrono::seconds(5))) return true;
  return process->exit_code().value_or(1) == 0;
}

std::string system_version() {
  utsname u{};
  if (uname(&u) != 0) return "";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

}  // namespace velmora::platform
