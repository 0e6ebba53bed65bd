/*
 * Opens the process's one Vulkan device in a single attempt: it loads the loader library, binds
 * entry points, creates an instance, picks a physical device, reads its properties and features,
 * finds a compute queue family, creates the logical device (with 8-bit storage and host-memory
 * import when offered) and a command pool. vulkanInit guards that attempt with the atomic state,
 * so the first caller runs open while later callers poll until it publishes Ready or Failed. The
 * steps inside open depend on their order: readProperties sets discrete before the import probe
 * reads it, and importAlignmentOf reads hostImport after it is set. Extension, memory-type and
 * storage-range checks serve the rest of the backend.
 */
#include "gpu/vulkan/vulkan_device.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/vulkan/vulkan_device_choice.h"
#include "runtime/base/environment.h"
#include "runtime/base/report.h"

namespace ot {

namespace {

// Read only inside readProperties during the open attempt, so setting it after that attempt
// changes nothing.
std::atomic<bool> discreteForTesting{false};

// The first compute family among the first kMaxVulkanQueueFamilies, or -1.
int64_t firstComputeFamily(VulkanState& s) {
  // Two-call enumeration; the count is capped before the second call so the driver writes at most
  // kMaxVulkanQueueFamilies entries into the array (a device with 20 families has only its first
  // 16 searched).
  uint32_t count = 0;
  s.vk.vkGetPhysicalDeviceQueueFamilyProperties(s.physicalDevice, &count, nullptr);
  count = std::min(count, kMaxVulkanQueueFamilies);
  std::array<VkQueueFamilyProperties, kMaxVulkanQueueFamilies> families{};
  s.vk.vkGetPhysicalDeviceQueueFamilyProperties(s.physicalDevice, &count, families.data());
  for (uint32_t i = 0; i < std::min(count, kMaxVulkanQueueFamilies); ++i) {
    if (families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) return i;
  }
  return -1;
}

// Devices whose type is left OTHER are skipped by the type preference, but an explicit
// OT_PAR_VULKAN_DEVICE index or the fallback 0 can still land on one, hence the null check on
// return.
bool choosePhysicalDevice(VulkanState& s) {
  uint32_t count = 0;
  s.vk.vkEnumeratePhysicalDevices(s.instance, &count, nullptr);
  // With no devices there is nothing to pick, so the attempt fails here before indexing.
  if (count == 0) return false;
  count = std::min(count, kMaxVulkanDevices);
  // The second answer is not checked: handles it did not fill stay null,
  // and such a device is never chosen by type.
  std::array<VkPhysicalDevice, kMaxVulkanDevices> devices{};
  s.vk.vkEnumeratePhysicalDevices(s.instance, &count, devices.data());
  // The second call writes back how many it filled, which may differ from the first answer, so the
  // cap is applied again.
  count = std::min(count, kMaxVulkanDevices);
  std::array<VkPhysicalDeviceType, kMaxVulkanDevices> types{};
  for (uint32_t i = 0; i < count; ++i) {
    types[i] = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    if (devices[i] == VK_NULL_HANDLE) continue;
    VkPhysicalDeviceProperties properties{};
    s.vk.vkGetPhysicalDeviceProperties(devices[i], &properties);
    types[i] = properties.deviceType;
  }
  // pick is always below count or 0, so it stays inside the array.
  uint32_t pick = pickVulkanDevice(environmentVariable("OT_PAR_VULKAN_DEVICE"),
                                   std::span(types.data(), count));
  s.physicalDevice = devices[pick];
  return s.physicalDevice != VK_NULL_HANDLE;
}

void readProperties(VulkanState& s) {
  VkPhysicalDeviceProperties properties{};
  s.vk.vkGetPhysicalDeviceProperties(s.physicalDevice, &properties);
  s.deviceName = vulkanDisplayName(properties.deviceName, properties.vendorID, properties.deviceID);
  // The test switch only forces the type; discrete still needs vkCmdCopyBuffer and
  // vkCmdPipelineBarrier because that path records copies and barriers.
  bool discreteType = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ||
                      discreteForTesting.load(std::memory_order_relaxed);
  s.discrete = discreteType && s.vk.vkCmdCopyBuffer != nullptr &&
               s.vk.vkCmdPipelineBarrier != nullptr;
  const VkPhysicalDeviceLimits& limits = properties.limits;
  // Both limits apply to a single kernel's bindings, so the lower one is the usable bound.
  s.maxStorageBindings =
      std::min(limits.maxPerStageDescriptorStorageBuffers, limits.maxDescriptorSetStorageBuffers);
  s.maxStorageBufferRange = limits.maxStorageBufferRange;
}

// The 8-bit feature is reachable only through the Features2 query, by chaining its struct via
// pNext for the driver to fill.
bool has8BitStorage(VulkanState& s) {
  if (s.vk.vkGetPhysicalDeviceFeatures2 == nullptr) return false;
  VkPhysicalDevice8BitStorageFeatures storage{};
  storage.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &storage;
  s.vk.vkGetPhysicalDeviceFeatures2(s.physicalDevice, &features);
  return storage.storageBuffer8BitAccess != 0;
}

// Called only after hostImport is settled; without import or the Properties2 query the default
// alignment is used, and a zero or non-power-of-two device answer also falls back to it.
uint64_t importAlignmentOf(VulkanState& s) {
  if (!s.hostImport || s.vk.vkGetPhysicalDeviceProperties2 == nullptr) {
    return kDefaultImportAlignment;
  }
  VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{};
  host.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  properties.pNext = &host;
  s.vk.vkGetPhysicalDeviceProperties2(s.physicalDevice, &properties);
  return vulkanImportAlignment(host.minImportedHostPointerAlignment);
}

// The one attempt; false at the first failure, leaving whatever was made.
bool open(VulkanState& s) {
  // RTLD_NOW resolves every symbol at load time; RTLD_LOCAL keeps the loader's symbols out of the
  // global namespace.
  s.library = dlopen(vulkanLibraryName().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (s.library == nullptr) return false;
  if (!bindVulkanEntryPoints(s.library, s.vk)) return false;

  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  VkInstanceCreateInfo instanceInfo{};
  instanceInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instanceInfo.pApplicationInfo = &application;
  if (s.vk.vkCreateInstance(&instanceInfo, nullptr, &s.instance) != VK_SUCCESS) return false;
  if (!choosePhysicalDevice(s)) return false;

  s.hasMemoryBudget = s.vk.vkGetPhysicalDeviceMemoryProperties2 != nullptr &&
                      hasDeviceExtension(s.vk.vkEnumerateDeviceExtensionProperties,
                                         s.physicalDevice, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  readProperties(s);

  VkPhysicalDeviceFeatures supported{};
  s.vk.vkGetPhysicalDeviceFeatures(s.physicalDevice, &supported);
  // The same struct is passed to vkCreateDevice, so the recorded flags match exactly what gets
  // enabled.
  VkPhysicalDeviceFeatures enabled = vulkanFeaturesToEnable(supported);
  s.hasInt64 = enabled.shaderInt64;
  s.hasFloat64 = enabled.shaderFloat64;
  s.robustBufferAccess = enabled.robustBufferAccess;
  s.has8BitStorage = has8BitStorage(s);

  // Any failure from here on returns false with the instance and library left in place.
  int64_t family = firstComputeFamily(s);
  if (family < 0) return false;

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{};
  queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queueInfo.queueFamilyIndex = static_cast<uint32_t>(family);
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  // Chained into the device info only when the device reported 8-bit storage; it must outlive the
  // vkCreateDevice call below.
  VkPhysicalDevice8BitStorageFeatures storage{};
  storage.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES;
  storage.storageBuffer8BitAccess = VK_TRUE;
  VkDeviceCreateInfo deviceInfo{};
  deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  deviceInfo.pNext = s.has8BitStorage ? &storage : nullptr;
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  deviceInfo.pEnabledFeatures = &enabled;

  const char* hostExtension = VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME;
  // Import is probed only on a non-discrete device, and needs vkGetDeviceProcAddr because its
  // query function is a device-level entry point fetched after device creation.
  bool importProbed = !s.discrete && s.vk.vkEnumerateDeviceExtensionProperties != nullptr &&
                      s.vk.vkGetDeviceProcAddr != nullptr &&
                      hasDeviceExtension(s.vk.vkEnumerateDeviceExtensionProperties,
                                         s.physicalDevice, hostExtension);
  if (importProbed) {
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = &hostExtension;
  }
  if (s.vk.vkCreateDevice(s.physicalDevice, &deviceInfo, nullptr, &s.device) != VK_SUCCESS) {
    return false;
  }
  if (importProbed) {
    // Fetched only from a device created with the extension enabled.
    s.vk.vkGetMemoryHostPointerPropertiesEXT =
        reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
            s.vk.vkGetDeviceProcAddr(s.device, "vkGetMemoryHostPointerPropertiesEXT"));
  }
  s.hostImport = s.vk.vkGetMemoryHostPointerPropertiesEXT != nullptr;
  // Must follow the line above, since importAlignmentOf reads hostImport.
  s.importAlignment = importAlignmentOf(s);

  s.queueFamily = static_cast<uint32_t>(family);
  s.vk.vkGetDeviceQueue(s.device, s.queueFamily, 0, &s.queue);
  s.vk.vkGetPhysicalDeviceMemoryProperties(s.physicalDevice, &s.memoryProperties);

  VkCommandPoolCreateInfo poolInfo{};
  poolInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets each command buffer from this pool be reset and recorded again.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = s.queueFamily;
  // The pool's creation result is the attempt's final answer.
  return s.vk.vkCreateCommandPool(s.device, &poolInfo, nullptr, &s.commandPool) == VK_SUCCESS;
}

// Called only after open succeeded, so deviceName and importAlignment are filled.
void reportDevice(const VulkanState& s) {
  if (s.hostImport) {
    logReport("par: Vulkan device is %s, sharing simd: blocks in place (imports at %llu-byte "
              "alignment)",
              s.deviceName.c_str(), static_cast<unsigned long long>(s.importAlignment));
  } else {
    logReport("par: Vulkan device is %s", s.deviceName.c_str());
  }
}

}  // namespace

VulkanState& vulkanState() {
  // Never destroyed: the warm-up thread may still be opening the device when main returns.
  static VulkanState& state = *new VulkanState;
  return state;
}

bool vulkanInit() {
  VulkanState& s = vulkanState();
  int32_t expected = kVulkanUntried;
  // Only the caller that moves the state from Untried to Opening runs open; since the state never
  // returns to Untried, a failure is final and never retried.
  if (s.state.compare_exchange_strong(expected, kVulkanOpening, std::memory_order_acq_rel)) {
    bool ready = open(s);
    // The release store publishes every field open wrote; waiters read it with acquire before
    // touching them.
    s.state.store(ready ? kVulkanReady : kVulkanFailed, std::memory_order_release);
    if (ready) reportDevice(s);
    return ready;
  }
  // Other callers poll every 1 ms until the opener stores Ready or Failed.
  while (s.state.load(std::memory_order_acquire) == kVulkanOpening) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s.state.load(std::memory_order_acquire) == kVulkanReady;
}

std::string vulkanDeviceName() {
  // Triggers the open attempt if none has run yet.
  if (!vulkanInit()) return "";
  return vulkanState().deviceName;
}

void setVulkanDiscreteForTesting(bool discrete) {
  discreteForTesting.store(discrete, std::memory_order_relaxed);
}

bool hasDeviceExtension(PFN_vkEnumerateDeviceExtensionProperties enumerate,
                        VkPhysicalDevice physicalDevice, const char* extensionName) {
  if (enumerate == nullptr) return false;
  uint32_t count = 0;
  // Two-call enumeration: the first call sizes the vector; any second answer other than
  // VK_SUCCESS, including VK_INCOMPLETE when the list grew, is taken as absent.
  enumerate(physicalDevice, nullptr, &count, nullptr);
  if (count == 0) return false;
  std::vector<VkExtensionProperties> extensions(count);
  if (enumerate(physicalDevice, nullptr, &count, extensions.data()) != VK_SUCCESS) return false;
  count = std::min<uint32_t>(count, static_cast<uint32_t>(extensions.size()));
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = extensions[i].extensionName;
    // Bounded by the field size, so a name filling the field without a terminating NUL is not read
    // past; the length test stops a prefix from matching.
    size_t length = strnlen(name, VK_MAX_EXTENSION_NAME_SIZE);
    if (length == std::strlen(extensionName) && std::memcmp(name, extensionName, length) == 0) {
      return true;
    }
  }
  return false;
}

int32_t findMemoryTypeIn(const VkPhysicalDeviceMemoryProperties& properties,
                         uint32_t allowedTypeBits, VkMemoryPropertyFlags wanted) {
  // Capping at VK_MAX_MEMORY_TYPES keeps the 1u << i shift inside 32 bits. With allowedTypeBits
  // 0b0110, type 0 is skipped and type 1 is tested first.
  uint32_t count = std::min<uint32_t>(properties.memoryTypeCount, VK_MAX_MEMORY_TYPES);
  for (uint32_t i = 0; i < count; ++i) {
    if ((allowedTypeBits & (1u << i)) &&
        (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t findMemoryType(uint32_t allowedTypeBits, VkMemoryPropertyFlags wanted) {
  return findMemoryTypeIn(vulkanState().memoryProperties, allowedTypeBits, wanted);
}

bool vulkanStorageRangeFits(int64_t bytes) {
  // The sign test comes first because casting a negative value to uint64_t would yield a huge
  // number.
  return bytes >= 0 && static_cast<uint64_t>(bytes) <= vulkanState().maxStorageBufferRange;
}

}  // namespace ot
