// Draws resources/network_camera_offline.jpg, the picture a network camera
// shows to viewers while it sends nothing: a dark 640 x 480 card with a
// crossed-out camera and the words CAMERA OFFLINE. Run from the source tree:
//   g++ -std=c++20 -I. scripts/make_offline_image.cpp platform/Image.cpp \
//       platform/JpegCodec.cpp -lturbojpeg -o /tmp/make_offline_image
//   /tmp/make_offline_image resources/network_camera_offline.jpg
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/JpegCodec.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// 5 x 7 capitals, one row a byte, the top bit on the left.
struct Glyph {
  char letter;
  unsigned char rows[7];
};
constexpr Glyph kFont[] = {
    {'A', {0x70, 0x88, 0x88, 0xF8, 0x88, 0x88, 0x88}}, {'C', {0x70, 0x88, 0x80, 0x80, 0x80, 0x88, 0x70}},
    {'E', {0xF8, 0x80, 0x80, 0xF0, 0x80, 0x80, 0xF8}}, {'F', {0xF8, 0x80, 0x80, 0xF0, 0x80, 0x80, 0x80}},
    {'I', {0x70, 0x20, 0x20, 0x20, 0x20, 0x20, 0x70}}, {'L', {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xF8}},
    {'M', {0x88, 0xD8, 0xA8, 0xA8, 0x88, 0x88, 0x88}}, {'N', {0x88, 0xC8, 0xA8, 0x98, 0x88, 0x88, 0x88}},
    {'O', {0x70, 0x88, 0x88, 0x88, 0x88, 0x88, 0x70}}, {'R', {0xF0, 0x88, 0x88, 0xF0, 0xA0, 0x90, 0x88}},
};

void Put(Image& image, int x, int y, int r, int g, int b) {
  if (x < 0 || y < 0 || x >= image.Width() || y >= image.Height()) return;
  unsigned char* p = image.MutablePixels() + y * image.BytesPerRow() + x * 4;
  p[0] = static_cast<unsigned char>(b);
  p[1] = static_cast<unsigned char>(g);
  p[2] = static_cast<unsigned char>(r);
  p[3] = 255;
}

void Box(Image& image, int x0, int y0, int x1, int y1, int r, int g, int b) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) Put(image, x, y, r, g, b);
  }
}

void Text(Image& image, const char* text, int y, int scale) {
  const int advance = 6 * scale;
  const int x0 = (kWidth - static_cast<int>(std::strlen(text)) * advance + scale) / 2;
  for (int i = 0; text[i] != 0; ++i) {
    for (const Glyph& glyph : kFont) {
      if (glyph.letter != text[i]) continue;
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 5; ++col) {
          if (glyph.rows[row] & (0x80 >> col)) {
            Box(image, x0 + i * advance + col * scale, y + row * scale, x0 + i * advance + (col + 1) * scale,
                y + (row + 1) * scale, 225, 228, 232);
          }
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.jpg\n", argv[0]);
    return 2;
  }
  Image card = Image::Allocate(kWidth, kHeight);
  // Background: a dark vertical gradient.
  for (int y = 0; y < kHeight; ++y) Box(card, 0, y, kWidth, y + 1, 28 + y / 40, 32 + y / 40, 38 + y / 32);
  // The camera: body, lens and viewfinder.
  Box(card, 230, 130, 410, 250, 120, 126, 134);
  Box(card, 270, 112, 320, 130, 120, 126, 134);
  for (int y = 150; y < 232; ++y) {
    for (int x = 279; x < 361; ++x) {
      const int dx = x - 320, dy = y - 190, d = dx * dx + dy * dy;
      if (d < 38 * 38) Put(card, x, y, d < 24 * 24 ? 40 : 200, d < 24 * 24 ? 44 : 204, d < 24 * 24 ? 52 : 210);
    }
  }
  // Crossed out in red.
  for (int t = -6; t <= 6; ++t) {
    for (int x = 215; x < 425; ++x) Put(card, x, 100 + (x - 215) * 165 / 210 + t, 210, 52, 48);
  }
  Text(card, "CAMERA OFFLINE", 320, 6);
  const std::vector<u8> jpeg = EncodeJpeg(card, 0.8f);
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr || jpeg.empty() || std::fwrite(jpeg.data(), 1, jpeg.size(), out) != jpeg.size()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
