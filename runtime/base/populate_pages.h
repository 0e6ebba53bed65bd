// Memory taken at once instead of page by page: a buffer that is about to
// be written whole has the system back every page of it in one call,
// rather than with one fault a page as the writes reach them. Each page
// still costs its zeroing, and on a virtual machine often the host's
// backing; the call saves each page's own fault, about a tenth of the time
// of a fresh 256 MiB store on a paravirtualised guest. Only for memory
// that will be written at once: it becomes resident whether or not it is
// then written.
#pragma once

#include <cstddef>

namespace ot {

// Makes every page that [start, start + length) touches resident and
// writable, leaving its bytes as they are. False when the system cannot
// (a kernel without MADV_POPULATE_WRITE, a range not mapped writable, no
// memory); the writes then fault the pages in as usual.
bool populatePages(void* start, size_t length);

}  // namespace ot
