// Test support shared by the unit and end-to-end tests: a scratch directory
// that removes itself, and a runner for the real orvex-lark binary with a
// clean, explicit environment.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/src/process.h"

namespace base::testing {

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
// binary's own children (a fake secrets tool script) find /bin/sh.
class Env {
 public:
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
ProcessResult run_orvex(const std::vector<std::string>& args, const Env& env,
                        const std::string& input = "");

std::string read_text(const std::filesystem::path& path);

}  // namespace base::testing
