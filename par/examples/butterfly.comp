// GPU version of the butterfly block: items 2k and 2k+1 replace v[2k] and
// v[2k+1] by their sum and difference. Both items of a pair must run in the
// same invocation, so the header names pairs=0: every invocation starts on
// an even item and runs an even number of them.
// Bindings: 0 the argument record, 1 v.
#version 460
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
layout(local_size_x = 64) in;
layout(push_constant) uniform Launch { int64_t lo; int64_t hi; int64_t step; int64_t base; } launch;
layout(std430, binding = 0) readonly buffer Record {
  int64_t reserved; int64_t start; int64_t end;
  uint64_t vAddress;
  int64_t n;
} record;
layout(std430, binding = 1) buffer V { float v[]; };

void main() {
  int64_t t = int64_t(gl_GlobalInvocationID.x);
  int64_t first = launch.lo + t * launch.step;
  if (first >= launch.hi) return;
  int64_t last = min(first + launch.step, launch.hi);
  float a = 0.0;
  float b = 0.0;
  for (int64_t i = first; i < last; ++i) {
    uint j = uint(i);
    if ((i & 1) == 0) {
      a = v[j];
      b = i + 1 < record.n ? v[j + 1] : 0.0;
      v[j] = a + b;
    } else {
      v[j] = a - b;
    }
  }
}
