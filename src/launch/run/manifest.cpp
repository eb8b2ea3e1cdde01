#include "launcher/launch/run/manifest.h"

namespace launcher::launch {

namespace {

const char* const kLocalManifest = "md5.txt";

}  // namespace

Md5Map readLocalMd5File(FileStore& store) {
  const std::string folder = store.downloadPath();
  store.checkDirOK(folder);
  const platform::Files::ReadResult local = store.readFileResult(folder + kLocalManifest);
  if (local.status == platform::Files::ReadStatus::Read) return parseManifest(local.content);
  // A missing index is a first launch; one that is there but unreadable is worth a line.
  if (local.status == platform::Files::ReadStatus::Unreadable) store.logLine(std::string(kLocalManifest) + ": cannot be read");
  if (auto text = store.readFile(kLocalManifest)) return parseManifest(*text);
  return {};
}

bool writeLocalMd5File(FileStore& store, const Md5Map& index) {
  // The index may name only files whose bytes are on the disk: the stored ones are synced first.
  if (!store.flushStored()) return false;
  return store.writeFileAtomically(store.downloadPath() + kLocalManifest, joinManifest(index));
}

bool LocalIndexWriter::writeWhole(const Md5Map& index) {
  if (!store_.flushStored()) return false;
  const std::string text = joinManifest(index);
  if (!store_.writeFileAtomically(store_.downloadPath() + kLocalManifest, text)) {
    bytes_.reset();
    return false;
  }
  bytes_ = text.size();
  appended_ = false;
  return true;
}

bool LocalIndexWriter::write(const Md5Map& index, const std::vector<std::string>& added) {
  if (!bytes_) return writeWhole(index);
  std::string lines;
  for (const std::string& path : added) {
    const auto it = index.find(path);
    if (it == index.end()) continue;
    if (*bytes_ > 0 || !lines.empty()) lines.push_back(formats::kEntrySeparator);
    lines.append(path).append(1, '@').append(it->second);
  }
  if (lines.empty()) return true;
  if (!store_.flushStored()) return false;
  // Appended after exactly the bytes this writer left: whatever a failed append left after them goes.
  if (!store_.appendAfter(store_.downloadPath() + kLocalManifest, *bytes_, lines)) {
    // The file may now end in a cut line; the next write replaces it whole.
    bytes_.reset();
    return writeWhole(index);
  }
  *bytes_ += lines.size();
  appended_ = true;
  return true;
}

bool LocalIndexWriter::compact(const Md5Map& index) { return !appended_ || writeWhole(index); }

bool writeForgettingLocalMd5File(FileStore& store, const Md5Map& index) {
  const std::string path = store.downloadPath() + kLocalManifest;
  if (store.writeFileAtomically(path, joinManifest(index))) return true;
  if (store.removeFile(path)) {
    store.logLine(std::string(kLocalManifest) + ": could not be rewritten; removed, so it names no file being replaced");
    return true;
  }
  store.logLine(std::string(kLocalManifest) + ": could neither be rewritten nor removed");
  return false;
}

}  // namespace launcher::launch
