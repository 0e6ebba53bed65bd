// The daemon's kernel-source store: the source texts of blocks that a GPU
// worker takes, kept once for the life of the process, so that blocks with
// the same text share one copy (and one address, on which GPU kernel caches
// key). A text a link sends that no worker has taken is that link's only:
// the link holds it (up to kLinkUnkeptBytesMax, oldest let go first) so a
// later PREPARE can name it by its content hash, and it goes with the link.
// Each link may have the store keep at most its share of the store's budget.
//
// Connection threads look up and keep at the same time; the store's lock
// (sourceStoreLock) guards its list and is taken only inside its operations,
// with hashes computed before. A LinkSources belongs to one connection
// thread and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "par/kernel_source.h"

namespace ot {

// One text: its bytes followed by 8 zero bytes, which end the chain of
// sections inside the copy; never changed. Its address is never handed out
// again once it goes: GPU kernel caches key on the address of its sections,
// and a reused address would run an old kernel on new bytes. So the copy
// has pages of its own, and when the text goes its memory is given back
// while its addresses stay reserved, unreadable, for the rest of the process.
class KernelSource {
 public:
  // Throws std::bad_alloc when no pages can be had.
  KernelSource(uint64_t hash, std::span<const uint8_t> bytes);
  ~KernelSource();
  KernelSource(const KernelSource&) = delete;
  KernelSource& operator=(const KernelSource&) = delete;

  uint64_t hash() const { return hash_; }  // contentHash of the text's bytes
  size_t length() const { return copyBytes_ - kTrailingZeros; }
  // The whole copy, the 8 zero bytes included.
  SourceView text() const { return SourceView(copy_, copyBytes_); }
  // True once the store keeps it (KernelSourceStore::keep).
  bool kept() const { return kept_.load(std::memory_order_acquire); }

  static constexpr size_t kTrailingZeros = 8;

 private:
  friend class KernelSourceStore;
  uint64_t hash_;
  char* copy_ = nullptr;
  size_t copyBytes_ = 0;  // the text and its trailing zeros
  size_t mappedBytes_ = 0;
  mutable std::atomic<bool> kept_{false};
};

using KernelSourceRef = std::shared_ptr<const KernelSource>;

// The texts one control link has sent (at HOLDS or PREPARE). A hash names a
// text only among these, so that no program can reach another program's
// kernel by a crafted collision, and a link that has sent nothing names
// nothing: a conforming program sends each text once per connection first.
class LinkSources {
 public:
  // Texts the store does not keep take at most this much of a link.
  static constexpr uint64_t kLinkUnkeptBytesMax = uint64_t{16} << 20;

  // Holds the text for the link's life; past kLinkUnkeptBytesMax of texts
  // the store does not keep, the oldest of those are let go.
  void note(const KernelSourceRef& source);
  // The first noted text with this content hash; null when there is none.
  // The bytes are not consulted.
  KernelSourceRef find(uint64_t hash) const;
  // What the store keeps for this link.
  uint64_t keptBytes() const { return keptBytes_; }

 private:
  friend class KernelSourceStore;
  std::deque<KernelSourceRef> sent_;  // oldest first
  uint64_t keptBytes_ = 0;
};

class KernelSourceStore {
 public:
  // Texts are kept while the kept bytes stay within byteBudget, and those
  // one link had kept within its share of it (a quarter); nothing kept is
  // ever let go.
  explicit KernelSourceStore(uint64_t byteBudget = kDefaultByteBudget);
  KernelSourceStore(const KernelSourceStore&) = delete;
  KernelSourceStore& operator=(const KernelSourceStore&) = delete;

  // The kept text with exactly these bytes, else a new text that is not
  // kept; null when its copy cannot be made.
  KernelSourceRef textFor(std::span<const uint8_t> bytes) const;

  // Keeps the text for the life of the process, for `link`, whose block a
  // worker takes. True when it is kept (now, or a text with its bytes was
  // already); false, keeping nothing, when it would pass the budget or the
  // link's share.
  bool keep(const KernelSourceRef& source, LinkSources& link);

  // The kept text with exactly these bytes, kept now for no link when there
  // is none; null past the budget or when its copy cannot be made. Two
  // texts with one content hash are both kept.
  KernelSourceRef internSource(std::span<const uint8_t> bytes);

  size_t sourceCount() const;     // kept texts
  uint64_t storedBytes() const;   // their copies, trailing zeros included
  // Set at start-up, before the first connection (tests set a small one).
  void setByteBudget(uint64_t bytes);
  uint64_t linkShare() const;

  static constexpr uint64_t kDefaultByteBudget = uint64_t{256} << 20;

 private:
  // The kept text with these bytes, or null. Under sourceStoreLock_.
  KernelSourceRef findKept(uint64_t hash, std::span<const uint8_t> bytes) const;
  // Keeps it when the budget allows (and `share`, when not null, would not
  // pass the link's share, a quarter of the budget). Under sourceStoreLock_.
  bool keepLocked(const KernelSourceRef& source, uint64_t* share);

  mutable std::mutex sourceStoreLock_;
  uint64_t byteBudget_;  // guarded by sourceStoreLock_
  // Guarded by sourceStoreLock_: the kept texts of each hash in the order
  // they were kept (a lookup walks only the texts of its hash), their count
  // and their bytes.
  std::unordered_map<uint64_t, std::vector<KernelSourceRef>> byHash_;
  size_t sourceCount_ = 0;
  uint64_t storedBytes_ = 0;
};

}  // namespace ot
