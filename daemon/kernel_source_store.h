// The daemon's kernel-source store: every distinct source text that
// programs sent, kept once for the life of the process, so that a program
// can name a text it sent before by its content hash (PREPARE's SRCHASH) and
// blocks with the same text share one copy.
//
// Connection threads intern and look up at the same time; the store's lock
// (sourceStoreLock) guards its list and is taken only inside its operations,
// with hashes computed before. A LinkSources belongs to one connection
// thread and takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "par/kernel_source.h"

namespace ot {

// One stored text: its bytes followed by 8 zero bytes, which end the chain
// of sections inside the copy. Never changed once stored, and never freed
// while the process runs: GPU kernel caches key on the address of its
// sections, and a reused address would run an old kernel on new bytes.
class KernelSource {
 public:
  KernelSource(uint64_t hash, std::span<const uint8_t> bytes);

  uint64_t hash() const { return hash_; }  // contentHash of the text's bytes
  size_t length() const { return bytes_.size() - kTrailingZeros; }
  // The whole copy, the 8 zero bytes included.
  SourceView text() const {
    return SourceView(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }

  static constexpr size_t kTrailingZeros = 8;

 private:
  uint64_t hash_;
  std::vector<uint8_t> bytes_;
};

using KernelSourceRef = std::shared_ptr<const KernelSource>;

// The texts one control link has sent (at HOLDS or PREPARE). A hash names a
// text only among these, so that no program can reach another program's
// kernel by a crafted collision, and a link that has sent nothing names
// nothing: a conforming program sends each text once per connection first.
class LinkSources {
 public:
  void note(const KernelSourceRef& source) { sent_.insert(source.get()); }
  bool sent(const KernelSource* source) const { return sent_.count(source) != 0; }

 private:
  std::unordered_set<const KernelSource*> sent_;  // the store keeps the texts alive
};

class KernelSourceStore {
 public:
  // New texts are refused once the stored bytes would pass byteBudget:
  // nothing is ever evicted.
  explicit KernelSourceStore(uint64_t byteBudget = kDefaultByteBudget);
  // The texts outlive the store: they move to a list kept until the process
  // ends, since kernel caches may still key on their addresses.
  ~KernelSourceStore();
  KernelSourceStore(const KernelSourceStore&) = delete;
  KernelSourceStore& operator=(const KernelSourceStore&) = delete;

  // The stored text with exactly these bytes, added when there is none;
  // null when a new text would pass the budget or its copy cannot be made.
  // Two texts with one content hash are both kept.
  KernelSourceRef internSource(std::span<const uint8_t> bytes);

  // The first stored text with this content hash among those `link` has
  // sent; null when there is none. The bytes are not consulted.
  KernelSourceRef findSourceByHash(uint64_t hash, const LinkSources& link) const;

  size_t sourceCount() const;
  uint64_t storedBytes() const;  // copies, trailing zeros included

  static constexpr uint64_t kDefaultByteBudget = uint64_t{256} << 20;

 private:
  const uint64_t byteBudget_;
  mutable std::mutex sourceStoreLock_;
  // Guarded by sourceStoreLock_: the texts of each hash in the order they
  // were stored (a lookup walks only the texts of its hash), their count and
  // their bytes.
  std::unordered_map<uint64_t, std::vector<KernelSourceRef>> byHash_;
  size_t sourceCount_ = 0;
  uint64_t storedBytes_ = 0;
};

}  // namespace ot
