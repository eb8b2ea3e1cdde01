#pragma once
// Manifest texts read into tables and compared: the remote list of a resource version against
// the local index, as the launcher's run and the publishing tools both need it. Checksums are
// only ever compared as text. Any thread; no shared state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "launcher/formats/manifest_format.h"

namespace launcher::formats {

// Hashes texts and views alike, so an owned map can be searched with a view without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Path to value (md5 "_" size).
using Md5Map = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
// Path to value over a text held elsewhere, for a remote manifest that is only compared. Entries
// stay in the order their paths first appeared; one flat table, no allocation per entry.
class Md5View {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;
  using const_iterator = std::vector<value_type>::const_iterator;

  void reserve(size_t entries);
  // Adds the entry, or replaces the value of a path already present.
  void insert_or_assign(std::string_view path, std::string_view value);
  // The value of `path`, or nullptr.
  const std::string_view* find(std::string_view path) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  size_t slotOf(std::string_view path, size_t hash) const;
  void grow();

  std::vector<value_type> entries_;
  std::vector<uint32_t> slots_;  // 0: empty; otherwise 1 + index into entries_
};

// Adds the entries of `text` to `map` and returns it. Empty pieces and pieces without "@" add
// nothing; a path seen again replaces the earlier value.
Md5Map& md52table(Md5Map& map, std::string_view text);
Md5Map parseManifest(std::string_view text);
// The same rules, the map pointing into `text`, which must outlive it.
Md5View parseManifestView(std::string_view text);

// The one size rule. The size piece of a value is the text after its first "_" up to the next
// "_" or the end. It is read as the game's number reader reads it (surrounding white space, an
// exponent, a hexadecimal "0x" form), and that number serves progress, totals, the speed
// estimate and the time-out; a piece that is no finite, non-negative number counts as 0 there.
// The exact size, which the length check and the body limit use, is that number only when it is
// a whole number of bytes held exactly (at most 2^53, no NUL in the piece); otherwise none, and
// the entry is checked against no length.
//
//   piece                   progress   exact
//   "1000"                  1000       1000
//   "1e3", " 1000", "0x3e8" 1000       1000
//   "1.5"                   1.5        none
//   "-5", "", "abc", "inf"  0          none
//   "99999999999999999999"  1e20       none
struct EntrySize {
  double progress = 0;
  std::optional<int64_t> exact;
  bool operator==(const EntrySize&) const = default;
};
EntrySize entrySizeOf(std::string_view value);
// entrySizeOf(value).progress.
double entrySize(std::string_view value);

// The path with every "/xx-XX/" locale folder replaced by "/", left to right without overlap.
std::string storedPathOf(std::string_view path);

// The path with its "." segments and its inner empty segments dropped, as the file system reads
// them below the download folder ("./a.png", "g//h.png" and "dir/./i.png" name "a.png",
// "g/h.png" and "dir/i.png"). A leading "/" and a last segment that is empty or "." stay, so an
// absolute path or one naming a folder is still refused by the safety check that follows.
std::string collapsedPath(std::string_view path);

// One download-queue entry, cut once when the manifests are compared.
struct ManifestEntry {
  std::string path;        // as the manifest names it; the download URL ends with it
  std::string storedPath;  // collapsedPath(storedPathOf(path)): where it lives below the download folder
  // storedPathOf(path): the local index's second key beside `path` (one key when they are equal).
  // Not collapsed: "ui/./a.png" is one stored file and one key, as the index always named it.
  std::string indexPath;
  std::string value;       // md5 "_" size, as the local index records it
  std::string md5;         // the piece of the value before its first "_"
  double size = 0;         // entrySizeOf(value).progress: progress, totals, speed, time-out
  std::optional<int64_t> exactSize;  // entrySizeOf(value).exact: the length check

  static ManifestEntry of(std::string_view path, std::string_view value);
  bool operator==(const ManifestEntry&) const = default;
};

// Texts copied one after another into blocks that never move, so a view of a copy stays valid
// while more are added; nothing is given back before the whole arena goes. One allocation per
// 64 KiB instead of one per text.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // The stored copy of `text`.
  std::string_view copy(std::string_view text);
  // The stored copy of `first` followed by `second`, in one piece.
  std::string_view copy(std::string_view first, std::string_view second);
  void clear();

 private:
  char* take(size_t bytes);

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t left_ = 0;  // free bytes at the end of the last block
};

// Reads positions 0, 1, ... of a list that cuts each ManifestEntry when it is read
// (`List::entryAt`): the entries are values, not references into the list.
template <class List>
class EntryCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = ManifestEntry;
  using difference_type = std::ptrdiff_t;
  using reference = ManifestEntry;
  using pointer = void;
  EntryCursor() = default;
  EntryCursor(const List* list, size_t at) : list_(list), at_(at) {}
  ManifestEntry operator*() const { return list_->entryAt(at_); }
  EntryCursor& operator++() {
    ++at_;
    return *this;
  }
  EntryCursor operator++(int) {
    EntryCursor was = *this;
    ++at_;
    return was;
  }
  bool operator==(const EntryCursor& other) const { return at_ == other.at_; }

 private:
  const List* list_ = nullptr;
  size_t at_ = 0;
};

// Manifest entries held compactly: each entry's path and value once, in an arena, and 16 bytes
// of record; the ManifestEntry with its derived pieces is cut when it is read, so a queue of
// 100,000 entries costs some 80 bytes each instead of five strings each. Holds entries as
// ManifestEntry::of makes them (everything else follows from the path and the value). A path
// or value is at most 4 GiB (a manifest is capped far below).
class ManifestEntries {
 public:
  using const_iterator = EntryCursor<ManifestEntries>;

  ManifestEntries() = default;
  ManifestEntries(ManifestEntries&&) noexcept = default;
  ManifestEntries& operator=(ManifestEntries&&) noexcept = default;
  ManifestEntries(const ManifestEntries& other) { *this = other; }
  ManifestEntries& operator=(const ManifestEntries& other);

  void reserve(size_t entries) { records_.reserve(entries); }
  void push_back(const ManifestEntry& entry) { add(entry.path, entry.value); }
  void add(std::string_view path, std::string_view value);
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  ManifestEntry operator[](size_t at) const { return ManifestEntry::of(pathAt(at), valueAt(at)); }
  ManifestEntry entryAt(size_t at) const { return (*this)[at]; }
  ManifestEntry back() const { return (*this)[size() - 1]; }
  std::string_view pathAt(size_t at) const { return {records_[at].text, records_[at].pathLength}; }
  std::string_view valueAt(size_t at) const {
    return {records_[at].text + records_[at].pathLength, records_[at].valueLength};
  }
  // Forgets every entry and gives the memory back.
  void clear();
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  struct Record {
    const char* text;  // the path, then the value
    uint32_t pathLength;
    uint32_t valueLength;
  };
  TextArena texts_;
  std::vector<Record> records_;
};

// The entries of `remote` whose local value is missing, empty or different, with the sum of their
// sizes. Order follows the map's iteration.
struct Difference {
  ManifestEntries entries;
  double totalSize = 0;
};
Difference differingEntries(const Md5View& remote, const Md5Map& local);

// The index as manifest text: "path@value" entries joined by single carriage returns, none after
// the last.
std::string joinManifest(const Md5Map& index);

}  // namespace launcher::formats
