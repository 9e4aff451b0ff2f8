/*
 * Gives tests a temporary directory, a controlled environment and two ways to run the binary under
 * test. run_orvex() hands the command to base::run_process and returns its result, while
 * start_orvex() returns a Background that owns a running child. Background keeps the exit code
 * once wait() has reaped the child; signal() and the destructor look at it first, so a pid that
 * may have been reused is not signalled.
 */
#include "testkit/testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.h"

#ifndef ORVEX_LARK_BINARY
#error "ORVEX_LARK_BINARY must name the binary under test"
#endif

namespace testkit {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  // The path must be relative: joining an absolute one would drop path_ and write outside the
  // directory.
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out << content;
  return target;
}

Env::Env() {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // Only variables that are set get copied, so an unset one stays absent instead of becoming
    // empty.
    if (const char* value = std::getenv(name)) vars_[name] = value;
  }
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : vars_)
    out.push_back(name + "=" + value);
  return out;
}

std::string orvex_binary() {
  return ORVEX_LARK_BINARY;
}

base::ProcessResult run_orvex(const std::vector<std::string>& args, const Env& env,
                              const std::string& input) {
  std::vector<std::string> argv{orvex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.env = env.entries();
  options.input = input;
  return base::run_process(argv, options);
}

std::string read_text(const std::filesystem::path& path) {
  return base::read_file(path).value_or("<unreadable>");
}

namespace {

int decode_status(int status) {
  // waitpid is called without WUNTRACED, so a status that is not an exit means a signal: SIGKILL
  // gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Background::Background(const std::vector<std::string>& argv, const Env& env,
                       const std::filesystem::path& dir)
    : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
  // The directory must exist before the spawn, because the child's output files are opened in it
  // and a failed open makes the start fail.
  std::filesystem::create_directories(dir);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn takes pointers to writable strings, so these copies have to live until it returns.
  // It does not search PATH, so the first argument must be a usable path.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args)
    arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> entries = env.entries();
  std::vector<char*> env_ptrs;
  for (auto& e : entries)
    env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  if (::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) !=
      0) {
    // A pid of -1 marks the failed start: started() is false, wait() returns nothing, and signal()
    // and the destructor do nothing.
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
  // Waiting after the kill reaps the child, so no zombie is left behind.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
  if (exit_ || pid_ <= 0) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The status is checked before the deadline, so even a zero timeout notices a child that has
  // already ended.
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = decode_status(status);
      return exit_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void Background::signal(int signal) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

std::unique_ptr<Background> start_orvex(const std::vector<std::string>& args, const Env& env,
                                        const std::filesystem::path& dir) {
  std::vector<std::string> argv{orvex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Background>(argv, env, dir);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested again after each sleep and before the deadline, so one that comes true
  // during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testkit
