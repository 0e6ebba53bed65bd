// The daemon's kernel-source store: the source texts of blocks that a GPU
// worker takes, kept once, so that blocks with the same text share one
// copy and a later PREPARE can name it by its content hash. Within its byte
// budget it keeps what it is given; past it, the texts that no block holds
// (KernelSourceHold) go, the one unused for longest first. GPU kernel
// caches find kernels by their bytes, so a text that goes takes nothing
// with it but its memory. A text a link sends that no worker has taken is
// that link's only: the link holds it (up to kLinkUnkeptBytesMax, oldest let
// go first) so a later PREPARE can name it, and it goes with the link.
//
// Connection threads look up and keep at the same time; the store's lock
// (sourceStoreLock) guards its list and is taken only inside its operations,
// with hashes computed before. A LinkSources belongs to one connection
// thread and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "par/kernel_source.h"

namespace ot {

// One text: its bytes followed by 8 zero bytes, which end the chain of
// sections inside the copy; never changed.
class KernelSource {
 public:
  // Throws std::bad_alloc when the copy cannot be made.
  KernelSource(uint64_t hash, std::span<const uint8_t> bytes);
  KernelSource(const KernelSource&) = delete;
  KernelSource& operator=(const KernelSource&) = delete;

  uint64_t hash() const { return hash_; }  // contentHash of the text's bytes
  size_t length() const { return copy_.size() - kTrailingZeros; }
  // The whole copy, the 8 zero bytes included.
  SourceView text() const { return SourceView(copy_.data(), copy_.size()); }
  // True while the store keeps it (KernelSourceStore::keep).
  bool kept() const { return kept_.load(std::memory_order_acquire); }
  // Blocks that hold it (KernelSourceHold).
  uint32_t blockHolds() const { return blockHolds_.load(std::memory_order_acquire); }

  static constexpr size_t kTrailingZeros = 8;

 private:
  friend class KernelSourceStore;
  friend class KernelSourceHold;
  uint64_t hash_;
  std::vector<char> copy_;  // the text and its trailing zeros
  mutable std::atomic<bool> kept_{false};
  mutable std::atomic<uint32_t> blockHolds_{0};
  // Its place in the store's use order while kept; under the store's lock.
  mutable std::list<std::shared_ptr<const KernelSource>>::iterator usePosition_;
};

using KernelSourceRef = std::shared_ptr<const KernelSource>;

// A block's hold on its text: while it lasts, the store does not let the
// text go. Move-only.
class KernelSourceHold {
 public:
  explicit KernelSourceHold(KernelSourceRef source);
  ~KernelSourceHold();
  KernelSourceHold(KernelSourceHold&& other) noexcept = default;
  KernelSourceHold& operator=(KernelSourceHold&& other) noexcept;
  KernelSourceHold(const KernelSourceHold&) = delete;
  KernelSourceHold& operator=(const KernelSourceHold&) = delete;

  const KernelSourceRef& source() const { return source_; }

 private:
  KernelSourceRef source_;
};

// The texts one control link has sent (at HOLDS or PREPARE). A hash names a
// text only among these, so that no program can reach another program's
// kernel by a crafted collision, and a link that has sent nothing names
// nothing: a conforming program sends each text once per connection first.
// The link holds its latest text, and the texts the store does not keep;
// one the store keeps it only names, so that a kept text the store lets go
// is freed with it, not held on by every link that once sent it.
class LinkSources {
 public:
  // Texts the store does not keep take at most this much of a link.
  static constexpr uint64_t kLinkUnkeptBytesMax = uint64_t{16} << 20;

  // Notes the text for the link's life; past kLinkUnkeptBytesMax of texts
  // the store does not keep, the oldest of those are let go.
  void note(const KernelSourceRef& source);
  // The first noted text with this content hash that is still there; null
  // when there is none. The bytes are not consulted.
  KernelSourceRef find(uint64_t hash) const;

 private:
  struct Sent {
    uint64_t hash = 0;
    KernelSourceRef held;                      // null once the store kept it
    std::weak_ptr<const KernelSource> named;  // the text, while anything holds it
  };
  std::deque<Sent> sent_;  // oldest first
};

class KernelSourceStore {
 public:
  // Texts are kept within byteBudget; one text at most a quarter of it.
  explicit KernelSourceStore(uint64_t byteBudget = kDefaultByteBudget);
  KernelSourceStore(const KernelSourceStore&) = delete;
  KernelSourceStore& operator=(const KernelSourceStore&) = delete;

  // The kept text with exactly these bytes, else a new text that is not
  // kept; null when its copy cannot be made.
  KernelSourceRef textFor(std::span<const uint8_t> bytes) const;

  // Keeps the text, whose block a worker takes, and marks it used now. True
  // when it is kept (now, or a text with its bytes was already); to make
  // room, kept texts no block holds go, least recently used first. False,
  // keeping nothing, when the text is larger than a quarter of the budget or
  // the texts blocks hold leave no room for it.
  bool keep(const KernelSourceRef& source);

  // The kept text with exactly these bytes, kept now when there is none
  // (as keep does); null when it cannot be kept or its copy cannot be made.
  // Two texts with one content hash are both kept.
  KernelSourceRef internSource(std::span<const uint8_t> bytes);

  size_t sourceCount() const;     // kept texts
  uint64_t storedBytes() const;   // their copies, trailing zeros included
  // Set at start-up, before the first connection (tests set a small one).
  void setByteBudget(uint64_t bytes);

  static constexpr uint64_t kDefaultByteBudget = uint64_t{256} << 20;

 private:
  // The kept text with these bytes, or null. Under sourceStoreLock_.
  KernelSourceRef findKept(uint64_t hash, std::span<const uint8_t> bytes) const;
  // Keeps it when the budget allows, after letting go what must go. Under
  // sourceStoreLock_.
  bool keepLocked(const KernelSourceRef& source);
  // Lets the kept text go. Under sourceStoreLock_.
  void letGoLocked(const KernelSourceRef& source);

  mutable std::mutex sourceStoreLock_;
  uint64_t byteBudget_;  // guarded by sourceStoreLock_
  // Guarded by sourceStoreLock_: the kept texts of each hash in the order
  // they were kept (a lookup walks only the texts of its hash), the same
  // texts least recently used first, their count and their bytes.
  std::unordered_map<uint64_t, std::vector<KernelSourceRef>> byHash_;
  std::list<KernelSourceRef> useOrder_;
  size_t sourceCount_ = 0;
  uint64_t storedBytes_ = 0;
};

}  // namespace ot
