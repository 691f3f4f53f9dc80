// The tests' process runner on POSIX: posix_spawn, two pipes and poll.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/terminal_process.h"

// Starts a child with posix_spawn, collects its stdout and stderr until both close, and then reaps
// it. RunProcess gives the child a pipe for stdout and RunOnTerminal a pseudo-terminal; stderr is
// a pipe in both. Each hands its descriptors to Spawn, which closes the child's ends and leaves
// ours to ReadToEnd. ReadToEnd closes what it reads and waits for the child, so a pid can go
// through it just once.
extern char** environ;

namespace varnholt::test {
namespace {

// Ours, with the given variables set or replaced.
std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    bool replaced = false;
    // The "=" belongs to the prefix: a change to TERM drops "TERM=xterm" but keeps "TERMINFO=/x".
    for (const auto& [name, value] : changes) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [name, value] : changes) environment.push_back(name + "=" + value);
  return environment;
}

// The pointers borrow the strings' own buffers, so the vector must stay alive and unchanged while
// they are in use. The null at the end is how posix_spawn finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Takes over all four descriptors and closes them on failure too. args and environment come by
// value because Pointers needs writable strings that last through the call.
ProcessResult Spawn(std::vector<std::string> args, std::vector<std::string> environment, int outFd, int outPeer,
                    int errPipe[2], const OutputWatch& watch, std::chrono::milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor made by dup2 is not close-on-exec, so the child keeps these two copies while the
  // O_CLOEXEC originals vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, outPeer, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  const std::vector<char*> argv = Pointers(args);
  const std::vector<char*> envp = Pointers(environment);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the child's ends must go before reading starts: while we held a write end
  // ourselves, the reads would never come to an end.
  close(outPeer);
  close(errPipe[1]);
  if (rc != 0) {
    close(outFd);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + args.front());
  }
  return ReadToEnd(pid, outFd, errPipe[0], watch, limit);
}

}  // namespace

// A child that outlives limit is killed (SIGKILL: it may block the others).
ProcessResult ReadToEnd(pid_t pid, int out, int err, const OutputWatch& watch, std::chrono::milliseconds limit) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    // Without a limit, or once the child has been killed, poll waits as long as it takes.
    int wait = -1;
    if (limit != NO_TIME_LIMIT && !result.killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // The loop goes on after the kill, so output still in the pipes is kept.
        kill(pid, SIGKILL);
        result.killed = true;
      } else {
        wait = static_cast<int>(left.count());
      }
    }
    // A timeout or an interrupted call returns to the top, where the time left is worked out
    // afresh.
    if (poll(fds, 2, wait) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // Zero is the end of a pipe; a terminal whose other side has closed gives an error instead,
      // and both count as the end.
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the slot can stay and index 0 still means stdout.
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
  // An exit with 42 gives 42; a death by SIGKILL (9) gives 128 + 9 = 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessOptions& options) {
  int outPipe[2], errPipe[2];
  // Close-on-exec is set as the pipe is made, leaving no moment in which a child started by
  // another thread could inherit these ends.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return Spawn(args, EnvironmentWith(options.environment), outPipe[0], outPipe[1], errPipe, options.watch,
               options.limit);
}

ProcessResult RunOnTerminal(const std::vector<std::string>& args, const std::string& term, unsigned short columns,
                            unsigned short rows) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("pseudo-terminal");
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("pseudo-terminal");
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  // Size and mode are set before the child starts, so it finds them in place at its first look.
  ioctl(slave, TIOCSWINSZ, &size);
  // Bytes as written: no "\n" turned into "\r\n".
  termios mode{};
  tcgetattr(slave, &mode);
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The terminal's side ends (EIO) once every holder of it has closed it.
  return Spawn(args, EnvironmentWith({{"TERM", term}}), master, slave, errPipe, {}, NO_TIME_LIMIT);
}

std::filesystem::path CurrentProgram() { return std::filesystem::read_symlink("/proc/self/exe"); }

std::vector<std::string> CommandLineArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // Each argument ends in a NUL, so empty ones survive: "prog", NUL, NUL, "x", NUL gives "prog",
  // "" and "x", with no extra entry after the last NUL.
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

std::pair<std::string, std::string> StateFolderVariable(const std::filesystem::path& folder) {
  return {"XDG_STATE_HOME", folder.string()};
}

std::filesystem::path HistoryFileUnder(const std::filesystem::path& folder) {
  return folder / "varnholt-updater" / "history.jsonl";
}

}  // namespace varnholt::test
