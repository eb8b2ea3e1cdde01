#pragma once
// Multi-touch listeners attached to nodes, and the dispatcher that delivers touches to the
// listeners whose nodes are on the running scene.

#include <functional>
#include <memory>
#include <vector>

#include "launcher/engine/geometry.h"

namespace launcher::engine {

class Node;

struct Touch {
  int id = 0;
  Vec2 location;
};

struct TouchListener {
  using Handler = std::function<void(const std::vector<Touch>&)>;
  Handler began, moved, ended, cancelled;
};

class EventDispatcher {
 public:
  // The listener lives with the node: it goes when the node is cleaned up or its listeners removed.
  void addListenerWithSceneGraphPriority(TouchListener listener, Node* node);
  void removeListenersForNode(const Node* node);
  void removeAllListeners();
  size_t listenerCount() const { return entries_.size(); }

  enum class Phase { Began, Moved, Ended, Cancelled };
  // Delivers one touch event to every listener whose node is running, top-most first.
  void dispatch(Phase phase, const std::vector<Touch>& touches);

 private:
  struct Entry {
    uint64_t id;
    Node* node;
    TouchListener listener;
  };
  uint64_t next_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace launcher::engine
