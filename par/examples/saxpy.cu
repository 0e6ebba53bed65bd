// CUDA version of the saxpy block: y[i] = a * x[i] + y[i]. The PTX beside
// it (saxpy.ptx) is generated once with a CUDA toolkit and checked in; the
// build never needs one:
//   nvcc -ptx -arch=sm_75 saxpy.cu -o saxpy.ptx
// Parameters, as the CUDA worker launches every kernel: the record by
// value, the range {lo, hi, items per thread} by value, then one device
// pointer per array (a tile's slice, indexed by the array's own element
// numbers). Thread t runs items lo + t * step up to the next step (or hi).
struct Record { long long reserved, start, end; const float* x; float* y; float a, pad; };
struct Range { long long lo, hi, step; };
extern "C" __global__ void par_kernel(Record record, Range range, const float* x, float* y) {
  long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  long long first = range.lo + t * range.step;
  if (first >= range.hi) return;
  long long last = first + range.step < range.hi ? first + range.step : range.hi;
#pragma unroll 1
  for (long long i = first; i < last; ++i) y[i] = record.a * x[i] + y[i];
}
