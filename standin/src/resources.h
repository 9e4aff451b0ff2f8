// The images and files of messages, as the message resource endpoint hands
// them out: registered through the control port, or stood in for when a
// pushed message names a key. Which messages were pushed, and of what kind,
// is kept too, because the platform refuses the resources of some kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "standin/src/json.h"

namespace standin {

// The `type` a client asks for: image for images (of image messages and of
// posts), file for files, audio and video.
enum class ResourceType { image, file };
std::optional<ResourceType> resource_type_named(std::string_view name);
std::string_view resource_type_name(ResourceType type);

// The largest resource the platform hands out (100 MB), in bytes. Counted
// in decimal megabytes, the smaller reading, so that the stand-in never
// serves a file the platform would refuse.
inline constexpr std::int64_t kResourceLimit = 100'000'000;

struct Resource {
  ResourceType type = ResourceType::file;
  std::string content_type = "application/octet-stream";
  std::string bytes;
  std::optional<std::string> file_name;
  // The size the platform would see, for a file too large to keep: only
  // ever above kResourceLimit, so that such a file is refused unread.
  std::optional<std::int64_t> claimed_size;
  bool stood_in = false;  // made up for a pushed message, not registered

  std::int64_t size() const;
};

struct ResourceEntry {
  std::string message_id;
  std::string key;
  Resource resource;
};

// {"message_id", "key", "type", "content_type", "size", "file_name" (when
// known), "stood_in"}: what GET /resources lists, without the bytes.
Json resource_json(const std::string& message_id, const std::string& key, const Resource& resource);

// Reads a registration: {"message_id", "key", "type" (image or file),
// "content_type", one of "base64" and "text", "repeat", "file_name",
// "size"}. The bytes are the decoded base64 or the text, repeated `repeat`
// times (1); `size` stands for a file over the limit without its bytes.
base::Result<ResourceEntry> parse_resource(const Json& given);

// How a request for a resource turns out, in the order the checks are made.
enum class Lookup {
  found,
  unsupported_message,  // of a merged-forward message or a card
  sticker,              // stickers cannot be downloaded
  unknown,              // no such key in that message
  wrong_type,           // an image asked for as a file, or the other way round
  too_large,
};

class Resources {
 public:
  // Registers a resource, replacing what was there under that message and key.
  void add(ResourceEntry entry);
  // Notes a pushed message: its kind, and a stand-in resource for each key
  // its content names (image_key, file_key, at any depth) that is not
  // registered yet. `content` is the message's content member.
  void note_pushed(const std::string& message_id, const std::string& message_type,
                   const Json& content);

  struct Found {
    Lookup outcome = Lookup::unknown;
    const Resource* resource = nullptr;  // set when found
  };
  Found find(std::string_view message_id, std::string_view key, ResourceType asked) const;

  Json to_json() const;  // [resource_json of each]
  void clear();

 private:
  std::map<std::string, std::string, std::less<>> kinds_;  // message id → message_type
  std::map<std::string, std::map<std::string, Resource, std::less<>>, std::less<>> resources_;
};

}  // namespace standin
