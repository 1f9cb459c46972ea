// A child forked while another thread is inside the libraries can still
// write and read: each process-wide lock is held across the fork, so the
// fork waits for its holder and the child finds it free, and no one-time
// set-up takes a lock that the fork could leave held in the child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/writer_test_util.h"
#include "tovik/reader.h"
#include "tovik/writer.h"
#include "zarnel/alloc.h"
#include "zarnel/alloc_testing.h"
#include "zarnel/cpu.h"
#include "zarnel/cpuid.h"
#include "zarnel/fork_locks.h"
#include "zarnel/fork_locks_testing.h"
#include "zarnel/kernel_table.h"
#include "zarnel/kernel_table_testing.h"
#include "zarnel/logical_type.h"
#include "zarnel/tables.h"

namespace tovik {
namespace fork_test {

namespace at = zarnel::alloc_testing;
namespace flt = zarnel::fork_locks_testing;
using zarnel::ForkLock;

// Writes a batch that passes through the kept memory (a first buffer worth
// keeping, freed and taken again), reads it back and checks the values.
bool writes_and_reads() {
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
  return true;
}

// In the child: takes `lock` as a call would, writes and reads, and takes
// the other locks' own paths: a new logical type, a grown table, a large
// block freed and taken again. True when all of it worked.
bool child_works(ForkLock lock) {
  flt::lock(lock);
  flt::unlock(lock);
  if (!writes_and_reads()) return false;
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

// In a process of its own (a fork that hangs must not hang the test): a
// thread takes `first`, and while a fork waits for it, takes the kept
// memory's lock, the last in the order, by allocating a large block, as a
// growing table does. 0 when the fork finished and its child worked.
int fork_beside_nested_locks(ForkLock first) {
  // A block that the holder's allocation finds kept, so that it takes the
  // kept memory's lock and nothing beneath it: under AddressSanitizer a fork
  // holds the sanitizer's allocator while it waits, and an allocation that
  // reached it then would hang for reasons outside these libraries.
  zarnel_traced_free(zarnel_traced_malloc(3 << 20));
  std::atomic<bool> held{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    flt::lock(first);
    held.store(true);
    // Long enough for the fork to be waiting for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    void* big = zarnel_traced_malloc(3 << 20);
    zarnel_traced_free(big);
    flt::unlock(first);
    while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held.load()) std::this_thread::yield();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(child_works(first) ? 0 : 1);
  forked.store(true);
  holder.join();
  return child > 0 && test::wait_or_kill(child, 10) == 0 ? 0 : 1;
}

// The pause of a one-time set-up: parks the thread inside it until the
// test has forked.
std::atomic<bool> g_in_set_up{false};
std::atomic<bool> g_set_up_may_finish{false};

void park_in_set_up() {
  g_in_set_up.store(true);
  while (!g_set_up_may_finish.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace fork_test

namespace {

using namespace fork_test;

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
    std::atomic<bool> released{false};
    std::atomic<bool> forked{false};
    // The holder stays parked until the fork is done: a thread that exits
    // meanwhile may hold the sanitizer's own allocator lock at the fork,
    // which would hang the child for reasons outside these libraries.
    std::thread holder([&] {
      flt::lock(c.lock);
      held.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      released.store(true);
      flt::unlock(c.lock);
      while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held.load()) std::this_thread::yield();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(child_works(c.lock) ? 0 : 1);
    // The fork waited for the holder: no two threads are in what the lock
    // guards at once.
    const bool waited = released.load();
    forked.store(true);
    holder.join();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(waited) << "the fork returned while another thread held the lock";
    EXPECT_EQ(test::wait_or_kill(child, 30), 0) << "the child hung or failed";
  }
}

// The locks a scene's holder takes first, each before the kept memory's.
constexpr struct {
  const char* what;
  ForkLock first;
} kNestedCases[] = {
    {"logical types", ForkLock::kLogicalTypes},
    {"identity selection", ForkLock::kIdentitySelection},
    {"zero selection", ForkLock::kZeroSelection},
    {"zero validity", ForkLock::kZeroValidity},
};
constexpr char kSceneVar[] = "TOVIK_FORK_SCENE";  // the scene's case, by index

// The scene of one case, in this binary started afresh: forked from the test
// process instead, it could inherit the sanitizer's allocator locked by a
// thread of that process (the watchdog's start), and hang for reasons
// outside these libraries.
TEST(ForkScene, DISABLED_NestedLocks) {
  const char* index = std::getenv(kSceneVar);
  if (index == nullptr) ::_exit(2);
  ::_exit(fork_beside_nested_locks(kNestedCases[std::strtoul(index, nullptr, 10) % std::size(kNestedCases)].first));
}

TEST(Fork, AForkWaitsForAThreadThatHoldsALockAndThenTakesALaterOne) {
  for (size_t i = 0; i < std::size(kNestedCases); ++i) {
    SCOPED_TRACE(kNestedCases[i].what);
    std::string scene_var = kSceneVar;
    scene_var += "=" + std::to_string(i);
    const pid_t scene = test::start_test_afresh("ForkScene.DISABLED_NestedLocks", {scene_var});
    ASSERT_GT(scene, 0);
    ASSERT_EQ(test::wait_or_kill(scene, 20), 0) << "the fork deadlocked, or its child hung or failed";
  }
}

TEST(Fork, AChildForkedWhileAnotherThreadIsInAOneTimeSetUpWritesAndReads) {
  const struct {
    const char* what;
    void (*forget)();
    void (*pause_next)(void (*)());
    bool (*run)();  // runs the set-up when due, and checks what it gives
  } cases[] = {
      {"the allocator's trace settings", at::forget_trace_settings, at::pause_trace_settings_read,
       [] {
         void* p = zarnel_traced_malloc(64);
         zarnel_traced_free(p);
         return p != nullptr;
       }},
      {"the kernel table", zarnel::kernel_table_testing::forget_table, zarnel::kernel_table_testing::pause_build,
       [] { return zarnel::kernel_table()[INT64].hash_rows != nullptr; }},
      {"the processor probe", zarnel::forget_avx2_answer, zarnel::pause_avx2_probe,
       [] { return wexlorn_cpu_supports_avx2() == (__builtin_cpu_supports("avx2") ? 1 : 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_in_set_up.store(false);
    g_set_up_may_finish.store(false);
    c.forget();
    c.pause_next(park_in_set_up);
    std::atomic<bool> ran{false};
    std::thread first_user([&] { ran.store(c.run()); });
    while (!g_in_set_up.load()) std::this_thread::yield();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(c.run() && writes_and_reads() ? 0 : 1);
    g_set_up_may_finish.store(true);
    first_user.join();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(c.run());
    EXPECT_EQ(test::wait_or_kill(child, 30), 0) << "the child hung or failed";
  }
}

}  // namespace
}  // namespace tovik
