/*
 * Runs a child process to its end, feeding its standard input and capturing both output streams.
 * Three pipes are opened and attached to the child's descriptors 0, 1 and 2; a poll loop then
 * moves the data, and only afterwards is the child reaped and its status decoded. A failure before
 * or at the spawn returns a result whose `started` is still false.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace base {
namespace {

// Owns both ends of a pipe; -1 marks an end that is closed or was never opened, so closing twice
// is harmless. Close-on-exec keeps the original descriptors out of the child, which gets only the
// duplicates.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// The pointers lead into `items`, which must outlive the result and stay unchanged; the null ends
// the list as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items)
    out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// Feeds `input` to the child and collects both output pipes until they close.
void exchange(Pipe& in, Pipe& out, Pipe& err, std::string_view input, ProcessResult& result) {
  // The parent drops its copies of the child's ends: while it held a write end, the output pipes
  // would never report end of file.
  Pipe::close_fd(in.read);
  Pipe::close_fd(out.write);
  Pipe::close_fd(err.write);
  if (input.empty()) Pipe::close_fd(in.write);
  // A blocking write of a large input could stall while the child waits for its output to be read,
  // leaving both stuck.
  if (in.write >= 0) ::fcntl(in.write, F_SETFL, O_NONBLOCK);

  char buffer[16384];
  while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
    // Entries whose descriptor is negative are skipped by poll, so closed pipes can keep their
    // place in the array.
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        Pipe::close_fd(i == 0 ? out.read : err.read);
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in.write, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // Closing is what gives the child end of input; a full pipe or an interrupted call just
      // waits for the next round.
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) Pipe::close_fd(in.write);
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) return result;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  // A child must not inherit a parent's ignored SIGPIPE or blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  sigaddset(&all_default, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  auto arg_ptrs = c_strings(args);
  std::vector<std::string> env_items = options.env.value_or(std::vector<std::string>{});
  auto env_ptrs = c_strings(env_items);

  pid_t pid = -1;
  // The error comes back as the return value, not through errno.
  const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(),
                               options.env ? env_ptrs.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return result;

  result.started = true;
  // The write end of stdin may see EPIPE when the child exits early.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  exchange(in, out, err, options.input, result);
  ::sigaction(SIGPIPE, &previous, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.code = WTERMSIG(status);
  }
  return result;
}

}  // namespace base
