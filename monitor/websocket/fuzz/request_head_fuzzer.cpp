// Drives the WebSocket head reader with arbitrary client bytes: the byte by
// byte read up to CR LF CR LF within 16384 bytes, the cut into request line
// and headers, and the handshake's decision. A head it takes must end its
// bytes with CR LF CR LF and keep to the limit; every header it stores must
// be found again by its name in upper case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/websocket/handshake.h"
#include "monitor/websocket/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  std::optional<std::string> head = ot::readHeadBytes([&](uint8_t& byte) {
    if (at == size) return false;
    byte = data[at++];
    return true;
  });
  if (!head) return 0;
  if (head->size() > ot::kMaxRequestHead || !head->ends_with("\r\n\r\n") || head->size() != at) std::abort();
  ot::RequestHeaders headers;
  const std::string requestLine = ot::splitRequestHead(*head, headers);
  if (requestLine.find('\r') != std::string::npos) std::abort();
  for (const auto& [name, value] : headers) {
    std::string upper = name;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (ot::findHeader(headers, upper) == nullptr) std::abort();
  }
  if (ot::isAcceptedUpgrade(requestLine, headers)) {
    const std::string reply = ot::handshakeAcceptance(*ot::findHeader(headers, "sec-websocket-key"));
    if (!reply.ends_with("=\r\n\r\n")) std::abort();  // 20 bytes of digest end in one pad
    (void)ot::requestPath(requestLine);
  }
  return 0;
}
