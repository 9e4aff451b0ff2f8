// The orvex-lark process: read the settings once (the environment, then the
// fleet's env file under it), set up logging, run one verb, turn its outcome
// into an exit status. Nothing ends the process unexplained: an exception
// that escapes a verb, or reaches std::terminate on any thread, is named on
// one line of standard error, with exit status 1.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/exception_text.h"
#include "base/log.h"
#include "cli/verb_table.h"
#include "fleet/settings.h"

extern char** environ;

namespace {

void report_exception(std::exception_ptr failure) noexcept {
  std::fflush(stdout);
  try {
    const std::string line =
        "orvex-lark: stopped by an unexpected exception: " + base::exception_text(failure) + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
    std::fputs("orvex-lark: stopped by an unexpected exception\n", stderr);
  }
  std::fflush(stderr);
}

[[noreturn]] void on_terminate() {
  if (const auto failure = std::current_exception()) {
    report_exception(failure);
  } else {
    std::fflush(stdout);
    std::fputs("orvex-lark: stopped by std::terminate\n", stderr);
  }
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(on_terminate);
  try {
    const auto environment = fleet::Settings::from_environment(environ);
    // The level comes from the environment alone: the env file is read after
    // the logger is up, so that what reading it logs is not lost.
    base::log::install(
        base::log::level_from(environment.get("ORVEX_LARK_LOG"), environment.get("SPDLOG_LEVEL")));
    const auto settings = environment.with_env_file();

    const cli::Args args(argv + 1, argv + argc);
    auto outcome = cli::run(args, settings);
    std::fflush(stdout);
    if (outcome.ok()) return outcome.value();
    fmt::print(stderr, "orvex-lark: {}\n", outcome.error());
    return 1;
  } catch (...) {
    report_exception(std::current_exception());
    return 1;
  }
}
