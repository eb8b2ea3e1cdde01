/*
 * Writes and strictly reads a line-based text that names an old and a new key, an optional start
 * time and a signature. The reader moves a view forward line by line, rebuilds the message from
 * the fields it found and accepts only an identical text, so the writer's rules also bind the
 * reader. The signature is checked for its form only; comparing it with the message is up to the
 * caller.
 */
#include "launcher/formats/key_change.h"

#include "launcher/formats/decimal.h"
#include "launcher/formats/hex.h"

namespace launcher::formats {

namespace {

constexpr size_t kKeyHexLength = 64;
constexpr size_t kSignatureBytes = 64;

std::optional<int64_t> readSeconds(std::string_view v) {
  const auto n = plainDecimal(v, 15);
  return n ? std::optional<int64_t>(static_cast<int64_t>(*n)) : std::nullopt;
}

// Reads "<key>: <value>\n" at the front of `text`, advancing past it.
std::optional<std::string_view> take(std::string_view& text, std::string_view key) {
  // A last line without its newline is refused, so a cut-off text cannot pass as a shorter value.
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  // The size test asks for at least one character of value: with the key "to" a line needs five
  // characters, so "to: " alone is refused.
  if (line.size() <= key.size() + 2 || line.substr(0, key.size()) != key || line.substr(key.size(), 2) != ": ")
    return std::nullopt;
  text.remove_prefix(end + 1);
  return line.substr(key.size() + 2);
}

// One document at the front of `text`, advancing past it.
std::optional<ParsedKeyChange> takeDocument(std::string_view& text) {
  const std::string_view start = text;
  if (text.substr(0, kKeyChangeMagic.size()) != kKeyChangeMagic || text.size() <= kKeyChangeMagic.size() ||
      text[kKeyChangeMagic.size()] != '\n')
    return std::nullopt;
  text.remove_prefix(kKeyChangeMagic.size() + 1);
  ParsedKeyChange out;
  const auto from = take(text, "from");
  const auto to = from ? take(text, "to") : std::nullopt;
  if (!to) return std::nullopt;
  out.fields.fromHex = std::string(*from);
  out.fields.toHex = std::string(*to);
  if (text.substr(0, 12) == "not-before: ") {
    const auto notBefore = take(text, "not-before");
    if (!notBefore || !(out.fields.notBefore = readSeconds(*notBefore))) return std::nullopt;
  }
  // Everything consumed so far is the message, so its size has to be taken before the signature
  // line moves the view on.
  const size_t messageSize = start.size() - text.size();
  const auto signature = take(text, "signature");
  // The signature must be 128 lowercase digits for its 64 bytes; the unchecked dereference of
  // fromHex below relies on this.
  if (!signature || !isLowerHexText(*signature, 2 * kSignatureBytes)) return std::nullopt;
  out.message = std::string(start.substr(0, messageSize));
  // One reading only: the message must be exactly what these fields write.
  if (keyChangeMessage(out.fields) != out.message) return std::nullopt;
  out.signature = *fromHex(*signature);
  return out;
}

}  // namespace

// Fields that may not be written, such as equal keys or a negative time, give an empty string.
// takeDocument compares that with a message that is never empty, so the same fields are refused on
// reading.
std::string keyChangeMessage(const KeyChangeFields& f) {
  if (!isLowerHexText(f.fromHex, kKeyHexLength) || !isLowerHexText(f.toHex, kKeyHexLength) || f.fromHex == f.toHex)
    return "";
  if (f.notBefore && *f.notBefore < 0) return "";
  std::string out(kKeyChangeMagic);
  out += "\nfrom: " + f.fromHex + "\nto: " + f.toHex + "\n";
  if (f.notBefore) out += "not-before: " + std::to_string(*f.notBefore) + "\n";
  return out;
}

std::string keyChangeText(std::string_view message, std::string_view signature) {
  return std::string(message) + "signature: " + toHex(signature) + "\n";
}

std::optional<ParsedKeyChange> parseKeyChange(std::string_view text) {
  if (text.size() > kMaxKeyChangeBytes) return std::nullopt;
  auto document = takeDocument(text);
  if (!document || !text.empty()) return std::nullopt;
  return document;
}

std::optional<std::vector<ParsedKeyChange>> parseKeyChain(std::string_view text) {
  if (text.empty() || text.size() > kMaxKeyChainBytes) return std::nullopt;
  std::vector<ParsedKeyChange> chain;
  while (!text.empty()) {
    // Tested before the next document is read, so a chain of exactly the largest length still
    // passes.
    if (chain.size() == kMaxKeyChainLinks) return std::nullopt;
    auto document = takeDocument(text);
    if (!document) return std::nullopt;
    chain.push_back(std::move(*document));
  }
  return chain;
}

}  // namespace launcher::formats
