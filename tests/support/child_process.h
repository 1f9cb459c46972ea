// A check run in a forked child process, for tests of what a process forked
// from a writer's may and may not do with it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace tovik::test
