// Test fixture: a TLS library with nine of the ten exports (no
// otsec_pending), which the binding must refuse as a whole. The nine answer
// as a working library would (the shared stubs, and a read and a write
// that take every byte), so a wrapper that called one of them anyway would
// be seen to succeed.
#include <cstring>

#include "runtime/tls/library/wirecrypt.h"

extern "C" {

int otsec_read(void*, void* buf, int count) {
  std::memset(buf, 0, static_cast<size_t>(count));
  return count;
}
int otsec_write(void*, const void*, int count) { return count; }

}  // extern "C"
