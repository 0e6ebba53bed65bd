#include "monitor/app/monitor_main.h"

#include <memory>
#include <optional>

#include "monitor/app/monitor_options.h"
#include "monitor/feed/feed.h"
#include "monitor/page/page_server.h"
#include "monitor/poller/node_poller.h"
#include "monitor/state/monitor_state.h"
#include "monitor/trace/trace_listener.h"
#include "monitor/websocket/websocket_server.h"
#include "runtime/base/files.h"
#include "runtime/base/print.h"
#include "runtime/net/socket.h"

namespace ot {
namespace {

// After a listen: true when it failed, with its line printed.
bool listenFailed() {
  const std::optional<SocketError> error = takeSocketError();
  if (!error) return false;
  printFormat("otwatch: %s\n", error->errorMessage().c_str());
  return true;
}

// Starts a thread that runs until the process ends.
void startForever(std::function<void()> body) {
  if (std::optional<Thread> thread = startThread(std::move(body))) threadDetach(*thread);
}

}  // namespace

int monitorMain(std::span<const std::string> arguments) {
  const std::optional<MonitorOptions> options = parseMonitorArguments(arguments);
  if (!options) {
    printFormat("%.*s", static_cast<int>(kMonitorUsage.size()), kMonitorUsage.data());
    return 2;
  }
  const std::string pagePath = monitorPagePath();
  std::optional<std::string> pageText = filesReadText(pagePath);
  if (!pageText) {
    printFormat("otwatch: no page at %s (OTWATCH_PAGE names another)\n", pagePath.c_str());
    return 1;
  }

  auto state = std::make_shared<MonitorState>();
  state->poolName = options->pool;
  state->announcedSilenceMicros = announcedSilenceMicros();
  for (const std::string& piece : options->hosts) {
    const HostAndPort address = hostAndPort(piece);
    addNode(*state, address.host, address.port);
  }

  MonPage page;
  auto feed = std::make_shared<MonFeed>();
  auto traces = std::make_shared<MonTraceListener>();
  page.listener = listenSocket(options->pagePort);
  if (listenFailed()) return 1;
  feed->server = listenWebSocket(static_cast<uint16_t>(options->pagePort + 1));
  if (listenFailed()) return 1;
  traces->socket = listenSocket(options->tracePort);
  if (listenFailed()) return 1;
  page.page = std::move(*pageText);
  page.feedPort = static_cast<uint16_t>(options->pagePort + 1);

  startForever([state] { NodePoller(state, PollerTiming{}).run(); });
  startForever([state, traces] { runTraceListener(state, traces); });
  startForever([state, feed] { runFeed(state, feed); });
  printFormat("otwatch: the page at http://localhost:%u/ ; programs trace to OT_PAR_TRACE=<this host>:%u\n",
              unsigned{options->pagePort}, unsigned{options->tracePort});
  servePage(page);
  return 0;  // servePage never returns without a stop
}

}  // namespace ot
