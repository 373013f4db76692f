#include "runtime/supervisor.h"

#include <set>
#include <thread>

#include "common/text.h"
#include "platform/error.h"
#include "runtime/modes.h"

namespace velmora {

using platform::File;
using platform::Process;

std::string python_missing_message() {
  return "Python не найден на компьютере — установите Python 3 (python.org), чтобы боты могли запускаться";
}

// Everything a stop finisher may still touch after the bridge object is gone lives here, shared.
struct Supervisor::State {
  Layout layout;
  PythonLocator* python;
  SupervisorHooks hooks;
  StopTimings timings;

  std::mutex _launch_lock;
  std::mutex _stop_lock;

  // The four tables. Each single read, insertion or removal is one step under this mutex; nothing
  // else is ever done while holding it.
  mutable std::mutex tables;
  std::vector<std::pair<std::string, double>> _started_at;
  std::vector<std::pair<std::string, std::shared_ptr<Process>>> _procs;
  std::vector<std::pair<std::string, std::shared_ptr<File>>> _logs;
  std::set<std::string> _stopping_modes;

  template <typename V>
  static auto find(V& table, const std::string& key) {
    auto it = table.begin();
    for (; it != table.end(); ++it)
      if (it->first == key) break;
    return it;
  }

  std::shared_ptr<Process> proc(const std::string& key) const {
    std::lock_guard lock(tables);
    auto it = find(_procs, key);
    return it == _procs.end() ? nullptr : it->second;
  }

  std::vector<std::pair<std::string, std::shared_ptr<Process>>> procs_snapshot() const {
    std::lock_guard lock(tables);
    return _procs;
  }

  bool stopping(const std::string& key) const {
    std::lock_guard lock(tables);
    return _stopping_modes.count(key) != 0;
  }

  void set_proc(const std::string& key, std::shared_ptr<Process> p) {
    std::lock_guard lock(tables);
    auto it = find(_procs, key);
    // A relaunched key keeps its first place in the table, and so in the running list.
    if (it == _procs.end())
      _procs.emplace_back(key, std::move(p));
    else
      it->second = std::move(p);
  }

  void set_started(const std::string& key, double t) {
    std::lock_guard lock(tables);
    auto it = find(_started_at, key);
    if (it == _started_at.end())
      _started_at.emplace_back(key, t);
    else
      it->second = t;
  }

  void drop_started(const std::string& key) {
    std::lock_guard lock(tables);
    auto it = find(_started_at, key);
    if (it != _started_at.end()) _started_at.erase(it);
  }

  void set_log(const std::string& key, std::shared_ptr<File> f) {
    std::lock_guard lock(tables);
    auto it = find(_logs, key);
    if (it == _logs.end())
      _logs.emplace_back(key, std::move(f));
    else
      it->second = std::move(f);
  }

  std::shared_ptr<File> take_log(const std::string& key) {
    std::lock_guard lock(tables);
    auto it = find(_logs, key);
    if (it == _logs.end()) return nullptr;
    auto f = std::move(it->second);
    _logs.erase(it);
    return f;
  }

  void close_log(const std::string& key) {
    if (auto f = take_log(key)) {
      try {
        f->close();
      } catch (...) {
      }
    }
  }

  void signal_stop(const std::string& key) {
    try {
      platform::write_file(layout.stop_file(key), "stop");
    } catch (...) {
    }
  }

  std::vector<std::string> running_list() const {
    std::vector<std::string> keys;
    for (const auto& [key, p] : procs_snapshot()) {
      if (key.rfind("__", 0) == 0 || !p->alive() || stopping(key)) continue;
      keys.push_back(key);
    }
    return keys;
  }
};

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

void finish_stop(const std::shared_ptr<Supervisor::State>& s, const std::string& mode, const std::shared_ptr<Process>& proc) {
  bool terminated = true;
  try {
    bool ended = proc->wait_for(s->timings.stop_wait);
    if (!ended) {
      try {
        proc->terminate();
        proc->wait_for(s->timings.terminate_wait);
      } catch (...) {
        terminated = false;
      }
    }
    if (s->hooks.stop_finisher_ended) s->hooks.stop_finisher_ended(mode);
  } catch (...) {
  }
  // A bot that could not be terminated keeps its log, start time and stop file. Nor is anything
  // cleared once the mode was launched again after this bot ended: the log, the start time, the
  // stop file and the stopping mark are then the new bot's, and the new bot may be in a stop of its
  // own. The launch lock keeps a launch from coming between the check and the clean-up.
  std::lock_guard launch(s->_launch_lock);
  if (s->proc(mode) != proc) return;
  if (terminated) {
    try {
      s->close_log(mode);
      s->drop_started(mode);
      platform::remove_file(s->layout.stop_file(mode));
    } catch (...) {
    }
  }
  std::lock_guard lock(s->_stop_lock);
  std::lock_guard tables(s->tables);
  s->_stopping_modes.erase(mode);
}

}  // namespace

Supervisor::Supervisor(const Layout& layout, PythonLocator& python, SupervisorHooks hooks, StopTimings timings)
    : state_(std::make_shared<State>()) {
  state_->layout = layout;
  state_->python = &python;
  state_->hooks = std::move(hooks);
  state_->timings = timings;
}

Supervisor::~Supervisor() = default;

std::mutex& Supervisor::launch_lock() { return state_->_launch_lock; }
const Layout& Supervisor::layout() const { return state_->layout; }

bool Supervisor::key_alive(const std::string& key) const {
  auto p = state_->proc(key);
  return p && p->alive();
}

void Supervisor::record(const std::string& key, std::shared_ptr<Process> process, std::shared_ptr<File> log, bool with_start_time) {
  // The key's previous process has ended, or it could not be replaced; a stop still finishing for
  // it speaks no longer for the key, so the new process is listed and a stop of it is not lost.
  {
    std::lock_guard lock(state_->_stop_lock);
    std::lock_guard tables(state_->tables);
    state_->_stopping_modes.erase(key);
  }
  state_->set_proc(key, std::move(process));
  if (with_start_time) state_->set_started(key, now_seconds());
  state_->set_log(key, std::move(log));
}

void set_child_options(platform::ProcessOptions& options, platform::Environment env, const std::filesystem::path& program,
                       platform::File* log) {
  env.set("VELMORA_INTERACTIVE", "0");
  env.set("VELMORA_OFFLINE", "0");
  env.set("PYTHONIOENCODING", "utf-8");
  env.set("PYTHONUNBUFFERED", "1");
  options.environment = std::move(env);
  options.working_dir = program.parent_path();
  options.output = platform::Output::ToFile;
  options.output_file = log;
  options.creation_flags = CREATE_NO_WINDOW;
}

platform::Environment Supervisor::child_environment_base() const {
  auto env = platform::Environment::current();
  const auto cnf = state_->layout.HERE / "openssl_legacy.cnf";
  std::error_code ec;
  if (std::filesystem::is_regular_file(cnf, ec)) env.set("OPENSSL_CONF", path_to_utf8(cnf));
  return env;
}

void Supervisor::_close_log(const std::string& key) { state_->close_log(key); }
void Supervisor::_signal_stop(const std::string& key) { state_->signal_stop(key); }
std::vector<std::string> Supervisor::running_list() const { return state_->running_list(); }

std::optional<double> Supervisor::started_at(const std::string& key) const {
  std::lock_guard lock(state_->tables);
  auto it = State::find(state_->_started_at, key);
  if (it == state_->_started_at.end()) return std::nullopt;
  return it->second;
}

Json Supervisor::launch_bot(const Json& mode_arg) {
  State& s = *state_;
  const std::string mode = text_form(mode_arg);
  const auto name = bot_script(mode);
  if (!name) return failure("неизвестный режим: " + mode);
  const auto program = s.layout._bot_path(*name);
  std::error_code ec;
  if (!std::filesystem::exists(program, ec)) return failure("not_ready");

  platform::ProcessOptions options;
  if (!s.layout.FROZEN) {
    auto prefix = s.python->_python_cmd();
    if (!prefix) return failure(python_missing_message());
    options.program = path_from_utf8(prefix->front());
    options.args.assign(prefix->begin() + 1, prefix->end());
    options.args.push_back("-u");
    options.args.push_back(path_to_utf8(program));
  } else {
    options.program = program;
  }

  std::shared_ptr<Process> proc;
  {
    std::lock_guard launch(s._launch_lock);
    if (auto existing = s.proc(mode); existing && existing->alive()) return failure("уже запущен");
    if (!in_overlay_modes(mode)) {
      for (const auto& [key, p] : s.procs_snapshot()) {
        if (key == mode || key.rfind("__", 0) == 0 || in_overlay_modes(key)) continue;
        if (p->alive()) return Json{{"ok", false}, {"error", "busy"}, {"busy", key}};
      }
    }
    // The launcher's own handle on the previous log goes first, or the rotation meets it.
    s.close_log(mode);
    const auto log_path = s.layout.log_file(mode);
    std::shared_ptr<File> log;
    try {
      std::filesystem::create_directories(s.layout.LOG_DIR);
      // A failed rotation is silent: the old content is then lost when the log is emptied. The bot
      // of the run before has ended, yet the system may take a moment to let go of its handles on
      // the old logs (a scanner may hold them too): given up at once, both runs' logs were lost.
      try {
        if (std::filesystem::exists(log_path)) {
          auto prev = log_path;
          prev += ".prev";
          platform::remove_file(prev);
          platform::rename_replace_patiently(log_path, prev, std::chrono::seconds(1));
        }
      } catch (...) {
      }
      log = File::open(log_path, File::Mode::WriteTruncate);
      // A stop file left from an earlier run would end the new bot at once.
      platform::remove_file(s.layout.stop_file(mode));

      auto env = child_environment_base();
      env.set("VELMORA_MODE", mode);
      env.set("VELMORA_STOP_FILE", path_to_utf8(s.layout.stop_file(mode)));
      set_child_options(options, std::move(env), program, log.get());
      proc = Process::start(options);
    } catch (const std::exception& e) {
      return failure(platform::failure_text(e));
    }
    record(mode, proc, std::move(log), true);
  }
  if (s.hooks.focus_game_and_hint) {
    try {
      s.hooks.focus_game_and_hint(mode);
    } catch (...) {
    }
  }
  return Json{{"ok", true}, {"pid", proc->pid()}};
}

Json Supervisor::stop_bot(const Json& mode_arg) {
  const std::string mode = text_form(mode_arg);
  auto proc = state_->proc(mode);
  if (!proc || !proc->alive()) return failure("не запущен");
  {
    std::lock_guard lock(state_->_stop_lock);
    {
      std::lock_guard tables(state_->tables);
      if (!state_->_stopping_modes.insert(mode).second) return Json{{"ok", true}, {"stopping", true}};
    }
    state_->signal_stop(mode);
  }
  std::thread([s = state_, mode, proc] {
    platform::set_thread_name("velmora-stop-" + mode);
    finish_stop(s, mode, proc);
  }).detach();
  return Json{{"ok", true}, {"stopping", true}};
}

std::vector<std::string> Supervisor::running() {
  auto keys = state_->running_list();
  if (state_->hooks.queue_overlay_render) {
    try {
      state_->hooks.queue_overlay_render(keys);
    } catch (...) {
    }
  }
  return keys;
}

Json Supervisor::close() {
  State& s = *state_;
  if (s.hooks.stop_external_status_overlay) {
    try {
      s.hooks.stop_external_status_overlay();
    } catch (...) {
    }
  }
  std::vector<std::pair<std::string, std::shared_ptr<Process>>> alive;
  for (auto& entry : s.procs_snapshot())
    if (entry.second->alive()) alive.push_back(entry);
  for (const auto& [key, p] : alive) s.signal_stop(key);
  const auto deadline = std::chrono::steady_clock::now() + s.timings.close_deadline;
  for (const auto& [key, p] : alive) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    try {
      p->wait_for(left);
    } catch (...) {
    }
  }
  for (const auto& [key, p] : alive) {
    try {
      p->terminate();
    } catch (...) {
    }
  }
  // Taken out of the table, so a stop finishing at this moment cannot close the same handle
  // again: a second close of a descriptor number may close whatever file got it meanwhile.
  std::vector<std::shared_ptr<File>> logs;
  {
    std::lock_guard lock(s.tables);
    for (auto& [key, f] : s._logs) logs.push_back(std::move(f));
    s._logs.clear();
  }
  for (auto& f : logs) {
    try {
      f->close();
    } catch (...) {
    }
  }
  if (s.hooks.destroy_window) s.hooks.destroy_window();
  return Json{{"ok", true}};
}

}  // namespace velmora
