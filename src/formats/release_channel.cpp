/*
 * Names the server list of a channel and supplies the numbers for a staged rollout. rolloutBucket
 * turns a salt and a version into a repeatable fraction, while parseRolloutShare and
 * rolloutShareText read and write a share with up to six decimals.
 */
#include "launcher/formats/release_channel.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>

namespace launcher::formats {

bool isChannelName(std::string_view channel) {
  if (channel.empty() || channel.size() > 32) return false;
  for (char c : channel) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string serverListName(std::string_view bundle, std::string_view appVersion, std::string_view channel) {
  std::string name = "arealist_";
  name.append(bundle).append("_").append(appVersion);
  if (!channel.empty()) name.append("_").append(channel);
  return name + ".xml";
}

double rolloutBucket(std::string_view salt, std::string_view version) {
  std::string input;
  // The newline keeps "ab" with "c" apart from "a" with "bc".
  input.append(salt).append("\n").append(version);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed hash gives 1.0, above every computed bucket.
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return 1.0;
  uint64_t high = 0;
  for (int i = 0; i < 8; ++i) high = (high << 8) | digest[i];
  // 53 bits fill a double's mantissa exactly, so the fraction is uniform and below 1.
  return static_cast<double>(high >> 11) * 0x1p-53;
}

std::optional<double> parseRolloutShare(std::string_view text) {
  if (text == "0" || text == "1") return text == "1" ? 1.0 : 0.0;
  // Allows one to six decimals, so "0." and ".5" are refused.
  if (text.size() < 3 || text.size() > 8 || (text[0] != '0' && text[0] != '1') || text[1] != '.')
    return std::nullopt;
  long fraction = 0;
  long scale = 1;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    fraction = fraction * 10 + (c - '0');
    scale *= 10;
  }
  if (text[0] == '1') {
    if (fraction != 0) return std::nullopt;
    return 1.0;
  }
  // "0.25" arrives here as 25 / 100.
  return static_cast<double>(fraction) / static_cast<double>(scale);
}

std::string rolloutShareText(double share) {
  // Written as a negation so that NaN also gives "0".
  if (!(share > 0)) return "0";
  if (share >= 1) return "1";
  const long millionths = std::lround(share * 1e6);
  if (millionths <= 0) return "0";
  // 0.9999999 rounds to 1000000, whose seven digits would otherwise come out as "0.1".
  if (millionths >= 1000000) return "1";
  char digits[16];
  // The padding keeps the place value: 0.05 becomes "050000" and, once trimmed, "0.05".
  std::snprintf(digits, sizeof digits, "%06ld", millionths);
  std::string text = std::string("0.") + digits;
  while (text.back() == '0') text.pop_back();
  return text;
}

}  // namespace launcher::formats
