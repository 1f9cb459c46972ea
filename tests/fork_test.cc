// A child forked while another thread holds one of the libraries'
// process-wide locks can still write and read: each lock is held across the
// fork, so the fork waits for the holder and the child finds it free.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/writer_test_util.h"
#include "tovik/reader.h"
#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/fork_locks.h"
#include "zarnel/logical_type.h"
#include "zarnel/tables.h"

namespace tovik {
namespace {

namespace at = zarnel::alloc_testing;
using zarnel::ForkLock;

// In the child: takes `lock` as a call would, writes a batch that passes
// through the kept memory (a first buffer worth keeping, freed and taken
// again), reads it back and checks the values. True when all of it worked.
bool child_works(ForkLock lock) {
  at::lock_for_fork_test(lock);
  at::unlock_for_fork_test(lock);
  std::vector<int64_t> values(20000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i * i) - 7;
  const CxxMorsel batch = test::morsel({{"v", test::int64_column(values)}});
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> file;
    if (!write_morsel(batch, WriteOptions{}, &file).ok()) return false;
    CxxMorsel read;
    if (!read_morsel(file.data(), file.size(), 0, ReadOptions{}, &read).ok()) return false;
    const ZarnelVector& v = read.columns.at(0).vector;
    if (v.length != values.size()) return false;
    const auto* data = static_cast<const int64_t*>(v.data);
    for (uint32_t i = 0; i < v.length; ++i) {
      if (data[v.selection[i]] != values[i]) return false;
    }
  }
  // And the other locks' own paths: a new logical type, a grown table, a
  // large block freed and taken again.
  LogicalType t{};
  t.kind = 3;
  t.precision = 31;
  t.scale = 7;
  if (logical_type_intern(t) != logical_type_intern(t)) return false;
  const uint32_t* identity = zarnel_identity_sel(3000000);
  if (identity[2999999] != 2999999u) return false;
  void* big = zarnel_traced_malloc(3 << 20);
  zarnel_traced_free(big);
  return zarnel_traced_malloc(3 << 20) == big;
}

// Waits up to `seconds` for the child; a child still running then is killed.
// Its exit status, or -1 for a child that hung or died otherwise.
int wait_for(pid_t child, int seconds) {
  int status = 0;
  for (int tick = 0; tick < seconds * 100; ++tick) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

TEST(Fork, AChildForkedWhileAnotherThreadHoldsALockWritesAndReads) {
  const struct {
    const char* what;
    ForkLock lock;
  } cases[] = {
      {"logical types", ForkLock::kLogicalTypes},   {"identity selection", ForkLock::kIdentitySelection},
      {"zero selection", ForkLock::kZeroSelection}, {"zero validity", ForkLock::kZeroValidity},
      {"kept memory", ForkLock::kKeptMemory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> held{false};
    std::atomic<bool> forked{false};
    // The holder stays parked until the fork is done: a thread that exits
    // meanwhile may hold the sanitizer's own allocator lock at the fork,
    // which would hang the child for reasons outside these libraries.
    std::thread holder([&] {
      at::lock_for_fork_test(c.lock);
      held.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      at::unlock_for_fork_test(c.lock);
      while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held.load()) std::this_thread::yield();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(child_works(c.lock) ? 0 : 1);
    forked.store(true);
    holder.join();
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_for(child, 30), 0) << "the child hung or failed";
  }
}

}  // namespace
}  // namespace tovik
