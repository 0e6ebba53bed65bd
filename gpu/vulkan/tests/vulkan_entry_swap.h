// Test helper: puts a stand-in (a counter, a recorder or a failing entry)
// in place of one of the device's entry points for a scope, and keeps the
// real one so the stand-in can call through. One thread; the device must
// be open.
#pragma once

#include <type_traits>

#include "gpu/vulkan/vulkan_device.h"

namespace ot::testing {

// Entry is a pointer to a member of VulkanEntryPoints, so each entry point
// has a swap (and a real entry) of its own.
template <auto Entry>
class SwappedEntry {
 public:
  using Function = std::remove_reference_t<decltype(VulkanEntryPoints{}.*Entry)>;

  explicit SwappedEntry(Function standIn) : saved_(slot()) {
    real() = saved_;
    slot() = standIn;
  }
  ~SwappedEntry() { slot() = saved_; }
  SwappedEntry(const SwappedEntry&) = delete;
  SwappedEntry& operator=(const SwappedEntry&) = delete;

  // The entry that was in place when the swap began.
  static Function& real() {
    static Function entry = nullptr;
    return entry;
  }

 private:
  static Function& slot() { return vulkanState().vk.*Entry; }
  Function saved_;
};

// Swaps vulkanState().vk.<name> for `standIn` until the end of the scope.
#define OT_SWAP_VULKAN_ENTRY(variable, name, standIn) \
  ::ot::testing::SwappedEntry<&::ot::VulkanEntryPoints::name> variable(standIn)

// The real entry behind a swapped one, for a stand-in that calls through.
#define OT_REAL_VULKAN_ENTRY(name) \
  ::ot::testing::SwappedEntry<&::ot::VulkanEntryPoints::name>::real()

}  // namespace ot::testing
