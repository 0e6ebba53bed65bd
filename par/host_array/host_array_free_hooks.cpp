#include "par/host_array/host_array_free_hooks.h"

#include <atomic>

namespace ot {
namespace {

std::atomic<FreeHook> freeHookSlots[kFreeHookSlots];

// True when a slot holds the hook or the first empty one was claimed for
// it. Slots fill in order and are never cleared, so no empty slot lies
// before a filled one.
bool claimSlot(FreeHook hook) {
  for (auto& slot : freeHookSlots) {
    FreeHook held = nullptr;
    if (slot.compare_exchange_strong(held, hook) || held == hook) return true;
  }
  return false;
}

}  // namespace

void addFreeHook(void* array, FreeHook hook) {
  if (hook == nullptr || !isTaggedArray(array)) return;
  if (claimSlot(hook)) largeArrayHeader(array)->freeHook = runFreeHooks;
}

void runFreeHooks(void* array) {
  for (auto& slot : freeHookSlots) {
    if (FreeHook hook = slot.load()) hook(array);
  }
}

}  // namespace ot
