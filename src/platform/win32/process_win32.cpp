// Only Win32-specific code: CreateProcessW with a quoted command line, a sorted UTF-16
// environment block, and an explicit list of the handles the child inherits.
#include <windows.h>

#include <algorithm>

#include "common/text.h"
#include "platform/error.h"
#include "platform/process.h"

namespace velmora::platform {
namespace {

// Windows wants the block sorted by name, case-insensitively, each entry "name=value\0".
std::wstring environment_block(const Environment& env) {
  std::vector<std::pair<std::wstring, std::wstring>> entries;
  for (const auto& [name, value] : env.entries()) entries.emplace_back(widen(name), widen(value));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(a.first.c_str(), static_cast<int>(a.first.size()), b.first.c_str(),
                                static_cast<int>(b.first.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& [name, value] : entries) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

HANDLE inheritable_null(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

std::shared_ptr<Process> Process::start(const ProcessOptions& options) {
  std::vector<std::string> argv;
  argv.push_back(path_to_utf8(options.program));
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::wstring command_line = widen(quote_windows_command_line(argv));

  OwnedHandle in, out;
  if (options.input_file) {
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(options.input_file->native()), GetCurrentProcess(),
                         &in.h, 0, TRUE, DUPLICATE_SAME_ACCESS))
      throw_last_error();
  } else {
    in.h = inheritable_null(GENERIC_READ);
    if (in.h == INVALID_HANDLE_VALUE) throw_last_error();
  }
  if (options.output == Output::ToFile && options.output_file) {
    // A duplicate is made inheritable, never the launcher's own handle, so that no other child
    // started at the same moment can pick it up.
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(options.output_file->native()), GetCurrentProcess(),
                         &out.h, 0, TRUE, DUPLICATE_SAME_ACCESS))
      throw_last_error();
  } else {
    out.h = inheritable_null(GENERIC_WRITE);
    if (out.h == INVALID_HANDLE_VALUE) throw_last_error();
  }

  HANDLE inherit[2] = {in.h, out.h};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) throw_last_error();
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr))
    throw_last_error();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out.h;
  si.StartupInfo.hStdError = out.h;
  si.lpAttributeList = attrs;

  std::wstring env_block;
  if (options.environment) env_block = environment_block(*options.environment);
  const std::wstring cwd = options.working_dir.empty() ? std::wstring() : options.working_dir.wstring();
  const std::wstring program = options.program.wstring();

  PROCESS_INFORMATION pi{};
  const DWORD flags = options.creation_flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      options.environment ? env_block.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                      &si.StartupInfo, &pi))
    throw_last_error();
  CloseHandle(pi.hThread);

  auto process = std::shared_ptr<Process>(new Process());
  process->pid_ = pi.dwProcessId;
  // The handle is kept for the process's whole life, so a reused pid can never be terminated.
  process->handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  return process;
}

Process::~Process() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool Process::poll_locked() {
  if (ended_) return false;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
    exit_code_ = static_cast<int>(code);
    ended_ = true;
    return false;
  }
  return true;
}

bool Process::wait_for(std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
  const DWORD r = WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms);
  if (r == WAIT_FAILED) throw_last_error();
  if (r != WAIT_OBJECT_0) return false;
  std::lock_guard lock(mutex_);
  poll_locked();
  return true;
}

void Process::terminate() {
  std::lock_guard lock(mutex_);
  if (!poll_locked()) return;
  if (!TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1)) {
    const DWORD err = GetLastError();
    // Access is denied when the process is already on its way out.
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0) return;
    throw_os_error(static_cast<int>(err));
  }
}

std::optional<std::filesystem::path> find_program(const std::string& name, const std::optional<std::string>& search_path) {
  const std::optional<std::string> path = search_path ? search_path : get_env("PATH");
  if (!path) return std::nullopt;
  std::vector<std::string> extensions{""};
  if (name.find('.') == std::string::npos) {
    const std::string pathext = get_env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    std::size_t s = 0;
    while (s <= pathext.size()) {
      std::size_t e = pathext.find(';', s);
      if (e == std::string::npos) e = pathext.size();
      if (e > s) extensions.push_back(pathext.substr(s, e - s));
      s = e + 1;
    }
  }
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(';', start);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      for (const auto& ext : extensions) {
        const std::filesystem::path candidate = path_from_utf8(dir) / path_from_utf8(name + ext);
        const DWORD attrs = GetFileAttributesW(candidate.c_str());
        if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::int64_t current_process_id() { return GetCurrentProcessId(); }

void set_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto fn = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (fn) fn(GetCurrentThread(), widen(name).c_str());
}

}  // namespace velmora::platform

namespace velmora::platform {

std::filesystem::path system_program(const std::string& name) {
  std::wstring folder(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (n > folder.size()) {
    folder.resize(n);
    n = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  if (n == 0) return path_from_utf8(name);
  folder.resize(n);
  return std::filesystem::path(folder) / path_from_utf8(name);
}

void exit_process_now(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace velmora::platform
