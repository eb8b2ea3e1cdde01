/*
 * Checks two ways of decompressing: inflateWhole, which takes a complete input and an output limit
 * and returns the text or nothing, and StreamInflater, which is fed pieces and hands output to a
 * sink. The inputs are made with zlib itself, in its three framings, and then cut or altered. A
 * stream counts as whole only once its trailer has been read, so callers must wait for Done rather
 * than for enough output.
 */
#include "launcher/platform/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace launcher::platform {
namespace {

// windowBits 15: zlib header; 31: gzip header; -15: raw deflate without any header.
std::string deflateWith(const std::string& data, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer exceeds zlib's worst case, so a single deflate call with Z_FINISH must reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The unused rest of the buffer is dropped. Left in, its zero bytes would be trailing data after
  // the stream.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The text is over 200 KB, far beyond deflate's 32 KiB window, yet it compresses well.
std::string sampleText() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "res/ui/panel_" + std::to_string(i) + ".png@0123456789abcdef_" + std::to_string(i * 7) + "\n";
  return s;
}

// The fixed seed gives the same bytes on every run, so the rejection does not depend on luck.
std::string randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(InflateWholeTest, DecodesOrRejectsByHeaderAndLimit) {
  const std::string text = sampleText();
  const std::string zlib = deflateWith(text, 15);
  const std::string gzip = deflateWith(text, 31);
  struct Case {
    const char* name;
    std::string input;
    size_t maxOut;
    std::optional<std::string> expected;
  };
  // A zlib stream ends in a 4-byte checksum, a gzip stream in 8 bytes: checksum, then length with
  // the low byte first. The text is shorter than 16 MiB, so the last length byte is 0 and "\x7f"
  // makes it wrong. The limit is inclusive: text.size() passes, one less fails.
  const Case cases[] = {
      {"zlib", zlib, text.size() * 2, text},
      {"gzip", gzip, text.size() * 2, text},
      {"zlib, output exactly at the limit", zlib, text.size(), text},
      {"zlib, output one byte above the limit", zlib, text.size() - 1, std::nullopt},
      {"gzip, output one byte above the limit", gzip, text.size() - 1, std::nullopt},
      {"empty stream decodes to empty text", deflateWith("", 15), 0, std::string()},
      {"trailing bytes after the stream are ignored", zlib + "trailer", text.size(), text},
      {"zlib cut in the middle", zlib.substr(0, zlib.size() / 2), text.size(), std::nullopt},
      {"zlib without its checksum", zlib.substr(0, zlib.size() - 4), text.size(), std::nullopt},
      {"gzip without its trailer", gzip.substr(0, gzip.size() - 8), text.size(), std::nullopt},
      {"gzip with a wrong length in its trailer", gzip.substr(0, gzip.size() - 1) + "\x7f", text.size(), std::nullopt},
      {"raw deflate has no header to detect", deflateWith(text, -15), text.size(), std::nullopt},
      {"plain text", text, text.size() * 2, std::nullopt},
      {"random bytes", randomBytes(4096), 1 << 20, std::nullopt},
      {"nothing at all", "", 100, std::nullopt},
      {"header only", zlib.substr(0, 2), 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = inflateWhole(c.input, c.maxOut);
    // This must stop the test on a difference, because the code below dereferences both optionals.
    ASSERT_EQ(out.has_value(), c.expected.has_value());
    if (out) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts; the sizes are
      // shown instead.
      EXPECT_TRUE(*out == *c.expected) << "sizes " << out->size() << " vs " << c.expected->size();
    }
  }
}

TEST(InflateWholeTest, HighlyCompressibleInputStopsAtTheLimitInsteadOfGrowing) {
  // 64 MiB of zeros compress to about 64 KiB; the limit must reject it without building it all.
  const std::string bomb = deflateWith(std::string(64u << 20, '\0'), 15);
  // The limit of 1 MiB is a 64th of what the stream would produce.
  EXPECT_FALSE(inflateWhole(bomb, 1 << 20).has_value());
}

TEST(StreamInflaterTest, PiecesOfAnySizeGiveTheSameOutputAsOnePass) {
  const std::string text = sampleText();
  const std::string gzip = deflateWith(text, 31);
  // One byte at a time splits the header, the codes and the trailer at every possible place, while
  // the last size gives everything in one call.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, gzip.size()}) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    StreamInflater inflater(text.size());
    std::string out;
    StreamInflater::Status status = StreamInflater::Status::NeedMore;
    // substr shortens the last piece when the size does not divide the stream evenly.
    for (size_t at = 0; at < gzip.size(); at += piece) {
      status = inflater.feed(std::string_view(gzip).substr(at, piece), [&](std::string_view p) {
        out.append(p);
        return true;
      });
      if (status != StreamInflater::Status::NeedMore) break;
    }
    EXPECT_EQ(status, StreamInflater::Status::Done);
    EXPECT_EQ(inflater.produced(), text.size());
    EXPECT_TRUE(out == text);
  }
}

TEST(StreamInflaterTest, ARefusingSinkOrACutStreamEndsWithoutDone) {
  const std::string zlib = deflateWith(sampleText(), 15);
  StreamInflater refused(1 << 30);
  EXPECT_EQ(refused.feed(zlib, [](std::string_view) { return false; }), StreamInflater::Status::Error);
  // The error is final: a sink that accepts everything cannot revive the inflater.
  EXPECT_EQ(refused.feed(zlib, [](std::string_view) { return true; }), StreamInflater::Status::Error);

  StreamInflater cut(1 << 30);
  // Only the last checksum byte is missing, and the status still stays NeedMore. A cut stream is
  // thus not reported as an error; it shows in Done never arriving.
  EXPECT_EQ(cut.feed(zlib.substr(0, zlib.size() - 1), [](std::string_view) { return true; }),
            StreamInflater::Status::NeedMore);
}

}  // namespace
}  // namespace launcher::platform
