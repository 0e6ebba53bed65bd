// The Khronos Vulkan declarations as this system uses them: types and
// enumerants only (VK_NO_PROTOTYPES), since nothing links against Vulkan;
// every function is reached through the entry points of vulkan_entry_points.h.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>
