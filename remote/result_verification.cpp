/*
 * Reads the verify mode once from OT_PAR_VERIFY, decides which of a block's results are checked,
 * and tells whether a source is exact enough to compare byte for byte.
 */
#include "remote/result_verification.h"

#include "runtime/base/environment.h"

namespace ot {

VerifyMode parseVerifyMode(std::string_view text) {
  if (text == "0") return VerifyMode::Off;
  if (text == "all") return VerifyMode::All;
  return VerifyMode::Sampled;
}

VerifyMode verifyMode() {
  static const VerifyMode mode = parseVerifyMode(environmentVariable("OT_PAR_VERIFY"));
  return mode;
}

bool verifiesResult(VerifyMode mode, int32_t n) {
  switch (mode) {
    case VerifyMode::Off:
      return false;
    case VerifyMode::All:
      return true;
    case VerifyMode::Sampled:
      // n is widened before adding one, so n = INT32_MAX cannot overflow; n = 15 gives 16 % 16 ==
      // 0, so the 16th result is checked.
      return n == 0 || (int64_t{n} + 1) % 16 == 0;
  }
  return false;
}

bool isExactSource(SourceView text) {
  if (text.empty()) return false;
  const std::string_view first = text.substr(0, text.find('\0'));
  for (std::string_view word : {"float", "half", "double"}) {
    if (first.find(word) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace ot
