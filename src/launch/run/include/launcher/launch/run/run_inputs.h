#pragma once
// What one update run works from, read once when it starts: the mirrors, the resource version,
// the locale, the publisher's key, the pace and the switches. Later changes of the globals do not
// reach a run under way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace launcher::launch {

// Whether a run checks what it fetches (see Updater::kPublicKeySetting).
enum class Verification { Off, On, BadKey };

// Limits shared by the manifest fetch and the file downloads.
struct RunLimits {
  // Largest inflated size of a remote manifest or of one stored text file; beyond it the
  // manifest attempt or the store fails rather than exhausting memory or disk.
  static constexpr int64_t kMaxInflatedBytes = int64_t{256} << 20;
  // Largest remote manifest, as served and inflated. A real tree of 100,000 entries makes a
  // manifest of about 6 MB; 16 MiB holds some 270,000 such entries, and bounds what a manifest
  // bomb (or a finite but huge manifest) costs before anything is parsed.
  static constexpr int64_t kMaxManifestBytes = int64_t{16} << 20;
  // Slack above a text file's manifest size for its compressed body (see Updater::kTextBodySlack).
  static constexpr int64_t kTextBodySlack = 64 << 10;
  static constexpr const char* kSignatureSuffix = ".sig";
  // Mirrors a run uses, in list order; the rest are dropped (trace "mirrors_dropped"). Real
  // lists name a handful; 32 keeps a pass over dead mirrors to about half a minute.
  static constexpr size_t kMaxMirrors = 32;
  static constexpr int kMaxWorkers = 5;
  static constexpr double kDefaultStep = 1.0 / 60;
};

struct RunInputs {
  bool second = false;              // the second resource pack
  std::string manifestName;         // "md5" LOCALETYPE ".zip", or "md51.zip"
  std::vector<std::string> mirrors;  // the resources element's text cut at ","
  std::string resourceVersion;      // its "resversion" attribute; "" without one
  std::string locale;               // LOCALETYPE
  std::string publicKeyHex;         // the trusted keys, comma-separated (key_rotation.h)
  std::string channel;              // the release channel whose bar the version is held to
  bool removals = false;            // the server announces a removal list for the version
  Verification verification = Verification::Off;
  bool verifyMd5 = false;
  int workers = RunLimits::kMaxWorkers;
  double step = RunLimits::kDefaultStep;  // between taking an entry and starting it, and after a failure
  bool resume = true;
  bool deltas = false;  // fetch the delta index and deltas where offered
  bool compressedShaList = false;  // the server announces the version's SHA-256 list compressed
};

}  // namespace launcher::launch
