#include "launcher/launch/url_path.h"

#include "launcher/formats/hex.h"

namespace launch {

namespace {

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

// Works byte by byte, so a multi-byte character becomes several escapes. "%" is escaped too: pass
// the raw path, since "%20" would come out as "%2520".
std::string encodeUrlPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      formats::appendHex(out, std::string_view(&ch, 1), formats::HexCase::Upper);
    }
  }
  return out;
}

}  // namespace launch
