#include "foundation/uUtils.h"

int main() {
  TFoundationScope foundation;
  WriteMainLog("Starting service...");
  return 0;
}
