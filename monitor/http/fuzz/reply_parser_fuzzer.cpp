// Drives the HTTP reply parser, chunked decoding included, with arbitrary
// reply bytes. A parse never gives a body longer than the bytes after the
// head, a failed parse keeps no headers (but for a broken chunked body), and
// chunk decoding from any point of the reply stays inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "monitor/http/reply_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> reply(data, data + size);
  const ot::HttpResponse response = ot::parseHttpResponse(ot::Url("http://h/"), reply);
  if (response.body.size() > size) std::abort();
  if (response.error && *response.error != "malformed chunked body" &&
      (response.status != 0 || !response.headers.empty() || !response.body.empty())) {
    std::abort();
  }
  if (size > 0) {
    const uint32_t start = data[0] % size;
    std::vector<uint8_t> body;
    (void)ot::decodeChunked(data, start, static_cast<uint32_t>(size), body);
    if (body.size() > size - start) std::abort();
  }
  return 0;
}
