/*
 * Decides whether a signed document may be accepted and remembers the highest version accepted
 * under each key. signedDocumentRefusal checks one document and stores nothing; isRollback and
 * recordAccepted share one preference per key, which recordAccepted only ever raises between
 * orderable versions.
 */
#include "launcher/launch/signed_documents.h"

#include "launcher/formats/signed_envelope.h"
#include "launcher/platform/signature.h"

namespace launch {

std::optional<std::string> signedDocumentRefusal(std::string_view publicKeyHex, std::string_view document,
                                                 std::string_view envelopeText, const ExpectedDocument& expected,
                                                 int64_t nowSeconds) {
  const auto envelope = formats::parseEnvelope(envelopeText);
  if (!envelope) return "unreadable";
  // The signature is checked before any envelope field is read, so the later reasons rest on
  // signed values.
  if (!platform::verifyEd25519(publicKeyHex, envelope->message, envelope->signature)) return "invalid";
  const formats::EnvelopeFields& f = envelope->fields;
  if (f.sha256Hex != formats::sha256Hex(document)) return "digest";
  if (f.file != expected.file) return "file";
  if (f.version != expected.version) return "version";
  if (f.locale != expected.locale) return "locale";
  // The expiry second itself is already too late: with expires 100, a clock at 100 is refused and
  // 99 passes.
  if (f.expires && nowSeconds >= *f.expires) return "expired";
  return std::nullopt;
}

std::string highestAcceptedKey(std::string_view publicKeyHex) {
  std::string key = "AcceptedResVersion.";
  // Lower-casing A to F gives both spellings of a key the same record.
  for (char c : publicKeyHex) key += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

std::string highestAccepted(platform::Preferences& prefs, std::string_view publicKeyHex) {
  return prefs.getString(highestAcceptedKey(publicKeyHex), "");
}

bool isOrderableVersion(std::string_view version) { return formats::compareVersions(version, version).has_value(); }

bool isRollback(platform::Preferences& prefs, std::string_view publicKeyHex, std::string_view version) {
  const std::string highest = highestAccepted(prefs, publicKeyHex);
  // A record no version can be compared with would refuse every version for ever.
  if (!isOrderableVersion(highest)) return false;
  const std::optional<int> order = formats::compareVersions(version, highest);
  // A version that cannot be compared counts as a rollback. With 1.0.3 recorded, 1.0.2 is one and
  // 1.0.3 is not.
  return !order || *order < 0;
}

void recordAccepted(platform::Preferences& prefs, std::string_view publicKeyHex, const std::string& version) {
  // Only a version that can be ordered can be the bar later versions are held to.
  if (!isOrderableVersion(version)) return;
  const std::string highest = highestAccepted(prefs, publicKeyHex);
  const std::optional<int> order = formats::compareVersions(version, highest);
  // An equal or lower version writes nothing, but a record that cannot be ordered is replaced.
  if (isOrderableVersion(highest) && (!order || *order <= 0)) return;
  prefs.setString(highestAcceptedKey(publicKeyHex), version);
  prefs.flush();
}

}  // namespace launch
