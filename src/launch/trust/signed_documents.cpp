#include "launcher/launch/trust/signed_documents.h"

#include "launcher/formats/signed_envelope.h"
#include "launcher/platform/signature.h"

namespace launcher::launch {

std::vector<std::string> keysOf(std::string_view keys) {
  std::vector<std::string> out;
  while (!keys.empty()) {
    const size_t comma = keys.find(',');
    out.emplace_back(keys.substr(0, comma));
    if (comma == std::string_view::npos) break;
    keys.remove_prefix(comma + 1);
  }
  return out;
}

bool isKeyList(std::string_view keys) {
  const std::vector<std::string> list = keysOf(keys);
  if (list.empty()) return false;
  for (const auto& key : list)
    if (!platform::isEd25519PublicKeyHex(key)) return false;
  return true;
}

bool verifiesUnderAny(std::string_view keys, std::string_view message, std::string_view signature) {
  for (const auto& key : keysOf(keys))
    if (platform::verifyEd25519(key, message, signature)) return true;
  return false;
}

std::optional<std::string> envelopeRefusal(std::string_view keys, std::string_view envelopeText,
                                           const ExpectedDocument& expected, int64_t nowSeconds,
                                           formats::EnvelopeFields* fields) {
  const auto envelope = formats::parseEnvelope(envelopeText);
  if (!envelope) return "unreadable";
  if (!verifiesUnderAny(keys, envelope->message, envelope->signature)) return "invalid";
  const formats::EnvelopeFields& f = envelope->fields;
  if (f.file != expected.file) return "file";
  if (f.version != expected.version) return "version";
  if (f.locale != expected.locale) return "locale";
  if (f.expires && nowSeconds >= *f.expires) return "expired";
  if (fields) *fields = f;
  return std::nullopt;
}

std::optional<std::string> signedDocumentRefusal(std::string_view keys, std::string_view document,
                                                 std::string_view envelopeText, const ExpectedDocument& expected,
                                                 int64_t nowSeconds) {
  formats::EnvelopeFields f;
  if (auto refusal = envelopeRefusal(keys, envelopeText, expected, nowSeconds, &f)) return refusal;
  if (f.sha256Hex != formats::sha256Hex(document)) return "digest";
  if (f.size && *f.size != static_cast<int64_t>(document.size())) return "size";
  return std::nullopt;
}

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
