/*
 * Pins down the exact bytes and strings that uploads and attachment messages are made of. The
 * first tests run tables of inputs through the format and file type lookups, the next compares
 * whole multipart heads and tails, and the last checks the message built around an attachment that
 * is already uploaded. Expected values are written out in full, so a change in field order,
 * spacing or line breaks fails here.
 */
#include "lark/wire/upload_form.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lark/wire/outbound.h"

namespace lark {
namespace {

using namespace std::string_view_literals;

TEST(ImageFormat, KnowsThePlatformsFormatsByTheirFirstBytes) {
  struct Case {
    std::string_view head;
    std::optional<std::string_view> format;
  };
  // The sv suffix keeps embedded zero bytes in the length. The box size is written in octal
  // because an octal escape ends after three digits, while a hex one would swallow the "f" of
  // "ftyp" as another digit. The WAVE row shares its first signature with webp and fails only on
  // the second; the "\x89PN" row is a signature cut short.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"sv, "jpeg"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv, "png"},
      {"GIF89a\x01\0"sv, "gif"},
      {"GIF87a"sv, "gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "webp"},
      {"RIFF\x10\0\0\0WAVEfmt "sv, std::nullopt},
      {"BM\x36\0\0\0"sv, "bmp"},
      {"\0\0\1\0\1\0"sv, "ico"},
      {"II*\0\x08\0\0\0"sv, "tiff"},
      {"MM\0*\0\0\0\x08"sv, "tiff"},
      {"\0\0\0\030ftypheic\0\0\0\0"sv, "heic"},
      {"\0\0\0\030ftypmif1\0\0\0\0"sv, "heic"},
      {"\0\0\0\030ftypisom\0\0\0\0"sv, std::nullopt},  // an MP4 video
      {"%PDF-1.7"sv, std::nullopt},
      {"\x89PN"sv, std::nullopt},
      {""sv, std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing head can be read in the test output.
    EXPECT_EQ(image_format(c.head), c.format) << testing::PrintToString(std::string(c.head));
  }
}

TEST(FileType, ComesFromTheExtensionInAnyCase) {
  // "pdf" has no dot and so no extension, whereas ".opus" is all extension.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"voice.opus", "opus"},
      {"clip.MP4", "mp4"},
      {"a.b.pdf", "pdf"},
      {"notes.doc", "doc"},
      {"notes.docx", "doc"},
      {"t.XLSX", "xls"},
      {"t.xls", "xls"},
      {"deck.pptx", "ppt"},
      {"deck.ppt", "ppt"},
      {"song.mp3", "stream"},
      {"archive.tar.gz", "stream"},
      {"README", "stream"},
      {"pdf", "stream"},
      {".opus", "opus"},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(file_type_for(name), type) << name;
  EXPECT_EQ(file_message_type("opus"), "audio");
  EXPECT_EQ(file_message_type("mp4"), "file");
  EXPECT_EQ(file_message_type("stream"), "file");
}

TEST(UploadForm, PutsTheFieldsBeforeTheBytesAndKeepsNamesInsideTheirQuotes) {
  // The name holds both quotes and a line break. It is expected twice: as given in the body of the
  // file_name part, and percent-encoded in the filename parameter, where those characters would
  // end the quoted value or the header.
  UploadFields file{UploadKind::file, "say \"hi\"\r\n.opus", "opus", 2500};
  const auto form = upload_form(file, "B");
  EXPECT_EQ(form.content_type, "multipart/form-data; boundary=B");
  EXPECT_EQ(
      form.head,
      "--B\r\nContent-Disposition: form-data; name=\"file_type\"\r\n\r\nopus\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file_name\"\r\n\r\nsay \"hi\"\r\n.opus\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"duration\"\r\n\r\n2500\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"say %22hi%22%0D%0A.opus\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(form.tail, "\r\n--B--\r\n");

  // With no file_type and no duration, an image has just two parts: the fixed image_type and the
  // image itself.
  const UploadFields image{UploadKind::image, "shot.png", "", std::nullopt};
  EXPECT_EQ(upload_form(image, "B").head,
            "--B\r\nContent-Disposition: form-data; name=\"image_type\"\r\n\r\nmessage\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"shot.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
}

TEST(AttachmentBody, AnImageGoesAloneOrUnderTheTextAndAFileAlone) {
  channel::Outbound message;
  message.to.id = "oc_team";
  message.attachment = channel::Attachment{"image", "img_v3_k", std::nullopt};
  struct Case {
    std::string kind;
    bool markdown;
    std::string text;
    std::string msg_type;
    std::string content;
  };
  // Without text the attachment's kind is the message type; text over an image turns the message
  // into a post with the text in the first paragraph and the image in the second. Audio has its
  // own type but still refers to its upload by file_key.
  const Case cases[] = {
      {"image", false, "", "image", R"({"image_key":"img_v3_k"})"},
      {"image", false, "see\nthis", "post",
       R"({"zh_cn":{"title":"","content":[[{"tag":"text","text":"see\nthis"}],[{"tag":"img","image_key":"img_v3_k"}]]}})"},
      {"image", true, "**see**", "post",
       R"({"zh_cn":{"title":"","content":[[{"tag":"md","text":"**see**"}],[{"tag":"img","image_key":"img_v3_k"}]]}})"},
      {"file", false, "", "file", R"({"file_key":"img_v3_k"})"},
      {"audio", false, "", "audio", R"({"file_key":"img_v3_k"})"},
  };
  for (const auto& c : cases) {
    message.attachment->kind = c.kind;
    message.markdown = c.markdown;
    EXPECT_EQ(msg_type_of(message, c.text), c.msg_type) << c.kind << c.text;
    const auto body = nlohmann::json::parse(send_body(message, c.text));
    EXPECT_EQ(body["msg_type"], c.msg_type);
    // `content` is itself a string of JSON inside the body, so this compares text, and key order
    // and spacing count.
    EXPECT_EQ(body["content"], c.content);
  }

  // The budget of a text over an image counts the post around it.
  message.attachment->kind = "image";
  message.markdown = false;
  // Each 'x' is one byte and needs no JSON escape, so a text that fills the budget must bring the
  // body to exactly the limit, with no byte over or left unused.
  const std::string text(text_budget(message), 'x');
  EXPECT_EQ(send_body(message, text).size(), kPostBodyLimit);
}

}  // namespace
}  // namespace lark
