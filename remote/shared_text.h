// A text that one thread replaces whole while others read it: a reader takes
// the current text and keeps it alive by its own reference, so a replacement
// never changes or frees what a reader holds. The lock guards only the swap
// of one pointer and is never held while anything else runs. Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace ot {

class SharedText {
 public:
  SharedText() : text_(std::make_shared<const std::string>()) {}

  std::shared_ptr<const std::string> get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  void replace(std::string text) {
    auto fresh = std::make_shared<const std::string>(std::move(text));
    std::lock_guard<std::mutex> hold(lock_);
    text_.swap(fresh);
  }  // the old text goes here, outside the lock, unless a reader still holds it

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const std::string> text_;
};

}  // namespace ot
