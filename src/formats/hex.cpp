/*
 * Turns bytes into hex text and back, and checks the form of hex text. Encoding writes the high
 * half of a byte first, and fromHex reads the pairs in that order, in either case.
 */
#include "launcher/formats/hex.h"

namespace launcher::formats {

std::string toHex(std::string_view bytes, HexCase letters) {
  std::string out;
  appendHex(out, bytes, letters);
  return out;
}

// Appends after what `out` holds. `bytes` must not view `out` itself, since the reserve may move
// its storage.
void appendHex(std::string& out, std::string_view bytes, HexCase letters) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.reserve(out.size() + bytes.size() * 2);
  for (char c : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up could give a negative index.
    // 0xE9 becomes 14 and 9, written "e9".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `length` counts characters, so a 16-byte digest needs 32.
bool isHexText(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (hexDigitValue(c) < 0) return false;
  return true;
}

bool isLowerHexText(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> fromHex(std::string_view text) {
  // An even length also keeps text[i + 1] in range.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]), low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

}  // namespace launcher::formats
