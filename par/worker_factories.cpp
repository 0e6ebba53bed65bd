#include "par/worker_factories.h"

#include <mutex>
#include <utility>

namespace ot {
namespace {

struct FactoryTable {
  std::mutex lock;
  WorkerFactories factories;  // under lock
};

// Never destroyed: a detached warm-up thread may still read it at exit.
FactoryTable& table() {
  static FactoryTable* t = new FactoryTable;
  return *t;
}

}  // namespace

void registerCudaFactories(WorkerAppender addWorkers, DeviceOpener deviceName) {
  FactoryTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  t.factories.addCudaWorkers = std::move(addWorkers);
  t.factories.cudaDeviceName = std::move(deviceName);
}

void registerVulkanFactories(WorkerMaker makeWorker, DeviceOpener deviceName) {
  FactoryTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  t.factories.makeVulkanWorker = std::move(makeWorker);
  t.factories.vulkanDeviceName = std::move(deviceName);
}

void registerRemoteDiscovery(WorkerAppender discover) {
  FactoryTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  t.factories.discoverRemoteWorkers = std::move(discover);
}

WorkerFactories workerFactories() {
  FactoryTable& t = table();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.factories;
}

}  // namespace ot
