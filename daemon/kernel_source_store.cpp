#include "daemon/kernel_source_store.h"

#include <algorithm>
#include <new>

#include "runtime/base/content_hash.h"

namespace ot {

namespace {

// Texts of stores that have gone, kept at their addresses until the process
// ends.
std::mutex retiredLock;
std::vector<KernelSourceRef>& retiredSources() {
  static auto* retired = new std::vector<KernelSourceRef>();  // never destroyed
  return *retired;
}

bool sameBytes(const KernelSource& stored, std::span<const uint8_t> bytes) {
  return stored.length() == bytes.size() &&
         std::equal(bytes.begin(), bytes.end(),
                    reinterpret_cast<const uint8_t*>(stored.text().data()));
}

}  // namespace

KernelSource::KernelSource(uint64_t hash, std::span<const uint8_t> bytes)
    : hash_(hash), bytes_(bytes.size() + kTrailingZeros, 0) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

KernelSourceStore::KernelSourceStore(uint64_t byteBudget) : byteBudget_(byteBudget) {}

KernelSourceStore::~KernelSourceStore() {
  std::lock_guard retire(retiredLock);
  auto& retired = retiredSources();
  for (const auto& entry : byHash_) {
    retired.insert(retired.end(), entry.second.begin(), entry.second.end());
  }
}

KernelSourceRef KernelSourceStore::internSource(std::span<const uint8_t> bytes) {
  const uint64_t hash = contentHash(bytes.data(), bytes.size());
  const uint64_t copyBytes = uint64_t{bytes.size()} + KernelSource::kTrailingZeros;
  std::lock_guard guard(sourceStoreLock_);
  auto sameHash = byHash_.find(hash);
  if (sameHash != byHash_.end()) {
    for (const KernelSourceRef& stored : sameHash->second) {
      if (sameBytes(*stored, bytes)) return stored;
    }
  }
  if (copyBytes > byteBudget_ - std::min(storedBytes_, byteBudget_)) return nullptr;
  try {
    auto source = std::make_shared<const KernelSource>(hash, bytes);
    byHash_[hash].push_back(source);
    ++sourceCount_;
    storedBytes_ += copyBytes;
    return source;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

KernelSourceRef KernelSourceStore::findSourceByHash(uint64_t hash, const LinkSources& link) const {
  std::lock_guard guard(sourceStoreLock_);
  auto sameHash = byHash_.find(hash);
  if (sameHash == byHash_.end()) return nullptr;
  for (const KernelSourceRef& stored : sameHash->second) {
    if (link.sent(stored.get())) return stored;
  }
  return nullptr;
}

size_t KernelSourceStore::sourceCount() const {
  std::lock_guard guard(sourceStoreLock_);
  return sourceCount_;
}

uint64_t KernelSourceStore::storedBytes() const {
  std::lock_guard guard(sourceStoreLock_);
  return storedBytes_;
}

}  // namespace ot
