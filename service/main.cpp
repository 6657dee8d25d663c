#include <cstdio>

int main() {
  std::puts("Starting service...");
  return 0;
}
