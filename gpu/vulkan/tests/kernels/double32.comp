// Test kernel without 64-bit types: y[i] = 2 * x[i] over the items of the
// push constants, read as their low 32 bits (a 32-bit span version).
// Bindings: 0 the argument record, 1 x, 2 y.
#version 460
layout(local_size_x = 64) in;
layout(push_constant) uniform Launch {
  uint lo; int loHigh; uint hi; int hiHigh; uint step; int stepHigh; uint base; int baseHigh;
} launch;
layout(std430, binding = 0) readonly buffer Record { uint head[6]; } record;
layout(std430, binding = 1) readonly buffer X { float x[]; };
layout(std430, binding = 2) writeonly buffer Y { float y[]; };

void main() {
  uint first = launch.lo + gl_GlobalInvocationID.x * launch.step;
  for (uint i = first; i < min(first + launch.step, launch.hi); ++i) y[i] = 2.0 * x[i];
}
