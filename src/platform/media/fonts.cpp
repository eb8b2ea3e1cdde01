/*
 * Turns a font setting, either a file path or a fontconfig pattern, and a pixel size into an open
 * SDL_ttf font. at() gets the path from fileFor(), which tries the setting as a file, then through
 * match(), then falls back to the default Chinese pattern. Both steps cache their results,
 * failures included, so a bad setting is searched for and logged once. The fonts returned stay
 * owned by this object and are closed with it.
 */
#include "launcher/platform/media/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace launcher::media {

namespace {

// What fontconfig is asked for when the font setting is empty.
constexpr const char* kTraditionalChinese = "sans-serif:lang=zh-tw";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Whether fontconfig's answer is the family asked for rather than its nearest substitute.
bool familyMatches(const std::string& asked, FcPattern* font) {
  FcChar8* family = nullptr;
  // A font can carry several family names, for instance in different languages, so they are
  // compared in turn.
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &family) == FcResultMatch; ++i)
    if (lower(reinterpret_cast<const char*>(family)) == lower(asked)) return true;
  return false;
}

FontMatch matchFont(FcConfig* config, const std::string& pattern) {
  FontMatch out;
  if (!config) return out;
  FcPattern* want = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()));
  if (!want) return out;
  // FcFontMatch expects both substitutions to have been applied to the pattern first.
  FcConfigSubstitute(config, want, FcMatchPattern);
  FcDefaultSubstitute(want);
  FcResult result = FcResultNoMatch;
  FcPattern* font = FcFontMatch(config, want, &result);
  if (font) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) == FcResultMatch) out.file = reinterpret_cast<const char*>(file);
    if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch)
      out.family = reinterpret_cast<const char*>(family);
    FcLangSet* langs = nullptr;
    // A font that covers Chinese for another territory, such as zh-cn, is not FcLangEqual and does
    // not count.
    out.coversTraditionalChinese = FcPatternGetLangSet(font, FC_LANG, 0, &langs) == FcResultMatch &&
                                   FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("zh-tw")) == FcLangEqual;
    const std::string asked = pattern.substr(0, pattern.find(':'));
    // fontconfig answers with its nearest font when the family is missing. An empty family tells
    // fileFor() so; the generic sans-serif accepts whatever comes. For "Foo:bold" the name
    // compared is "Foo".
    if (!asked.empty() && asked != "sans-serif" && !familyMatches(asked, font)) out.family.clear();
    FcPatternDestroy(font);
  }
  FcPatternDestroy(want);
  return out;
}

}  // namespace

Fonts::Fonts(LogLine log) : log_(std::move(log)) {
  ttfReady_ = TTF_WasInit() > 0 || TTF_Init() == 0;
  if (!ttfReady_ && log_) log_(std::string("the font engine did not start: ") + TTF_GetError());
}

Fonts::~Fonts() {
  // Fonts must be closed before TTF_Quit; a failed open left a null entry.
  for (auto& [key, font] : open_)
    if (font) TTF_CloseFont(font);
  if (ttfReady_) TTF_Quit();
  if (fontConfig_) FcConfigDestroy(fontConfig_);
}

FontMatch Fonts::match(const std::string& pattern) {
  // Loaded on the first lookup and owned here (not fontconfig's process-wide one), so all it
  // holds is released with this object.
  if (!fontConfig_ && !fontConfigFailed_) {
    fontConfig_ = FcInitLoadConfigAndFonts();
    fontConfigFailed_ = fontConfig_ == nullptr;
  }
  return matchFont(fontConfig_, pattern);
}

const std::string& Fonts::fileFor(const std::string& name) {
  auto it = files_.find(name);
  if (it != files_.end()) return it->second;
  std::string file;
  std::error_code ec;
  if (!name.empty() && std::filesystem::is_regular_file(name, ec)) {
    file = name;
  } else if (!name.empty()) {
    FontMatch m = match(name);
    if (!m.family.empty()) file = m.file;
    else if (log_) log_("font \"" + name + "\" not found; using the default Traditional Chinese font");
  }
  if (file.empty()) {
    const FontMatch fallback = match(kTraditionalChinese);
    file = fallback.file;
    // Said once per object, though several names may fall back to the same font.
    if (!file.empty() && !fallback.coversTraditionalChinese && !saidNoChinese_ && log_) {
      saidNoChinese_ = true;
      log_("no font with Traditional Chinese glyphs found; using \"" + fallback.family + "\" (" + file +
           "), which draws them as boxes: install fonts-wqy-microhei");
    }
  }
  if (file.empty() && log_) log_("no font found through fontconfig; labels are not drawn");
  // Without the font engine the path is cached as empty, and at() gives nullptr.
  if (!ttfReady_) file.clear();
  return files_.emplace(name, file).first->second;
}

TTF_Font* Fonts::at(const std::string& name, int pixels) {
  const std::string& file = fileFor(name);
  if (file.empty()) return nullptr;
  pixels = std::clamp(pixels, 4, 512);
  // Keyed by file and clamped size, so names that lead to one file share a font, and sizes 2 and 4
  // do too.
  auto key = std::make_pair(file, pixels);
  auto it = open_.find(key);
  if (it != open_.end()) return it->second;
  TTF_Font* font = TTF_OpenFont(file.c_str(), pixels);
  if (!font && log_) log_("cannot open font " + file + ": " + TTF_GetError());
  open_[key] = font;
  return font;
}

}  // namespace launcher::media
