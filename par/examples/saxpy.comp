// GPU version of the saxpy block: y[i] = a * x[i] + y[i].
// Bindings: 0 the argument record, 1 x, 2 y. Invocation t runs items
// lo + t * step up to the next step (or hi); one past hi writes nothing.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record {
  int64_t reserved; int64_t start; int64_t end;  // bytes 0-23: the runtime's
  uint64_t xAddress; uint64_t yAddress;          // host pointers: meaningless here
  float a; float pad;
} record;
layout(std430, binding = 1) readonly buffer X { float x[]; };
layout(std430, binding = 2) buffer Y { float y[]; };

void main() {
  int64_t t = int64_t(gl_GlobalInvocationID.x);
  int64_t first = launch.lo + t * launch.step;
  if (first >= launch.hi) return;
  int64_t last = min(first + launch.step, launch.hi);
  for (int64_t i = first; i < last; ++i) {
    uint j = uint(i);  // glslc indexes with 32-bit integers only
    y[j] = record.a * x[j] + y[j];
  }
}
