// Builds a kernel source text section by section, the way the toolchain lays
// it out, into storage kept for the life of the process (as a block's text
// must be, par/chunk.h). One builder per thread; build() may be called from
// any thread (the storage has its own lock).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "par/kernel_source.h"

namespace ot::examples {

class SourceBuilder {
 public:
  // A text version (or a CPU-only header): the header line, "\n", the code,
  // NUL, and zero padding to a multiple of 4.
  SourceBuilder& textSection(std::string_view header, std::string_view code = {});
  // A PTX version: "// par ptx" and `tokens` as its header, then the line
  // "// fake-kernel: NAME" that names the fake CUDA driver's host function
  // for it (a comment to a real driver), then the PTX text.
  SourceBuilder& ptxSection(std::string_view tokens, std::string_view fakeKernel,
                            std::string_view ptx);
  // A SPIR-V version: `lead`, " spirv=N" (N counted here), `tokens`, NUL,
  // zero padding to a multiple of 4, then the words.
  SourceBuilder& spirvSection(std::string_view lead, std::string_view tokens,
                              std::span<const uint32_t> words);

  // The bytes so far.
  const std::string& bytes() const { return text_; }
  // A copy of the bytes, 4-byte aligned, that stays put until the process
  // ends.
  SourceView build() const;

 private:
  void padToWord();
  std::string text_;
};

// Copies bytes into process-lifetime storage aligned to 4 bytes.
SourceView keepSourceText(std::string_view bytes);

// `text` with every `token` blanked to spaces in place, so each section
// keeps its length (a version without one of its header's tokens, such as
// an array's footprint), kept as keepSourceText keeps it.
SourceView withTokenBlanked(std::string_view text, std::string_view token);

}  // namespace ot::examples
