/*
 * Turns frames into Protocol Buffers wire bytes and back, and builds ping and acknowledgement
 * frames. Decoding loops over key varints: the key gives field number and wire type, the value is
 * read from the front of the input, and the unread remainder becomes the next input, so no
 * separate position is kept. The first error ends the whole decode, even one inside an embedded
 * header. Encoding makes two passes, one adding up the exact size and one writing through a raw
 * pointer, so both must cover the same fields under the same conditions.
 */
#include "lark/wire/frame.h"

#include "lark/wire/card.h"

#include <fmt/format.h>

#include <bit>
#include <cassert>
#include <cstring>

#include "base/text.h"

namespace lark {
namespace {

// Wire types, the low three bits of a key. Types 3, 4, 6 and 7 have no constant here and end as an
// error in skip().
constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

// Nine groups of 7 cover bits 0 to 62 of a 64-bit value; the tenth byte is needed for bit 63
// alone.
constexpr std::size_t kMaxVarintBytes = 10;

// Bytes a varint of `v` takes: one per started group of 7 bits.
std::size_t varint_size(std::uint64_t v) {
  // The `| 1` makes zero count as one bit wide, so it still takes a byte. 127 is 7 bits wide and
  // gives 1 + 6 / 7 = 1; 128 is 8 bits wide and gives 1 + 7 / 7 = 2.
  return 1 + (static_cast<std::size_t>(std::bit_width(v | 1)) - 1) / 7;
}

// Writes into a buffer already sized for everything written, so no byte pays
// for a capacity check.
class Writer {
 public:
  // Only the pointer is kept, so the buffer must not be reallocated while the writer is in use.
  explicit Writer(char* at) : at_(at) {}
  char* end() const { return at_; }

  void byte(std::uint8_t b) { *at_++ = static_cast<char>(b); }
  // Lowest group first, the top bit set on all bytes but the last: 300 becomes 0xAC (0x2C plus the
  // flag), then 0x02.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    byte(static_cast<std::uint8_t>(v));
  }
  void bytes_field(std::uint32_t field, std::string_view bytes) {
    // The key fits one byte only for fields below 16: field 8 gives 8 * 8 + 2 = 0x42, while 16
    // would give 130, whose top bit reads as a continuation.
    byte(static_cast<std::uint8_t>(field * 8 + kLengthDelimited));
    varint(bytes.size());
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }

 private:
  char* at_;
};

// Signed fields travel as their value sign-extended to 64 bits, so a negative
// value takes ten bytes, as every protobuf implementation writes int32.
std::uint64_t sign_extended(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// Must stay in step with Writer::bytes_field: one key byte, the length varint, the content. 200
// bytes of content take 1 + 2 + 200 = 203.
std::size_t bytes_field_size(std::size_t length) {
  return 1 + varint_size(length) + length;
}

// Both members count even when empty, because encode() writes both without a test.
std::size_t header_message_size(const Header& h) {
  return bytes_field_size(h.key.size()) + bytes_field_size(h.value.size());
}

base::Result<Read<std::string_view>> read_length_delimited(std::string_view in) {
  auto length = read_varint(in);
  if (!length) return base::fail(std::move(length).error());
  const std::string_view rest = length->rest;
  // Compared in 64 bits before the narrowing below, so a huge length is refused rather than cut
  // down to a small one. A length equal to what is left is fine and leaves an empty rest.
  if (length->value > rest.size()) {
    return base::fail(
        fmt::format("length {} overruns the {}-byte buffer", length->value, rest.size()));
  }
  const auto n = static_cast<std::size_t>(length->value);
  return Read<std::string_view>{rest.substr(0, n), rest.substr(n)};
}

bool ascii(std::string_view s) {
  // ORing all bytes together leaves the top bit set exactly when some byte has it. Empty text
  // counts as ASCII.
  unsigned char any = 0;
  for (char c : s)
    any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Most text on the wire is ASCII; only the rest needs the UTF-8 scan.
std::string text_from(std::string_view bytes) {
  return ascii(bytes) ? std::string(bytes) : base::repair_utf8(bytes);
}

// One embedded Header message: key is field 1, value field 2, anything else
// is skipped. Missing members stay empty.
base::Result<Header> decode_header(std::string_view in) {
  Header header;
  // `in` is the embedded message alone, so a length that runs past its end fails even if the frame
  // has more bytes after it.
  while (!in.empty()) {
    auto key = read_varint(in);
    if (!key) return base::fail(std::move(key).error());
    in = key->rest;
    // A key is the field number times 8 plus the wire type: 0x12 is 18, so field 2, type 2. The
    // number stays 64-bit, so a huge one cannot be truncated into a known one.
    const std::uint64_t field = key->value >> 3;
    const auto wire = static_cast<std::uint32_t>(key->value & 7);
    if ((field == 1 || field == 2) && wire == kLengthDelimited) {
      auto text = read_string(in);
      if (!text) return base::fail(std::move(text).error());
      (field == 1 ? header.key : header.value) = std::move(text->value);
      in = text->rest;
    } else {
      auto rest = skip(in, wire);
      if (!rest) return base::fail(std::move(rest).error());
      in = *rest;
    }
  }
  return header;
}

// Reads the value of one frame field into `frame`; returns the rest of the
// input.
base::Result<std::string_view> decode_field(Frame& frame, std::uint64_t field, std::uint32_t wire,
                                            std::string_view in) {
  // A known number counts only with its expected wire type; on a mismatch control falls through to
  // the skip at the end and the frame keeps its value.
  if (wire == kVarint && field >= 1 && field <= 4) {
    auto v = read_varint(in);
    if (!v) return base::fail(std::move(v).error());
    // int32 fields keep the low 32 bits of whatever was sent.
    const auto low32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(v->value));
    switch (field) {
      case 1:
        frame.seq_id = v->value;
        break;
      case 2:
        frame.log_id = v->value;
        break;
      case 3:
        frame.service = low32;
        break;
      default:
        frame.method = low32;
        break;
    }
    return v->rest;
  }
  // Field 5 accumulates, one header per occurrence in wire order, whereas a repeat of the other
  // known fields overwrites.
  if (wire == kLengthDelimited && field == 5) {
    auto bytes = read_length_delimited(in);
    if (!bytes) return base::fail(std::move(bytes).error());
    auto header = decode_header(bytes->value);
    if (!header) return base::fail(std::move(header).error());
    // Event frames carry about half a dozen headers: one allocation for them.
    if (frame.headers.empty()) frame.headers.reserve(8);
    frame.headers.push_back(std::move(*header));
    return bytes->rest;
  }
  // The payload is copied without UTF-8 repair, which would alter binary content.
  if (wire == kLengthDelimited && field == 8) {
    auto bytes = read_length_delimited(in);
    if (!bytes) return base::fail(std::move(bytes).error());
    frame.payload.assign(bytes->value);
    return bytes->rest;
  }
  if (wire == kLengthDelimited && (field == 6 || field == 7 || field == 9)) {
    auto text = read_string(in);
    if (!text) return base::fail(std::move(text).error());
    std::string& target = field == 6   ? frame.payload_encoding
                          : field == 7 ? frame.payload_type
                                       : frame.log_id_new;
    target = std::move(text->value);
    return text->rest;
  }
  return skip(in, wire);
}

}  // namespace

// Adds up 7-bit groups, lowest first, until a byte without the top bit: 0x96 0x01 gives 22 + (1 <<
// 7) = 150.
base::Result<Read<std::uint64_t>> read_varint(std::string_view in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (i >= in.size()) return base::fail("truncated varint");
    const auto byte = static_cast<unsigned char>(in[i]);
    // The tenth byte can only contribute bit 63; its other bits are dropped.
    const std::uint64_t group = (i == kMaxVarintBytes - 1) ? (byte & 0x01) : (byte & 0x7F);
    value |= group << (7 * i);
    if ((byte & 0x80) == 0) return Read<std::uint64_t>{value, in.substr(i + 1)};
  }
  // Reached when all ten bytes carry the continuation bit. If the input ends there the value was
  // cut off; if more follows it is too long, whatever the eleventh byte holds.
  if (in.size() == kMaxVarintBytes) return base::fail("truncated varint");
  return base::fail("varint longer than 10 bytes");
}

base::Result<Read<std::string>> read_string(std::string_view in) {
  auto bytes = read_length_delimited(in);
  if (!bytes) return base::fail(std::move(bytes).error());
  return Read<std::string>{text_from(bytes->value), bytes->rest};
}

base::Result<std::string_view> skip(std::string_view in, std::uint32_t wire_type) {
  switch (wire_type) {
    case kVarint: {
      auto v = read_varint(in);
      if (!v) return base::fail(std::move(v).error());
      return v->rest;
    }
    case kFixed64:
      // The check has to precede substr, which throws when its start lies past the end.
      if (in.size() < 8) return base::fail("truncated fixed64");
      return in.substr(8);
    case kLengthDelimited: {
      auto bytes = read_length_delimited(in);
      if (!bytes) return base::fail(std::move(bytes).error());
      return bytes->rest;
    }
    case kFixed32:
      if (in.size() < 4) return base::fail("truncated fixed32");
      return in.substr(4);
    // Without a known length the next key cannot be found, so decoding cannot go on past such a
    // field.
    default:
      return base::fail(fmt::format("unsupported wire type {}", wire_type));
  }
}

void put_bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  // Kept as an offset because resize may move the buffer; the pointer is taken only afterwards.
  // For the same reason `bytes` must not view into `out`.
  const std::size_t start = out.size();
  out.resize(start + bytes_field_size(bytes.size()));
  Writer(out.data() + start).bytes_field(field, bytes);
}

base::Result<Frame> Frame::decode(std::string_view in) {
  Frame frame;
  while (!in.empty()) {
    auto key = read_varint(in);
    if (!key) return base::fail(std::move(key).error());
    auto rest =
        decode_field(frame, key->value >> 3, static_cast<std::uint32_t>(key->value & 7), key->rest);
    if (!rest) return base::fail(std::move(rest).error());
    in = *rest;
  }
  return frame;
}

std::string Frame::encode() const {
  // Sized exactly up front, so the buffer is allocated once whatever the
  // number of headers, and written without further checks.
  std::size_t size = 4 + varint_size(seq_id) + varint_size(log_id) +
                     varint_size(sign_extended(service)) + varint_size(sign_extended(method));
  for (const Header& h : headers)
    size += bytes_field_size(header_message_size(h));
  // The writes below test the same four members for emptiness. If the two sides disagreed, the
  // buffer would be overrun or end in stray zeros.
  for (const std::string* s : {&payload_encoding, &payload_type, &payload, &log_id_new}) {
    if (!s->empty()) size += bytes_field_size(s->size());
  }

  std::string out(size, '\0');
  Writer w(out.data());
  // The four scalars are written even when zero; their one-byte keys are the 4 in the size above.
  w.byte(0x08);
  w.varint(seq_id);
  w.byte(0x10);
  w.varint(log_id);
  w.byte(0x18);
  w.varint(sign_extended(service));
  w.byte(0x20);
  w.varint(sign_extended(method));
  for (const Header& h : headers) {
    // The embedded message is written in place rather than built apart and
    // copied: its length is known beforehand.
    w.byte(5 * 8 + kLengthDelimited);
    w.varint(header_message_size(h));
    w.bytes_field(1, h.key);
    w.bytes_field(2, h.value);
  }
  if (!payload_encoding.empty()) w.bytes_field(6, payload_encoding);
  if (!payload_type.empty()) w.bytes_field(7, payload_type);
  if (!payload.empty()) w.bytes_field(8, payload);
  if (!log_id_new.empty()) w.bytes_field(9, log_id_new);
  // Catches a size pass and a write pass that have drifted apart; compiled out under NDEBUG.
  assert(w.end() == out.data() + out.size());
  return out;
}

std::optional<std::string_view> Frame::header(std::string_view name) const {
  for (const Header& h : headers) {
    // The view points into this frame's headers, so it must not outlive them. A header with an
    // empty value yields an empty view, which differs from nullopt.
    if (h.key == name) return h.value;
  }
  return std::nullopt;
}

std::int64_t Frame::header_int(std::string_view name, std::int64_t fallback) const {
  const auto value = header(name);
  if (!value) return fallback;
  return base::parse_i64(*value).value_or(fallback);
}

Frame Frame::ping(std::int32_t service) {
  Frame frame;
  frame.service = service;
  frame.method = kControl;
  frame.headers.push_back({"type", "ping"});
  return frame;
}

Frame Frame::ack(const Frame& received, std::uint16_t code, std::int64_t biz_rt) {
  Frame frame;
  frame.seq_id = received.seq_id;
  frame.log_id = received.log_id;
  frame.service = received.service;
  frame.method = received.method;
  frame.headers.reserve(received.headers.size() + 1);
  frame.headers.insert(frame.headers.end(), received.headers.begin(), received.headers.end());
  // Appended last, so a "biz_rt" already in `received` stays the one that header() finds.
  frame.headers.push_back({"biz_rt", std::to_string(biz_rt)});
  frame.payload_encoding = received.payload_encoding;
  frame.payload_type = received.payload_type;
  // Doubled braces are fmt's escape for literal ones.
  frame.payload = fmt::format(R"({{"code":{}}})", code);
  frame.log_id_new = received.log_id_new;
  return frame;
}

Frame Frame::ack_with(const Frame& received, std::int64_t biz_rt, std::string_view answer) {
  Frame frame = ack(received, 200, biz_rt);
  // Replaces the payload ack() built. Base64 uses no character that JSON must escape, so it goes
  // between the quotes as it is.
  frame.payload = fmt::format(R"({{"code":200,"data":"{}"}})", base64(answer));
  return frame;
}

}  // namespace lark
