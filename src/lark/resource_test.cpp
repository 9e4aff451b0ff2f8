#include "lark/resource.h"

#include <gtest/gtest.h>

#include <vector>

#include "lark/wire/ids.h"

namespace lark {
namespace {

TEST(CheckPlatformWord, TakesOnlyWhatCannotLeaveAPathSegment) {
  const std::string longest(kMaxIdLength, 'k');
  for (const std::string& ok : std::vector<std::string>{"om_dc13264520392913993dd051dba21dcf",
                                                        "file_456a92d6-c6ea-4de4-ac3f-7afcf44ac78g",
                                                        "img_v3_02ab_X", "-", "_", longest}) {
    EXPECT_TRUE(check_platform_word("key", ok).ok()) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", "..", "../etc/passwd", "a/b", "a\\b", "a?type=file", "a#b", "a%2Fb", "a b", "a.png",
           "img\n", std::string("a\0b", 3), "ключ", longest + "k"}) {
    EXPECT_FALSE(check_platform_word("key", bad).ok()) << bad;
  }
  const auto refused = check_platform_word("message id", "../x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "message id \"../x\" is not a platform id: those are 1 to 128 letters, digits, '_' or "
            "'-'");
}

TEST(ResourceType, ImagesAreImagesAndTheRestFilesButStickers) {
  struct Case {
    std::string kind, type, error;
  };
  const Case cases[] = {
      {"image", "image", ""},
      {"file", "file", ""},
      {"audio", "file", ""},
      {"video", "file", ""},
      {"sticker", "", "k1 is a sticker, and the platform does not let apps download stickers"},
      {"Image", "", "k1 is of kind \"Image\", which the platform's resource API does not serve"},
      {"", "", "k1 is of kind \"\", which the platform's resource API does not serve"},
  };
  for (const auto& c : cases) {
    const auto type = resource_type(c.kind, "k1");
    EXPECT_EQ(type.ok() ? std::string(*type) : type.error(), c.error.empty() ? c.type : c.error)
        << c.kind;
  }
}

TEST(ResourceUrl, PutsTheWordsInThePathAndTheTypeInTheQuery) {
  EXPECT_EQ(resource_url("https://open.feishu.cn", "om_1", "img_2", "image"),
            "https://open.feishu.cn/open-apis/im/v1/messages/om_1/resources/img_2?type=image");
}

TEST(ExtensionFor, ReadsTheMediaTypeAndIgnoresItsParameters) {
  struct Case {
    std::string content_type, extension;
  };
  const Case cases[] = {
      {"image/png", ".png"},
      {"IMAGE/PNG; charset=binary", ".png"},
      {" image/jpeg\t", ".jpg"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"application/pdf", ".pdf"},
      {"video/mp4", ".mp4"},
      {"audio/mpeg", ".mp3"},
      {"audio/ogg; codecs=opus", ".ogg"},
      {"application/octet-stream", ""},
      {"image/png2", ""},
      {"image", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extension_for(c.content_type), c.extension) << c.content_type;
}

}  // namespace
}  // namespace lark
