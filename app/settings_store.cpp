#include "app/settings_store.h"

namespace zq {

int listIndexOf(std::span<const std::string_view> list, std::string_view text) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == text) return static_cast<int>(i);
  return 0;
}

}  // namespace zq
