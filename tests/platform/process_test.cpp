// Child processes as the supervisor starts them: arguments, handles, folders.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/error.h"
#include "platform/files.h"
#include "support/support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Copies the fake bot into `folder` so that its report lands there too.
fs::path place_bot(const fs::path& folder, const std::string& stem, const Json& behaviour = Json{{"exit_after_ms", 0}}) {
  // Creates the folder, copies the fake bot in as stem.exe and writes stem.behaviour.json beside
  // it; by default the behaviour asks it to exit after 0 ms.
  fs::create_directories(folder);
  const fs::path program = folder / path_from_utf8(stem + ".exe");
  fs::copy_file(test::fixture_program("fake_bot"), program, fs::copy_options::overwrite_existing);
  test::write_text(folder / path_from_utf8(stem + ".behaviour.json"), dump_json(behaviour));
  return program;
}

// Starts the process, waits up to 30 s, then reads the report beside the program, "echo.exe"
// giving "echo.report.json"; text that does not parse becomes null, which the callers' is_object
// checks reject.
Json run_and_report(const ProcessOptions& o) {
  auto p = Process::start(o);
  EXPECT_TRUE(p->wait_for(std::chrono::seconds(30)));
  fs::path report = o.program;
  report.replace_extension(".report.json");
  return parse_json(test::read_text(report)).value_or(nullptr);
}

// Worked: "C:\dir\" has no space, so it goes unquoted with its backslashes untouched; with a space
// it is quoted and the trailing backslash doubled so it cannot escape the closing quote; in a\\"b
// the two backslashes before the quote become four, plus one escaping the quote; an empty argument
// becomes "".
TEST(WindowsCommandLine, QuotesByTheCommandLineToArgvRules) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const std::vector<Case> cases{
      {{"a.exe", "plain"}, "a.exe plain"},
      {{"a.exe", ""}, "a.exe \"\""},
      {{"a.exe", "two words"}, "a.exe \"two words\""},
      {{"a.exe", "say \"hi\""}, "a.exe \"say \\\"hi\\\"\""},
      {{"a.exe", "C:\\dir\\"}, "a.exe C:\\dir\\"},
      {{"a.exe", "C:\\my dir\\"}, "a.exe \"C:\\my dir\\\\\""},
      {{"a.exe", "a\\\\\"b"}, "a.exe \"a\\\\\\\\\\\"b\""},
      {{"a.exe", "tab\there"}, "a.exe \"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_command_line(c.argv), c.line);
}

TEST(ChildProcess, AwkwardArgumentsArriveUnchanged) {
  TempDir dir("args");
  ProcessOptions o;
  o.program = place_bot(dir.path(), "echo");
  o.args = {"with space", "with \"quotes\"", "trailing\\", "trailing space\\", "\\\\server\\share\\", "Привет",
            "em — dash", "a&b", "100%", "%PATH%", "x^y", "", "\t", "\"", "\\\"", "a b\\\\"};
  const Json report = run_and_report(o);
  ASSERT_TRUE(report.is_object());
  const Json& argv = report["argv"];
  // argv[0] is the program itself, so the child reports one more entry than was passed.
  ASSERT_EQ(argv.size(), o.args.size() + 1) << dump_json(argv);
  for (std::size_t i = 0; i < o.args.size(); ++i) EXPECT_EQ(argv[i + 1], o.args[i]) << "argument " << i;
}

TEST(ChildProcess, WorksBelowCyrillicFolders) {
  TempDir dir("cyr");
  const fs::path folder = dir / "Пользователь Иван/Боты_работы/mushroom_collector";
  ProcessOptions o;
  o.program = place_bot(folder, "mushroom_collector");
  o.working_dir = folder;
  // Starts from the current environment so the child keeps the system's variables, then adds one
  // with a Cyrillic value.
  Environment env = Environment::current();
  env.set("VELMORA_MODE", "грибы");
  o.environment = env;
  const Json report = run_and_report(o);
  ASSERT_TRUE(report.is_object());
  // fs::equivalent lets the reported folder match even when it is spelled differently from folder.
  EXPECT_TRUE(fs::equivalent(path_from_utf8(report["cwd"].get<std::string>()), folder));
  EXPECT_EQ(report["env"]["VELMORA_MODE"], "грибы");
}

TEST(ChildProcess, OutputAndErrorShareTheGivenFileAndInputIsEmpty) {
  TempDir dir("out");
  auto log = File::open(dir / "out.log", File::Mode::WriteTruncate);
  ProcessOptions o;
  o.program = place_bot(dir.path(), "talker", Json{{"lines", {"один", "два"}}, {"exit_after_ms", 0}});
  o.output = Output::ToFile;
  // Only a raw pointer is passed: log stays owned here and is closed after the child has finished.
  o.output_file = log.get();
  const Json report = run_and_report(o);
  log->close();
  // stdin_eof true means the child's input reported end-of-file.
  EXPECT_TRUE(report["stdin_eof"].get<bool>());
  EXPECT_EQ(test::read_text(dir / "out.log"), "один\nдва\n");
}

TEST(ChildProcess, ExitCodeAliveAndTerminate) {
  TempDir dir("exit");
  ProcessOptions o;
  o.program = place_bot(dir.path(), "quitter", Json{{"exit_after_ms", 0}, {"exit_code", 7}});
  auto p = Process::start(o);
  ASSERT_TRUE(p->wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(p->alive());
  EXPECT_EQ(p->exit_code(), 7);
  EXPECT_NO_THROW(p->terminate()) << "an ended process is left alone";

  // A bot with honour_stop false keeps running until terminated, so the 200 ms wait must time out.
  o.program = place_bot(dir.path(), "stayer", Json{{"honour_stop", false}});
  auto q = Process::start(o);
  EXPECT_TRUE(q->alive());
  EXPECT_FALSE(q->wait_for(std::chrono::milliseconds(200)));
  q->terminate();
  EXPECT_TRUE(q->wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(q->alive());
}

TEST(ChildProcess, MissingProgramThrowsTheSystemText) {
  ProcessOptions o;
  o.program = fs::temp_directory_path() / "velmora-no-such-program.exe";
  try {
    // Only OsError is caught; any other exception escapes and fails the test.
    Process::start(o);
    FAIL() << "started a program that does not exist";
  } catch (const OsError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

// Only the handles a child needs are inherited: while bot A runs, a file the launcher held open
// when A started can be opened exclusively, renamed and deleted once the launcher closed it.
TEST(ChildProcess, InheritsNothingButItsStandardHandles) {
  TempDir dir("inherit");
  auto other_log = File::open(dir / "b.log", File::Mode::WriteTruncate);
  auto state = File::open(dir / "state.json", File::Mode::WriteTruncate);
  auto own_log = File::open(dir / "a.log", File::Mode::WriteTruncate);
  ProcessOptions o;
  o.program = place_bot(dir.path(), "bot_a", Json{{"honour_stop", false}});
  o.output = Output::ToFile;
  o.output_file = own_log.get();
  auto a = Process::start(o);
  // Waiting for the report makes sure the child has started before the launcher closes its
  // handles, so any inherited copies would already exist.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir / "bot_a.report.json"); }, std::chrono::seconds(30)));
  other_log.reset();
  state.reset();
#ifdef _WIN32
  for (const char* name : {"b.log", "state.json"}) {
    // Share mode 0 asks for exclusive access, which fails while any other handle to the file,
    // including an inherited one in the child, stays open.
    HANDLE h = CreateFileW((dir / name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name << " is still open in the child";
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
#else
  // The child's open descriptors are exactly the standard three (and none of ours).
  std::vector<std::string> fds;
  // Lists the child's descriptor numbers from /proc, sorted as strings.
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(a->pid()) + "/fd")) fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
#endif
  // Renaming over to new names must also succeed while bot A is still running.
  rename_replace(dir / "b.log", dir / "b.log.prev");
  rename_replace(dir / "state.json", dir / "state.old");
  EXPECT_TRUE(fs::exists(dir / "b.log.prev"));
  EXPECT_TRUE(fs::exists(dir / "state.old"));
  // A ignores stop requests, so it is ended with terminate.
  a->terminate();
  EXPECT_TRUE(a->wait_for(std::chrono::seconds(10)));
}

TEST(ChildEnvironment, NamesFollowTheSystemsCaseRule) {
  Environment env;
  env.set("Velmora_Test", "1");
  env.set("VELMORA_TEST", "2");
#ifdef _WIN32
  // Windows names ignore case: the second set replaces the first's value, and the single entry
  // answers to any casing.
  EXPECT_EQ(env.entries().size(), 1u);
  EXPECT_EQ(env.get("velmora_test"), "2");
#else
  // Elsewhere the two spellings are separate entries.
  EXPECT_EQ(env.entries().size(), 2u);
  EXPECT_EQ(env.get("Velmora_Test"), "1");
#endif
  // On Windows erase removes the one entry; elsewhere only the upper-case spelling goes and
  // "Velmora_Test" remains.
  env.erase("VELMORA_TEST");
  EXPECT_FALSE(env.get("VELMORA_TEST").has_value());
}

}  // namespace
}  // namespace velmora::platform
