// libFuzzer target for the signed envelope reader: any bytes parse without a crash, an envelope
// that reads (with or without its optional expiry and size lines) writes back to exactly the same
// text (the pair envelope too, which never reads as a plain one), and version comparison is
// antisymmetric.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/formats/signed_envelope.h"

namespace formats = launcher::formats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = formats::parseEnvelope(text)) {
    if (formats::envelopeMessage(parsed->fields) != parsed->message) std::abort();
    if (formats::envelopeText(parsed->message, parsed->signature) != text) std::abort();
    if (parsed->signature.size() != 64) std::abort();
    if ((parsed->fields.size && *parsed->fields.size < 0) || (parsed->fields.expires && *parsed->fields.expires < 0))
      std::abort();
  }
  if (const auto pair = formats::parsePairEnvelope(text)) {
    if (formats::pairEnvelopeMessage(pair->fields) != pair->message) std::abort();
    if (formats::envelopeText(pair->message, pair->signature) != text) std::abort();
    if (pair->fields.beforeSha256Hex == pair->fields.afterSha256Hex) std::abort();
    if (formats::parseEnvelope(text)) std::abort();  // one text, one kind
  }
  const size_t cut = text.find(' ');
  if (cut != std::string_view::npos) {
    const auto ab = formats::compareVersions(text.substr(0, cut), text.substr(cut + 1));
    const auto ba = formats::compareVersions(text.substr(cut + 1), text.substr(0, cut));
    if (ab.has_value() != ba.has_value() || (ab && *ab != -*ba)) std::abort();
  }
  return 0;
}
