/*
 * Checks, trims and rewrites the EXIF, XMP and IPTC blocks and the ICC profile held in
 * TImageMetadata, using Exiv2 for the first three and lcms2 for the profile. Every entry point
 * that reaches Exiv2 first takes the single mutex from Exiv2Lock and then calls InitExiv2, so
 * setup happens once and Exiv2 calls never overlap. The work on each block runs inside Guarded,
 * which turns any exception into one sentence in `warnings`; the caller then drops only that
 * block. CheckMetadata validates a loaded picture's blocks and returns its orientation, and
 * FitMetadata adapts copies of them to a saved picture. The TIFF pair reads metadata out of a
 * whole file and merges it back into one already written, while the image-resource helpers unwrap
 * and wrap IPTC.
 */
#include "io/Metadata.h"

#include <lcms2.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

// Exiv2 0.27 hands out its images through std::auto_ptr.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace velmora {

namespace {

// A function-local static is built on first call, and C++11 makes that thread-safe, so every entry
// point locks the same mutex whatever the order of static initialisation.
std::mutex& Exiv2Lock() {
  static std::mutex m;
  return m;
}

// Called with the lock held.
void InitExiv2() {
  // The initialiser lambda runs only on the first call. It mutes Exiv2's own log output, so
  // problems reach the caller only through Guarded's warnings, and it sets up the XMP parser
  // before any decode or encode.
  static const bool done = [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::XmpParser::initialize();
    return true;
  }();
  (void)done;
}

// Problems are kept one per line: a newline goes in only between entries, so the first warning
// starts the string with no blank line.
void Warn(std::string& warnings, const std::string& what) {
  if (!warnings.empty()) warnings += '\n';
  warnings += what;
}

// Runs `f`; any exception it throws is turned into a warning about `what`.
template <class F>
bool Guarded(const char* what, std::string& warnings, F&& f) {
  std::string reason;
  // Exiv2's errors are caught first, then allocation failure, then any other standard exception,
  // and `...` catches the rest, so nothing escapes to the caller.
  try {
    f();
    return true;
  } catch (const Exiv2::AnyError& e) {
    reason = e.what();
  } catch (const std::bad_alloc&) {
    reason = "not enough memory";
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  // For example, with `what` "XMP packet" and reason "malformed XML" this appends: The XMP packet
  // cannot be read and is left out (malformed XML).
  Warn(warnings, std::string("The ") + what + " cannot be read and is left out (" + reason + ").");
  return false;
}

// The decoders here are given a uint32_t length. A larger block throws, which Guarded reports,
// instead of being cut to its low 32 bits.
uint32_t Size32(size_t n) {
  if (n > UINT32_MAX) throw std::length_error("block too large");
  return static_cast<uint32_t>(n);
}

// Decodes EXIF; throws when the block holds no readable directory.
Exiv2::ByteOrder DecodeExif(const std::vector<uint8_t>& block, Exiv2::ExifData& exif) {
  // The byte order found is returned so the block can be encoded back in the endianness it came
  // in.
  const Exiv2::ByteOrder order = Exiv2::ExifParser::decode(exif, block.data(), Size32(block.size()));
  if (order == Exiv2::invalidByteOrder) throw std::runtime_error("no TIFF header");
  // A header from which no entries decode is refused as well, so an empty ExifData never passes as
  // a valid block.
  if (exif.empty()) throw std::runtime_error("no readable directory");
  return order;
}

// XMP never needs a document type; refusing one keeps entity expansion out
// of the XML parser.
void DecodeXmp(const std::string& packet, Exiv2::XmpData& xmp) {
  if (packet.find("<!DOCTYPE") != std::string::npos || packet.find("<!ENTITY") != std::string::npos)
    throw std::runtime_error("document type declarations are not allowed");
  // A non-zero result means the packet did not parse. It becomes an exception so that Guarded
  // drops the packet.
  if (Exiv2::XmpParser::decode(xmp, packet) != 0) throw std::runtime_error("malformed XML");
}

// Removes the first datum with that key; a missing key is no error.
void EraseKey(Exiv2::ExifData& exif, const char* key) {
  auto pos = exif.findKey(Exiv2::ExifKey(key));
  if (pos != exif.end()) exif.erase(pos);
}

template <class Pred>
void EraseIf(Exiv2::ExifData& exif, Pred&& pred) {
  // erase returns the iterator after the removed datum, so std::next is used only when nothing was
  // removed; stepping on after an erase would skip an entry.
  for (auto it = exif.begin(); it != exif.end();) it = pred(*it) ? exif.erase(it) : std::next(it);
}

bool IsGps(const Exiv2::Exifdatum& d) { return d.groupName() == "GPSInfo"; }

// Directories of other pages and of thumbnails: what they say is about
// other pictures.
bool IsOtherPicture(const Exiv2::Exifdatum& d) {
  const std::string g = d.groupName();
  // rfind with position 0 is a prefix test, so "SubImage1", "SubImage2" and so on all match.
  return g == "Thumbnail" || g == "Image2" || g == "Image3" || g.rfind("SubImage", 0) == 0 ||
         g.rfind("SubThumb", 0) == 0;
}

// First-page tags that say how a TIFF file stores its pixels, the ones its
// codec reads and writes itself (orientation, resolution), and those
// holding the blocks kept apart (XMP, IPTC, Photoshop resources, ICC).
bool IsStorageTag(const Exiv2::Exifdatum& d) {
  if (d.groupName() != "Image") return false;
  static const uint16_t kTags[] = {
      0x00FE, 0x00FF, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108, 0x0109, 0x010A,
      0x0111, 0x0112, 0x011A, 0x011B, 0x0128, 0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011C, 0x0122, 0x0123, 0x0124, 0x0125,
      0x0129, 0x013D, 0x0140, 0x0142, 0x0143, 0x0144, 0x0145, 0x014A, 0x0152, 0x0153, 0x0154,
      0x0155, 0x015B, 0x0200, 0x0201, 0x0202, 0x0203, 0x0205, 0x0206, 0x0207, 0x0208, 0x0209,
      0x0211, 0x0212, 0x0213, 0x0214, 0x02BC, 0x83BB, 0x8649, 0x8773,
  };
  // A linear search over the list, so the order of its entries does not matter.
  return std::find(std::begin(kTags), std::end(kTags), d.tag()) != std::end(kTags);
}

std::vector<uint8_t> EncodeExif(const Exiv2::ExifData& exif, Exiv2::ByteOrder order) {
  // An empty ExifData gives an empty vector rather than an encoded header with no entries, so
  // callers can read emptiness as "no EXIF".
  if (exif.empty()) return {};
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, order, exif);
  return std::vector<uint8_t>(blob.begin(), blob.end());
}

// The block is assigned only at the end, so a throw from any step leaves it as it was for the
// caller to drop. The encode keeps the byte order the block came in.
void FitExif(std::vector<uint8_t>& block, const TMetadataFit& fit) {
  Exiv2::ExifData exif;
  const Exiv2::ByteOrder order = DecodeExif(block, exif);
  // A stale thumbnail is worse than none.
  Exiv2::ExifThumb(exif).erase();
  EraseIf(exif, IsOtherPicture);
  // Only an existing Orientation tag is set to 1; a block without one does not gain it.
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
  // The Exif pixel dimensions are always written and are added if absent. The first-page
  // ImageWidth/ImageLength pair is written only when ImageWidth is already there.
  exif["Exif.Photo.PixelXDimension"] = static_cast<uint32_t>(fit.Width);
  exif["Exif.Photo.PixelYDimension"] = static_cast<uint32_t>(fit.Height);
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.ImageWidth")) != exif.end()) {
    exif["Exif.Image.ImageWidth"] = static_cast<uint32_t>(fit.Width);
    exif["Exif.Image.ImageLength"] = static_cast<uint32_t>(fit.Height);
  }
  // Resolution is written only when XResolution already exists and both DPI values are positive.
  // Unit 2 (inches in EXIF) goes with it to match the DPI values, so 300 becomes 300/1 per inch.
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.XResolution")) != exif.end() && fit.DpiX > 0 &&
      fit.DpiY > 0) {
    exif["Exif.Image.XResolution"] = Exiv2::URational(static_cast<uint32_t>(fit.DpiX), 1);
    exif["Exif.Image.YResolution"] = Exiv2::URational(static_cast<uint32_t>(fit.DpiY), 1);
    exif["Exif.Image.ResolutionUnit"] = static_cast<uint16_t>(2);
  }
  // Both the GPS directory's entries and the first directory's pointer to it are removed, so no
  // pointer is left to a directory that is gone.
  if (fit.StripLocation) {
    EraseIf(exif, IsGps);
    EraseKey(exif, "Exif.Image.GPSTag");
  }
  block = EncodeExif(exif, order);
}

// Sets an XMP property to `value` when the packet has it; true if it did.
bool UpdateXmp(Exiv2::XmpData& xmp, const char* key, const std::string& value) {
  auto pos = xmp.findKey(Exiv2::XmpKey(key));
  if (pos == xmp.end()) return false;
  // An equal value counts as no change, so a packet that already matches stays byte for byte as it
  // came.
  if (pos->toString() == value) return false;
  pos->setValue(value);
  return true;
}

void FitXmp(std::string& packet, const TMetadataFit& fit) {
  Exiv2::XmpData xmp;
  DecodeXmp(packet, xmp);
  // `changed` is accumulated with |= so that every update runs; || would stop at the first one
  // that returned true.
  bool changed = UpdateXmp(xmp, "Xmp.tiff.Orientation", "1");
  const std::string w = std::to_string(fit.Width), h = std::to_string(fit.Height);
  changed |= UpdateXmp(xmp, "Xmp.tiff.ImageWidth", w);
  changed |= UpdateXmp(xmp, "Xmp.tiff.ImageLength", h);
  changed |= UpdateXmp(xmp, "Xmp.exif.PixelXDimension", w);
  changed |= UpdateXmp(xmp, "Xmp.exif.PixelYDimension", h);
  // Extended XMP (JPEG's continuation segments) is not carried over: the
  // pointer to it would point nowhere.
  for (auto it = xmp.begin(); it != xmp.end();) {
    // The prefix test catches every property in the exif namespace whose name starts with GPS.
    const bool gps = fit.StripLocation && it->key().rfind("Xmp.exif.GPS", 0) == 0;
    if (gps || it->key() == "Xmp.xmpNote.HasExtendedXMP") {
      it = xmp.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // An unchanged packet is written as it came.
  if (!changed) return;
  // When every property was removed, the packet is cleared instead of being written as an empty
  // wrapper.
  if (xmp.empty()) {
    packet.clear();
    return;
  }
  std::string out;
  // `packet` is replaced only after a successful encode, so a failure leaves it for the caller to
  // drop.
  if (Exiv2::XmpParser::encode(out, xmp) != 0) throw std::runtime_error("cannot be written back");
  packet = out;
}

// A block that decodes to no datasets is refused just as one that fails to decode.
void CheckIptc(const std::vector<uint8_t>& block) {
  Exiv2::IptcData iptc;
  if (Exiv2::IptcParser::decode(iptc, block.data(), Size32(block.size())) != 0 || iptc.empty())
    throw std::runtime_error("no readable record");
}

}  // namespace

bool IccProfileUsable(const std::vector<uint8_t>& icc) {
  // 132 bytes is the 128-byte ICC header plus the 4-byte tag count, and lcms2 takes a 32-bit
  // length. The profile is opened in a context of its own only to see whether lcms2 accepts it,
  // then closed together with the context.
  if (icc.size() < 132 || icc.size() > UINT32_MAX) return false;
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  if (!ctx) return false;
  cmsHPROFILE profile = cmsOpenProfileFromMemTHR(ctx, icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  const bool ok = profile != nullptr;
  if (profile) cmsCloseProfile(profile);
  cmsDeleteContext(ctx);
  return ok;
}

// The ICC check needs no Exiv2 and runs before the lock is taken. When no Exiv2 block is present,
// the lock is never taken at all.
int CheckMetadata(TImageMetadata& metadata, std::string& warnings) {
  int orientation = 1;
  if (!metadata.Icc.empty() && !IccProfileUsable(metadata.Icc)) {
    metadata.Icc.clear();
    Warn(warnings, "The ICC colour profile cannot be read and is left out.");
  }
  // Orientation stays 1 unless the EXIF block parses and its first Orientation value lies in 1..8.
  // For example, 6 is returned as 6, while 0 or 9 give 1.
  if (metadata.Exif.empty() && metadata.Xmp.empty() && metadata.Iptc.empty()) return orientation;

  std::lock_guard<std::mutex> lock(Exiv2Lock());
  InitExiv2();
  if (!metadata.Exif.empty() && !Guarded("EXIF block", warnings, [&] {
        Exiv2::ExifData exif;
        DecodeExif(metadata.Exif, exif);
        auto pos = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (pos != exif.end() && pos->count() > 0) {
          const long v = pos->toLong(0);
          if (v >= 1 && v <= 8) orientation = static_cast<int>(v);
        }
      }))
    metadata.Exif.clear();
  if (!metadata.Xmp.empty() && !Guarded("XMP packet", warnings, [&] {
        Exiv2::XmpData xmp;
        DecodeXmp(metadata.Xmp, xmp);
      }))
    metadata.Xmp.clear();
  if (!metadata.Iptc.empty() && !Guarded("IPTC block", warnings, [&] { CheckIptc(metadata.Iptc); }))
    metadata.Iptc.clear();
  return orientation;
}

TImageMetadata FitMetadata(const TImageMetadata& metadata, const TMetadataFit& fit,
                           std::string& warnings) {
  // Works on copies, so `metadata` is never changed. The ICC profile is copied before the strip
  // test, so StripMetadata still keeps it.
  TImageMetadata out;
  out.Icc = metadata.Icc;
  if (fit.StripMetadata || (metadata.Exif.empty() && metadata.Xmp.empty() && metadata.Iptc.empty()))
    return out;
  out.Exif = metadata.Exif;
  out.Xmp = metadata.Xmp;
  // IPTC passes through unchanged, since it has no fit step.
  out.Iptc = metadata.Iptc;
  std::lock_guard<std::mutex> lock(Exiv2Lock());
  InitExiv2();
  if (!out.Exif.empty() && !Guarded("EXIF block", warnings, [&] { FitExif(out.Exif, fit); }))
    out.Exif.clear();
  if (!out.Xmp.empty() && !Guarded("XMP packet", warnings, [&] { FitXmp(out.Xmp, fit); }))
    out.Xmp.clear();
  return out;
}

// Exiv2 reads the whole file from memory. The two filters leave only descriptive tags, which are
// re-encoded in the file's own byte order; any order that is not big-endian is written
// little-endian. Fields assigned before a failure keep their new values.
void ReadTiffMetadata(const uint8_t* data, size_t size, TImageMetadata& metadata,
                      std::string& warnings) {
  std::lock_guard<std::mutex> lock(Exiv2Lock());
  InitExiv2();
  Guarded("TIFF file's metadata", warnings, [&] {
    // Exiv2's memory open takes a long, so a larger size is refused rather than cast.
    if (size > static_cast<size_t>(LONG_MAX)) throw std::length_error("file too large");
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(data, static_cast<long>(size));
    if (!image.get()) throw std::runtime_error("not a TIFF file Exiv2 reads");
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    EraseIf(exif, IsOtherPicture);
    EraseIf(exif, IsStorageTag);
    metadata.Exif = EncodeExif(exif, image->byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian
                                                                             : Exiv2::littleEndian);
    // The XMP packet is taken as Exiv2 holds it, as a string. IPTC is taken only when there is
    // some, re-encoded into its record bytes.
    metadata.Xmp = image->xmpPacket();
    if (!image->iptcData().empty()) {
      const Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image->iptcData());
      metadata.Iptc.assign(iptc.pData_, iptc.pData_ + iptc.size_);
    }
  });
}

bool AddTiffMetadata(FILE* file, const TImageMetadata& metadata, std::string& warnings) {
  // Only EXIF and IPTC are merged. With neither there is nothing to do, and the file is not even
  // read.
  if (metadata.Exif.empty() && metadata.Iptc.empty()) return true;
  // Buffered output is flushed before measuring, so ftello counts everything written.
  if (fflush(file) != 0 || fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t size = ftello(file);
  // Sizes of zero or less, and any size beyond the long that Exiv2 takes, fail the save.
  if (size <= 0 || size > LONG_MAX) return false;
  std::vector<uint8_t> written;
  try {
    written.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    // Running out of memory, like a failed merge below, returns true with a warning and leaves the
    // file untouched. false comes only from reading, seeking or writing the stream.
    Warn(warnings, "Not enough memory to add the EXIF and IPTC blocks to the TIFF file.");
    return true;
  }
  rewind(file);
  if (fread(written.data(), 1, written.size(), file) != written.size()) return false;

  std::vector<uint8_t> result;
  {
    std::lock_guard<std::mutex> lock(Exiv2Lock());
    InitExiv2();
    const bool ok = Guarded("EXIF and IPTC for the TIFF file", warnings, [&] {
      Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(written.data(), static_cast<long>(size));
      if (!image.get()) throw std::runtime_error("the written file is not readable");
      image->readMetadata();
      Exiv2::ExifData& target = image->exifData();
      if (!metadata.Exif.empty()) {
        Exiv2::ExifData exif;
        DecodeExif(metadata.Exif, exif);
        // Each descriptive datum replaces one with the same key in the written file. Storage tags
        // and other-picture directories are skipped, so the layout the encoder just wrote stays.
        for (const Exiv2::Exifdatum& d : exif) {
          if (IsStorageTag(d) || IsOtherPicture(d)) continue;
          auto pos = target.findKey(Exiv2::ExifKey(d.key()));
          if (pos != target.end()) target.erase(pos);
          target.add(d);
        }
      }
      if (!metadata.Iptc.empty()) {
        Exiv2::IptcData iptc;
        // IPTC that does not decode is passed over without a warning, and the file's own IPTC
        // stays.
        if (Exiv2::IptcParser::decode(iptc, metadata.Iptc.data(), Size32(metadata.Iptc.size())) == 0)
          image->setIptcData(iptc);
      }
      // writeMetadata rewrites the image held in memory; its io is then reopened and read back
      // whole into `result`.
      image->writeMetadata();
      Exiv2::BasicIo& io = image->io();
      if (io.open() != 0) throw std::runtime_error("cannot read the result");
      const long n = io.size();
      io.seek(0, Exiv2::BasicIo::beg);
      result.resize(static_cast<size_t>(n));
      const long got = io.read(result.data(), n);
      io.close();
      if (got != n) throw std::runtime_error("cannot read the result");
    });
    if (!ok) return true;
  }
  // Only now is the file touched; a failure from here on fails the save.
  // The stream may not be a plain file that can be truncated: a shorter
  // result is followed by zeros, which no reader of the offsets sees.
  rewind(file);
  if (fwrite(result.data(), 1, result.size(), file) != result.size()) return false;
  if (result.size() < written.size()) {
    // For example, if 10000 bytes were written and the result has 9800, then 200 zero bytes follow
    // it.
    const std::vector<uint8_t> zeros(written.size() - result.size(), 0);
    if (fwrite(zeros.data(), 1, zeros.size(), file) != zeros.size()) return false;
  }
  return fflush(file) == 0;
}

std::vector<uint8_t> IptcFromImageResources(const uint8_t* data, size_t size) {
  static const char kPrefix[] = "Photoshop 3.0";  // with its terminating zero
  size_t pos = 0;
  // sizeof counts the terminating zero, so when the prefix is present 14 bytes are skipped.
  if (size >= sizeof kPrefix && std::memcmp(data, kPrefix, sizeof kPrefix) == 0) pos = sizeof kPrefix;
  // Each resource needs at least 12 bytes: 4 of signature, 2 of id, 2 for the shortest padded name
  // and 4 of length. The walk stops at the first block without the signature.
  while (size - pos >= 12 && std::memcmp(data + pos, "8BIM", 4) == 0) {
    const unsigned id = (data[pos + 4] << 8) | data[pos + 5];
    const size_t nameLen = data[pos + 6];
    // The name's length byte plus its characters, rounded up to even: nameLen 0 takes 2 bytes, 3
    // takes 4, and 4 takes 6.
    size_t p = pos + 6 + ((nameLen + 2) & ~size_t{1});  // Pascal name padded to even
    if (p + 4 > size) break;
    // The data length is a big-endian 32-bit value.
    const size_t len = (size_t{data[p]} << 24) | (size_t{data[p + 1]} << 16) | (size_t{data[p + 2]} << 8) |
                       data[p + 3];
    p += 4;
    // Written as len > size - p so that the test cannot overflow.
    if (len > size - p) break;
    if (id == 0x0404) return std::vector<uint8_t>(data + p, data + p + len);
    // Data is padded to an even length, so len 5 advances 6 bytes.
    pos = p + len + (len & 1);
    if (pos > size) break;
  }
  return {};
}

std::vector<uint8_t> ImageResourcesFromIptc(const std::vector<uint8_t>& iptc) {
  // Id 0x0404, an empty name (a length byte and a pad byte), a big-endian length, the data, and a
  // pad byte when the length is odd. This is the layout IptcFromImageResources walks: 5 bytes of
  // IPTC give 8 + 4 + 5 + 1 = 18 bytes.
  std::vector<uint8_t> out = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};
  const size_t n = iptc.size();
  out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  out.insert(out.end(), iptc.begin(), iptc.end());
  if (n & 1) out.push_back(0);
  return out;
}

}  // namespace velmora
