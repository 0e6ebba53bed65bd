// The worker set over remote/'s registration: a daemon that OT_PAR_REMOTE
// lists becomes a remote worker of the detected set, before the CPU worker.
// Inside a private network namespace, since discovery may browse.
#include "remote/remote_factories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "par/worker_set.h"
#include "remote/testing/fake_daemon.h"
#include "runtime/testing/capture_stdout.h"
#include "runtime/testing/private_network.h"
#include "runtime/testing/temporary_directory.h"

namespace ot {
namespace {

using testing::FakeDaemon;
using testing::ScriptedListener;

TEST(RemoteFactories, AListedDaemonJoinsTheDetectedWorkersBeforeTheCpu) {
  testing::TemporaryDirectory settings;
  ASSERT_FALSE(settings.path().empty());
  setenv("OT_PAR_MACHINE", "factories-test-machine", 1);
  setenv("OTK_SETTINGS_DIR", settings.path().c_str(), 1);
  for (const char* name : {"OT_PAR_WORKERS", "OT_PAR_POOL", "OT_PAR", "OT_PAR_SECRET"}) {
    unsetenv(name);
  }
  OT_ENTER_PRIVATE_NETWORK();
  ScriptedListener listener;
  ASSERT_TRUE(listener.ready());
  FakeDaemon daemon(listener);
  auto daemonSide = std::async(std::launch::async, [&] { return daemon.serveOpening(); });
  setenv("OT_PAR_REMOTE", ("127.0.0.1:" + std::to_string(listener.port())).c_str(), 1);

  // Nothing is registered yet: the factory is empty until main registers it.
  EXPECT_FALSE(workerFactories().discoverRemoteWorkers);
  registerRemoteFactories();
  ASSERT_TRUE(workerFactories().discoverRemoteWorkers);

  testing::CaptureStdout quiet;
  const ParWorkerList& list = ensureWorkers();
  quiet.finish();
  EXPECT_TRUE(daemonSide.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name(), "remote:127.0.0.1:fake:gpu:0");
  EXPECT_FALSE(list[0]->isLost());
  EXPECT_EQ(list[1]->name(), "cpu");
  EXPECT_TRUE(gpuWorkers().empty());  // a daemon serves none of them
}

}  // namespace
}  // namespace ot
