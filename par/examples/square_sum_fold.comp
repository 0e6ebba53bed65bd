// The fold pass of the square-sum block ("par_fold"), one workgroup of 256:
// invocation i adds up every 256th group partial from i on (base of them),
// the workgroup folds those sums in shared memory, and invocation 0 writes
// the total over the first partial. No loop runs longer than base / 256
// rounds, however many groups the tile had (some drivers stop a shader loop
// after 65535 rounds, so a serial fold would lose partials).
// Bindings: as the main entry's.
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
  uint me = gl_LocalInvocationID.x;
  double local = 0.0;
  for (uint g = me; g < uint(launch.base); g += 256u) local += part[g];
  share[me] = local;
  barrier();
  for (uint width = 128u; width > 0u; width >>= 1) {
    if (me < width) share[me] += share[me + width];
    barrier();
  }
  if (me == 0u) part[0] = share[0];
}
