// A time limit for each test of the unit-test binary. GoogleTest has none: a
// test that never returns holds its whole shard until ctest's timeout for the
// shard, and the report then names no test. Linked into the binary, this
// file watches every test from a thread of its own; one that runs longer than
// the limit is named on standard error and the process aborts, so the shard
// fails at once and says where.
//
// The limit is TOVIK_TEST_TIME_LIMIT seconds when that is set (0 turns the
// watch off), else kDefaultLimitSeconds: several times the slowest test under
// the sanitizers, and well under the shard timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr long kDefaultLimitSeconds = 300;

long limit_seconds() {
  const char* text = std::getenv("TOVIK_TEST_TIME_LIMIT");
  if (text == nullptr || *text == '\0') return kDefaultLimitSeconds;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0 ? value : kDefaultLimitSeconds;
}

// What the watching thread and the listener share. Never destroyed: the
// thread outlives every static object, and a condition variable must not go
// while the thread still waits on it.
struct Watch {
  explicit Watch(long seconds) : limit(seconds) {}

  void start(const testing::TestInfo& info) {
    std::unique_lock<std::mutex> lock(mutex);
    name = std::string(info.test_suite_name()) + "." + info.name();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    running = true;
    // Started with the first test, not at load: a process that runs no test
    // (a child re-executed by a test) gets no extra thread.
    if (!started) {
      started = true;
      std::thread([this] { watch(); }).detach();
      // The test begins only once the thread waits: a test that forks while
      // the thread still starts (allocating) could hand its child an
      // allocator lock that no thread there will ever release.
      parked.wait(lock, [this] { return watching; });
    }
    wake.notify_one();
  }

  void end() {
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
  }

  [[noreturn]] void watch() {
    std::unique_lock<std::mutex> lock(mutex);
    watching = true;
    parked.notify_one();
    for (;;) {
      if (!running) {
        wake.wait(lock);
        continue;
      }
      // A new test moves the deadline and wakes the thread; only the test
      // whose deadline passed is reported.
      const auto due = deadline;
      if (wake.wait_until(lock, due) == std::cv_status::timeout && running && deadline == due) {
        std::fprintf(stderr, "\n%s has run for more than %ld s: aborting the test run\n", name.c_str(), limit);
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  const long limit;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable parked;  // the thread has started and waits on `wake`
  std::string name;
  std::chrono::steady_clock::time_point deadline;
  bool running = false;
  bool started = false;
  bool watching = false;
};

class WatchListener : public testing::EmptyTestEventListener {
 public:
  explicit WatchListener(Watch* watch) : watch_(watch) {}
  void OnTestStart(const testing::TestInfo& info) override { watch_->start(info); }
  void OnTestEnd(const testing::TestInfo&) override { watch_->end(); }

 private:
  Watch* watch_;
};

Watch* g_watch = nullptr;

// Registered while the binary loads, before GoogleTest's main runs any test.
[[maybe_unused]] const bool kRegistered = [] {
  const long limit = limit_seconds();
  if (limit > 0) {
    g_watch = new Watch(limit);
    testing::UnitTest::GetInstance()->listeners().Append(new WatchListener(g_watch));
  }
  return true;
}();

}  // namespace
