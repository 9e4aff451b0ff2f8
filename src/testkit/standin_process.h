// Runs lark-standin for a test and talks to its control port.
//
//   auto standin = testkit::StandinProcess::start();
//   ASSERT_TRUE(standin.ok()) << standin.error();
//   standin->control("POST", "/apps", {{"app_id", "cli_9f1e000000000001"}, {"app_secret",
//   "s3cret"}});
//   // point the product at standin->base_url(), trusting standin->ca_file()
//   auto seen = standin->control("GET", "/wait?acks=1&timeout_ms=10000");
//   EXPECT_EQ(seen.status, 200) << seen.body;
//
// The process runs until the object is destroyed (or stop() is called). Its
// control client is a small blocking HTTP/1.1 client on POSIX sockets, one
// connection per call, so tests need no networking library of their own.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace testkit {

struct ControlReply {
  int status = 0;       // the HTTP status; 0 when no answer came (see body)
  std::string body;     // the answer's body, or what went wrong
  nlohmann::json json;  // the body parsed; null when it is not JSON
  bool ok() const { return status >= 200 && status < 300; }
};

struct StandinOptions {
  // More command-line arguments, e.g. {"--tls", "expired", "--app", "cli_9f1e000000000001:s3cret"}.
  // They come after the ones below, so a flag given here wins.
  std::vector<std::string> args;
  // Where the certificates go; empty: a fresh directory removed with the process.
  std::filesystem::path cert_dir;
  // ReconnectNonce and ReconnectInterval (seconds) the stand-in announces to
  // clients; nothing: its own defaults (30 and 120, the official client's).
  // Small by default so that a test that drops a connection does not wait
  // for the client's reconnect.
  std::optional<std::int64_t> reconnect_nonce = 0;
  std::optional<std::int64_t> reconnect_interval = 1;
};

class StandinProcess {
 public:
  // Starts the binary built with this tree and waits (up to 30 s) for its
  // start line. The error says why it did not start, with its stderr.
  static base::Result<StandinProcess> start(StandinOptions options = {});

  StandinProcess(StandinProcess&& other) noexcept;
  StandinProcess& operator=(StandinProcess&& other) noexcept;
  ~StandinProcess();

  const std::string& base_url() const { return base_url_; }  // https://127.0.0.1:<port>
  std::uint16_t https_port() const { return https_port_; }
  std::uint16_t control_port() const { return control_port_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& cert_dir() const { return cert_dir_; }
  const nlohmann::json& start_line() const { return start_line_; }

  // One request to the control port; `body` is sent as JSON unless null.
  ControlReply control(std::string_view method, std::string_view path,
                       const nlohmann::json& body = nullptr) const;

  // Sends SIGTERM and waits for the end (SIGKILL after 10 s). Returns the
  // exit status, or 128 + the signal that ended it; -1 when not running.
  int stop();

  // What the process wrote to standard error so far.
  std::string stderr_text() const;

 private:
  StandinProcess() = default;
  void release();

  pid_t pid_ = -1;
  std::filesystem::path scratch_;  // stderr capture, and certificates unless given
  std::filesystem::path cert_dir_;
  std::filesystem::path ca_file_;
  std::string base_url_;
  std::uint16_t https_port_ = 0;
  std::uint16_t control_port_ = 0;
  nlohmann::json start_line_;
};

}  // namespace testkit
