// Arbitrary bytes as one WebSocket message. Decoding either fails with one of
// the codec's error texts or gives a frame that encodes and decodes back to
// itself, and whose acknowledgement does too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fuzz_check.h"
#include "lark/wire/frame.h"

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool known_error(std::string_view e) {
  return e == "truncated varint" || e == "varint longer than 10 bytes" ||
         e == "truncated fixed64" || e == "truncated fixed32" || e == "unsupported wire type 3" ||
         e == "unsupported wire type 4" || e == "unsupported wire type 6" ||
         e == "unsupported wire type 7" ||
         (starts_with(e, "length ") && e.find(" overruns the ") != std::string_view::npos &&
          e.ends_with("-byte buffer"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The wire-level readers on their own, with the first byte as a wire type.
  if (!in.empty()) {
    const auto rest = lark::skip(in.substr(1), static_cast<std::uint8_t>(in[0]) & 7);
    base::fuzz_check(rest.ok() ? rest->size() < in.size() : known_error(rest.error()));
  }

  const auto frame = lark::Frame::decode(in);
  if (!frame.ok()) {
    base::fuzz_check(known_error(frame.error()));
    return 0;
  }

  const std::string encoded = frame->encode();
  const auto again = lark::Frame::decode(encoded);
  base::fuzz_check(again.ok() && *again == *frame);
  base::fuzz_check(again->encode() == encoded);

  const std::int64_t sum = frame->header_int("sum", 1);
  const auto type = frame->header("type");
  const lark::Frame ack = lark::Frame::ack(*frame, static_cast<std::uint16_t>(sum), sum);
  const auto ack_again = lark::Frame::decode(ack.encode());
  base::fuzz_check(ack_again.ok() && *ack_again == ack);
  base::fuzz_check(ack.headers.size() == frame->headers.size() + 1);
  base::fuzz_check(ack.header("type") == type);
  return 0;
}
