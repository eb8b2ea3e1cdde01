#include "launcher/launch/core/url_path.h"

#include <gtest/gtest.h>

namespace launcher::launch {
namespace {

TEST(UrlPathTest, EveryByteButTheSlashAndTheUnreservedOnesIsEncoded) {
  struct Case {
    std::string name, path, url;
  };
  // The input is taken as raw bytes and not as half-encoded text: c%41.png gives c%2541.png, the
  // percent sign itself becoming %25.
  const Case cases[] = {
      {"plain", "res/ui/a-b_c.d~e.png", "res/ui/a-b_c.d~e.png"},
      {"space", "a b.png", "a%20b.png"},
      {"query and fragment marks", "q?x#y.png", "q%3Fx%23y.png"},
      {"percent sign", "c%41.png", "c%2541.png"},
      {"control characters", "t\tn\x7f.png", "t%09n%7F.png"},
      {"NUL", std::string("a\0b", 3), "a%00b"},
      {"sub-delimiters and colon", "(x)+[y]!$&',;=:@.png", "%28x%29%2B%5By%5D%21%24%26%27%2C%3B%3D%3A%40.png"},
      {"UTF-8 bytes", "\xe6\x8c\x89.png", "%E6%8C%89.png"},
      {"empty", "", ""},
      {"slashes stay", "/a//b/", "/a//b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeUrlPath(c.path), c.url);
  }
}

}  // namespace
}  // namespace launcher::launch
