// The loading screen of the update scene and its presentation of update events.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/action.h"
#include "engine/director.h"
#include "launch/update_scene.h"

namespace launch {

namespace {

const char* const kBackground = "image/ui/login/dldt.jpg";
const char* const kLogo = "image/ui/login/logo.png";
const char* const kCorner = "image/ui/login/yjad.png";
const char* const kBar = "image/ui/login/jdt-5.png";
const char* const kBarDecoration = "image/ui/login/jdt-1.png";
const char* const kBarFrame = "image/ui/login/jdt-2.png";
const char* const kStrip = "image/ui/login/dldtbg.png";
const char* const kAnimationAtlas = "image/ui/effect/36.plist";

constexpr engine::Color3 kWhite{255, 255, 255};
constexpr engine::Color3 kTipColour{249, 230, 203};
// Labels sit above the pictures and the bar, which are added at 0.
constexpr int kLabelZ = 10;

// 0.4567 gives "45.67% " and 1 gives "100.00% "; the trailing space separates the number from the
// speed text put after it.
std::string percentText(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%3.2f%% ", fraction * 100);
  return buf;
}

}  // namespace

std::shared_ptr<engine::Label> UpdateScene::makeLabel(const std::string& text, float fontSize, engine::Color3 color) {
  auto label = std::make_shared<engine::Label>(services_.director, text, services_.globals.text("DEFAULT_FONTNAME"),
                                               fontSize);
  label->setColor(color);
  return label;
}

void UpdateScene::reportMissing(const std::string& what, const std::string& file) {
  services_.log.write("update scene: missing " + what + " " + file);
  services_.trace.record("scene_missing", {{"what", what}, {"file", file}});
}

// A required picture that is missing gives an empty sprite of size 0 in its place, so the rest of
// the screen and every timer still work; the gap is logged and traced.
std::shared_ptr<engine::Sprite> UpdateScene::makeRequiredSprite(const std::string& file) {
  auto sprite = services_.director.makeSprite(file);
  if (sprite->contentSize() == engine::Size{}) reportMissing("picture", file);
  return sprite;
}

// A missing picture is reported and counts as size 0. The bar and its frame set their content size
// themselves afterwards, so they still get their place on the screen.
engine::Size UpdateScene::requiredPictureSize(const std::string& file) {
  auto size = services_.director.imageSize(file);
  if (!size) {
    reportMissing("picture", file);
    return {};
  }
  return *size;
}

void UpdateScene::_addUI() {
  const Display& d = display_;

  auto background = makeRequiredSprite(kBackground);
  const engine::Size bg = background->contentSize();
  // The larger ratio makes the picture cover the display without distortion: 1024x768 on 1280x720
  // gives max(1.25, 0.94) = 1.25, and the surplus height runs over the edges. An empty sprite is
  // skipped, as its size would be a zero divisor.
  if (bg.width > 0 && bg.height > 0)
    background->setScale(static_cast<float>(std::max(d.width / bg.width, d.height / bg.height)));
  d.align(*background, CENTER, d.cx, d.cy);
  addChild(background, 0);

  auto logo = makeRequiredSprite(kLogo);
  d.align(*logo, CENTER, 732.97, 481.64);
  // Added to the background and not to the scene, so the fixed position above is in the picture's
  // coordinates and follows its scale.
  background->addChild(logo);

  // showStatus() writes to this label and startSpeedRefresh() runs its timer on it; both do
  // nothing while it is null.
  _label = makeLabel("載入中...", 24, kWhite);
  if (statusObserver_) _label->setTextObserver(statusObserver_);
  d.align(*_label, CENTER, d.cx, 93);
  addChild(_label, kLabelZ);

  addLoadingAnimation();
  addVersionLabel();
  addCornerPicture();
  publishProgress();
}

void UpdateScene::addLoadingAnimation() {
  auto sprite = std::make_shared<engine::Sprite>(services_.director, "", engine::Size{});
  std::vector<engine::SpriteFrame> frames;
  auto& cache = services_.director.spriteFrames();
  if (!cache.addSpriteFramesWithFile(kAnimationAtlas)) reportMissing("atlas", kAnimationAtlas);
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "36/%04d.png", i);
    // Names run from 36/0001.png to 36/0010.png. A frame that is not found is left out, which
    // shortens the loop; all ten at 0.05 s make half a second.
    if (auto frame = cache.frame(name)) frames.push_back(*frame);
  }
  display_.align(*sprite, CENTER, display_.cx, display_.cy);
  addChild(sprite, 0);
  // Without frames the sprite stays empty: an animation of nothing would only spin the loop.
  if (!frames.empty())
    sprite->runAction(engine::Action::repeatForever(engine::Action::animate(std::move(frames), 0.05)));
}

void UpdateScene::addVersionLabel() {
  const platform::Globals& g = services_.globals;
  std::string fallback = g.text("AppVersion") + "_" + g.text("APPResVersion");
  // The stored version wins. Without one, AppVersion "1.2" and APPResVersion "34" show as
  // "1.2_34".
  auto label = makeLabel(services_.prefs.getString("resversion", fallback), 16, kWhite);
  display_.align(*label, CENTER_RIGHT, display_.width - 20, 25);
  addChild(label, kLabelZ);
}

void UpdateScene::addCornerPicture() {
  auto size = services_.director.imageSize(kCorner);
  if (!size) return;  // optional: the screen is complete without it
  auto corner = std::make_shared<engine::Sprite>(services_.director, kCorner, *size);
  // Half the size plus a margin leaves 16 to the right edge and 46 below: a picture 100 wide on a
  // display of 1280 is centred at 1214 and ends at 1264.
  display_.align(*corner, CENTER, display_.width - size->width / 2 - 16, size->height / 2 + 46);
  addChild(corner, 0);
}

void UpdateScene::setProgress(const platform::Value& fraction) {
  double f = 0;
  // A value that is not a number changes nothing. The first usable one builds the bar group, so
  // barbg is null until then. The fraction is not clamped here; showProgress() does that before
  // calling.
  if (!fraction.toNumber(&f)) return;
  if (!barbg) buildProgressGroup();
  barbg->setPercent(static_cast<float>(f * 100));
  publishProgress();
}

void UpdateScene::buildProgressGroup() {
  const Display& d = display_;

  barbg = std::make_shared<engine::LoadingBar>(services_.director, kBar, requiredPictureSize(kBar));
  barbg->setDirection(engine::LoadingBar::Direction::Left);
  barbg->setScale9Enabled(true);
  barbg->setCapInsets({1, 0, 86, 19});
  // The bar is 80 narrower than its frame below, and both are centred on the same point, so the
  // frame reaches 40 past it on each side: 900 and 980 on a display of 1280.
  barbg->setContentSize({static_cast<float>(d.width - 380), 19});
  barbg->setPercent(0);
  d.align(*barbg, CENTER, d.cx, 93);
  addChild(barbg, 0);

  auto decoration = makeRequiredSprite(kBarDecoration);
  d.align(*decoration, CENTER, d.cx, 100);
  addChild(decoration, 0);

  auto frame = std::make_shared<engine::Scale9Sprite>(services_.director, kBarFrame, requiredPictureSize(kBarFrame),
                                                      engine::Rect{58, 20, 50, 10});
  frame->setContentSize({static_cast<float>(d.width - 300), 61});
  d.align(*frame, CENTER, d.cx, 93);
  addChild(frame, 0);

  addTipsLabel();

  auto strip = makeRequiredSprite(kStrip);
  const engine::Size s = strip->contentSize();
  // Stretched in width alone to span the display; the centre at half its height puts the lower
  // edge at 0. The check avoids dividing by the zero width of a missing picture.
  if (s.width > 0) strip->setScaleX(static_cast<float>(d.width / s.width));
  d.align(*strip, CENTER, d.cx, s.height / 2);
  addChild(strip, 0);
}

void UpdateScene::addTipsLabel() {
  // drawTip() reads the list back from the globals and draws from random_, so both the list and
  // the seed must be set before the first label is made.
  services_.globals.set("tipsLang", platform::Value::list(UpDateTipS()));
  random_.seed(static_cast<uint64_t>(services_.clock().wallSeconds()));
  tipsLabel_ = makeLabel(drawTip(), 22, kTipColour);
  display_.align(*tipsLabel_, CENTER, display_.cx, 50);
  addChild(tipsLabel_, kLabelZ);
  auto rotate = guarded([](UpdateScene& s) {
    s.tipsLabel_->setString(s.drawTip());
    s.publishProgress();
  });
  // The wait comes before the call, so the first tip also stays for five seconds.
  tipsLabel_->runAction(engine::Action::repeatForever(
      engine::Action::sequence({engine::Action::wait(5), engine::Action::call(std::move(rotate))})));
}

std::string UpdateScene::drawTip() {
  const platform::Value& list = services_.globals.get("tipsLang");
  // An empty list ends here, since a draw from 1 to 0 has no valid result. The global is read at
  // each draw, so a list replaced later is used from the next tip on.
  if (!list.isTable() || !list.asTable() || list.asTable()->array.empty()) return "";
  const auto& tips = list.asTable()->array;
  // The position counts from 1, hence the minus 1 for the index: with three tips, 1 to 3 become 0
  // to 2. The last tip is not remembered, so it can come up twice in a row.
  int position = random_.uniform(1, static_cast<int>(tips.size()));
  return tips[static_cast<size_t>(position - 1)].toText();
}

std::string UpdateScene::buildSpeedText() const {
  double bytesPerSecond = hooks_.downloadSpeed ? hooks_.downloadSpeed() : 0;
  // A speed that is negative, infinite or NaN shows as 0. Otherwise it is rounded down to units of
  // 1024 bytes: 2000 becomes "(1KB/s)".
  if (!std::isfinite(bytesPerSecond) || bytesPerSecond < 0) bytesPerSecond = 0;
  return "(" + platform::formatNumber(std::floor(bytesPerSecond / 1024)) + "KB/s)";
}

void UpdateScene::showStatus(const std::string& text) {
  if (_label) _label->setString(text);
}

void UpdateScene::recordState(const std::string& state) {
  // Passes stateValue_, not the value of the current event, so a branch that has a new value must
  // assign it first. Unknown events and malformed progress are recorded with the previous value.
  if (hooks_.recordState) hooks_.recordState(state, stateValue_);
}

void UpdateScene::_updateHandler(const std::string& state, const platform::Value& value) {
  services_.trace.record("update", {{"name", state}, {"value", value}});
  if (state == "success") {
    stateValue_ = value;
    recordState(state);
    if (hooks_.updateFinalResInfo) hooks_.updateFinalResInfo();
    // Delayed by a thirtieth of a second so that this handler returns, with the state recorded and
    // the resource info updated, before the listener runs.
    performWithDelay(guarded([](UpdateScene& s) { s.runSuccessListener(); }), 1.0 / 30);
  } else if (state == "error") {
    stateValue_ = value;
    recordState(state);
  } else if (state == "progress") {
    double downloaded = 0, total = 0;
    // Progress must be a list whose first two entries are numbers, bytes downloaded and bytes in
    // total. Anything else is recorded but leaves the bar and the text alone.
    const bool pair = value.isTable() && value.asTable() && value.asTable()->array.size() >= 2 &&
                      value.asTable()->array[0].toNumber(&downloaded) && value.asTable()->array[1].toNumber(&total);
    if (!pair) {
      recordState(state);
      return;
    }
    showProgress(downloaded, total);
  } else if (state == "state") {
    stateValue_ = value;
    statusBase_ = value.toText();
    recordState(state);
    showStatus(statusBase_);
    // Zero makes the one-second refresh skip its turn, so it does not add a speed to this status
    // text. lastSpeed is kept, so the next progress counts just the bytes since the last one.
    speed = 0;
  } else if (state == "downloadStart") {
    speed = 0;
    // A new download counts from 0 again, so the old total must not be subtracted from its first
    // progress.
    lastSpeed = 0;
    stateValue_ = "0%";
    statusBase_ = "0%";
    recordState(state);
    speedTxt = buildSpeedText();
    startSpeedRefresh();
  } else {
    recordState(state);
  }
  publishProgress();
}

void UpdateScene::showProgress(double downloaded, double total) {
  // Sums the bytes since the last reset and is not a rate: totals of 100 and then 250 give 100 +
  // 150 = 250. It serves to tell whether anything arrived; the speed shown comes from the hook.
  speed += downloaded - lastSpeed;
  lastSpeed = downloaded;
  // Every file of an update being empty leaves nothing to wait for: that is complete, not NaN.
  double fraction = total > 0 ? downloaded / total : 1;
  // Written as a negation so that NaN, for which comparisons are false, also becomes 1, like a
  // count above the total.
  if (!(fraction <= 1)) fraction = 1;
  if (fraction < 0) fraction = 0;
  progress_.percentText = percentText(fraction);
  stateValue_ = progress_.percentText;
  statusBase_ = progress_.percentText;
  recordState("progress");
  // speedTxt is reused here and rebuilt by the one-second refresh, so the speed stays readable
  // however often progress arrives.
  showStatus(progress_.percentText + speedTxt);
  setProgress(fraction);
}

void UpdateScene::startSpeedRefresh() {
  if (!_label) return;
  auto refresh = guarded([](UpdateScene& s) {
    if (s.speed == 0) return;
    s.speedTxt = s.buildSpeedText();
    s.showStatus(s.statusBase_ + s.speedTxt);
    s.publishProgress();
  });
  _label->runAction(engine::Action::repeatForever(
      engine::Action::sequence({engine::Action::wait(1), engine::Action::call(std::move(refresh))})));
}

void UpdateScene::runSuccessListener() {
  if (!_succHandler) return;
  auto listener = _succHandler;  // a copy: the listener may reassign the field while it runs
  listener();
  // Cleared after the call, so a second success does not run the same listener again.
  _succHandler = nullptr;
}

}  // namespace launch
