// Test kernels built with glslc at build time (tests/kernels/), and texts
// of GPU versions over them or over the example blocks' modules. Every text
// is new storage kept for the process (kernel caches key on addresses).
// Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "par/kernel_source.h"

namespace ot::testing {

// y[i] = 2 * x[i] without 64-bit types; bindings: record, x, y.
std::span<const uint32_t> double32Words();
// Chunked-dispatch probe with a "par_fold" entry; workgroups of 256;
// bindings: record, item bits, per-group counts, total.
std::span<const uint32_t> groupCountWords();

// y[i] += x[i - 1] + x[i] + x[i + 1] (x of n + 1 elements, 0 before its
// first); bindings: record, x, y.
std::span<const uint32_t> haloAddWords();

// y[i] += 1, and each invocation's count of items as its partial of one
// double; bindings: record, y, the partials.
std::span<const uint32_t> bumpCountWords();

// A new text "// par spirv=N<tokens>", NUL, padding, then the words.
SourceView spirvText(std::span<const uint32_t> words, std::string_view tokens);

}  // namespace ot::testing
