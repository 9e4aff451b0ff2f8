// The frames of the Lark/Feishu long connection: one frame per binary
// WebSocket message, in the Protocol Buffers wire format. The codec is written
// by hand for the nine fields we know, so the product carries no protobuf
// runtime and every malformed input ends in one of a few fixed error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lark {

struct Header {
  std::string key;  // compared byte for byte, case-sensitive
  std::string value;
  bool operator==(const Header&) const = default;
};

struct Frame {
  std::uint64_t seq_id = 0;  // set by the server; echoed in acknowledgements
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 = control (ping, pong), 1 = data (events)
  std::vector<Header> headers{};
  std::string payload_encoding{};
  std::string payload_type{};
  std::string payload{};  // raw bytes: for events, JSON, possibly one part of several
  std::string log_id_new{};

  static constexpr std::int32_t kControl = 0;
  static constexpr std::int32_t kData = 1;

  // Decodes one whole binary WebSocket message. Absent fields keep their
  // defaults; unknown fields are skipped; invalid UTF-8 in text fields is
  // replaced by U+FFFD.
  static base::Result<Frame> decode(std::string_view bytes);

  std::string encode() const;

  // The value of the first header whose key is `name`; later duplicates are
  // never seen.
  std::optional<std::string_view> header(std::string_view name) const;

  // The first header named `name` read as a signed decimal, or `fallback`
  // when there is none or it does not parse.
  std::int64_t header_int(std::string_view name, std::int64_t fallback) const;

  // The client's keep-alive frame.
  static Frame ping(std::int32_t service);

  // The acknowledgement of `received`: the same frame with a "biz_rt" header
  // appended and the payload replaced by {"code":<code>}.
  static Frame ack(const Frame& received, std::uint16_t code, std::int64_t biz_rt);
  // The same with an answer the platform awaits in it (a callback's):
  // {"code":200,"data":"<base64 of answer>"}.
  static Frame ack_with(const Frame& received, std::int64_t biz_rt, std::string_view answer);

  bool operator==(const Frame&) const = default;
};

// Wire-level pieces. Each reads from the front of `in` and returns what it
// read together with the unread rest of `in`.
template <class T>
struct Read {
  T value;
  std::string_view rest;
};

base::Result<Read<std::uint64_t>> read_varint(std::string_view in);

// A length-delimited field as text; invalid UTF-8 becomes U+FFFD.
base::Result<Read<std::string>> read_string(std::string_view in);

// Passes over one field value of the given wire type; returns the rest.
base::Result<std::string_view> skip(std::string_view in, std::uint32_t wire_type);

// Appends one length-delimited field. `field` must be below 16 so that its
// key fits one byte.
void put_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes);

}  // namespace lark
