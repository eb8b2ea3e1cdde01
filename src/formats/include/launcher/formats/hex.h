#pragma once
// Hexadecimal text of bytes, the one encoder of digests, keys and escapes. Any thread; no state.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::formats {

enum class HexCase { Lower, Upper };

// Two hex digits per byte.
std::string toHex(std::string_view bytes, HexCase letters = HexCase::Lower);
void appendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::Lower);

// The value of one hex digit, either case; -1 for any other character.
int hexDigitValue(char c);
// True when `text` is exactly `length` hex digits, either case.
bool isHexText(std::string_view text, size_t length);
// True when `text` is exactly `length` lower-case hex digits (the one spelling signed texts use).
bool isLowerHexText(std::string_view text, size_t length);
// The bytes written as hex text (either case); nullopt for an odd length or a non-hex character.
std::optional<std::string> fromHex(std::string_view text);

}  // namespace launcher::formats
