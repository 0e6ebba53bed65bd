// GPU version of the sum block: each invocation writes the sum of its items
// as one partial, which the host folds into the record's sum.
// Bindings: 0 the argument record, 1 x, 2 the partials of the reduction.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record {
  int64_t reserved; int64_t start; int64_t end;
  uint64_t xAddress;
  double sum;
} record;
layout(std430, binding = 1) readonly buffer X { float x[]; };
layout(std430, binding = 2) buffer Partials { double part[]; };

void main() {
  int64_t t = int64_t(gl_GlobalInvocationID.x);
  int64_t first = launch.lo + t * launch.step;
  if (first >= launch.hi) return;
  int64_t last = min(first + launch.step, launch.hi);
  double local = 0.0;
  for (int64_t i = first; i < last; ++i) local += double(x[uint(i)]);
  part[uint(t)] = local;
}
