// The loading screen of the update scene and its presentation of update events.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "launcher/engine/action.h"
#include "launcher/engine/director.h"
#include "launcher/launch/scene/loading_screen.h"

namespace launcher::launch {

namespace {

const char* const kBackground = "image/ui/login/dldt.jpg";
const char* const kLogo = "image/ui/login/logo.png";
const char* const kCorner = "image/ui/login/yjad.png";
const char* const kBar = "image/ui/login/jdt-5.png";
const char* const kBarDecoration = "image/ui/login/jdt-1.png";
const char* const kBarFrame = "image/ui/login/jdt-2.png";
const char* const kStrip = "image/ui/login/dldtbg.png";
const char* const kAnimationAtlas = "image/ui/effect/36.plist";

// Pictures are added at order 0, so text at this order is kept apart from them, above the bar
// group that joins the scene long after the status label.
constexpr engine::Color3 kWhite{255, 255, 255};
constexpr engine::Color3 kTipColour{249, 230, 203};
constexpr int kLabelZ = 10;

// A fraction of 0.256 gives "25.60% ". The trailing space separates it from the speed text that
// showProgress and the refresh timer append.
std::string percentText(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%3.2f%% ", fraction * 100);
  return buf;
}

}  // namespace

std::shared_ptr<engine::Label> LoadingScreen::makeLabel(const std::string& text, float fontSize, engine::Color3 color) {
  auto label = std::make_shared<engine::Label>(ctx_.services.director, text, ctx_.services.globals.text("DEFAULT_FONTNAME"),
                                               fontSize);
  label->setColor(color);
  return label;
}

// For the bar and its frame, which are not plain sprites and so cannot come from
// makeRequiredSprite. A missing picture is reported and gives size 0, so the node is still made.
engine::Size LoadingScreen::requiredPictureSize(const std::string& file) {
  auto size = ctx_.services.director.imageSize(file);
  if (!size) {
    reportMissing(ctx_, "picture", file);
    return {};
  }
  return *size;
}

// `successDue` is called unchecked on "success", so it must not be empty.
LoadingScreen::LoadingScreen(SceneContext context, std::function<void()> successDue)
    : ctx_(context), successDue_(std::move(successDue)) {}

std::shared_ptr<engine::Sprite> LoadingScreen::makeRequiredSprite(const std::string& file) {
  return launch::makeRequiredSprite(ctx_, file);
}

// The observer is kept as well as attached, so it may be set before build(), which attaches it
// when it makes the label.
void LoadingScreen::setStatusObserver(std::function<void(const std::string&)> observer) {
  statusObserver_ = std::move(observer);
  if (label_) label_->setTextObserver(statusObserver_);
}

void LoadingScreen::setProgressObserver(std::function<void(const LoadingProgress&)> observer) {
  progressObserver_ = std::move(observer);
}

// Rebuilds the record from the nodes as they stand; those not made yet read as empty text, no bar
// and 0 percent. percentText is not touched here: showProgress sets it.
void LoadingScreen::publishProgress() {
  progress_.status = label_ ? label_->text() : "";
  progress_.hasBar = bar_ != nullptr;
  progress_.percent = bar_ ? bar_->percent() : 0;
  progress_.speedText = speedText_;
  progress_.tip = tipsLabel_ ? tipsLabel_->text() : "";
  if (progressObserver_) progressObserver_(progress_);
}

// Makes the status label that showStatus and startSpeedRefresh need; before this call both do
// nothing. The progress bar is left out until setProgress gets its first number.
void LoadingScreen::build() {
  const Display& d = ctx_.display;

  auto background = makeRequiredSprite(kBackground);
  const engine::Size bg = background->contentSize();
  if (bg.width > 0 && bg.height > 0)
    background->setScale(static_cast<float>(std::max(d.width / bg.width, d.height / bg.height)));
  d.align(*background, CENTER, d.cx, d.cy);
  ctx_.scene.addChild(background, 0);

  auto logo = makeRequiredSprite(kLogo);
  d.align(*logo, CENTER, 732.97, 481.64);
  background->addChild(logo);

  label_ = makeLabel("載入中...", 24, kWhite);
  if (statusObserver_) label_->setTextObserver(statusObserver_);
  d.align(*label_, CENTER, d.cx, 93);
  ctx_.scene.addChild(label_, kLabelZ);

  addLoadingAnimation();
  addVersionLabel();
  addCornerPicture();
  publishProgress();
}

void LoadingScreen::addLoadingAnimation() {
  auto sprite = std::make_shared<engine::Sprite>(ctx_.services.director, "", engine::Size{});
  std::vector<engine::SpriteFrame> frames;
  auto& cache = ctx_.services.director.spriteFrames();
  if (!cache.addSpriteFramesWithFile(kAnimationAtlas)) reportMissing(ctx_, "atlas", kAnimationAtlas);
  // Looks up "36/0001.png" to "36/0010.png". A frame the cache lacks is skipped, which shortens
  // the round: all ten at 0.05 s take 0.5 s.
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "36/%04d.png", i);
    if (auto frame = cache.frame(name)) frames.push_back(*frame);
  }
  ctx_.display.align(*sprite, CENTER, ctx_.display.cx, ctx_.display.cy);
  ctx_.scene.addChild(sprite, 0);
  // Without frames the sprite stays empty: an animation of nothing would only spin the loop.
  if (!frames.empty())
    sprite->runAction(engine::Action::repeatForever(engine::Action::animate(std::move(frames), 0.05)));
}

void LoadingScreen::addVersionLabel() {
  const platform::Globals& g = ctx_.services.globals;
  // Used when no "resversion" is stored: "1.2" and "34" give "1.2_34".
  std::string fallback = g.text("AppVersion") + "_" + g.text("APPResVersion");
  auto label = makeLabel(ctx_.services.prefs.getString("resversion", fallback), 16, kWhite);
  ctx_.display.align(*label, CENTER_RIGHT, ctx_.display.width - 20, 25);
  ctx_.scene.addChild(label, kLabelZ);
}

void LoadingScreen::addCornerPicture() {
  auto size = ctx_.services.director.imageSize(kCorner);
  if (!size) return;  // optional: the screen is complete without it
  auto corner = std::make_shared<engine::Sprite>(ctx_.services.director, kCorner, *size);
  // Positions are centres, so half the picture's size is taken off to leave 16 at the right and 46
  // below. At a display width of 960, a 100 by 40 picture is centred at 894, 66.
  ctx_.display.align(*corner, CENTER, ctx_.display.width - size->width / 2 - 16, size->height / 2 + 46);
  ctx_.scene.addChild(corner, 0);
}

// A value that is not a number is ignored and does not even create the bar. The range is not
// checked here; showProgress clamps to 0..1 before calling, and other callers must pass a fraction
// too.
void LoadingScreen::setProgress(const platform::Value& fraction) {
  double f = 0;
  if (!fraction.toNumber(&f)) return;
  if (!bar_) buildProgressGroup();
  bar_->setPercent(static_cast<float>(f * 100));
  publishProgress();
}

// Runs once, since setProgress calls it only while bar_ is null, and it must set bar_ because
// setProgress uses it straight afterwards.
void LoadingScreen::buildProgressGroup() {
  const Display& d = ctx_.display;

  bar_ = std::make_shared<engine::LoadingBar>(ctx_.services.director, kBar, requiredPictureSize(kBar));
  bar_->setDirection(engine::LoadingBar::Direction::Left);
  bar_->setScale9Enabled(true);
  bar_->setCapInsets({1, 0, 86, 19});
  bar_->setContentSize({static_cast<float>(d.width - 380), 19});
  bar_->setPercent(0);
  d.align(*bar_, CENTER, d.cx, 93);
  ctx_.scene.addChild(bar_, 0);

  auto decoration = makeRequiredSprite(kBarDecoration);
  d.align(*decoration, CENTER, d.cx, 100);
  ctx_.scene.addChild(decoration, 0);

  auto frame = std::make_shared<engine::Scale9Sprite>(ctx_.services.director, kBarFrame, requiredPictureSize(kBarFrame),
                                                      engine::Rect{58, 20, 50, 10});
  // The frame is 80 wider than the bar and shares its centre, so it reaches 40 past each end: 660
  // against 580 at a display width of 960.
  frame->setContentSize({static_cast<float>(d.width - 300), 61});
  d.align(*frame, CENTER, d.cx, 93);
  ctx_.scene.addChild(frame, 0);

  addTipsLabel();

  auto strip = makeRequiredSprite(kStrip);
  const engine::Size s = strip->contentSize();
  // Only the width is stretched to the display. The height stays, so centring at half of it rests
  // the strip on the bottom edge.
  if (s.width > 0) strip->setScaleX(static_cast<float>(d.width / s.width));
  d.align(*strip, CENTER, d.cx, s.height / 2);
  ctx_.scene.addChild(strip, 0);
}

void LoadingScreen::addTipsLabel() {
  // drawTip reads the list back from the globals at each draw, so a list stored there later is
  // used from the next draw on.
  ctx_.services.globals.set("tipsLang", platform::Value::list(UpDateTipS()));
  // The seed is in whole seconds, so two starts within the same second draw the same tips.
  random_.seed(static_cast<uint64_t>(ctx_.services.clock().wallSeconds()));
  tipsLabel_ = makeLabel(drawTip(), 22, kTipColour);
  ctx_.display.align(*tipsLabel_, CENTER, ctx_.display.cx, 50);
  ctx_.scene.addChild(tipsLabel_, kLabelZ);
  // The callback uses tipsLabel_ unchecked, so the label must be set first. Draws are independent,
  // so the same tip can come twice in a row.
  auto rotate = life_.guard([this] {
    tipsLabel_->setString(drawTip());
    publishProgress();
  });
  tipsLabel_->runAction(engine::Action::repeatForever(
      engine::Action::sequence({engine::Action::wait(5), engine::Action::call(std::move(rotate))})));
}

// Gives an empty text when "tipsLang" is not a table or has no entries. Positions count from 1: of
// 37 tips, position 37 is index 36.
std::string LoadingScreen::drawTip() {
  const platform::Value& list = ctx_.services.globals.get("tipsLang");
  if (!list.isTable() || !list.asTable() || list.asTable()->array.empty()) return "";
  const auto& tips = list.asTable()->array;
  int position = random_.uniform(1, static_cast<int>(tips.size()));
  return tips[static_cast<size_t>(position - 1)].toText();
}

// Rounds down to whole KB, so 1536 bytes per second counts as 1 and anything below 1024 as 0. A
// missing hook or a negative or non-finite speed also counts as 0.
std::string LoadingScreen::buildSpeedText() const {
  double bytesPerSecond = ctx_.hooks.downloadSpeed ? ctx_.hooks.downloadSpeed() : 0;
  if (!std::isfinite(bytesPerSecond) || bytesPerSecond < 0) bytesPerSecond = 0;
  return "(" + platform::formatNumber(std::floor(bytesPerSecond / 1024)) + "KB/s)";
}

void LoadingScreen::showStatus(const std::string& text) {
  if (label_) label_->setString(text);
}

// Passes on stateValue_, not the event's own value, so handle() must store a new value before this
// call. Unknown events go out with the value stored last.
void LoadingScreen::recordState(const std::string& state) {
  if (ctx_.hooks.recordState) ctx_.hooks.recordState(state, stateValue_);
}

void LoadingScreen::handle(const std::string& state, const platform::Value& value) {
  ctx_.services.trace.record("update", {{"name", state}, {"value", value}});
  if (state == "success") {
    stateValue_ = value;
    recordState(state);
    if (ctx_.hooks.updateFinalResInfo) ctx_.hooks.updateFinalResInfo();
    // publishProgress() still runs after this call, so the callback must not destroy this screen
    // before returning.
    successDue_();
  } else if (state == "error") {
    stateValue_ = value;
    recordState(state);
  } else if (state == "progress") {
    double downloaded = 0, total = 0;
    const bool pair = value.isTable() && value.asTable() && value.asTable()->array.size() >= 2 &&
                      value.asTable()->array[0].toNumber(&downloaded) && value.asTable()->array[1].toNumber(&total);
    // Malformed progress is recorded with the earlier value and leaves the label, the bar and the
    // observer alone.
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
    // Stops the refresh timer from appending a speed to this status text until more bytes are
    // counted.
    speed_ = 0;
  } else if (state == "downloadStart") {
    speed_ = 0;
    lastDownloaded_ = 0;
    stateValue_ = "0%";
    statusBase_ = "0%";
    recordState(state);
    speedText_ = buildSpeedText();
    startSpeedRefresh();
  } else {
    recordState(state);
  }
  publishProgress();
}

void LoadingScreen::showProgress(double downloaded, double total) {
  // Adds up the bytes gained since the last reset: reports of 100 and then 250 make 250. The
  // refresh timer only tests it against 0; the rate shown comes from the downloadSpeed hook.
  speed_ += downloaded - lastDownloaded_;
  lastDownloaded_ = downloaded;
  // Every file of an update being empty leaves nothing to wait for: that is complete, not NaN.
  double fraction = total > 0 ? downloaded / total : 1;
  // Written as a negation so that NaN, which fails every comparison, becomes 1 as well.
  if (!(fraction <= 1)) fraction = 1;
  if (fraction < 0) fraction = 0;
  progress_.percentText = percentText(fraction);
  stateValue_ = progress_.percentText;
  statusBase_ = progress_.percentText;
  recordState("progress");
  showStatus(progress_.percentText + speedText_);
  // Comes last because it publishes: the status and the percent text must already be up to date.
  setProgress(fraction);
}

void LoadingScreen::startSpeedRefresh() {
  if (!label_) return;
  auto refresh = life_.guard([this] {
    // No bytes counted since the last "downloadStart" or "state" means the label may hold a plain
    // status text, so it stays as it is.
    if (speed_ == 0) return;
    speedText_ = buildSpeedText();
    showStatus(statusBase_ + speedText_);
    publishProgress();
  });
  label_->runAction(engine::Action::repeatForever(
      engine::Action::sequence({engine::Action::wait(1), engine::Action::call(std::move(refresh))})));
}

}  // namespace launcher::launch
