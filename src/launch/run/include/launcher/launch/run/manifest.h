#pragma once
// The local index "md5.txt" of the download folder, read and written in the shared manifest
// format (formats/manifest_map.h holds the tables and the comparison). Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher/formats/manifest_map.h"
#include "launcher/launch/run/file_store.h"

namespace launcher::launch {

// The tables and the comparison live with the manifest format, shared with the tools; the run
// names them as its own.
using formats::collapsedPath;
using formats::cutEntry;
using formats::Difference;
using formats::differingEntries;
using formats::EntryParts;
using formats::EntrySize;
using formats::entrySize;
using formats::entrySizeOf;
using formats::joinManifest;
using formats::ManifestEntry;
using formats::Md5Map;
using formats::md52table;
using formats::Md5View;
using formats::parseManifest;
using formats::parseManifestView;
using formats::storedPathOf;
using formats::TextHash;

// The local index: DOWNLOAD_PATH + "md5.txt", or, when that cannot be read, the "md5.txt" found
// through the file search list; empty when neither can be read. Makes sure the download folder
// exists first.
Md5Map readLocalMd5File(FileStore& store);

// Replaces DOWNLOAD_PATH + "md5.txt" atomically with the index. False when it could not be
// written; the previous content then stays whole.
bool writeLocalMd5File(FileStore& store, const Md5Map& index);
// The local index of one run as it is written during the run. The first write is whole and
// atomic (a new file, so a link the last-known-good set keeps of the old one never changes);
// each later one appends the entries stored since as further lines, which the reader already
// resolves (the later line of a path wins), so a write costs the files stored since rather than
// the whole index. compact() writes it whole again once anything was appended. A file that is
// not as this writer left it (shorter: removed, or a write that failed) is written whole. Every
// write waits for the stored files' flush first: the index never names bytes not on the disk.
class LocalIndexWriter {
 public:
  explicit LocalIndexWriter(FileStore& store) : store_(store) {}
  // Writes `index`; `added` are the paths whose entries changed since the last write (their
  // values are `index`'s). False when nothing could be written (the file then holds what a
  // reader resolves to the previous write's index).
  bool write(const Md5Map& index, const std::vector<std::string>& added);
  // Writes `index` whole when a write since the last whole one appended. False when that failed.
  bool compact(const Md5Map& index);
  bool appended() const { return appended_; }

 private:
  bool writeWhole(const Md5Map& index);

  FileStore& store_;
  // The bytes of the file as this writer left it; nullopt before its first write or after one failed.
  std::optional<uint64_t> bytes_;
  bool appended_ = false;
};

// The same for an index that only drops entries of the one on disk, so it names no file that
// index did not: written without waiting for stored files to be synced, so that a failed sync
// (which fails every later flush) cannot keep a run from forgetting what it is about to replace.
// When the index cannot be written (a full disk) it is removed instead, so that no entry is left
// to vouch for a file the run then replaces: the next run fetches everything again, but never
// keeps a mix. False when neither worked.
bool writeForgettingLocalMd5File(FileStore& store, const Md5Map& index);

}  // namespace launcher::launch
