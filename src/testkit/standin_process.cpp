#include "testkit/standin_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/text.h"

#ifndef LARK_STANDIN_BINARY
#error "LARK_STANDIN_BINARY must name the lark-standin binary"
#endif

extern char** environ;

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// mkdtemp replaces the six X's in place, so the pattern has to be a writable string and holds the
// real directory name afterwards. An unset or empty TMPDIR falls back to /tmp.
base::Result<std::filesystem::path> make_scratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lark-standin-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::fail(fmt::format("mkdtemp: {}", base::os_error_text(errno)));
  return std::filesystem::path(pattern);
}

// Reads from `fd` until a line feed, the end, or the deadline.
std::string read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd wanted{fd, POLLIN, 0};
    // The wait is at least 1 ms. The clock may pass the deadline after the loop's check, and a
    // negative timeout would make poll wait forever.
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::max<long long>(left, 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file and errors end the loop just as a line feed does, so the caller gets whatever
    // was gathered, possibly nothing.
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. send may take only part of the data, so the loop goes on
    // with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<StandinProcess> StandinProcess::start(StandinOptions options) {
  StandinProcess process;
  auto scratch = make_scratch();
  if (!scratch) return base::fail(scratch.error());
  // From here on the destructor cleans up: each failing return below removes the directory, and
  // stops the child if one was started.
  process.scratch_ = *scratch;
  process.cert_dir_ = options.cert_dir.empty() ? *scratch / "certs" : options.cert_dir;

  std::vector<std::string> args = {LARK_STANDIN_BINARY, "--cert-dir", process.cert_dir_.string()};
  if (options.reconnect_nonce)
    args.insert(args.end(), {"--reconnect-nonce", std::to_string(*options.reconnect_nonce)});
  if (options.reconnect_interval)
    args.insert(args.end(), {"--reconnect-interval", std::to_string(*options.reconnect_interval)});
  // The caller's arguments go last, and args must be complete before argv is built, because argv
  // points into its strings.
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
  // its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return base::fail(fmt::format("pipe: {}", base::os_error_text(errno)));
  const auto err_path = (*scratch / "stderr.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int spawned =
      ::posix_spawn(&process.pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  // The write end is closed next. While this process held it open, a child that died early would
  // not give end of file, and read_line would wait out its full deadline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    // posix_spawn returns the error number instead of setting errno. The pid is unspecified after
    // a failure, so it is reset before the destructor's stop() can signal it.
    process.pid_ = -1;
    return base::fail(fmt::format("starting {}: {}", args[0], base::os_error_text(spawned)));
  }

  // Generous: the sanitizer build on a busy machine starts slowly.
  const std::string line = read_line(out[0], Clock::now() + std::chrono::seconds(30));
  ::close(out[0]);
  // With exceptions turned off, bad input gives a discarded value, so an empty line from a timeout
  // or an early exit ends in the same error as malformed JSON.
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("https_port") ||
      !parsed.contains("control_port") || !parsed.contains("ca_file"))
    return base::fail(fmt::format("lark-standin did not start: start line {}, stderr: {}",
                                  base::quoted_form(line), process.stderr_text()));
  process.start_line_ = parsed;
  process.https_port_ = parsed["https_port"].get<std::uint16_t>();
  process.control_port_ = parsed["control_port"].get<std::uint16_t>();
  process.ca_file_ = parsed["ca_file"].get<std::string>();
  process.base_url_ = parsed["base_url"].get<std::string>();
  return process;
}

// The default member values (pid -1, empty scratch path) make the release() inside the assignment
// do nothing here.
StandinProcess::StandinProcess(StandinProcess&& other) noexcept {
  *this = std::move(other);
}

StandinProcess& StandinProcess::operator=(StandinProcess&& other) noexcept {
  if (this == &other) return *this;
  release();
  // Exchanging rather than moving leaves known values in the source, so its destructor neither
  // signals the child nor deletes the directory that now belong to this object.
  pid_ = std::exchange(other.pid_, -1);
  scratch_ = std::exchange(other.scratch_, {});
  cert_dir_ = std::move(other.cert_dir_);
  ca_file_ = std::move(other.ca_file_);
  base_url_ = std::move(other.base_url_);
  https_port_ = other.https_port_;
  control_port_ = other.control_port_;
  start_line_ = std::move(other.start_line_);
  return *this;
}

StandinProcess::~StandinProcess() {
  release();
}

void StandinProcess::release() {
  stop();
  if (!scratch_.empty()) {
    // The error_code overload reports failure without throwing, which matters because this runs in
    // the destructor and in a noexcept move.
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    scratch_.clear();
  }
}

int StandinProcess::stop() {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which lets the loop check its deadline between
    // 5 ms sleeps.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    // SIGKILL cannot be caught, so the blocking wait that follows ends. A child killed here gives
    // 128 + 9 = 137.
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child has been reaped and its pid may be reused, so it is forgotten; a second stop()
  // returns -1 without signalling anything.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string StandinProcess::stderr_text() const {
  if (scratch_.empty()) return {};
  return base::read_file(scratch_ / "stderr.txt").value_or("");
}

ControlReply StandinProcess::control(std::string_view method, std::string_view path,
                                     const nlohmann::json& body) const {
  ControlReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply.body = fmt::format("socket: {}", base::os_error_text(errno));
    return reply;
  }
  // Long enough for the longest wait the control port allows.
  timeval patience{660, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(control_port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reply.body = fmt::format("connecting to the control port: {}", base::os_error_text(errno));
    ::close(fd);
    return reply;
  }

  // A null body is sent as zero bytes, while an empty object is still sent as the two bytes {}.
  const std::string payload = body.is_null() ? "" : body.dump();
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n", method,
      path, control_port_, payload.size());
  if (!payload.empty()) request += "Content-Type: application/json\r\n";
  request += "\r\n" + payload;

  std::string answer;
  if (send_all(fd, request)) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // The request asks for Connection: close, so the end of the stream marks the end of the
      // body. A timeout or error also lands here, and the check of the head below decides whether
      // the bytes count as an answer.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);

  // "HTTP/1.1 200 OK\r\n…\r\n\r\nbody"; the server closes after the body.
  const auto head_end = answer.find("\r\n\r\n");
  // "HTTP/1.1 " takes 9 characters and the status 3 more, so an answer of at least 12 has room for
  // the digits read from offset 9.
  if (answer.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos || answer.size() < 12) {
    reply.body = fmt::format("no HTTP answer from the control port ({} bytes)", answer.size());
    return reply;
  }
  reply.status = std::atoi(answer.c_str() + 9);
  reply.body = answer.substr(head_end + 4);
  reply.json = nlohmann::json::parse(reply.body, nullptr, false);
  // A discarded value becomes plain null, as ControlReply promises for a body that is not JSON.
  if (reply.json.is_discarded()) reply.json = nullptr;
  return reply;
}

}  // namespace testkit
