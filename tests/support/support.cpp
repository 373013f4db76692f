#include "support/support.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"

namespace velmora::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& hint) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const std::string name = "velmora-" + hint + "-" + std::to_string(rd() % 1000000) + "-" + std::to_string(counter++);
  path_ = fs::temp_directory_path() / path_from_utf8(name);
  fs::create_directories(path_);
}

namespace {

// Not fs::remove_all: the Windows build of libstdc++ never returns from it when a file in the tree
// stays listed after its deletion (delete pending while another process still holds it open, as
// a child's log is for a while after the child was terminated under Wine). Each pass here lists a
// folder once and tries each entry once; what is left is tried again on the next pass.
bool remove_tree(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::symlink_status(p, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) return false;
  if (status.type() == fs::file_type::directory) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    bool all = !ec;
    for (const auto& entry : entries) all = remove_tree(entry) && all;
    if (!all) return false;
  }
  fs::remove(p, ec);
  return !ec;
}

}  // namespace

TempDir::~TempDir() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (remove_tree(path_)) return;
    // A child that was just terminated may still hold a file for a moment on Windows.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

fs::path TempDir::operator/(const std::string& utf8) const { return path_ / path_from_utf8(utf8); }

fs::path fixture_program(const std::string& name) {
#ifdef _WIN32
  return executable_dir() / path_from_utf8(name + ".exe");
#else
  return executable_dir() / path_from_utf8(name);
#endif
}

fs::path fixture_file(const std::string& name) { return executable_dir() / path_from_utf8(name); }

Layout make_layout(const fs::path& root, LayoutKind kind) {
  fs::create_directories(root / "here");
  Layout::Options o;
  o.kind = kind;
  o.here = root / "here";
  o.app_dir = root / "app";
  return Layout::make(o);
}

void install_fake_bot(const Layout& layout, const std::string& name, const Json& behaviour) {
  const fs::path program = layout._bot_path(name);
  fs::create_directories(program.parent_path());
  if (layout.FROZEN)
    fs::copy_file(fixture_program("fake_bot"), program, fs::copy_options::overwrite_existing);
  else
    fs::copy_file(fixture_file("fake_bot.py"), program, fs::copy_options::overwrite_existing);
  fs::path b = program;
  b.replace_extension(".behaviour.json");
  platform::write_file(b, dump_json(behaviour));
  fs::path r = program;
  r.replace_extension(".report.json");
  std::error_code ec;
  fs::remove(r, ec);
}

std::optional<Json> bot_report(const Layout& layout, const std::string& name) {
  fs::path r = layout._bot_path(name);
  r.replace_extension(".report.json");
  auto text = platform::read_file(r);
  if (!text) return std::nullopt;
  return parse_json(*text);
}

std::optional<Json> wait_for_report(const Layout& layout, const std::string& name, std::chrono::milliseconds timeout) {
  std::optional<Json> report;
  wait_until([&] { return (report = bot_report(layout, name)).has_value(); }, timeout);
  return report;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

std::string read_text(const fs::path& path) { return platform::read_file(path).value_or(""); }
void write_text(const fs::path& path, const std::string& text) { platform::write_file(path, text); }

std::string sha1_hex(std::string_view bytes) {
  platform::Hasher h(platform::HashAlgorithm::Sha1);
  h.update(bytes);
  return h.hex_digest();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::optional<std::string> python_folder() {
  auto python = platform::find_program("python3");
  if (!python) return std::nullopt;
  return path_to_utf8(python->parent_path());
}

}  // namespace velmora::test
