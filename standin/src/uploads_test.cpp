// Image and file uploads on the HTTPS side: the multipart form read as the
// platform reads it, its refusals, and keys that work in sends and in
// downloads of the sent message's resources.
#include <gtest/gtest.h>

#include <optional>

#include "standin/src/open_api_fixture.h"
#include "standin/src/uploads.h"

namespace standin {
namespace {

using namespace std::string_view_literals;

// The start of a PNG file, its NULs included.
constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"sv;

// One part of a multipart form. Without file_name it is written as a plain value; with one it
// becomes a file part, with a filename and its own Content-Type.
struct Field {
  std::string name;
  std::string value;
  std::optional<std::string> file_name = std::nullopt;
};

// Writes the multipart body by hand: each part opens with "--" and the boundary, an empty line
// ends its headers, and "--b0undary--" closes the form. The default boundary is the one upload()
// announces, so passing another here makes a body that its header does not match. Values go in
// unescaped and must not contain the boundary line.
std::string form(const std::vector<Field>& fields, const std::string& boundary = "b0undary") {
  std::string out;
  for (const auto& field : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field.name + "\"";
    if (field.file_name) out += "; filename=\"" + *field.file_name + "\"";
    out += "\r\n";
    if (field.file_name) out += "Content-Type: application/octet-stream\r\n";
    out += "\r\n" + field.value + "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

// A form that is right in everything but perhaps the bytes, so that a refusal of it comes from the
// image itself.
std::vector<Field> image_form(std::string bytes) {
  return {{"image_type", "message"}, {"image", std::move(bytes), "shot.png"}};
}

// The same for files, without the optional duration. Passing an unlisted file_type, such as docx,
// makes that field the only wrong one.
std::vector<Field> file_form(std::string bytes, std::string file_type = "pdf") {
  return {{"file_type", std::move(file_type)},
          {"file_name", "report.pdf"},
          {"file", std::move(bytes), "report.pdf"}};
}

// Sends uploads, messages and downloads straight to serve_open_api, without a network. The
// requests read `bearer` when they are made, so a test that assigns another token acts as another
// app from then on.
struct UploadTest : OpenApiTest {
  std::string bearer = token();

  HttpAnswer upload(std::string_view path, const std::string& body,
                    const std::string& content_type = "multipart/form-data; boundary=b0undary",
                    std::optional<std::string> with_token = std::nullopt) {
    // with_token replaces the fixture's token for this one request only.
    HttpRequest request{"POST",
                        std::string(path),
                        {{"Authorization", "Bearer " + with_token.value_or(bearer)},
                         {"Content-Type", content_type}},
                        body};
    return serve_open_api(platform, request, at);
  }
  // Expects the upload to have been taken and reads its key from the answer's "data"; image
  // uploads name it image_key, file uploads file_key.
  std::string key_of(const HttpAnswer& answer, const char* member) {
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return parse_json(answer.body).value_or(Json())["data"].value(member, "");
  }
  // The type goes into the query as given, so a test can ask for a key as the wrong type.
  HttpAnswer fetch(const std::string& message_id, const std::string& key, const std::string& type) {
    const HttpRequest request{
        "GET",
        std::string(kMessagesPath) + "/" + message_id + "/resources/" + key + "?type=" + type,
        {{"Authorization", "Bearer " + bearer}},
        ""};
    return serve_open_api(platform, request, at);
  }
  // The API takes `content` as a string holding JSON, not as a nested object, hence the dump.
  HttpAnswer send(const std::string& msg_type, const Json& content) {
    return serve_open_api(
        platform,
        send_request(bearer,
                     {{"receive_id", "ou_9"}, {"msg_type", msg_type}, {"content", dump(content)}}),
        at);
  }
};

TEST_F(UploadTest, KeepsImagesAndFilesByteExactAndListsThem) {
  // The string is built from a view that knows its length: 16 bytes, three of them NUL. Reading it
  // as a C string would stop after the first 8.
  const std::string image(kPng);
  const auto image_key = key_of(upload(kImagesPath, form(image_form(image))), "image_key");
  EXPECT_TRUE(image_key.starts_with("img_v3_")) << image_key;
  const auto file_key = key_of(upload(kFilesPath, form({{"file_type", "opus"},
                                                        {"file_name", "voice.opus"},
                                                        {"duration", "3210"},
                                                        {"file", "abc", "voice.opus"}})),
                               "file_key");
  EXPECT_TRUE(file_key.starts_with("file_v3_")) << file_key;

  const auto listed = platform.uploads.to_json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["key"], image_key);
  EXPECT_EQ(listed[0]["app_id"], "cli_9f1e000000000001");
  EXPECT_EQ(listed[0]["type"], "image");
  EXPECT_EQ(listed[0]["image_format"], "png");
  EXPECT_EQ(listed[0]["size"], image.size());
  EXPECT_EQ(listed[1]["type"], "file");
  EXPECT_EQ(listed[1]["file_type"], "opus");
  EXPECT_EQ(listed[1]["file_name"], "voice.opus");
  // The form carried the text "3210"; the listing gives it as a number.
  EXPECT_EQ(listed[1]["duration"], 3210);
  // The SHA-256 of the three bytes "abc". It would differ if the line break that ends the part in
  // the form were kept as content.
  EXPECT_EQ(listed[1]["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Images and files share one counter.
  EXPECT_EQ(platform.recorder.counters.uploads, 2);
}

TEST_F(UploadTest, RefusesWhatThePlatformRefuses) {
  // The defaults are the commonest refusal code and the matching content type, so a case gives
  // them only where it differs.
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    std::int64_t code = 234001;
    std::string content_type = "multipart/form-data; boundary=b0undary";
  };
  // The second image_type has the same valid value as the first, so only the repetition can be the
  // reason for the refusal.
  std::vector<Field> twice = image_form(std::string(kPng));
  twice.push_back({"image_type", "message"});
  // Expected codes: 234001 for a form that cannot be read or has wrong fields, 234010 for empty
  // bytes, 234011 for an unknown image format, 234006 for too many bytes. An empty image has no
  // known signature either, so its 234010 fixes that emptiness is reported before the format. The
  // large image is 16 bytes of PNG start plus 9,999,985 of filler, 10,000,001 in all: one over the
  // limit.
  const std::vector<Case> cases = {
      {"not multipart", kImagesPath, form(image_form(std::string(kPng))), 234001,
       "application/json"},
      {"no boundary", kImagesPath, form(image_form(std::string(kPng))), 234001,
       "multipart/form-data"},
      {"another boundary", kImagesPath, form(image_form(std::string(kPng)), "other")},
      {"no closing boundary", kImagesPath,
       "--b0undary\r\nContent-Disposition: form-data; name=\"image_type\"\r\n\r\nmessage\r\n"},
      {"no image_type", kImagesPath, form({{"image", std::string(kPng), "a.png"}})},
      {"image_type other", kImagesPath,
       form({{"image_type", "banner"}, {"image", std::string(kPng), "a.png"}})},
      {"image not a file part", kImagesPath,
       form({{"image_type", "message"}, {"image", std::string(kPng)}})},
      {"a field twice", kImagesPath, form(twice)},
      {"an unknown field", kFilesPath,
       [] {
         // A valid form plus one field that uploads do not know.
         auto fields = file_form("x");
         fields.push_back({"extra", "1"});
         return form(fields);
       }()},
      {"empty image", kImagesPath, form(image_form("")), 234010},
      {"not an image", kImagesPath, form(image_form("%PDF-1.7")), 234011},
      {"image over 10 MB", kImagesPath,
       form(image_form(std::string(kPng) + std::string(kImageUploadLimit - kPng.size() + 1, 'x'))),
       234006},
      {"file_type other", kFilesPath, form(file_form("x", "docx"))},
      {"no file_name", kFilesPath, form({{"file_type", "stream"}, {"file", "x", "a.bin"}})},
      {"duration not whole", kFilesPath,
       form({{"file_type", "mp4"},
             {"file_name", "a.mp4"},
             {"duration", "1.5"},
             {"file", "x", "a.mp4"}})},
      {"empty file", kFilesPath, form(file_form("")), 234010},
      {"file over 30 MB", kFilesPath, form(file_form(std::string(kFileUploadLimit + 1, 'x'))),
       234006},
  };
  for (const auto& c : cases) {
    // The HTTP status is 400 for each of these; only the code in the body tells the reasons apart.
    const auto answer = upload(c.path, c.body, c.content_type);
    EXPECT_EQ(answer.status, 400u) << c.name;
    EXPECT_EQ(parse_json(answer.body).value_or(Json())["code"], c.code) << c.name << answer.body;
  }
  // A refused upload must leave nothing behind in the list.
  EXPECT_EQ(platform.uploads.to_json().size(), 0u);

  // The limits themselves are taken.
  key_of(upload(kImagesPath, form(image_form(std::string(kPng) +
                                             std::string(kImageUploadLimit - kPng.size(), 'x')))),
         "image_key");
  // Exactly 30,000,000 bytes. They are all "x" although the form says pdf: a file's content is not
  // compared with its file_type.
  key_of(upload(kFilesPath, form(file_form(std::string(kFileUploadLimit, 'x')))), "file_key");
  // The form is valid here, so the refusal is due to the unknown token.
  EXPECT_EQ(upload(kImagesPath, form(image_form(std::string(kPng))),
                   "multipart/form-data; boundary=b0undary", "t-nope")
                .status,
            400u);
}

TEST_F(UploadTest, KeysWorkInSendsAndDownloadsOfTheSentMessage) {
  // One upload of each kind the cases mix up: an image, a pdf file and an opus file, all from the
  // same app.
  const auto image = key_of(upload(kImagesPath, form(image_form(std::string(kPng)))), "image_key");
  const auto file = key_of(upload(kFilesPath, form(file_form("%PDF-1.7 body"))), "file_key");
  const auto voice = key_of(
      upload(kFilesPath,
             form({{"file_type", "opus"}, {"file_name", "v.opus"}, {"file", "OggS", "v.opus"}})),
      "file_key");

  struct Case {
    std::string msg_type;
    Json content;
    bool accepted;
  };
  // A post holds lines, each a list of elements. The image sits on the second line, after one with
  // text only, so its key is found only if the search covers more than the first line.
  const Json with_image = {
      {"zh_cn",
       {{"title", ""},
        {"content", Json::array({Json::array({{{"tag", "text"}, {"text", "see"}}}),
                                 Json::array({{{"tag", "img"}, {"image_key", image}}})})}}}};
  // The element is well formed, but its image_key names a file.
  const Json bad_post = {
      {"zh_cn",
       {{"content", Json::array({Json::array({{{"tag", "img"}, {"image_key", file}}})})}}}};
  // The opus file passes both as file and as audio, while the pdf passes as file only. In the
  // media case the image is right and the pdf in place of an mp4 causes the refusal.
  const std::vector<Case> cases = {
      {"image", {{"image_key", image}}, true},
      {"file", {{"file_key", file}}, true},
      {"file", {{"file_key", voice}}, true},
      {"audio", {{"file_key", voice}}, true},
      {"post", with_image, true},
      {"image", {{"image_key", file}}, false},
      {"image", {{"image_key", "img_v3_unknown"}}, false},
      {"image", Json::object(), false},
      {"file", {{"file_key", image}}, false},
      {"audio", {{"file_key", file}}, false},
      {"media", {{"file_key", file}, {"image_key", image}}, false},
      {"post", bad_post, false},
  };
  for (const auto& c : cases) {
    const auto answer = send(c.msg_type, c.content);
    const auto code = parse_json(answer.body).value_or(Json())["code"];
    // A key of the wrong kind, an unknown key and a missing key share one code.
    EXPECT_EQ(code, c.accepted ? 0 : 230001) << c.msg_type << " " << c.content.dump();
  }

  // The sent image message's resource is the uploaded bytes; only it.
  const auto sent = send("image", {{"image_key", image}});
  const auto message_id = parse_json(sent.body).value()["data"]["message_id"].get<std::string>();
  const auto fetched = fetch(message_id, image, "image");
  EXPECT_EQ(fetched.status, 200u);
  EXPECT_EQ(fetched.body, std::string(kPng));
  EXPECT_EQ(fetched.content_type, "image/png");
  // The message carries this key, but as an image.
  EXPECT_EQ(fetch(message_id, image, "file").status, 400u);
  // This key exists and belongs to the same app, but this message does not carry it.
  EXPECT_EQ(fetch(message_id, file, "file").status, 400u);
  const auto with_file = send("file", {{"file_key", file}});
  const auto file_message =
      parse_json(with_file.body).value()["data"]["message_id"].get<std::string>();
  const auto file_bytes = fetch(file_message, file, "file");
  EXPECT_EQ(file_bytes.body, "%PDF-1.7 body");
  // The content type follows from the file_type given at upload.
  EXPECT_EQ(file_bytes.content_type, "application/pdf");

  // Another app cannot send this app's keys.
  platform.credentials.add_app("cli_9f1e000000000002", "other");
  // From here on the fixture's requests come from the second app.
  bearer = answer(post(std::string(kTokenPath), {{"app_id", "cli_9f1e000000000002"},
                                                 {"app_secret", "other"}}))["tenant_access_token"]
               .get<std::string>();
  // The key still exists, yet for this app it is refused with the same code as an unknown one.
  EXPECT_EQ(parse_json(send("image", {{"image_key", image}}).body).value()["code"], 230001);
}

}  // namespace
}  // namespace standin
