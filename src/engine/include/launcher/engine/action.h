#pragma once
// Timed actions, described as values and run by a node. Deadlines chain from the scheduled time,
// not from when a callback happened to run, so a 5 s rotation stays on 5, 10, 15 s.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/engine/event_loop.h"
#include "launcher/engine/geometry.h"

namespace launcher::engine {

class Node;

struct SpriteFrame {
  std::string name;     // frame name in its atlas ("36/0001.png")
  std::string texture;  // texture file of the atlas
  Rect rect;
  Size originalSize;
  bool rotated = false;
};

class Action {
 public:
  enum class Kind { Wait, Call, Sequence, RepeatForever, FadeOut, Animate };

  static Action wait(double seconds);
  static Action call(std::function<void()> fn);
  static Action sequence(std::vector<Action> steps);
  static Action repeatForever(Action body);
  static Action fadeOut(double seconds);
  // Shows each frame for `delayPerFrame` seconds on the sprite that runs it.
  static Action animate(std::vector<SpriteFrame> frames, double delayPerFrame);

  Kind kind() const { return kind_; }
  double duration() const { return seconds_; }

 private:
  friend class ActionRunner;
  Kind kind_ = Kind::Wait;
  double seconds_ = 0;
  std::function<void()> fn_;
  std::vector<Action> children_;
  std::vector<SpriteFrame> frames_;
};

// Runs one action tree on one node: a small interpreter over the tree, so a long-running
// repeat holds a fixed amount of state. Internal to Node.
class ActionRunner : public std::enable_shared_from_this<ActionRunner> {
 public:
  ActionRunner(Node& node, EventLoop& loop) : node_(node), loop_(loop) {}
  void start(Action action);
  void stop();
  bool done() const { return stack_.empty() || stopped_; }

 private:
  struct Frame {
    const Action* action;
    size_t step = 0;
    double startedAt = 0;
    double endsAt = 0;
    int startOpacity = 0;
    bool lastStep = false;  // the step scheduled at the end is the last, whatever time it reads
  };
  void run();
  void resumeAt(double at);

  Node& node_;
  EventLoop& loop_;
  Action root_;
  std::vector<Frame> stack_;
  double time_ = 0;  // the scheduled time the interpreter is at
  TimerId pending_ = 0;
  bool stopped_ = false;
};

}  // namespace launcher::engine
