// Program entry. The desktop window is not built yet: say so plainly instead of
// pretending to start.
#include <cstdio>

int main() {
  std::fprintf(stderr,
               "Tamberlowick %s: the desktop window is not available yet in this build.\n"
               "The core libraries and their tests are built; run scripts/test to check them.\n",
               TAMBERLOWICK_VERSION);
  return 0;
}
