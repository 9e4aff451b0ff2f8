#include "standin/src/message_content.h"

#include <array>

namespace standin {
namespace {

Json image(Ids& ids) {
  return {{"image_key", resource_key("img_v3_", ids)}};
}

Json file(Ids& ids) {
  return {{"file_key", resource_key("file_v3_", ids)}, {"file_name", "report.pdf"}};
}

// Durations are in milliseconds.
Json audio(Ids& ids) {
  return {{"file_key", resource_key("file_v3_", ids)}, {"duration", 3210}};
}

Json media(Ids& ids) {
  return {{"file_key", resource_key("file_v3_", ids)},
          {"image_key", resource_key("img_v3_", ids)},
          {"file_name", "clip.mp4"},
          {"duration", 7250}};
}

Json sticker(Ids& ids) {
  return {{"file_key", resource_key("file_v3_", ids)}};
}

// The platform never puts the forwarded messages in the event; a client
// has to ask for them by the message id.
Json merge_forward(Ids&) {
  return {{"content", "Merged and Forwarded Message"}};
}

// As received: no language key around it, one inner list per paragraph.
Json post(Ids&) {
  return {
      {"title", "Weekly notes"},
      {"content",
       Json::array({Json::array(
           {{{"tag", "text"}, {"text", "Everything is on track."}, {"style", Json::array()}}})})}};
}

struct Kind {
  std::string_view message_type;
  Json (*make)(Ids&);
};

constexpr std::array kKinds = {
    Kind{"image", image}, Kind{"file", file},       Kind{"audio", audio},
    Kind{"media", media}, Kind{"sticker", sticker}, Kind{"merge_forward", merge_forward},
    Kind{"post", post},
};

}  // namespace

std::string resource_key(std::string_view prefix, Ids& ids) {
  return std::string(prefix) + ids.make("", 4) + "_" + ids.make("", 8) + "-" + ids.make("", 4) +
         "-" + ids.make("", 4) + "-" + ids.make("", 4) + "-" + ids.make("", 11) + "g";
}

std::optional<Json> default_content(std::string_view message_type, Ids& ids) {
  for (const auto& kind : kKinds)
    if (kind.message_type == message_type) return kind.make(ids);
  return std::nullopt;
}

}  // namespace standin
