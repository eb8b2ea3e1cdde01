/*
 * Checks the JSON written for a node tree. The first test builds a scene from several node kinds
 * and reads back their fields and order; the second dumps a lone label holding broken bytes and
 * parses the resulting text. Neither runs the scene or advances the loop, since the dump needs
 * only the nodes.
 */
#include "launcher/engine/scene_dump.h"

#include <gtest/gtest.h>

#include "launcher/engine/director.h"
#include "support/scene_json.h"

namespace launcher::engine {
namespace {

TEST(SceneDumpTest, EveryNodeWithItsFieldsAndChildrenInDrawingOrder) {
  ManualClock clock;
  EventLoop loop(clock);
  Director director(loop);
  auto scene = std::make_shared<Scene>(director);
  auto label = std::make_shared<Label>(director, "載入中...", "", 24);
  label->setPosition({480, 93});
  auto sprite = std::make_shared<Sprite>(director, "bg.jpg", Size{1280, 720});
  // 0.75 here and 42.5 below are exact in a float, so the dumped numbers can be compared with ==
  // against double literals; a value such as 0.1f would not match 0.1.
  sprite->setScale(0.75f);
  sprite->setOpacity(128);
  auto logo = std::make_shared<Sprite>(director, "logo.png", Size{360, 170});
  logo->setVisible(false);
  sprite->addChild(logo);
  auto bar = std::make_shared<LoadingBar>(director, "bar.png", Size{88, 19});
  bar->setScale9Enabled(true);
  bar->setCapInsets({1, 0, 86, 19});
  bar->setPercent(42.5f);
  auto white = std::make_shared<LayerColor>(director, Color4{255, 255, 255, 255}, Size{960, 540});
  scene->addChild(label, 10);
  scene->addChild(white, 9999);
  scene->addChild(sprite, 0);
  // Shares z 0 with the sprite, so only insertion order puts it at kids[1].
  scene->addChild(bar, 0);

  nlohmann::json d = testing_support::sceneJson(*scene);
  EXPECT_EQ(d["kind"], "scene");
  // The logo hangs below the sprite and is not counted here. The check must stop the test on
  // failure, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(d["children"].size(), 4u);
  const auto& kids = d["children"];
  EXPECT_EQ(kids[0]["file"], "bg.jpg") << "ascending z, then the order added";
  EXPECT_EQ(kids[1]["kind"], "loading_bar");
  EXPECT_EQ(kids[2]["text"], "載入中...");
  EXPECT_EQ(kids[3]["kind"], "layer_color");

  const auto& bg = kids[0];
  EXPECT_EQ(bg["scale"]["x"], 0.75);
  EXPECT_EQ(bg["opacity"], 128);
  EXPECT_EQ(bg["size"]["width"], 1280);
  // The test sets no anchor, so this pins the sprite's default.
  EXPECT_EQ(bg["anchor"]["x"], 0.5);
  EXPECT_EQ(bg["z"], 0);
  EXPECT_EQ(bg["children"][0]["file"], "logo.png");
  EXPECT_EQ(bg["children"][0]["visible"], false);
  EXPECT_EQ(kids[1]["percent"], 42.5);
  EXPECT_EQ(kids[1]["capInsets"]["width"], 86);
  EXPECT_EQ(kids[2]["position"]["x"], 480);
  EXPECT_EQ(kids[2]["fontSize"], 24);
  EXPECT_EQ(kids[2]["z"], 10);
  EXPECT_EQ(kids[3]["color"], nlohmann::json::array({255, 255, 255, 255}));
}

TEST(SceneDumpTest, TextThatIsNotUtf8DoesNotBreakTheDump) {
  ManualClock clock;
  EventLoop loop(clock);
  Director director(loop);
  Label label(director, std::string("bad \xff\xfe text"), "", 20);
  std::string text = dumpSceneText(label);
  auto parsed = nlohmann::json::parse(text);
  // The bytes FF and FE never occur in UTF-8. Each becomes its own U+FFFD, written as EF BF BD,
  // and the text around them stays.
  EXPECT_EQ(parsed["text"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
}

}  // namespace
}  // namespace launcher::engine
