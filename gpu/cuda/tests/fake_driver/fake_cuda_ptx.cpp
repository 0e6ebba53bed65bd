// What the fake driver reads of a PTX text: the "// fake-kernel: NAME" line
// that names the host function to run, and each ".entry NAME(...)" with the
// byte sizes of its parameters (".param .u64 x" is 8 bytes, ".param .align
// A .b8 x[N]" is N), which the launch copies as the real driver does.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "gpu/cuda/tests/fake_driver/fake_cuda_state.h"

namespace ot::fakecuda {
namespace {

constexpr std::string_view kMarker = "// fake-kernel: ";

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

size_t scalarBytes(std::string_view type) {
  if (type.ends_with("8")) return 1;
  if (type.ends_with("16")) return 2;
  if (type.ends_with("32")) return 4;
  if (type.ends_with("64")) return 8;
  return 0;
}

// The sizes of the parameters declared between "(" and ")".
std::vector<size_t> parameterSizes(std::string_view list) {
  std::vector<size_t> sizes;
  for (size_t at = list.find(".param"); at != std::string_view::npos;
       at = list.find(".param", at + 1)) {
    std::string_view decl = list.substr(at, list.find(',', at) - at);
    size_t open = decl.find('[');
    if (open != std::string_view::npos) {
      sizes.push_back(static_cast<size_t>(std::strtoull(decl.data() + open + 1, nullptr, 10)));
      continue;
    }
    // ".param .u64 name": the type is the second word.
    size_t type = decl.find('.', 1);
    size_t typeEnd = decl.find(' ', type);
    sizes.push_back(scalarBytes(decl.substr(type, typeEnd - type)));
  }
  return sizes;
}

}  // namespace

bool parsePtx(const char* image, Module& module) {
  std::string_view text(image);
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(line, end - line);
    if (row.starts_with(kMarker)) {
      std::string_view name = row.substr(kMarker.size());
      size_t stop = 0;
      while (stop < name.size() && isNameByte(name[stop])) ++stop;
      module.kernel = std::string(name.substr(0, stop));
    }
    line = end + 1;
  }
  for (size_t at = text.find(".entry "); at != std::string_view::npos;
       at = text.find(".entry ", at + 1)) {
    size_t name = at + 7;
    size_t open = text.find('(', name);
    size_t close = text.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) break;
    std::string_view entry = text.substr(name, open - name);
    while (!entry.empty() && !isNameByte(entry.back())) entry.remove_suffix(1);
    module.entries[std::string(entry)] = parameterSizes(text.substr(open, close - open));
  }
  return !module.kernel.empty();
}

}  // namespace ot::fakecuda
