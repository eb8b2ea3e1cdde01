#pragma once
// The signed envelope of a published document (a manifest or the server configuration), the
// "<document>.sig" file beside it. It binds the document's bytes to what it is, so a genuine old
// document cannot be served as a newer version, under another name, or for another locale:
//
//   launcher-signed-v1\n
//   file: md5zh_TW.zip\n          the document's file name as served
//   version: 1.0.0.2\n            manifests: the resource version folder it belongs to
//   locale: zh_TW\n               manifests: the locale it is for
//   expires: 1767225600\n         optional: Unix seconds after which it is refused
//   size: 48213\n                 optional: the document's length in bytes exactly as served
//   sha256: <64 lower-case hex>\n the SHA-256 of the document's bytes exactly as served
//   signature: <128 hex>\n        Ed25519 over every byte before this line
//
// Fields stand in this order, each at most once; version and locale come together or not at all.
// Any other line, order, character or a second envelope version is refused, so the signed text
// has one reading. Any thread; no state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::formats {

inline constexpr std::string_view kEnvelopeMagic = "launcher-signed-v1";
// Where a document's envelope is served: its URL path with this suffix.
inline constexpr std::string_view kEnvelopeSuffix = ".sig";
// A manifest's envelope with its size line, which a reader fetches before the manifest. It has a
// name of its own because readers of "<manifest>.sig" that predate the size line refuse any
// line they do not know; the publisher writes both.
inline constexpr std::string_view kSizedEnvelopeSuffix = ".sized.sig";
// Larger than any envelope can be; a longer file is not one.
inline constexpr size_t kMaxEnvelopeBytes = 2048;

struct EnvelopeFields {
  std::string file;
  std::string version;  // "" for a document without one (the server configuration)
  std::string locale;   // "" likewise
  std::optional<int64_t> expires;
  std::string sha256Hex;  // 64 lower-case hex characters
  // The document's length as served, so a reader that has the envelope first reads no byte past
  // it. Last here (its line stands before sha256) so positional initialisers of the rest hold.
  std::optional<int64_t> size = std::nullopt;
};

// The canonical signed text of the fields (every line up to and including the sha256 line).
// Empty when a field cannot be written (an empty file name, a character outside the printable
// ASCII set without space, a digest that is not 64 lower-case hex, version without locale, an
// expiry or size that is negative or over 15 digits).
std::string envelopeMessage(const EnvelopeFields& fields);
// The whole envelope: the message and the signature line for the 64 signature bytes.
std::string envelopeText(std::string_view message, std::string_view signature);

struct ParsedEnvelope {
  EnvelopeFields fields;
  std::string message;    // the exact bytes the signature covers
  std::string signature;  // 64 raw bytes
};
// The parts of an envelope, or nullopt for anything that is not exactly one. Checks the form only;
// the signature, the digest and the fields' meaning are the reader's to check.
std::optional<ParsedEnvelope> parseEnvelope(std::string_view text);

// SHA-256 of `data` as 64 lower-case hex characters ("" when unavailable).
std::string sha256Hex(std::string_view data);

// The same digest of content that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // 64 lower-case hex characters, "" when unavailable; ends the digest.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Dotted resource versions ("1.0.0.10") compared number by number, a missing number counting as
// 0: negative, 0 or positive as `a` is lower, equal or higher. nullopt when either is not dotted
// whole numbers (each 1 to 9 digits).
std::optional<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace launcher::formats

namespace launcher::formats {

// The pair envelope "<document>.pair.sig" of a document the publisher is replacing: one signature
// over the digests of the document before and the document after, so a reader that gets one of
// them with the other's envelope (between the publisher's two renames, or after a kill between
// them) still has a signed word for what it holds. Readers of "<document>.sig" never read it (its
// name and first line are its own, so neither can stand for the other):
//
//   launcher-signed-pair-v1\n
//   file: arealist_....xml\n       the document's file name as served
//   expires: 1767225600\n          optional, as in the envelope
//   sha256: <64 lower-case hex>\n  the document before
//   sha256: <64 lower-case hex>\n  the document after (another digest)
//   signature: <128 hex>\n         Ed25519 over every byte before this line
//
// One reading only, as the envelope. Any thread; no state.
inline constexpr std::string_view kPairEnvelopeMagic = "launcher-signed-pair-v1";
inline constexpr std::string_view kPairEnvelopeSuffix = ".pair.sig";

struct PairEnvelopeFields {
  std::string file;
  std::optional<int64_t> expires;
  std::string beforeSha256Hex, afterSha256Hex;  // 64 lower-case hex characters each, different
};
// The canonical signed text, or "" when a field cannot be written (as envelopeMessage; two equal
// digests too).
std::string pairEnvelopeMessage(const PairEnvelopeFields& fields);

struct ParsedPairEnvelope {
  PairEnvelopeFields fields;
  std::string message;
  std::string signature;  // 64 raw bytes
};
// The parts of a pair envelope, or nullopt for anything that is not exactly one (form only).
std::optional<ParsedPairEnvelope> parsePairEnvelope(std::string_view text);

}  // namespace launcher::formats
