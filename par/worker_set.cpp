#include "par/worker_set.h"

#include <atomic>
#include <mutex>
#include <string>

#include "par/config.h"
#include "par/cpu_worker.h"
#include "par/remote_discovery.h"
#include "runtime/base/environment.h"

namespace ot {
namespace {

enum WorkerSource : int32_t { kSourceUndecided = 0, kSourceEnv = 1, kSourceDetected = 2 };

struct WorkerSet {
  std::mutex lock;  // held over the decision and the one build
  std::atomic<int32_t> source{kSourceUndecided};
  std::atomic<bool> made{false};  // published with release once list is filled
  ParWorkerList list;             // written once, under lock, before made
};

// Never destroyed: the workers live as long as the process (their devices
// are never closed), and no exit-time destructor runs into a worker that a
// detached thread may still be using.
WorkerSet& workerSet() {
  static WorkerSet* set = new WorkerSet;
  return *set;
}

// Under the set's lock: the first caller reads OT_PAR_WORKERS.
void decideSource(WorkerSet& set) {
  if (set.source.load(std::memory_order_relaxed) != kSourceUndecided) return;
  const std::string names = environmentVariable("OT_PAR_WORKERS");
  if (names.empty()) {
    set.source.store(kSourceDetected, std::memory_order_release);
    return;
  }
  set.list = parseWorkerList(names);
  set.made.store(true, std::memory_order_release);
  set.source.store(kSourceEnv, std::memory_order_release);
}

// The daemon switches discovery off before it first asks for its workers.
void discoverRemote(const WorkerFactories& factories, ParWorkerList& list) {
  if (factories.discoverRemoteWorkers && !remoteDiscoveryOff()) {
    factories.discoverRemoteWorkers(list);
  }
}

// The Vulkan name is "vulkan:" + device + ":" vendor ":" device id; with
// both ids of four hexadecimal digits the last 10 bytes are the ids. Names
// of other workers are a 5-byte prefix ("cuda:") and the device name.
constexpr size_t kVulkanPrefixBytes = 7;
constexpr size_t kVulkanIdsBytes = 10;
constexpr size_t kOtherPrefixBytes = 5;
// A Vulkan name up to this long gets no partner (its device part would be
// a byte at most).
constexpr size_t kLongestUnpartneredName = 18;

// The last worker of the list whose device part equals the Vulkan worker's.
std::shared_ptr<ParWorker> sameCardPartner(const ParWorkerList& list, std::string_view vulkanName) {
  const std::string_view device = vulkanName.substr(
      kVulkanPrefixBytes, vulkanName.size() - kVulkanPrefixBytes - kVulkanIdsBytes);
  std::shared_ptr<ParWorker> partner;
  for (const std::shared_ptr<ParWorker>& worker : list) {
    const std::string name = worker->name();
    if (name.size() > kOtherPrefixBytes &&
        std::string_view(name).substr(kOtherPrefixBytes) == device) {
      partner = worker;
    }
  }
  return partner;
}

}  // namespace

bool workersFromEnv() {
  WorkerSet& set = workerSet();
  int32_t source = set.source.load(std::memory_order_acquire);
  if (source == kSourceUndecided) {
    std::lock_guard<std::mutex> hold(set.lock);
    decideSource(set);
    source = set.source.load(std::memory_order_relaxed);
  }
  return source == kSourceEnv;
}

const ParWorkerList& ensureWorkers() {
  WorkerSet& set = workerSet();
  if (!set.made.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(set.lock);
    decideSource(set);
    if (!set.made.load(std::memory_order_relaxed)) {
      set.list = detectWorkers();
      set.made.store(true, std::memory_order_release);
    }
  }
  return set.list;
}

ParWorkerList gpuWorkers() {
  ParWorkerList gpus;
  for (const std::shared_ptr<ParWorker>& worker : ensureWorkers()) {
    const std::string name = worker->name();
    // A listed Vulkan worker whose device did not open has no name: no GPU.
    if (name.empty() || name == "cpu" || name.starts_with("remote:")) continue;
    gpus.push_back(worker);
  }
  return gpus;
}

ParWorkerList parseWorkerList(std::string_view text) {
  const WorkerFactories factories = workerFactories();
  ParWorkerList list;
  bool cpu = false;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    const std::string_view piece = text.substr(at, comma == text.npos ? text.npos : comma - at);
    if (piece == "cpu") {
      cpu = true;
    } else if (piece == "cuda") {
      if (factories.addCudaWorkers) factories.addCudaWorkers(list);
    } else if (piece == "vulkan") {
      std::shared_ptr<ParWorker> vulkan =
          factories.makeVulkanWorker ? factories.makeVulkanWorker() : nullptr;
      if (vulkan) list.push_back(std::move(vulkan));
    } else if (piece == "remote") {
      discoverRemote(factories, list);
    }
    if (comma == text.npos) break;
    at = comma + 1;
  }
  if (cpu) list.push_back(std::make_shared<ParCpuWorker>());
  return list;
}

ParWorkerList detectWorkers() {
  const WorkerFactories factories = workerFactories();
  ParWorkerList list;
  if (gpuApiChoice() != kGpuApiVulkan && factories.addCudaWorkers) {
    factories.addCudaWorkers(list);
  }
  std::shared_ptr<ParWorker> vulkan =
      factories.makeVulkanWorker ? factories.makeVulkanWorker() : nullptr;
  if (vulkan) {
    const std::string name = vulkan->name();  // opens the device
    if (name.size() > kLongestUnpartneredName) {
      vulkan->partner = sameCardPartner(list, name);
    }
    if (!name.empty()) list.push_back(std::move(vulkan));
  }
  discoverRemote(factories, list);
  list.push_back(std::make_shared<ParCpuWorker>());
  return list;
}

}  // namespace ot
