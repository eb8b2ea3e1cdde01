#pragma once
// `mirror publish`: turns a resource tree into one version folder of a resource mirror and writes
// the server configuration document that points the launcher at it.
//
// Layout written under OUT/<resversion>/:
//   - every regular file of the tree at its relative path; "lua", "txt" and "plist" files as one
//     zlib stream of their content (the launcher inflates them), every other file byte for byte;
//   - "md5<locale>.zip": the main manifest, one zlib stream of the manifest text;
//   - "md51.zip": the second-pack manifest, when a second tree is given.
// A manifest entry is path "@" md5 "_" size, entries joined by a carriage return, sorted by path.
//   md5:  hex MD5 of the file's own content (what the device stores, before compression), so a
//         re-publish with another compressor does not make unchanged files differ;
//   size: bytes of the file as served (compressed for text files), the quantity the launcher
//         counts for progress, the speed estimate and the per-file time-out.
//   - with --deltas-from N, OUT/<resversion>.deltas/: deltas of the changed files and one delta
//     index per manifest (deltas.h), written before the manifests;
//   - with a signing key, "<manifest>.sig" beside each manifest: the 64-byte Ed25519 signature of
//     the manifest file as served (see signing.h). Without one, a signature left by an earlier
//     publish of the same version is removed, since it could no longer match.
//   - with a signing key, "<manifest>.sha256" (formats/sha_list.h) and its envelope beside each
//     manifest, written before it: size and SHA-256 of every file's content, the bytes its md5
//     covers (inflated for the text kinds); and the same list as one zlib stream,
//     "<manifest>.sha256.zip", with envelopes like the manifest's (".sig" and ".sized.sig"),
//     which `promote` announces. Without a key stale ones are removed.
// Publishing never makes a version live: `mirror promote` writes the server configuration
// (release.h). A version folder is never overwritten without `force`, so edges may cache it for ever.
// Files go in first and the manifests last, each through a temp file and a rename, so a mirror
// served while it is being published never names a file that is not complete. A launcher with
// the public key that fetches a manifest between its rename and its signature's refuses it and
// tries again at the next mirror.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "release_report.h"

namespace launcher::mirror {

struct PublishOptions {
  std::string source;        // main resource tree
  std::string second;        // optional second-pack tree
  std::string out;           // mirror root; the version folder is made below it
  std::string resversion;
  std::string appversion;
  std::string bundle;
  std::string channel;       // release channel whose versions this one must be above; "" default
  std::string locale = "zh_TW";
  std::vector<std::string> mirrorUrls;  // base URLs under which `out` is served
  std::vector<std::pair<std::string, std::string>> config;     // package setting overrides
  std::vector<std::pair<std::string, std::string>> sdkconfig;  // native SDK values
  std::vector<std::pair<std::string, std::string>> areas;      // id, name; one default area when empty
  std::string serverlistOut;  // file, or an existing folder to receive arealist_<bundle>_<appversion>.xml;
                              // recorded for `promote`
  std::string signKeyFile;    // PEM Ed25519 private key; empty: nothing is signed
  int64_t expires = 0;        // with a key: Unix seconds written as the envelopes' expiry; 0 for none
  int deltasFrom = 3;         // deltas from the last N other contents of each changed file (deltas.h); 0: none
  bool force = false;         // replace an existing version folder
  bool followLinks = false;   // include linked files that stay inside the tree
  bool dryRun = false;        // only the release report; nothing is written
  // The one-step form for scripts and tests: promote the version at 100% right after.
  bool promote = false;
  int64_t now = 0;            // Unix seconds recorded in the release history
  std::string notes;          // recorded in the release history with the user and host
};

struct PublishedFile {
  std::string path;   // relative, "/" separated
  std::string md5;    // of the content
  long long size;     // as served
  bool compressed;
  std::string sha256;       // of the content, like the md5
  long long contentSize;    // bytes of the content (what the device stores)
};

struct PublishResult {
  bool ok = false;
  bool refused = false;  // the options or the tree were refused before anything was written
  std::string error;
  std::vector<PublishedFile> main, second;
  std::string versionFolder;  // OUT/<resversion>/
  std::string serverlistPath;  // with `promote`
  std::vector<std::string> signatureFiles;  // written beside the manifests (and the document)
  ReleaseReport report;
  // What a device at each earlier version downloads, with and without deltas (deltas.h).
  struct DeltaSummary {
    std::string manifest;
    size_t offers = 0;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> costs;  // version, {files, whole, with deltas, deltas}
  };
  std::vector<DeltaSummary> deltas;
};

PublishResult publish(const PublishOptions& options, std::ostream& log);

// Pieces, exposed for tests.
std::string manifestText(const std::vector<PublishedFile>& files);
// One zlib stream of `data` at the best compression: how manifests, text files and the compressed
// SHA-256 list are served; "" when zlib fails. `digests`: for text that is mostly hex digests
// (the SHA-256 list), zlib's filtered strategy, which leaves their random digits to the Huffman
// codes rather than to short matches: 31.7 % of the plain list instead of 34.7 % on 15,427 files.
std::string zlibStream(const std::string& data, bool digests = false);
// Why the options cannot be published (the refusals of `publish`, checked before anything is
// read or written), or "" when they can.
std::string refusalOf(const PublishOptions& options);
// The `publish` command: runs publish and prints the release report (JSON with `json`); returns
// the exit code: 0, 2 for a refusal, 1 for a failure while writing.
int runPublish(const PublishOptions& options, bool json, std::ostream& out, std::ostream& err);

}  // namespace launcher::mirror
