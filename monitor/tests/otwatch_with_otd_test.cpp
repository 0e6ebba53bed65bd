// otwatch watching a real otd (on lavapipe), inside a private network: the
// daemon found by multicast DNS in its pool and by -at, online with its
// IDENT, round trip and memory, offline soon after it stops with its name
// kept, and a daemon of another secret never online.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/testing/otd_process.h"
#include "monitor/testing/feed_client.h"
#include "monitor/testing/otwatch_process.h"
#include "runtime/testing/private_network.h"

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

}  // namespace
}  // namespace ot
