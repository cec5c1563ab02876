#include <cstdio>

int main() {
  std::fputs("zqsim: not built yet\n", stderr);
  return 2;
}
