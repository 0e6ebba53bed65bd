/*
 * Serves one fixed HTML reply on every page connection. pageBody writes the feed port into the
 * page, pageReply puts an HTTP 200 head with the body's length in front of it, readPageRequest
 * reads and drops the request head, servePageConnection sends the reply within the send deadline
 * and closes, and servePage hands each accepted connection to it with the page and limits from
 * MonPage.
 */
#include "monitor/page/page_server.h"

#include <cstdio>

#include "monitor/net/deadline.h"
#include "monitor/net/draining_close.h"
#include "monitor/net/concurrent_accept.h"
#include "monitor/net/socket_stream.h"

namespace ot {
namespace {

constexpr std::string_view kPlaceholder = "__FEED_PORT__";
// Limit on the head read; checked before each receive, so the head can pass it by up to one
// receive of kReceiveSize.
constexpr size_t kHeadLimit = 8192;
constexpr uint32_t kReceiveSize = 4096;

}  // namespace

std::string MonPage::describe() const {
  char text[32];
  snprintf(text, sizeof text, "<MonPage>(%u)", unsigned{feedPort});
  return text;
}

std::string pageBody(std::string_view page, uint16_t feedPort) {
  const std::string port = std::to_string(feedPort);
  std::string body;
  body.reserve(page.size());
  // Example: "a__FEED_PORT__b" with port 80 appends "a", then "80", moves from to 14, finds no
  // more and appends "b", giving "a80b".
  size_t from = 0;
  for (size_t at = page.find(kPlaceholder); at != std::string_view::npos;
       at = page.find(kPlaceholder, from)) {
    body.append(page, from, at - from);
    body += port;
    from = at + kPlaceholder.size();
  }
  body.append(page, from);
  return body;
}

std::string pageReply(std::string_view page, uint16_t feedPort) {
  const std::string body = pageBody(page, feedPort);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

std::string readPageRequest(Socket& client, const PageLimits& limits) {
  const Deadline deadline(limits.headDeadlineMs);
  std::string head;
  while (head.size() < kHeadLimit) {
    const int32_t waitMs = deadline.bound(limits.receiveWaitMs);
    // A wait of 0 ends the read before waiting, as does a silence that outlasts the wait.
    if (waitMs == 0 || !waitReadable(client, waitMs)) break;
    std::optional<std::vector<uint8_t>> piece = socketReceiveData(client, kReceiveSize);
    // None means the socket is closed; an empty piece means nothing was ready after all; either
    // ends the head read.
    if (!piece || piece->empty()) break;
    // The blank line can only end in the new bytes, or straddle into them.
    const size_t searchFrom = head.size() < 3 ? 0 : head.size() - 3;
    head.append(piece->begin(), piece->end());
    if (head.find("\r\n\r\n", searchFrom) != std::string::npos) break;
  }
  return head;
}

void servePageConnection(const MonPage& page, Socket& client) {
  (void)readPageRequest(client, page.limits);
  // The reply does not depend on the request, so it is built the same way whatever was read.
  const std::string reply = pageReply(page.page, page.feedPort);
  (void)socketSendAllWithin(client, reply.data(), static_cast<uint32_t>(reply.size()), page.limits.sendDeadlineMs);
  // Draining unread request bytes before the close keeps the close from resetting the link and
  // cutting off the reply still in flight.
  closeAfterDraining(client, page.limits.drainMs);
}

void servePage(const MonPage& page, std::stop_token stop) {
  acceptConcurrently(
      *page.listener, page.limits.connectionsMax, [&page](SocketRef client) { servePageConnection(page, *client); },
      stop);
}

}  // namespace ot
