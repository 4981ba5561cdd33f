// The main of the real-window test programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

// GTK and WebKit keep process-wide state to the end; like the program, the
// test leaves through _exit once the window and the core are gone.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
