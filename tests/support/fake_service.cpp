/*
 * Starts or attaches to the fake HTTP/HTTPS service and hands out scenarios on it. The constructor
 * either reads the ready file named by an environment variable or, off Windows, launches
 * fake_service.py on a fresh temporary folder and waits for it to write service.json. From that
 * JSON it takes the two origins, the scenario folder and the CA file. Scenarios reach the service
 * only through files in that folder: update writes NAME.json and requests reads
 * NAME.requests.jsonl. The destructor stops only a child this object started and removes only a
 * folder it made.
 */
#include "support/fake_service.h"

#include <atomic>
#include <random>
#include <stdexcept>

#include "common/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/support.h"

namespace velmora::test {

namespace fs = std::filesystem;

namespace {

// Throws when the file is missing, unreadable or not a JSON object, so the constructor never goes
// on with a partial set of addresses.
Json read_ready(const fs::path& file) {
  const auto text = platform::read_file(file);
  if (!text) throw std::runtime_error("fake service: cannot read " + path_to_utf8(file));
  auto info = parse_json(*text);
  if (!info || !info->is_object()) throw std::runtime_error("fake service: bad " + path_to_utf8(file));
  return *info;
}

}  // namespace

FakeService::FakeService() {
  Json info;
#ifdef _WIN32
  const auto joined = platform::get_env("VELMORA_FAKE_SERVICE_WIN");
#else
  const auto joined = platform::get_env("VELMORA_FAKE_SERVICE");
#endif
  // An empty variable counts as unset and falls through to the branch below.
  if (joined && !joined->empty()) {
    info = read_ready(path_from_utf8(*joined));
  } else {
#ifdef _WIN32
    throw std::runtime_error("fake service: run this test through fake_service.py --run (see tests/CMakeLists.txt)");
#else
    std::random_device rd;
    // The static counter and the random number together keep two services in one process, or in
    // two processes, from sharing a folder.
    static std::atomic<int> counter{0};
    temp_ = fs::temp_directory_path() / ("velmora-service-" + std::to_string(rd() % 1000000) + "-" +
                                         std::to_string(counter++));
    fs::create_directories(temp_);
    const auto python = platform::find_program("python3");
    if (!python) throw std::runtime_error("fake service: python3 not found on PATH");
    platform::ProcessOptions options;
    options.program = *python;
    options.args = {path_to_utf8(fixture_file("fake_service.py")), "--dir", path_to_utf8(temp_), "--lifetime", "120"};
    process_ = platform::Process::start(options);
    const fs::path ready = temp_ / "service.json";
    // Stops waiting early when the child exits; the second exists check then tells a child that
    // died before writing service.json from one that got ready.
    if (!wait_until([&] { return fs::exists(ready) || !process_->alive(); }, std::chrono::seconds(30)) ||
        !fs::exists(ready))
      throw std::runtime_error("fake service did not start");
    info = read_ready(ready);
#endif
  }
  // A missing key gives an empty string or path here, not an exception.
  http_ = info.value("http", "");
  https_ = info.value("https", "");
#ifdef _WIN32
  dir_ = path_from_utf8(info.value("windows_dir", ""));
  ca_file_ = path_from_utf8(info.value("windows_ca_file", ""));
#else
  dir_ = path_from_utf8(info.value("dir", ""));
  ca_file_ = path_from_utf8(info.value("ca_file", ""));
#endif
}

FakeService::~FakeService() {
  if (process_) {
    try {
      // A failing terminate is swallowed so the destructor never throws; the wait below still
      // runs.
      process_->terminate();
    } catch (...) {
    }
    process_->wait_for(std::chrono::seconds(5));
  }
  // temp_ stays empty when an outside service was used, so that service's folder is never removed.
  if (!temp_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }
}

std::string FakeService::origin(Origin origin) const {
  // Trusted maps to plain HTTP on Windows and to HTTPS elsewhere; Untrusted is HTTPS on every
  // platform.
  switch (origin) {
#ifdef _WIN32
    case Origin::Trusted: return http_;
#else
    case Origin::Trusted: return https_;
#endif
    case Origin::Untrusted: return https_;
    case Origin::Http: return http_;
  }
  // Reached only for a value outside the three enumerators.
  return http_;
}

net::TransportConfig FakeService::trusted_config() const {
  net::TransportConfig config;
#ifndef _WIN32
  // Left unset on Windows, where Origin::Trusted is plain HTTP and needs no CA.
  config.ca_file = ca_file_;
#endif
  return config;
}

Scenario FakeService::scenario(const Json& content) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // Names look like "c12345-0"; the counter keeps names unique inside one process even if the
  // random part repeats.
  Scenario s(this, "c" + std::to_string(rd() % 100000000) + "-" + std::to_string(counter++));
  s.update(content);
  return s;
}

std::string Scenario::base(Origin origin) const { return service_->origin(origin) + "/s/" + name_; }

void Scenario::update(const Json& scenario) const {
  // Writes the scenario file that the service looks up by this scenario's name in the shared
  // folder.
  platform::write_file_atomic(service_->dir_ / path_from_utf8(name_ + ".json"), dump_json(scenario));
}

std::vector<Json> Scenario::requests() const {
  std::vector<Json> out;
  // A scenario with no recorded requests yet has no file and gives an empty list.
  const std::string text = platform::read_file(service_->dir_ / path_from_utf8(name_ + ".requests.jsonl")).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A line that does not parse as JSON is skipped rather than failing the whole read.
    if (auto parsed = parse_json(std::string_view(text).substr(start, end - start))) out.push_back(*parsed);
    start = end + 1;
  }
  return out;
}

}  // namespace velmora::test
