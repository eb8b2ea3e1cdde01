#include "launcher/launch/trust/signed_documents.h"

namespace launcher::launch {

std::string highestAcceptedKey(std::string_view publicKeyHex, std::string_view channel) {
  std::string key = "AcceptedResVersion.";
  if (!channel.empty()) key.append(channel).append(".");
  for (char c : publicKeyHex) key += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

bool isOrderableVersion(std::string_view version) { return formats::compareVersions(version, version).has_value(); }

std::string highestAccepted(platform::Preferences& prefs, std::string_view keys, std::string_view channel) {
  std::string highest;
  for (const auto& key : keysOf(keys)) {
    std::string version = prefs.getString(highestAcceptedKey(key, channel), "");
    if (!isOrderableVersion(version)) {
      if (highest.empty()) highest = std::move(version);
      continue;
    }
    const std::optional<int> order = formats::compareVersions(version, highest);
    if (!isOrderableVersion(highest) || (order && *order > 0)) highest = std::move(version);
  }
  return highest;
}

bool isRollback(platform::Preferences& prefs, std::string_view keys, std::string_view version,
                std::string_view channel) {
  const std::string highest = highestAccepted(prefs, keys, channel);
  // A record no version can be compared with would refuse every version for ever.
  if (!isOrderableVersion(highest)) return false;
  const std::optional<int> order = formats::compareVersions(version, highest);
  return !order || *order < 0;
}

void recordAccepted(platform::Preferences& prefs, std::string_view keys, const std::string& version,
                    std::string_view channel) {
  // Only a version that can be ordered can be the bar later versions are held to.
  if (!isOrderableVersion(version)) return;
  bool raised = false;
  // Every trusted key holds the bar, so dropping one of them from the app never lowers it.
  for (const auto& key : keysOf(keys)) {
    const std::string highest = prefs.getString(highestAcceptedKey(key, channel), "");
    const std::optional<int> order = formats::compareVersions(version, highest);
    if (isOrderableVersion(highest) && (!order || *order <= 0)) continue;
    prefs.setString(highestAcceptedKey(key, channel), version);
    raised = true;
  }
  if (raised) prefs.flush();
}

}  // namespace launcher::launch
