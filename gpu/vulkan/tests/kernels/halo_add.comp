// Test kernel with a halo and an array read and written: y[i] += x[i - 1] +
// x[i] + x[i + 1] over n items, x holding n + 1 elements and taken as 0
// before its first.
// Bindings: 0 the argument record, 1 x (read only), 2 y.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record {
  int64_t reserved; int64_t start; int64_t end;
  uint64_t xAddress; uint64_t yAddress;
  int64_t n;
} record;
layout(std430, binding = 1) readonly buffer X { float x[]; };
layout(std430, binding = 2) buffer Y { float y[]; };

void main() {
  int64_t t = int64_t(gl_GlobalInvocationID.x);
  int64_t first = launch.lo + t * launch.step;
  int64_t last = min(first + launch.step, launch.hi);
  for (int64_t i = first; i < last; ++i) {
    uint j = uint(i);
    float left = i > 0 ? x[j - 1] : 0.0;
    y[j] += left + x[j] + x[j + 1];
  }
}
