// The fake driver's memory: device allocations kept as host bytes, every
// access checked against them, and what host memory a copy touches.
#include <cstdio>

#include "gpu/cuda/tests/fake_driver/fake_cuda_state.h"

namespace ot::fakecuda {
namespace {

constexpr uint64_t kDeviceSpacing = uint64_t{1} << 36;  // between allocation bases
constexpr uint8_t kUninitialised = 0xCD;                // what fresh device memory holds

}  // namespace

uint8_t* deviceBytes(uint64_t address, uint64_t bytes) {
  State& s = state();
  auto it = s.deviceMemory.upper_bound(address);
  if (it != s.deviceMemory.begin()) {
    --it;
    const uint64_t offset = address - it->first;
    std::vector<uint8_t>& memory = it->second.bytes;
    if (offset <= memory.size() && bytes <= memory.size() - offset) return memory.data() + offset;
  }
  char text[96];
  std::snprintf(text, sizeof text, "device range 0x%llx + %llu outside every allocation",
                static_cast<unsigned long long>(address), static_cast<unsigned long long>(bytes));
  violation(text);
  return nullptr;
}

int hostKindOf(const void* host, uint64_t bytes) {
  State& s = state();
  const auto start = reinterpret_cast<uintptr_t>(host);
  auto within = [&](std::map<uintptr_t, size_t>& ranges) -> int {
    auto it = ranges.upper_bound(start);
    if (it == ranges.begin()) return 0;
    --it;
    const uint64_t offset = start - it->first;
    if (offset >= it->second) return 0;            // not in this range at all
    return bytes <= it->second - offset ? 1 : -1;  // inside, or running past its end
  };
  const int staged = within(s.hostAllocations);
  if (staged != 0) return staged < 0 ? -1 : kFakeStaging;
  const int registered = within(s.registrations);
  if (registered != 0) return registered < 0 ? -1 : kFakeRegistered;
  return kFakePageable;
}

bool allocateDevice(int device, uint64_t bytes, uint64_t& address) {
  State& s = state();
  if (bytes == 0 || bytes >= kDeviceSpacing) return false;
  address = s.nextDeviceBase;
  s.nextDeviceBase += kDeviceSpacing;
  s.deviceMemory.emplace(address,
                         State::Allocation{std::vector<uint8_t>(bytes, kUninitialised), device});
  return true;
}

bool freeDevice(uint64_t address) { return state().deviceMemory.erase(address) == 1; }

uint64_t deviceBytesInUse(int device) {
  uint64_t total = 0;
  for (const auto& [base, allocation] : state().deviceMemory) {
    if (allocation.device == device) total += allocation.bytes.size();
  }
  return total;
}

}  // namespace ot::fakecuda
