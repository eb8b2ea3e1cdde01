/*
 * Walks the scene tree and either paints it or, while recording_ is set, lists what it would
 * paint. draw() hands a transform and an opacity down through drawNode, and the node painters end
 * in copy, fillRect or drawPicture, where painting and recording part ways. Textures are cached by
 * file, by text and by picture source; unused texts and scaled copies are swept at the end of a
 * frame. changedAreas compares two recorded lists to find what to repaint, and OffscreenCanvas
 * runs the same drawing on a memory surface and reads it back.
 */
#include "launcher/platform/media/scene_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>

namespace launcher::media {

namespace {

void destroyTexture(SDL_Texture* t) {
  if (t) SDL_DestroyTexture(t);
}

// Clamped before the cast, which would otherwise wrap. An opacity of 0.5 gives 127.5, rounded to
// 128.
Uint8 toAlpha(float opacity) { return static_cast<Uint8>(std::clamp(std::lround(opacity * 255.0f), 0L, 255L)); }

}  // namespace

namespace {
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}
// Each part is mixed into the hash of those before it, so the order of the parts counts as well as
// their values.
uint64_t digest(std::initializer_list<uint64_t> parts) {
  uint64_t h = 1469598103934665603ull;
  for (uint64_t p : parts) h = mix(h, p);
  return h;
}
}  // namespace

// Compares the same five values as operator==, so items are equivalent in a sorted list exactly
// when they are equal. changedAreas relies on this order.
bool SceneRenderer::Item::operator<(const Item& o) const {
  if (what != o.what) return what < o.what;
  if (rect.x != o.rect.x) return rect.x < o.rect.x;
  if (rect.y != o.rect.y) return rect.y < o.rect.y;
  if (rect.w != o.rect.w) return rect.w < o.rect.w;
  return rect.h < o.rect.h;
}
bool SceneRenderer::Item::operator==(const Item& o) const {
  return what == o.what && rect.x == o.rect.x && rect.y == o.rect.y && rect.w == o.rect.w && rect.h == o.rect.h;
}

void SceneRenderer::record(const SDL_FRect& at, uint64_t what) {
  // Whole pixels around the area, one more for the soft edges of scaled pictures.
  const int x0 = static_cast<int>(std::floor(at.x)) - 1, y0 = static_cast<int>(std::floor(at.y)) - 1;
  // An area from x = 10.2 to 15.2 is recorded as 9 to 17. It may reach outside the output;
  // changedAreas clips it.
  const int x1 = static_cast<int>(std::ceil(at.x + at.w)) + 1, y1 = static_cast<int>(std::ceil(at.y + at.h)) + 1;
  recording_->push_back(Item{{x0, y0, x1 - x0, y1 - y0}, what});
}

std::vector<SceneRenderer::Item> SceneRenderer::layout(const engine::Node* root, int width, int height) {
  std::vector<Item> items;
  // draw() runs its usual path, loading images and rendering text too, because their sizes decide
  // the boxes. The pointer is to a local list, so it must be cleared before returning.
  recording_ = &items;
  draw(root, width, height);
  recording_ = nullptr;
  std::sort(items.begin(), items.end());
  return items;
}

SceneRenderer::SceneRenderer(SDL_Renderer* renderer, engine::Director& director, Fonts& fonts)
    : renderer_(renderer), director_(director), fonts_(fonts) {}

// The maps free their textures here, so this object must go before its SDL_Renderer, which
// destroys any textures it still has.
SceneRenderer::~SceneRenderer() = default;

SceneRenderer::Texture* SceneRenderer::upload(const Picture& picture, Texture* reuse) {
  // A texture of the same size is kept and only its pixels replaced, which suits video frames;
  // another size needs a new one. With reuse the same object comes back, otherwise the caller owns
  // a new one.
  if (reuse && reuse->texture && (reuse->width != picture.width || reuse->height != picture.height)) {
    destroyTexture(reuse->texture);
    reuse->texture = nullptr;
  }
  Texture* t = reuse ? reuse : new Texture;
  if (!t->texture) {
    t->texture = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING, picture.width,
                                   picture.height);
    if (t->texture) {
      SDL_SetTextureBlendMode(t->texture, SDL_BLENDMODE_BLEND);
      SDL_SetTextureScaleMode(t->texture, SDL_ScaleModeLinear);
    }
  }
  t->width = picture.width;
  t->height = picture.height;
  t->opaque = true;
  // One alpha byte below 255 is enough to make the picture not opaque. copy() turns blending off
  // on the strength of this flag.
  for (size_t i = 3; i < picture.rgba.size() && t->opaque; i += 4) t->opaque = picture.rgba[i] == 255;
  // Scaled copies still show the old pixels, so they go whenever new ones arrive.
  for (auto& [key, s] : t->scaled) destroyTexture(s.texture);
  t->scaled.clear();
  if (t->texture) SDL_UpdateTexture(t->texture, nullptr, picture.rgba.data(), picture.width * 4);
  return t;
}

void SceneRenderer::DropTexture::operator()(Texture* t) const {
  if (t) {
    destroyTexture(t->texture);
    for (auto& [key, s] : t->scaled) destroyTexture(s.texture);
  }
  delete t;
}

// A file that cannot be read or decoded is remembered as null, so it is not tried again on every
// frame. Entries stay as long as the renderer, so a later change to the file is not seen.
SceneRenderer::Texture* SceneRenderer::image(const std::string& file) {
  auto it = images_.find(file);
  if (it != images_.end()) return it->second.get();
  Texture* made = nullptr;
  if (auto bytes = director_.readResource(file))
    if (auto picture = decodePicture(*bytes)) made = upload(*picture, nullptr);
  return images_.emplace(file, TexturePtr(made)).first->second.get();
}

SceneRenderer::Texture* SceneRenderer::text(const std::string& fontName, const std::string& s, int pixels) {
  const std::string key = fontName + "\n" + std::to_string(pixels) + ":" + s;
  auto it = texts_.find(key);
  if (it != texts_.end()) {
    // The mark keeps the entry through the sweep at the end of draw().
    if (it->second) it->second->used = true;
    return it->second.get();
  }
  Texture* made = nullptr;
  TTF_Font* font = fonts_.at(fontName, pixels);
  if (font && !s.empty()) {
    // Rendered in white so that a colour modulation can tint it: one texture serves the same text
    // in different colours.
    if (SDL_Surface* rendered = TTF_RenderUTF8_Blended(font, s.c_str(), SDL_Color{255, 255, 255, 255})) {
      if (SDL_Surface* rgba = SDL_ConvertSurfaceFormat(rendered, SDL_PIXELFORMAT_RGBA32, 0)) {
        Picture p;
        p.width = rgba->w;
        p.height = rgba->h;
        p.rgba.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 4);
        // Copied row by row because a surface's pitch may be larger than width * 4, while Picture
        // has no padding.
        for (int y = 0; y < p.height; ++y)
          std::memcpy(p.rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(p.width) * 4,
                      static_cast<const uint8_t*>(rgba->pixels) + static_cast<ptrdiff_t>(y) * rgba->pitch,
                      static_cast<size_t>(p.width) * 4);
        made = upload(p, nullptr);
        made->used = true;
        SDL_FreeSurface(rgba);
      }
      SDL_FreeSurface(rendered);
    }
  }
  return texts_.emplace(key, TexturePtr(made)).first->second.get();
}

// Places the node so that its anchor lands on its position. With a parent scale of 2 and offset of
// 10, position 100, anchor 0.5, own scale 1 and a box 40 wide, tx is 10 + 2 * (100 - 20) = 170.
// The box then spans 170 to 250, centred on 210, which is where the parent puts 100.
SceneRenderer::Transform SceneRenderer::childTransform(const Transform& p, const engine::Node& node, engine::Size box) {
  const engine::Vec2 pos = node.position(), anchor = node.anchorPoint();
  const float kx = node.scaleX(), ky = node.scaleY();
  Transform t;
  t.sx = p.sx * kx;
  t.sy = p.sy * ky;
  t.tx = p.tx + p.sx * (pos.x - kx * anchor.x * box.width);
  t.ty = p.ty + p.sy * (pos.y - ky * anchor.y * box.height);
  return t;
}

void SceneRenderer::draw(const engine::Node* root, int width, int height) {
  viewport_ = viewportFor(director_, width, height);
  if (!recording_) {
    // A filled rectangle rather than a clear: a clear would ignore the clip rectangle.
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    const SDL_Rect all{0, 0, width, height};
    SDL_RenderFillRect(renderer_, &all);
  }
  // Marks start cleared, text() sets them for what this frame needs, and the sweep below removes
  // the rest.
  for (auto& [key, t] : texts_)
    if (t) t->used = false;
  // Design y grows upwards and output y downwards, hence the negative vertical scale. With height
  // 1080, scale 1 and no offset, y = 0 lands on 1080 and y = 1080 on 0.
  if (root) {
    // The scene itself sits at the origin whatever its anchor, as a scene does in the engine.
    const Transform base{viewport_.scale, -viewport_.scale, viewport_.offsetX,
                         static_cast<float>(height) - viewport_.offsetY};
    if (root->visible()) {
      const float opacity = static_cast<float>(root->opacity()) / 255.0f;
      overScene_.clear();
      for (const auto& child : root->children()) drawNode(*child, base, opacity);
      for (const auto& [source, key] : overScene_) drawPicture(*source, key, {});
      overScene_.clear();
    }
  }
  // Null entries go too, so text that could not be rendered is tried again. Text drawn by drawText
  // after draw() lasts until the next draw(), which drops it unless a label shows the same.
  std::erase_if(texts_, [](const auto& entry) { return !entry.second || !entry.second->used; });
  // Recording never reaches scaledCopy, so no copy would be marked as used and a sweep would throw
  // them all away.
  if (!recording_) dropUnusedScaled();
}

// Paints the node, then its children in the order children() gives them, so later ones cover
// earlier ones. An invisible node hides its whole subtree. Opacities multiply: 128 under a parent
// of 128 gives about 64.
void SceneRenderer::drawNode(const engine::Node& node, const Transform& parent, float parentOpacity) {
  if (!node.visible()) return;
  const float opacity = parentOpacity * static_cast<float>(node.opacity()) / 255.0f;
  const Uint8 alpha = toAlpha(opacity);
  const Transform t = childTransform(parent, node, node.contentSize());
  const engine::Size size = node.contentSize();
  // The first cast that fits decides. PictureSource does not derive from Node, so this looks for
  // it as a second base of the node's class.
  if (auto* source = dynamic_cast<const PictureSource*>(&node)) {
    if (node.running() && source->fullScreen()) {
      overScene_.emplace_back(source, &node);
    } else if (node.running()) {
      // sy is normally negative, which makes y0 the lower edge on the output; min and fabs give a
      // proper rectangle whatever the signs.
      const float x0 = t.tx, x1 = t.sx * size.width + t.tx, y0 = t.ty, y1 = t.sy * size.height + t.ty;
      drawPicture(*source, &node, {std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0)});
    }
  } else if (auto* label = dynamic_cast<const engine::Label*>(&node)) {
    // Takes the parent's transform rather than t, because drawLabel works out its own from the
    // real text size. The label's children still use t.
    drawLabel(*label, parent, alpha);
  } else if (auto* sprite = dynamic_cast<const engine::Sprite*>(&node)) {
    drawSprite(*sprite, t, alpha);
  } else if (auto* nine = dynamic_cast<const engine::Scale9Sprite*>(&node)) {
    if (Texture* tex = image(nine->file()))
      drawNineSlice(*tex, {0, 0, tex->width, tex->height}, nine->capInsets(), size.width, size.height, t, alpha);
  } else if (auto* bar = dynamic_cast<const engine::LoadingBar*>(&node)) {
    drawBar(*bar, t, alpha);
  } else if (auto* layer = dynamic_cast<const engine::LayerColor*>(&node)) {
    const engine::Color4 c = layer->color();
    float x0 = t.tx, x1 = t.sx * size.width + t.tx, y0 = t.ty, y1 = t.sy * size.height + t.ty;
    SDL_FRect r{std::min(x0, x1), std::min(y0, y1), std::fabs(x1 - x0), std::fabs(y1 - y0)};
    fillRect(r, SDL_Color{static_cast<Uint8>(c.r), static_cast<Uint8>(c.g), static_cast<Uint8>(c.b),
                          toAlpha(opacity * static_cast<float>(c.a) / 255.0f)});
  }
  for (const auto& child : node.children()) drawNode(*child, t, opacity);
}

void SceneRenderer::copy(Texture& tex, SDL_Rect source, float x0, float y0, float x1, float y1, const Transform& t,
                         Uint8 alpha, bool rotated) {
  if (!tex.texture || source.w <= 0 || source.h <= 0 || x1 <= x0 || y1 <= y0) return;
  const float px0 = t.sx * x0 + t.tx, px1 = t.sx * x1 + t.tx;
  const float py0 = t.sy * y0 + t.ty, py1 = t.sy * y1 + t.ty;
  SDL_FRect dest{std::min(px0, px1), std::min(py0, py1), std::fabs(px1 - px0), std::fabs(py1 - py0)};
  int flip = SDL_FLIP_NONE;
  if (t.sx < 0) flip |= SDL_FLIP_HORIZONTAL;
  // A negative sy already shows the top row at the top, so it is a positive one, from a node
  // scaled by a negative y, that needs the flip.
  if (t.sy > 0) flip |= SDL_FLIP_VERTICAL;
  if (recording_) {
    Uint8 r = 255, g = 255, b = 255;
    // drawLabel leaves its colour on the texture, so reading it back makes a change of colour
    // alone count as a change.
    SDL_GetTextureColorMod(tex.texture, &r, &g, &b);
    record(dest, digest({reinterpret_cast<uintptr_t>(tex.texture), static_cast<uint64_t>(source.x),
                         static_cast<uint64_t>(source.y), static_cast<uint64_t>(source.w), static_cast<uint64_t>(source.h),
                         alpha, r, g, b, static_cast<uint64_t>(flip), rotated ? 1u : 0u}));
    return;
  }
  SDL_SetTextureAlphaMod(tex.texture, alpha);
  if (!rotated && flip == SDL_FLIP_NONE) {
    // Whole pixels, rounded the same way for both edges, so parts that meet stay joined.
    const int x0 = static_cast<int>(std::lround(dest.x)), y0 = static_cast<int>(std::lround(dest.y));
    // Neighbours meeting at 20.6 both round that edge to 21, leaving neither a gap nor an overlap.
    const SDL_Rect at{x0, y0, static_cast<int>(std::lround(dest.x + dest.w)) - x0,
                      static_cast<int>(std::lround(dest.y + dest.h)) - y0};
    if (at.w <= 0 || at.h <= 0) return;
    SDL_Texture* drawn = tex.texture;
    const SDL_Rect* from = &source;
    // At its stored size the part is copied straight from the texture. Otherwise the scaled copy
    // holds nothing but this part, so the whole of it is drawn.
    if (at.w != source.w || at.h != source.h) {
      drawn = scaledCopy(tex, source, at.w, at.h);
      from = nullptr;
    }
    if (drawn) {
      SDL_SetTextureAlphaMod(drawn, alpha);
      Uint8 r = 255, g = 255, b = 255;
      SDL_GetTextureColorMod(tex.texture, &r, &g, &b);
      SDL_SetTextureColorMod(drawn, r, g, b);
      // Blending may be skipped only if the picture and the alpha are both opaque; otherwise what
      // lies behind would be lost.
      SDL_SetTextureBlendMode(drawn, tex.opaque && alpha == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
      SDL_RenderCopy(renderer_, drawn, from, &at);
      return;
    }
  }
  // Reached when no scaled copy could be made: the renderer then scales during the copy itself.
  if (!rotated && flip == SDL_FLIP_NONE) {
    SDL_RenderCopyF(renderer_, tex.texture, &source, &dest);
    return;
  }
  if (!rotated) {
    SDL_RenderCopyExF(renderer_, tex.texture, &source, &dest, 0, nullptr, static_cast<SDL_RendererFlip>(flip));
    return;
  }
  // An atlas frame stored turned a quarter clockwise: draw it turned back around its centre.
  SDL_FRect turned{dest.x + (dest.w - dest.h) / 2, dest.y + (dest.h - dest.w) / 2, dest.h, dest.w};
  // For a dest of 40 by 20 at (0, 0), turned is 20 by 40 at (10, -10). Both are centred on (20,
  // 10), so the quarter turn makes it cover dest exactly.
  SDL_RenderCopyExF(renderer_, tex.texture, &source, &turned, -90, nullptr, static_cast<SDL_RendererFlip>(flip));
}

SDL_Texture* SceneRenderer::scaledCopy(Texture& tex, const SDL_Rect& source, int w, int h) {
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192) return nullptr;
  Texture::Scaled& s = tex.scaled[{source.x, source.y, source.w, source.h, w, h}];
  // Marked on each use, not only when made, or dropUnusedScaled would remove a copy that is still
  // on screen.
  s.used = true;
  if (s.texture) return s.texture;
  s.texture = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_TARGET, w, h);
  if (!s.texture) return nullptr;
  // This runs in the middle of a frame, possibly one clipped to a changed area, so the target and
  // the clip are saved and put back afterwards.
  SDL_Texture* previous = SDL_GetRenderTarget(renderer_);
  SDL_Rect clip;
  const bool clipped = SDL_RenderIsClipEnabled(renderer_);
  if (clipped) SDL_RenderGetClipRect(renderer_, &clip);
  SDL_SetRenderTarget(renderer_, s.texture);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 0);
  SDL_RenderClear(renderer_);
  // Copies colour and alpha as they are. Blending here as well as at the final copy would apply
  // alpha twice and turn half-transparent white into half-transparent grey.
  SDL_SetTextureBlendMode(tex.texture, SDL_BLENDMODE_NONE);
  SDL_SetTextureAlphaMod(tex.texture, 255);
  Uint8 r = 255, g = 255, b = 255;
  SDL_GetTextureColorMod(tex.texture, &r, &g, &b);
  // Neutral while copying, since copy() sets the colour on the scaled texture; a component of 128
  // applied twice would come out near 64.
  SDL_SetTextureColorMod(tex.texture, 255, 255, 255);
  SDL_RenderCopy(renderer_, tex.texture, &source, nullptr);
  SDL_SetTextureColorMod(tex.texture, r, g, b);
  SDL_SetTextureBlendMode(tex.texture, SDL_BLENDMODE_BLEND);
  // The target comes first because a clip rectangle applies to the target that is current when it
  // is set.
  SDL_SetRenderTarget(renderer_, previous);
  if (clipped) SDL_RenderSetClipRect(renderer_, &clip);
  return s.texture;
}

// Copies used in this frame stay, with their mark cleared for the next one. pictures_ is left out
// because drawPicture makes no scaled copies.
void SceneRenderer::dropUnusedScaled() {
  auto sweep = [](Texture* t) {
    if (!t) return;
    for (auto it = t->scaled.begin(); it != t->scaled.end();) {
      if (!it->second.used) {
        destroyTexture(it->second.texture);
        it = t->scaled.erase(it);
      } else {
        it->second.used = false;
        ++it;
      }
    }
  };
  for (auto& [k, t] : images_) sweep(t.get());
  for (auto& [k, t] : texts_) sweep(t.get());
}

void SceneRenderer::drawSprite(const engine::Sprite& sprite, const Transform& tr, Uint8 alpha) {
  const engine::Size size = sprite.contentSize();
  Transform t = tr;
  // Moves the origin to the right edge and mirrors the axis. With sx 2, tx 100 and width 50, tx
  // becomes 200 and sx -2, so the sprite still covers 100 to 200; copy() sees the negative scale
  // and flips the picture.
  if (sprite.flippedX()) {
    t.tx += t.sx * size.width;
    t.sx = -t.sx;
  }
  if (auto frame = director_.spriteFrames().frame(sprite.file())) {
    Texture* tex = image(frame->texture);
    if (!tex) return;
    // The frame's rect gives the upright size, while a rotated frame lies on its side in the
    // atlas: 30 by 10 is read as 10 wide and 30 high.
    const SDL_Rect src{static_cast<int>(frame->rect.x), static_cast<int>(frame->rect.y),
                       static_cast<int>(frame->rotated ? frame->rect.height : frame->rect.width),
                       static_cast<int>(frame->rotated ? frame->rect.width : frame->rect.height)};
    copy(*tex, src, 0, 0, size.width, size.height, t, alpha, frame->rotated);
    return;
  }
  if (Texture* tex = image(sprite.file())) copy(*tex, {0, 0, tex->width, tex->height}, 0, 0, size.width, size.height, t, alpha);
}

void SceneRenderer::drawNineSlice(Texture& tex, SDL_Rect src, engine::Rect insets, float width, float height,
                                  const Transform& t, Uint8 alpha) {
  // insets is the stretchable middle part, not the margins. Without one, the whole picture is
  // stretched.
  if (insets.width <= 0 || insets.height <= 0) {
    copy(tex, src, 0, 0, width, height, t, alpha);
    return;
  }
  // Columns and rows of the picture (y downwards) and of the box (y upwards). Caps wider than the
  // box shrink together so they still meet.
  const float sl = insets.x, sr = static_cast<float>(src.w) - insets.x - insets.width;
  const float st = insets.y, sb = static_cast<float>(src.h) - insets.y - insets.height;
  // A picture 30 wide with a middle of 10 at x = 10 has caps of 10. In a box 100 wide the columns
  // start at 0, 10 and 90; in one 16 wide fx is 0.8, the caps take 8 each and the empty middle is
  // skipped by copy().
  const float fx = (sl + sr) > width && sl + sr > 0 ? width / (sl + sr) : 1;
  const float fy = (st + sb) > height && st + sb > 0 ? height / (st + sb) : 1;
  const int sxs[4] = {0, static_cast<int>(insets.x), static_cast<int>(insets.x + insets.width), src.w};
  const int sys[4] = {0, static_cast<int>(insets.y), static_cast<int>(insets.y + insets.height), src.h};
  const float dxs[4] = {0, sl * fx, width - sr * fx, width};
  // Runs from the top down because box y grows upwards, so the picture's first row of parts lands
  // at the top. Neighbours share the same edge value and therefore round alike.
  const float dys[4] = {height, height - st * fy, sb * fy, 0};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) {
      const SDL_Rect part{src.x + sxs[col], src.y + sys[row], sxs[col + 1] - sxs[col], sys[row + 1] - sys[row]};
      copy(tex, part, dxs[col], dys[row + 1], dxs[col + 1], dys[row], t, alpha);
    }
}

void SceneRenderer::drawBar(const engine::LoadingBar& bar, const Transform& tr, Uint8 alpha) {
  Texture* tex = image(bar.file());
  if (!tex) return;
  const engine::Size size = bar.contentSize();
  const float fraction = bar.percent() / 100.0f;
  const float filled = size.width * fraction;
  Transform t = tr;
  // Filling from the right moves the origin so that the filled part ends at the right edge: 25
  // percent of 200 is 50, shifted by 150.
  if (bar.direction() == engine::LoadingBar::Direction::Right) t.tx += t.sx * (size.width - filled);
  if (bar.scale9Enabled()) {
    // The slices are laid out in the filled width, so the caps keep their size while there is room
    // for them.
    drawNineSlice(*tex, {0, 0, tex->width, tex->height}, bar.capInsets(), filled, size.height, t, alpha);
    return;
  }
  // A plain bar is cropped by the same fraction, not squeezed: 25 percent of a picture 64 wide is
  // 16 columns, taken from column 48 when filling from the right. At 0 percent copy() draws
  // nothing.
  const int srcW = static_cast<int>(std::lround(static_cast<float>(tex->width) * fraction));
  const int srcX = bar.direction() == engine::LoadingBar::Direction::Right ? tex->width - srcW : 0;
  copy(*tex, {srcX, 0, srcW, tex->height}, 0, 0, filled, size.height, t, alpha);
}

void SceneRenderer::drawLabel(const engine::Label& label, const Transform& parent, Uint8 alpha) {
  // Laid out by the text's real size, which the engine only estimates.
  const float pixelScale = std::fabs(parent.sy * label.scaleY());
  // The font is opened at its size on the output, so glyphs are not enlarged afterwards: size 24
  // at a scale of 1.5 asks for 36 pixels.
  const int pixels = static_cast<int>(std::lround(label.fontSize() * pixelScale));
  Texture* tex = text(label.fontName(), label.text(), pixels);
  if (!tex || pixelScale <= 0) return;
  // Dividing by the scale cancels the transform: a texture 90 wide at 1.5 gives a box of 60, drawn
  // 90 wide again, pixel for pixel.
  const engine::Size box{static_cast<float>(tex->width) / std::fabs(parent.sx * label.scaleX()),
                         static_cast<float>(tex->height) / pixelScale};
  const Transform t = childTransform(parent, label, box);
  const engine::Color3 c = label.color();
  // Must come before copy(), which reads the colour back for both the digest and the drawing.
  SDL_SetTextureColorMod(tex->texture, static_cast<Uint8>(c.r), static_cast<Uint8>(c.g), static_cast<Uint8>(c.b));
  copy(*tex, {0, 0, tex->width, tex->height}, 0, 0, box.width, box.height, t, alpha);
}

void SceneRenderer::drawPicture(const PictureSource& source, const void* key, const SDL_FRect& nodeBox) {
  const bool full = source.fullScreen();
  const SDL_FRect box =
      full ? SDL_FRect{0, 0, static_cast<float>(viewport_.width), static_cast<float>(viewport_.height)} : nodeBox;
  if (recording_) {
    // The serial stands for the picture's content, so a new video frame counts as a change without
    // its pixels being looked at.
    record(box, digest({reinterpret_cast<uintptr_t>(key), source.pictureSerial(), source.currentPicture() ? 1u : 0u}));
    return;
  }
  // Gives the bars around a fitted picture, and the whole box while there is no picture.
  fillRect(box, SDL_Color{0, 0, 0, 255});
  const Picture* picture = source.currentPicture();
  if (!picture || picture->width <= 0 || picture->height <= 0) return;
  auto& slot = pictures_[key];
  if (!slot || slot->serial != source.pictureSerial()) {
    Texture* t = upload(*picture, slot.get());
    // With an existing slot, upload returns the slot's own object, and resetting the slot to that
    // would delete it.
    if (!slot) slot.reset(t);
    slot->serial = source.pictureSerial();
  }
  if (!slot->texture) return;
  SDL_FRect dest = box;
  if (source.keepsAspect()) {
    // A 640 by 480 picture in a 1920 by 1080 box fits at min(3, 2.25), so it is drawn 1440 by 1080
    // with 240 pixels of black on either side.
    const float fit = std::min(box.w / static_cast<float>(picture->width), box.h / static_cast<float>(picture->height));
    dest.w = static_cast<float>(picture->width) * fit;
    dest.h = static_cast<float>(picture->height) * fit;
    dest.x = box.x + (box.w - dest.w) / 2;
    dest.y = box.y + (box.h - dest.h) / 2;
  }
  SDL_SetTextureAlphaMod(slot->texture, 255);
  SDL_RenderCopyF(renderer_, slot->texture, nullptr, &dest);
}

void SceneRenderer::fillRect(const SDL_FRect& r, SDL_Color c) {
  if (recording_) {
    record(r, digest({0xF111u, c.r, c.g, c.b, c.a}));
    return;
  }
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, c.r, c.g, c.b, c.a);
  SDL_RenderFillRectF(renderer_, &r);
}

// Measures by rendering, so the texture is already cached when drawText follows with the same text
// and size.
SDL_Point SceneRenderer::textSize(const std::string& s, int pixels) {
  Texture* tex = text("", s, pixels);
  return tex ? SDL_Point{tex->width, tex->height} : SDL_Point{0, 0};
}

// Paints at once and records nothing, so text laid over the scene does not show up in layout().
// The host has to repaint when it changes.
void SceneRenderer::drawText(const std::string& s, int pixels, float x, float y, SDL_Color c) {
  Texture* tex = text("", s, pixels);
  if (!tex || !tex->texture) return;
  SDL_SetTextureColorMod(tex->texture, c.r, c.g, c.b);
  SDL_SetTextureAlphaMod(tex->texture, c.a);
  SDL_FRect dest{x, y, static_cast<float>(tex->width), static_cast<float>(tex->height)};
  SDL_RenderCopyF(renderer_, tex->texture, nullptr, &dest);
}

std::vector<SDL_Rect> changedAreas(const std::vector<SceneRenderer::Item>& before,
                                   const std::vector<SceneRenderer::Item>& after, int width, int height) {
  const SDL_Rect all{0, 0, width, height};
  std::vector<SceneRenderer::Item> changed;
  // Both lists must be sorted, as layout() returns them. A moved item differs in both, so its old
  // and its new place are repainted.
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(changed));
  std::vector<SDL_Rect> areas;
  for (const auto& item : changed) {
    SDL_Rect r;
    if (!SDL_IntersectRect(&item.rect, &all, &r)) continue;
    // A grown rectangle may reach areas already passed over, so the search starts again until
    // nothing overlaps. The areas kept are therefore disjoint and their sizes can simply be added.
    for (bool merged = true; merged;) {
      merged = false;
      for (auto it = areas.begin(); it != areas.end(); ++it)
        if (SDL_HasIntersection(&*it, &r)) {
          SDL_UnionRect(&*it, &r, &r);
          areas.erase(it);
          merged = true;
          break;
        }
    }
    areas.push_back(r);
  }
  long long area = 0;
  for (const auto& r : areas) area += static_cast<long long>(r.w) * r.h;
  // Above half of the output the whole is repainted: for 1920 by 1080 that is more than 1036800
  // pixels.
  if (area * 2 > static_cast<long long>(width) * height) return {all};
  return areas;
}

std::optional<Picture> readPixels(SDL_Renderer* renderer, int width, int height) {
  Picture p;
  p.width = width;
  p.height = height;
  p.rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_RGBA32, p.rgba.data(), width * 4) != 0) return std::nullopt;
  return p;
}

OffscreenCanvas::OffscreenCanvas(engine::Director& director, Fonts& fonts, int width, int height)
    : width_(width), height_(height) {
  // Each step needs the one before it, so a failure leaves renderer_ null and render() returns
  // nullopt.
  surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32);
  if (surface_) renderer_ = SDL_CreateSoftwareRenderer(surface_);
  if (renderer_) scene_ = std::make_unique<SceneRenderer>(renderer_, director, fonts);
}

OffscreenCanvas::~OffscreenCanvas() {
  // The textures go before the renderer that made them, and the renderer before the surface it
  // draws into.
  scene_.reset();
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (surface_) SDL_FreeSurface(surface_);
}

std::optional<Picture> OffscreenCanvas::render(const engine::Node* root,
                                               const std::function<void(SceneRenderer&, int, int)>& overlay) {
  if (!renderer_) return std::nullopt;
  scene_->draw(root, width_, height_);
  if (overlay) overlay(*scene_, width_, height_);
  return readPixels(renderer_, width_, height_);
}

}  // namespace launcher::media
