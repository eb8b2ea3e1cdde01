/*
 * Reads sprite atlas plists and keeps their frames by name. The text goes through the XML reader,
 * becomes a tree of PNode values, and parse turns its "frames" dict into SpriteFrame records that
 * share one texture path. A malformed part refuses the whole atlas, and addSpriteFramesWithFile
 * touches the cache only after its checks have passed.
 */
#include "launcher/engine/sprite_frames.h"

#include <cstdio>
#include <variant>

#include "launcher/engine/director.h"
#include "launcher/formats/xml.h"

namespace launcher::engine {

namespace {

// A plist value read from the XML tree: dict, array, string, integer, real, true, false.
struct PNode {
  // Strings, integers and reals all become String; their text is converted only where a number is
  // needed.
  enum Kind { Dict, Array, String, Bool } kind = String;
  std::string text;
  bool flag = false;
  // Keys and values side by side: a vector of pairs would need PNode complete here.
  std::vector<std::string> keys;
  // values[i] belongs to keys[i], so the two must grow together.
  std::vector<PNode> values;
  std::vector<PNode> array;
  // The first of two equal keys wins. A value that is not a dict has no keys and gives null, so
  // callers may ask without testing the kind. The pointer leads into this node and lasts only as
  // long as `values` is unchanged.
  const PNode* get(const std::string& k) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == k) return &values[i];
    return nullptr;
  }
};

// An atlas nests three levels deep; anything far deeper is not one.
constexpr int kMaxPlistDepth = 32;

// The child elements of `e`; text between them (white space in a well-formed plist) is ignored.
std::vector<const formats::XmlElement*> childElements(const formats::XmlElement& e) {
  // The pointers lead into `e`, which must outlive the result.
  std::vector<const formats::XmlElement*> out;
  for (const auto& item : e.items)
    if (const auto* child = std::get_if<formats::XmlElement>(&item)) out.push_back(child);
  return out;
}

// The text content of a leaf element ("" when it has none); nullopt when it holds elements.
std::optional<std::string> leafText(const formats::XmlElement& e) {
  std::string text;
  for (const auto& item : e.items) {
    const auto* piece = std::get_if<std::string>(&item);
    if (!piece) return std::nullopt;
    text += *piece;
  }
  return text;
}

// The root counts as depth 0, so depth 32 still passes and 33 fails. The limit bounds the
// recursion, and with it the stack that a deeply nested text can use. A failure below makes each
// caller fail too.
std::optional<PNode> toPlist(const formats::XmlElement& e, int depth) {
  if (depth > kMaxPlistDepth) return std::nullopt;
  PNode n;
  if (e.label == "dict") {
    n.kind = PNode::Dict;
    const auto children = childElements(e);
    // Keys and values alternate, so an odd count means one lacks its partner; the check also keeps
    // children[i + 1] in range.
    if (children.size() % 2 != 0) return std::nullopt;
    for (size_t i = 0; i < children.size(); i += 2) {
      // A wrong label or a key that holds elements leaves `key` empty, which leaves `value` empty
      // too, so the one test below covers both.
      auto key = children[i]->label == "key" ? leafText(*children[i]) : std::nullopt;
      auto value = key ? toPlist(*children[i + 1], depth + 1) : std::nullopt;
      if (!value) return std::nullopt;
      n.keys.push_back(std::move(*key));
      n.values.push_back(std::move(*value));
    }
    return n;
  }
  if (e.label == "array") {
    n.kind = PNode::Array;
    for (const auto* child : childElements(e)) {
      auto value = toPlist(*child, depth + 1);
      if (!value) return std::nullopt;
      n.array.push_back(std::move(*value));
    }
    return n;
  }
  if (e.label == "true" || e.label == "false") {
    n.kind = PNode::Bool;
    n.flag = e.label == "true";
    return n;
  }
  if (e.label == "string" || e.label == "integer" || e.label == "real") {
    auto text = leafText(e);
    if (!text) return std::nullopt;
    n.text = std::move(*text);
    return n;
  }
  // Other plist types, such as date and data, fail the whole document.
  return std::nullopt;
}

// The root dict: the first top-level "dict", or the first "dict" inside a top-level "plist".
std::optional<PNode> parsePlist(const std::string& text) {
  const auto doc = formats::collect(text);
  if (!doc.ok()) return std::nullopt;
  for (const auto& item : doc.items) {
    const auto* e = std::get_if<formats::XmlElement>(&item);
    if (!e) continue;
    if (e->label == "dict") return toPlist(*e, 0);
    if (e->label == "plist") {
      for (const auto* child : childElements(*e))
        if (child->label == "dict") return toPlist(*child, 0);
    }
  }
  return std::nullopt;
}

// "{{2,3},{40,50}}" gives x 2, y 3, width 40, height 50. Fewer than four numbers fail, though
// those already read have been stored.
bool parseRect(const std::string& s, Rect* r) {
  return std::sscanf(s.c_str(), "{{%f,%f},{%f,%f}}", &r->x, &r->y, &r->width, &r->height) == 4;
}
bool parseSize(const std::string& s, Size* z) { return std::sscanf(s.c_str(), "{%f,%f}", &z->width, &z->height) == 2; }

// The slash is kept so that a file name can be appended: "ui/a.plist" gives "ui/", "a.plist" gives
// "".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

std::optional<std::vector<SpriteFrame>> SpriteFrameCache::parse(const std::string& text, const std::string& plistName) {
  auto root = parsePlist(text);
  if (!root || root->kind != PNode::Dict) return std::nullopt;
  const PNode* frames = root->get("frames");
  if (!frames || frames->kind != PNode::Dict) return std::nullopt;
  std::string texture;
  if (const PNode* meta = root->get("metadata")) {
    // The texture is named relative to the plist: "a.png" in "ui/a.plist" becomes "ui/a.png".
    // Without metadata the path stays empty.
    if (const PNode* tf = meta->get("textureFileName")) texture = folderOf(plistName) + tf->text;
  }
  std::vector<SpriteFrame> out;
  for (size_t i = 0; i < frames->keys.size(); ++i) {
    const PNode& f = frames->values[i];
    SpriteFrame sf;
    sf.name = frames->keys[i];
    sf.texture = texture;
    const PNode* rect = f.get("frame");
    if (!rect || !parseRect(rect->text, &sf.rect)) return std::nullopt;
    // Stands when there is no "sourceSize": the frame then counts as untrimmed.
    sf.originalSize = {sf.rect.width, sf.rect.height};
    if (const PNode* src = f.get("sourceSize")) parseSize(src->text, &sf.originalSize);
    // Only a true element sets the flag; a text value leaves it false.
    if (const PNode* rot = f.get("rotated")) sf.rotated = rot->flag;
    out.push_back(sf);
  }
  return out;
}

bool SpriteFrameCache::addSpriteFramesWithFile(const std::string& plist) {
  auto text = director_.readResource(plist);
  if (!text) return false;
  auto parsed = parse(*text, plist);
  if (!parsed || parsed->empty()) return false;
  // Read only to see that the texture is there. Frames of one plist share its path, so the first
  // speaks for them all.
  if (!director_.readResource(parsed->front().texture)) return false;
  // A name that is already cached is replaced, so the plist loaded last wins.
  for (auto& f : *parsed) frames_[f.name] = f;
  return true;
}

std::optional<SpriteFrame> SpriteFrameCache::frame(const std::string& name) const {
  auto it = frames_.find(name);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

}  // namespace launcher::engine
