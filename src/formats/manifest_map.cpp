/*
 * Reads manifest text into maps, compares two of them and writes one back as text. Both parsers go
 * through forEachEntry, so they skip the same pieces and let a later entry replace the value of an
 * earlier one with the same path. Md5Map takes its own strings, while Md5View holds its values as
 * views into the parsed text, which must outlive it. ManifestEntries copies its texts into a
 * TextArena, whose blocks stay in place while the records point into them.
 */
#include "launcher/formats/manifest_map.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "launcher/formats/decimal.h"

namespace launcher::formats {

namespace {

// Whole numbers up to this are held exactly by a double.
constexpr double kMaxExact = 9007199254740992.0;  // 2^53

// Plain decimal digits are the common case; anything else goes through the general number reader.
EntrySize readSize(std::string_view text) {
  // Fifteen digits stay below 2^53, so the same number fits the double and the integer exactly.
  if (!text.empty() && text.size() <= 15) {
    int64_t n = 0;
    bool digits = true;
    for (char c : text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (digits) return {static_cast<double>(n), n};
  }
  double n = 0;
  if (!scriptNumber(std::string(text), &n) || !std::isfinite(n) || n < 0) return {};
  EntrySize size{n, std::nullopt};
  // A fractional size or one above 2^53 keeps only its progress value, since no exact integer can
  // be given for it.
  if (n == std::floor(n) && n <= kMaxExact && text.find('\0') == std::string_view::npos)
    size.exact = static_cast<int64_t>(n);
  return size;
}

}  // namespace

namespace {

// Calls fn(path, value) for every entry of a manifest text, in order.
template <typename Fn>
void forEachEntry(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  // The bound includes text.size(), so a text that ends in a separator yields one last empty
  // piece, which is skipped; pos then passes the end and stops the loop.
  while (pos <= text.size()) {
    size_t end = text.find(kEntrySeparator, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty() || piece.find('@') == std::string_view::npos) continue;
    EntryParts parts = cutEntry(piece);
    fn(parts.path, parts.value);
  }
}

// Entries are rarely shorter than 40 bytes; reserving for that avoids most rehashing.
size_t expectedEntries(std::string_view text) { return text.size() / 40 + 1; }

}  // namespace

Md5Map& md52table(Md5Map& map, std::string_view text) {
  forEachEntry(text, [&](std::string_view path, std::string_view value) {
    // One lookup: a repeated path is rare, so building its node first costs little.
    auto [it, inserted] = map.emplace(std::string(path), std::string(value));
    if (!inserted) it->second.assign(value);
  });
  return map;
}

Md5Map parseManifest(std::string_view text) {
  Md5Map map;
  map.reserve(expectedEntries(text));
  md52table(map, text);
  return map;
}

// Keeps the slot count a power of two, which slotOf needs for its mask, and at least twice the
// entries: 100 entries get 256 slots. A slot holds an entry's index plus one, with 0 for empty.
// Growing the table rebuilds every slot, because the mask changes where a hash lands.
void Md5View::reserve(size_t entries) {
  entries_.reserve(entries);
  size_t want = 16;
  while (want < entries * 2) want *= 2;
  if (want <= slots_.size()) return;
  slots_.assign(want, 0);
  for (size_t i = 0; i < entries_.size(); ++i) slots_[slotOf(entries_[i].first, TextHash{}(entries_[i].first))] = i + 1;
}

void Md5View::grow() { reserve(std::max<size_t>(16, entries_.size() * 2)); }

// The slot holding `path`, or the empty slot where it belongs (linear probing).
size_t Md5View::slotOf(std::string_view path, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The loop has no other exit than a match or an empty slot, so the table must never be full;
  // insert_or_assign keeps it at most half full.
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = slots_[slot];
    if (held == 0 || entries_[held - 1].first == path) return slot;
  }
}

void Md5View::insert_or_assign(std::string_view path, std::string_view value) {
  // Growing comes before the slot is looked up, since a rebuild would make the slot number stale.
  // It also gives an empty table its first slots.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t slot = slotOf(path, TextHash{}(path));
  if (slots_[slot]) {
    entries_[slots_[slot] - 1].second = value;
    return;
  }
  entries_.emplace_back(path, value);
  slots_[slot] = static_cast<uint32_t>(entries_.size());
}

// The pointer leads into entries_, so a later insertion that makes the vector reallocate leaves it
// dangling.
const std::string_view* Md5View::find(std::string_view path) const {
  // With no slots the mask in slotOf would wrap around and index past the table.
  if (slots_.empty()) return nullptr;
  const uint32_t held = slots_[slotOf(path, TextHash{}(path))];
  return held ? &entries_[held - 1].second : nullptr;
}

Md5View parseManifestView(std::string_view text) {
  Md5View map;
  map.reserve(expectedEntries(text));
  forEachEntry(text, [&](std::string_view path, std::string_view value) { map.insert_or_assign(path, value); });
  return map;
}

namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool isLocaleFolderAt(std::string_view s, size_t i) {
  return i + 7 <= s.size() && s[i] == '/' && isLower(s[i + 1]) && isLower(s[i + 2]) && s[i + 3] == '-' &&
         isUpper(s[i + 4]) && isUpper(s[i + 5]) && s[i + 6] == '/';
}

}  // namespace

// Drops locale folders: "res/en-US/a.lua" becomes "res/a.lua". The match needs a slash on both
// sides, so a locale at the very start stays. The closing slash is consumed with the match, so of
// two locale folders in a row only the first goes.
std::string storedPathOf(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    if (isLocaleFolderAt(path, i)) {
      out.push_back('/');
      i += 7;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

// Removes empty and "." segments: "a//b/./c" becomes "a/b/c". A leading slash, ".." and the last
// segment are kept as they are.
std::string collapsedPath(std::string_view path) {
  if (path.find("//") == std::string_view::npos && path.find("./") == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  size_t pos = 0;
  bool first = true;
  for (;;) {
    const size_t slash = path.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(pos, last ? std::string_view::npos : slash - pos);
    const bool dropped = !last && (segment == "." || (segment.empty() && !first));
    if (!dropped) {
      out.append(segment);
      if (!last) out.push_back('/');
    }
    if (last) break;
    first = false;
    pos = slash + 1;
  }
  return out;
}

ManifestEntry ManifestEntry::of(std::string_view path, std::string_view value) {
  const EntrySize size = entrySizeOf(value);
  std::string indexPath = storedPathOf(path);
  // Braced initialisers run from left to right, so collapsedPath reads indexPath before it is
  // moved from.
  return ManifestEntry{std::string(path), collapsedPath(indexPath), std::move(indexPath), std::string(value),
                       std::string(value.substr(0, value.find('_'))), size.progress, size.exact};
}

// Takes the text between the first and second underscore: "abc_120_x" gives 120.
EntrySize entrySizeOf(std::string_view value) {
  size_t underscore = value.find('_');
  if (underscore == std::string_view::npos) return {};
  std::string_view rest = value.substr(underscore + 1);
  return readSize(rest.substr(0, rest.find('_')));
}

double entrySize(std::string_view value) { return entrySizeOf(value).progress; }

namespace {
constexpr size_t kArenaBlock = size_t{64} << 10;
}  // namespace

char* TextArena::take(size_t bytes) {
  if (bytes > kArenaBlock / 4) {
    // A long text gets a block of its own, put before the current one so that one's rest still serves.
    auto own = std::make_unique<char[]>(bytes);
    char* at = own.get();
    // Only the owning pointers shift inside the vector, so texts handed out before keep their
    // addresses. When left_ is 0 no block is in use, and the next short text opens a new one.
    blocks_.insert(left_ > 0 ? blocks_.end() - 1 : blocks_.end(), std::move(own));
    return at;
  }
  // The rest of the old block is given up; it is always less than a quarter of a block, because
  // longer texts were handled above.
  if (bytes > left_) {
    blocks_.push_back(std::make_unique<char[]>(kArenaBlock));
    left_ = kArenaBlock;
  }
  char* at = blocks_.back().get() + (kArenaBlock - left_);
  left_ -= bytes;
  return at;
}

std::string_view TextArena::copy(std::string_view text) { return copy(text, {}); }

std::string_view TextArena::copy(std::string_view first, std::string_view second) {
  const size_t bytes = first.size() + second.size();
  if (bytes == 0) return {};
  char* at = take(bytes);
  std::copy(first.begin(), first.end(), at);
  std::copy(second.begin(), second.end(), at + first.size());
  return {at, bytes};
}

void TextArena::clear() {
  blocks_.clear();
  left_ = 0;
}

// The texts are added anew because the other object's records point into its own arena. The
// self-assignment test matters, as clear() would otherwise empty the source first.
ManifestEntries& ManifestEntries::operator=(const ManifestEntries& other) {
  if (this == &other) return *this;
  clear();
  reserve(other.size());
  for (size_t i = 0; i < other.size(); ++i) add(other.pathAt(i), other.valueAt(i));
  return *this;
}

void ManifestEntries::add(std::string_view path, std::string_view value) {
  // Path and value are stored back to back, so one pointer and two lengths describe the entry.
  const std::string_view text = texts_.copy(path, value);
  records_.push_back({text.data(), static_cast<uint32_t>(path.size()), static_cast<uint32_t>(value.size())});
}

void ManifestEntries::clear() {
  texts_.clear();
  records_.clear();
  records_.shrink_to_fit();
}

// Walks the remote entries only, so a path known just locally is not reported. An empty local
// value counts as different even if the remote one is empty too.
Difference differingEntries(const Md5View& remote, const Md5Map& local) {
  Difference diff;
  diff.entries.reserve(remote.size());
  for (const auto& [path, value] : remote) {
    auto it = local.find(path);
    if (it != local.end() && !it->second.empty() && it->second == value) continue;
    diff.entries.add(path, value);
    diff.totalSize += entrySizeOf(value).progress;
  }
  return diff;
}

std::string joinManifest(const Md5Map& index) {
  size_t total = 0;
  // The 2 covers the '@' and the separator.
  for (const auto& [path, value] : index) total += path.size() + value.size() + 2;
  std::string text;
  text.reserve(total);
  bool first = true;
  for (const auto& [path, value] : index) {
    if (!first) text.push_back(kEntrySeparator);
    first = false;
    text.append(path).append(1, '@').append(value);
  }
  return text;
}

}  // namespace launcher::formats
