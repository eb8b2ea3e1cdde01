/*
 * Publishes one or two folder trees as a numbered version folder of a mirror, with compressed
 * files, deltas, SHA-256 lists and manifests, signed when a key is given. The options are checked
 * first, then the trees are scanned and hashed under the release lock without touching the version
 * folder, and only then are they read again and written. Devices act on a manifest once they see
 * it, so what it names is written before it, and the history line and the optional promote come
 * last. Outcomes travel in PublishResult, whose `refused` flag sets rejected input apart from work
 * that failed, and the command turns it into its exit status.
 */
#include "publish.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "deltas.h"
#include "launcher/formats/delta_index.h"
#include "launcher/formats/manifest_format.h"
#include "launcher/formats/md5.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/formats/release_channel.h"
#include "launcher/formats/removal_list.h"
#include "launcher/formats/sha_list.h"
#include "launcher/formats/signed_envelope.h"
#include "launcher/platform/inflate.h"
#include "release.h"
#include "read_file.h"
#include "signing.h"

namespace launcher::mirror {

namespace fs = std::filesystem;

// Packs all of `data` into one zlib stream, or returns "" on failure. Even empty input gives a few
// bytes of stream, so "" cannot be mistaken for a result. `digests` picks Z_FILTERED, which leans
// on Huffman coding rather than short matches and so suits hash bytes, which hardly repeat.
std::string zlibStream(const std::string& data, bool digests) {
  z_stream z{};
  // The defaults of compress2 but for the strategy: memory level 8, a 32 KiB window.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, digests ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  // Sized for the worst case up front, since the loop never grows the buffer. If the room ran out
  // all the same, deflate would report Z_BUF_ERROR and the caller would get "".
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  // zlib counts in 32 bits: a body over 4 GiB goes in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  // These count bytes not yet handed to zlib, not bytes it has still to process. With 2.5 GiB of
  // data the input goes in as 1, 1 and 0.5 GiB, and inLeft reaches 0 when the third piece is
  // handed over.
  size_t inLeft = data.size(), outLeft = out.size();
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.avail_in == 0) {
      z.avail_in = static_cast<uInt>(std::min(inLeft, kPiece));
      inLeft -= z.avail_in;
    }
    if (z.avail_out == 0) {
      z.avail_out = static_cast<uInt>(std::min(outLeft, kPiece));
      outLeft -= z.avail_out;
    }
    // Z_FINISH goes with the last piece and, as inLeft then stays 0, with every later call, which
    // zlib requires once finishing has begun. Empty data finishes on the first call.
    status = deflate(&z, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  // zlib moves next_out forward across all the pieces, so its distance from the start of the
  // buffer is the whole compressed length.
  out.resize(static_cast<size_t>(z.next_out - reinterpret_cast<Bytef*>(out.data())));
  deflateEnd(&z);
  return status == Z_STREAM_END ? out : "";
}

namespace {

// Files appear whole or not at all, and in the order written even across a crash, which is what
// lets the manifests be written last.
bool writeAtomically(const fs::path& path, const std::string& data, std::string* error) {
  std::error_code ec;
  // create_directories returns false for a folder that already exists, so failure is read from
  // `ec` and not from the return value.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) {
    *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
    return false;
  }
  return platform::atomicReplace(path.string(), data, error);
}

// The casts matter: std::tolower is undefined for negative values, which bytes above 0x7f would be
// where char is signed.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Names a manifest cannot carry or the launcher refuses to store, and the names of the files the
// version folder holds beside the tree (compared without case: on a case-insensitive file system
// MD5.TXT is md5.txt). Every other byte is fine: the launcher percent-encodes each path segment
// of its download URLs.
bool isPublishablePath(const std::string& path, const std::vector<std::string>& reserved, std::string* why) {
  if (!formats::canCarryPath(path)) {
    // Names each offending character once, in order of first appearance: for a@b\c@d the message
    // lists '@' and then '\', and the second '@' is skipped because `found` already holds it.
    std::string found;
    for (const char c : path) {
      const char* name = c == '@' ? "'@'" : c == '\\' ? "'\\'" : c == '\r' ? "a carriage return"
                       : c == '\n' ? "a line feed" : c == '\0' ? "a NUL byte" : nullptr;
      if (name && found.find(name) == std::string::npos) found += std::string(found.empty() ? "" : ", ") + name;
    }
    *why = "holds " + found + ", which a manifest entry cannot carry: rename it" +
           (path.find('@') != std::string::npos ? " (icon@2x.png as icon_2x.png, say, and the game's reference too)" : "");
    return false;
  }
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Only the start of the whole path counts: "c:/x" is refused, while "a/c:x" passes.
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
    *why = "begins like a drive, which the launcher refuses";
    return false;
  }
  // The whole path is compared, so md5.txt is refused at the root of the tree but accepted in a
  // subfolder.
  if (equalsIgnoringCase(path, "md5.txt")) {
    *why = "is the name of the launcher's local index";
    return false;
  }
  // A tree file with one of these names would share its path with a document that belongs beside
  // the tree, and the later write would replace content whose hash the manifest already lists. Any
  // further companion file written to the version folder needs its name added here.
  for (const auto& name : reserved) {
    const std::string list = formats::shaListName(name);
    const std::string packed = formats::compressedShaListName(name);
    const std::string removals = name + std::string(formats::kRemovalListSuffix);
    for (const std::string& taken : {name, name + std::string(formats::kEnvelopeSuffix),
                                     name + std::string(formats::kSizedEnvelopeSuffix), list,
                                     list + std::string(formats::kEnvelopeSuffix), packed,
                                     packed + std::string(formats::kEnvelopeSuffix),
                                     packed + std::string(formats::kSizedEnvelopeSuffix), removals,
                                     removals + std::string(formats::kEnvelopeSuffix)}) {
      if (equalsIgnoringCase(path, taken)) {
        *why = "is the name of a manifest of this version (or its signature, SHA-256 list or removal list)";
        return false;
      }
    }
  }
  return true;
}

// Not quite XML's own rule: a leading digit passes here, while '-' and '.', which XML allows
// inside a name, do not.
bool isTagName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The launcher's reader decodes nothing, so values go in verbatim; "<" would start a tag.
bool isPlainText(const std::string& text) { return text.find('<') == std::string::npos; }

// Reading each byte as unsigned char keeps bytes from 0x80 up, such as those of UTF-8 text, from
// turning negative and being counted as control bytes.
bool hasControlByte(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A bundle or app version names the document file: one plain file-name piece.
std::string namePieceRefusal(const char* option, const std::string& value) {
  // Returns the reason for refusing the value, or "" when it is acceptable. Any ".." is refused,
  // even inside a longer piece such as "1..2".
  if (value.empty()) return std::string(option) + " is empty";
  if (value.find('/') != std::string::npos || value.find('\\') != std::string::npos ||
      value.find("..") != std::string::npos || hasControlByte(value) || value.find('"') != std::string::npos ||
      !isPlainText(value))
    return std::string(option) + " '" + value + "' may not hold '/', '\\', '..', '\"', '<' or control bytes";
  return "";
}

bool isHttpUrl(const std::string& url) {
  std::string lower;
  for (char c : url) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* scheme : {"http://", "https://"}) {
    const std::string s = scheme;
    if (lower.compare(0, s.size(), s) != 0) continue;
    const size_t host = s.size();
    return host < url.size() && url[host] != '/' && url[host] != ':';
  }
  return false;
}

// The ordered map makes the manifest's entry order follow the path names and not the order in
// which the file system lists them. For a followed link the key is the link's own path and the
// value is the file it leads to.
struct Tree {
  std::map<std::string, fs::path> files;  // relative path -> file
};

// The tree's regular files. Links and special files are listed in `unusable` (a link to a file
// that stays inside the tree is taken with `followLinks`); a name the launcher cannot take stops
// the scan.
bool scanTree(const std::string& root, bool followLinks, const std::vector<std::string>& reserved, Tree* tree,
              std::vector<std::string>* unusable, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    *error = root + " is not a folder";
    return false;
  }
  // Link targets are compared in canonical form, so the root needs that form too; a root spelled
  // through a link or ".." would make files inside the tree look like strangers.
  const fs::path canonicalRoot = fs::canonical(root, ec);
  std::vector<std::string> unpublishable;
  // An error in opening or advancing ends the loop through `ec`, and the check after the loop
  // turns it into a failure, so a half-listed tree is never published as if complete. By default
  // this iterator does not descend into linked folders, which therefore show up as single link
  // entries.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The relative path is worked out from the text alone, so a link keeps its own name instead of
    // its target's, and generic_string gives '/' separators on every platform.
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // symlink_status describes the link itself; plain status would follow it, and the link branch
    // below would never be taken.
    const fs::file_status own = it->symlink_status();
    if (fs::is_directory(own)) continue;
    fs::path source = it->path();
    if (fs::is_symlink(own)) {
      std::error_code linkError;
      const fs::path target = fs::canonical(it->path(), linkError);
      // Compares path components, not characters: for the root /srv/tree, the target /srv/tree2/a
      // differs at the third component and is outside, although the strings share a prefix.
      const auto inside = [&] {
        auto r = canonicalRoot.begin();
        auto t = target.begin();
        for (; r != canonicalRoot.end(); ++r, ++t)
          if (t == target.end() || *r != *t) return false;
        return true;
      };
      if (!followLinks) {
        unusable->push_back(rel + " (link)");
        continue;
      }
      if (linkError || !fs::is_regular_file(target, linkError) || !inside()) {
        // Picks the reason by elimination: a target that exists and is a regular file can only
        // have come here by failing inside().
        unusable->push_back(rel + (linkError || !fs::exists(target, linkError) ? " (broken link)"
                                   : fs::is_regular_file(target, linkError) ? " (link leaving the tree)"
                                                                            : " (link to a folder or special file)"));
        continue;
      }
      source = target;
    } else if (!fs::is_regular_file(own)) {
      unusable->push_back(rel + " (special file)");
      continue;
    }
    std::string why;
    if (!isPublishablePath(rel, reserved, &why)) {
      // Every such name at once, so one rename pass over the tree fixes them all.
      unpublishable.push_back(rel + " " + why);
      continue;
    }
    tree->files.emplace(rel, source);
  }
  if (ec) {
    *error = "cannot list " + root + ": " + ec.message();
    return false;
  }
  if (unpublishable.size() == 1) {
    *error = "file " + unpublishable.front();
    return false;
  }
  if (!unpublishable.empty()) {
    // Directory iteration has no fixed order, so sorting keeps the message the same from run to
    // run.
    std::sort(unpublishable.begin(), unpublishable.end());
    *error = std::to_string(unpublishable.size()) + " files cannot be published under their names:";
    for (const auto& u : unpublishable) *error += "\n  " + u;
    return false;
  }
  return true;
}

// The entries of a tree; with a folder, each file is also written there as served. Both trees
// share one version folder, so a path the other tree holds must have the same content.
bool publishTree(const Tree& tree, const std::optional<fs::path>& versionFolder,
                 std::map<std::string, std::string>* servedMd5, std::vector<PublishedFile>* out, bool* refused,
                 std::string* error) {
  // With no folder this is a rehearsal that only hashes, sizes and looks for conflicts; with one
  // it also writes. publish() runs it both ways over the same trees.
  for (const auto& [rel, source] : tree.files) {
    std::string content;
    if (!readWhole(source, &content)) {
      *error = "cannot read " + source.string();
      return false;
    }
    // Both hashes and contentSize describe the file before compression, while `size`, set below,
    // counts the bytes served. A compressed file of 1000 bytes that packs to 400 appears with 400
    // in the manifest and 1000 in the SHA-256 list.
    PublishedFile file{rel, formats::md5Hex(content), 0, formats::isCompressedKind(rel), formats::sha256Hex(content),
                       static_cast<long long>(content.size())};
    // `servedMd5` carries over from the main tree's call to the second's. A path in both trees
    // with equal content is written once but still listed in both manifests; with different
    // content it is a refusal, unlike a read error, which leaves `refused` alone.
    auto seen = servedMd5->find(rel);
    if (seen != servedMd5->end() && seen->second != file.md5) {
      *error = rel + " differs between the two trees; both share one version folder";
      *refused = true;
      return false;
    }
    const std::string served = file.compressed ? zlibStream(content) : content;
    file.size = static_cast<long long>(served.size());
    if (seen == servedMd5->end()) {
      if (versionFolder && !writeAtomically(*versionFolder / rel, served, error)) return false;
      servedMd5->emplace(rel, file.md5);
    }
    out->push_back(std::move(file));
  }
  return true;
}

// The main manifest text of an earlier version, from its folder; nullopt when it is gone.
std::optional<std::string> publishedManifest(const fs::path& folder, const std::string& locale) {
  std::string served;
  if (!readWhole(folder / ("md5" + locale + ".zip"), &served)) return std::nullopt;
  // The limit is 256 << 20 = 268435456 bytes of inflated text.
  return platform::inflateWhole(served, size_t{256} << 20);
}

// The SHA-256 list text of a manifest's files; "" when it cannot be written (shaListRefusal).
std::string shaListOf(const std::vector<PublishedFile>& files) {
  // Precondition: every `sha256` is valid hex, as publishTree sets it with sha256Hex, because the
  // parsed value is dereferenced without a check.
  std::vector<formats::ShaListEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files)
    entries.push_back({f.path, static_cast<uint64_t>(f.contentSize), *formats::sha256FromHex(f.sha256)});
  return formats::shaListText(entries);
}

// shaListText reports failure only as "", so one message has to name every limit that may have
// been passed. Shifting right by 20 turns bytes into MiB.
std::string shaListRefusal(const std::string& manifest) {
  return "the SHA-256 list of " + manifest + " cannot be written: more than " +
         std::to_string(formats::kMaxShaListEntries) + " files, a path over " +
         std::to_string(formats::kMaxShaListPathBytes) + " bytes, or a list over " +
         std::to_string(formats::kMaxShaListBytes >> 20) + " MiB, which the launcher refuses";
}

// The record keeps only whether there was a second tree, not its path. The serverlist path goes
// through recordedPath, the same conversion refusalOf checks can be resolved again.
VersionRecord recordOf(const PublishOptions& o) {
  VersionRecord r;
  r.version = o.resversion;
  r.bundle = o.bundle;
  r.appversion = o.appversion;
  r.channel = o.channel;
  r.locale = o.locale;
  r.second = !o.second.empty();
  r.mirrorUrls = o.mirrorUrls;
  r.config = o.config;
  r.sdkconfig = o.sdkconfig;
  r.areas = o.areas;
  r.serverlistOut = recordedPath(o.out, o.serverlistOut);
  return r;
}

}  // namespace

// The separator goes before every entry but the first, so three files give two separators and the
// text never ends in one. An empty list gives "".
std::string manifestText(const std::vector<PublishedFile>& files) {
  std::string text;
  for (const auto& f : files) {
    if (!text.empty()) text += formats::kEntrySeparator;
    text += formats::entryText(f.path, f.md5, static_cast<uint64_t>(f.size));
  }
  return text;
}

// Returns the first reason to refuse the options, or "". It reads neither the trees nor the key
// and writes nothing, so publish() can call it before taking the lock.
std::string refusalOf(const PublishOptions& o) {
  // Comparing the version with itself is a syntax test: the optional is empty for a malformed
  // version, while the 0 for equal ones still counts as a value.
  if (o.resversion.empty() || !formats::compareVersions(o.resversion, o.resversion))
    return "--resversion '" + o.resversion +
           "' is malformed: a resource version is dotted whole numbers of 1 to 9 digits each (1.0.0.2)";
  if (const std::string plain = canonicalVersion(o.resversion); plain != o.resversion)
    return "--resversion '" + o.resversion + "' has a leading zero, so it equals " + plain +
           " and would not order apart from it: write " + plain;
  for (const auto& [option, value] : {std::pair<const char*, const std::string&>{"--bundle", o.bundle},
                                      {"--appversion", o.appversion}}) {
    const std::string why = namePieceRefusal(option, value);
    if (!why.empty()) return why;
  }
  if (!o.channel.empty() && !formats::isChannelName(o.channel))
    return "--channel '" + o.channel + "' is not 1 to 32 letters, digits or '-'";
  // The locale becomes part of the manifest's file name, "md5" + locale + ".zip", so a separator
  // in it would move the manifest out of its place in the version folder.
  if (o.locale.empty() || o.locale.find('/') != std::string::npos || o.locale.find('\\') != std::string::npos ||
      o.locale.find("..") != std::string::npos || hasControlByte(o.locale))
    return "--locale must be a plain name";
  if (o.mirrorUrls.empty()) return "--mirror-url names no mirror";
  for (const auto& url : o.mirrorUrls) {
    if (url.empty() || url.find(',') != std::string::npos || !isPlainText(url))
      return "mirror URL '" + url + "' cannot be listed";
    if (!isHttpUrl(url) || hasControlByte(url) || url.find(' ') != std::string::npos || url.find('"') != std::string::npos)
      return "mirror URL '" + url + "' is not an http:// or https:// URL with a host";
  }
  for (const auto* items : {&o.config, &o.sdkconfig}) {
    for (const auto& [key, value] : *items) {
      if (!isTagName(key)) return "'" + key + "' cannot be an element name";
      if (!isPlainText(value)) return "the value of " + key + " holds '<'";
    }
  }
  for (const auto& [id, name] : o.areas) {
    if (id.find('"') != std::string::npos || name.find('"') != std::string::npos || !isPlainText(id + name))
      return "area " + id + " cannot be written";
  }
  if (!o.serverlistOut.empty()) {
    std::error_code ec;
    const fs::path target = o.serverlistOut;
    // A trailing '/' says that a folder is meant, and that folder must exist. Without it the path
    // may name a file still to be created, so only its parent must exist; a bare file name has an
    // empty parent and skips the check.
    const bool folderNamed = o.serverlistOut.back() == '/';
    if (!fs::is_directory(target, ec)) {
      const fs::path folder = folderNamed ? target : target.parent_path();
      if (!folder.empty() && !fs::is_directory(folder, ec))
        return "--serverlist-out: folder does not exist: " + folder.string();
      if (folderNamed) return "--serverlist-out: folder does not exist: " + target.string();
    }
    std::string why;
    // Tries the round trip now: the path in its recorded form must resolve again from --out, or
    // the history would hold a path that cannot be used later.
    if (!o.out.empty() && resolveRecorded(o.out, recordedPath(o.out, o.serverlistOut), &why).empty())
      return "--serverlist-out must be in the folder that holds --out (the site with res/ and serverlist/): " + why;
  }
  return "";
}

// Every early return leaves `ok` false and undoes nothing already written. That is why the checks
// and the rehearsal come before the first write to the version folder.
PublishResult publish(const PublishOptions& o, std::ostream& log) {
  PublishResult result;
  // For input the user has to change. A plain `return result` elsewhere reports a failure, with
  // `refused` left false unless a callee set it.
  auto refuse = [&](std::string why) {
    result.refused = true;
    result.error = std::move(why);
    return result;
  };
  if (std::string why = refusalOf(o); !why.empty()) return refuse(why);

  // Read before anything is written: a key that cannot sign must not leave a half-signed mirror.
  std::optional<SigningKey> key;
  if (!o.signKeyFile.empty()) {
    key = SigningKey::load(o.signKeyFile, &result.error);
    if (!key) return refuse(result.error);
  }

  // Held to the end (the promote too), so a prune beside it never sees the new folder half-made.
  ReleaseLock lock(o.out);
  if (!lock.ok()) {
    result.error = lock.error();
    return result;
  }
  Releases releases;
  // Repair runs before the load, so the releases are read from the mirror in its repaired state,
  // and both run under the lock.
  if (!repairMirror(o.out, log, &result.error) || !Releases::load(o.out, &releases, &result.error)) return result;
  const fs::path versionFolder = fs::path(o.out) / o.resversion;
  result.versionFolder = versionFolder.string() + "/";
  std::error_code ec;
  if (fs::exists(versionFolder, ec) && !o.force)
    return refuse("version folder " + result.versionFolder +
                  " exists: a published version never changes (devices and caches keep it); publish a higher "
                  "version, or --force to replace it");
  const std::vector<std::string> earlier = releases.publishedFor(o.bundle, o.appversion, o.channel);
  for (const auto& v : earlier) {
    if (v == o.resversion) continue;
    if (formats::compareVersions(o.resversion, v).value_or(0) <= 0)
      return refuse("--resversion " + o.resversion + " is not above " + v + ", already published for " + o.bundle +
                    " " + o.appversion + (o.channel.empty() ? "" : " on " + o.channel));
  }

  // These must stay the names given to writeManifest below. Both are reserved even when no second
  // tree is given.
  std::vector<std::string> reserved{"md5" + o.locale + ".zip", "md51.zip"};
  Tree mainTree, secondTree;
  std::vector<std::string> unusable;
  // Both scans add to the same `unusable` list, so one refusal names the links and special files
  // of both trees.
  if (!scanTree(o.source, o.followLinks, reserved, &mainTree, &unusable, &result.error)) return refuse(result.error);
  if (!o.second.empty() &&
      !scanTree(o.second, o.followLinks, reserved, &secondTree, &unusable, &result.error))
    return refuse(result.error);
  if (!unusable.empty()) {
    std::string list;
    for (const auto& u : unusable) list += "\n  " + u;
    return refuse("the tree holds links or special files, which are not published" +
                  std::string(o.followLinks ? "" : " (--follow-links takes linked files inside the tree)") + ":" +
                  list);
  }

  // Everything is computed first, so a conflict between the trees refuses before a byte is written.
  {
    std::map<std::string, std::string> seen;
    std::vector<PublishedFile> mainFiles, secondFiles;
    if (!publishTree(mainTree, std::nullopt, &seen, &mainFiles, &result.refused, &result.error) ||
        (!o.second.empty() && !publishTree(secondTree, std::nullopt, &seen, &secondFiles, &result.refused, &result.error)))
      return result;
    ReportInput input{o.resversion, manifestText(mainFiles), o.second.empty() ? "" : manifestText(secondFiles), {}};
    for (auto v = earlier.rbegin(); v != earlier.rend(); ++v) {
      if (*v == o.resversion) continue;
      // The earlier manifest's file name holds the locale that version was published with, so its
      // own record is asked first and today's locale is only the fallback. A version whose
      // manifest cannot be read is left out of the report and does not stop the publish.
      const auto record = releases.versions.find(*v);
      const std::string locale = record == releases.versions.end() ? o.locale : record->second.locale;
      if (auto text = publishedManifest(fs::path(o.out) / *v, locale)) input.previous.emplace_back(*v, *text);
    }
    // The lists are built here only to learn whether they can be; the texts are dropped. Without
    // this, writeShaList would find out after the tree files were already in place.
    if (key) {
      if (shaListOf(mainFiles).empty()) return refuse(shaListRefusal("md5" + o.locale + ".zip"));
      if (!o.second.empty() && shaListOf(secondFiles).empty()) return refuse(shaListRefusal("md51.zip"));
    }
    result.report = buildReleaseReport(input);
    result.report.dryRun = o.dryRun;
    // A dry run has passed the same checks as a real one and leaves the version folder untouched,
    // though repairMirror has already run. The file lists can be moved out because the report was
    // built from their text.
    if (o.dryRun) {
      result.main = std::move(mainFiles);
      result.second = std::move(secondFiles);
      result.ok = true;
      return result;
    }
  }

  // This has to be a new map. Reusing `seen` from the rehearsal would make every path look already
  // written, and publishTree would write none of them.
  std::map<std::string, std::string> servedMd5;
  // The files are read and hashed afresh, so the manifests built from result.main describe the
  // bytes written in this pass, even if a source changed since the rehearsal.
  if (!publishTree(mainTree, versionFolder, &servedMd5, &result.main, &result.refused, &result.error)) return result;
  if (!o.second.empty() &&
      !publishTree(secondTree, versionFolder, &servedMd5, &result.second, &result.refused, &result.error))
    return result;

  // The signed envelope beside a document (formats/signed_envelope.h); without a key a stale one
  // is removed, so an unsigned re-publish never leaves an old signature naming other bytes. A
  // manifest (`sized`) also gets the envelope with its size, which launchers read before it.
  const auto writeSignature = [&](const fs::path& document, const std::string& bytes, const std::string& version,
                                  bool sized) {
    // The first round handles the plain envelope, the second the one with the size. For a document
    // that is not `sized`, the second round only removes a leftover.
    for (const bool withSize : {false, true}) {
      const fs::path signature =
          document.string() + std::string(withSize ? formats::kSizedEnvelopeSuffix : formats::kEnvelopeSuffix);
      if (!key || (withSize && !sized)) {
        std::error_code removeError;
        fs::remove(signature, removeError);
        continue;
      }
      // The hash covers the bytes as served, so for a compressed document it is that of the
      // compressed stream. The envelope names the file without its folder; the version field tells
      // equal names in different versions apart.
      formats::EnvelopeFields fields{document.filename().string(), version, version.empty() ? "" : o.locale,
                                     std::nullopt, formats::sha256Hex(bytes)};
      if (o.expires > 0) fields.expires = o.expires;
      if (withSize) fields.size = static_cast<int64_t>(bytes.size());
      const std::string message = formats::envelopeMessage(fields);
      // A message that could not be built and a signature that could not be made both end as ""
      // and share one error.
      const std::string signed_ = message.empty() ? "" : key->sign(message);
      if (signed_.empty()) {
        result.error = "signing " + document.filename().string() + " failed";
        return false;
      }
      if (!writeAtomically(signature, formats::envelopeText(message, signed_), &result.error)) return false;
      result.signatureFiles.push_back(signature.string());
    }
    return true;
  };
  // The deltas and their index before the manifest that names their results, so a device that
  // sees the manifest finds them in place; the index is signed like the manifest it serves.
  const auto writeDeltas = [&](const std::string& name, const std::vector<PublishedFile>& files) {
    // The index lies in the version's delta folder under --out, not in the version folder, so
    // replacing the tree files does not touch it.
    const fs::path index = fs::path(o.out) / formats::deltaFolderName(o.resversion) / formats::deltaIndexName(name);
    DeltaRun run;
    if (!makeDeltas(o.out, o.resversion, name, files, o.deltasFrom, &run, &result.error)) return false;
    // A forced re-publish may find an index from the time before, so with nothing to offer the old
    // index and its signature are removed rather than left to describe other files.
    if (run.offers.empty()) {
      // No index, no request for one: a launch against this version is what it was without deltas.
      std::error_code ec;
      fs::remove(index, ec);
      fs::remove(index.string() + ".sig", ec);
      // The summary is added only when there are costs, and the loop below runs only then too, so
      // back() always has an element to refer to.
      if (!run.costs.empty()) result.deltas.push_back({name, 0, {}});
      for (const auto& c : run.costs)
        result.deltas.back().costs.push_back({c.version, {c.files, c.wholeBytes, c.withDeltaBytes, c.deltas}});
      return true;
    }
    const std::string text = formats::deltaIndexText(run.offers);
    if (text.empty()) {
      result.error = "the delta index of " + name + " cannot be written";
      return false;
    }
    if (!writeAtomically(index, text, &result.error) || !writeSignature(index, text, o.resversion, false)) return false;
    PublishResult::DeltaSummary summary{name, run.offers.size(), {}};
    for (const auto& c : run.costs)
      summary.costs.push_back({c.version, {c.files, c.wholeBytes, c.withDeltaBytes, c.deltas}});
    result.deltas.push_back(std::move(summary));
    return true;
  };
  // The SHA-256 list a signed run checks every stored file against, in place before the manifest
  // whose acceptance makes a device ask for it: plain for the launchers that read only that, and
  // compressed with a sized envelope like the manifest's for those the document tells of it
  // (formats/sha_list.h). Unsigned, stale ones go with their envelopes.
  const auto writeShaList = [&](const std::string& name, const std::vector<PublishedFile>& files) {
    const fs::path list = versionFolder / formats::shaListName(name);
    const fs::path compressed = versionFolder / formats::compressedShaListName(name);
    if (!key) {
      std::error_code removeError;
      fs::remove(list, removeError);
      fs::remove(compressed, removeError);
      // With no key, writeSignature just removes envelopes, so the empty bytes and version passed
      // here are never used.
      return writeSignature(list, "", "", false) && writeSignature(compressed, "", "", true);
    }
    const std::string text = shaListOf(files);
    if (text.empty()) {
      result.error = shaListRefusal(name);
      return false;
    }
    // Most of the list is digests, hence the filtered strategy. The second envelope signs this
    // compressed form, not the text inside it.
    const std::string served = zlibStream(text, true);
    if (served.empty()) {
      result.error = "the compressed SHA-256 list of " + name + " cannot be written";
      return false;
    }
    // The chain stops at the first failure, and each document is written before its own signature.
    return writeAtomically(list, text, &result.error) && writeSignature(list, text, o.resversion, false) &&
           writeAtomically(compressed, served, &result.error) && writeSignature(compressed, served, o.resversion, true);
  };
  // Manifests only once every file they name is in place, each followed by its signature.
  const auto writeManifest = [&](const std::string& name, const std::vector<PublishedFile>& files) {
    if (!writeDeltas(name, files) || !writeShaList(name, files)) return false;
    const std::string served = zlibStream(manifestText(files));
    return writeAtomically(versionFolder / name, served, &result.error) &&
           writeSignature(versionFolder / name, served, o.resversion, true);
  };
  if (!writeManifest("md5" + o.locale + ".zip", result.main)) return result;
  if (!o.second.empty() && !writeManifest("md51.zip", result.second)) return result;
  // The history line comes after both manifests, so an error earlier in the run returns before
  // this version is recorded.
  if (!appendHistory(o.out, publishHistoryLine(recordOf(o), o.now, o.notes), &result.error)) return result;

  log << "published " << result.main.size() << " files";
  if (!o.second.empty()) log << " + " << result.second.size() << " second-pack files";
  log << " to " << result.versionFolder << " (not live: mirror promote makes it live)\n";
  for (const auto& d : result.deltas) {
    log << d.manifest << ": " << d.offers << " deltas\n";
    // `c` holds four numbers in the order writeDeltas stores them: files, bytes whole, bytes with
    // deltas, and deltas made.
    for (const auto& [version, c] : d.costs) {
      log << "  from " << version << ": " << c[0] << " files, " << c[1] << " bytes whole, " << c[2]
          << " bytes with deltas (" << c[3] << " deltas)\n";
    }
  }
  if (key) log << "signed " << result.signatureFiles.size() << " documents; public key " << key->publicKeyHex() << "\n";
  bool scriptInUrl = false;
  // A plain substring test, so a URL that already holds "script64" brings up the note as well. It
  // is only a message; the publish goes on.
  for (const auto& url : o.mirrorUrls) scriptInUrl |= url.find("script") != std::string::npos;
  if (scriptInUrl || o.resversion.find("script") != std::string::npos)
    log << "note: 64-bit devices replace every \"script\" in a download URL by \"script64\", mirror part included\n";

  if (o.promote) {
    PromoteOptions p;
    p.out = o.out;
    p.version = o.resversion;
    p.channel = o.channel;
    p.signKeyFile = o.signKeyFile;
    p.expires = o.expires;
    p.now = o.now;
    p.notes = o.notes;
    // By now the version is complete and in the history. If the promote fails, the run counts as
    // failed and takes over its `refused` flag, but the published files stay.
    const CommandResult promoted = mirror::promote(p, log);
    if (!promoted.ok) {
      result.refused = promoted.refused;
      result.error = promoted.error;
      return result;
    }
    result.serverlistPath = promoted.documentPath;
    // These signatures join the list after the count of signed documents was logged, so that line
    // covers the publish alone.
    result.signatureFiles.insert(result.signatureFiles.end(), promoted.signatureFiles.begin(),
                                 promoted.signatureFiles.end());
  }
  result.ok = true;
  return result;
}

// With `json` the progress lines go to a local stream that is dropped, so `out` carries nothing
// but the JSON report. Errors go to `err` in both modes. The exit status is 0 for success, 2 for a
// refusal and 1 for any other failure.
int runPublish(const PublishOptions& options, bool json, std::ostream& out, std::ostream& err) {
  std::ostringstream log;
  PublishResult result = publish(options, json ? log : out);
  if (!result.ok) {
    err << "mirror publish: " << result.error << "\n";
    return result.refused ? 2 : 1;
  }
  if (json) {
    printReportJson(result.report, out);
  } else {
    printReport(result.report, out);
  }
  return 0;
}

}  // namespace launcher::mirror
