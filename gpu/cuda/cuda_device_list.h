// OT_PAR_CUDA_DEVICES: which CUDA device ordinals get a worker. A pure
// function of its arguments: any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ot {

// True when the text names the device: every maximal run of decimal digits
// is one number (leading zeros allowed), and every other byte only ends the
// number before it. A number above the largest 32-bit ordinal names no
// device. An empty text names none: the caller treats it as "all devices".
bool cudaDeviceListed(std::string_view text, int32_t device);

}  // namespace ot
