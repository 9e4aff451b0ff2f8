#include "standin/src/resources.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace standin {
namespace {

constexpr std::array<std::string_view, 2> kTypeNames = {"image", "file"};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 (RFC 4648 section 4), padding optional; nothing for any
// other character, so that a typo is refused rather than skipped.
std::optional<std::string> from_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=')
    text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// A value that goes into a header as it is: no control characters.
bool header_safe(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

base::Result<std::string> string_member(const Json& given, const char* key, bool required) {
  const auto it = given.find(key);
  if (it == given.end() && !required) return std::string();
  if (it == given.end() || !it->is_string() || it->get<std::string>().empty())
    return base::fail(fmt::format("\"{}\" must be a non-empty string", key));
  return it->get<std::string>();
}

// The bytes a registration gives: base64 or text, repeated.
base::Result<std::string> given_bytes(const Json& given) {
  const auto base64 = given.find("base64");
  const auto text = given.find("text");
  if ((base64 != given.end()) == (text != given.end()))
    return base::fail("give the bytes as \"base64\" or as \"text\" (or \"size\" alone)");
  std::optional<std::string> bytes;
  if (base64 != given.end()) {
    bytes = base64->is_string() ? from_base64(base64->get<std::string>()) : std::nullopt;
    if (!bytes) return base::fail("\"base64\" must be standard base64");
  } else {
    if (!text->is_string()) return base::fail("\"text\" must be a string");
    bytes = text->get<std::string>();
  }
  std::int64_t repeat = 1;
  if (const auto times = given.find("repeat"); times != given.end()) {
    if (!times->is_number_integer() || times->get<std::int64_t>() < 1)
      return base::fail("\"repeat\" must be a positive integer");
    repeat = times->get<std::int64_t>();
  }
  if (bytes->empty()) return std::string();
  if (repeat > kResourceLimit / static_cast<std::int64_t>(bytes->size()))
    return base::fail(fmt::format(
        "at most {} bytes can be registered; \"size\" stands for a larger file", kResourceLimit));
  std::string out;
  out.reserve(bytes->size() * static_cast<std::size_t>(repeat));
  for (std::int64_t i = 0; i < repeat; ++i)
    out += *bytes;
  return out;
}

base::Result<std::int64_t> claimed_size(const Json& given) {
  const auto& size = given.at("size");
  if (!size.is_number_integer() || size.get<std::int64_t>() <= kResourceLimit)
    return base::fail(fmt::format("\"size\" stands for a file over the limit: an integer above {}",
                                  kResourceLimit));
  for (const char* key : {"base64", "text", "repeat"})
    if (given.contains(key)) return base::fail("\"size\" goes without bytes");
  return size.get<std::int64_t>();
}

// A 1×1 transparent PNG: an image any client can decode.
constexpr std::string_view kPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

Resource stood_in_image() {
  return {ResourceType::image, "image/png",  *from_base64(kPixelPng),
          std::nullopt,        std::nullopt, true};
}

Resource stood_in_file(std::string_view key, const Json& beside) {
  const auto name = beside.find("file_name");
  return {ResourceType::file,
          "application/octet-stream",
          fmt::format("lark-standin stands in for {}\n", key),
          name != beside.end() && name->is_string() && header_safe(name->get<std::string>())
              ? std::optional<std::string>(name->get<std::string>())
              : std::nullopt,
          std::nullopt,
          true};
}

// Every image_key and file_key in a message's content, with what stands in
// for it; post elements carry them at any depth.
void collect_keys(const Json& node, std::vector<std::pair<std::string, Resource>>& out) {
  if (node.is_object()) {
    if (const auto image = node.find("image_key"); image != node.end() && image->is_string())
      out.emplace_back(image->get<std::string>(), stood_in_image());
    if (const auto file = node.find("file_key"); file != node.end() && file->is_string())
      out.emplace_back(file->get<std::string>(), stood_in_file(file->get<std::string>(), node));
  }
  if (node.is_structured())
    for (const auto& child : node)
      collect_keys(child, out);
}

}  // namespace

std::optional<ResourceType> resource_type_named(std::string_view name) {
  const auto it = std::find(kTypeNames.begin(), kTypeNames.end(), name);
  if (it == kTypeNames.end()) return std::nullopt;
  return static_cast<ResourceType>(it - kTypeNames.begin());
}

std::string_view resource_type_name(ResourceType type) {
  return kTypeNames[static_cast<std::size_t>(type)];
}

std::int64_t Resource::size() const {
  return claimed_size.value_or(static_cast<std::int64_t>(bytes.size()));
}

Json resource_json(const std::string& message_id, const std::string& key,
                   const Resource& resource) {
  Json out = {{"message_id", message_id},
              {"key", key},
              {"type", resource_type_name(resource.type)},
              {"content_type", resource.content_type},
              {"size", resource.size()}};
  if (resource.file_name) out["file_name"] = *resource.file_name;
  out["stood_in"] = resource.stood_in;
  return out;
}

base::Result<ResourceEntry> parse_resource(const Json& given) {
  if (!given.is_object()) return base::fail("the body must be a JSON object");
  static constexpr std::array<std::string_view, 9> kKnown = {
      "message_id", "key", "type", "content_type", "base64", "text", "repeat", "file_name", "size"};
  for (const auto& [key, value] : given.items())
    if (std::find(kKnown.begin(), kKnown.end(), key) == kKnown.end())
      return base::fail(fmt::format("unknown member \"{}\"", key));

  ResourceEntry entry;
  auto message_id = string_member(given, "message_id", true);
  if (!message_id) return base::fail(message_id.error());
  auto key = string_member(given, "key", true);
  if (!key) return base::fail(key.error());
  entry.message_id = std::move(*message_id);
  entry.key = std::move(*key);

  const auto type = given.find("type");
  const auto named = type != given.end() && type->is_string()
                         ? resource_type_named(type->get<std::string>())
                         : std::nullopt;
  if (!named) return base::fail("\"type\" must be image or file");
  entry.resource.type = *named;

  if (given.contains("content_type")) {
    auto content_type = string_member(given, "content_type", true);
    if (!content_type || !header_safe(*content_type))
      return base::fail("\"content_type\" must be a media type such as image/png");
    entry.resource.content_type = std::move(*content_type);
  }
  if (given.contains("file_name")) {
    auto file_name = string_member(given, "file_name", true);
    if (!file_name || !header_safe(*file_name))
      return base::fail("\"file_name\" must be a non-empty name without control characters");
    entry.resource.file_name = std::move(*file_name);
  }

  if (given.contains("size")) {
    auto size = claimed_size(given);
    if (!size) return base::fail(size.error());
    entry.resource.claimed_size = *size;
  } else {
    auto bytes = given_bytes(given);
    if (!bytes) return base::fail(bytes.error());
    entry.resource.bytes = std::move(*bytes);
  }
  return entry;
}

void Resources::add(ResourceEntry entry) {
  resources_[entry.message_id][entry.key] = std::move(entry.resource);
}

void Resources::note_pushed(const std::string& message_id, const std::string& message_type,
                            const Json& content) {
  kinds_[message_id] = message_type;
  const auto parsed = content.is_string() ? parse_json(content.get<std::string>()) : content;
  if (!parsed) return;
  std::vector<std::pair<std::string, Resource>> keys;
  collect_keys(*parsed, keys);
  auto& message = resources_[message_id];
  for (auto& [key, resource] : keys)
    message.try_emplace(key, std::move(resource));
}

Resources::Found Resources::find(std::string_view message_id, std::string_view key,
                                 ResourceType asked) const {
  if (const auto kind = kinds_.find(message_id); kind != kinds_.end()) {
    if (kind->second == "merge_forward" || kind->second == "interactive")
      return {Lookup::unsupported_message};
    if (kind->second == "sticker") return {Lookup::sticker};
  }
  const auto message = resources_.find(message_id);
  if (message == resources_.end()) return {Lookup::unknown};
  const auto resource = message->second.find(key);
  if (resource == message->second.end()) return {Lookup::unknown};
  if (resource->second.type != asked) return {Lookup::wrong_type};
  if (resource->second.size() > kResourceLimit) return {Lookup::too_large};
  return {Lookup::found, &resource->second};
}

Json Resources::to_json() const {
  Json out = Json::array();
  for (const auto& [message_id, keys] : resources_)
    for (const auto& [key, resource] : keys)
      out.push_back(resource_json(message_id, key, resource));
  return out;
}

void Resources::clear() {
  kinds_.clear();
  resources_.clear();
}

}  // namespace standin
