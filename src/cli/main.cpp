// The orvex-lark process: read the settings once (the environment, then the
// fleet's env file under it), set up logging, run one verb, turn its outcome
// into an exit status.
#include <fmt/format.h>

#include <cstdio>

#include "base/log.h"
#include "cli/verb_table.h"
#include "fleet/settings.h"

extern char** environ;

int main(int argc, char** argv) {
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
}
