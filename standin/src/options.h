// The command line of lark-standin.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "standin/src/platform.h"
#include "standin/src/settings.h"

namespace standin {

struct Options {
  std::uint16_t port = 0;          // HTTPS and WSS; 0: chosen by the system
  std::uint16_t control_port = 0;  // plain HTTP; 0: chosen by the system
  std::filesystem::path cert_dir;
  Settings settings;
  AppList apps;
  bool verbose = false;
  bool help = false;
};

extern const char* const kUsage;

base::Result<Options> parse_options(const std::vector<std::string>& args);

}  // namespace standin
