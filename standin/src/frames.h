// Frames of the long connection, encoded and decoded with the Protocol
// Buffers runtime from frame.proto (never with the product's own codec, so
// that each checks the other).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/src/json.h"

namespace standin {

struct Frame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 control, 1 data
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  // The value of the first header with exactly this key.
  std::optional<std::string_view> header(std::string_view key) const;
};

std::string encode_frame(const Frame& frame);

// Nothing when the bytes are not a frame.
std::optional<Frame> decode_frame(std::string_view bytes);

// The frame as the control interface shows it: every field, headers as
// [key, value] pairs in order, "type" (the first "type" header, or null), the
// payload as text when it is UTF-8 (else as "payload_hex"), and as
// "payload_json" when it parses as JSON.
Json frame_json(const Frame& frame);

// `payload` cut into `parts` consecutive pieces of nearly equal size (the
// first ones one byte longer); pieces are empty when there are more parts
// than bytes. `parts` must be at least 1.
std::vector<std::string> split_payload(std::string_view payload, std::size_t parts);

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace standin
