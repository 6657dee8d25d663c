// The random bytes behind every encrypted page's IV: drawn from the kernel
// a buffer at a time, never the same twice, not even across a fork.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kernel_random.h"
#include "tests/support/encrypted_rows.h"
#include "tests/support/temp_home.h"

namespace {

using TBlock = std::array<unsigned char, 16>;

TBlock Draw() {
  TBlock block{};
  EXPECT_EQ(RAND_bytes(block.data(), static_cast<int>(block.size())), 1);
  return block;
}

class KernelRandom : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(brevanto::UseKernelRandom()); }
};

TEST_F(KernelRandom, IVsAreDrawnABufferAtATimeAndNeverRepeat) {
  std::set<TBlock> seen;
  const std::size_t refills = brevanto::KernelRandomRefills();
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Draw()).second) << "draw " << i;
  // 16,000 bytes from 4 KiB buffers.
  EXPECT_LE(brevanto::KernelRandomRefills() - refills, 5u);

  // Other threads draw from buffers of their own.
  std::vector<std::vector<TBlock>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& mine : drawn) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 300; ++i) mine.push_back(Draw());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& mine : drawn) {
    for (const auto& block : mine) EXPECT_TRUE(seen.insert(block).second);
  }

  // Sizes at and around the buffer's edges, and beyond it.
  for (const int size : {0, 1, 1023, 1024, 1025, 4096, 100000}) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size) + 1, 0xA5);
    ASSERT_EQ(RAND_bytes(bytes.data(), size), 1) << size;
    EXPECT_EQ(bytes.back(), 0xA5) << size << ": written past the end";
    if (size >= 1023) {
      std::set<unsigned char> values(bytes.begin(), bytes.end() - 1);
      EXPECT_GT(values.size(), 200u) << size;
    }
  }
}

// A child would otherwise hand out the very bytes its parent hands out next:
// the same IV for two pages.
TEST_F(KernelRandom, AForkedChildDrawsOtherBytesThanItsParent) {
  Draw();  // the buffer holds bytes the child inherits
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TBlock block{};
    const bool ok = RAND_bytes(block.data(), static_cast<int>(block.size())) == 1;
    const bool written = ok && ::write(pipe_fds[1], block.data(), block.size()) == static_cast<ssize_t>(block.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const TBlock parent = Draw();
  TBlock from_child{};
  EXPECT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, from_child);
}

// SQLCipher takes every written page's IV from it, and what it wrote reads
// back.
TEST_F(KernelRandom, EncryptedPagesTakeTheirIVsFromIt) {
  TTempHome home;
  const std::string path = home.path() + "/kernel-random.db";
  const std::size_t refills = brevanto::KernelRandomRefills();
  WriteEncryptedRows(path, 2000);
  // Some 2,000 pages of 1 KiB, 16 bytes of IV each.
  EXPECT_GE(brevanto::KernelRandomRefills() - refills, 5u);
  ExpectEncryptedRows(path, 2000);
}

}  // namespace
