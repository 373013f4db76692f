#include "overlay/status_overlay.h"

#include <filesystem>

#include "common/text.h"
#include "platform/files.h"
#include "runtime/modes.h"

namespace velmora::overlay {
namespace {

bool truth_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;
  }
}

bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Hidden, with standard input, output and error on the null device, in the launcher's own working
// folder and environment.
std::shared_ptr<platform::Process> start_program(const std::vector<std::string>& command) {
  platform::ProcessOptions options;
  options.program = path_from_utf8(command.front());
  options.args.assign(command.begin() + 1, command.end());
  options.output = platform::Output::Null;
  options.creation_flags = CREATE_NO_WINDOW;
  return platform::Process::start(options);
}

}  // namespace

StatusOverlay::StatusOverlay(const Layout& layout, PythonLocator& python, Supervisor& supervisor, KeyLabels& labels,
                             GameWindow& game)
    : layout_(layout),
      python_(python),
      supervisor_(supervisor),
      labels_(labels),
      game_(game),
      launcher_pid_(platform::current_process_id()) {}

std::optional<std::vector<std::string>> StatusOverlay::program_command() {
  if (layout_.FROZEN) {
    const auto exe = layout_.VELMORA_HINT_DIR / "velmora_hint.exe";
    if (!file_exists(exe)) return std::nullopt;
    return std::vector<std::string>{path_to_utf8(exe)};
  }
  const auto script = layout_.VELMORA_HINT_DIR / "velmora_hint.py";
  if (!file_exists(script)) return std::nullopt;
  auto command = python_._python_cmd();
  if (!command) return std::nullopt;
  command->push_back("-u");
  command->push_back(path_to_utf8(script));
  return command;
}

Json StatusOverlay::hidden_document() const { return Json{{"visible", false}, {"launcher_pid", launcher_pid_}}; }

Json StatusOverlay::set_overlay_enabled(const Json& enabled) {
  const bool on = truth_value(enabled);
  _overlay_enabled.store(on);
  _sync_overlay();
  return Json{{"ok", true}, {"enabled", on}};
}

void StatusOverlay::_focus_game_and_hint(const std::string& mode) {
  try {
    // Measured before the game is raised: a minimised game has no rectangle yet, and the hint
    // then places itself without one.
    const std::optional<ClientRect> rect = game_._game_rect();
    game_._focus_game();
    _show_hint(labels_.next_step_hint(mode), rect);
  } catch (...) {
  }
}

void StatusOverlay::_show_hint(const std::string& text, const std::optional<ClientRect>& rect) {
  try {
    auto command = program_command();
    if (!command) return;
    command->insert(command->end(), {"--secs", "6", "--text", text});
    if (rect) {
      command->push_back("--rect");
      for (long v : {rect->x, rect->y, rect->w, rect->h}) command->push_back(std::to_string(v));
    }
    // The hint ends by itself after its seconds; nothing keeps track of it.
    start_program(*command);
  } catch (...) {
  }
}

void StatusOverlay::_queue_overlay_render(const std::vector<std::string>& modes) {
  const std::string* shown = nullptr;
  for (const auto& m : modes)
    if (in_external_status_overlay_modes(m) && !in_overlay_modes(m)) {
      shown = &m;
      break;
    }
  if (!shown)
    for (const auto& m : modes)
      if (in_external_status_overlay_modes(m)) {
        shown = &m;
        break;
      }
  if (!shown) {
    _stop_external_status_overlay();
    return;
  }
  std::vector<std::string> others;
  for (const auto& m : modes)
    if (&m != shown) others.push_back(m);
  _sync_external_status_overlay(*shown, others);
}

void StatusOverlay::_sync_overlay() { _queue_overlay_render(supervisor_.running_list()); }

void StatusOverlay::_sync_external_status_overlay(const std::string& mode, const std::vector<std::string>& other_modes) {
  if (!_overlay_enabled.load()) {
    _stop_external_status_overlay();
    return;
  }
  const std::optional<ClientRect> rect = game_._game_rect();
  if (!rect) {
    _stop_external_status_overlay();
    return;
  }
  // The log is read and the game measured before the lock: two refreshes at once may then write
  // in either order, and the later one stands.
  const StatusSnapshot s = _overlay_snapshot(mode, other_modes);
  const Json document{{"name", s.name},
                      {"status", s.status},
                      {"detail", s.detail},
                      {"counter", s.counter},
                      {"stop_key", s.stop_key},
                      {"started", s.started},
                      {"visible", true},
                      {"rect", Json::array({rect->x, rect->y, rect->w, rect->h})},
                      {"launcher_pid", launcher_pid_}};

  std::lock_guard lock(_status_overlay_lock);
  _write_external_status(document);
  // Testing and starting under one lock keeps it to one status-mode program at a time.
  if (_status_overlay_proc && _status_overlay_proc->alive()) return;
  const auto command = _status_overlay_command();
  if (!command) return;
  try {
    _status_overlay_proc = start_program(*command);
  } catch (...) {
    _status_overlay_proc = nullptr;
  }
}

void StatusOverlay::_stop_external_status_overlay() {
  std::lock_guard lock(_status_overlay_lock);
  if (!_status_overlay_proc) return;
  _write_external_status(hidden_document());
  // A program that still runs keeps its handle, so the next refresh starts no second one.
  if (!_status_overlay_proc->alive()) _status_overlay_proc = nullptr;
}

void StatusOverlay::_write_external_status(const Json& document) {
  // Not flushed to the disk: the document lives only as long as this run of the launcher, and a
  // refresh comes with every poll of the page.
  try {
    std::filesystem::create_directories(layout_.APP_DIR);
    const std::string text = dump_json(document, Escape::Keep);
    auto tmp = layout_.STATUS_OVERLAY_FILE;
    tmp += ".tmp";
    {
      auto file = platform::File::open(tmp, platform::File::Mode::WriteTruncate);
      file->write(text);
      file->close();
    }
    // Refused while a reader holds the file without sharing it: dropped, the next refresh writes again.
    platform::rename_replace(tmp, layout_.STATUS_OVERLAY_FILE);
  } catch (...) {
  }
}

std::optional<std::vector<std::string>> StatusOverlay::_status_overlay_command() {
  auto command = program_command();
  if (!command) return std::nullopt;
  command->push_back("--status-file");
  command->push_back(path_to_utf8(layout_.STATUS_OVERLAY_FILE));
  return command;
}

StatusSnapshot StatusOverlay::_overlay_snapshot(const std::string& mode, const std::vector<std::string>& extra_modes) {
  const SnapshotSources sources{layout_, labels_, [this](const std::string& m) { return supervisor_.started_at(m); }};
  return overlay::_overlay_snapshot(sources, mode, extra_modes);
}

}  // namespace velmora::overlay
