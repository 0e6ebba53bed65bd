// CUDA version of the sum block: thread t writes the sum of its items as
// partial t, which the host folds into the record's sum. The PTX beside it
// (sum.ptx) is generated once with a CUDA toolkit and checked in:
//   nvcc -ptx -arch=sm_75 sum.cu -o sum.ptx
// Parameters: the record and the range by value, x's slice, the partials.
struct Record { long long reserved, start, end; const float* x; double sum; };
struct Range { long long lo, hi, step; };
extern "C" __global__ void par_kernel(Record record, Range range, const float* x,
                                      double* partials) {
  long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  long long first = range.lo + t * range.step;
  if (first >= range.hi) return;
  long long last = first + range.step < range.hi ? first + range.step : range.hi;
  double local = 0.0;
#pragma unroll 1
  for (long long i = first; i < last; ++i) local += (double)x[i];
  partials[t] = local;
}
