// lark-standin: a local stand-in of the Lark / Feishu open platform for
// end-to-end tests, demos and developing against without a real app.
#include <google/protobuf/stubs/common.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "base/log.h"
#include "standin/src/certs.h"
#include "standin/src/net.h"
#include "standin/src/options.h"
#include "standin/src/platform.h"

namespace {

int run(const standin::Options& options) {
  auto certs = standin::ensure_certificates(options.cert_dir);
  if (!certs) {
    fmt::print(stderr, "lark-standin: {}\n", certs.error());
    return 1;
  }
  auto tls = standin::load_tls(*certs);
  if (!tls) {
    fmt::print(stderr, "lark-standin: {}\n", tls.error());
    return 1;
  }

  // The model outlives the event loop: connections still open when the loop
  // is torn down report their end to it.
  standin::Platform platform(options.settings, options.apps);
  boost::asio::io_context io;
  auto stop = [&io] { io.stop(); };
  const auto https_port = standin::start_https(io, platform, *tls, options.port);
  if (!https_port) {
    fmt::print(stderr, "lark-standin: {}\n", https_port.error());
    return 1;
  }
  const auto control_port = standin::start_control(io, platform, options.control_port, stop);
  if (!control_port) {
    fmt::print(stderr, "lark-standin: {}\n", control_port.error());
    return 1;
  }
  standin::start_redelivery(io, platform);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  platform.https_port = *https_port;
  platform.info = {{"https_port", *https_port},
                   {"control_port", *control_port},
                   {"base_url", fmt::format("https://127.0.0.1:{}", *https_port)},
                   {"control_url", fmt::format("http://127.0.0.1:{}", *control_port)},
                   {"ca_file", certs->ca_file.string()},
                   {"cert_dir", certs->dir.string()},
                   {"tls", options.settings.tls},
                   {"pid", ::getpid()}};
  const auto line = standin::dump(platform.info) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  io.run();
  // Already stopping: a second request to stop (a signal arriving while the
  // loop is torn down) must not turn a clean exit into a killed process.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = standin::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    fmt::print(stderr, "lark-standin: {}\n{}", options.error(), standin::kUsage);
    return 2;
  }
  if (options->help) {
    fmt::print("{}", standin::kUsage);
    return 0;
  }
  base::log::install(options->verbose ? base::log::Level::info : base::log::Level::warn);
  const int status = run(*options);
  google::protobuf::ShutdownProtobufLibrary();
  return status;
}
