// Test fixture: a stand-in TLS library with all ten exports whose sessions
// move no bytes but count them. Reads and writes take any positive count
// whole and answer 0 to any other; wirecrypt_counted tells the totals and the
// largest count one call was handed.
#include <cstdint>
#include <cstring>

#include "runtime/tls/library/wirecrypt.h"

namespace {
int handle;  // what the contexts and connections point at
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

int otsec_make_self_signed(const char*, const char*, const char*) { return 0; }
void* otsec_server(const char*, const char*) { return &handle; }
void* otsec_client_pinning(void) { return &handle; }
void* otsec_accept(void*, int) { return &handle; }
void* otsec_connect(void*, int, const char*) { return &handle; }
int otsec_fingerprint(void*, unsigned char* out) {
  std::memset(out, 0xAB, 32);
  return 0;
}
int otsec_pending(void*) { return 1; }  // always readable without the socket
int otsec_read(void*, void*, int bytes) { return count(read, bytes); }
int otsec_write(void*, const void*, int bytes) { return count(written, bytes); }
void otsec_close(void*) {}

__attribute__((visibility("default"))) void wirecrypt_counted(uint64_t* writtenOut,
                                                              uint64_t* readOut, int* largestOut) {
  *writtenOut = written;
  *readOut = read;
  *largestOut = largest;
}

}  // extern "C"
