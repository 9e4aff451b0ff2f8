// The orvex-lark process: set up logging, fill the environment from the
// fleet's env file, run one verb, turn its outcome into an exit status.
#include <fmt/format.h>

#include <cstdio>

#include "base/src/log.h"
#include "config/src/secrets.h"
#include "modules/lark/src/main/run.h"

int main(int argc, char** argv) {
  const auto level = base::log::level_from_env();
  base::log::install(level);
  // Changes the environment, so it runs while this is the only thread.
  config::apply_to_process_env();

  const front::Args args(argv + 1, argv + argc);
  auto outcome = front::run(args);
  std::fflush(stdout);
  if (outcome.ok()) return outcome.value();
  fmt::print(stderr, "orvex-lark: {}\n", outcome.error());
  return 1;
}
