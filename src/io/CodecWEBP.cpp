// WebP through libwebp: lossy and lossless pictures, with or without alpha,
// and the first frame of an animation (composed on its canvas); the ICC,
// EXIF and XMP chunks are handed over as metadata. Writes lossy
// (WEBP_Quality) or lossless (WEBP_Lossless) pictures with alpha, the ICC
// profile, EXIF and XMP.
//
// A damaged or cut file fails with libwebp's status; nothing of it is kept.
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "io/Codec.h"

namespace velmora {

namespace {

// Turns a libwebp status into the text used in load errors. SUSPENDED and NOT_ENOUGH_DATA share
// the cut-short message, and any value the switch does not name falls through to "unknown error".
std::string StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "no error";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data (the file is cut short)";
    case VP8_STATUS_USER_ABORT: return "aborted";
  }
  return "unknown error";
}

// Builds the full sentence reported when WebPDecode itself fails, as opposed to the header probe,
// which has its own messages.
std::string DecodeError(VP8StatusCode status) {
  return "The WebP picture cannot be decoded: " + StatusText(status) + ".";
}

// The distance between rows when the buffer's rows lie at one stride; 0
// otherwise (the caller then copies row by row). Negative for a buffer
// stored bottom up, which libwebp reads and writes as well.
int ContiguousStride(const TPxBitmap& image) {
  // With fewer than two rows there is no spacing to measure, so the row length itself is the
  // stride.
  if (image.Height() < 2) return image.Rowlen();
  const ptrdiff_t stride = image.GetRow(1) - image.GetRow(0);
  // A spacing shorter than a row would make rows overlap, and one above INT32_MAX cannot be passed
  // as libwebp's int stride. Example: a 10-pixel 24-bit row has Rowlen 30, so rows 32 bytes apart
  // give 32 and rows 20 apart give 0.
  if (std::abs(stride) < image.Rowlen() || std::abs(stride) > INT32_MAX) return 0;
  // Every later pair of rows must keep the first spacing, or the buffer cannot be described by one
  // stride.
  for (int y = 2; y < image.Height(); ++y)
    if (image.GetRow(y) - image.GetRow(y - 1) != stride) return 0;
  return static_cast<int>(stride);
}

// BGRA rows into the colour rows and the alpha channel.
void SplitBGRA(const uint8_t* src, size_t stride, TPxBitmap& image, TPxBitmap* alpha) {
  // The source advances by the caller's stride while each destination row comes from GetRow, so
  // the two layouts may differ. The first three bytes of each pixel go into TRGB in stored order
  // and the fourth into the alpha row. alpha must be non-null and as large as image.
  const int w = image.Width();
  for (int y = 0; y < image.Height(); ++y, src += stride) {
    TRGB* d = reinterpret_cast<TRGB*>(image.GetRow(y));
    uint8_t* a = alpha->GetRow(y);
    for (int x = 0; x < w; ++x) {
      d[x] = TRGB{src[4 * x], src[4 * x + 1], src[4 * x + 2]};
      a[x] = src[4 * x + 3];
    }
  }
}

// Reads the first ICCP, EXIF and XMP chunk of the file. If the demuxer cannot parse the file, meta
// is left untouched.
void ReadMetadata(const uint8_t* data, size_t size, TImageMetadata& meta) {
  const WebPData whole{data, size};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&whole), WebPDemuxDelete);
  if (!demux) return;
  WebPChunkIterator it;
  auto chunk = [&](const char* fourcc, auto&& take) {
    // Chunk number 1 asks for the first chunk of that kind. The iterator is released after every
    // lookup, whether or not the chunk was found.
    if (WebPDemuxGetChunk(demux.get(), fourcc, 1, &it)) take(it.chunk.bytes, it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  };
  chunk("ICCP", [&](const uint8_t* p, size_t n) { meta.Icc.assign(p, p + n); });
  chunk("EXIF", [&](const uint8_t* p, size_t n) { meta.Exif = TiffExif(p, n); });
  // The XMP is copied with its exact byte count, so no terminating zero is needed in the chunk.
  chunk("XMP ", [&](const uint8_t* p, size_t n) { meta.Xmp.assign(reinterpret_cast<const char*>(p), n); });
}

// The first frame of an animation as the player shows it: composed on the
// canvas, which starts transparent.
TLoadStatus LoadFirstFrame(const uint8_t* data, size_t size, TPxBitmap& image, std::string& error) {
  // Options that fail to initialise mean libwebp's ABI differs from the headers this code was
  // compiled against.
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    error = "The WebP library is not the version this program was built with.";
    return lsFailed;
  }
  // BGRA output lets SplitBGRA separate colour and alpha exactly as for still pictures.
  options.color_mode = MODE_BGRA;
  options.use_threads = 1;
  const WebPData whole{data, size};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&whole, &options),
                                                                   WebPAnimDecoderDelete);
  WebPAnimInfo anim;
  // The info supplies the canvas size, which the frame buffer and the picture are allocated from.
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &anim)) {
    error = "The WebP animation cannot be read: its structure is damaged or cut short.";
    return lsFailed;
  }
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  // The canvas belongs to the decoder, so it is copied into image before dec is destroyed on
  // return.
  if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || !canvas) {
    error = "The first frame of the WebP animation cannot be decoded.";
    return lsFailed;
  }
  TPxBitmap* alpha = nullptr;
  if (!AllocateImage(image, anim.canvas_width, anim.canvas_height, px24RGB, true, alpha, error)) return lsFailed;
  // The canvas rows are packed, so the stride is canvas_width × 4 bytes.
  SplitBGRA(canvas, size_t{anim.canvas_width} * 4, image, alpha);
  // The canvas always has alpha; keep it only when the frame uses it.
  bool opaque = true;
  // The scan stops at the first row holding a value other than 255.
  for (int y = 0; y < alpha->Height() && opaque; ++y) {
    const uint8_t* a = alpha->GetRow(y);
    opaque = std::all_of(a, a + alpha->Width(), [](uint8_t v) { return v == 255; });
  }
  if (opaque) image.RemoveAlphaChannel(false, 0);
  return lsOk;
}

}  // namespace

// Probes the header, checks the size, then hands animations to LoadFirstFrame and decodes stills
// here. Metadata is read only after a successful load.
TLoadStatus LoadWEBP(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    error = "The WebP library is not the version this program was built with.";
    return lsFailed;
  }
  // WebPGetFeatures reads only the header, so a cut body still passes this step and fails later in
  // WebPDecode.
  VP8StatusCode status = WebPGetFeatures(data, size, &config.input);
  if (status != VP8_STATUS_OK) {
    error = status == VP8_STATUS_NOT_ENOUGH_DATA ? "The WebP header is cut short." : "Not a WebP file (" + StatusText(status) + ").";
    return lsFailed;
  }
  // The size is checked before anything is allocated or decoded.
  if (!CheckDimensions(config.input.width, config.input.height, error)) return lsFailed;

  if (config.input.has_animation) {
    const TLoadStatus s = LoadFirstFrame(data, size, image, error);
    if (s != lsFailed) ReadMetadata(data, size, info.Metadata);
    return s;
  }

  const bool hasAlpha = config.input.has_alpha != 0;
  config.options.use_threads = 1;
  // BGR output matches the 24-bit rows byte for byte. BGRA is decoded into libwebp's own buffer
  // and split afterwards.
  config.output.colorspace = hasAlpha ? MODE_BGRA : MODE_BGR;
  // Frees libwebp's output buffer on every return path. With external memory the image's own rows
  // are not released by it.
  struct TFreeOutput {
    WebPDecBuffer* b;
    ~TFreeOutput() { WebPFreeDecBuffer(b); }
  } freeOutput{&config.output};

  TPxBitmap* alpha = nullptr;
  int stride = 0;
  if (!hasAlpha) {
    // Opaque pictures decode straight into the buffer when its rows allow.
    if (!AllocateImage(image, config.input.width, config.input.height, px24RGB, error)) return lsFailed;
    // A stride of 0 leaves libwebp to allocate its own buffer, whose rows are copied after
    // decoding.
    stride = ContiguousStride(image);
    if (stride != 0) {
      config.output.is_external_memory = 1;
      config.output.u.RGBA.rgba = image.GetRow(0);
      config.output.u.RGBA.stride = stride;
      // The last row needs only its pixels, not a full stride. Example: width 10, height 4 and
      // stride 32 give 32 × 3 + 30 = 126 bytes.
      config.output.u.RGBA.size = static_cast<size_t>(std::abs(stride)) * (image.Height() - 1) + size_t{3} * image.Width();
    }
  }
  status = WebPDecode(data, size, &config);
  if (status != VP8_STATUS_OK) {
    // Drops whatever was allocated or partly decoded, so a failed load keeps nothing.
    image.FreeImage();
    error = DecodeError(status);
    return lsFailed;
  }
  const WebPRGBABuffer& out = config.output.u.RGBA;
  if (hasAlpha) {
    // The picture with alpha is allocated only after decoding, from the output's width and height.
    if (!AllocateImage(image, config.output.width, config.output.height, px24RGB, true, alpha, error)) return lsFailed;
    SplitBGRA(out.rgba, static_cast<size_t>(out.stride), image, alpha);
  } else if (stride == 0) {
    for (int y = 0; y < image.Height(); ++y)
      std::memcpy(image.GetRow(y), out.rgba + static_cast<size_t>(out.stride) * y, size_t{3} * image.Width());
  }
  ReadMetadata(data, size, info.Metadata);
  return lsOk;
}

namespace {

// Encoder codes not named here are reported by their number.
std::string EncodeErrorText(WebPEncodingError code) {
  switch (code) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the picture size is not one WebP can hold";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the compressed picture is too large; lower the quality";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "the file would be larger than 4 GB";
    default: return "encoder error " + std::to_string(static_cast<int>(code));
  }
}

// Frees the picture's buffers on every return path of SaveWEBP.
struct TPicture {
  WebPPicture pic;
  TPicture() { WebPPictureInit(&pic); }
  ~TPicture() { WebPPictureFree(&pic); }
};

// The encoded bytes live only until this object goes out of scope, so they are written out before
// SaveWEBP returns.
struct TMemoryWriter {
  WebPMemoryWriter w;
  TMemoryWriter() { WebPMemoryWriterInit(&w); }
  ~TMemoryWriter() { WebPMemoryWriterClear(&w); }
};

// Hands the pixels to libwebp: straight from the buffer's rows when they
// are 24-bit and evenly spaced, otherwise through one BGR(A) copy.
bool ImportPixels(const TPxBitmap& image, WebPPicture& pic) {
  const int w = image.Width(), h = image.Height();
  const TPxBitmap* alpha = image.AlphaChannelIfAny();
  // The direct path needs 24-bit pixels, no alpha and evenly spaced rows. Anything else is
  // converted through ReadRow24.
  if (!alpha && image.PixelFormat() == px24RGB) {
    if (const int stride = ContiguousStride(image)) return WebPPictureImportBGR(&pic, image.GetRow(0), stride) != 0;
  }
  const int channels = alpha ? 4 : 3;
  // A packed buffer of w × channels × h bytes. Example: 3 × 2 pixels with alpha take 24 bytes.
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * channels * h);
  std::vector<TRGB> row(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    uint8_t* d = pixels.data() + static_cast<size_t>(y) * w * channels;
    ReadRow24(image, y, row.data());
    if (!alpha) {
      // Copies the TRGB row as raw bytes, so it relies on TRGB being three packed bytes in the
      // order the per-field copy below writes as B, G, R.
      std::memcpy(d, row.data(), size_t{3} * w);
      continue;
    }
    const uint8_t* a = alpha->GetRow(y);
    for (int x = 0; x < w; ++x, d += 4) {
      d[0] = row[x].b;
      d[1] = row[x].g;
      d[2] = row[x].r;
      d[3] = a[x];
    }
  }
  // The import copies the pixels into pic, so the local vectors may be dropped on return.
  return (alpha ? WebPPictureImportBGRA(&pic, pixels.data(), w * 4) : WebPPictureImportBGR(&pic, pixels.data(), w * 3)) != 0;
}

// The encoded picture with the metadata chunks added.
bool AddMetadata(const uint8_t* bitstream, size_t size, const TImageMetadata& meta, std::vector<uint8_t>& out,
                 std::string& error) {
  const WebPData image{bitstream, size};
  // Because copy_data is 0, the mux refers to bitstream without copying it, and bitstream must
  // outlive mux.
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&image, 0), WebPMuxDelete);
  bool ok = mux != nullptr;
  // Empty parts are skipped, and after the first failure no further chunk is set.
  auto set = [&](const char* fourcc, const void* p, size_t n) {
    const WebPData chunk{static_cast<const uint8_t*>(p), n};
    if (ok && n > 0) ok = WebPMuxSetChunk(mux.get(), fourcc, &chunk, 0) == WEBP_MUX_OK;
  };
  set("ICCP", meta.Icc.data(), meta.Icc.size());
  set("EXIF", meta.Exif.data(), meta.Exif.size());
  set("XMP ", meta.Xmp.data(), meta.Xmp.size());
  WebPData assembled;
  WebPDataInit(&assembled);
  // assembled owns its bytes. They are copied to out and then cleared whether or not assembly
  // succeeded.
  ok = ok && WebPMuxAssemble(mux.get(), &assembled) == WEBP_MUX_OK;
  if (ok) out.assign(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  if (!ok) error = "The metadata cannot be stored in the WebP file.";
  return ok;
}

}  // namespace

// Checks the size, configures the encoder, imports the pixels, encodes into memory, then writes
// the bitstream either directly or through the mux with metadata.
bool SaveWEBP(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error) {
  if (!CheckSaveSize(ioWEBP, image.Width(), image.Height(), error)) return false;
  WebPConfig config;
  if (!WebPConfigInit(&config)) {
    error = "The WebP library is not the version this program was built with.";
    return false;
  }
  // Lossless files use the library's default effort; lossy ones the quality.
  config.lossless = params.WEBP_Lossless ? 1 : 0;
  // Quality is clamped to 1–100: 0 becomes 1 and 150 becomes 100.
  if (!params.WEBP_Lossless) config.quality = static_cast<float>(std::clamp(params.WEBP_Quality, 1, 100));
  config.thread_level = 1;

  TPicture picture;
  WebPPicture& pic = picture.pic;
  pic.width = image.Width();
  pic.height = image.Height();
  // Lossless encoding works from ARGB pixels and lossy from YUV. The import converts to whichever
  // form use_argb selects.
  pic.use_argb = config.lossless;
  TMemoryWriter memory;
  // WebPMemoryWrite appends every encoded chunk to memory.w.
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &memory.w;
  // A failed import is reported as lack of memory.
  if (!ImportPixels(image, pic)) {
    error = "Not enough memory to encode the WebP picture.";
    return false;
  }
  if (!WebPEncode(&config, &pic)) {
    error = "The WebP picture cannot be encoded: " + EncodeErrorText(pic.error_code) + ".";
    return false;
  }
  // With no metadata to add, the encoder's bytes are written unchanged and the mux is never built.
  if (params.Metadata.Icc.empty() && params.Metadata.Exif.empty() && params.Metadata.Xmp.empty())
    return WriteAll(out, memory.w.mem, memory.w.size, error);
  std::vector<uint8_t> withMetadata;
  return AddMetadata(memory.w.mem, memory.w.size, params.Metadata, withMetadata, error) &&
         WriteAll(out, withMetadata.data(), withMetadata.size(), error);
}

}  // namespace velmora
