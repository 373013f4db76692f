// Shared test helpers: temporary folders, the fixture programs and waiting for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "runtime/layout.h"

namespace velmora::test {

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
 public:
  explicit TempDir(const std::string& hint = "t");
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& utf8) const;

 private:
  std::filesystem::path path_;
};

// A built test program that lies beside the test executable ("fake_bot" → fake_bot(.exe)).
std::filesystem::path fixture_program(const std::string& name);
// A script fixture copied beside the test executable ("fake_bot.py").
std::filesystem::path fixture_file(const std::string& name);

// A layout on temporary folders: APP_DIR = root/app, HERE = root/here, bots by the layout's rule.
Layout make_layout(const std::filesystem::path& root, LayoutKind kind);

// Places the fake bot as the program `name` of the layout with the given behaviour.
void install_fake_bot(const Layout& layout, const std::string& name, const Json& behaviour = Json::object());

// What the fake bot reported about its start: argv, cwd, env, pid; nothing until it wrote it.
std::optional<Json> bot_report(const Layout& layout, const std::string& name);
std::optional<Json> wait_for_report(const Layout& layout, const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20));

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// A blob's name: the SHA-1 of its bytes in lower-case hexadecimal.
std::string sha1_hex(std::string_view bytes);
// Bytes that differ at every offset, so a resume from the wrong place cannot pass by chance.
std::string random_bytes(std::size_t n, unsigned seed);

// The folder of the Python interpreter, for building a PATH that holds it (Linux only).
std::optional<std::string> python_folder();

}  // namespace velmora::test
