/*
 * Asks the processor once, through CPUID, and the system, through XGETBV, which vector units may
 * run, and answers false for each on other architectures. probe fills a Units record, units keeps
 * it in a function-local static so the probe runs on first use only, and the four queries below
 * read that record.
 */
#include "common/vector_units.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace velmora {
namespace {

#if defined(__x86_64__) || defined(__i386__)
struct Units {
  bool ssse3 = false, avx2 = false, avx512 = false, avx512_vbmi = false;
};

// The state components the system enabled: without OSXSAVE the instruction that reads them faults.
std::uint64_t saved_state() {
  unsigned a, b, c, d;
  // Leaf 1 ECX bit 27 is OSXSAVE; returning 0 here makes every state mask test below fail, so only
  // SSSE3 can pass.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) return 0;
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Units probe() {
  Units u;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return u;
  u.ssse3 = (c & (1u << 9)) != 0;
  // Without leaf 7 only the SSSE3 answer is known; the wider units stay false.
  if (__get_cpuid_max(0, nullptr) < 7) return u;
  __cpuid_count(7, 0, a, b, c, d);
  const std::uint64_t xcr0 = saved_state();
  constexpr std::uint64_t kYmm = 0x6;          // SSE and AVX halves
  constexpr std::uint64_t kZmm = 0x6 | 0xE0;   // with the mask registers and both ZMM halves
  u.avx2 = (xcr0 & kYmm) == kYmm && (b & (1u << 5));
  const unsigned f = 1u << 16, bw = 1u << 30, vl = 1u << 31;
  // Needs the AVX2 answer plus all three feature bits; an XCR0 of 0xE7 meets both masks, while
  // 0x07 fails the ZMM one.
  u.avx512 = u.avx2 && (xcr0 & kZmm) == kZmm && (b & (f | bw | vl)) == (f | bw | vl);
  u.avx512_vbmi = u.avx512 && (c & (1u << 1));
  return u;
}

const Units& units() {
  static const Units u = probe();
  return u;
}
#endif

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
bool ssse3_usable() { return units().ssse3; }
bool avx2_usable() { return units().avx2; }
bool avx512_usable() { return units().avx512; }
bool avx512_vbmi_usable() { return units().avx512_vbmi; }
#else
bool ssse3_usable() { return false; }
bool avx2_usable() { return false; }
bool avx512_usable() { return false; }
bool avx512_vbmi_usable() { return false; }
#endif

}  // namespace velmora
