/*
 * Turns the OT_PAR_REMOTE list into remote workers. Each comma-separated entry is either "mdns",
 * which browses the subnet for daemons of the pool, or a host with an optional port. Without a
 * list, a browse is implied only when a pool is named and OT_PAR is not "cpu". Each candidate
 * becomes a ParRemoteWorker and is kept only when its name is non-empty. A browsed daemon on this
 * machine is dropped, and a listed one is kept.
 */
#include "remote/daemon_discovery.h"

#include "par/remote_discovery.h"
#include "protocol/catalogue.h"
#include "remote/remote_report.h"
#include "remote/remote_worker.h"
#include "runtime/base/environment.h"
#include "runtime/mdns/mdns_browse.h"

namespace ot {
namespace {

// The browse's bounds besides its maximum: it listens at least this long,
// and this long after the last answer.
constexpr int32_t kBrowseMinimumMs = 300;
constexpr int32_t kBrowseSettleMs = 200;

// The default and the cap of mdnsWaitMillis.
constexpr uint32_t kMdnsWaitDefaultMs = 2000;
constexpr uint32_t kMdnsWaitMaxMs = 60000;

using Workers = std::vector<std::shared_ptr<ParWorker>>;

void addBrowsedDaemons(Workers& workers) {
  const std::string pool = environmentVariable("OT_PAR_POOL");
  // The browse listens at least 300 ms, stops 200 ms after the last answer, and goes no longer
  // than mdnsWaitMillis.
  const std::vector<MdnsService> services = discoverDaemons(
      pool, kProtocolVersion, kBrowseMinimumMs, kBrowseSettleMs,
      static_cast<int32_t>(mdnsWaitMillis()));
  remoteReport("par: mdns: %u daemon(s) of pool '%s' on this subnet",
               static_cast<unsigned>(services.size()), pool.c_str());
  for (const MdnsService& service : services) {
    auto worker = std::make_shared<ParRemoteWorker>(service.host, service.port);
    const std::string name = worker->name();
    // A worker with an empty name is left out.
    if (name.empty()) continue;
    if (worker->isOwnMachine()) {
      remoteReport("par: mdns: %s is this machine's own daemon; not used as a remote worker",
                   name.c_str());
      continue;
    }
    workers.push_back(std::move(worker));
  }
}

// A listed daemon is used even when it is this machine's own: the list asked
// for it.
void addListedDaemon(std::string_view entry, Workers& workers) {
  const std::optional<ListedDaemon> daemon = listedDaemon(entry);
  if (!daemon) {
    // listedDaemon fails only on a non-digit after a colon, so a colon exists here and both
    // substrings are valid.
    const size_t colon = entry.find(':');
    remoteReport("par: remote %s: the port '%s' is not a number",
                 std::string(entry.substr(0, colon)).c_str(),
                 std::string(entry.substr(colon + 1)).c_str());
    return;
  }
  auto worker = std::make_shared<ParRemoteWorker>(daemon->host, daemon->port);
  if (!worker->name().empty()) workers.push_back(std::move(worker));
}

}  // namespace

uint32_t mdnsWaitMillis() {
  const std::string text = environmentVariable("OT_PAR_MDNS_WAIT");
  if (text.empty()) return kMdnsWaitDefaultMs;
  uint32_t value = 0;
  // The cap is checked after each digit, so value never grows past 600009 and cannot wrap. Any
  // non-digit, such as a sign or a space, gives the default.
  for (const char c : text) {
    if (c < '0' || c > '9') return kMdnsWaitDefaultMs;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > kMdnsWaitMaxMs) return kMdnsWaitDefaultMs;
  }
  // "0" or "000" parses to zero, which also gives the default.
  return value == 0 ? kMdnsWaitDefaultMs : value;
}

std::optional<ListedDaemon> listedDaemon(std::string_view entry) {
  const size_t colon = entry.find(':');
  // With no colon the whole entry is the host.
  if (colon == std::string_view::npos) return ListedDaemon{std::string(entry), kDaemonPort};
  uint32_t port = 0;
  for (const char c : entry.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Each step is reduced modulo 65536, so long digit strings cannot overflow: "70000" gives
    // 4464. "host:" gives port 0.
    port = (port * 10 + static_cast<uint32_t>(c - '0')) % 65536;
  }
  return ListedDaemon{std::string(entry.substr(0, colon)), static_cast<uint16_t>(port)};
}

void discoverRemoteWorkers(Workers& workers) {
  if (remoteDiscoveryOff()) return;
  std::string list = environmentVariable("OT_PAR_REMOTE");
  // "none" turns remote workers off even when a pool is named.
  if (list == "none") return;
  if (list.empty()) {
    if (environmentVariable("OT_PAR") == "cpu" || environmentVariable("OT_PAR_POOL").empty()) {
      return;
    }
    list = "mdns";
  }
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    // Empty entries, as in "a,,b" or after a trailing comma, are skipped. A repeated "mdns"
    // browses again.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "mdns") {
      addBrowsedDaemons(workers);
    } else {
      addListedDaemon(entry, workers);
    }
  }
}

}  // namespace ot
