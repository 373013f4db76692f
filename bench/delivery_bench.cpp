// Bot delivery against a real web server on loopback (nginx, TLS, ranges), each figure beside a
// standard tool in the same run:
//   one 256 MiB blob                     _download_blob (hashing while it streams)  vs  curl -o
//   2,000 blobs of 16 KiB, 8 at a time   a whole preparation (manifest, pool, install) vs 8 curl processes
//   10,000 files into place              _materialize_from_cache (hard links)       vs  cp -al
// Each iteration runs ours and the tools in turn, so both sides of a ratio share the same minutes.
// The table at the end gives ours / theirs (below 1: ours is faster). nginx runs under `timeout`
// and is stopped at the end, so it never outlives the run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "common/text.h"
#include "delivery/blob_cache.h"
#include "delivery/installation.h"
#include "delivery/preparation.h"
#include "net/diag_log.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "session/session_store.h"

using namespace velmora;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::map<std::string, std::vector<double>> g_seconds;  // wall time of each iteration, by figure
// CPU time of each iteration, by figure: this process's threads for ours, the waited-for children
// for a tool. nginx is neither, so the two sides are measured alike.
std::map<std::string, std::vector<double>> g_cpu;

double cpu_seconds() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto sum = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return sum(self) + sum(children);
}

// When the iteration's clock started, and the CPU spent up to then.
struct Start {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
};

std::string sha1_hex(std::string_view bytes) {
  platform::Hasher h(platform::HashAlgorithm::Sha1);
  h.update(bytes);
  return h.hex_digest();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const auto v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

int run(const std::vector<std::string>& argv, const fs::path& log = "/dev/null") {
  const auto program = argv[0].front() == '/' ? fs::path(argv[0]) : platform::find_program(argv[0]).value();
  const auto out = platform::File::open(log, platform::File::Mode::Append);
  platform::ProcessOptions o;
  o.program = program;
  o.args.assign(argv.begin() + 1, argv.end());
  o.output = platform::Output::ToFile;
  o.output_file = out.get();
  auto p = platform::Process::start(o);
  p->wait_for(std::chrono::hours(1));
  return p->exit_code().value_or(-1);
}

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// nginx serving <dir>/blobs under the blob path and <dir>/manifest.json to the manifest POST.
class Nginx {
 public:
  explicit Nginx(fs::path dir) : dir_(std::move(dir)), port_(free_port()) {
    fs::create_directories(dir_ / "blobs");
    const std::string d = dir_.string();
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "/key.pem", "-out", d + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"});
    test_write(dir_ / "manifest.json", "{}");
    // A server as it is run: a master and one worker per processor (a single process is saturated
    // by eight clients of small files long before they are, and would time itself, not them).
    std::string conf = "daemon off;\nworker_processes auto;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log;\nevents { worker_connections 4096; }\nhttp {\n access_log off;\n sendfile on;\n";
    if (::geteuid() == 0) conf = "user root;\n" + conf;  // the workers read what root wrote here
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string(" ") + t + "_temp_path " + d + "/tmp_" + t + ";\n";
    conf += " server {\n  listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n  ssl_certificate " + d +
            "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem;\n  keepalive_requests 100000;\n" +
            "  location /api/v1/releases/blob/ { alias " + d + "/blobs/; default_type application/octet-stream; }\n" +
            "  location = /api/v1/releases/manifest { alias " + d + "/manifest.json; error_page 405 =200 /m.json; }\n" +
            "  location = /m.json { alias " + d + "/manifest.json; default_type application/json; }\n }\n}\n";
    test_write(dir_ / "nginx.conf", conf);
    platform::ProcessOptions o;
    o.program = "/usr/bin/timeout";
    o.args = {"1800", "/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    process_ = platform::Process::start(o);
    for (int i = 0; i < 100; ++i) {
      if (run({"curl", "-s", "-o", "/dev/null", "--cacert", ca().string(), origin() + "/m.json"}) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("nginx did not start; see " + d + "/error.log");
  }
  ~Nginx() {
    // `timeout` hands SIGTERM on to nginx and ends with it; a SIGKILL would leave nginx behind.
    ::kill(static_cast<pid_t>(process_->pid()), SIGTERM);
    if (!process_->wait_for(std::chrono::seconds(10))) {
      try {
        process_->terminate();
      } catch (...) {
      }
    }
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path ca() const { return dir_ / "cert.pem"; }
  fs::path blobs() const { return dir_ / "blobs"; }
  fs::path dir() const { return dir_; }
  static void test_write(const fs::path& p, const std::string& s) { platform::write_file(p, s); }

 private:
  fs::path dir_;
  int port_;
  std::shared_ptr<platform::Process> process_;
};

struct World {
  fs::path root = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
  std::unique_ptr<Nginx> nginx;
  World() {
    fs::create_directories(root);
    nginx = std::make_unique<Nginx>(root / "server");
  }
  ~World() {
    nginx.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::unique_ptr<World> g_world;

World& world() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

Layout layout_at(const fs::path& root) {
  fs::create_directories(root / "here");
  Layout::Options o;
  o.kind = LayoutKind::Packaged;
  o.here = root / "here";
  o.app_dir = root / "app";
  return Layout::make(o);
}

// Keeps one run's wall and CPU time under its figure; gives the wall time.
double record(benchmark::State&, const std::string& figure, const Start& start) {
  const double s = std::chrono::duration<double>(Clock::now() - start.wall).count();
  g_seconds[figure].push_back(s);
  g_cpu[figure].push_back(cpu_seconds() - start.cpu);
  return s;
}

// ---- one large blob --------------------------------------------------------------------------

// Ours and each peer once per iteration, the first of them moving on by one from one iteration to
// the next, so both sides of every ratio come from the same minutes and none always runs first.
template <typename Ours, typename... Peers>
void take_turns(benchmark::State& state, Ours& ours, Peers&... peers) {
  double s = 0;
  const std::vector<std::function<void()>> runs{[&] { s = ours(); }, [&] { peers(); }...};
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < runs.size(); ++k) runs[(turn + k) % runs.size()]();
    ++turn;
    state.SetIterationTime(s);
  }
}

const std::string& large_blob() {
  static const std::string name = [] {
    const std::string bytes = random_bytes(256u << 20, 1);
    const std::string n = sha1_hex(bytes);
    platform::write_file(world().nginx->blobs() / n, bytes);
    return n;
  }();
  return name;
}

// Ours and the tool take turns, each iteration both, the first of them changing from one to the
// next: on a machine whose speed drifts, the two medians then come from the same minutes.
void BM_LargeBlob(benchmark::State& state) {
  const std::string name = large_blob();
  const fs::path cache = world().root / "large-cache";
  const fs::path out = world().root / "large-curl.bin";
  auto transport = net::make_transport({.ca_file = world().nginx->ca()});
  delivery::Downloader dl(cache, *transport, world().nginx->origin());
  const auto ours = [&] {
    fs::remove_all(cache);
    const Start start;
    dl._download_blob(name, "t", "h", [](std::int64_t) {});
    return record(state, "256 MiB blob", start);
  };
  const auto curl = [&] {
    fs::remove(out);
    const Start start;
    run({"curl", "-s", "--cacert", world().nginx->ca().string(), "-o", out.string(),
         world().nginx->origin() + "/api/v1/releases/blob/" + name});
    record(state, "256 MiB blob (curl)", start);
  };
  take_turns(state, ours, curl);
  state.SetBytesProcessed(state.iterations() * (256ll << 20));
}

// ---- many small blobs ------------------------------------------------------------------------

constexpr int kSmall = 2000;

const std::vector<std::string>& small_blobs() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    Json files = Json::object(), sizes = Json::object();
    for (int i = 0; i < kSmall; ++i) {
      const std::string bytes = random_bytes(16384, 100 + i);
      const std::string n = sha1_hex(bytes);
      platform::write_file(world().nginx->blobs() / n, bytes);
      out.push_back(n);
      files["Боты_работы\\farm_bot\\data\\" + std::to_string(i / 100) + "\\f" + std::to_string(i) + ".bin"] = n;
      sizes[n] = 16384;
    }
    files["Боты_работы\\farm_bot\\farm_bot.exe"] = out[0];
    platform::write_file(world().nginx->dir() / "manifest.json",
                         dump_json(Json{{"files", files}, {"sizes", sizes}, {"revision", ""}}));
    return out;
  }();
  return names;
}

// A whole preparation of the mode, beside eight curl processes (each with its share of the list
// in one config file: one connection each) and beside aria2c, in turn as for the large blob.
// The same URLs to aria2c, eight downloads at a time on one process, one connection per server
// and download, verifying against the test CA, doing the work ours does and no more. Left to its
// defaults it writes and syncs a control file for every download and syncs every finished file, all
// on its one thread: ours and curl sync nothing per blob, so the control file is turned off and
// eatmydata takes the remaining sync, which aria2c has no switch for. No configuration of the user's.
void BM_SmallBlobs(benchmark::State& state) {
  const auto& names = small_blobs();
  const Layout layout = layout_at(world().root / "small");
  session::SessionStore session(layout, [] { return std::string("py-bench"); });
  session.write_auth("a", "s");
  auto transport = net::make_transport({.ca_file = world().nginx->ca()});
  net::DiagLog diag(layout.LOG_DIR);
  delivery::Preparations preps(layout, session, *transport, diag, {.api_base = world().nginx->origin(), .downloads = {}});
  const auto ours = [&] {
    fs::remove_all(layout.BLOB_CACHE_DIR);
    fs::remove_all(layout.BOTS_DIR);
    const Start start;
    preps.prepare_bot("farm");
    Json status;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      status = preps.bot_prepare_status("farm");
    } while (status["state"] != "ready" && status["state"] != "error");
    const double s = record(state, "2000 x 16 KiB, 8 workers", start);
    if (status["state"] != "ready") state.SkipWithError(status.dump().c_str());
    return s;
  };

  const fs::path curl_out = world().root / "small-curl";
  for (int w = 0; w < 8; ++w) {
    std::string config;
    for (int i = w; i < kSmall; i += 8)
      config += "url = \"" + world().nginx->origin() + "/api/v1/releases/blob/" + names[i] + "\"\noutput = \"" +
                (curl_out / names[i]).string() + "\"\n";
    platform::write_file(world().root / ("curl-" + std::to_string(w) + ".cfg"), config);
  }
  const auto curl = [&] {
    fs::remove_all(curl_out);
    fs::create_directories(curl_out);
    const Start start;
    std::vector<std::shared_ptr<platform::Process>> procs;
    for (int w = 0; w < 8; ++w) {
      platform::ProcessOptions o;
      o.program = "/usr/bin/curl";
      o.args = {"-s", "--cacert", world().nginx->ca().string(), "-K",
                (world().root / ("curl-" + std::to_string(w) + ".cfg")).string()};
      procs.push_back(platform::Process::start(o));
    }
    for (auto& p : procs) p->wait_for(std::chrono::minutes(10));
    record(state, "2000 x 16 KiB, 8 workers (curl)", start);
  };

  const fs::path aria2_out = world().root / "small-aria2";
  const fs::path list = world().root / "aria2.txt";
  std::string urls;
  for (const auto& n : names) urls += world().nginx->origin() + "/api/v1/releases/blob/" + n + "\n";
  platform::write_file(list, urls);
  const auto aria2 = [&] {
    fs::remove_all(aria2_out);
    fs::create_directories(aria2_out);
    const Start start;
    const int rc = run({"eatmydata", "aria2c", "--no-conf", "-q", "--summary-interval=0", "-j8", "-x1", "--async-dns=false",
         "--check-certificate=true", "--ca-certificate=" + world().nginx->ca().string(), "--file-allocation=none",
         "--auto-save-interval=0", "--allow-overwrite=true", "--auto-file-renaming=false", "-d", aria2_out.string(), "-i",
         list.string()});
    record(state, "2000 x 16 KiB, 8 workers (aria2c -j8)", start);
    // A peer that failed would be timed as a fast one.
    if (rc != 0) state.SkipWithError(("aria2c exited with " + std::to_string(rc)).c_str());
  };

  take_turns(state, ours, curl, aria2);
}

// ---- installing many files -------------------------------------------------------------------

constexpr int kFiles = 10000;

void BM_Install(benchmark::State& state) {
  const Layout layout = layout_at(world().root / "install");
  fs::create_directories(layout.BLOB_CACHE_DIR);
  Json files = Json::object();
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = "file " + std::to_string(i);
    const std::string n = sha1_hex(bytes);
    platform::write_file(layout.BLOB_CACHE_DIR / n, bytes);
    files["Боты_работы\\lumberjack\\assets\\" + std::to_string(i / 100) + "\\a" + std::to_string(i) + ".png"] = n;
  }
  delivery::Installation inst(layout);
  const auto ours = [&] {
    fs::remove_all(layout.BOTS_DIR);
    const Start start;
    inst._materialize_from_cache(files);
    return record(state, "10000 files by hard links", start);
  };
  // cp -al copies the tree ours lays out, so ours lays it out once first, untimed.
  inst._materialize_from_cache(files);
  const fs::path tree = world().root / "install" / "app" / path_from_utf8("Боты_работы");
  const fs::path copy = world().root / "install-copy";
  const auto cp = [&] {
    fs::remove_all(copy);
    const Start start;
    run({"cp", "-al", tree.string(), copy.string()});
    record(state, "10000 files by hard links (cp -al)", start);
  };
  take_turns(state, ours, cp);
}

}  // namespace

// Five turns of each figure: on two cores shared with other work, the median of three moved by
// more than a third from one run of the program to the next.
BENCHMARK(BM_LargeBlob)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallBlobs)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Install)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Medians, so one iteration disturbed by the other work on the machine does not decide.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::cout << "\nfigure                              ours (s)   tool (s)   ours/tool\n";
  for (const auto& [figure, times] : g_seconds) {
    if (figure.find(" (") != std::string::npos) continue;
    for (const auto& [other, tool_times] : g_seconds) {
      if (other.rfind(figure + " (", 0) != 0) continue;
      const double ours = median(times), tool = median(tool_times);
      std::printf("%-34s %9.3f  %9.3f  %9.2f   vs %s\n", figure.c_str(), ours, tool, tool > 0 ? ours / tool : 0.0,
                  other.substr(figure.size() + 1).c_str());
    }
  }
  // CPU per iteration: ours counts every thread of this process (the hashing one too), a tool
  // its own processes; the server's share is in neither.
  std::cout << "\nCPU time per iteration (s), medians\n";
  for (const auto& [figure, times] : g_cpu) std::printf("  %-44s %9.3f\n", figure.c_str(), median(times));
  g_world.reset();
  return 0;
}
