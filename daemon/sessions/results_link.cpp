#include "daemon/sessions/results_link.h"

#include <optional>
#include <string_view>
#include <vector>

#include "daemon/sessions/remote_session.h"
#include "daemon/state/daemon_state.h"
#include "protocol/catalogue.h"
#include "protocol/handshake.h"
#include "runtime/frame/frame.h"

namespace ot {

void serveResultsLink(DaemonState& state, TlsStream& stream, std::span<const uint8_t> token) {
  SessionRef session = findSession(state, token);
  if (!session || !attachSession(*session, streamSocketHandle(stream))) {
    sendFrame(stream, kindWord(FrameKind::Bye), byePayload(kWhyNoSuchSession));
    return;
  }
  // A failed OK leaves the session attached: a broken results link is never
  // replaced by another.
  if (sendFrame(stream, kindWord(FrameKind::Ok))) {
    while (streamIsOpen(stream)) {
      std::optional<std::vector<uint8_t>> payload = popSessionResult(*session);
      if (!payload) break;
      const bool sent = sendFrame(stream, kindWord(FrameKind::Done), *payload,
                                  [&session] { resultProgress(*session); });
      resultSent(*session);
      if (!sent) break;
      // Sent whole (the stream took every byte): the control link may write
      // it again.
      keepSpentBody(*session, std::move(*payload));
    }
  }
  detachSession(*session);
}

}  // namespace ot
