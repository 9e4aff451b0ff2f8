/*
 * Checks upload forms, keeps the accepted uploads and remembers which message carried which keys.
 * A form goes through read_upload, and add gives the result its key and stores it. When a message
 * is sent, keys_of checks the keys its content names and note_sent records them under the message
 * id. find_sent then serves an upload only through a message recorded as carrying it. The uploads,
 * their order and the sent keys are separate containers that have to stay in step.
 */
#include "standin/src/uploads.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace standin {
namespace {

using namespace std::string_view_literals;

// Codes and messages for refused uploads: 234001 for a form the platform
// cannot read, 234006 over the limit, 234010 an empty file, 234011 an image
// it cannot recognise.
UploadRefusal invalid(std::string why) {
  return {234001, "Invalid request param.", std::move(why)};
}

// A format is recognised by fixed bytes at one offset and, where `also` is set, by a second run at
// another. WebP needs both: RIFF at 0 is shared with other formats such as WAV, and the four bytes
// between it and WEBP at 8 hold a size that varies.
struct Signature {
  std::string_view format;
  std::size_t at;
  std::string_view bytes;
  std::size_t also_at = 0;
  std::string_view also = {};
};

// The sv suffix keeps the zero bytes inside the literals. Built from a plain char pointer, the ico
// entry would be empty and match any input.
constexpr std::array<Signature, 12> kSignatures = {{
    {"jpeg", 0, "\xFF\xD8\xFF"sv},
    {"png", 0, "\x89PNG\r\n\x1A\n"sv},
    {"gif", 0, "GIF87a"sv},
    {"gif", 0, "GIF89a"sv},
    {"webp", 0, "RIFF"sv, 8, "WEBP"sv},
    {"bmp", 0, "BM"sv},
    {"ico", 0, "\x00\x00\x01\x00"sv},
    {"tiff", 0, "II*\x00"sv},
    {"tiff", 0, "MM\x00*"sv},
    {"heic", 4, "ftypheic"sv},
    {"heic", 4, "ftypheix"sv},
    {"heic", 4, "ftypmif1"sv},
}};

bool has_at(std::string_view bytes, std::size_t at, std::string_view wanted) {
  // The length test must come first, because substr throws when `at` lies beyond the end. WEBP at
  // 8, for instance, needs at least 12 bytes.
  return bytes.size() >= at + wanted.size() && bytes.substr(at, wanted.size()) == wanted;
}

constexpr std::array<std::string_view, 7> kFileTypes = {"opus", "mp4", "pdf",   "doc",
                                                        "xls",  "ppt", "stream"};

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros, so 10 becomes "0a" and the 32-byte digest gives 64
  // characters.
  for (unsigned int i = 0; i < length; ++i)
    out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The form's parts by name, each at most once and each one of `known`.
base::Result<std::map<std::string, const FormPart*>, UploadRefusal> fields_of(
    const std::vector<FormPart>& parts, std::initializer_list<std::string_view> known) {
  // The map points into `parts`, so it must not outlive that vector.
  std::map<std::string, const FormPart*> out;
  for (const auto& part : parts) {
    if (std::find(known.begin(), known.end(), part.name) == known.end())
      return base::fail(invalid(fmt::format("unknown field \"{}\"", part.name)));
    // emplace leaves an existing entry alone and reports false, which is how a repeated field
    // shows up.
    if (!out.emplace(part.name, &part).second)
      return base::fail(invalid(fmt::format("field \"{}\" given twice", part.name)));
  }
  return out;
}

// The refusal of bytes that are empty or over the limit for `type`.
std::optional<UploadRefusal> size_refusal(ResourceType type, std::string_view bytes) {
  // The limit is inclusive: a body of exactly `limit` bytes is accepted.
  const auto limit = type == ResourceType::image ? kImageUploadLimit : kFileUploadLimit;
  if (bytes.empty()) return UploadRefusal{234010, "File's size can't be 0.", "an empty file"};
  if (static_cast<std::int64_t>(bytes.size()) > limit)
    return UploadRefusal{234006, "The file size exceed the max value.",
                         fmt::format("{} bytes, over {}", bytes.size(), limit)};
  return std::nullopt;
}

bool whole_number(std::string_view text) {
  // At most 12 digits, so the value always fits the std::stoll call that follows in read_upload.
  // Signs, spaces and fractions are refused: "1500" passes, "-5" and "1.5" do not. The cast is
  // needed because isdigit is undefined for negative char values.
  return !text.empty() && text.size() <= 12 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// For files the type follows the declared file_type, not the bytes; doc, xls, ppt and stream share
// the generic type at the end. For images it follows the recognised format, so "png" gives
// "image/png".
std::string content_type_of(const Upload& upload) {
  if (upload.type == ResourceType::image) return "image/" + upload.image_format;
  if (upload.file_type == "pdf") return "application/pdf";
  if (upload.file_type == "mp4") return "video/mp4";
  if (upload.file_type == "opus") return "audio/ogg";
  return "application/octet-stream";
}

}  // namespace

// Judges by the leading bytes alone, so neither a file name nor a declared type affects the
// result.
std::optional<std::string> image_format_of(std::string_view bytes) {
  for (const auto& signature : kSignatures) {
    if (has_at(bytes, signature.at, signature.bytes) &&
        (signature.also.empty() || has_at(bytes, signature.also_at, signature.also)))
      return std::string(signature.format);
  }
  return std::nullopt;
}

base::Result<Upload, UploadRefusal> read_upload(ResourceType type,
                                                const std::vector<FormPart>& parts) {
  // The order of the checks decides which refusal a form with several faults gets. The result is
  // still without its key, which Uploads::add assigns; app_id and the time are not set here
  // either.
  Upload upload;
  upload.type = type;
  if (type == ResourceType::image) {
    auto fields = fields_of(parts, {"image_type", "image"});
    if (!fields) return base::fail(std::move(fields.error()));
    const auto image_type = fields->find("image_type");
    if (image_type == fields->end() ||
        (image_type->second->body != "message" && image_type->second->body != "avatar"))
      return base::fail(invalid("image_type must be message or avatar"));
    const auto image = fields->find("image");
    // A part counts as a file when it carries a file name; a plain field called "image" is
    // refused.
    if (image == fields->end() || !image->second->file_name)
      return base::fail(invalid("no file part \"image\""));
    // Size comes before format, so an empty image is refused with 234010 and not as an
    // unrecognised format.
    if (auto refusal = size_refusal(type, image->second->body))
      return base::fail(std::move(*refusal));
    const auto format = image_format_of(image->second->body);
    if (!format)
      return base::fail(UploadRefusal{234011, "Can't recognize the image format.",
                                      "not an image of a format the platform takes"});
    upload.image_format = *format;
    upload.file_name = *image->second->file_name;
    upload.bytes = std::string(image->second->body);
  } else {
    auto fields = fields_of(parts, {"file_type", "file_name", "duration", "file"});
    if (!fields) return base::fail(std::move(fields.error()));
    const auto file_type = fields->find("file_type");
    if (file_type == fields->end() || std::find(kFileTypes.begin(), kFileTypes.end(),
                                                file_type->second->body) == kFileTypes.end())
      return base::fail(invalid("file_type must be opus, mp4, pdf, doc, xls, ppt or stream"));
    const auto file_name = fields->find("file_name");
    if (file_name == fields->end() || file_name->second->body.empty())
      return base::fail(invalid("no file_name"));
    // The duration is optional: when absent it stays unset and to_json shows it as null.
    if (const auto duration = fields->find("duration"); duration != fields->end()) {
      if (!whole_number(duration->second->body))
        return base::fail(invalid("duration must be whole milliseconds"));
      upload.duration = std::stoll(std::string(duration->second->body));
    }
    const auto file = fields->find("file");
    if (file == fields->end() || !file->second->file_name)
      return base::fail(invalid("no file part \"file\""));
    if (auto refusal = size_refusal(type, file->second->body))
      return base::fail(std::move(*refusal));
    upload.file_type = std::string(file_type->second->body);
    // The name comes from the form's file_name field; the file part's own name only had to be
    // present. For images it is the part's name that is kept.
    upload.file_name = std::string(file_name->second->body);
    upload.bytes = std::string(file->second->body);
  }
  upload.sha256 = sha256_hex(upload.bytes);
  return upload;
}

const Upload& Uploads::add(Upload upload, Ids& ids) {
  upload.key = ids.make(upload.type == ResourceType::image ? "img_v3_" : "file_v3_", 24);
  // to_json walks order_ and looks up each key with at(), which throws for a missing one, so a key
  // must enter both containers.
  order_.push_back(upload.key);
  // The key is copied first because `upload` is moved into the map in the next statement. The
  // returned reference points into the map and ends with clear().
  const auto key = upload.key;
  return uploads_.insert_or_assign(key, std::move(upload)).first->second;
}

const Upload* Uploads::find(std::string_view key) const {
  const auto found = uploads_.find(key);
  return found == uploads_.end() ? nullptr : &found->second;
}

namespace {

// Gathers the accepted keys over several calls of take, in the order checked. It holds references
// to the store and the app id, so it must stay within the call that made it.
struct KeyCheck {
  const Uploads& uploads;
  const std::string& app_id;
  std::vector<std::string> keys;

  // The key under `member` of `object`, which must be an upload of this app
  // of `type` (and, for a file, of `file_type` when given).
  base::Status take(const Json& object, const char* member, ResourceType type,
                    std::string_view file_type = {}) {
    const auto it = object.find(member);
    if (it == object.end() || !it->is_string())
      return base::fail(fmt::format("a string \"{}\" is needed", member));
    const auto key = it->get<std::string>();
    const Upload* upload = uploads.find(key);
    // An unknown key, another app's key and a key of the other type get the same error text.
    if (!upload || upload->app_id != app_id || upload->type != type)
      return base::fail(fmt::format("{} {} is not an upload of this app", member, key));
    if (!file_type.empty() && upload->file_type != file_type)
      return base::fail(fmt::format("{} {} is not an {} file", member, key, file_type));
    keys.push_back(key);
    return {};
  }
};

}  // namespace

base::Result<std::vector<std::string>> Uploads::keys_of(const std::string& app_id,
                                                        std::string_view msg_type,
                                                        std::string_view content) const {
  const auto parsed = parse_json(content);
  // Content that is not a JSON object gives an empty list, not an error.
  if (!parsed || !parsed->is_object()) return std::vector<std::string>();
  KeyCheck check{*this, app_id, {}};
  // Starts out as success, so a message type without a branch below passes with no keys.
  base::Status taken;
  if (msg_type == "image") {
    taken = check.take(*parsed, "image_key", ResourceType::image);
  } else if (msg_type == "file") {
    taken = check.take(*parsed, "file_key", ResourceType::file);
  } else if (msg_type == "audio") {
    taken = check.take(*parsed, "file_key", ResourceType::file, "opus");
  } else if (msg_type == "media") {
    taken = check.take(*parsed, "file_key", ResourceType::file, "mp4");
    // Checked only after the video succeeded, otherwise its error would be overwritten. The image
    // is required here, while a media element inside a post may leave it out.
    if (taken) taken = check.take(*parsed, "image_key", ResourceType::image);
  } else if (msg_type == "post") {
    // The post's form was checked already: languages of paragraphs of
    // elements.
    for (const auto& post : *parsed) {
      // A language without "content" falls back to an empty array and adds no keys.
      for (const auto& paragraph : post.value("content", Json::array())) {
        for (const auto& element : paragraph) {
          const auto tag = element.value("tag", "");
          if (tag == "img") taken = check.take(element, "image_key", ResourceType::image);
          if (tag == "media") {
            taken = check.take(element, "file_key", ResourceType::file, "mp4");
            if (taken && element.contains("image_key"))
              taken = check.take(element, "image_key", ResourceType::image);
          }
          // Returns inside the loop, because a later element's success would overwrite the
          // failure.
          if (!taken) return base::fail(taken.error());
        }
      }
    }
  }
  if (!taken) return base::fail(taken.error());
  // The explicit move is needed: `keys` is a member of a local, which a plain return would copy.
  return std::move(check.keys);
}

void Uploads::note_sent(const std::string& message_id, std::vector<std::string> keys) {
  // Messages without uploads get no entry, and noting the same message again replaces its earlier
  // keys.
  if (!keys.empty()) sent_[message_id] = std::move(keys);
}

Uploads::Found Uploads::find_sent(std::string_view message_id, std::string_view key,
                                  ResourceType asked) const {
  const auto sent = sent_.find(message_id);
  // Knowing a key is not enough: it must be among those recorded for this very message. An unknown
  // message, a key it did not carry and an upload no longer stored all give the same default
  // result.
  if (sent == sent_.end() ||
      std::find(sent->second.begin(), sent->second.end(), key) == sent->second.end())
    return {};
  const Upload* upload = find(key);
  if (!upload) return {};
  // The key is right but was asked for as the other kind, an image as a file or the reverse; the
  // answer says so and carries no resource.
  if (upload->type != asked) return {Lookup::wrong_type, std::nullopt};
  Resource resource;
  resource.type = upload->type;
  resource.content_type = content_type_of(*upload);
  resource.bytes = upload->bytes;
  if (upload->type == ResourceType::file) resource.file_name = upload->file_name;
  return {Lookup::found, std::move(resource)};
}

Json Uploads::to_json() const {
  Json out = Json::array();
  for (const auto& key : order_) {
    const Upload& upload = uploads_.at(key);
    Json sent_in = Json::array();
    // sent_ maps messages to keys, so the reverse is found by scanning every recorded message for
    // each upload. The cost grows with the product of the two.
    for (const auto& [message_id, keys] : sent_)
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) sent_in.push_back(message_id);
    Json entry = {{"key", upload.key},
                  {"app_id", upload.app_id},
                  {"type", resource_type_name(upload.type)},
                  {"size", upload.bytes.size()},
                  {"sha256", upload.sha256},
                  {"file_name", upload.file_name}};
    if (upload.type == ResourceType::image) {
      entry["image_format"] = upload.image_format;
    } else {
      entry["file_type"] = upload.file_type;
      // Both arms are spelled as Json to give the conditional one type.
      entry["duration"] = upload.duration ? Json(*upload.duration) : Json(nullptr);
    }
    entry["sent_in"] = std::move(sent_in);
    entry["mono_us"] = upload.at.mono_us;
    entry["wall_us"] = upload.at.wall_us;
    out.push_back(std::move(entry));
  }
  return out;
}

void Uploads::clear() {
  // All three go together: a key left in order_ would make to_json throw, and one left in sent_
  // would name an upload that is gone.
  uploads_.clear();
  order_.clear();
  sent_.clear();
}

}  // namespace standin
