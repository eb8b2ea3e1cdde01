#pragma once
// The scene graph of the engine stand-in: nodes with geometry, z order, opacity, children and the
// timed actions they run. A node owns its children; removing a node from the graph stops its
// actions and those of its children, so nothing scheduled by a removed node ever runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/engine/action.h"
#include "launcher/engine/geometry.h"

namespace launcher::engine {

class Director;

class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(Director& director) : director_(director) {}
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  virtual std::string kind() const { return "node"; }

  Director& director() const { return director_; }

  void setPosition(Vec2 p) { position_ = p; }
  Vec2 position() const { return position_; }
  void setAnchorPoint(Vec2 a) { anchor_ = a; }
  Vec2 anchorPoint() const { return anchor_; }
  void setContentSize(Size s) { contentSize_ = s; }
  Size contentSize() const { return contentSize_; }
  void setScale(float s) { scaleX_ = scaleY_ = s; }
  void setScaleX(float s) { scaleX_ = s; }
  void setScaleY(float s) { scaleY_ = s; }
  float scaleX() const { return scaleX_; }
  float scaleY() const { return scaleY_; }
  void setOpacity(int o) { opacity_ = o < 0 ? 0 : (o > 255 ? 255 : o); }
  int opacity() const { return opacity_; }
  void setVisible(bool v) { visible_ = v; }
  bool visible() const { return visible_; }
  int localZOrder() const { return z_; }
  void setLocalZOrder(int z);
  void setName(std::string n) { name_ = std::move(n); }
  const std::string& name() const { return name_; }
  void setTag(int t) { tag_ = t; }
  int tag() const { return tag_; }

  // Children in drawing order: ascending z, insertion order among equals.
  void addChild(std::shared_ptr<Node> child, int z = 0);
  void removeChild(const std::shared_ptr<Node>& child);
  void removeFromParent();
  void removeAllChildren();
  const std::vector<std::shared_ptr<Node>>& children() const { return children_; }
  Node* parent() const { return parent_; }
  bool running() const { return running_; }

  // Timed actions. Each runs on the main loop at its own deadlines.
  void runAction(Action action);
  void stopAllActions();
  size_t runningActionCount() const;

  // Lifecycle; the director calls these on the running scene, which passes them down.
  virtual void onEnter();
  virtual void onEnterTransitionDidFinish();
  virtual void onExitTransitionDidStart();
  virtual void onExit();
  virtual void cleanup();

  // Script-style lifecycle handler: receives "enter", "exit", "cleanup",
  // "enterTransitionFinish", "exitTransitionStart".
  void setLifecycleHandler(std::function<void(const std::string&)> h) { lifecycle_ = std::move(h); }
  void clearLifecycleHandler() { lifecycle_ = nullptr; }
  bool hasLifecycleHandler() const { return static_cast<bool>(lifecycle_); }

 protected:
  void notify(const char* event);

 private:
  friend class ActionRunner;
  void sortChildren();

  Director& director_;
  Vec2 position_{0, 0};
  Vec2 anchor_{0, 0};
  Size contentSize_{0, 0};
  float scaleX_ = 1, scaleY_ = 1;
  int opacity_ = 255;
  bool visible_ = true;
  int z_ = 0;
  uint64_t arrival_ = 0;
  std::string name_;
  int tag_ = -1;
  std::vector<std::shared_ptr<Node>> children_;
  Node* parent_ = nullptr;
  bool running_ = false;
  bool transitionFinished_ = false;
  std::function<void(const std::string&)> lifecycle_;
  std::vector<std::shared_ptr<ActionRunner>> actions_;
};

class Scene : public Node {
 public:
  explicit Scene(Director& d);
  std::string kind() const override { return "scene"; }
};

// A picture from an image file; its content size is the picture's natural size.
class Sprite : public Node {
 public:
  // `file` is the name as given; `fullPath` is where it was found ("" when missing: an empty sprite).
  Sprite(Director& d, std::string file, Size natural);
  std::string kind() const override { return "sprite"; }
  const std::string& file() const { return file_; }
  void setFile(std::string file, Size natural);
  void setFlippedX(bool f) { flippedX_ = f; }
  bool flippedX() const { return flippedX_; }

 private:
  std::string file_;
  bool flippedX_ = false;
};

struct Color3 {
  int r = 255, g = 255, b = 255;
};
struct Color4 {
  int r = 0, g = 0, b = 0, a = 0;
};

class Label : public Node {
 public:
  Label(Director& d, std::string text, std::string font, float fontSize);
  std::string kind() const override { return "label"; }
  void setString(std::string text);
  const std::string& text() const { return text_; }
  const std::string& fontName() const { return font_; }
  float fontSize() const { return fontSize_; }
  void setColor(Color3 c) { color_ = c; }
  Color3 color() const { return color_; }
  // Called with the new text whenever it changes (the desktop host mirrors the status label).
  void setTextObserver(std::function<void(const std::string&)> o) { observer_ = std::move(o); }

 private:
  void measure();
  std::string text_, font_;
  float fontSize_;
  Color3 color_;
  std::function<void(const std::string&)> observer_;
};

class LayerColor : public Node {
 public:
  LayerColor(Director& d, Color4 color, Size size);
  std::string kind() const override { return "layer_color"; }
  Color4 color() const { return color_; }

 private:
  Color4 color_;
};

// A sprite stretched in nine slices; the cap insets mark the part that stretches.
class Scale9Sprite : public Node {
 public:
  Scale9Sprite(Director& d, std::string file, Size natural, Rect capInsets);
  std::string kind() const override { return "scale9_sprite"; }
  const std::string& file() const { return file_; }
  Rect capInsets() const { return insets_; }

 private:
  std::string file_;
  Rect insets_;
};

class LoadingBar : public Node {
 public:
  enum class Direction { Left, Right };
  LoadingBar(Director& d, std::string file, Size natural);
  std::string kind() const override { return "loading_bar"; }
  const std::string& file() const { return file_; }
  void setPercent(float p) { percent_ = p < 0 ? 0 : (p > 100 ? 100 : p); }
  float percent() const { return percent_; }
  void setDirection(Direction d) { direction_ = d; }
  Direction direction() const { return direction_; }
  // With nine-slice on, the picture is stretched to the content size keeping the parts outside
  // the cap insets (pixels of the picture) at their size.
  void setScale9Enabled(bool on) { scale9_ = on; }
  bool scale9Enabled() const { return scale9_; }
  void setCapInsets(Rect insets) { insets_ = insets; }
  Rect capInsets() const { return insets_; }

 private:
  std::string file_;
  float percent_ = 0;
  Direction direction_ = Direction::Left;
  bool scale9_ = false;
  Rect insets_;
};

}  // namespace launcher::engine
