#include "daemon/results_link.h"

#include <optional>
#include <string_view>
#include <vector>

#include "daemon/daemon_state.h"
#include "daemon/remote_session.h"
#include "runtime/frame/frame.h"
#include "runtime/frame/frame_fields.h"

namespace ot {
namespace {

// The protocol's words for what this link sends.
// MERGE: take these from the message catalogue in protocol/ once it lands.
constexpr std::string_view kOkKind = "OK";
constexpr std::string_view kByeKind = "BYE";
constexpr std::string_view kDoneKind = "DONE";
constexpr std::string_view kWhyField = "WHY";
constexpr std::string_view kNoSuchSession = "no such session";

}  // namespace

void serveResultsLink(DaemonState& state, TlsStream& stream, std::span<const uint8_t> token) {
  SessionRef session = findSession(state, token);
  if (!session || !attachSession(*session)) {
    std::vector<uint8_t> bye;
    appendTextField(bye, kWhyField, kNoSuchSession);
    sendFrame(stream, kByeKind, bye);
    return;
  }
  // A failed OK leaves the session attached: a broken results link is never
  // replaced by another.
  if (!sendFrame(stream, kOkKind)) return;
  while (streamIsOpen(stream)) {
    std::optional<std::vector<uint8_t>> payload = popSessionResult(*session);
    if (!payload) return;
    if (!sendFrame(stream, kDoneKind, *payload)) return;
  }
}

}  // namespace ot
