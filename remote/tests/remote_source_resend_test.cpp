// A kernel text the daemon's store let go is sent again: a remote worker
// runs block A (its text sent whole), then prepares block B, so that A's
// text is no longer its link's latest and the link holds it only by name;
// another program's kernels push the store past its budget, and the store
// lets A's text go. The worker's next PREPARE of A names its text by hash
// alone (its HOLDS answer for A is cached): the daemon declines it at once
// with a line that names the cause, and the worker, told no for a block it
// prepared by hash alone, forgets the hash and its HOLDS answer, so that
// its next offer sends the text whole and A runs there, right. Before, the
// daemon said "no GPU here takes it" and the worker never sent the text
// again on that connection. Against a daemon in this process on a fake GPU.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "daemon/testing/in_process_daemon.h"
#include "daemon/testing/table_block.h"
#include "par/layout.h"
#include "par/testing/fake_gpu_worker.h"
#include "par/testing/worker_driver.h"
#include "remote/remote_worker.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using testing::CaptureStdout;
using testing::InProcessDaemon;
using testing::TableBlock;

constexpr int64_t kItems = 1 << 14;
constexpr int64_t kTileItems = 1 << 12;

TEST(RemoteSourceResendTest, ALetGoTextNamedByItsHashIsDeclinedWithItsCauseAndSentWholeNextTime) {
  testing::TemporaryDirectory settings;
  ASSERT_FALSE(settings.path().empty());
  setenv("OTK_SETTINGS_DIR", settings.path().c_str(), 1);
  setenv("OT_PAR_WARMUP", "0", 1);
  unsetenv("OT_PAR_SECRET");
  auto gpu = std::make_shared<FakeGpuWorker>("fake:gpu");
  gpu->setTileBody(TableBlock::fakeDevice());
  InProcessDaemon daemon({gpu});
  TableBlock a(kItems, "text A");
  // The store holds about four texts of this size.
  daemon.state().sourceStore.setByteBudget(4 * (a.sourceText().size() + 64));
  ASSERT_TRUE(daemon.start());
  // The daemon's lines and the test's own go to the capture: what is judged
  // is judged once it ended.
  CaptureStdout capture;
  DriveStats first, declined, resent;
  bool bPrepared = false;
  int floodsRun = 0;
  bool rightAfterResend = false;
  bool lost = true;
  bool resentOnIt = false;
  {
    auto remote = std::make_shared<ParRemoteWorker>("127.0.0.1", daemon.port());
    first = driveBlock({remote}, a, kItems, kTileItems);

    // B prepared and ended with no HOLDS: the link's latest text is B's.
    TableBlock b(kItems, "text B");
    std::optional<SourceView> section = remote->pickSource(b.sourceText());
    std::optional<ParLayout> layout;
    if (section) layout = buildLayout(b, *section, 0, kItems, 0, kItems);
    bPrepared = layout && remote->prepareBlock(b, b.sourceText(), &*layout, kTileItems);
    remote->endBlock();

    // Another program's kernels fill the store: A's text is let go.
    {
      auto other = std::make_shared<ParRemoteWorker>("127.0.0.1", daemon.port());
      for (int i = 0; i < 6; ++i) {
        TableBlock flood(kTileItems, "flood " + std::to_string(i));
        floodsRun += driveBlock({other}, flood, kTileItems, kTileItems).finished ? 1 : 0;
      }
    }

    // A again, the same text the worker's HOLDS answer is cached for.
    std::fill(a.y().begin(), a.y().end(), 1.0f);
    declined = driveBlock({remote}, a, kItems, kTileItems);
    std::fill(a.y().begin(), a.y().end(), 1.0f);
    resent = driveBlock({remote}, a, kItems, kTileItems);
    rightAfterResend = a.y() == a.expectedY();
    resentOnIt = resent.worker == remote;
    first.worker = declined.worker = resent.worker = nullptr;  // the worker goes with its scope
    lost = remote->isLost();
  }
  const bool ended = daemon.connectionsEnded();
  const std::string output = capture.finish();
  EXPECT_TRUE(first.finished);
  EXPECT_TRUE(bPrepared);
  EXPECT_EQ(floodsRun, 6);
  EXPECT_FALSE(declined.started) << "its text was named by hash alone";
  EXPECT_TRUE(resent.finished) << "its text went whole";
  EXPECT_TRUE(resentOnIt);
  EXPECT_TRUE(rightAfterResend);
  EXPECT_FALSE(lost);
  EXPECT_TRUE(ended);
  EXPECT_NE(output.find("otd: tbl: declined, its kernel text is no longer held here"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("no GPU here takes it"), std::string::npos) << output;
}

}  // namespace
}  // namespace ot
