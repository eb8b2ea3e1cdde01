/*
 * Rebuilds data from a toy delta format: a marker line, the MD5 of the base in hex, and the whole
 * result. rebuild() gathers the delta, checks it against the base and passes the result to the
 * sink in one piece.
 */
#include "launcher/platform/fake/fake_patcher.h"

#include "launcher/formats/md5.h"

namespace launcher::platform {

namespace {
constexpr std::string_view kMagic = "fake-delta\n";
}

std::string FakePatcher::fakeDelta(std::string_view base, std::string_view result) {
  return std::string(kMagic) + formats::md5Hex(base) + "\n" + std::string(result);
}

DeltaPatcher::Outcome FakePatcher::rebuild(std::string_view base, const BodyReader& delta, uint64_t maxOut,
                                           const Sink& sink) {
  std::string text;
  if (!delta.forEachPiece([&](std::string_view piece) {
        text.append(piece);
        return true;
      }))
    return Outcome::SinkStopped;
  calls.push_back({base.size(), text.size()});
  // A forced outcome still reads and logs the delta first.
  if (failWith) return *failWith;
  // 11 bytes of marker, 32 of hex and a newline make 44; the size is checked first, so the later
  // reads stay in range.
  const size_t header = kMagic.size() + 33;
  if (text.size() < header || text.compare(0, kMagic.size(), kMagic) != 0 || text[header - 1] != '\n' ||
      text.compare(kMagic.size(), 32, formats::md5Hex(base)) != 0)
    return Outcome::Corrupt;
  const std::string_view result = std::string_view(text).substr(header);
  if (result.size() > maxOut) return Outcome::TooLarge;
  return sink(result) ? Outcome::Rebuilt : Outcome::SinkStopped;
}

}  // namespace launcher::platform
