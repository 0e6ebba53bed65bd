// Test kernel with an array read and written and a reduction: y[i] += 1
// over the invocation's items, whose count it writes as its partial.
// Bindings: 0 the argument record, 1 y, 2 the partials of the reduction.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record {
  int64_t reserved; int64_t start; int64_t end;
  uint64_t yAddress;
  double count;
} record;
layout(std430, binding = 1) buffer Y { float y[]; };
layout(std430, binding = 2) buffer Partials { double part[]; };

void main() {
  int64_t t = int64_t(gl_GlobalInvocationID.x);
  int64_t first = launch.lo + t * launch.step;
  if (first >= launch.hi) return;
  int64_t last = min(first + launch.step, launch.hi);
  for (int64_t i = first; i < last; ++i) y[uint(i)] += 1.0;
  part[uint(t)] = double(last - first);
}
