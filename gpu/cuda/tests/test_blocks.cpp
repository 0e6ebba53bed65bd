#include "gpu/cuda/tests/test_blocks.h"

#include "par/examples/source_builder.h"

namespace ot::testing {

int64_t TestBlock::arrayBytes(uint32_t id) const {
  auto it = arrays.find(id);
  return it == arrays.end() ? -1 : it->second.bytes;
}
bool TestBlock::arrayReadOnly(uint32_t id) const {
  auto it = arrays.find(id);
  return it != arrays.end() && it->second.readOnly;
}
bool TestBlock::arrayWriteOnly(uint32_t id) const {
  auto it = arrays.find(id);
  return it != arrays.end() && it->second.writeOnly;
}
uint64_t TestBlock::globalAddress(std::string_view name) const {
  auto it = globals.find(name);
  return it == globals.end() ? 0 : it->second.address;
}
int64_t TestBlock::globalBytes(std::string_view name) const {
  auto it = globals.find(name);
  return it == globals.end() ? -1 : it->second.bytes;
}
bool TestBlock::globalReadOnly(std::string_view name) const {
  auto it = globals.find(name);
  return it != globals.end() && it->second.readOnly;
}
bool TestBlock::globalWriteOnly(std::string_view name) const {
  auto it = globals.find(name);
  return it != globals.end() && it->second.writeOnly;
}

void TestBlock::mergeArgs(uint8_t* destination, const uint8_t* source) {
  if (args.size() < 40) return;
  double into;
  double from;
  std::memcpy(&into, destination + 32, sizeof into);
  std::memcpy(&from, source + 32, sizeof from);
  into += from;
  std::memcpy(destination + 32, &into, sizeof into);
}

void TestBlock::resetArgs(uint8_t* record) {
  if (args.size() >= 40) std::memset(record + 32, 0, 8);
}

SourceView testPtx(std::string_view tokens, std::string_view kernel, int64_t recordBytes,
                   int pointers, std::string_view note) {
  std::string ptx =
      ".version 9.0\n.target sm_75\n.address_size 64\n\n.visible .entry par_kernel(\n";
  ptx += "\t.param .align 8 .b8 par_kernel_param_0[" + std::to_string(recordBytes) + "],\n";
  ptx += "\t.param .align 8 .b8 par_kernel_param_1[24]";
  for (int p = 0; p < pointers; ++p) {
    ptx += ",\n\t.param .u64 par_kernel_param_" + std::to_string(p + 2);
  }
  ptx += "\n)\n{\n\tret;\n}\n";
  if (!note.empty()) ptx += "// " + std::string(note) + "\n";
  return examples::SourceBuilder().ptxSection(tokens, kernel, ptx).build();
}

namespace {

void gather(const FakeCudaLaunch* raw) {
  KernelLaunch launch(*raw);
  int64_t m = 0;
  std::memcpy(&m, static_cast<const uint8_t*>(raw->params[0]) + 40, sizeof m);
  const float* table = launch.elements<const float>(2, 0, m);
  launch.forEachThread([&](int64_t, int64_t first, int64_t last) {
    float* y = launch.elements<float>(3, first, last - first);
    if (table == nullptr || y == nullptr) return;
    for (int64_t i = first; i < last; ++i) y[i - first] = table[i % m];
  });
}

void fill(const FakeCudaLaunch* raw) {
  KernelLaunch launch(*raw);
  launch.forEachThread([&](int64_t, int64_t first, int64_t last) {
    float* w = launch.elements<float>(2, first, last - first);
    float* out = launch.elements<float>(3, first, last - first);
    if (w == nullptr || out == nullptr) return;
    for (int64_t i = first; i < last; ++i) {
      w[i - first] = 3.0f * static_cast<float>(i);
      out[i - first] = 2.0f * static_cast<float>(i);
    }
  });
}

// y[i] = value through parameter 3, reading nothing.
void setEvery(const FakeCudaLaunch* raw, float value) {
  KernelLaunch launch(*raw);
  launch.forEachThread([&](int64_t, int64_t first, int64_t last) {
    float* y = launch.elements<float>(3, first, last - first);
    if (y == nullptr) return;
    for (int64_t i = 0; i < last - first; ++i) y[i] = value;
  });
}

void mark(const FakeCudaLaunch* raw) { setEvery(raw, 7.0f); }
void nine(const FakeCudaLaunch* raw) { setEvery(raw, 9.0f); }

void halves(const FakeCudaLaunch* raw) {
  KernelLaunch launch(*raw);
  launch.forEachThread([&](int64_t t, int64_t first, int64_t last) {
    if (double* partial = launch.elements<double>(2, t, 1)) {
      *partial = static_cast<double>(last - first) / 2;
    }
  });
}

void bump(const FakeCudaLaunch* raw) {
  KernelLaunch launch(*raw);
  launch.forEachThread([&](int64_t t, int64_t first, int64_t last) {
    float* y = launch.elements<float>(2, first, last - first);
    double* partial = launch.elements<double>(3, t, 1);
    if (y == nullptr || partial == nullptr) return;
    for (int64_t i = 0; i < last - first; ++i) y[i] += 1.0f;
    *partial = static_cast<double>(last - first);
  });
}

void idle(const FakeCudaLaunch*) {}

}  // namespace

void registerTestKernels(const FakeCuda& fake) {
  fake.registerKernel("idle", idle);
  fake.registerKernel("gather", gather);
  fake.registerKernel("fill", fill);
  fake.registerKernel("mark", mark);
  fake.registerKernel("nine", nine);
  fake.registerKernel("halves", halves);
  fake.registerKernel("bump", bump);
}

}  // namespace ot::testing
