// The monitor's page server: every connection on the page port gets the same
// reply, the page with the feed's port written into it, and is closed. The
// request is read only so the client has finished sending; its method, path
// and headers are never looked at. The accept loop runs on the monitor's
// main thread and serves each connection on a thread of its own, a bounded
// number at once, so a client that trickles its request or does not read
// the reply holds up only itself. The page text and the feed port are fixed
// after start-up and read without a lock.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/net/socket.h"

namespace ot {

// How long one connection may take, and how many are served at once.
struct PageLimits {
  int32_t receiveWaitMs = 1000;   // silence that ends the request head
  int32_t headDeadlineMs = 3000;  // the whole head, however it trickles
  int32_t drainMs = 500;          // unread request bytes drained after the reply
  int32_t sendDeadlineMs = 3000;  // the whole reply, however slowly it is read
  // Past it further clients wait in the listen backlog until one ends.
  int32_t connectionsMax = 32;
};

struct MonPage {
  SocketRef listener;  // the page port
  std::string page;    // the page file as read at start-up
  uint16_t feedPort = 0;
  PageLimits limits;

  std::string describe() const;  // "<MonPage>(feedPort)"
};

// The page with every "__FEED_PORT__" (left to right, no overlap) replaced by
// the port in decimal.
std::string pageBody(std::string_view page, uint16_t feedPort);

// The whole reply: the 200 head with the body's length, then the body.
std::string pageReply(std::string_view page, uint16_t feedPort);

// Reads the request head up to its blank line, a silence, the client's
// close or 8192 bytes (tested before each receive of at most 4096), within
// the head deadline; returns what came.
std::string readPageRequest(Socket& client, const PageLimits& limits);

// One connection: its request, the reply within the send deadline, and the
// close.
void servePageConnection(const MonPage& page, Socket& client);

// Serves connections, each on a thread of its own, until a stop is
// requested (the default token never asks); then returns once the
// connections being served have ended.
void servePage(const MonPage& page, std::stop_token stop = {});

}  // namespace ot
