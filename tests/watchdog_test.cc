// The unit-test binary's time limit (tests/support/test_watchdog.cc): a test
// that runs past TOVIK_TEST_TIME_LIMIT seconds aborts the run, naming itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Run only as the child below: it outlives a 1 s limit by far, and
// passes when nothing stops it.
TEST(TestWatchdog, DISABLED_SleepsThreeSeconds) { std::this_thread::sleep_for(std::chrono::seconds(3)); }

TEST(TestWatchdog, AbortsATestPastItsLimitNamingIt) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // A shard assignment inherited from this run could leave the child
    // running no test.
    if (var.rfind("GTEST_", 0) == 0 || var.rfind("TOVIK_TEST_TIME_LIMIT=", 0) == 0) continue;
    env.push_back(var);
  }
  env.push_back("TOVIK_TEST_TIME_LIMIT=1");
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=TestWatchdog.DISABLED_SleepsThreeSeconds";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(fds[1], 2) < 0 || dup2(null, 1) < 0) _exit(126);
    close(fds[0]);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  ASSERT_GT(pid, 0);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    err.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "child status " << status << ", stderr:\n" << err;
  EXPECT_NE(err.find("\nTestWatchdog.DISABLED_SleepsThreeSeconds has run for more than 1 s: aborting the test run\n"),
            std::string::npos)
      << err;
  // Not before the limit: it counts whole seconds.
  EXPECT_GE(seconds, 1.0);
}

}  // namespace
