// The pixel edit of the delta benchmarks, as an artist's tool makes one: the picture decoded
// (its own color type and depth kept), about PERCENT % of its pixels changed in four square
// patches, and the result encoded again by libpng with its defaults (zlib's default level, its
// filter choice):
//   bench_pixel_edit IN.png OUT.png [PERCENT [SEED]]     (default 2 % and seed 1)
//   bench_pixel_edit --make WIDTH HEIGHT OUT.png         a texture-like picture to edit
#include <png.h>

#include <csetjmp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

bool write(const char* path, png_image& image, const std::vector<png_byte>& rgba) {
  image.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&image, path, 0, rgba.data(), 0, nullptr)) {
    std::fprintf(stderr, "bench_pixel_edit: %s: %s\n", path, image.message);
    return false;
  }
  return true;
}

int make(int width, int height, const char* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  std::vector<png_byte> rgba(static_cast<size_t>(width) * height * 4);
  std::mt19937 rng(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      png_byte* px = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      // Gradients, a tiled pattern and a little grain, like a painted texture.
      px[0] = static_cast<png_byte>(x * 255 / width + rng() % 6);
      px[1] = static_cast<png_byte>(y * 255 / height + rng() % 6);
      px[2] = static_cast<png_byte>(((x / 16 + y / 16) % 2) * 96 + rng() % 6);
      px[3] = 255;
    }
  }
  return write(out, image, rgba) ? 0 : 1;
}


// The picture of `in` as libpng decodes it without transforms: rows of its own color type and
// depth, with its palette and transparency.
struct Raw {
  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  std::vector<png_color> palette;
  std::vector<png_byte> trnsAlpha;
  png_color_16 trnsColor{};
  bool hasTrns = false;
  std::vector<std::vector<png_byte>> rows;
};

bool readRaw(const char* path, Raw* raw) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_get_IHDR(png, info, &raw->width, &raw->height, &raw->depth, &raw->colorType, &raw->interlace, nullptr, nullptr);
  png_colorp palette = nullptr;
  int colors = 0;
  if (png_get_PLTE(png, info, &palette, &colors)) raw->palette.assign(palette, palette + colors);
  png_bytep alpha = nullptr;
  int alphas = 0;
  png_color_16p color = nullptr;
  if (png_get_tRNS(png, info, &alpha, &alphas, &color)) {
    raw->hasTrns = true;
    if (alpha) raw->trnsAlpha.assign(alpha, alpha + alphas);
    if (color) raw->trnsColor = *color;
  }
  const size_t rowBytes = png_get_rowbytes(png, info);
  png_bytepp rows = png_get_rows(png, info);
  for (png_uint_32 y = 0; y < raw->height; ++y) raw->rows.emplace_back(rows[y], rows[y] + rowBytes);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return true;
}

// Written by libpng with its defaults: zlib's default level, its own filter choice and IDAT size.
bool writeRaw(const char* path, Raw& raw) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, raw.width, raw.height, raw.depth, raw.colorType, raw.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!raw.palette.empty()) png_set_PLTE(png, info, raw.palette.data(), static_cast<int>(raw.palette.size()));
  if (raw.hasTrns)
    png_set_tRNS(png, info, raw.trnsAlpha.empty() ? nullptr : raw.trnsAlpha.data(),
                 static_cast<int>(raw.trnsAlpha.size()), &raw.trnsColor);
  std::vector<png_bytep> rows;
  for (auto& row : raw.rows) rows.push_back(row.data());
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--make") return make(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: bench_pixel_edit IN.png OUT.png [PERCENT [SEED]]\n"
                         "       bench_pixel_edit --make WIDTH HEIGHT OUT.png\n");
    return 2;
  }
  const double percent = argc > 3 ? std::atof(argv[3]) : 2.0;
  std::mt19937 rng(argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1u);
  Raw raw;
  if (!readRaw(argv[1], &raw)) {
    std::fprintf(stderr, "bench_pixel_edit: cannot read %s\n", argv[1]);
    return 1;
  }
  // The picture keeps its color type and depth, as an editor saving it again does.
  const int width = static_cast<int>(raw.width), height = static_cast<int>(raw.height);
  const size_t rowBytes = raw.rows.empty() ? 0 : raw.rows[0].size();
  const double bytesPerPixel = static_cast<double>(rowBytes) / std::max(1, width);
  const bool indexed = raw.colorType == PNG_COLOR_TYPE_PALETTE;
  const double wanted = static_cast<double>(width) * height * percent / 100.0;
  const int side = std::max(1, static_cast<int>(std::lround(std::sqrt(wanted / 4.0))));
  for (int patch = 0; patch < 4; ++patch) {
    const int x0 = static_cast<int>(rng() % static_cast<unsigned>(std::max(1, width - side)));
    const int y0 = static_cast<int>(rng() % static_cast<unsigned>(std::max(1, height - side)));
    const auto from = static_cast<size_t>(x0 * bytesPerPixel);
    const auto to = std::min(rowBytes, static_cast<size_t>(std::ceil((x0 + side) * bytesPerPixel)));
    for (int y = y0; y < std::min(height, y0 + side); ++y) {
      for (size_t i = from; i < to; ++i) {
        png_byte& b = raw.rows[static_cast<size_t>(y)][i];
        // A palette index stays inside the palette; packed indices all become the first colour.
        if (indexed) {
          b = raw.depth == 8 ? static_cast<png_byte>((b + 1) % raw.palette.size()) : 0;
        } else {
          b = static_cast<png_byte>(b ^ 0x5a);
        }
      }
    }
  }
  if (!writeRaw(argv[2], raw)) {
    std::fprintf(stderr, "bench_pixel_edit: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
