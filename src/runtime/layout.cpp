#include "runtime/layout.h"

#include "common/text.h"
#include "platform/environment.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora {
namespace {

const std::filesystem::path kBotsFolder = path_from_utf8("Боты_работы");

std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  if (ec) return std::filesystem::absolute(p, ec);
  return abs;
}

std::filesystem::path home_dir() {
#ifdef _WIN32
  if (auto profile = platform::get_env("USERPROFILE")) return path_from_utf8(*profile);
  auto drive = platform::get_env("HOMEDRIVE"), home = platform::get_env("HOMEPATH");
  if (drive && home) return path_from_utf8(*drive + *home);
#else
  if (auto home = platform::get_env("HOME")) return path_from_utf8(*home);
#endif
  return std::filesystem::current_path();
}

}  // namespace

std::filesystem::path default_app_dir() {
  if (auto local = platform::get_env("LOCALAPPDATA"); local && !local->empty())
    return path_from_utf8(*local) / "VelmoraHelper";
  return home_dir() / "VelmoraHelper";
}

std::filesystem::path executable_dir() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer).parent_path();
#else
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

Layout Layout::make(const Options& options) {
  Layout l;
  l.kind = options.kind;
  l.FROZEN = options.kind == LayoutKind::Packaged;
  l.HERE = std::filesystem::absolute(options.here);
  l.APP_DIR = std::filesystem::absolute(options.app_dir.value_or(default_app_dir()));
  l.AUTH_FILE = l.APP_DIR / "auth.json";
  l.LOG_DIR = l.APP_DIR / "logs";
  l.MODE_SETTINGS_FILE = l.APP_DIR / "mode_settings.json";
  l.CALIB_STATUS_FILE = l.APP_DIR / "calibration_status.json";
  l.STATUS_OVERLAY_FILE = l.APP_DIR / "status_overlay.json";
  l.STORAGE_DIR = l.APP_DIR / "webview";
  l.BLOB_CACHE_DIR = l.APP_DIR / "blob_cache";
  l.INSTALLED_FILE = l.APP_DIR / "installed.json";
  if (options.bots_dir)
    l.BOTS_DIR = std::filesystem::absolute(*options.bots_dir);
  else if (l.FROZEN)
    l.BOTS_DIR = l.APP_DIR / kBotsFolder;
  else
    l.BOTS_DIR = resolved(l.HERE.parent_path() / kBotsFolder);
  if (options.hint_dir)
    l.VELMORA_HINT_DIR = std::filesystem::absolute(*options.hint_dir);
  else
    l.VELMORA_HINT_DIR = l.FROZEN ? l.APP_DIR / "velmora_hint" : l.HERE;
  return l;
}

std::filesystem::path Layout::_bot_path(std::string_view name) const {
  const std::filesystem::path n = path_from_utf8(name);
  if (FROZEN) return BOTS_DIR / n / path_from_utf8(std::string(name) + ".exe");
  return BOTS_DIR / path_from_utf8(std::string(name) + ".py");
}

std::filesystem::path Layout::overlay_program() const {
  if (FROZEN) return VELMORA_HINT_DIR / "velmora_hint.exe";
  return HERE / "velmora_hint.py";
}

std::filesystem::path Layout::log_file(std::string_view key) const {
  return LOG_DIR / path_from_utf8(std::string(key) + ".log");
}

std::filesystem::path Layout::stop_file(std::string_view key) const {
  return LOG_DIR / path_from_utf8(std::string(key) + ".stop");
}

}  // namespace velmora
