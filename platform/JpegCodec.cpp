/*
 * Decodes and encodes JPEGs through TurboJPEG. Each thread has one decoder and one encoder,
 * created on first use and held in a thread_local Handles that destroys them when the thread ends.
 * DecodeJpeg reads the header, allocates the Image (which refuses oversized pictures), and only
 * then decompresses into it. LoadJpegFile reads a whole regular file into memory and hands it to
 * DecodeJpeg. EncodeJpeg maps its 0 to 1 quality through JpegQualityFromFactor and copies
 * TurboJPEG's output into a vector.
 */
#include "platform/JpegCodec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace {

// One decoder and one encoder per thread: making a handle allocates, and
// pictures are decoded and encoded on several camera threads at once.
class Handles {
 public:
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (m_decoder != nullptr) tjDestroy(m_decoder);
    if (m_encoder != nullptr) tjDestroy(m_encoder);
  }
  // A failed init leaves the handle null, so the next call tries again.
  tjhandle Decoder() {
    if (m_decoder == nullptr) m_decoder = tjInitDecompress();
    return m_decoder;
  }
  tjhandle Encoder() {
    if (m_encoder == nullptr) m_encoder = tjInitCompress();
    return m_encoder;
  }

 private:
  tjhandle m_decoder = nullptr;
  tjhandle m_encoder = nullptr;
};

Handles& ThreadHandles() {
  thread_local Handles handles;
  return handles;
}

int PixelFormatOf(PixelOrder order) { return order == PixelOrder::kRGBX ? TJPF_RGBX : TJPF_BGRX; }

bool ReadHeader(tjhandle decoder, const u8* bytes, size_t size, i32* width, i32* height) {
  // The size is passed as unsigned long, which may be 32 bits wide, so larger buffers are refused
  // rather than truncated.
  if (decoder == nullptr || bytes == nullptr || size == 0 || size > 0xFFFFFFFFu) return false;
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, bytes, static_cast<unsigned long>(size), &w, &h, &subsampling,
                          &colorspace) != 0) {
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

}  // namespace

bool ReadJpegSize(const u8* bytes, size_t size, i32* width, i32* height) {
  return ReadHeader(ThreadHandles().Decoder(), bytes, size, width, height);
}

Image DecodeJpeg(const u8* bytes, size_t size, PixelOrder order) {
  tjhandle decoder = ThreadHandles().Decoder();
  i32 width = 0, height = 0;
  if (!ReadHeader(decoder, bytes, size, &width, &height)) return {};
  // Allocate refuses sizes over the limits, before any pixel is decoded.
  Image image = Image::Allocate(width, height, order);
  if (!image.IsValid()) return {};
  // LIMITSCANS stops progressive JPEGs built to take endless scans.
  const int result = tjDecompress2(decoder, bytes, static_cast<unsigned long>(size),
                                   image.MutablePixels(), width, static_cast<int>(image.BytesPerRow()),
                                   height, PixelFormatOf(order), TJFLAG_LIMITSCANS);
  // A warning still returns the image with whatever was decoded; only a real error gives no
  // picture.
  if (result != 0 && tjGetErrorCode(decoder) != TJERR_WARNING) return {};
  return image;
}

Image LoadJpegFile(const std::string& path, PixelOrder order) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  std::vector<u8> bytes;
  // The size comes from fstat, and only non-empty regular files within the limit are read.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
            static_cast<size_t>(info.st_size) <= kMaxJpegFileBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // shorter than it was: decode what is there
      done += static_cast<size_t>(got);
    }
    // This shrinks the buffer to the bytes actually read when the file ended early.
    bytes.resize(done);
  }
  close(fd);
  if (!ok || bytes.empty()) return {};
  return DecodeJpeg(bytes.data(), bytes.size(), order);
}

int JpegQualityFromFactor(float quality) {
  // Comparisons with NaN are false, so NaN lands here too.
  if (!(quality > 0.0f)) return 1;  // also NaN
  if (quality >= 1.0f) return 100;
  // For example, 0.75 gives 75, and 0.004 rounds to 0, which the next line raises to 1.
  const long scaled = std::lround(static_cast<double>(quality) * 100.0);
  return scaled < 1 ? 1 : static_cast<int>(scaled);
}

std::vector<u8> EncodeJpeg(const Image& image, float quality) {
  tjhandle encoder = ThreadHandles().Encoder();
  if (encoder == nullptr || !image.IsValid()) return {};
  // With a null buffer, TurboJPEG allocates the output itself; it is copied out below and released
  // with tjFree.
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  const int result = tjCompress2(encoder, image.Pixels(), image.Width(),
                                 static_cast<int>(image.BytesPerRow()), image.Height(),
                                 PixelFormatOf(image.Order()), &jpeg, &jpeg_size, TJSAMP_420,
                                 JpegQualityFromFactor(quality), 0);
  std::vector<u8> out;
  if (result == 0 && jpeg != nullptr) out.assign(jpeg, jpeg + jpeg_size);
  tjFree(jpeg);
  return out;
}
