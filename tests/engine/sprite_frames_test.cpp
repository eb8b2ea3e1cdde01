/*
 * Checks how SpriteFrameCache::parse turns the text of a plist atlas into a list of frames, or
 * into nullopt when the text is malformed. One test reads a full atlas field by field. The other
 * runs a table of broken texts and ends with the smallest valid one, built from the same frame
 * string as some of the broken ones.
 */
#include "launcher/engine/sprite_frames.h"

#include <gtest/gtest.h>

namespace launcher::engine {
namespace {

// The two frames differ on purpose: the first is rotated and has a source size, the second has
// neither. The offset, the doctype and the array with an empty element are there to be stepped
// over without upsetting the frames.
const char* const kAtlas = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
  <dict>
    <key>frames</key>
    <dict>
      <key>36/0001.png</key>
      <dict>
        <key>frame</key><string>{{2,4},{64,32}}</string>
        <key>offset</key><string>{0,0}</string>
        <key>rotated</key><true/>
        <key>sourceSize</key><string>{70,40}</string>
        <key>aliases</key><array><string>one</string><string/></array>
      </dict>
      <key>36/0002.png</key>
      <dict>
        <key>frame</key><string>{{0,0},{10,20}}</string>
        <key>rotated</key><false/>
      </dict>
    </dict>
    <key>metadata</key>
    <dict>
      <key>format</key><integer>2</integer>
      <key>textureFileName</key><string>36.pvr.ccz</string>
    </dict>
  </dict>
</plist>
)";

TEST(SpriteFramesTest, ReadsEveryFrameOfAnAtlas) {
  auto frames = SpriteFrameCache::parse(kAtlas, "image/ui/effect/36.plist");
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 2u);
  const SpriteFrame& a = (*frames)[0];
  EXPECT_EQ(a.name, "36/0001.png");
  // The texture name in the metadata is relative to the atlas: the folder image/ui/effect/ comes
  // from the path given to parse, and 36.pvr.ccz from the text.
  EXPECT_EQ(a.texture, "image/ui/effect/36.pvr.ccz");
  // The pairs {2,4} and {64,32} are position and then size. The rotated flag does not swap width
  // and height here.
  EXPECT_EQ(a.rect.x, 2);
  EXPECT_EQ(a.rect.y, 4);
  EXPECT_EQ(a.rect.width, 64);
  EXPECT_EQ(a.rect.height, 32);
  EXPECT_TRUE(a.rotated);
  EXPECT_EQ(a.originalSize.width, 70);
  EXPECT_EQ(a.originalSize.height, 40);
  const SpriteFrame& b = (*frames)[1];
  EXPECT_FALSE(b.rotated);
  EXPECT_EQ(b.originalSize.width, 10) << "without a source size, the frame's own";
}

TEST(SpriteFramesTest, MalformedAtlasesGiveNothing) {
  // A valid frame, so that the cases using it fail for the fault they are named after; the last
  // check of this test shows that it parses.
  const std::string frame = "<key>f</key><dict><key>frame</key><string>{{0,0},{1,1}}</string></dict>";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no dict", "<plist></plist>"},
      {"unclosed", "<plist><dict><key>frames</key><dict>" + frame + "</dict>"},
      {"key without a value", "<dict><key>frames</key><dict>" + frame + "<key>g</key></dict></dict>"},
      {"value without a key", "<dict><key>frames</key><dict><string>x</string><dict/></dict></dict>"},
      {"frame without a rectangle", "<dict><key>frames</key><dict><key>f</key><dict/></dict></dict>"},
      {"unreadable rectangle", "<dict><key>frames</key><dict><key>f</key><dict><key>frame</key><string>{0,0}</string></dict></dict></dict>"},
      {"frames not a dict", "<dict><key>frames</key><string>x</string></dict>"},
      {"unknown value kind", "<dict><key>frames</key><date>x</date></dict>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fault refuses the whole atlas: in "key without a value" the good frame f comes first,
    // yet the result is nullopt, not a list of one.
    EXPECT_EQ(SpriteFrameCache::parse(c.text, "a.plist"), std::nullopt);
  }
  auto bare = SpriteFrameCache::parse("<dict><key>frames</key><dict>" + frame + "</dict></dict>", "a.plist");
  ASSERT_TRUE(bare) << "a dict at the top, without plist around it";
  EXPECT_EQ(bare->front().texture, "") << "no metadata, no texture";
}

}  // namespace
}  // namespace launcher::engine
