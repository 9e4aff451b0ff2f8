// Starting the stand-in's listeners on an event loop. Everything runs on
// the one thread that runs the loop, so the model needs no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "standin/src/certs.h"
#include "standin/src/platform.h"

namespace boost::asio {
class io_context;
}

namespace standin {

// The server certificates of every mode, loaded once.
class TlsSetup;
base::Result<std::shared_ptr<TlsSetup>> load_tls(const CertFiles& files);

// Each returns the port it listens on, on 127.0.0.1 only.
base::Result<std::uint16_t> start_https(boost::asio::io_context& io, Platform& platform,
                                        std::shared_ptr<TlsSetup> tls, std::uint16_t port);
base::Result<std::uint16_t> start_control(boost::asio::io_context& io, Platform& platform,
                                          std::uint16_t port, std::function<void()> shutdown);

// Re-sends unacknowledged events when they fall due.
void start_redelivery(boost::asio::io_context& io, Platform& platform);

}  // namespace standin
