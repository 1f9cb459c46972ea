// A check run in a forked child process, for tests of what a process forked
// from a writer's may and may not do with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tovik::test {

// Forks; the child runs `body` and ends at once with _exit (0 when body
// returned true, else 1), so it never returns into the test or runs the
// test binary's exit handlers. The parent waits up to `seconds` and
// returns the child's exit code, or -1 for a child that died otherwise or
// still ran then (it is killed, so a hang fails the test instead of
// holding it).
// Waits up to `seconds` for `child`; one still running then is killed. Its
// exit code, or -1 for a child that was killed or died otherwise.
inline int wait_or_kill(pid_t child, int seconds) {
  int status = 0;
  for (int tick = 0; tick < seconds * 1000; ++tick) {
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

inline int run_in_child(const std::function<bool()>& body, int seconds = 30) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  if (child < 0) return -1;
  return wait_or_kill(child, seconds);
}

// Starts this test binary afresh, running the one (disabled) test `name`,
// with this process's environment plus `extra` ("NAME=value" each) and its
// output sent to /dev/null; the child's pid, or -1. A fresh process has no
// lock another thread held when it was forked, its sanitizer's included: a
// scene that forks or limits memory itself starts from one. It runs no
// watching thread: the caller's wait guards it.
inline pid_t start_test_afresh(const std::string& name, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // A shard assignment inherited from this run could leave it running none.
    if (var.rfind("GTEST_", 0) == 0 || var.rfind("TOVIK_TEST_TIME_LIMIT=", 0) == 0) continue;
    env.push_back(var);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  env.push_back("TOVIK_TEST_TIME_LIMIT=0");
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return child;
}

}  // namespace tovik::test
