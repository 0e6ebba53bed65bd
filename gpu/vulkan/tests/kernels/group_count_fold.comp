// The fold pass of group_count ("par_fold"): one workgroup adds up the
// tile's per-group counts (base of them) into the total, each invocation a
// strided share, so no loop runs long at any invocation count.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 256) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record { int64_t head[3]; } record;
layout(std430, binding = 1) buffer Bits { uint bits[]; };
layout(std430, binding = 2) buffer Groups { uint groups[]; };
layout(std430, binding = 3) buffer Total { uint total; };

void main() {
  uint sum = 0u;
  for (uint g = gl_LocalInvocationID.x; g < uint(launch.base); g += 256u) {
    sum += groups[g];
  }
  atomicAdd(total, sum);
}
