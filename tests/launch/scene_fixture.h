#pragma once
// A rig for update-scene tests: manual clock, director with an in-memory resource reader holding
// real PNG pictures of the packaged sizes, fakes for every service, and records of the hooks.

#include <stb/stb_image_write.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launch/scene/update_scene.h"
#include "support/test_services.h"

namespace launcher::scene_test {

// A real PNG of that size; made once per size, since large ones take a while to compress.
inline const std::string& pngOfSize(int w, int h) {
  static std::map<std::pair<int, int>, std::string> made;
  auto [it, fresh] = made.try_emplace({w, h});
  if (fresh) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4, 200);
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
        &it->second, w, h, 4, px.data(), w * 4);
  }
  return it->second;
}

// An atlas of the given frame numbers, 64 by 64 each, on "36.pvr.ccz".
inline std::string atlasWithFrames(const std::vector<int>& numbers) {
  std::string s = "<plist version=\"1.0\"><dict><key>frames</key><dict>";
  for (int n : numbers) {
    char name[32];
    std::snprintf(name, sizeof name, "36/%04d.png", n);
    s += std::string("<key>") + name + "</key><dict><key>frame</key><string>{{0,0},{64,64}}</string>"
         "<key>rotated</key><false/><key>sourceSize</key><string>{64,64}</string></dict>";
  }
  return s + "</dict><key>metadata</key><dict><key>textureFileName</key><string>36.pvr.ccz</string></dict></dict></plist>";
}

struct PictureSize {
  const char* file;
  int w, h;
};
inline const std::vector<PictureSize>& packagedPictures() {
  static const std::vector<PictureSize> kPictures = {
      {"image/ui/login/dldt.jpg", 1280, 720},   {"image/ui/login/logo.png", 360, 170},
      {"image/ui/login/jdt-5.png", 88, 19},     {"image/ui/login/jdt-1.png", 640, 34},
      {"image/ui/login/jdt-2.png", 166, 61},    {"image/ui/login/dldtbg.png", 960, 110},
      {"image/ui/login/yjad.png", 120, 64},     {"splash_larkmoor_android.png", 1280, 720},
  };
  return kPictures;
}

// The services are the TestServices defaults, but for a script runtime with a memory figure.
struct SceneRig : testing_support::TestServices {
  explicit SceneRig(engine::Size frame = {1920, 1080}) {
    files.addSearchPath("");
    director.setFrameSize(frame);
    for (const auto& p : packagedPictures()) resources[p.file] = pngOfSize(p.w, p.h);
    resources["image/ui/effect/36.plist"] = atlasWithFrames({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    resources["image/ui/effect/36.pvr.ccz"] = "CCZ!texture";
    director.setResourceReader([this](const std::string& name) -> std::optional<std::string> {
      auto it = resources.find(name);
      if (it == resources.end()) return std::nullopt;
      return it->second;
    });
    globals.set("IS_DOWNLOAD_PACKAGE", true);
    globals.set("AppVersion", "1.0.5");
    globals.set("APPResVersion", "0.0.0.0");
    globals.set("DEFAULT_FONTNAME", "");
    globals.set("SPLASHIMAGES", platform::Value::list(std::vector<std::string>{}));
  }

  launch::UpdateSceneHooks hooks() {
    launch::UpdateSceneHooks h;
    h.updaterClean = [this] { ++cleans; };
    h.downloadSpeed = [this] { return downloadSpeed; };
    h.updateFinalResInfo = [this] { ++finalInfos; };
    h.recordState = [this](const std::string& s, const platform::Value& v) { states.emplace_back(s, v); };
    h.sendReport = [this](const std::string& e, int level) { reports.emplace_back(e, level); };
    return h;
  }

  std::shared_ptr<launch::UpdateScene> load() { return launch::loadUpdateScene(services, hooks()); }

  // Makes `scene` the running scene and moves the clock to the frame boundary where it entered.
  void enter(const std::shared_ptr<launch::UpdateScene>& scene) {
    director.runWithScene(scene);
    loop.advanceBy(director.animationInterval());
    enteredAt = loop.now();
  }
  // Loads and enters a scene with the given splash pictures.
  std::shared_ptr<launch::UpdateScene> loadAndEnter(const std::vector<std::string>& splash = {}) {
    globals.set("SPLASHIMAGES", platform::Value::list(splash));
    auto scene = load();
    enter(scene);
    return scene;
  }
  // Moves the clock to `seconds` after the scene entered (never backwards).
  void advanceTo(double seconds) {
    double target = enteredAt + seconds;
    if (target > loop.now()) loop.advanceBy(target - loop.now());
  }
  void touchEnded() { director.dispatcher().dispatch(engine::EventDispatcher::Phase::Ended, {engine::Touch{1, {10, 10}}}); }

  // Packaged files the scene only asks the existence of (the video).
  void addPackaged(const std::string& name) { files.put("/app/" + name, ""); }

  engine::ManualClock& clock = manualClock;
  platform::NullScriptRuntime sceneScript{2048.5};  // the scene asks only for the memory figure
  launch::Services services = useScript(sceneScript).services();
  std::map<std::string, std::string> resources;
  double enteredAt = 0;

  int cleans = 0;
  int finalInfos = 0;
  double downloadSpeed = 128 * 1024;
  std::vector<std::pair<std::string, platform::Value>> states;
  std::vector<std::pair<std::string, int>> reports;
};

// The first child (depth first, drawing order) whose picture file is `file`.
inline engine::Node* findByFile(engine::Node& root, const std::string& file) {
  for (auto& c : root.children()) {
    if (auto* s = dynamic_cast<engine::Sprite*>(c.get()); s && s->file() == file) return s;
    if (auto* s = dynamic_cast<engine::Scale9Sprite*>(c.get()); s && s->file() == file) return s;
    if (auto* s = dynamic_cast<engine::LoadingBar*>(c.get()); s && s->file() == file) return s;
    if (auto* hit = findByFile(*c, file)) return hit;
  }
  return nullptr;
}

inline engine::Label* findLabel(engine::Node& root, const std::string& text) {
  for (auto& c : root.children())
    if (auto* l = dynamic_cast<engine::Label*>(c.get()); l && l->text() == text) return l;
  return nullptr;
}

}  // namespace launcher::scene_test
