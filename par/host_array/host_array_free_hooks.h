// Free hooks: four process-wide slots of functions that every array with
// runFreeHooks installed calls when it is freed, so the GPU workers can
// forget their device copies and pinned ranges. addFreeHook belongs to the
// thread that drives the workers; runFreeHooks runs on whichever thread
// frees an array. The slots are atomic; they are never cleared.
#pragma once

#include "par/host_array/host_array.h"

namespace ot {

inline constexpr int kFreeHookSlots = 4;

// For a tagged array only: the hook takes the slot that already holds it,
// else the first empty one, and the array's free hook becomes runFreeHooks.
// With all four slots holding other hooks (or a nullptr hook), nothing
// changes and nothing is reported.
void addFreeHook(void* array, FreeHook hook);

// Calls every filled slot, in slot order, with the array's address.
void runFreeHooks(void* array);

}  // namespace ot
