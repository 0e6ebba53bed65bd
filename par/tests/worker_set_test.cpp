// The worker set on fake factories: OT_PAR_WORKERS' pieces, detection with
// the same-card partner, the remote discovery's place, and the process-wide
// list (made once, in child processes of its own).
#include "par/worker_set.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "par/remote_discovery.h"
#include "runtime/testing/case_name.h"
#include "runtime/testing/in_child_process.h"

namespace ot {
namespace {

using testing::expectInChildProcess;

// A worker that only has a name, and counts how often it was asked.
class NamedWorker final : public ParWorker {
 public:
  explicit NamedWorker(std::string name) : name_(std::move(name)) {}
  std::string name() override {
    ++nameCalls;
    return name_;
  }
  std::atomic<int> nameCalls{0};

 private:
  std::string name_;
};

// What the fake factories make, and how often they were called.
struct FakeMachine {
  std::vector<std::string> cudaCards;  // one CUDA worker "cuda:" + card each
  std::string vulkanName;              // the Vulkan worker's name ("" no device)
  std::vector<std::string> remotes;    // names of the remote workers found
  std::atomic<int> cudaCalls{0};
  std::atomic<int> vulkanCalls{0};
  std::atomic<int> remoteCalls{0};
  std::shared_ptr<NamedWorker> lastVulkan;
};

FakeMachine* machine = nullptr;

void registerFakes(FakeMachine& fake) {
  machine = &fake;
  registerCudaFactories(
      [](ParWorkerList& list) {
        ++machine->cudaCalls;
        for (const std::string& card : machine->cudaCards) {
          list.push_back(std::make_shared<NamedWorker>("cuda:" + card));
        }
      },
      {});
  registerVulkanFactories(
      []() -> std::shared_ptr<ParWorker> {
        ++machine->vulkanCalls;
        machine->lastVulkan = std::make_shared<NamedWorker>(machine->vulkanName);
        return machine->lastVulkan;
      },
      {});
  registerRemoteDiscovery([](ParWorkerList& list) {
    ++machine->remoteCalls;
    for (const std::string& name : machine->remotes) {
      list.push_back(std::make_shared<NamedWorker>(name));
    }
  });
}

void clearFactories() {
  registerCudaFactories({}, {});
  registerVulkanFactories({}, {});
  registerRemoteDiscovery({});
  machine = nullptr;
}

std::string namesOf(const ParWorkerList& list) {
  std::string names;
  for (const std::shared_ptr<ParWorker>& worker : list) {
    if (!names.empty()) names += ",";
    names += worker->name();
  }
  return names;
}

// The position of the worker in the list, -1 when it is not there.
int indexOf(const ParWorkerList& list, const std::shared_ptr<ParWorker>& worker) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == worker) return static_cast<int>(i);
  }
  return -1;
}

class WorkerSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.cudaCards = {"Card A", "Card B"};
    fake_.vulkanName = "vulkan:Card A:10de:2684";
    fake_.remotes = {"remote:10.0.0.7:ident"};
    registerFakes(fake_);
  }
  void TearDown() override {
    clearFactories();
    unsetenv("OT_PAR_GPU");
    unsetenv("OT_PAR_WORKERS");
  }
  FakeMachine fake_;
};

// --- OT_PAR_WORKERS

struct ListRow {
  const char* name;
  const char* text;
  const char* workers;  // the list's names, in order
};

const ListRow kListRows[] = {
    {"cpu alone", "cpu", "cpu"},
    {"a blank before cpu", " cpu", ""},
    {"a blank after cpu", "cpu ", ""},
    {"letter case counts", "CPU,Cuda,VULKAN", ""},
    {"cpu comes last", "cpu,vulkan", "vulkan:Card A:10de:2684,cpu"},
    {"one cpu however often", "cpu,cpu,cuda,cpu", "cuda:Card A,cuda:Card B,cpu"},
    {"cuda twice appends twice", "cuda,cuda", "cuda:Card A,cuda:Card B,cuda:Card A,cuda:Card B"},
    {"vulkan twice", "vulkan,vulkan", "vulkan:Card A:10de:2684,vulkan:Card A:10de:2684"},
    {"remote where it stands", "cuda,remote,vulkan",
     "cuda:Card A,cuda:Card B,remote:10.0.0.7:ident,vulkan:Card A:10de:2684"},
    {"empty pieces ignored", ",,cpu,", "cpu"},
    {"unknown pieces ignored", "gpu,all,cuda;vulkan,remote:x", ""},
    {"nothing", "", ""},
};

class WorkerListRows : public WorkerSetTest, public ::testing::WithParamInterface<ListRow> {};

TEST_P(WorkerListRows, GivesTheNamedWorkersInOrder) {
  const ListRow& row = GetParam();
  EXPECT_EQ(namesOf(parseWorkerList(row.text)), row.workers);
}

INSTANTIATE_TEST_SUITE_P(Pieces, WorkerListRows, ::testing::ValuesIn(kListRows),
                         testing::RowName());

TEST_F(WorkerSetTest, ListedVulkanIsUnaskedAndHasNoPartner) {
  const ParWorkerList list = parseWorkerList("cuda,vulkan");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(fake_.lastVulkan->nameCalls, 0);  // no device opened by the parse
  EXPECT_EQ(list[2], fake_.lastVulkan);
  EXPECT_EQ(list[2]->partner, nullptr);  // though "cuda:Card A" is the same card
}

TEST_F(WorkerSetTest, WithoutFactoriesOnlyCpuIsMade) {
  clearFactories();
  EXPECT_EQ(namesOf(parseWorkerList("cuda,vulkan,remote,cpu")), "cpu");
  EXPECT_EQ(namesOf(detectWorkers()), "cpu");
}

// --- Detection

struct DetectRow {
  const char* name;
  const char* gpuChoice;  // OT_PAR_GPU, null: unset
  std::vector<std::string> cudaCards;
  const char* vulkanName;
  const char* workers;
  int partner;  // the list index of the Vulkan worker's partner, -1: none
};

const DetectRow kDetectRows[] = {
    {"no GPU", nullptr, {}, "", "remote:10.0.0.7:ident,cpu", -1},
    {"cuda first then vulkan partnered", nullptr, {"Card A", "Card B"},
     "vulkan:Card B:10de:2684",
     "cuda:Card A,cuda:Card B,vulkan:Card B:10de:2684,remote:10.0.0.7:ident,cpu", 1},
    {"another card is no partner", nullptr, {"Card A"}, "vulkan:Card C:10de:2684",
     "cuda:Card A,vulkan:Card C:10de:2684,remote:10.0.0.7:ident,cpu", -1},
    {"the last match wins", nullptr, {"Card A", "Card A"}, "vulkan:Card A:10de:2684",
     "cuda:Card A,cuda:Card A,vulkan:Card A:10de:2684,remote:10.0.0.7:ident,cpu", 1},
    {"OT_PAR_GPU vulkan detects no cuda", "vulkan", {"Card A"}, "vulkan:Card A:10de:2684",
     "vulkan:Card A:10de:2684,remote:10.0.0.7:ident,cpu", -1},
    {"OT_PAR_GPU cuda detects both", "cuda", {"Card A"}, "vulkan:Card A:10de:2684",
     "cuda:Card A,vulkan:Card A:10de:2684,remote:10.0.0.7:ident,cpu", 0},
    {"18 bytes get no partner", nullptr, {"X"}, "vulkan:X:10de:2684",
     "cuda:X,vulkan:X:10de:2684,remote:10.0.0.7:ident,cpu", -1},
    {"19 bytes get one", nullptr, {"XY"}, "vulkan:XY:10de:2684",
     "cuda:XY,vulkan:XY:10de:2684,remote:10.0.0.7:ident,cpu", 0},
    {"a short name is kept", nullptr, {"gpu"}, "vulkan:gpu",
     "cuda:gpu,vulkan:gpu,remote:10.0.0.7:ident,cpu", -1},
};

class DetectRows : public WorkerSetTest, public ::testing::WithParamInterface<DetectRow> {};

TEST_P(DetectRows, GivesTheMachinesWorkers) {
  const DetectRow& row = GetParam();
  if (row.gpuChoice != nullptr) setenv("OT_PAR_GPU", row.gpuChoice, 1);
  fake_.cudaCards = row.cudaCards;
  fake_.vulkanName = row.vulkanName;
  const ParWorkerList list = detectWorkers();
  EXPECT_EQ(namesOf(list), row.workers);
  const bool vulkanOnly = row.gpuChoice != nullptr && std::string(row.gpuChoice) == "vulkan";
  EXPECT_EQ(fake_.cudaCalls, vulkanOnly ? 0 : 1);
  EXPECT_EQ(fake_.vulkanCalls, 1);
  EXPECT_EQ(fake_.remoteCalls, 1);
  ASSERT_NE(fake_.lastVulkan, nullptr);
  const int partner = fake_.lastVulkan->partner ? indexOf(list, fake_.lastVulkan->partner) : -1;
  EXPECT_EQ(partner, row.partner);
}

INSTANTIATE_TEST_SUITE_P(Machines, DetectRows, ::testing::ValuesIn(kDetectRows),
                         testing::RowName());

// --- The process's list

TEST_F(WorkerSetTest, ListFromTheEnvironmentIsMadeOnceAndKept) {
  expectInChildProcess([&] {
    setenv("OT_PAR_WORKERS", "cpu,vulkan", 1);
    EXPECT_TRUE(workersFromEnv());
    const ParWorkerList& list = ensureWorkers();
    EXPECT_EQ(namesOf(list), "vulkan:Card A:10de:2684,cpu");
    // Read once: a later value and later calls change nothing.
    setenv("OT_PAR_WORKERS", "cuda", 1);
    EXPECT_TRUE(workersFromEnv());
    EXPECT_EQ(&ensureWorkers(), &list);
    EXPECT_EQ(namesOf(ensureWorkers()), "vulkan:Card A:10de:2684,cpu");
    EXPECT_EQ(fake_.cudaCalls, 0);  // nothing detected
    EXPECT_EQ(fake_.remoteCalls, 0);
  });
}

TEST_F(WorkerSetTest, WithoutTheVariableTheListIsDetectedOnce) {
  expectInChildProcess([&] {
    EXPECT_FALSE(workersFromEnv());
    setenv("OT_PAR_WORKERS", "cpu", 1);  // too late: the first call decided
    EXPECT_FALSE(workersFromEnv());
    EXPECT_EQ(fake_.vulkanCalls, 0);  // the decision builds nothing
    EXPECT_EQ(namesOf(ensureWorkers()),
              "cuda:Card A,cuda:Card B,vulkan:Card A:10de:2684,remote:10.0.0.7:ident,cpu");
    ensureWorkers();
    EXPECT_EQ(fake_.cudaCalls, 1);
    EXPECT_EQ(fake_.vulkanCalls, 1);
    EXPECT_EQ(fake_.remoteCalls, 1);
  });
}

TEST_F(WorkerSetTest, GpuWorkersLeaveOutCpuAndRemoteWorkers) {
  expectInChildProcess([&] {
    // A listed Vulkan worker without a device stays in the list, but is no
    // GPU to serve.
    fake_.vulkanName = "";
    fake_.remotes = {"remote:10.0.0.7:a", "remote:", "remotely"};
    setenv("OT_PAR_WORKERS", "remote,cpu,vulkan,cuda", 1);
    EXPECT_EQ(namesOf(ensureWorkers()),
              "remote:10.0.0.7:a,remote:,remotely,,cuda:Card A,cuda:Card B,cpu");
    EXPECT_EQ(namesOf(gpuWorkers()), "remotely,cuda:Card A,cuda:Card B");
  });
}

TEST_F(WorkerSetTest, CpuAloneGivesNoGpuWorkers) {
  expectInChildProcess([] {
    setenv("OT_PAR_WORKERS", "cpu", 1);
    EXPECT_EQ(namesOf(ensureWorkers()), "cpu");
    EXPECT_TRUE(gpuWorkers().empty());
  });
}

TEST_F(WorkerSetTest, ConcurrentFirstUseMakesOneList) {
  expectInChildProcess([&] {
    constexpr int kThreads = 8;
    std::atomic<int> arrived{0};
    // The build waits until every thread has asked, so all of them meet it.
    registerCudaFactories(
        [&](ParWorkerList& list) {
          ++fake_.cudaCalls;
          while (arrived.load() < kThreads) std::this_thread::yield();
          list.push_back(std::make_shared<NamedWorker>("cuda:Card A"));
        },
        {});
    std::vector<const ParWorkerList*> lists(kThreads);
    std::vector<size_t> gpuCounts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++arrived;
        if (t % 2 == 0) {
          lists[t] = &ensureWorkers();
        } else {
          gpuCounts[t] = gpuWorkers().size();
          lists[t] = &ensureWorkers();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(fake_.cudaCalls, 1);
    EXPECT_EQ(fake_.vulkanCalls, 1);
    EXPECT_EQ(fake_.remoteCalls, 1);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(lists[t], lists[0]);
      if (t % 2 == 1) {
        EXPECT_EQ(gpuCounts[t], 2u);
      }
    }
    EXPECT_EQ(namesOf(*lists[0]),
              "cuda:Card A,vulkan:Card A:10de:2684,remote:10.0.0.7:ident,cpu");
  });
}

TEST_F(WorkerSetTest, DiscoveryOffFindsNoRemoteWorkers) {
  expectInChildProcess([&] {
    switchRemoteDiscoveryOff();
    EXPECT_EQ(namesOf(parseWorkerList("remote,cpu")), "cpu");
    EXPECT_EQ(namesOf(detectWorkers()),
              "cuda:Card A,cuda:Card B,vulkan:Card A:10de:2684,cpu");
    EXPECT_EQ(fake_.remoteCalls, 0);
  });
}

}  // namespace
}  // namespace ot
