// HEIF (HEIC) and AVIF through libheif. Reads the primary image of a file
// with its rotation and mirroring applied (the picture arrives upright),
// its alpha plane, and its EXIF, XMP and ICC blocks; 8-bit pictures load as
// px24RGB, deeper ones (10/12-bit) as px48RGB scaled to the full 16 bits.
// Writes AVIF only (AVIF_Quality, AVIF_Speed, 4:2:0 or 4:4:4, 8 or 12 bits)
// with alpha, the ICC profile, EXIF and XMP.
//
// libheif's own security limits stay as the library sets them; the size
// the header declares also passes CheckDimensions before anything is
// decoded, so a tiny file cannot make us reserve a huge picture.
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "io/AvifPlain.h"
#include "io/Codec.h"
#include "io/HeifCodedSize.h"

namespace velmora {

namespace {

struct TContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct THandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct TImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct TEncoderFree {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
using TContext = std::unique_ptr<heif_context, TContextFree>;
using THandle = std::unique_ptr<heif_image_handle, THandleFree>;
using THeifImage = std::unique_ptr<heif_image, TImageFree>;
using TEncoder = std::unique_ptr<heif_encoder, TEncoderFree>;

// The library's reason, as a sentence naming the step that failed.
std::string Reason(const char* step, const heif_error& err) {
  std::string why = err.message && *err.message ? err.message : "unknown error";
  return std::string(step) + ": " + why + ".";
}

std::vector<uint8_t> MetadataBlock(const heif_image_handle* handle, heif_item_id id) {
  std::vector<uint8_t> block(heif_image_handle_get_metadata_size(handle, id));
  if (block.empty() || heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok)
    return {};
  return block;
}

void ReadMetadata(const heif_image_handle* handle, TImageMetadata& meta) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  std::vector<heif_item_id> ids(static_cast<size_t>(std::max(count, 0)));
  if (!ids.empty()) heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
  for (heif_item_id id : ids) {
    const std::string type = heif_image_handle_get_metadata_type(handle, id);
    const char* ct = heif_image_handle_get_metadata_content_type(handle, id);
    const std::string contentType = ct ? ct : "";
    if (type == "Exif" && meta.Exif.empty()) {
      // The block starts with the offset of the TIFF header after it.
      const std::vector<uint8_t> block = MetadataBlock(handle, id);
      if (block.size() < 4) continue;
      const size_t offset = (size_t{block[0]} << 24) | (size_t{block[1]} << 16) | (size_t{block[2]} << 8) | block[3];
      if (offset <= block.size() - 4) meta.Exif = TiffExif(block.data() + 4 + offset, block.size() - 4 - offset);
    } else if (type == "mime" && contentType == "application/rdf+xml" && meta.Xmp.empty()) {
      const std::vector<uint8_t> block = MetadataBlock(handle, id);
      meta.Xmp.assign(block.begin(), block.end());
    }
  }
  const heif_color_profile_type profile = heif_image_handle_get_color_profile_type(handle);
  if (profile == heif_color_profile_type_prof || profile == heif_color_profile_type_rICC) {
    meta.Icc.resize(heif_image_handle_get_raw_color_profile_size(handle));
    if (meta.Icc.empty() || heif_image_handle_get_raw_color_profile(handle, meta.Icc.data()).code != heif_error_Ok)
      meta.Icc.clear();
  }
}

// Interleaved 8-bit RGB(A) rows into the buffer and its alpha channel.
void CopyRows8(const uint8_t* plane, int stride, bool hasAlpha, TPxBitmap& image, TPxBitmap* alpha) {
  const int w = image.Width(), step = hasAlpha ? 4 : 3;
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* s = plane + static_cast<ptrdiff_t>(y) * stride;
    TRGB* d = reinterpret_cast<TRGB*>(image.GetRow(y));
    for (int x = 0; x < w; ++x, s += step) d[x] = TRGB{s[2], s[1], s[0]};
    if (alpha) {
      uint8_t* a = alpha->GetRow(y);
      s = plane + static_cast<ptrdiff_t>(y) * stride + 3;
      for (int x = 0; x < w; ++x, s += 4) a[x] = *s;
    }
  }
}

// Interleaved little-endian samples of `bits` bits into px48RGB rows (scaled
// so that the largest sample becomes 65535, rounded) and 8-bit alpha.
void CopyRowsDeep(const uint8_t* plane, int stride, int bits, bool hasAlpha, TPxBitmap& image, TPxBitmap* alpha) {
  const uint32_t top = (1u << bits) - 1;
  auto to16 = [top](uint32_t v) { return static_cast<uint16_t>((std::min(v, top) * 65535u + top / 2) / top); };
  auto to8 = [top](uint32_t v) { return static_cast<uint8_t>((std::min(v, top) * 255u + top / 2) / top); };
  const int w = image.Width(), step = hasAlpha ? 4 : 3;
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* s = plane + static_cast<ptrdiff_t>(y) * stride;
    uint8_t* d = image.GetRow(y);
    uint8_t* a = alpha ? alpha->GetRow(y) : nullptr;
    for (int x = 0; x < w; ++x, s += 2 * step) {
      uint16_t rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = to16(static_cast<uint32_t>(s[2 * c] | (s[2 * c + 1] << 8)));
      std::memcpy(d + 6 * x, rgb, 6);
      if (a) a[x] = to8(static_cast<uint32_t>(s[6] | (s[7] << 8)));
    }
  }
}

}  // namespace

TLoadStatus LoadHEIF(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info, std::string& error) {
  TContext ctx(heif_context_alloc());
  if (!ctx) {
    error = "Not enough memory to read the HEIF file.";
    return lsFailed;
  }
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), data, size, nullptr);
  if (err.code != heif_error_Ok) {
    error = Reason("The HEIF file cannot be read", err);
    return lsFailed;
  }
  heif_image_handle* rawHandle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
  THandle handle(rawHandle);
  if (err.code != heif_error_Ok) {
    error = Reason("The HEIF file has no picture", err);
    return lsFailed;
  }
  // Both the stored size and the upright one must be ones we can hold.
  if (!CheckDimensions(heif_image_handle_get_ispe_width(handle.get()), heif_image_handle_get_ispe_height(handle.get()), error) ||
      !CheckDimensions(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()), error))
    return lsFailed;
  // So must the sizes the coded streams announce, and none may be much
  // larger than the picture (alpha planes, tiles and thumbnails are not):
  // the decoders would build whatever the stream says. Neither side may be
  // much longer than the picture's longer side, and the area not much
  // larger than the picture's (tiles padded to 512 x 512 on a small
  // picture stay well inside: 4 x its area plus a megapixel).
  const int64_t width = heif_image_handle_get_width(handle.get()), height = heif_image_handle_get_height(handle.get());
  const int64_t ispeWidth = heif_image_handle_get_ispe_width(handle.get());
  const int64_t ispeHeight = heif_image_handle_get_ispe_height(handle.get());
  const int64_t side = std::max({width, height, ispeWidth, ispeHeight});
  const int64_t area = 4 * std::max(width * height, ispeWidth * ispeHeight) + (int64_t{1} << 20);
  std::string damage;
  const std::vector<TCodedSize> codedSizes = HeifCodedSizes(data, size, &damage);
  if (!damage.empty()) {
    error = "The HEIF file is damaged: " + damage + ".";
    return lsFailed;
  }
  for (const TCodedSize& coded : codedSizes) {
    if (!CheckDimensions(coded.width, coded.height, error)) return lsFailed;
    if (coded.width > side + 256 || coded.height > side + 256 || int64_t{coded.width} * coded.height > area) {
      error = "The HEIF file is damaged: its coded picture is " + std::to_string(coded.width) + " x " +
              std::to_string(coded.height) + " pixels where it declares " +
              std::to_string(heif_image_handle_get_width(handle.get())) + " x " +
              std::to_string(heif_image_handle_get_height(handle.get())) + ".";
      return lsFailed;
    }
  }

  const bool hasAlpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  if (!hasAlpha) {
    switch (DecodePlainAvif(data, size, static_cast<int>(width), static_cast<int>(height), image, error)) {
      case TAvifPlainResult::kDecoded:
        ReadMetadata(handle.get(), info.Metadata);
        info.AlreadyUpright = true;
        return lsOk;
      case TAvifPlainResult::kFailed: return lsFailed;
      case TAvifPlainResult::kOtherWay: break;
    }
  }
  const bool deep = heif_image_handle_get_luma_bits_per_pixel(handle.get()) > 8;
  const heif_chroma chroma = deep ? (hasAlpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (hasAlpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  std::unique_ptr<heif_decoding_options, void (*)(heif_decoding_options*)> options(heif_decoding_options_alloc(),
                                                                                     heif_decoding_options_free);
  if (!options) {
    error = "Not enough memory to read the HEIF file.";
    return lsFailed;
  }
  options->ignore_transformations = 0;
  options->convert_hdr_to_8bit = 0;
  heif_image* rawImage = nullptr;
  err = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, options.get());
  THeifImage decoded(rawImage);
  if (err.code != heif_error_Ok || !decoded) {
    error = Reason("The HEIF picture cannot be decoded", err);
    return lsFailed;
  }
  const int w = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int bits = heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved);
  // The coded stream carries its own size, which this libheif does not hold
  // against the declared one: a damaged file can decode to another picture.
  if (w != heif_image_handle_get_width(handle.get()) || h != heif_image_handle_get_height(handle.get())) {
    error = "The HEIF picture decodes to " + std::to_string(w) + " x " + std::to_string(h) +
            " pixels where the file declares " + std::to_string(heif_image_handle_get_width(handle.get())) + " x " +
            std::to_string(heif_image_handle_get_height(handle.get())) + ": the file is damaged.";
    return lsFailed;
  }
  if (!plane || stride <= 0 || (deep && (bits <= 8 || bits > 16))) {
    error = "The HEIF picture decodes to a layout this program does not read.";
    return lsFailed;
  }
  TPxBitmap* alpha = nullptr;
  if (!AllocateImage(image, w, h, deep ? px48RGB : px24RGB, hasAlpha, alpha, error)) return lsFailed;
  if (deep) CopyRowsDeep(plane, stride, bits, hasAlpha, image, alpha);
  else CopyRows8(plane, stride, hasAlpha, image, alpha);

  ReadMetadata(handle.get(), info.Metadata);
  info.AlreadyUpright = true;
  return lsOk;
}

namespace {

struct TFileWriter {
  FILE* out;
  std::string error;
};

heif_error WriteToFile(heif_context*, const void* data, size_t size, void* userdata) {
  auto* w = static_cast<TFileWriter*>(userdata);
  if (!WriteAll(w->out, data, size, w->error)) return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, "Write error"};
  return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// The buffer as an interleaved RGB(A) heif image of 8 or 12 bits.
THeifImage ToHeifImage(const TPxBitmap& source, bool deep, std::string& error) {
  const int w = source.Width(), h = source.Height();
  const TPxBitmap* alpha = source.AlphaChannelIfAny();
  const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw = nullptr;
  heif_error err = heif_image_create(w, h, heif_colorspace_RGB, chroma, &raw);
  THeifImage img(raw);
  if (err.code == heif_error_Ok) err = heif_image_add_plane(img.get(), heif_channel_interleaved, w, h, deep ? 12 : 8);
  int stride = 0;
  uint8_t* plane = err.code == heif_error_Ok ? heif_image_get_plane(img.get(), heif_channel_interleaved, &stride) : nullptr;
  if (!plane) {
    error = Reason("Cannot prepare the AVIF picture", err);
    return nullptr;
  }
  const int channels = alpha ? 4 : 3;
  std::vector<TRGB> row24(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    uint8_t* d = plane + static_cast<ptrdiff_t>(y) * stride;
    const uint8_t* a = alpha ? alpha->GetRow(y) : nullptr;
    if (deep) {
      // 16-bit samples rounded to 12 bits.
      const uint8_t* s = source.GetRow(y);
      for (int x = 0; x < w; ++x, d += 2 * channels) {
        uint16_t v[4];
        std::memcpy(v, s + 6 * x, 6);
        v[3] = a ? static_cast<uint16_t>(a[x] * 257) : 65535;
        for (int c = 0; c < channels; ++c) {
          const uint32_t t = (v[c] * 4095u + 32767u) / 65535u;
          d[2 * c] = static_cast<uint8_t>(t & 0xFF);
          d[2 * c + 1] = static_cast<uint8_t>(t >> 8);
        }
      }
    } else {
      ReadRow24(source, y, row24.data());
      for (int x = 0; x < w; ++x, d += channels) {
        d[0] = row24[x].r;
        d[1] = row24[x].g;
        d[2] = row24[x].b;
        if (a) d[3] = a[x];
      }
    }
  }
  return img;
}

}  // namespace

bool SaveAVIF(const TPxBitmap& image, const TImageIOParams& params, FILE* out, std::string& error) {
  if (!CheckSaveSize(ioAVIF, image.Width(), image.Height(), error)) return false;
  TContext ctx(heif_context_alloc());
  if (!ctx) {
    error = "Not enough memory to write the AVIF file.";
    return false;
  }
  heif_encoder* rawEncoder = nullptr;
  heif_error err = heif_context_get_encoder_for_format(ctx.get(), heif_compression_AV1, &rawEncoder);
  TEncoder encoder(rawEncoder);
  if (err.code != heif_error_Ok) {
    error = Reason("No AVIF encoder is available", err);
    return false;
  }
  heif_encoder_set_lossy_quality(encoder.get(), std::clamp(params.AVIF_Quality, 1, 100));
  heif_encoder_set_parameter_integer(encoder.get(), "speed", std::clamp(params.AVIF_Speed, 0, 9));
  heif_encoder_set_parameter_string(encoder.get(), "chroma", params.AVIF_Chroma444 ? "444" : "420");

  // 12 bits rather than 10: this libheif asks the AV1 encoder for a profile
  // that holds 10 bits only as 4:2:2, and the encoder aborts on the rest.
  const bool deep = params.AVIF_HighBitDepth && image.PixelFormat() == px48RGB;
  THeifImage img = ToHeifImage(image, deep, error);
  if (!img) return false;
  if (!params.Metadata.Icc.empty())
    heif_image_set_raw_color_profile(img.get(), "prof", params.Metadata.Icc.data(), params.Metadata.Icc.size());

  std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> options(heif_encoding_options_alloc(),
                                                                                     heif_encoding_options_free);
  if (!options) {
    error = "Not enough memory to write the AVIF file.";
    return false;
  }
  // The colour conversion is described even when an ICC profile is given,
  // so that readers reverse the same matrix.
  options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  heif_image_handle* rawHandle = nullptr;
  err = heif_context_encode_image(ctx.get(), img.get(), encoder.get(), options.get(), &rawHandle);
  THandle handle(rawHandle);
  if (err.code != heif_error_Ok) {
    error = Reason("The AVIF picture cannot be encoded", err);
    return false;
  }
  const TImageMetadata& meta = params.Metadata;
  if (!meta.Exif.empty()) err = heif_context_add_exif_metadata(ctx.get(), handle.get(), meta.Exif.data(), static_cast<int>(meta.Exif.size()));
  if (err.code == heif_error_Ok && !meta.Xmp.empty())
    err = heif_context_add_XMP_metadata(ctx.get(), handle.get(), meta.Xmp.data(), static_cast<int>(meta.Xmp.size()));
  if (err.code != heif_error_Ok) {
    error = Reason("The metadata cannot be stored in the AVIF file", err);
    return false;
  }
  TFileWriter writer{out, {}};
  heif_writer callbacks{1, WriteToFile};
  err = heif_context_write(ctx.get(), &callbacks, &writer);
  if (err.code != heif_error_Ok) {
    error = writer.error.empty() ? Reason("The AVIF file cannot be written", err) : writer.error;
    return false;
  }
  return true;
}

}  // namespace velmora
