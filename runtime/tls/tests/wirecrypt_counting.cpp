// Test fixture: a stand-in TLS library whose sessions move no bytes but
// count them. Reads and writes take any positive count whole and answer 0
// to any other; wirecrypt_counted tells the totals and the largest count
// one call was handed. The other seven exports are the shared stubs.
#include <cstdint>

#include "runtime/tls/library/wirecrypt.h"

namespace {
uint64_t written = 0;
uint64_t read = 0;
int largest = 0;

int count(uint64_t& total, int bytes) {
  if (bytes < 1) return 0;
  total += static_cast<uint64_t>(bytes);
  if (bytes > largest) largest = bytes;
  return bytes;
}
}  // namespace

extern "C" {

int otsec_pending(void*) { return 1; }  // always readable without the socket
int otsec_read(void*, void*, int bytes) { return count(read, bytes); }
int otsec_write(void*, const void*, int bytes) { return count(written, bytes); }

__attribute__((visibility("default"))) void wirecrypt_counted(uint64_t* writtenOut,
                                                              uint64_t* readOut, int* largestOut) {
  *writtenOut = written;
  *readOut = read;
  *largestOut = largest;
}

}  // extern "C"
