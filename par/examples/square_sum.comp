// GPU version of the square-sum block, reduced on the device: invocation t
// adds up x[i]^2 over its items, each workgroup of 256 folds its
// invocations' sums in shared memory, and invocation 0 writes the group's
// partial at base + the group's index (base: the dispatch's first group
// within the tile). Every invocation reaches the barriers, also one past hi.
// Bindings: 0 the argument record, 1 x, 2 the partials of the reduction.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 256) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record {
  int64_t reserved; int64_t start; int64_t end;
  uint64_t xAddress;
  double sum;
} record;
layout(std430, binding = 1) readonly buffer X { float x[]; };
layout(std430, binding = 2) buffer Partials { double part[]; };

shared double share[256];

void main() {
  int64_t t = int64_t(gl_GlobalInvocationID.x);
  int64_t first = launch.lo + t * launch.step;
  int64_t last = min(first + launch.step, launch.hi);
  double local = 0.0;
  for (int64_t i = first; i < last; ++i) {
    double v = double(x[uint(i)]);
    local += v * v;
  }
  uint me = gl_LocalInvocationID.x;
  share[me] = local;
  barrier();
  for (uint width = 128u; width > 0u; width >>= 1) {
    if (me < width) share[me] += share[me + width];
    barrier();
  }
  if (me == 0u) part[uint(launch.base) + gl_WorkGroupID.x] = share[0];
}
