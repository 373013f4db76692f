// What one refresh of the status card costs: the snapshot of a 256 KiB log tail per mode, and
// `running()` with the overlay on, each beside reading the same 256 KiB from disk and scanning it
// once with memchr, measured in the same run. The table at the end gives the ratios.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <vector>

#include "app/api.h"
#include "common/text.h"
#include "overlay/literal_scan.h"
#include "overlay/log_rules.h"
#include "overlay/log_text.h"
#include "overlay/status_snapshot.h"
#include "platform/files.h"
#include "platform/process.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

struct Labels : overlay::KeyLabels {
  std::string start_key_label(const std::string&) override { return "F4"; }
  std::string stop_key_label(const std::string&) override { return "F5"; }
  std::string manual_key_label(const std::string&) override { return "F10"; }
  std::string next_step_hint(const std::string&) override { return "hint"; }
};

struct Game : overlay::GameWindow {
  std::optional<overlay::ClientRect> _game_rect() override { return overlay::ClientRect{0, 0, 1920, 1080}; }
  void _focus_game() override {}
};

// What a bot prints between its events: frame timings, detector output and addresses.
const std::vector<std::string> kNoise{
    "[DEBUG] кадр {n} обработан за 12.4 мс, addr=0x7ffd5e3a1c20",
    "detector: frame={n} ms=11.9 ptr=0x55d0c1a2b3c4 ok",
    "[DEBUG] поиск по маске: найдено 3 контура, лучший score=0.873",
    "Иду к точке маршрута №{n}, осталось 37 м",
    "[DEBUG] OCR: 'Нажмите E' conf=0.91 bbox=(812, 640, 96, 22)",
    "heartbeat ok, память 182.4 МБ, потоков 7",
};

const std::map<std::string, std::vector<std::string>> kEvents{
    {"mushroom",
     {"[▶] Старт сбора", "Цель: dist={n}.5 угол=33", "Гриб собран", "Все грибы заняты, жду", "перехватил другой игрок",
      "Ручное перемещение: ВКЛ", "Ручное перемещение: ВЫКЛ"}},
    {"farm",
     {"[▶] Ферма запущена", "[✓] Собрано {n}/12", "Идём собирать", "Игрок рядом - собираем", "Поливаем (попытка 1)",
      "Идём поливать", "начальная посадка"}},
    {"fishing",
     {"[fishing] работаю", "первый заброс", "поклёвка!", "вываживаю рыбу", "🐟 рыба #{n} (карп, 2.4 кг)", "перезаброс",
      "смена наживки", "[fishing] пауза"}},
    {"build",
     {"АВТО-режим ВКЛ", "Распознано: провода (conf 0.93)", "обнаружено: щиток — левый", "Мини-игру пока не вижу",
      "[AUTO] стоп."}},
    {"gym", {"[▶] Качалка", "[GYM] Упражнение #{n}", "[GYM] Капча #{n}: W", "следит за упражнением", "Ожидаем F4"}},
};

std::string expand(std::string line, int n) {
  const auto at = line.find("{n}");
  if (at != std::string::npos) line.replace(at, 3, std::to_string(n));
  return line;
}

std::string realistic_log(const std::string& mode) {
  std::mt19937 rng(7);
  const auto& events = kEvents.at(mode);
  std::string log;
  int n = 0;
  while (log.size() < overlay::OVERLAY_TAIL_BYTES * 2) {
    ++n;
    const bool event = rng() % 10 < 3;
    const std::string& line = event ? events[rng() % events.size()] : kNoise[rng() % kNoise.size()];
    log += "[12:" + std::to_string(10 + n / 3600 % 50) + ":" + std::to_string(10 + n % 50) + "] " + expand(line, n) + "\n";
  }
  // The bot is at work when the card is looked at.
  log += events.front() + "\n";
  return log;
}

// Tails made to be slow: one line without an end that begins a rule over and over, near-matches of
// every counter, and bytes that are not UTF-8. Each is read as the log of the mode it targets,
// under a key of its own.
const std::vector<std::pair<std::string, std::string>> kHostile{
    {"mushroom", "endless-line"}, {"gym", "near-matches"}, {"build", "not-utf8"}};

std::string hostile_log(const std::string& kind) {
  const auto repeat = [](const std::string& s) {
    std::string out;
    while (out.size() < overlay::OVERLAY_TAIL_BYTES * 2) out += s;
    return out;
  };
  if (kind == "endless-line") return "[▶]\n" + repeat("Все грибы заняты, ");
  if (kind == "near-matches") return repeat("[GYM] Капча #[GYM] Упражнение #[▶[■] СТОАВТО-режим ВЫКЛ Ручное перемещение: ВК\n");
  return repeat("\xC3\xF0\xE8\xE1 \xF1\xEE\xE1\xF0\xE0\xED \xD0\n");
}

class Fixture {
 public:
  Fixture() {
    root_ = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(platform::current_process_id()));
    fs::create_directories(root_ / "here");
    Layout::Options o;
    o.kind = LayoutKind::Packaged;
    o.here = root_ / "here";
    o.app_dir = root_ / "app";
    layout_ = Layout::make(o);
    fs::create_directories(layout_.LOG_DIR);
    for (const auto& [mode, events] : kEvents) platform::write_file(layout_.log_file(mode), realistic_log(mode));
    for (const auto& [mode, kind] : kHostile) {
      Layout::Options o;
      o.kind = LayoutKind::Packaged;
      o.here = root_ / "here";
      o.app_dir = root_ / ("hostile-" + kind);
      hostile_layouts_.emplace(kind, Layout::make(o));
      fs::create_directories(hostile_layouts_.at(kind).LOG_DIR);
      platform::write_file(hostile_layouts_.at(kind).log_file(mode), hostile_log(kind));
    }
  }
  const Layout& hostile(const std::string& kind) const { return hostile_layouts_.at(kind); }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const Layout& layout() const { return layout_; }

 private:
  fs::path root_;
  Layout layout_;
  std::map<std::string, Layout> hostile_layouts_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_and_memchr(benchmark::State& state, const std::string& mode) {
  const auto path = fixture().layout().log_file(mode);
  for (auto _ : state) {
    auto bytes = platform::read_tail(path, overlay::OVERLAY_TAIL_BYTES);
    benchmark::DoNotOptimize(std::memchr(bytes->data(), '\x01', bytes->size()));
  }
}

void hostile_read_and_memchr(benchmark::State& state, const std::string& mode, const std::string& kind) {
  const auto path = fixture().hostile(kind).log_file(mode);
  for (auto _ : state) {
    auto bytes = platform::read_tail(path, overlay::OVERLAY_TAIL_BYTES);
    benchmark::DoNotOptimize(std::memchr(bytes->data(), '\x01', bytes->size()));
  }
}

void hostile_snapshot(benchmark::State& state, const std::string& mode, const std::string& kind) {
  Labels labels;
  const overlay::SnapshotSources sources{fixture().hostile(kind), labels, [](const std::string&) { return std::optional<double>(1.0); }};
  for (auto _ : state) benchmark::DoNotOptimize(overlay::_overlay_snapshot(sources, mode, {}));
}

void snapshot(benchmark::State& state, const std::string& mode) {
  Labels labels;
  const overlay::SnapshotSources sources{fixture().layout(), labels, [](const std::string&) { return std::optional<double>(1.0); }};
  for (auto _ : state) benchmark::DoNotOptimize(overlay::_overlay_snapshot(sources, mode, {}));
}

// The steps of one snapshot alone, on the same tails: the read into a kept buffer, the preparation
// (repair and fold) with kept buffers, the reading of the prepared tail by the mode's rules, and the
// one-pass scan for the marks every mode looks for. `log` is "" for the realistic log of `mode`,
// or the kind of a hostile one.
const fs::path& tail_path(const std::string& mode, const std::string& kind) {
  static std::map<std::pair<std::string, std::string>, fs::path> paths;
  auto& p = paths[{mode, kind}];
  if (p.empty()) p = (kind.empty() ? fixture().layout() : fixture().hostile(kind)).log_file(mode);
  return p;
}

void step_read(benchmark::State& state, const std::string& mode, const std::string& kind) {
  std::string raw;
  for (auto _ : state) {
    platform::read_tail_into(tail_path(mode, kind), overlay::OVERLAY_TAIL_BYTES, raw);
    benchmark::DoNotOptimize(raw.data());
  }
}

void step_prepare(benchmark::State& state, const std::string& mode, const std::string& kind) {
  const std::string tail = *platform::read_tail(tail_path(mode, kind), overlay::OVERLAY_TAIL_BYTES);
  std::string raw;
  overlay::PreparedText p;
  for (auto _ : state) {
    // The snapshot's read leaves the tail in a kept buffer: a copy of it stands in for the read.
    raw.assign(tail);
    overlay::prepare_text_from(p, raw);
    benchmark::DoNotOptimize(p.folded.data());
  }
}

// The two together as the snapshot runs them: the fold then reads what the system's read has just
// copied in, which costs more than reading a tail long in the cache.
void step_read_prepare(benchmark::State& state, const std::string& mode, const std::string& kind) {
  std::string raw;
  overlay::PreparedText p;
  for (auto _ : state) {
    platform::read_tail_into(tail_path(mode, kind), overlay::OVERLAY_TAIL_BYTES, raw);
    overlay::prepare_text_from(p, raw);
    benchmark::DoNotOptimize(p.folded.data());
  }
}

void step_match(benchmark::State& state, const std::string& mode, const std::string& kind) {
  std::string raw = *platform::read_tail(tail_path(mode, kind), overlay::OVERLAY_TAIL_BYTES);
  overlay::PreparedText p;
  overlay::prepare_text_from(p, raw);
  for (auto _ : state) benchmark::DoNotOptimize(overlay::read_tail(mode, p));
}

void step_marks(benchmark::State& state, const std::string& mode, const std::string& kind) {
  std::string raw = *platform::read_tail(tail_path(mode, kind), overlay::OVERLAY_TAIL_BYTES);
  overlay::PreparedText p;
  overlay::prepare_text_from(p, raw);
  std::vector<std::string> marks;
  const auto add = [&](std::string_view m) { marks.push_back(overlay::prepare_text(std::string(m)).folded); };
  for (auto m : overlay::START_MARKS) add(m);
  for (auto m : overlay::STOP_MARKS) add(m);
  for (auto m : {overlay::MANUAL_ON_MARK, overlay::MANUAL_OFF_MARK, overlay::AUTO_WATCH_OFF_MARK}) add(m);
  const overlay::LiteralSet set(marks);
  std::vector<std::vector<std::uint32_t>> hits;
  for (auto _ : state) {
    set.find_all(p.folded, hits);
    benchmark::DoNotOptimize(hits.data());
  }
}

// running() as the page polls it: one mode runs, the overlay is on, the game is found; the overlay
// program is missing, so every call rebuilds the snapshot and rewrites the status file.
void running(benchmark::State& state, bool overlay_on) {
  ApiConfig config;
  config.game_window = std::make_shared<Game>();
  config.key_labels = std::make_shared<Labels>();
  Api api(fixture().layout(), config);
  platform::ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"600"};
  auto sleeper = platform::Process::start(o);
  api.supervisor().record("mushroom", sleeper,
                          platform::File::open(fixture().layout().log_file("mushroom"), platform::File::Mode::Append),
                          true);
  api.set_overlay_enabled(overlay_on);
  for (auto _ : state) benchmark::DoNotOptimize(api.running());
  sleeper->terminate();
  sleeper->wait_for(std::chrono::seconds(5));
}

// Collects the mean time of each run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // One run each, or with repetitions the median of them.
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1)
        times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        times_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // CPU time: the machine may be shared, and waiting for a core is nobody's cost here.
    std::cout << "\nratio to reading the 256 KiB tail and one memchr pass over it (CPU time, microseconds):\n";
    for (const auto& [mode, events] : kEvents) print("snapshot/" + mode, "read+memchr/" + mode);
    for (const auto& [mode, kind] : kHostile) print("hostile/" + kind, "hostile-read/" + kind);
    print("running/overlay_on", "read+memchr/mushroom");
    print("running/overlay_off", "read+memchr/mushroom");
  }

 private:
  void print(const std::string& what, const std::string& base) {
    if (!times_.count(what) || !times_.count(base)) return;
    const auto [what_real, what_cpu] = times_[what];
    const auto [base_real, base_cpu] = times_[base];
    std::printf("  %-22s %9.1f   %-22s %7.1f   ratio %6.1f   (wall-clock ratio %6.1f)\n", what.c_str(), what_cpu,
                base.c_str(), base_cpu, what_cpu / base_cpu, what_real / base_real);
  }
  // Both in the benchmarks' unit, microseconds.
  std::map<std::string, std::pair<double, double>> times_;
};

}  // namespace

// "--calls=N --mode=M": N snapshots of mode M and nothing else, for counting instructions under
// callgrind (the same count whatever else the machine does): the cost of one is the difference of
// two such runs over the difference of their N.
int count_calls(int argc, char** argv) {
  long calls = -1;
  std::string mode;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--calls=", 0) == 0) calls = std::stol(a.substr(8));
    if (a.rfind("--mode=", 0) == 0) mode = a.substr(7);
  }
  if (calls < 0) return -1;
  Labels labels;
  // "--mode=hostile/KIND" counts the hostile tail of that kind, read as the log of its mode.
  const Layout* layout = &fixture().layout();
  for (const auto& [m, kind] : kHostile)
    if (mode == "hostile/" + kind) {
      layout = &fixture().hostile(kind);
      mode = m;
    }
  const overlay::SnapshotSources sources{*layout, labels, [](const std::string&) { return std::optional<double>(1.0); }};
  for (long i = 0; i < calls; ++i) benchmark::DoNotOptimize(overlay::_overlay_snapshot(sources, mode, {}));
  return 0;
}

// "--write-logs=DIR": the realistic logs as <mode>.log in DIR, for the peer written with Python's re
// (bench/snapshot_peer.py), which reads the same bytes.
int write_logs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--write-logs=", 0) != 0) continue;
    const fs::path dir = a.substr(13);
    fs::create_directories(dir);
    for (const auto& [mode, events] : kEvents) platform::write_file(dir / (mode + ".log"), realistic_log(mode));
    return 0;
  }
  return -1;
}

int main(int argc, char** argv) {
  if (count_calls(argc, argv) == 0) return 0;
  if (write_logs(argc, argv) == 0) return 0;
  for (const auto& [mode, events] : kEvents) {
    benchmark::RegisterBenchmark(("read+memchr/" + mode).c_str(), read_and_memchr, mode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("snapshot/" + mode).c_str(), snapshot, mode)->Unit(benchmark::kMicrosecond);
  }
  for (const auto& [mode, kind] : kHostile) {
    benchmark::RegisterBenchmark(("hostile-read/" + kind).c_str(), hostile_read_and_memchr, mode, kind)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("hostile/" + kind).c_str(), hostile_snapshot, mode, kind)->Unit(benchmark::kMicrosecond);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [mode, events] : kEvents) rows.emplace_back(mode, "");
  for (const auto& row : kHostile) rows.push_back(row);
  for (const auto& [mode, kind] : rows) {
    const std::string name = kind.empty() ? mode : kind;
    using Step = void (*)(benchmark::State&, const std::string&, const std::string&);
    for (const auto& [step, fn] : std::initializer_list<std::pair<const char*, Step>>{
             {"read", step_read}, {"prepare", step_prepare}, {"read-prepare", step_read_prepare}, {"match", step_match}, {"marks", step_marks}})
      benchmark::RegisterBenchmark(("step-" + std::string(step) + "/" + name).c_str(), fn, mode, kind)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("running/overlay_on", running, true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("running/overlay_off", running, false)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
