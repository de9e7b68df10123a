#include <cstdio>

int main() {
  std::printf("tarvo-gui %s\n", TARVO_VERSION);
  return 0;
}
