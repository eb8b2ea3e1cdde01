#include "launcher/launch/trust/key_rotation.h"

#include <algorithm>
#include <optional>

#include "launcher/formats/key_change.h"
#include "launcher/launch/core/package_define.h"
#include "launcher/launch/core/settings.h"
#include "launcher/launch/trust/signed_documents.h"
#include "launcher/platform/signature.h"

namespace launcher::launch {

namespace {

std::string lowerCase(std::string_view hex) {
  std::string out(hex);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The keys the app ships, lower case, each once; nullopt when one of them is not a key.
std::optional<std::vector<std::string>> shippedKeys(const platform::Globals& globals) {
  std::vector<std::string> out;
  std::vector<std::string> named;
  if (const std::string key = globals.text(kResourcePublicKeySetting); !key.empty()) named.push_back(key);
  for (const auto& entry : keysOf(globals.text(kPublicKeysSetting)))
    if (const auto key = trimmed(entry); !key.empty()) named.emplace_back(key);
  for (const auto& key : named) {
    if (!platform::isEd25519PublicKeyHex(key)) return std::nullopt;
    if (std::find(out.begin(), out.end(), lowerCase(key)) == out.end()) out.push_back(lowerCase(key));
  }
  return out;
}

// Where the device's rotations have led from the shipped key.
std::string currentKeyOf(platform::Preferences& prefs, const std::string& shipped) {
  const std::string rotated = prefs.getString(kRotatedKeyPrefix + shipped, "");
  return platform::isEd25519PublicKeyHex(rotated) ? lowerCase(rotated) : shipped;
}

// The keys comma-separated, each once (two shipped keys may have been rotated to the same one).
std::string joined(const std::vector<std::string>& keys) {
  std::vector<std::string> seen;
  std::string out;
  for (const auto& key : keys) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out += (out.empty() ? "" : ",") + key;
  }
  return out;
}

// The link walk from `key`: the key the chain leads to (or `key`), and why it stopped short.
struct Walk {
  std::string reached;
  std::vector<KeyRotation> moves;
  std::string stop;  // "", "invalid" or "not_yet"
};
Walk walkFrom(const std::string& key, const std::vector<formats::ParsedKeyChange>& chain, int64_t nowSeconds) {
  Walk walk{key, {}, ""};
  for (const auto& link : chain) {
    if (link.fields.fromHex != walk.reached) continue;
    if (!platform::verifyEd25519(walk.reached, link.message, link.signature)) {
      // A forged link is passed over: a genuine one from the same key may follow.
      walk.stop = "invalid";
      continue;
    }
    if (link.fields.notBefore && nowSeconds < *link.fields.notBefore) {
      walk.stop = "not_yet";
      break;
    }
    walk.moves.push_back({walk.reached, link.fields.toHex});
    walk.reached = link.fields.toHex;
    walk.stop.clear();
  }
  return walk;
}

}  // namespace

std::string trustedKeys(const platform::Globals& globals, platform::Preferences& prefs) {
  const auto shipped = shippedKeys(globals);
  if (!shipped) {
    const std::string key = globals.text(kResourcePublicKeySetting), keys = globals.text(kPublicKeysSetting);
    return key + (key.empty() || keys.empty() ? "" : ",") + keys;
  }
  std::vector<std::string> keys;
  for (const auto& key : *shipped) keys.push_back(currentKeyOf(prefs, key));
  return joined(keys);
}

KeyChainOutcome followKeyChain(const platform::Globals& globals, platform::Preferences& prefs,
                               std::string_view chainText, int64_t nowSeconds) {
  KeyChainOutcome outcome;
  const auto chain = formats::parseKeyChain(chainText);
  const auto shipped = shippedKeys(globals);
  if (!chain || !shipped) {
    outcome.refusal = "unreadable";
    return outcome;
  }
  const std::string before = trustedKeys(globals, prefs);
  // The bar of the channel the device is on moves with the key; another channel's bar stays
  // under the old key, which a device that returns there trusts no more.
  const std::string channel = updateChannel(globals);
  const std::string highest = highestAccepted(prefs, before, channel);
  std::string stop;
  for (const auto& root : *shipped) {
    const Walk walk = walkFrom(currentKeyOf(prefs, root), *chain, nowSeconds);
    if (walk.moves.empty()) {
      if (stop.empty()) stop = walk.stop;
      continue;
    }
    // The bar first: a crash between the two writes leaves the old key trusted, never the new
    // one without it.
    recordAccepted(prefs, walk.reached, highest, channel);
    prefs.setString(kRotatedKeyPrefix + root, walk.reached);
    prefs.flush();
    outcome.rotations.insert(outcome.rotations.end(), walk.moves.begin(), walk.moves.end());
  }
  if (outcome.rotations.empty()) outcome.refusal = stop.empty() ? "unknown_key" : stop;
  return outcome;
}

std::string keyChainUrlOf(const std::string& documentUrl) {
  const size_t query = documentUrl.find('?');
  const std::string path = documentUrl.substr(0, query);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return folder + kKeyChainFile + (query == std::string::npos ? "" : documentUrl.substr(query));
}

}  // namespace launcher::launch
