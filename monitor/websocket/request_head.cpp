/*
 * Reads an opening request head from a byte source, then splits it into a request line and a
 * header map. The reader stops only at CR LF CR LF, a missing byte or the size limit. The splitter
 * works on what the reader returned, so the two are called in that order.
 */
#include "monitor/websocket/request_head.h"

#include <utility>

namespace ot {

std::optional<std::string> readHeadBytes(const std::function<bool(uint8_t&)>& nextByte) {
  std::string head;
  // Steps of CR LF CR LF seen so far; a CR out of turn starts it again.
  int step = 0;
  while (step < 4) {
    // Checked before each read, so a head of exactly kMaxRequestHead bytes is taken and the byte
    // after that is never read.
    if (head.size() >= kMaxRequestHead) return std::nullopt;
    uint8_t byte;
    if (!nextByte(byte)) return std::nullopt;
    head.push_back(static_cast<char>(byte));
    const bool wanted = byte == ((step % 2 == 0) ? '\r' : '\n');
    // A stray CR counts as the first step, not zero: in "\r\n\r\r\n\r\n" the fourth byte breaks
    // the run at step 3 yet starts a new one that ends the head.
    step = wanted ? step + 1 : (byte == '\r' ? 1 : 0);
  }
  return head;
}

std::string splitRequestHead(std::string_view head, RequestHeaders& headers) {
  std::string requestLine;
  bool first = true;
  for (size_t start = 0; start < head.size();) {
    const size_t cr = head.find('\r', start);
    const size_t end = cr == std::string_view::npos ? head.size() : cr;
    const std::string_view line = head.substr(start, end - start);
    if (first) {
      requestLine = line;
      first = false;
    } else if (line.empty()) {
      break;
    } else if (auto header = splitHeaderLine(line)) {
      mapSet(headers, header->first, std::move(header->second));
    }
    if (cr == std::string_view::npos) break;
    // Skips the CR and whatever byte follows it, whether or not that byte is LF.
    start = cr + 2;
  }
  return requestLine;
}

}  // namespace ot
