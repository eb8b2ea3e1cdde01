/*
 * Keeps touch listeners, each tied to a node, and delivers touches to those whose node is running,
 * the latest added first. Entries do not own their node: it must not be null, and its listeners
 * must be removed before it dies, which Node::cleanup does.
 */
#include "launcher/engine/touch.h"

#include <algorithm>

#include "launcher/engine/node.h"

namespace launcher::engine {

void EventDispatcher::addListenerWithSceneGraphPriority(TouchListener listener, Node* node) {
  entries_.push_back(Entry{++next_, node, std::move(listener)});
}

void EventDispatcher::removeListenersForNode(const Node* node) {
  std::erase_if(entries_, [node](const Entry& e) { return e.node == node; });
}

void EventDispatcher::removeAllListeners() { entries_.clear(); }

void EventDispatcher::dispatch(Phase phase, const std::vector<Touch>& touches) {
  // Handlers may remove listeners; deliver to a snapshot and re-check each one before calling.
  std::vector<uint64_t> ids;
  // Ids survive changes to the vector where iterators would not. A listener added by a handler
  // waits for the next dispatch.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) ids.push_back(it->id);
  for (uint64_t id : ids) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    if (it == entries_.end() || !it->node->running()) continue;
    // A copy, so a handler that removes its own listener does not destroy the function being run.
    TouchListener::Handler h;
    switch (phase) {
      case Phase::Began: h = it->listener.began; break;
      case Phase::Moved: h = it->listener.moved; break;
      case Phase::Ended: h = it->listener.ended; break;
      case Phase::Cancelled: h = it->listener.cancelled; break;
    }
    if (h) h(touches);
  }
}

}  // namespace launcher::engine
