// Test support shared by the unit and end-to-end tests: a scratch directory
// that removes itself, and a runner for the real orvex-lark binary with a
// clean, explicit environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <memory>

#include "base/process.h"

namespace testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rest) const { return path_ / rest; }

  // Writes a file below the directory, creating its parents.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Environment for a child: only what is listed, plus PATH so that the
// binary's own children (a fake secrets tool script) find /bin/sh, and the
// sanitizers' options of this process, so that a sanitized child reports
// where the test run collects reports.
class Env {
 public:
  Env();
  Env& set(const std::string& name, const std::string& value) {
    vars_[name] = value;
    return *this;
  }
  Env& unset(const std::string& name) {
    vars_.erase(name);
    return *this;
  }
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string> vars_{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
};

// The path of the orvex-lark binary under test.
std::string orvex_binary();

// Runs the orvex-lark binary under test with `args` and `env`.
base::ProcessResult run_orvex(const std::vector<std::string>& args, const Env& env,
                              const std::string& input = "");

std::string read_text(const std::filesystem::path& path);

// A child running in the background (a `listen`), its standard output and
// error going to files in a directory of the caller's. Killed, if still
// running, when destroyed.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const Env& env,
             const std::filesystem::path& dir);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code (128 + signal when a signal ended it) once the child has
  // ended, waiting at most `timeout`; nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int signal) const;

  std::string out() const { return read_text(out_); }
  std::string err() const { return read_text(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Starts the binary under test in the background.
std::unique_ptr<Background> start_orvex(const std::vector<std::string>& args, const Env& env,
                                        const std::filesystem::path& dir);

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns
// whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testkit
