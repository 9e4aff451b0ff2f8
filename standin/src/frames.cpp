#include "standin/src/frames.h"

#include "base/text.h"
#include "standin/src/frame.pb.h"

namespace standin {

std::optional<std::string_view> Frame::header(std::string_view key) const {
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return std::nullopt;
}

std::string encode_frame(const Frame& frame) {
  wire::Frame out;
  out.set_seq_id(frame.seq_id);
  out.set_log_id(frame.log_id);
  out.set_service(frame.service);
  out.set_method(frame.method);
  for (const auto& [key, value] : frame.headers) {
    auto* header = out.add_headers();
    header->set_key(key);
    header->set_value(value);
  }
  if (!frame.payload_encoding.empty()) out.set_payload_encoding(frame.payload_encoding);
  if (!frame.payload_type.empty()) out.set_payload_type(frame.payload_type);
  if (!frame.payload.empty()) out.set_payload(frame.payload);
  if (!frame.log_id_new.empty()) out.set_log_id_new(frame.log_id_new);
  return out.SerializeAsString();
}

std::optional<Frame> decode_frame(std::string_view bytes) {
  wire::Frame in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  Frame frame;
  frame.seq_id = in.seq_id();
  frame.log_id = in.log_id();
  frame.service = in.service();
  frame.method = in.method();
  for (const auto& header : in.headers())
    frame.headers.emplace_back(header.key(), header.value());
  frame.payload_encoding = in.payload_encoding();
  frame.payload_type = in.payload_type();
  frame.payload = in.payload();
  frame.log_id_new = in.log_id_new();
  return frame;
}

Json frame_json(const Frame& frame) {
  Json out = Json::object();
  out["seq_id"] = frame.seq_id;
  out["log_id"] = frame.log_id;
  out["service"] = frame.service;
  out["method"] = frame.method;
  out["headers"] = Json::array();
  for (const auto& [key, value] : frame.headers)
    out["headers"].push_back({key, value});
  const auto type = frame.header("type");
  out["type"] = type ? Json(*type) : Json();
  out["payload_encoding"] = frame.payload_encoding;
  out["payload_type"] = frame.payload_type;
  out["log_id_new"] = frame.log_id_new;
  if (base::valid_utf8(frame.payload)) {
    out["payload"] = frame.payload;
  } else {
    out["payload_hex"] = to_hex(frame.payload);
  }
  if (auto parsed = parse_json(frame.payload)) out["payload_json"] = std::move(*parsed);
  return out;
}

std::vector<std::string> split_payload(std::string_view payload, std::size_t parts) {
  std::vector<std::string> out;
  const std::size_t base_size = payload.size() / parts, longer = payload.size() % parts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < parts; ++i) {
    const std::size_t size = base_size + (i < longer ? 1 : 0);
    out.emplace_back(payload.substr(at, size));
    at += size;
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace standin
