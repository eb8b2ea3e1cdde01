#pragma once
// Draws the engine's scene graph with one SDL renderer: sprites (image files and atlas frames),
// nine-slice sprites, loading bars, colour layers, labels and full-screen video pictures, with
// position, anchor, scale, z order, visibility and opacity (a parent's opacity carries to its
// children). The design resolution is mapped onto the output by the director's policy, so a
// frame shows what the scene dump says. Textures belong to the renderer; main thread only.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/engine/director.h"
#include "launcher/engine/node.h"
#include "launcher/engine/viewport.h"
#include "launcher/platform/media/fonts.h"
#include "launcher/platform/media/picture.h"

namespace launcher::media {

// A node that shows a changing picture (the video player): over the whole output or in the
// node's own box, fitted inside it on black (aspect kept) or stretched to it.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // The picture to show now; nullptr while there is none (black is shown).
  virtual const Picture* currentPicture() const = 0;
  // Changes whenever currentPicture() shows something new.
  virtual uint64_t pictureSerial() const = 0;
  virtual bool fullScreen() const = 0;
  // Fitted inside its box, full screen or the node's (true), or stretched to it (false).
  virtual bool keepsAspect() const = 0;
};

using engine::Viewport;
using engine::viewportFor;

class SceneRenderer {
 public:
  SceneRenderer(SDL_Renderer* renderer, engine::Director& director, Fonts& fonts);
  ~SceneRenderer();
  SceneRenderer(const SceneRenderer&) = delete;
  SceneRenderer& operator=(const SceneRenderer&) = delete;

  // Clears to black and draws `root` (the running scene; nullptr draws black) onto the output of
  // `width` by `height` pixels. Only the renderer's clip rectangle changes, when one is set.
  void draw(const engine::Node* root, int width, int height);

  // One thing draw() puts on the output: where, and a digest of what (picture, part, opacity,
  // colour, video frame).
  struct Item {
    SDL_Rect rect;
    uint64_t what;
    bool operator<(const Item& o) const;
    bool operator==(const Item& o) const;
  };
  // What draw() would put on the output, without drawing; sorted. Two frames whose lists are
  // equal look the same, and the items in only one of them bound what changed.
  std::vector<Item> layout(const engine::Node* root, int width, int height);

  // Drawing in output pixels, for what the host lays over the scene (dialogs).
  void fillRect(const SDL_FRect& r, SDL_Color c);
  // The size in pixels of one line of text at `pixels` font size; {0, 0} without a font.
  SDL_Point textSize(const std::string& text, int pixels);
  // One line of text in the default font with its top-left corner at (x, y).
  void drawText(const std::string& text, int pixels, float x, float y, SDL_Color c);

  SDL_Renderer* sdl() const { return renderer_; }

 private:
  struct Texture {
    SDL_Texture* texture = nullptr;
    int width = 0, height = 0;
    uint64_t serial = 0;
    bool used = false;
    bool opaque = false;
    // Parts of the picture scaled once to the size they are drawn at, so a frame copies pixels
    // 1:1 and a redraw of part of the window gives the same pixels as a whole one. Keyed by the
    // part and its drawn size; the ones a frame did not use go at its end.
    struct Scaled {
      SDL_Texture* texture = nullptr;
      bool used = false;
    };
    std::map<std::array<int, 6>, Scaled> scaled;
  };
  // Local (node) coordinates to output pixels: x' = sx * x + tx, y' = sy * y + ty.
  struct Transform {
    float sx, sy, tx, ty;
  };
  struct DropTexture {
    void operator()(Texture* t) const;
  };
  using TexturePtr = std::unique_ptr<Texture, DropTexture>;

  void drawNode(const engine::Node& node, const Transform& parent, float parentOpacity);
  void drawSprite(const engine::Sprite& sprite, const Transform& t, Uint8 alpha);
  void drawNineSlice(Texture& tex, SDL_Rect source, engine::Rect insets, float width, float height, const Transform& t,
                     Uint8 alpha);
  void drawBar(const engine::LoadingBar& bar, const Transform& t, Uint8 alpha);
  void drawLabel(const engine::Label& label, const Transform& parent, Uint8 alpha);
  void drawPicture(const PictureSource& source, const void* key, const SDL_FRect& box);
  // Copies `source` of `tex` into the local box (x0, y0)-(x1, y1).
  void copy(Texture& tex, SDL_Rect source, float x0, float y0, float x1, float y1, const Transform& t, Uint8 alpha,
            bool rotated = false);
  Texture* image(const std::string& file);
  Texture* text(const std::string& font, const std::string& text, int pixels);
  Texture* upload(const Picture& picture, Texture* reuse);
  // `source` of `tex` scaled to w by h pixels, made on first use; nullptr when the renderer cannot.
  SDL_Texture* scaledCopy(Texture& tex, const SDL_Rect& source, int w, int h);
  void dropUnusedScaled();
  static Transform childTransform(const Transform& parent, const engine::Node& node, engine::Size box);

  void record(const SDL_FRect& at, uint64_t what);

  SDL_Renderer* renderer_;
  std::vector<Item>* recording_ = nullptr;  // set while layout() runs
  engine::Director& director_;
  Fonts& fonts_;
  Viewport viewport_;
  std::map<std::string, TexturePtr> images_;       // by file name; a null texture marks a missing file
  std::map<std::string, TexturePtr> texts_;        // by size and text; unused ones go after each frame
  std::map<const void*, TexturePtr> pictures_;     // by picture source
  // Full-screen pictures met while drawing the tree; drawn over everything once it is done.
  std::vector<std::pair<const PictureSource*, const void*>> overScene_;
};

// The parts of a `width` by `height` output that differ between two layouts: the areas of the
// items in only one of them, overlapping ones merged; the whole output once that is cheaper.
// Empty when the two look the same.
std::vector<SDL_Rect> changedAreas(const std::vector<SceneRenderer::Item>& before,
                                   const std::vector<SceneRenderer::Item>& after, int width, int height);

// Draws `root` off screen with SDL's software renderer and returns the frame; works without any
// display. nullopt when SDL could not make the surface.
class OffscreenCanvas {
 public:
  OffscreenCanvas(engine::Director& director, Fonts& fonts, int width, int height);
  ~OffscreenCanvas();
  OffscreenCanvas(const OffscreenCanvas&) = delete;
  OffscreenCanvas& operator=(const OffscreenCanvas&) = delete;

  bool ok() const { return renderer_ != nullptr; }
  SceneRenderer* scene() { return scene_.get(); }
  // Draws the running scene, lets `overlay` add to it, and reads the pixels back.
  std::optional<Picture> render(const engine::Node* root,
                                const std::function<void(SceneRenderer&, int w, int h)>& overlay = {});

 private:
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::unique_ptr<SceneRenderer> scene_;
  int width_, height_;
};

// The pixels drawn by `renderer` so far, as RGBA.
std::optional<Picture> readPixels(SDL_Renderer* renderer, int width, int height);

}  // namespace launcher::media
