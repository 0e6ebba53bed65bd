// Host versions of the example blocks' PTX kernels (par/examples/*.cu), for
// the fake CUDA driver: the same threads, items and parameters, with every
// device access bounds-checked by the fake.
#include "gpu/cuda/tests/fake_cuda_client.h"
#include "par/examples/butterfly.h"
#include "par/examples/saxpy.h"
#include "par/examples/sum.h"

namespace ot::testing {
namespace {

void saxpy(const FakeCudaLaunch* raw) {
  KernelLaunch launch(*raw);
  const auto r = launch.record<examples::SaxpyRecord>();
  launch.forEachThread([&](int64_t, int64_t first, int64_t last) {
    const float* x = launch.elements<const float>(2, first, last - first);
    float* y = launch.elements<float>(3, first, last - first);
    if (x == nullptr || y == nullptr) return;
    for (int64_t i = 0; i < last - first; ++i) y[i] = r.a * x[i] + y[i];
  });
}

void sum(const FakeCudaLaunch* raw) {
  KernelLaunch launch(*raw);
  launch.forEachThread([&](int64_t t, int64_t first, int64_t last) {
    const float* x = launch.elements<const float>(2, first, last - first);
    double* partial = launch.elements<double>(3, t, 1);
    if (x == nullptr || partial == nullptr) return;
    double local = 0;
    for (int64_t i = 0; i < last - first; ++i) local += double{x[i]};
    *partial = local;
  });
}

void butterfly(const FakeCudaLaunch* raw) {
  KernelLaunch launch(*raw);
  const auto r = launch.record<examples::ButterflyRecord>();
  launch.forEachThread([&](int64_t, int64_t first, int64_t last) {
    float a = 0;
    float b = 0;
    for (int64_t i = first; i < last; ++i) {
      float* v = launch.elements<float>(2, i, 1);
      if (v == nullptr) return;
      if (i % 2 == 0) {
        a = *v;
        const float* next = i + 1 < r.n ? launch.elements<float>(2, i + 1, 1) : nullptr;
        b = next != nullptr ? *next : 0.0f;
        *v = a + b;
      } else {
        *v = a - b;
      }
    }
  });
}

}  // namespace

void registerExampleKernels(const FakeCuda& fake) {
  fake.registerKernel("saxpy", saxpy);
  fake.registerKernel("sum", sum);
  fake.registerKernel("butterfly", butterfly);
}

}  // namespace ot::testing
