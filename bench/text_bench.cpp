// The repair of a tail of another encoding on each vector unit, alone and with the folded copy the
// snapshot prepares beside it, against copying the same bytes once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "common/text.h"
#include "overlay/log_text.h"

namespace {

using velmora::RepairUnit;

// The overlay's hostile tail: cp1251 text read as UTF-8, 256 KiB of it.
const std::string& cp1251_tail() {
  // Built once, on first use; resize trims the last repeat so that every benchmark handles exactly
  // 262144 bytes.
  static const std::string tail = [] {
    std::string s;
    while (s.size() < 256 * 1024) s += "\xC3\xF0\xE8\xE1 \xF1\xEE\xE1\xF0\xE0\xED \xD0\n";
    s.resize(256 * 1024);
    return s;
  }();
  return tail;
}

bool skip_missing(benchmark::State& state, RepairUnit unit) {
  // Relies on RepairUnit's ordering: any unit ranked above the best one this processor offers is
  // skipped.
  if (unit <= velmora::best_repair_unit()) return false;
  state.SkipWithError("this processor lacks the unit");
  return true;
}

void copy(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // The floor: one plain copy of the same bytes, with no repair.
    out.assign(cp1251_tail());
    benchmark::DoNotOptimize(out.data());
  }
  // Counted as input bytes, so the throughput figures of copy, repair and prepare compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cp1251_tail().size()));
}

void repair(benchmark::State& state, RepairUnit unit) {
  if (skip_missing(state, unit)) return;
  std::string out;
  for (auto _ : state) {
    // Cleared before each pass because append_repaired_utf8 appends to out.
    out.clear();
    velmora::append_repaired_utf8(out, cp1251_tail(), unit);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cp1251_tail().size()));
}

void prepare(benchmark::State& state, RepairUnit unit) {
  if (skip_missing(state, unit)) return;
  // prepare_text_from takes no unit argument, so the unit is limited for the process; the best
  // unit is restored after the loop.
  velmora::limit_repair_unit(unit);
  velmora::overlay::PreparedText p;
  std::string raw;
  for (auto _ : state) {
    // Refilled each pass so every pass starts from the same input.
    raw.assign(cp1251_tail());
    velmora::overlay::prepare_text_from(p, raw);
    benchmark::DoNotOptimize(p.folded.data());
  }
  velmora::limit_repair_unit(velmora::best_repair_unit());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cp1251_tail().size()));
}

}  // namespace

BENCHMARK(copy)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(repair, scalar, RepairUnit::scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(repair, ssse3, RepairUnit::ssse3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(repair, avx512, RepairUnit::avx512)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, scalar, RepairUnit::scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, ssse3, RepairUnit::ssse3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(prepare, avx512, RepairUnit::avx512)->Unit(benchmark::kMicrosecond);
// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
