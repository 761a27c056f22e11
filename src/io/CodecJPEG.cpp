// JPEG through the IJG libjpeg API: baseline, progressive and arithmetic
// files in grey, YCbCr/RGB and CMYK/YCCK (Adobe's inverted CMYK included);
// resolution from JFIF, else EXIF, else the Photoshop resolution resource.
// Metadata: EXIF and XMP from APP1, the ICC profile from APP2, IPTC from
// the Photoshop resources of APP13. Writes baseline YCbCr with
// JPEG_Quality, a JFIF resolution and the metadata blocks.
//
// libjpeg reports fatal errors by longjmp. The functions that call setjmp
// below hold only plain C data in their frames, so nothing with a
// destructor is ever jumped over.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "imaging/Parallel.h"
#include "io/Codec.h"
#include "io/Metadata.h"

namespace velmora {

namespace {

struct TJpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;  // the data ended before the picture did
  bool damaged;    // libjpeg warned about the data: it patched over a fault
};

// Progressive files may hold any number of scans, each of which costs a
// pass over the whole picture; real encoders write a dozen or so.
constexpr int kMaxJpegScans = 1000;

void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  cinfo->err->format_message(cinfo, err->message);
  longjmp(err->jump, 1);
}

void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  cinfo->err->num_warnings++;
  // Unknown transforms, versions or profiles say nothing about the pixels.
  if (code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC) return;
  // Every other warning means libjpeg filled in or skipped data it could
  // not decode (grey blocks, shifted rows): the picture is damaged.
  if (code == JWRN_JPEG_EOF) err->truncated = true;
  if (!err->damaged && !err->truncated) cinfo->err->format_message(cinfo, err->message);
  err->damaged = true;
}

// libjpeg's error manager with our handlers, the error state cleared.
jpeg_error_mgr* ErrorManager(TJpegError& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = OnJpegError;
  err.pub.emit_message = OnJpegMessage;
  err.truncated = false;
  err.damaged = false;
  err.message[0] = 0;
  return &err.pub;
}

// Called between the input passes of a multi-scan file: stops files whose
// scans would take unbounded time.
void OnJpegProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->inputctl && d->input_scan_number > kMaxJpegScans) {
    auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message,
                  "The JPEG file has more than %d scans.", kMaxJpegScans);
    longjmp(err->jump, 1);
  }
}

// --- resolution ---------------------------------------------------------------

double Rational(TByteReader& r, bool le, bool isSigned) {
  const uint32_t num = le ? r.U32LE() : r.U32BE();
  const uint32_t den = le ? r.U32LE() : r.U32BE();
  if (!den) return 0;
  return isSigned ? static_cast<double>(static_cast<int32_t>(num)) / static_cast<int32_t>(den)
                  : static_cast<double>(num) / den;
}

// XResolution, YResolution and ResolutionUnit of IFD0 of an EXIF block.
bool ExifResolution(const uint8_t* p, size_t n, double& dx, double& dy) {
  if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return false;
  TByteReader r(p + 6, n - 6);
  const bool le = p[6] == 'I';
  auto u16 = [&] { return le ? r.U16LE() : r.U16BE(); };
  auto u32 = [&] { return le ? r.U32LE() : r.U32BE(); };
  r.Seek(4);
  r.Seek(u32());
  const int count = u16();
  double xr = 0, yr = 0;
  int unit = 2;
  for (int i = 0; i < count && !r.Overrun(); ++i) {
    const size_t entry = r.Pos();
    const uint16_t tag = u16(), type = u16();
    u32();
    // Writers use SHORT, LONG, their signed forms, or (S)RATIONAL.
    double value = -1;
    if (type == 3 || type == 8) {
      value = type == 3 ? u16() : static_cast<int16_t>(u16());
    } else if (type == 4 || type == 9) {
      value = type == 4 ? u32() : static_cast<int32_t>(u32());
    } else if (type == 5 || type == 10) {
      TByteReader v(p + 6, n - 6);
      v.Seek(u32());
      value = Rational(v, le, type == 10);
      if (v.Overrun()) value = -1;
    }
    if (tag == 0x011A) xr = value;
    else if (tag == 0x011B) yr = value;
    else if (tag == 0x0128) unit = value == 2 || value == 3 ? static_cast<int>(value) : 0;
    r.Seek(entry + 12);
  }
  if (unit != 2 && unit != 3) return false;
  if (!(xr > 0) || !std::isfinite(xr)) return false;
  if (!(yr > 0) || !std::isfinite(yr)) yr = xr;
  const double f = unit == 3 ? 2.54 : 1.0;
  dx = xr * f;
  dy = yr * f;
  return true;
}

// Photoshop image resource 0x03ED (ResolutionInfo): 16.16 fixed pixels per
// inch whatever unit it is displayed in.
bool PhotoshopResolution(const uint8_t* p, size_t n, double& dx, double& dy) {
  static const char kSig[] = "Photoshop 3.0";
  if (n < sizeof kSig || std::memcmp(p, kSig, sizeof kSig) != 0) return false;
  TByteReader r(p, n);
  r.Seek(sizeof kSig);
  while (r.Remaining() >= 12) {
    if (std::memcmp(r.Ptr(), "8BIM", 4) != 0) return false;
    r.Skip(4);
    const uint16_t id = r.U16BE();
    const uint8_t nameLen = r.U8();
    r.Skip(nameLen + ((nameLen + 1) & 1));
    const uint32_t len = r.U32BE();
    if (r.Overrun() || len > r.Remaining()) return false;
    if (id == 0x03ED && len >= 16) {
      TByteReader v(r.Ptr(), len);
      const double x = v.U32BE() / 65536.0;
      v.Skip(4);
      const double y = v.U32BE() / 65536.0;
      if (!(x > 0)) return false;
      dx = x;
      dy = y > 0 ? y : x;
      return true;
    }
    r.Skip(len + (len & 1));
  }
  return false;
}

void ReadResolution(const jpeg_decompress_struct& cinfo, TCodecInfo& info) {
  if (cinfo.saw_JFIF_marker && (cinfo.density_unit == 1 || cinfo.density_unit == 2) &&
      cinfo.X_density > 0) {
    const double f = cinfo.density_unit == 2 ? 2.54 : 1.0;
    info.DpiX = cinfo.X_density * f;
    info.DpiY = (cinfo.Y_density > 0 ? cinfo.Y_density : cinfo.X_density) * f;
    return;
  }
  double dx, dy;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && ExifResolution(m->data, m->data_length, dx, dy)) {
      info.DpiX = dx;
      info.DpiY = dy;
      return;
    }
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 13 && PhotoshopResolution(m->data, m->data_length, dx, dy)) {
      info.DpiX = dx;
      info.DpiY = dy;
      return;
    }
  }
}

// --- decoding -------------------------------------------------------------------

enum TJpegStage { jsFailed, jsHeader, jsPartial, jsDone };

// Plain data shared with the setjmp functions.
struct TJpegDecode {
  jpeg_decompress_struct cinfo;
  TJpegError err;
  const uint8_t* data;
  size_t size;
  TPxBitmap* image;
  uint8_t* cmykLine;
  JOCTET* icc;  // malloc'ed by libjpeg
  unsigned int iccLength;
  int rowsDone;
  bool created;
  jpeg_progress_mgr progress;
};

// Lets go of libjpeg's state and the colour profile it read; the decode can
// begin again with DecodeHeader.
void EndDecode(TJpegDecode* d) {
  if (d->created) jpeg_destroy_decompress(&d->cinfo);
  d->created = false;
  free(d->icc);
  d->icc = nullptr;
  d->rowsDone = 0;
}

TJpegStage DecodeHeader(TJpegDecode* d) {
  d->cinfo.err = ErrorManager(d->err);
  if (setjmp(d->err.jump)) return jsFailed;
  jpeg_create_decompress(&d->cinfo);
  d->created = true;
  d->progress.progress_monitor = OnJpegProgress;
  d->cinfo.progress = &d->progress;
  jpeg_mem_src(&d->cinfo, d->data, static_cast<unsigned long>(d->size));
  jpeg_save_markers(&d->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d->cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_save_markers(&d->cinfo, JPEG_APP0 + 13, 0xFFFF);
  jpeg_read_header(&d->cinfo, TRUE);
  // A broken profile only warns; the picture loads without it.
  if (!jpeg_read_icc_profile(&d->cinfo, &d->icc, &d->iccLength)) {
    d->icc = nullptr;
    d->iccLength = 0;
  }
  const J_COLOR_SPACE cs = d->cinfo.jpeg_color_space;
  d->cinfo.out_color_space = (cs == JCS_CMYK || cs == JCS_YCCK) ? JCS_CMYK : JCS_EXT_BGR;
  return jsHeader;
}

// Decodes into d->image, already allocated at the output size: every row,
// or the first `stopAt` when given.
TJpegStage DecodeRows(TJpegDecode* d, long maxMemory, int stopAt = -1) {
  if (setjmp(d->err.jump)) return d->rowsDone > 0 ? jsPartial : jsFailed;
  d->cinfo.mem->max_memory_to_use = maxMemory;
  jpeg_start_decompress(&d->cinfo);
  const JDIMENSION stop = stopAt < 0 ? d->cinfo.output_height : static_cast<JDIMENSION>(stopAt);
  const bool cmyk = d->cinfo.out_color_space == JCS_CMYK;
  const bool inverted = d->cinfo.saw_Adobe_marker;
  const int w = static_cast<int>(d->cinfo.output_width);
  // A progressive file is read whole by jpeg_start_decompress: its rows
  // then all hold what the scans gave, even when the data ended early.
  const bool readWhole = d->err.truncated;
  while (d->cinfo.output_scanline < stop) {
    const int y = static_cast<int>(d->cinfo.output_scanline);
    JSAMPROW row = cmyk ? d->cmykLine : d->image->GetRow(y);
    if (jpeg_read_scanlines(&d->cinfo, &row, 1) != 1) break;
    if (cmyk) {
      TRGB* dst = reinterpret_cast<TRGB*>(d->image->GetRow(y));
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = d->cmykLine + 4 * x;
        // Adobe writes inverted CMYK: the stored values are 255 - ink.
        int c = p[0], m = p[1], ye = p[2], k = p[3];
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          ye = 255 - ye;
          k = 255 - k;
        }
        dst[x] = TRGB{static_cast<uint8_t>((ye * k + 127) / 255), static_cast<uint8_t>((m * k + 127) / 255),
                      static_cast<uint8_t>((c * k + 127) / 255)};
      }
    }
    d->rowsDone = y + 1;
    // Past the end of the data libjpeg only pads with grey: stop there.
    if (d->err.truncated && !readWhole) break;
  }
  // Reading on to the end-of-image marker finds what the rows did not show:
  // bytes left over after the last scan (damage that still decoded) or no
  // end at all.
  if (d->rowsDone == static_cast<int>(d->cinfo.output_height) && !d->err.damaged)
    jpeg_finish_decompress(&d->cinfo);
  return d->err.damaged ? jsPartial : jsDone;
}

// The lower rows of a sequential file, from `from` on, decoded beside the
// upper ones by a second decoder: it reads past the rows above (entropy
// decoding only, the cheaper part) while the first decoder makes them.
// False on any error or warning: the caller then reads the file in one
// pass, as a damaged file is read.
struct TJpegLowerPart {
  jpeg_decompress_struct cinfo;
  TJpegError err;
  bool created;
};

bool DecodeLowerPart(TJpegLowerPart* p, const uint8_t* data, size_t size, long maxMemory, TPxBitmap* image,
                     int from) {
  p->cinfo.err = ErrorManager(p->err);
  if (setjmp(p->err.jump)) return false;
  jpeg_create_decompress(&p->cinfo);
  p->created = true;
  jpeg_mem_src(&p->cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&p->cinfo, TRUE);
  p->cinfo.out_color_space = JCS_EXT_BGR;
  p->cinfo.mem->max_memory_to_use = maxMemory;
  jpeg_start_decompress(&p->cinfo);
  if (jpeg_skip_scanlines(&p->cinfo, static_cast<JDIMENSION>(from)) != static_cast<JDIMENSION>(from)) return false;
  while (p->cinfo.output_scanline < p->cinfo.output_height && !p->err.damaged) {
    JSAMPROW row = image->GetRow(static_cast<int>(p->cinfo.output_scanline));
    if (jpeg_read_scanlines(&p->cinfo, &row, 1) != 1) return false;
  }
  if (!p->err.damaged) jpeg_finish_decompress(&p->cinfo);
  return !p->err.damaged;
}

constexpr int64_t kJpegSplitPixels = int64_t{4} << 20;
std::atomic<int64_t> gJpegSplitPixels{kJpegSplitPixels};

// --- metadata -------------------------------------------------------------------

constexpr char kExifId[] = "Exif\0";  // with the terminating zero: 6 bytes
constexpr size_t kExifIdLen = 6;
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // followed by a zero
constexpr size_t kXmpIdLen = sizeof kXmpId;
constexpr char kPhotoshopId[] = "Photoshop 3.0";
constexpr size_t kPhotoshopIdLen = sizeof kPhotoshopId;
// The largest payload of one marker segment.
constexpr size_t kMaxSegment = 65533;

bool Starts(const jpeg_saved_marker_ptr m, const char* id, size_t n) {
  return m->data_length >= n && std::memcmp(m->data, id, n) == 0;
}

// The first EXIF and XMP blocks; all Photoshop resource segments, which
// continue one another.
void ReadMetadata(const jpeg_decompress_struct& cinfo, TImageMetadata& md) {
  std::vector<uint8_t> resources;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && md.Exif.empty() && Starts(m, kExifId, kExifIdLen)) {
      md.Exif.assign(m->data + kExifIdLen, m->data + m->data_length);
    } else if (m->marker == JPEG_APP0 + 1 && md.Xmp.empty() && Starts(m, kXmpId, kXmpIdLen)) {
      md.Xmp.assign(reinterpret_cast<const char*>(m->data) + kXmpIdLen, m->data_length - kXmpIdLen);
    } else if (m->marker == JPEG_APP0 + 13 && Starts(m, kPhotoshopId, kPhotoshopIdLen)) {
      resources.insert(resources.end(), m->data + kPhotoshopIdLen, m->data + m->data_length);
    }
  }
  if (!resources.empty()) md.Iptc = IptcFromImageResources(resources.data(), resources.size());
}

}  // namespace

void SetJpegSplitPixels(int64_t pixels) { gJpegSplitPixels = pixels > 0 ? pixels : kJpegSplitPixels; }

TLoadStatus LoadJPEG(const uint8_t* data, size_t size, TPxBitmap& image, TCodecInfo& info,
                     std::string& error) {
  TJpegDecode d;
  std::memset(&d, 0, sizeof d);
  d.data = data;
  d.size = size;
  d.image = &image;
  struct TDestroy {
    TJpegDecode* d;
    ~TDestroy() { EndDecode(d); }
  } destroy{&d};

  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8 || DecodeHeader(&d) != jsHeader) {
    error = d.err.message[0] ? d.err.message : "Not a JPEG file.";
    return lsFailed;
  }
  ReadResolution(d.cinfo, info);
  ReadMetadata(d.cinfo, info.Metadata);
  if (d.icc) info.Metadata.Icc.assign(d.icc, d.icc + d.iccLength);
  const int64_t w = d.cinfo.image_width, h = d.cinfo.image_height;
  if (!AllocateImage(image, w, h, px24RGB, error)) return lsFailed;
  std::vector<uint8_t> cmykLine(static_cast<size_t>(w) * 4);
  d.cmykLine = cmykLine.data();
  // The progressive decoder keeps every coefficient; bound it like the pixels.
  const long maxMemory = static_cast<long>(std::min<int64_t>(MaxImagePixels() * 8, int64_t{1} << 32));
  // A large sequential colour file is decoded in two parts at once, the
  // upper three fifths here (the lower decoder must first read past them).
  // The bits are those of one decoder.
  if (w * h >= gJpegSplitPixels.load() && h >= 2 && MaxWorkerThreads() >= 2 && !jpeg_has_multiple_scans(&d.cinfo) &&
      d.cinfo.out_color_space == JCS_EXT_BGR && !d.err.damaged) {
    const int split = static_cast<int>(h * 3 / 5);
    TJpegLowerPart lower;
    std::memset(&lower, 0, sizeof lower);
    bool lowerDone = false;
    std::thread second([&] { lowerDone = DecodeLowerPart(&lower, data, size, maxMemory, &image, split); });
    const TJpegStage upper = DecodeRows(&d, maxMemory, split);
    second.join();
    if (lower.created) jpeg_destroy_decompress(&lower.cinfo);
    if (upper == jsDone && d.rowsDone == split && lowerDone) return lsOk;
    // Something is amiss: read the file again in one pass.
    EndDecode(&d);
    if (DecodeHeader(&d) != jsHeader) {
      image.FreeImage();
      error = d.err.message[0] ? d.err.message : "Not a JPEG file.";
      return lsFailed;
    }
  }
  const TJpegStage st = DecodeRows(&d, maxMemory);
  if (st == jsDone && d.rowsDone == h) return lsOk;
  if (st == jsFailed) {
    image.FreeImage();
    error = d.err.message[0] ? d.err.message : "The JPEG data cannot be decoded.";
    return lsFailed;
  }
  // libjpeg pads a truncated scan with grey; rows it never delivered are filled.
  FillRemainingRows(image, d.rowsDone);
  error = d.err.truncated ? "The JPEG data ends early." : d.err.message[0] ? d.err.message
                                                                           : "The JPEG data is damaged.";
  return lsPartial;
}

namespace {

// --- encoding -------------------------------------------------------------------

struct TJpegEncode {
  jpeg_compress_struct cinfo;
  TJpegError err;
  FILE* out;
  const TPxBitmap* image;
  uint8_t* line;  // w x 3 bytes, for buffers not in px24RGB
  int quality;
  int dpiX, dpiY;
  // Marker segments written after the JFIF header (null when absent).
  const uint8_t* app1Exif;
  unsigned int app1ExifLength;
  const uint8_t* app1Xmp;
  unsigned int app1XmpLength;
  const uint8_t* app13;
  unsigned int app13Length;
  const uint8_t* icc;
  unsigned int iccLength;
  bool created;
  // Set while the picture is still being drawn (TImageIOParams::WaitForRows).
  const std::function<int(int)>* waitForRows;
  bool unfinished;  // the picture never came
};

bool Encode(TJpegEncode* e) {
  e->cinfo.err = ErrorManager(e->err);
  if (setjmp(e->err.jump)) return false;
  jpeg_create_compress(&e->cinfo);
  e->created = true;
  jpeg_stdio_dest(&e->cinfo, e->out);
  e->cinfo.image_width = static_cast<JDIMENSION>(e->image->Width());
  e->cinfo.image_height = static_cast<JDIMENSION>(e->image->Height());
  e->cinfo.input_components = 3;
  e->cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&e->cinfo);
  jpeg_set_quality(&e->cinfo, e->quality, TRUE);
  e->cinfo.write_JFIF_header = TRUE;
  e->cinfo.density_unit = 1;
  e->cinfo.X_density = static_cast<UINT16>(e->dpiX);
  e->cinfo.Y_density = static_cast<UINT16>(e->dpiY);
  jpeg_start_compress(&e->cinfo, TRUE);
  if (e->app1Exif) jpeg_write_marker(&e->cinfo, JPEG_APP0 + 1, e->app1Exif, e->app1ExifLength);
  if (e->icc) jpeg_write_icc_profile(&e->cinfo, e->icc, e->iccLength);
  if (e->app1Xmp) jpeg_write_marker(&e->cinfo, JPEG_APP0 + 1, e->app1Xmp, e->app1XmpLength);
  if (e->app13) jpeg_write_marker(&e->cinfo, JPEG_APP0 + 13, e->app13, e->app13Length);
  const bool direct = e->image->PixelFormat() == px24RGB;
  int ready = e->waitForRows ? 0 : e->image->Height();
  while (e->cinfo.next_scanline < e->cinfo.image_height) {
    const int y = static_cast<int>(e->cinfo.next_scanline);
    if (y >= ready && (ready = (*e->waitForRows)(y + 1)) <= y) {
      e->unfinished = true;
      return false;
    }
    JSAMPROW row = e->line;
    if (direct) row = const_cast<JSAMPROW>(e->image->ReadRow(y));  // only read by the encoder
    else ReadRow24(*e->image, y, reinterpret_cast<TRGB*>(e->line));
    jpeg_write_scanlines(&e->cinfo, &row, 1);
  }
  jpeg_finish_compress(&e->cinfo);
  return true;
}

// One marker segment: `id` then `body`; empty when it would not fit.
std::vector<uint8_t> Segment(const char* id, size_t idLen, const uint8_t* body, size_t n) {
  if (n == 0 || idLen + n > kMaxSegment) return {};
  std::vector<uint8_t> seg(id, id + idLen);
  seg.insert(seg.end(), body, body + n);
  return seg;
}

}  // namespace

bool SaveJPEG(const TPxBitmap& image, const TImageIOParams& params, FILE* out,
              std::string& error) {
  if (!CheckSaveSize(ioJPEG, image.Width(), image.Height(), error)) return false;
  std::vector<uint8_t> line(static_cast<size_t>(image.Width()) * 3);
  TJpegEncode e;
  std::memset(&e, 0, sizeof e);
  e.out = out;
  e.image = &image;
  e.line = line.data();
  e.quality = std::clamp(params.JPEG_Quality, 1, 100);
  e.dpiX = std::clamp(params.DpiX, 1, 65535);
  e.dpiY = std::clamp(params.DpiY, 1, 65535);

  const TImageMetadata& md = params.Metadata;
  const std::vector<uint8_t> exif = Segment(kExifId, kExifIdLen, md.Exif.data(), md.Exif.size());
  const std::vector<uint8_t> xmp =
      Segment(kXmpId, kXmpIdLen, reinterpret_cast<const uint8_t*>(md.Xmp.data()), md.Xmp.size());
  const std::vector<uint8_t> resources = md.Iptc.empty() ? std::vector<uint8_t>() : ImageResourcesFromIptc(md.Iptc);
  const std::vector<uint8_t> app13 = Segment(kPhotoshopId, kPhotoshopIdLen, resources.data(), resources.size());
  auto use = [](const std::vector<uint8_t>& v, const uint8_t*& p, unsigned int& n) {
    p = v.empty() ? nullptr : v.data();
    n = static_cast<unsigned int>(v.size());
  };
  use(exif, e.app1Exif, e.app1ExifLength);
  use(xmp, e.app1Xmp, e.app1XmpLength);
  use(app13, e.app13, e.app13Length);
  // A profile fills as many APP2 segments as it needs (at most 255).
  if (!md.Icc.empty() && md.Icc.size() <= size_t{255} * 65519 && image.PixelFormat() != px1g) use(md.Icc, e.icc, e.iccLength);
  std::string leftOut;
  if (!md.Exif.empty() && exif.empty()) leftOut += "The EXIF block is too large for a JPEG file and is left out. ";
  if (!md.Xmp.empty() && xmp.empty()) leftOut += "The XMP packet is too large for a JPEG file and is left out. ";
  if (!md.Iptc.empty() && app13.empty()) leftOut += "The IPTC block is too large for a JPEG file and is left out. ";

  if (params.WaitForRows) e.waitForRows = &params.WaitForRows;
  const bool ok = Encode(&e);
  if (e.created) jpeg_destroy_compress(&e.cinfo);
  if (!ok) error = e.unfinished ? "The picture to write was not finished." : e.err.message;
  else if (ferror(out)) error = "Write error.";
  else if (!leftOut.empty()) {
    leftOut.pop_back();
    error = leftOut;
  }
  return ok && !ferror(out);
}

}  // namespace velmora
