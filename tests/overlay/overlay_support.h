// Helpers shared by the overlay tests: the fake overlay program placed where the launcher looks for
// it, a game window that the test moves by hand, and fixed key labels.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "overlay/game_window.h"
#include "overlay/key_labels.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/layout.h"
#include "support/support.h"

namespace velmora::overlay::test_support {

namespace fs = std::filesystem;

struct FixedLabels : KeyLabels {
  std::string start_key_label(const std::string&) override { return "F4"; }
  std::string stop_key_label(const std::string&) override { return "F5"; }
  std::string manual_key_label(const std::string&) override { return "F10"; }
  std::string next_step_hint(const std::string& mode) override { return "Подсказка для " + mode + " — нажми F4"; }
};

// A game window that is wherever the test says; minimised it has no client area until focused.
class StubGame : public GameWindow {
 public:
  std::optional<ClientRect> _game_rect() override {
    std::lock_guard lock(mutex_);
    if (minimised_) return std::nullopt;
    return rect_;
  }
  void _focus_game() override {
    std::lock_guard lock(mutex_);
    ++focus_calls_;
    minimised_ = false;
  }
  void set(std::optional<ClientRect> rect, bool minimised = false) {
    std::lock_guard lock(mutex_);
    rect_ = rect;
    minimised_ = minimised;
  }
  int focus_calls() {
    std::lock_guard lock(mutex_);
    return focus_calls_;
  }

 private:
  std::mutex mutex_;
  std::optional<ClientRect> rect_;
  bool minimised_ = false;
  int focus_calls_ = 0;
};

// The fake overlay program as the launcher finds it: velmora_hint.exe in VELMORA_HINT_DIR, or, in
// the development layout, velmora_hint.py there and the fake program as the interpreter.
class FakeOverlay {
 public:
  // `interpreter_dir` is where the fake interpreter goes in the development layout.
  FakeOverlay(const Layout& layout, const fs::path& interpreter_dir) : layout_(layout) {
    fs::create_directories(layout.VELMORA_HINT_DIR);
    if (layout.FROZEN) {
      program_ = layout.VELMORA_HINT_DIR / "velmora_hint.exe";
    } else {
      fs::create_directories(interpreter_dir);
#ifdef _WIN32
      program_ = interpreter_dir / "python.exe";
#else
      program_ = interpreter_dir / "python3";
#endif
      test::write_text(layout.VELMORA_HINT_DIR / "velmora_hint.py", "# the overlay program\n");
    }
    fs::copy_file(test::fixture_program("fake_overlay"), program_, fs::copy_options::overwrite_existing);
  }

  const fs::path& program() const { return program_; }
  fs::path record_file() const { return sibling(".record.jsonl"); }
  fs::path end_file() const { return sibling(".end"); }

  // Keeps a running program from opening the status file until release_reading(). Where an open
  // reader makes every replacement of the file fail (Wine), the launcher drops that write, as it
  // may; a test that looks at one particular write holds the reader off first.
  void hold_reading(const std::shared_ptr<platform::Process>& running) {
    const std::string token = std::to_string(++holds_);
    test::write_text(sibling(".pause"), token);
    if (running && running->alive()) {
      EXPECT_TRUE(test::wait_until([&] { return test::read_text(sibling(".paused")) == token; }, std::chrono::seconds(10)))
          << "the overlay program never paused";
    }
  }
  void release_reading() {
    std::error_code ec;
    fs::remove(sibling(".pause"), ec);
  }

  // Takes the overlay program away: velmora_hint.exe, or the script (the interpreter stays).
  void remove() {
    std::error_code ec;
    fs::remove(layout_.FROZEN ? program_ : layout_.VELMORA_HINT_DIR / "velmora_hint.py", ec);
  }
  void tell_to_end() { test::write_text(end_file(), "end"); }
  void allow_to_run() {
    std::error_code ec;
    fs::remove(end_file(), ec);
  }

  std::vector<Json> records() const {
    std::vector<Json> out;
    const std::string text = test::read_text(record_file());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      if (auto j = parse_json(std::string_view(text).substr(start, end - start))) out.push_back(*j);
      start = end + 1;
    }
    return out;
  }
  // The command lines of the starts in the given mode ("--status-file" or "--text").
  std::vector<std::vector<std::string>> starts(const std::string& marker) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : records()) {
      if (r.value("event", "") != "start") continue;
      const auto argv = r["argv"].get<std::vector<std::string>>();
      for (const auto& a : argv)
        if (a == marker) {
          out.push_back(argv);
          break;
        }
    }
    return out;
  }

 private:
  fs::path sibling(const char* extension) const {
    fs::path p = program_;
    p.replace_extension(extension);
    return p;
  }
  const Layout& layout_;
  fs::path program_;
  int holds_ = 0;
};

}  // namespace velmora::overlay::test_support
