// Test fixture: a stand-in Vulkan loader that exports every entry point the
// binding looks up except one, which the build renames (it defines the
// missing name as a macro, "<name>=<name>_absent"); the binding must refuse
// the library as a whole. Each export aborts, so a binding that called into the library
// anyway would be seen.
#include <cstdlib>

#include "gpu/vulkan/vulkan_entry_points.h"

#define OT_FAKE_EXPORT(name) \
  extern "C" __attribute__((visibility("default"))) void name() { std::abort(); }
OT_VULKAN_REQUIRED_ENTRY_POINTS(OT_FAKE_EXPORT)
OT_VULKAN_OPTIONAL_ENTRY_POINTS(OT_FAKE_EXPORT)
