/*
 * Lays out kernel source sections one after another in one string, padding each header to a 4-byte
 * boundary. Finished texts are copied into word arrays that are never freed, so every view handed
 * out stays valid and aligned. One shared store behind a mutex holds all the copies, and
 * withTokenBlanked uses the same store after blanking its tokens.
 */
#include "par/examples/source_builder.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace ot::examples {

SourceBuilder& SourceBuilder::textSection(std::string_view header, std::string_view code) {
  text_.append(header).append("\n").append(code).push_back('\0');
  padToWord();
  return *this;
}

SourceBuilder& SourceBuilder::ptxSection(std::string_view tokens, std::string_view fakeKernel,
                                         std::string_view ptx) {
  std::string code = "// fake-kernel: ";
  code.append(fakeKernel).append("\n").append(ptx);
  return textSection(std::string("// par ptx").append(tokens), code);
}

SourceBuilder& SourceBuilder::spirvSection(std::string_view lead, std::string_view tokens,
                                           std::span<const uint32_t> words) {
  // The count after spirv= is in words, not bytes: 100 words give " spirv=100".
  text_.append(lead).append(" spirv=").append(std::to_string(words.size())).append(tokens);
  text_.push_back('\0');
  // Padding after the NUL puts the words that follow on a 4-byte boundary of the text.
  padToWord();
  text_.append(reinterpret_cast<const char*>(words.data()), words.size_bytes());
  return *this;
}

// Rounds the length up to a multiple of 4 with NULs: 21 becomes 24, and 24 stays 24.
void SourceBuilder::padToWord() { text_.resize((text_.size() + 3) & ~size_t{3}, '\0'); }

SourceView SourceBuilder::build() const { return keepSourceText(text_); }

SourceView keepSourceText(std::string_view bytes) {
  struct Store {
    std::mutex lock;  // guards texts
    std::vector<std::unique_ptr<uint32_t[]>> texts;
  };
  static Store store;
  // The buffer is whole zeroed words, so it is 4-byte aligned: 10 bytes take 3 words.
  auto words = std::make_unique<uint32_t[]>((bytes.size() + 3) / 4);
  if (!bytes.empty()) std::memcpy(words.get(), bytes.data(), bytes.size());
  SourceView kept(reinterpret_cast<const char*>(words.get()), bytes.size());
  // Only the push needs the lock; the copy into words above is private to this call.
  std::lock_guard<std::mutex> hold(store.lock);
  store.texts.push_back(std::move(words));
  return kept;
}

SourceView withTokenBlanked(std::string_view text, std::string_view token) {
  std::string bytes(text);
  // An empty token is skipped, since find would match it at every position.
  if (!token.empty()) {
    for (size_t at = bytes.find(token); at != std::string::npos; at = bytes.find(token, at)) {
      bytes.replace(at, token.size(), token.size(), ' ');
    }
  }
  return keepSourceText(bytes);
}

}  // namespace ot::examples
