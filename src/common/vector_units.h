// Which vector units this processor and its system let the text passes use. The checks run once.
#pragma once

namespace velmora {

bool ssse3_usable();
bool avx2_usable();
// AVX-512 F, BW and VL, with the system saving the mask and the full-width registers on a switch:
// a processor that has the unit under a system that does not keep its state would corrupt the
// registers of whichever thread ran before.
bool avx512_usable();
// The same with the byte permutations across the whole register (VBMI).
bool avx512_vbmi_usable();

}  // namespace velmora
