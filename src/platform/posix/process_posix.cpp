// Only POSIX-specific code: posix_spawn with every descriptor but the standard three closed, and a
// pidfd so that a pid reused after the child was reaped can never be signalled.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "platform/error.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

// Returns -1 when the kernel or its headers lack pidfd_open; callers then use the plain pid.
int pidfd_open_compat(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

}  // namespace

std::shared_ptr<Process> Process::start(const ProcessOptions& options) {
  std::vector<std::string> argv_storage;
  // argv[0] is the program path itself.
  argv_storage.push_back(options.program.string());
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers point into argv_storage, which must stay unchanged until posix_spawn returns.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  // Without an explicit environment, a fresh snapshot of the launcher's own is passed.
  const Environment env = options.environment ? *options.environment : Environment::current();
  for (const auto& [name, value] : env.entries()) env_storage.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is input_file's descriptor copied onto 0, or /dev/null.
  if (options.input_file)
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(options.input_file->native()), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // ToFile without an output_file falls through to the null device.
  if (options.output == Output::ToFile && options.output_file) {
    const int fd = static_cast<int>(options.output_file->native());
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // File actions run in order, so descriptor 1 must be opened before 2 is copied from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Nothing but the three standard descriptors reaches the child, whatever a library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string cwd = options.working_dir.string();
  // An empty working_dir leaves the child in the launcher's folder.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SIGPIPE goes back to its default in the child and its signal mask is emptied, so an ignored
  // SIGPIPE or a mask blocked in the calling thread does not carry over.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the program path is used as given, without a PATH search.
  const int rc = ::posix_spawn(&pid, argv_storage[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets thrown.
  if (rc != 0) throw_os_error(rc);

  auto process = std::shared_ptr<Process>(new Process());
  process->pid_ = pid;
  // -1 when no pidfd is available; wait_for then sleeps in 10 ms steps and terminate uses kill.
  process->handle_ = pidfd_open_compat(pid);
  return process;
}

Process::~Process() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // A child that is never waited for would stay a zombie for the launcher's life.
  if (!ended_) {
    // A detached thread reaps the child whenever it ends; the pid is copied because the Process is
    // gone by then.
    std::thread([pid = static_cast<pid_t>(pid_)] { ::waitpid(pid, nullptr, 0); }).detach();
  }
}

bool Process::poll_locked() {
  if (ended_) return false;
  int status = 0;
  // With WNOHANG the call returns 0 while the child still runs.
  const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  if (r == static_cast<pid_t>(pid_)) {
    ended_ = true;
    // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // ECHILD means the child was already reaped elsewhere; it counts as ended, with exit_code_ left
  // at 0.
  if (r < 0 && errno == ECHILD) {
    ended_ = true;
    return false;
  }
  // True means the child is still running.
  return true;
}

bool Process::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // The lock is held only for the poll, not during the wait, so terminate can run in the
      // meantime.
      if (!poll_locked()) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A pidfd becomes readable when the child ends; each poll lasts at most 1 s, and its result is
    // ignored because the loop polls again.
    if (handle_ >= 0) {
      pollfd p{static_cast<int>(handle_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void Process::terminate() {
  std::lock_guard lock(mutex_);
  // The lock is held across the check and the signal, and a reaped child is never signalled, so a
  // reused pid is left alone.
  if (!poll_locked()) return;
  int rc;
#ifdef SYS_pidfd_send_signal
  if (handle_ >= 0)
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, static_cast<int>(handle_), SIGKILL, nullptr, 0));
  else
#endif
    rc = ::kill(static_cast<pid_t>(pid_), SIGKILL);
  // ESRCH means the process is already gone, which is not an error.
  if (rc != 0 && errno != ESRCH) throw_last_error();
}

std::optional<std::filesystem::path> find_program(const std::string& name, const std::optional<std::string>& search_path) {
  const std::optional<std::string> path = search_path ? search_path : get_env("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // Empty entries are skipped, so "/bin::/usr/bin" tries /bin and then /usr/bin.
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    const std::string dir = path->substr(start, end - start);
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(dir) / name;
      // The file must be executable for this process and must not be a folder.
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::int64_t current_process_id() { return ::getpid(); }

void set_thread_name(const std::string& name) {
  // The kernel keeps at most 15 bytes of a thread's name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace velmora::platform

namespace velmora::platform {

std::filesystem::path system_program(const std::string& name) {
  // A name not found on PATH is returned bare.
  if (auto found = find_program(name)) return *found;
  return path_from_utf8(name);
}

// _exit skips atexit handlers and stdio flushing.
void exit_process_now(int code) { ::_exit(code); }

}  // namespace velmora::platform
