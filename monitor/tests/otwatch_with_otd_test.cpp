// otwatch watching a real otd (on lavapipe), inside a private network: the
// daemon found by multicast DNS in its pool and by -at, online with its
// IDENT, round trip and memory, offline soon after it stops with its name
// kept, a daemon of another secret never online, and a daemon listed after
// a crowd of addresses that accept and say nothing shown as soon as one
// silent check allows, and a daemon announced behind names that rotate at
// every browse listed within two browses, and again within two browses of
// its return after it was taken off while down.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/testing/otd_process.h"
#include "monitor/state/monitor_state.h"
#include "monitor/testing/feed_client.h"
#include "monitor/testing/otwatch_process.h"
#include "runtime/base/clock.h"
#include "runtime/mdns/mdns_packet.h"
#include "runtime/mdns/mdns_socket.h"
#include "runtime/testing/private_network.h"
#include "runtime/testing/sanitizers.h"

namespace ot {
namespace {

using testing::OtdProcess;
using testing::OtwatchProcess;

constexpr const char* kSecret = "a long and random pool secret for the test";

// Snapshots from the feed until one satisfies the condition; that one, or
// null after withinMs.
nlohmann::json snapshotWhere(testing::FeedClient& feed, const std::function<bool(const nlohmann::json&)>& condition,
                             int32_t withinMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
  while (std::chrono::steady_clock::now() < end) {
    const std::optional<std::string> frame = feed.nextText(2000);
    if (!frame) continue;
    nlohmann::json snapshot = nlohmann::json::parse(*frame);
    if (condition(snapshot)) return snapshot;
  }
  return nullptr;
}

OtdProcess::Options otdOptions(uint16_t port, const std::string& secret) {
  return {.arguments = std::vector<std::string>{"-pool", "lab", "-port", std::to_string(port)},
          .environment = {{"OT_PAR_SECRET", secret}, {"OT_PAR_MACHINE", "the-daemons-machine"}}};
}

int64_t millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Listeners on loopback that accept every connection and never send a byte:
// what anyone can put on a pool's multicast DNS, or a host that hangs. A
// connection is closed once its peer closes it.
class SilentListeners {
 public:
  explicit SilentListeners(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      listeners_.push_back(fd);
      addresses_ += "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ",";
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentListeners() {
    stop_ = true;
    thread_.join();
    for (const pollfd& entry : watched_) ::close(entry.fd);
  }
  size_t count() const { return listeners_.size(); }
  // "host:port," for each, in the order made.
  const std::string& addresses() const { return addresses_; }

 private:
  void serve() {
    for (const int fd : listeners_) watched_.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(watched_.data(), watched_.size(), 100) <= 0) continue;
      std::vector<pollfd> next;
      for (const pollfd& entry : watched_) {
        const bool isListener = &entry - watched_.data() < static_cast<ptrdiff_t>(listeners_.size());
        if (isListener) {
          next.push_back(entry);
          if (entry.revents & POLLIN) {
            const int client = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) accepted_.push_back({client, POLLIN, 0});
          }
          continue;
        }
        char bytes[4096];
        if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(entry.fd, bytes, sizeof bytes, 0) <= 0) {
          ::close(entry.fd);  // the peer gave up
          continue;
        }
        next.push_back(entry);
      }
      next.insert(next.end(), accepted_.begin(), accepted_.end());
      accepted_.clear();
      for (pollfd& entry : next) entry.revents = 0;
      watched_ = std::move(next);
    }
  }

  std::vector<int> listeners_;
  std::string addresses_;
  std::vector<pollfd> watched_;   // the listeners first, then the accepted connections
  std::vector<pollfd> accepted_;  // accepted in this round of the loop
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A multicast DNS responder that answers every browse of the pool with
// names never announced before (nothing listens on their ports), and then
// the daemon's port: what anyone on the link can send ahead of a daemon.
// The queries of one browse (it asks twice) get the same names.
class RotatingResponder {
 public:
  RotatingResponder(std::string pool, uint16_t daemonPort, int freshEach)
      : pool_(std::move(pool)), daemonPort_(daemonPort), freshEach_(freshEach),
        socket_(openMdnsSocket(true)), thread_([this] { serve(); }) {}
  ~RotatingResponder() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return socket_ != nullptr; }
  int browsesAnswered() const { return browses_.load(); }

 private:
  void serve() {
    if (!socket_) return;
    std::vector<uint8_t> buffer(kMdnsDatagramMax);
    int64_t lastBrowseMs = -1000;
    uint16_t nextPort = 40000;
    std::vector<uint16_t> ports;
    while (!stop_) {
      Ipv4Address source{};
      uint16_t sourcePort = 0;
      const int32_t length = socket_->receiveDatagram(buffer.data(), kMdnsDatagramMax, source, sourcePort, 100);
      if (length < 1) continue;
      const std::span<const uint8_t> query(buffer.data(), static_cast<size_t>(length));
      if (!isServiceQuery(query)) continue;
      const int64_t nowMs = monotonicMicros() / 1000;
      if (nowMs - lastBrowseMs > 250) {
        lastBrowseMs = nowMs;
        ++browses_;
        ports.clear();
        while (ports.size() < static_cast<size_t>(freshEach_)) {
          if (++nextPort != daemonPort_) ports.push_back(nextPort);
        }
        ports.push_back(daemonPort_);
      }
      for (const uint16_t port : ports) {
        const std::optional<std::vector<uint8_t>> answer = buildServiceAnswer("otd", port, pool_, "1.0.4");
        if (!answer) continue;
        if (sourcePort == kMdnsPort) {
          (void)socket_->sendDatagram(*answer, source, sourcePort);
        } else if (const auto oneShot = buildOneShotAnswer(query, *answer)) {
          (void)socket_->sendDatagram(*oneShot, source, sourcePort);
        }
      }
    }
  }

  const std::string pool_;
  const uint16_t daemonPort_;
  const int freshEach_;
  std::unique_ptr<MdnsSocket> socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> browses_{0};
  std::thread thread_;
};

class OtwatchWithOtdTest : public ::testing::Test {
 protected:
  void SetUp() override { OT_ENTER_PRIVATE_NETWORK(); }
};

TEST_F(OtwatchWithOtdTest, FindsTheDaemonInItsPoolAndSeesItGoOffline) {
  const uint16_t otdPort = OtdProcess::freePort();
  OtdProcess otd(otdOptions(otdPort, kSecret));
  ASSERT_TRUE(otd.start()) << otd.output();
  OtwatchProcess otwatch({.arguments = {"-port", "9500", "-trace", "9502", "-pool", "lab"},
                          .environment = {{"OT_PAR_SECRET", kSecret}, {"OT_PAR_MACHINE", "the-monitors-machine"}}});
  ASSERT_TRUE(otwatch.start()) << otwatch.output();
  std::unique_ptr<testing::FeedClient> feed = testing::FeedClient::open(9501);
  ASSERT_TRUE(feed);

  const std::string key = "127.0.0.1:" + std::to_string(otdPort);
  const auto online = [&](const nlohmann::json& s) {
    return s["nodes"].size() == 1 && s["nodes"][0]["id"] == key && s["nodes"][0]["online"] == true;
  };
  const nlohmann::json live = snapshotWhere(*feed, online, 30000);
  ASSERT_FALSE(live.is_null()) << otwatch.output() << otd.output();
  const nlohmann::json& node = live["nodes"][0];
  const std::string name = node["name"];
  EXPECT_EQ(name.rfind("remote:127.0.0.1:", 0), 0u) << name;
  EXPECT_GT(name.size(), std::string("remote:127.0.0.1:").size()) << name;
  EXPECT_EQ(node["available"], true);
  EXPECT_GT(node["rttUs"].get<int64_t>(), 0);
  EXPECT_GT(node["ramTotalMb"].get<int64_t>(), 0);
  EXPECT_LE(node["ramFreeMb"].get<int64_t>(), node["ramTotalMb"].get<int64_t>());
  EXPECT_LE(node["vramFreeMb"].get<int64_t>(), node["vramTotalMb"].get<int64_t>());

  otd.stop();
  const auto stoppedAt = std::chrono::steady_clock::now();
  const nlohmann::json gone =
      snapshotWhere(*feed, [](const nlohmann::json& s) { return s["nodes"][0]["online"] == false; }, 15000);
  ASSERT_FALSE(gone.is_null());
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt).count();
  EXPECT_LT(tookMs, 5000) << "offline after " << tookMs << " ms";  // about 2 s; room for a loaded machine
  EXPECT_EQ(gone["nodes"][0]["name"], name) << "the name outlives the daemon";
}

TEST_F(OtwatchWithOtdTest, AnAtDaemonOfAnotherSecretStaysOffline) {
  const uint16_t otdPort = OtdProcess::freePort();
  OtdProcess otd(otdOptions(otdPort, "the daemon's own secret, which otwatch does not know"));
  ASSERT_TRUE(otd.start()) << otd.output();
  const std::string key = "127.0.0.1:" + std::to_string(otdPort);
  OtwatchProcess otwatch({.arguments = {"-port", "9600", "-trace", "9602", "-at", key},
                          .environment = {{"OT_PAR_SECRET", kSecret}, {"OT_PAR_MACHINE", "the-monitors-machine"}}});
  ASSERT_TRUE(otwatch.start()) << otwatch.output();
  std::unique_ptr<testing::FeedClient> feed = testing::FeedClient::open(9601);
  ASSERT_TRUE(feed);
  // The daemon declines the handshake (its log says so each time); the
  // node never goes online meanwhile, and is tried again on later passes.
  ASSERT_TRUE(otd.waitForOutput("otd: a program declined", 20000)) << otd.output();
  for (int i = 0; i < 8; ++i) {
    const std::optional<std::string> frame = feed->nextText();
    ASSERT_TRUE(frame);
    const nlohmann::json snapshot = nlohmann::json::parse(*frame);
    ASSERT_EQ(snapshot["nodes"].size(), 1u);
    EXPECT_EQ(snapshot["nodes"][0]["online"], false);
    EXPECT_EQ(snapshot["nodes"][0]["name"], key);
  }
  const std::string log = otd.output();
  size_t declines = 0;
  for (size_t at = log.find("otd: a program declined"); at != std::string::npos;
       at = log.find("otd: a program declined", at + 1)) {
    ++declines;
  }
  EXPECT_GE(declines, 2u) << log;
}

// Under ThreadSanitizer everything runs slower, and each thread otwatch
// starts waits until it runs, so the checks of a crowd of nodes start one
// after the other (about 50 ms each on a loaded machine, against 2 ms
// without it).
#if defined(OT_THREAD_SANITIZER)
constexpr int64_t kSanitizerSlowdown = 3;
#else
constexpr int64_t kSanitizerSlowdown = 1;
#endif

// One silent check lasts until its TLS handshake gives up (10 s). However
// many silent nodes come first, the daemon after them is checked within
// that, and its heartbeats do not wait behind their checks. Offline comes
// within a pass (1 s) and a snapshot (0.5 s) of the stop, about 1 s; a
// heartbeat that waited behind a silent check would wait 10 s, so the
// bound of 5 s leaves room for a loaded machine and still tells the two
// apart.
TEST_F(OtwatchWithOtdTest, ADaemonListedAfterManySilentNodesShowsOnlineAndThenOffline) {
  for (const int silentCount : {70, 200}) {
    SCOPED_TRACE(std::to_string(silentCount) + " silent nodes");
    SilentListeners silent(silentCount);
    ASSERT_EQ(silent.count(), static_cast<size_t>(silentCount));
    OtdProcess otd({.environment = {{"OT_PAR_SECRET", kSecret}}});
    ASSERT_TRUE(otd.start()) << otd.output();
    const std::string key = "127.0.0.1:" + std::to_string(otd.port());
    OtwatchProcess otwatch({.arguments = {"-port", "9700", "-trace", "9702", "-at", silent.addresses() + key},
                            .environment = {{"OT_PAR_SECRET", kSecret}}});
    ASSERT_TRUE(otwatch.start()) << otwatch.output();
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<testing::FeedClient> feed = testing::FeedClient::open(9701);
    ASSERT_TRUE(feed);
    const auto daemonOnline = [&](bool online) {
      return [&key, online, silentCount](const nlohmann::json& s) {
        return s["nodes"].size() == static_cast<size_t>(silentCount + 1) &&
               s["nodes"].back()["id"] == key && s["nodes"].back()["online"] == online;
      };
    };
    ASSERT_FALSE(snapshotWhere(*feed, daemonOnline(true), 30000 * kSanitizerSlowdown).is_null()) << otwatch.output();
    const int64_t onlineMs = millisecondsSince(started);

    otd.stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_FALSE(snapshotWhere(*feed, daemonOnline(false), 15000 * kSanitizerSlowdown).is_null());
    const int64_t offlineMs = millisecondsSince(stopped);
    std::printf("after %d silent nodes: the daemon online %lld ms after otwatch started, offline %lld ms after "
                "it stopped\n",
                silentCount, static_cast<long long>(onlineMs), static_cast<long long>(offlineMs));
    EXPECT_LT(onlineMs, 12000 * kSanitizerSlowdown);
    EXPECT_LT(offlineMs, 5000 * kSanitizerSlowdown);
  }
}

// 140 names never announced before answer every browse ahead of the
// daemon, more than the 128 places of announced nodes. The first browse
// places 128 of them; their checks fail at once (nothing listens), and at
// the next browse the daemon, the name that has waited longest, takes
// the first freed place: listed and online by the second browse, about
// 6 s after otwatch started; 15 s leaves room for a loaded machine.
// Places given in answer order would go to fresh names at every browse.
TEST_F(OtwatchWithOtdTest, ADaemonAnnouncedBehindRotatingNamesIsListedByTheSecondBrowse) {
  const uint16_t otdPort = OtdProcess::freePort();
  OtdProcess otd({.arguments = std::vector<std::string>{"-no-mdns", "-port", std::to_string(otdPort)},
                  .environment = {{"OT_PAR_SECRET", kSecret}}});
  ASSERT_TRUE(otd.start()) << otd.output();
  RotatingResponder responder("lab", otdPort, 140);
  ASSERT_TRUE(responder.listening());
  OtwatchProcess otwatch({.arguments = {"-port", "9800", "-trace", "9802", "-pool", "lab"},
                          .environment = {{"OT_PAR_SECRET", kSecret}}});
  ASSERT_TRUE(otwatch.start()) << otwatch.output();
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<testing::FeedClient> feed = testing::FeedClient::open(9801);
  ASSERT_TRUE(feed);
  const std::string key = "127.0.0.1:" + std::to_string(otdPort);
  size_t announced = 0;
  const auto daemonOnline = [&](const nlohmann::json& s) {
    announced = s["nodes"].size();
    for (const nlohmann::json& node : s["nodes"]) {
      if (node["id"] == key && node["online"] == true) return true;
    }
    return false;
  };
  const bool online = !snapshotWhere(*feed, daemonOnline, 15000 * kSanitizerSlowdown).is_null();
  const int64_t onlineMs = millisecondsSince(started);
  std::printf("behind 140 rotating names: the daemon %s %lld ms after otwatch started, after %d browses; "
              "%zu nodes listed\n",
              online ? "online" : "still not online", static_cast<long long>(onlineMs), responder.browsesAnswered(),
              announced);
  ASSERT_TRUE(online) << otwatch.output();
  EXPECT_LE(announced, kAnnouncedNodesMax);
  EXPECT_LE(responder.browsesAnswered(), 3);
}

// The daemon behind the same 140 rotating names stops once listed and
// online, and stays down until it has been taken off for a fresh name (its
// silence cut to 8 s here, from 60); then it starts again on its port.
// Having lost its place, it has waited for one since the browse that found
// it no longer watched, longer than any name of a later browse: listed and
// online again by the second browse after it came back, about 5 s; 20 s
// leaves room for a loaded machine. Placed once, it would go behind every
// fresh name and never be listed again.
TEST_F(OtwatchWithOtdTest, ADaemonTakenOffWhileDownIsListedAgainWhenItComesBack) {
  const uint16_t otdPort = OtdProcess::freePort();
  const OtdProcess::Options daemon{.arguments = std::vector<std::string>{"-no-mdns", "-port", std::to_string(otdPort)},
                                   .environment = {{"OT_PAR_SECRET", kSecret}}};
  OtdProcess otd(daemon);
  ASSERT_TRUE(otd.start()) << otd.output();
  RotatingResponder responder("lab", otdPort, 140);
  ASSERT_TRUE(responder.listening());
  OtwatchProcess otwatch({.arguments = {"-port", "9810", "-trace", "9812", "-pool", "lab"},
                          .environment = {{"OT_PAR_SECRET", kSecret}, {"OTWATCH_SILENCE_S", "8"}}});
  ASSERT_TRUE(otwatch.start()) << otwatch.output();
  std::unique_ptr<testing::FeedClient> feed = testing::FeedClient::open(9811);
  ASSERT_TRUE(feed);
  const std::string key = "127.0.0.1:" + std::to_string(otdPort);
  const auto listed = [&key](const nlohmann::json& s, bool online) {
    for (const nlohmann::json& node : s["nodes"]) {
      if (node["id"] == key && (!online || node["online"] == true)) return true;
    }
    return false;
  };
  const auto online = [&](const nlohmann::json& s) { return listed(s, true); };
  ASSERT_FALSE(snapshotWhere(*feed, online, 15000 * kSanitizerSlowdown).is_null()) << otwatch.output();

  otd.stop();
  const auto stopped = std::chrono::steady_clock::now();
  const auto takenOff = [&](const nlohmann::json& s) { return !listed(s, false); };
  ASSERT_FALSE(snapshotWhere(*feed, takenOff, 30000 * kSanitizerSlowdown).is_null());
  const int64_t takenOffMs = millisecondsSince(stopped);
  // Its own certificate again, which otwatch holds it to.
  OtdProcess::Options sameDaemon = daemon;
  sameDaemon.environment.emplace_back("OTD_HOME", otd.home());
  OtdProcess back(sameDaemon);
  ASSERT_TRUE(back.start()) << back.output();
  const auto restarted = std::chrono::steady_clock::now();
  const int browsesBefore = responder.browsesAnswered();
  const bool again = !snapshotWhere(*feed, online, 20000 * kSanitizerSlowdown).is_null();
  const int64_t againMs = millisecondsSince(restarted);
  std::printf("behind 140 rotating names: the daemon taken off %lld ms after it stopped, down %lld ms; %s %lld ms "
              "after it came back, after %d browses\n",
              static_cast<long long>(takenOffMs), static_cast<long long>(millisecondsSince(stopped) - againMs),
              again ? "online again" : "still not listed", static_cast<long long>(againMs),
              responder.browsesAnswered() - browsesBefore);
  ASSERT_TRUE(again) << otwatch.output();
  EXPECT_LE(responder.browsesAnswered() - browsesBefore, 3);
}

}  // namespace
}  // namespace ot
