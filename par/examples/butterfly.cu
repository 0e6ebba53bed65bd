// CUDA version of the butterfly block: items 2k and 2k+1 replace v[2k] and
// v[2k+1] by their sum and difference; pairs=0 keeps every thread's first
// item even and its item count even. The PTX beside it (butterfly.ptx) is
// generated once with a CUDA toolkit and checked in:
//   nvcc -ptx -arch=sm_75 butterfly.cu -o butterfly.ptx
// Parameters: the record and the range by value, v's slice.
struct Record { long long reserved, start, end; float* v; long long n; };
struct Range { long long lo, hi, step; };
extern "C" __global__ void par_kernel(Record record, Range range, float* v) {
  long long t = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  long long first = range.lo + t * range.step;
  if (first >= range.hi) return;
  long long last = first + range.step < range.hi ? first + range.step : range.hi;
  float a = 0.0f, b = 0.0f;
#pragma unroll 1
  for (long long i = first; i < last; ++i) {
    if ((i & 1) == 0) {
      a = v[i];
      b = i + 1 < record.n ? v[i + 1] : 0.0f;
      v[i] = a + b;
    } else {
      v[i] = a - b;
    }
  }
}
