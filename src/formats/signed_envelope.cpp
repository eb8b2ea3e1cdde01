/*
 * Builds and reads signed messages made of "key: value" lines, for one digest or for a before and
 * after pair, and supplies SHA-256 hashing and version comparison. Each parser takes the fields in
 * a fixed order, rebuilds the message with the matching builder and requires the same bytes, so a
 * builder's rules bind its parser too. Nothing here verifies a signature: the parsers check its
 * form and return the exact message bytes beside it for the caller to verify. Builders report
 * refusal as an empty string, parsers as nullopt.
 */
#include "launcher/formats/signed_envelope.h"

#include <openssl/evp.h>

#include <vector>

#include "launcher/formats/decimal.h"
#include "launcher/formats/hex.h"

namespace launcher::formats {

namespace {

constexpr size_t kSignatureBytes = 64;
// The largest number a 15-digit line holds; the reader takes no longer one.
constexpr int64_t kMaxCount = 999'999'999'999'999;

// A field value: 1 to 200 printable ASCII characters without space.
bool isFieldValue(std::string_view v) {
  if (v.empty() || v.size() > 200) return false;
  // Barring control characters keeps a value from starting a line of its own. Bytes above 127 fail
  // whether char is signed (negative, below space) or unsigned (above "~").
  for (char c : v)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// A whole number in its one decimal spelling (no sign, no leading zero), at most 15 digits.
std::optional<int64_t> readCount(std::string_view v) {
  const auto n = plainDecimal(v, 15);
  return n ? std::optional<int64_t>(static_cast<int64_t>(*n)) : std::nullopt;
}

// Splits `text` into lines, each ending with "\n"; nullopt when the last one does not.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text) {
  // The views point into `text`, which must outlive them. Empty text gives an empty vector, not
  // nullopt.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value of line *i when it is "<key>: <value>", advancing past it.
std::optional<std::string_view> takeField(const std::vector<std::string_view>& lines, size_t* i, std::string_view key) {
  if (*i >= lines.size()) return std::nullopt;
  const std::string_view line = lines[*i];
  // The "<=" also refuses an empty value. A mismatch leaves *i alone, so after an optional field
  // is missed the same line can be tried with the next key.
  if (line.size() <= key.size() + 2 || line.substr(0, key.size()) != key || line.substr(key.size(), 2) != ": ")
    return std::nullopt;
  ++*i;
  return line.substr(key.size() + 2);
}

}  // namespace

std::string envelopeMessage(const EnvelopeFields& f) {
  if (!isFieldValue(f.file) || !isLowerHexText(f.sha256Hex, 64)) return "";
  // Version and locale come together or not at all.
  if (f.version.empty() != f.locale.empty()) return "";
  if (!f.version.empty() && (!isFieldValue(f.version) || !isFieldValue(f.locale))) return "";
  const auto readable = [](const std::optional<int64_t>& n) { return !n || (*n >= 0 && *n <= kMaxCount); };
  if (!readable(f.expires) || !readable(f.size)) return "";
  // This order of lines is the one parseEnvelope takes them in; a change here needs the same
  // change there.
  std::string out(kEnvelopeMagic);
  out += "\nfile: " + f.file + "\n";
  if (!f.version.empty()) out += "version: " + f.version + "\nlocale: " + f.locale + "\n";
  if (f.expires) out += "expires: " + std::to_string(*f.expires) + "\n";
  if (f.size) out += "size: " + std::to_string(*f.size) + "\n";
  out += "sha256: " + f.sha256Hex + "\n";
  return out;
}

std::string envelopeText(std::string_view message, std::string_view signature) {
  // The message must already end with its line feed, as the builders leave it. An empty message
  // means a builder refused and has to be caught before this call.
  return std::string(message) + "signature: " + toHex(signature) + "\n";
}

std::optional<ParsedEnvelope> parseEnvelope(std::string_view text) {
  if (text.size() > kMaxEnvelopeBytes) return std::nullopt;
  auto lines = linesOf(text);
  // Four lines are the least: magic, file, sha256 and signature.
  if (!lines || lines->size() < 4 || lines->front() != kEnvelopeMagic) return std::nullopt;
  ParsedEnvelope out;
  size_t i = 1;
  const auto take = [&](std::string_view key) { return takeField(*lines, &i, key); };
  const auto file = take("file");
  if (!file) return std::nullopt;
  out.fields.file = std::string(*file);
  if (const auto version = take("version")) {
    const auto locale = take("locale");
    // A locale without a version is refused as well: no take() asks for it, so the sha256 field is
    // not found at that line.
    if (!locale) return std::nullopt;
    out.fields.version = std::string(*version);
    out.fields.locale = std::string(*locale);
  }
  if (const auto expires = take("expires")) {
    out.fields.expires = readCount(*expires);
    // A number that is present but malformed refuses the envelope instead of counting as absent.
    if (!out.fields.expires) return std::nullopt;
  }
  if (const auto size = take("size")) {
    out.fields.size = readCount(*size);
    if (!out.fields.size) return std::nullopt;
  }
  const auto digest = take("sha256");
  if (!digest) return std::nullopt;
  out.fields.sha256Hex = std::string(*digest);
  if (i >= lines->size()) return std::nullopt;
  // The message is everything before the signature line. With 300 bytes of text and a signature
  // line of 11 + 128 characters plus its line feed, it ends at 160. This must precede the next
  // take(), which advances i, and holds only because the check below makes that line the last.
  const size_t messageEnd = text.size() - ((*lines)[i].size() + 1);
  const auto signature = take("signature");
  if (!signature || i != lines->size() || !isLowerHexText(*signature, 2 * kSignatureBytes)) return std::nullopt;
  out.message = std::string(text.substr(0, messageEnd));
  // One reading only: the message must be exactly what these fields write.
  if (envelopeMessage(out.fields) != out.message) return std::nullopt;
  // The signature was just checked to be 128 lowercase hex digits, so the result is dereferenced
  // without another test.
  out.signature = *fromHex(*signature);
  return out;
}

std::string pairEnvelopeMessage(const PairEnvelopeFields& f) {
  // Two equal digests are refused: a pair has to describe a change.
  if (!isFieldValue(f.file) || !isLowerHexText(f.beforeSha256Hex, 64) || !isLowerHexText(f.afterSha256Hex, 64) ||
      f.beforeSha256Hex == f.afterSha256Hex)
    return "";
  if (f.expires && (*f.expires < 0 || *f.expires > kMaxCount)) return "";
  std::string out(kPairEnvelopeMagic);
  out += "\nfile: " + f.file + "\n";
  if (f.expires) out += "expires: " + std::to_string(*f.expires) + "\n";
  out += "sha256: " + f.beforeSha256Hex + "\nsha256: " + f.afterSha256Hex + "\n";
  return out;
}

std::optional<ParsedPairEnvelope> parsePairEnvelope(std::string_view text) {
  if (text.size() > kMaxEnvelopeBytes) return std::nullopt;
  auto lines = linesOf(text);
  if (!lines || lines->size() < 5 || lines->front() != kPairEnvelopeMagic) return std::nullopt;
  size_t i = 1;
  const auto take = [&](std::string_view key) { return takeField(*lines, &i, key); };
  ParsedPairEnvelope out;
  const auto file = take("file");
  if (!file) return std::nullopt;
  out.fields.file = std::string(*file);
  if (const auto expires = take("expires")) {
    out.fields.expires = readCount(*expires);
    if (!out.fields.expires) return std::nullopt;
  }
  const auto before = take("sha256");
  // Both lines carry the same key, so only their order tells the before digest from the after one.
  const auto after = before ? take("sha256") : std::nullopt;
  // Exactly one line must remain, which also makes the index below valid.
  if (!after || i + 1 != lines->size()) return std::nullopt;
  out.fields.beforeSha256Hex = std::string(*before);
  out.fields.afterSha256Hex = std::string(*after);
  const size_t messageEnd = text.size() - ((*lines)[i].size() + 1);
  const auto signature = take("signature");
  if (!signature || !isLowerHexText(*signature, 2 * kSignatureBytes)) return std::nullopt;
  out.message = std::string(text.substr(0, messageEnd));
  if (pairEnvelopeMessage(out.fields) != out.message) return std::nullopt;
  out.signature = *fromHex(*signature);
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty string means hashing failed; callers must not take it for a digest.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Members are initialised in declaration order, so ctx has to stay declared above ok.
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // A failure sticks: later updates do nothing and hexDigest() returns an empty string.
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) return "";
  // A finalised context takes no more data, so the object yields one digest; a second call returns
  // an empty string.
  state_->ok = false;
  return toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto numbers = [](std::string_view v) -> std::optional<std::vector<int64_t>> {
    std::vector<int64_t> out;
    if (v.empty()) return std::nullopt;
    for (;;) {
      const size_t dot = v.find('.');
      const std::string_view piece = v.substr(0, dot);
      // An empty piece refuses "1..2" and "1.", and nine digits at most keep n far from overflow.
      if (piece.empty() || piece.size() > 9) return std::nullopt;
      int64_t n = 0;
      for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
      }
      out.push_back(n);
      if (dot == std::string_view::npos) return out;
      v.remove_prefix(dot + 1);
    }
  };
  auto x = numbers(a), y = numbers(b);
  if (!x || !y) return std::nullopt;
  const size_t n = std::max(x->size(), y->size());
  // Missing pieces count as zero, so "1.2" equals "1.2.0". Pieces compare as numbers, so "1.10" is
  // above "1.9".
  x->resize(n, 0);
  y->resize(n, 0);
  for (size_t i = 0; i < n; ++i)
    if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? -1 : 1;
  return 0;
}

}  // namespace launcher::formats
