#pragma once
// The labels' font: found through fontconfig from the font setting, or a CJK font when the
// setting is empty, opened with SDL_ttf at each pixel size asked for. Main thread only.

#include <SDL2/SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <functional>
#include <map>
#include <string>

namespace launcher::media {

// A font file and the family it belongs to.
struct FontMatch {
  std::string file, family;
  bool coversTraditionalChinese = false;  // fontconfig lists zh-tw among the font's languages
};

class Fonts {
 public:
  using LogLine = std::function<void(const std::string&)>;
  explicit Fonts(LogLine log);
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // The file for a font name: `name` is a font family or a font file path; "" picks a font that
  // covers Traditional Chinese. A name that matches nothing is logged once and the CJK default is
  // used instead. "" when no font can be found at all (labels are then not drawn, logged once).
  // A default without Traditional Chinese glyphs (no CJK font installed) is used and logged once,
  // naming the font, since the tips are then drawn as boxes.
  const std::string& fileFor(const std::string& name);
  // The font of `name` at `pixels` size; nullptr when there is no usable font.
  TTF_Font* at(const std::string& name, int pixels);
  // The font fontconfig picks for `pattern` (e.g. "sans-serif:lang=zh-tw"); the family is empty
  // when a family was asked for and only a substitute was found; both are empty when fontconfig
  // knows no font at all.
  FontMatch match(const std::string& pattern);

 private:

  FcConfig* fontConfig_ = nullptr;
  bool fontConfigFailed_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::pair<std::string, int>, TTF_Font*> open_;
  bool ttfReady_ = false;
  bool saidNoChinese_ = false;
  LogLine log_;
};

}  // namespace launcher::media
