#include <algorithm>

#include "app/secret_guard.h"

namespace zq {

void eraseText(std::string& text) {
  // Through a volatile pointer, so that the stores are not left out as dead.
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
}

}  // namespace zq
