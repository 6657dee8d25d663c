// The ports the tests give their services. Tests run side by side, each in
// a process of its own, and a service binds its port some time after the
// test drew it: a port drawn by one process must not be drawn by another
// meanwhile, or one of the two services cannot bind it.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "tests/support/raw_http_client.h"

namespace {

struct PortKind {
  const char* name;
  uint16_t (*draw)();
};

TEST(FreePort, NoTwoProcessesDrawOnePort) {
  constexpr int kDraws = 300;
  for (const PortKind& kind : {PortKind{"tcp", brevanto::test::FreeTcpPort},
                               PortKind{"udp", brevanto::test::FreeUdpPort}}) {
    SCOPED_TRACE(kind.name);
    std::set<uint16_t> ours;
    for (int i = 0; i < kDraws; ++i) ours.insert(kind.draw());
    EXPECT_EQ(ours.size(), static_cast<std::size_t>(kDraws)) << "one process drew a port twice";

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Another test's process, drawing while this one still holds its ports.
      ::close(pipe_fds[0]);
      for (int i = 0; i < kDraws; ++i) {
        const uint16_t port = kind.draw();
        if (::write(pipe_fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::set<uint16_t> theirs;
    uint16_t port = 0;
    while (::read(pipe_fds[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) theirs.insert(port);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(theirs.size(), static_cast<std::size_t>(kDraws));

    int shared = 0;
    for (const uint16_t p : theirs) shared += ours.count(p) > 0 ? 1 : 0;
    EXPECT_EQ(shared, 0) << "ports drawn by both processes";
  }
}

}  // namespace
