#include "daemon/kernel_source_store.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/base/content_hash.h"

namespace ot {

namespace {

bool sameBytes(const KernelSource& stored, std::span<const uint8_t> bytes) {
  return stored.length() == bytes.size() &&
         std::equal(bytes.begin(), bytes.end(),
                    reinterpret_cast<const uint8_t*>(stored.text().data()));
}

uint64_t copyBytesOf(const KernelSource& source) { return source.length() + KernelSource::kTrailingZeros; }

}  // namespace

KernelSource::KernelSource(uint64_t hash, std::span<const uint8_t> bytes)
    : hash_(hash), copyBytes_(bytes.size() + kTrailingZeros) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mappedBytes_ = (copyBytes_ + page - 1) / page * page;
  void* pages = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  copy_ = static_cast<char*>(pages);  // fresh pages are zero: the trailing zeros are there
  if (!bytes.empty()) std::memcpy(copy_, bytes.data(), bytes.size());
  mprotect(copy_, mappedBytes_, PROT_READ);
}

KernelSource::~KernelSource() {
  // Unreadable pages of no memory take the copy's place: the addresses stay
  // taken. Should that fail, the copy stays as it is rather than be reused.
  mmap(copy_, mappedBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

void LinkSources::note(const KernelSourceRef& source) {
  if (!source || std::find(sent_.begin(), sent_.end(), source) != sent_.end()) return;
  sent_.push_back(source);
  uint64_t unkept = 0;
  for (const KernelSourceRef& sent : sent_) unkept += sent->kept() ? 0 : copyBytesOf(*sent);
  for (auto oldest = sent_.begin(); unkept > kLinkUnkeptBytesMax && oldest != sent_.end();) {
    if ((*oldest)->kept() || *oldest == source) {
      ++oldest;
      continue;
    }
    unkept -= copyBytesOf(**oldest);
    oldest = sent_.erase(oldest);
  }
}

KernelSourceRef LinkSources::find(uint64_t hash) const {
  for (const KernelSourceRef& sent : sent_) {
    if (sent->hash() == hash) return sent;
  }
  return nullptr;
}

KernelSourceStore::KernelSourceStore(uint64_t byteBudget) : byteBudget_(byteBudget) {}

KernelSourceRef KernelSourceStore::findKept(uint64_t hash, std::span<const uint8_t> bytes) const {
  auto sameHash = byHash_.find(hash);
  if (sameHash == byHash_.end()) return nullptr;
  for (const KernelSourceRef& stored : sameHash->second) {
    if (sameBytes(*stored, bytes)) return stored;
  }
  return nullptr;
}

bool KernelSourceStore::keepLocked(const KernelSourceRef& source, uint64_t* share) {
  const uint64_t copyBytes = copyBytesOf(*source);
  if (copyBytes > byteBudget_ - std::min(storedBytes_, byteBudget_)) return false;
  const uint64_t linkShare = byteBudget_ / 4;
  if (share != nullptr && copyBytes > linkShare - std::min(*share, linkShare)) return false;
  try {
    byHash_[source->hash()].push_back(source);
  } catch (const std::bad_alloc&) {
    return false;
  }
  source->kept_.store(true, std::memory_order_release);
  ++sourceCount_;
  storedBytes_ += copyBytes;
  if (share != nullptr) *share += copyBytes;
  return true;
}

KernelSourceRef KernelSourceStore::textFor(std::span<const uint8_t> bytes) const {
  const uint64_t hash = contentHash(bytes.data(), bytes.size());
  {
    std::lock_guard guard(sourceStoreLock_);
    if (KernelSourceRef kept = findKept(hash, bytes)) return kept;
  }
  try {
    return std::make_shared<const KernelSource>(hash, bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool KernelSourceStore::keep(const KernelSourceRef& source, LinkSources& link) {
  if (source->kept()) return true;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(source->text().data()), source->length());
  std::lock_guard guard(sourceStoreLock_);
  if (findKept(source->hash(), bytes)) return true;
  return keepLocked(source, &link.keptBytes_);
}

KernelSourceRef KernelSourceStore::internSource(std::span<const uint8_t> bytes) {
  KernelSourceRef source = textFor(bytes);
  if (!source || source->kept()) return source;
  std::lock_guard guard(sourceStoreLock_);
  if (KernelSourceRef kept = findKept(source->hash(), bytes)) return kept;
  return keepLocked(source, nullptr) ? source : nullptr;
}

void KernelSourceStore::setByteBudget(uint64_t bytes) {
  std::lock_guard guard(sourceStoreLock_);
  byteBudget_ = bytes;
}

uint64_t KernelSourceStore::linkShare() const {
  std::lock_guard guard(sourceStoreLock_);
  return byteBudget_ / 4;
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
