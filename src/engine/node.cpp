/*
 * Builds and takes down the node tree and passes lifecycle events through it. A parent holds its
 * children by shared pointer, and a child points back with a plain pointer that is cleared on
 * removal or when the parent dies. A child added to a running parent catches up with the parent's
 * state at once. Removal runs exit events, then cleanup, then the unlinking, so handlers still see
 * the parent. The node kinds at the end set their size and, but for LayerColor, a centred anchor.
 */
#include "launcher/engine/node.h"

#include <algorithm>

#include "launcher/engine/director.h"

namespace launcher::engine {

namespace {
uint64_t nextArrival() {
  static uint64_t counter = 0;
  return ++counter;
}
}  // namespace

// The runners were built with a reference to this node, so they are stopped before it goes.
// Children held elsewhere outlive it and must not keep a pointer to it. No events are sent from
// here.
Node::~Node() {
  for (auto& a : actions_) a->stop();
  for (auto& c : children_) c->parent_ = nullptr;
}

// The arrival number stays, so a node that returns to an earlier z takes its old place among its
// equals.
void Node::setLocalZOrder(int z) {
  z_ = z;
  if (parent_) parent_->sortChildren();
}

void Node::sortChildren() {
  std::stable_sort(children_.begin(), children_.end(), [](const auto& a, const auto& b) {
    // Lower z first, then the earlier arrival: (z 0, arrival 5), (z 0, arrival 7), (z -1, arrival
    // 9) sort as 9, 5, 7.
    return a->z_ != b->z_ ? a->z_ < b->z_ : a->arrival_ < b->arrival_;
  });
}

void Node::addChild(std::shared_ptr<Node> child, int z) {
  // A child that still has a parent is ignored; remove it there first.
  if (!child || child->parent_) return;
  child->z_ = z;
  child->arrival_ = nextArrival();
  child->parent_ = this;
  children_.push_back(child);
  sortChildren();
  if (running_) child->onEnter();
  if (transitionFinished_) child->onEnterTransitionDidFinish();
}

void Node::removeChild(const std::shared_ptr<Node>& child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return;
  // The caller's reference may be an element of children_ itself, as in removeAllChildren, so this
  // copy keeps the child alive past the erase.
  auto keep = *it;
  if (running_) {
    keep->onExitTransitionDidStart();
    keep->onExit();
  }
  // Cleanup also reaches a child that was not running and so got no exit events.
  keep->cleanup();
  keep->parent_ = nullptr;
  // Searched again because handlers may have added or re-sorted children since, which makes the
  // first iterator useless.
  children_.erase(std::find(children_.begin(), children_.end(), keep));
}

void Node::removeFromParent() {
  if (parent_) parent_->removeChild(shared_from_this());
}

void Node::removeAllChildren() {
  while (!children_.empty()) removeChild(children_.back());
}

void Node::runAction(Action action) {
  // Finished runners are dropped here so a node that keeps scheduling stays small.
  std::erase_if(actions_, [](const auto& r) { return r->done(); });
  auto runner = std::make_shared<ActionRunner>(*this, director_.loop());
  // Listed before it starts, so a stopAllActions during the start already finds it.
  actions_.push_back(runner);
  runner->start(std::move(action));
}

void Node::stopAllActions() {
  // The list is moved out first, so a stop that leads back to this node's actions does not change
  // the vector being walked.
  auto running = std::move(actions_);
  actions_.clear();
  for (auto& a : running) a->stop();
}

// Finished runners stay listed until the next runAction, so they are left out of the count.
size_t Node::runningActionCount() const {
  return static_cast<size_t>(std::count_if(actions_.begin(), actions_.end(), [](const auto& r) { return !r->done(); }));
}

void Node::notify(const char* event) {
  if (lifecycle_) {
    auto handler = lifecycle_;  // the handler may clear itself
    handler(event);
  }
}

// Children that a handler adds while the node enters are entered by addChild; the guards keep
// them from being entered a second time by the walk below.
void Node::onEnter() {
  // Set before the handler runs, so addChild enters what the handler adds.
  running_ = true;
  notify("enter");
  auto kids = children_;
  for (auto& c : kids)
    if (!c->running_) c->onEnter();
}

void Node::onEnterTransitionDidFinish() {
  transitionFinished_ = true;
  notify("enterTransitionFinish");
  auto kids = children_;
  for (auto& c : kids)
    if (!c->transitionFinished_) c->onEnterTransitionDidFinish();
}

// The flags stay set until onExit, so the node still counts as running in this handler.
void Node::onExitTransitionDidStart() {
  notify("exitTransitionStart");
  auto kids = children_;
  for (auto& c : kids) c->onExitTransitionDidStart();
}

void Node::onExit() {
  running_ = false;
  transitionFinished_ = false;
  notify("exit");
  auto kids = children_;
  for (auto& c : kids) c->onExit();
}

void Node::cleanup() {
  stopAllActions();
  // The dispatcher's entries point at the node without owning it, so they must go before it can be
  // destroyed.
  director_.dispatcher().removeListenersForNode(this);
  notify("cleanup");
  auto kids = children_;
  for (auto& c : kids) c->cleanup();
}

Scene::Scene(Director& d) : Node(d) {
  setContentSize(d.winSize());
  setAnchorPoint({0.5f, 0.5f});
}

Sprite::Sprite(Director& d, std::string file, Size natural) : Node(d), file_(std::move(file)) {
  setAnchorPoint({0.5f, 0.5f});
  setContentSize(natural);
}

void Sprite::setFile(std::string file, Size natural) {
  file_ = std::move(file);
  setContentSize(natural);
}

Label::Label(Director& d, std::string text, std::string font, float fontSize)
    : Node(d), text_(std::move(text)), font_(std::move(font)), fontSize_(fontSize) {
  setAnchorPoint({0.5f, 0.5f});
  measure();
}

void Label::setString(std::string text) {
  // An equal text neither measures again nor calls the observer. For a new one the observer runs
  // last and sees the new size.
  if (text == text_) return;
  text_ = std::move(text);
  measure();
  if (observer_) observer_(text_);
}

void Label::measure() {
  // No font rasteriser here: a CJK-sized cell per character is close enough for layout dumps.
  size_t chars = 0;
  // UTF-8 continuation bytes (0x80 to 0xBF) are not counted: "é" is C3 A9 and counts once, so "aé"
  // at font size 20 measures 40 by 24.
  for (unsigned char c : text_)
    if ((c & 0xC0) != 0x80) ++chars;
  setContentSize({static_cast<float>(chars) * fontSize_, fontSize_ * 1.2f});
}

LayerColor::LayerColor(Director& d, Color4 color, Size size) : Node(d), color_(color) {
  setContentSize(size);
}

Scale9Sprite::Scale9Sprite(Director& d, std::string file, Size natural, Rect capInsets)
    : Node(d), file_(std::move(file)), insets_(capInsets) {
  setAnchorPoint({0.5f, 0.5f});
  setContentSize(natural);
}

LoadingBar::LoadingBar(Director& d, std::string file, Size natural) : Node(d), file_(std::move(file)) {
  setAnchorPoint({0.5f, 0.5f});
  setContentSize(natural);
}

}  // namespace launcher::engine
