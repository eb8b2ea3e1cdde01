#pragma once
// Lets callbacks that may outlive their owner (delayed calls, alert answers) find out that it is
// gone: the owner holds a token, and the callbacks it hands out are wrapped by guard(). Main thread
// only.

#include <memory>
#include <utility>

namespace launcher::launch {

class LifeToken {
 public:
  LifeToken() = default;
  ~LifeToken() { *alive_ = false; }
  LifeToken(const LifeToken&) = delete;
  LifeToken& operator=(const LifeToken&) = delete;

  // Ends the token before its owner goes: every callback it guarded, and every one it guards
  // from now on, does nothing.
  void end() { *alive_ = false; }

  // `fn`, doing nothing once the token's owner is gone.
  template <typename Fn>
  auto guard(Fn fn) const {
    return [alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)](auto&&... args) {
      if (auto a = alive.lock(); a && *a) fn(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace launcher::launch
