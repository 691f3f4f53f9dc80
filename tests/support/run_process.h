// Runs a program to its end for tests, capturing its output and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace varnholt::test {

struct ProcessResult {
  int exitCode = -1;    // the status, or 128 + signal when a signal ended it
  std::string out;
  std::string err;
  bool killed = false;  // it outlived its time limit and was killed
};

// No limit: the process runs until it ends.
inline constexpr std::chrono::milliseconds NO_TIME_LIMIT{0};

// Reads out and err until both end (closing them), then reaps the child.
// A child that outlives limit is killed (SIGKILL: it may block the others),
// so that a test of a hang fails instead of hanging.
inline ProcessResult ReadToEnd(pid_t pid, int out, int err,
                               const std::function<void(const std::string&, pid_t)>& watch = {},
                               std::chrono::milliseconds limit = NO_TIME_LIMIT) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    int wait = -1;
    if (limit != NO_TIME_LIMIT && !result.killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        result.killed = true;
      } else {
        wait = static_cast<int>(left.count());
      }
    }
    if (poll(fds, 2, wait) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      if (i == 0 && watch) watch(result.out, pid);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// watch is called with the output so far each time stdout grows; it may send
// the child a signal (pid given), e.g. to interrupt it at a chosen moment.
inline ProcessResult RunProcess(const std::vector<std::string>& args,
                                const std::function<void(const std::string&, pid_t)>& watch = {},
                                std::chrono::milliseconds limit = NO_TIME_LIMIT) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + args.front());
  }

  return ReadToEnd(pid, outPipe[0], errPipe[0], watch, limit);
}

// Runs a program with stdout on a terminal of the given size (a pseudo-
// terminal the test reads) and stderr on a pipe; `term` is its TERM.
inline ProcessResult RunOnTerminal(const std::vector<std::string>& args, const std::string& term,
                                   unsigned short columns, unsigned short rows) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("pseudo-terminal");
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("pseudo-terminal");
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  ioctl(slave, TIOCSWINSZ, &size);
  // Bytes as written: no "\n" turned into "\r\n".
  termios mode{};
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> environment{"TERM=" + term};
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("TERM=", 0) != 0) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, slave, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  close(errPipe[1]);
  if (rc != 0) {
    close(master);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + args.front());
  }

  // The terminal's side ends (EIO) once every holder of it has closed it.
  return ReadToEnd(pid, master, errPipe[0]);
}

}  // namespace varnholt::test
