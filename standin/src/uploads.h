// The images and files apps upload (POST /open-apis/im/v1/images and
// /files): the platform's checks of an upload form, the keys it hands out,
// which keys a message may carry, and the resources of the messages that
// carried them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "standin/src/ids.h"
#include "standin/src/json.h"
#include "standin/src/multipart.h"
#include "standin/src/resources.h"
#include "standin/src/stamp.h"

namespace standin {

// The platform's limits, 10 MB for images and 30 MB for files, in decimal
// megabytes, the smaller reading, so that the stand-in never takes an
// upload the platform would refuse.
inline constexpr std::int64_t kImageUploadLimit = 10'000'000;
inline constexpr std::int64_t kFileUploadLimit = 30'000'000;

struct Upload {
  std::string key;
  std::string app_id;
  ResourceType type = ResourceType::file;
  std::string bytes;
  std::string file_name;                 // the file part's filename (and file_name for files)
  std::string file_type;                 // files: opus, mp4, pdf, doc, xls, ppt or stream
  std::optional<std::int64_t> duration;  // files, when given (ms)
  std::string image_format;              // images: jpeg, png, …
  std::string sha256;                    // of the bytes, hex
  Stamp at;
};

// Why the platform refuses an upload: its code and msg, and for the log why.
struct UploadRefusal {
  std::int64_t code = 0;
  std::string msg;
  std::string why;
};

// The image format of `bytes` by its signature, among those the platform
// takes (jpeg, png, webp, gif, bmp, ico, tiff, heic); nothing for others.
std::optional<std::string> image_format_of(std::string_view bytes);

// Reads the form of an upload of `type` as the platform does. Images:
// `image_type` (message or avatar) and the file part `image`. Files:
// `file_type`, `file_name`, `duration` (optional, whole milliseconds) and the
// file part `file`. Every field once, no others; the bytes not empty, within
// the limit and, for an image, of a format the platform takes. The key,
// app and time are left to the caller.
base::Result<Upload, UploadRefusal> read_upload(ResourceType type,
                                                const std::vector<FormPart>& parts);

class Uploads {
 public:
  // Keeps an upload under a new key (img_v3_… or file_v3_…); answers it.
  const Upload& add(Upload upload, Ids& ids);
  const Upload* find(std::string_view key) const;

  // The keys the content of a message of `msg_type` from `app_id` names
  // (image_key, file_key, and a post's img and media elements), when each is
  // an upload of that app of the right kind (audio an opus file, media an
  // mp4 file and an image); else why not.
  base::Result<std::vector<std::string>> keys_of(const std::string& app_id,
                                                 std::string_view msg_type,
                                                 std::string_view content) const;

  // Notes the keys a sent message carries, so that its resources can be
  // downloaded.
  void note_sent(const std::string& message_id, std::vector<std::string> keys);

  // The resource `key` of the sent message `message_id`, when it carries it:
  // found, asked for as the wrong type, or unknown.
  struct Found {
    Lookup outcome = Lookup::unknown;
    std::optional<Resource> resource;
  };
  Found find_sent(std::string_view message_id, std::string_view key, ResourceType asked) const;

  // [{"key","app_id","type","size","sha256","file_name","file_type",
  // "duration","image_format","mono_us","wall_us","sent_in"}], in upload order.
  Json to_json() const;
  void clear();

 private:
  std::map<std::string, Upload, std::less<>> uploads_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::string>, std::less<>> sent_;  // message → keys
};

}  // namespace standin
