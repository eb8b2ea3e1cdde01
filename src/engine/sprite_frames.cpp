#include "engine/sprite_frames.h"

#include <cstdio>
#include <memory>

#include "engine/director.h"

namespace engine {

namespace {

// A tiny plist reader: dict, key, string, integer, real, true, false, array.
struct PNode {
  enum Kind { Dict, Array, String, Bool } kind = String;
  std::string text;
  bool flag = false;
  // Keys and values side by side: a vector of pairs would need PNode complete here.
  std::vector<std::string> keys;
  std::vector<PNode> values;
  std::vector<PNode> array;
  const PNode* get(const std::string& k) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == k) return &values[i];
    return nullptr;
  }
};

class PlistParser {
 public:
  explicit PlistParser(const std::string& s) : s_(s) {}
  std::optional<PNode> parseDocument() {
    size_t at = s_.find("<dict>");
    if (at == std::string::npos) return std::nullopt;
    pos_ = at;
    auto n = parseValue(0);
    return n;
  }

 private:
  std::optional<std::string> nextTag() {
    size_t lt = s_.find('<', pos_);
    if (lt == std::string::npos) return std::nullopt;
    size_t gt = s_.find('>', lt);
    if (gt == std::string::npos) return std::nullopt;
    pos_ = gt + 1;
    return s_.substr(lt + 1, gt - lt - 1);
  }
  std::optional<std::string> textUntil(const std::string& closing) {
    size_t end = s_.find(closing, pos_);
    if (end == std::string::npos) return std::nullopt;
    std::string t = s_.substr(pos_, end - pos_);
    pos_ = end + closing.size();
    return t;
  }
  std::optional<PNode> parseValue(int depth) {
    if (depth > 32) return std::nullopt;
    auto tag = nextTag();
    if (!tag) return std::nullopt;
    PNode n;
    if (*tag == "dict") {
      n.kind = PNode::Dict;
      for (;;) {
        auto t = nextTag();
        if (!t) return std::nullopt;
        if (*t == "/dict") return n;
        if (*t != "key") return std::nullopt;
        auto key = textUntil("</key>");
        if (!key) return std::nullopt;
        auto v = parseValue(depth + 1);
        if (!v) return std::nullopt;
        n.keys.push_back(*key);
        n.values.push_back(std::move(*v));
      }
    }
    if (*tag == "dict/") {
      n.kind = PNode::Dict;
      return n;
    }
    if (*tag == "array") {
      n.kind = PNode::Array;
      for (;;) {
        size_t save = pos_;
        auto t = nextTag();
        if (!t) return std::nullopt;
        if (*t == "/array") return n;
        pos_ = save;
        auto v = parseValue(depth + 1);
        if (!v) return std::nullopt;
        n.array.push_back(std::move(*v));
      }
    }
    if (*tag == "true/" || *tag == "false/") {
      n.kind = PNode::Bool;
      n.flag = *tag == "true/";
      return n;
    }
    if (*tag == "string" || *tag == "integer" || *tag == "real") {
      auto t = textUntil("</" + *tag + ">");
      if (!t) return std::nullopt;
      n.text = *t;
      return n;
    }
    if (*tag == "string/") return n;
    return std::nullopt;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

bool parseRect(const std::string& s, Rect* r) {
  return std::sscanf(s.c_str(), "{{%f,%f},{%f,%f}}", &r->x, &r->y, &r->width, &r->height) == 4;
}
bool parseSize(const std::string& s, Size* z) { return std::sscanf(s.c_str(), "{%f,%f}", &z->width, &z->height) == 2; }

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

std::optional<std::vector<SpriteFrame>> SpriteFrameCache::parse(const std::string& text, const std::string& plistName) {
  PlistParser p(text);
  auto root = p.parseDocument();
  if (!root || root->kind != PNode::Dict) return std::nullopt;
  const PNode* frames = root->get("frames");
  if (!frames || frames->kind != PNode::Dict) return std::nullopt;
  std::string texture;
  if (const PNode* meta = root->get("metadata")) {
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
    sf.originalSize = {sf.rect.width, sf.rect.height};
    if (const PNode* src = f.get("sourceSize")) parseSize(src->text, &sf.originalSize);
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
  if (!director_.readResource(parsed->front().texture)) return false;
  for (auto& f : *parsed) frames_[f.name] = f;
  return true;
}

std::optional<SpriteFrame> SpriteFrameCache::frame(const std::string& name) const {
  auto it = frames_.find(name);
  if (it == frames_.end()) return std::nullopt;
  return it->second;
}

}  // namespace engine
