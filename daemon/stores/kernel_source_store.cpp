#include "daemon/stores/kernel_source_store.h"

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
    : hash_(hash), copy_(bytes.size() + kTrailingZeros, '\0') {
  if (!bytes.empty()) std::memcpy(copy_.data(), bytes.data(), bytes.size());
}

KernelSourceHold::KernelSourceHold(KernelSourceRef source) : source_(std::move(source)) {
  if (source_) source_->blockHolds_.fetch_add(1, std::memory_order_acq_rel);
}

KernelSourceHold::~KernelSourceHold() {
  if (source_) source_->blockHolds_.fetch_sub(1, std::memory_order_acq_rel);
}

KernelSourceHold& KernelSourceHold::operator=(KernelSourceHold&& other) noexcept {
  if (this != &other) {
    if (source_) source_->blockHolds_.fetch_sub(1, std::memory_order_acq_rel);
    source_ = std::move(other.source_);
  }
  return *this;
}

void LinkSources::note(const KernelSourceRef& source) {
  if (!source) return;
  bool noted = false;
  for (Sent& sent : sent_) {
    if (sent.named.lock() != source) continue;
    sent.held = source;
    noted = true;
  }
  if (!noted) sent_.push_back({source->hash(), source, source});
  // Kept texts are the store's to let go; the latest stays held, so that
  // the PREPARE after its HOLDS can name it whatever the store did since.
  uint64_t unkept = 0;
  for (auto next = sent_.begin(); next != sent_.end();) {
    if (next->held && next->held != source && next->held->kept()) next->held.reset();
    if (!next->held && next->named.expired()) {
      next = sent_.erase(next);
      continue;
    }
    if (next->held && !next->held->kept()) unkept += copyBytesOf(*next->held);
    ++next;
  }
  for (auto oldest = sent_.begin(); unkept > kLinkUnkeptBytesMax && oldest != sent_.end();) {
    if (!oldest->held || oldest->held->kept() || oldest->held == source) {
      ++oldest;
      continue;
    }
    unkept -= copyBytesOf(*oldest->held);
    oldest = sent_.erase(oldest);
  }
}

KernelSourceRef LinkSources::find(uint64_t hash) const {
  for (const Sent& sent : sent_) {
    if (sent.hash != hash) continue;
    if (sent.held) return sent.held;
    if (KernelSourceRef named = sent.named.lock()) return named;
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

void KernelSourceStore::letGoLocked(const KernelSourceRef& source) {
  auto sameHash = byHash_.find(source->hash());
  std::vector<KernelSourceRef>& texts = sameHash->second;
  texts.erase(std::find(texts.begin(), texts.end(), source));
  if (texts.empty()) byHash_.erase(sameHash);
  useOrder_.erase(source->usePosition_);
  source->kept_.store(false, std::memory_order_release);
  --sourceCount_;
  storedBytes_ -= copyBytesOf(*source);
}

bool KernelSourceStore::keepLocked(const KernelSourceRef& source) {
  const uint64_t copyBytes = copyBytesOf(*source);
  if (copyBytes > byteBudget_ / 4) return false;
  // Room: the texts no block holds go, least recently used first; the
  // held ones (a block each, being offered or run) stay.
  auto roomLacking = [&] { return copyBytes > byteBudget_ - std::min(storedBytes_, byteBudget_); };
  for (auto next = useOrder_.begin(); roomLacking() && next != useOrder_.end();) {
    const KernelSourceRef oldest = *next++;
    if (oldest->blockHolds() == 0) letGoLocked(oldest);
  }
  if (roomLacking()) return false;
  try {
    source->usePosition_ = useOrder_.insert(useOrder_.end(), source);
  } catch (const std::bad_alloc&) {
    return false;
  }
  try {
    byHash_[source->hash()].push_back(source);
  } catch (const std::bad_alloc&) {
    useOrder_.erase(source->usePosition_);
    return false;
  }
  source->kept_.store(true, std::memory_order_release);
  ++sourceCount_;
  storedBytes_ += copyBytes;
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

bool KernelSourceStore::keep(const KernelSourceRef& source) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(source->text().data()), source->length());
  std::lock_guard guard(sourceStoreLock_);
  KernelSourceRef kept = findKept(source->hash(), bytes);
  if (!kept) return keepLocked(source);
  useOrder_.splice(useOrder_.end(), useOrder_, kept->usePosition_);
  return true;
}

KernelSourceRef KernelSourceStore::internSource(std::span<const uint8_t> bytes) {
  KernelSourceRef source = textFor(bytes);
  if (!source) return nullptr;
  std::lock_guard guard(sourceStoreLock_);
  if (KernelSourceRef kept = findKept(source->hash(), bytes)) {
    useOrder_.splice(useOrder_.end(), useOrder_, kept->usePosition_);
    return kept;
  }
  return keepLocked(source) ? source : nullptr;
}

void KernelSourceStore::setByteBudget(uint64_t bytes) {
  std::lock_guard guard(sourceStoreLock_);
  byteBudget_ = bytes;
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
