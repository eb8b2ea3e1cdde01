#include "launcher/engine/action.h"

#include <algorithm>
#include <cmath>

#include "launcher/engine/node.h"

namespace launcher::engine {

Action Action::wait(double seconds) {
  Action a;
  a.kind_ = Kind::Wait;
  a.seconds_ = seconds;
  return a;
}

Action Action::call(std::function<void()> fn) {
  Action a;
  a.kind_ = Kind::Call;
  a.fn_ = std::move(fn);
  return a;
}

Action Action::sequence(std::vector<Action> steps) {
  Action a;
  a.kind_ = Kind::Sequence;
  for (auto& s : steps) a.seconds_ += s.seconds_;
  a.children_ = std::move(steps);
  return a;
}

Action Action::repeatForever(Action body) {
  Action a;
  a.kind_ = Kind::RepeatForever;
  a.children_.push_back(std::move(body));
  return a;
}

Action Action::fadeOut(double seconds) {
  Action a;
  a.kind_ = Kind::FadeOut;
  a.seconds_ = seconds;
  return a;
}

Action Action::animate(std::vector<SpriteFrame> frames, double delayPerFrame) {
  Action a;
  a.kind_ = Kind::Animate;
  a.seconds_ = delayPerFrame * static_cast<double>(frames.size());
  a.frames_ = std::move(frames);
  return a;
}

void ActionRunner::start(Action action) {
  root_ = std::move(action);
  time_ = loop_.now();
  stack_.push_back(Frame{&root_});
  run();
}

void ActionRunner::stop() {
  stopped_ = true;
  if (pending_) loop_.cancel(pending_);
  pending_ = 0;
}

void ActionRunner::resumeAt(double at) {
  std::weak_ptr<ActionRunner> weak = shared_from_this();
  pending_ = loop_.scheduleAt(at, [weak, at] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    self->pending_ = 0;
    // Takes the planned time rather than the clock's, so a late timer does not push back the steps
    // after it.
    self->time_ = at;
    self->run();
  });
}

void ActionRunner::run() {
  // A callback may stop this runner (and drop the node's reference to it) mid-run.
  auto keepAlive = shared_from_this();
  constexpr double kFrame = 1.0 / 30;
  while (!stopped_ && !stack_.empty()) {
    Frame& f = stack_.back();
    const Action& a = *f.action;
    switch (a.kind_) {
      case Action::Kind::Wait:
        if (f.step++ == 0) {
          resumeAt(time_ + a.seconds_);
          return;
        }
        stack_.pop_back();
        break;
      case Action::Kind::Call: {
        stack_.pop_back();
        if (a.fn_) a.fn_();
        break;
      }
      case Action::Kind::Sequence:
        if (f.step < a.children_.size()) {
          const Action* child = &a.children_[f.step++];
          stack_.push_back(Frame{child});
        } else {
          stack_.pop_back();
        }
        break;
      case Action::Kind::RepeatForever:
        if (f.step > 0 && time_ <= f.startedAt) {
          // The body took no time; without a pause it would spin forever.
          f.startedAt = time_ - 1;
          resumeAt(time_ + 1.0 / 60);
          return;
        }
        ++f.step;
        f.startedAt = time_;
        stack_.push_back(Frame{&a.children_.front()});
        break;
      case Action::Kind::FadeOut: {
        if (f.step++ == 0) {
          f.startedAt = time_;
          f.endsAt = time_ + a.seconds_;
          f.startOpacity = node_.opacity();
        }
        // The last step is known when it is scheduled. Comparing the resumed time with the end
        // instead can fail for ever where a sum kept in an x87 register is wider than the same
        // sum stored (i386).
        if (f.lastStep || a.seconds_ <= 0 || time_ >= f.endsAt) {
          node_.setOpacity(0);
          stack_.pop_back();
          break;
        }
        double progress = (time_ - f.startedAt) / a.seconds_;
        node_.setOpacity(static_cast<int>(std::lround(f.startOpacity * (1.0 - progress))));
        const double next = time_ + kFrame;
        if (next >= f.endsAt) {
          f.lastStep = true;
          resumeAt(f.endsAt);
        } else {
          resumeAt(next);
        }
        return;
      }
      case Action::Kind::Animate: {
        if (f.step < a.frames_.size()) {
          if (auto* sprite = dynamic_cast<Sprite*>(&node_)) {
            const SpriteFrame& frame = a.frames_[f.step];
            sprite->setFile(frame.name, frame.originalSize);
          }
          ++f.step;
          resumeAt(time_ + a.seconds_ / static_cast<double>(a.frames_.size()));
          return;
        }
        stack_.pop_back();
        break;
      }
    }
  }
}

}  // namespace launcher::engine
