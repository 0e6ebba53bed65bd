// The GPU warm-up at start-up: a background thread that opens a GPU through
// the registered device openers (par/worker_factories.h) while the program
// goes on, so that its first user finds the device open. warmUpGpu is
// called once, early in a program's main; the thread is never joined and
// shares nothing with the program but the openers' once-guarded devices.
#pragma once

#include <string>

namespace ot {

// When wantsGpuWarmUp() says so, starts the one warm-up thread (running
// openGpuInBackground) and returns at once; otherwise does nothing. Later
// calls start no further thread.
void warmUpGpu();

// The warm-up thread's body: openGpu, then, when OT_PAR_REPORT is not
// empty, "par: opened <name or no GPU> in the background (<n> us)".
void openGpuInBackground();

// Opens a GPU and answers its name, "" when there is none: with OT_PAR_GPU
// exactly "vulkan" the Vulkan device alone; else the CUDA device, and the
// Vulkan one only when CUDA gives no name.
std::string openGpu();

}  // namespace ot
