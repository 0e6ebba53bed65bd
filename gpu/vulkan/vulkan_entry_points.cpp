#include "gpu/vulkan/vulkan_entry_points.h"

#include <dlfcn.h>

#include <utility>

namespace ot {

namespace {

std::string& libraryName() {
  static std::string name = kVulkanLibraryName;
  return name;
}

template <typename Function>
bool bindByName(void* library, Function& slot, const char* name) {
  slot = reinterpret_cast<Function>(dlsym(library, name));
  return slot != nullptr;
}

}  // namespace

std::string vulkanLibraryName() { return libraryName(); }

void setVulkanLibraryForTesting(std::string path) { libraryName() = std::move(path); }

bool bindVulkanEntryPoints(void* library, VulkanEntryPoints& entries) {
  bool complete = true;
  // Every name is looked up, so a missing one does not hide the others.
#define OT_VULKAN_BIND_REQUIRED(name) complete &= bindByName(library, entries.name, #name);
#define OT_VULKAN_BIND_OPTIONAL(name) bindByName(library, entries.name, #name);
  OT_VULKAN_REQUIRED_ENTRY_POINTS(OT_VULKAN_BIND_REQUIRED)
  OT_VULKAN_OPTIONAL_ENTRY_POINTS(OT_VULKAN_BIND_OPTIONAL)
#undef OT_VULKAN_BIND_REQUIRED
#undef OT_VULKAN_BIND_OPTIONAL
  return complete;
}

}  // namespace ot
