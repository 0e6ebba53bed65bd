// Test kernel for chunked dispatches (devred, goff, one item per thread):
// invocation g of a dispatch runs item lo + g; it sets the item's bit and
// counts itself in the partial of its workgroup, base + the group's index.
// Bindings: 0 the argument record, 1 item bits, 2 per-group counts, 3 total.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 256) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record { int64_t head[3]; } record;
layout(std430, binding = 1) buffer Bits { uint bits[]; };
layout(std430, binding = 2) buffer Groups { uint groups[]; };
layout(std430, binding = 3) buffer Total { uint total; };

void main() {
  int64_t item = launch.lo + int64_t(gl_GlobalInvocationID.x);
  if (item >= launch.hi) return;
  uint i = uint(item);
  atomicOr(bits[i >> 5], 1u << (i & 31u));
  atomicAdd(groups[uint(launch.base) + gl_WorkGroupID.x], 1u);
}
