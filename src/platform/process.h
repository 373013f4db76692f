// Child processes: started from an argument vector with an explicit environment, hidden, with
// standard input on the null device and only the listed handles inherited.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/files.h"

namespace velmora::platform {

enum class Output {
  Null,     // standard output and error on the null device
  ToFile,   // both on `output_file`
};

struct ProcessOptions {
  std::filesystem::path program;          // the executable to run
  std::vector<std::string> args;          // arguments after the program (UTF-8)
  std::filesystem::path working_dir;      // empty: the launcher's own
  std::optional<Environment> environment; // empty: the launcher's own, unchanged
  Output output = Output::Null;
  const File* output_file = nullptr;      // with Output::ToFile
  const File* input_file = nullptr;       // standard input; the null device when none
  std::uint32_t creation_flags = 0;       // Windows creation flags; ignored elsewhere
};

class Process {
 public:
  // Throws OsError with the system's own text when the process cannot be created.
  static std::shared_ptr<Process> start(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::int64_t pid() const { return pid_; }
  // Never blocks.
  bool alive();
  // True when the process has ended within the timeout.
  bool wait_for(std::chrono::milliseconds timeout);
  // Forced end of this one process. A process that already ended is left alone. Throws OsError.
  void terminate();
  std::optional<int> exit_code();

 private:
  Process() = default;
  bool poll_locked();
  std::mutex mutex_;
  std::int64_t pid_ = 0;
  std::intptr_t handle_ = -1;  // process HANDLE on Windows, pidfd elsewhere (-1 when unavailable)
  bool ended_ = false;
  int exit_code_ = 0;
};

// The Windows command line for an argument vector, quoted so that CommandLineToArgvW and the C
// runtime give back exactly these arguments.
std::string quote_windows_command_line(const std::vector<std::string>& argv);

// The first file named `name` in the folders of a PATH-style list (this process's PATH when none
// is given); Windows also tries the PATHEXT extensions.
std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::optional<std::string>& search_path = std::nullopt);

// The launcher's own process id.
std::int64_t current_process_id();
// A program of the system's own folder (System32 on Windows), so that no file of the same name in
// the working folder or early on PATH is run instead; elsewhere the name, found through PATH.
std::filesystem::path system_program(const std::string& name);

// Ends this process at once with `code`: no exit handlers, no destructors, no flushing.
[[noreturn]] void exit_process_now(int code);

// Names the calling thread for debuggers and crash dumps; failures are ignored.
void set_thread_name(const std::string& name);

}  // namespace velmora::platform
