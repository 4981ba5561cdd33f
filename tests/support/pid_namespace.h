// Tests that sweep what runs left behind do it inside a PID namespace of
// their own, with its own /proc: their sweep sees only what they started, and
// what they started carries markers of that namespace, which a sweep from
// outside (a program started beside them) leaves alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tw::test {

// How the current test ran again in a namespace of its own.
struct NamespaceRun {
  int status = -1;     // its exit status: 0 when it passed
  std::string output;  // what it wrote
};

// Outside: runs the current test again in a new PID namespace with its own
// /proc (below a shell that stands as its init, so orphans do not become the
// test's children) and gives how it went. Inside: none, and the test goes on.
// Needs the right to make namespaces (the tests run as root).
std::optional<NamespaceRun> rerun_in_own_pid_namespace();

// First thing in a test: runs the rest of it in a PID namespace of its own
// and, outside, only checks how it went there.
#define TW_TEST_IN_OWN_PID_NAMESPACE()                          \
  if (auto inside = ::tw::test::rerun_in_own_pid_namespace()) { \
    EXPECT_EQ(inside->status, 0) << inside->output;             \
    return;                                                     \
  }

// The id in this process's namespace of the process that namespace
// `pid_namespace` (an inode, as in /proc/PID/ns/pid) knows as `inner`; -1
// when none is found. Through /proc: the last id of each process's "NSpid".
pid_t outer_pid(unsigned long long pid_namespace, pid_t inner);

}  // namespace tw::test
