// The factories that the worker set and the GPU warm-up reach the layers
// above par through: the CUDA workers and device, the Vulkan worker and
// device, and the remote discovery. Each layer registers its own at the
// start of a program's main, before warmUpGpu; until then each is empty, and
// an empty factory makes no worker and opens no device. Any thread may
// register or read: one mutex guards the table, and readers get a copy.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "par/worker.h"

namespace ot {

using ParWorkerList = std::vector<std::shared_ptr<ParWorker>>;

// Appends workers to the list (in order) and returns nothing.
using WorkerAppender = std::function<void(ParWorkerList&)>;
// A new worker, or none.
using WorkerMaker = std::function<std::shared_ptr<ParWorker>()>;
// Opens the interface and its device once per process (a second caller
// waits for the first attempt) and answers the device's name ("cuda:...",
// "vulkan:...") or "" when the interface or a device is missing.
using DeviceOpener = std::function<std::string()>;

struct WorkerFactories {
  WorkerAppender addCudaWorkers;         // every usable CUDA device, ascending
  WorkerMaker makeVulkanWorker;          // one Vulkan worker; its name opens the device
  WorkerAppender discoverRemoteWorkers;  // the daemons the environment names and that answer
  DeviceOpener cudaDeviceName;           // device 0 of the CUDA driver
  DeviceOpener vulkanDeviceName;         // the process's Vulkan device
};

// Each replaces its entries; an empty function clears one.
void registerCudaFactories(WorkerAppender addWorkers, DeviceOpener deviceName);
void registerVulkanFactories(WorkerMaker makeWorker, DeviceOpener deviceName);
void registerRemoteDiscovery(WorkerAppender discover);

// A copy of the table as it stands.
WorkerFactories workerFactories();

}  // namespace ot
