/*
 * Creates scratch directories for tests and starts the binary whose path the build supplies as a
 * macro. run_orvex() puts that path ahead of the caller's arguments, flattens the Env into
 * NAME=value strings and passes both to run_process() with the input.
 */
#include "base/src/testing.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/src/files.h"

#ifndef ORVEX_LARK_BINARY
#error "ORVEX_LARK_BINARY must name the binary under test"
#endif

namespace base::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() replaces the X's in place, so the pattern must be
  // writable and afterwards holds the real name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored; an exception leaving a destructor would end
  // the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  const auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out << content;
  return target;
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

ProcessResult run_orvex(const std::vector<std::string>& args, const Env& env,
                        const std::string& input) {
  std::vector<std::string> argv{orvex_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env = env.entries();
  options.input = input;
  return run_process(argv, options);
}

std::string read_text(const std::filesystem::path& path) {
  // The marker makes a comparison fail with readable text instead of throwing on an empty
  // optional.
  return read_file(path).value_or("<unreadable>");
}

}  // namespace base::testing
