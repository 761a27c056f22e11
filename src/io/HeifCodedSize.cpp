// The picture sizes a HEIF/AVIF file announces beside its declared (ispe)
// sizes: in the HEVC sequence parameter sets (hvcC), the AV1 sequence
// headers (av1C and the AV1 items' data) and the canvases of grid and
// overlay items. libheif 1.15 builds whatever these say without holding
// them against the declared size, so a file of a few hundred bytes can make
// it build a picture of gigabytes; the reader checks them first.
#include "io/HeifCodedSize.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "io/IsoBoxes.h"

namespace velmora {

namespace {

using iso::BigEndian;
using iso::ForEachBox;
using iso::Is;

// MSB-first bit reading; reads past the end give zeros and set `bad`.
class TBitReader {
public:
  TBitReader(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (fPos >= fSize * 8) {
        fBad = true;
        return 0;
      }
      v = (v << 1) | ((fData[fPos / 8] >> (7 - fPos % 8)) & 1u);
      ++fPos;
    }
    return v;
  }
  void Skip(int n) {
    for (int i = 0; i < n; ++i) Bits(1);
  }
  // Exp-Golomb (HEVC ue(v)).
  uint32_t Golomb() {
    int zeros = 0;
    while (Bits(1) == 0 && !fBad)
      if (++zeros > 31) {
        fBad = true;
        return 0;
      }
    return ((1u << zeros) - 1) + Bits(zeros);
  }
  // AV1 uvlc().
  uint32_t Uvlc() {
    int zeros = 0;
    while (Bits(1) == 0 && !fBad) ++zeros;
    if (zeros >= 32) return UINT32_MAX;
    return Bits(zeros) + ((1u << zeros) - 1);
  }
  bool Bad() const { return fBad; }

private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
  bool fBad = false;
};

// pic_width/height_in_luma_samples of an HEVC SPS NAL unit.
bool HevcSpsSize(const uint8_t* nal, size_t size, TCodedSize& out) {
  // Without the emulation prevention bytes (00 00 03).
  std::vector<uint8_t> rbsp;
  rbsp.reserve(size);
  int zeros = 0;
  for (size_t i = 2; i < size; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  TBitReader r(rbsp.data(), rbsp.size());
  r.Skip(4);
  const int maxSubLayersMinus1 = static_cast<int>(r.Bits(3));
  r.Skip(1);
  r.Skip(96);  // general profile, tier and level
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.Bits(1);
    levelPresent[i] = r.Bits(1);
  }
  if (maxSubLayersMinus1 > 0)
    for (int i = maxSubLayersMinus1; i < 8; ++i) r.Skip(2);
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.Skip(88);
    if (levelPresent[i]) r.Skip(8);
  }
  r.Golomb();  // sps_seq_parameter_set_id
  if (r.Golomb() == 3) r.Skip(1);  // chroma_format_idc, separate_colour_plane_flag
  out.width = r.Golomb();
  out.height = r.Golomb();
  return !r.Bad();
}

bool HvcCSizes(const uint8_t* box, size_t size, std::vector<TCodedSize>& sizes) {
  if (size < 23) return false;
  size_t pos = 23;
  const int arrays = box[22];
  for (int a = 0; a < arrays; ++a) {
    if (pos + 3 > size) return false;
    const int type = box[pos] & 0x3F;
    const size_t count = (size_t{box[pos + 1]} << 8) | box[pos + 2];
    pos += 3;
    for (size_t n = 0; n < count; ++n) {
      if (pos + 2 > size) return false;
      const size_t length = (size_t{box[pos]} << 8) | box[pos + 1];
      pos += 2;
      if (length > size - pos) return false;
      TCodedSize s;
      if (type == 33 && HevcSpsSize(box + pos, length, s)) sizes.push_back(s);
      pos += length;
    }
  }
  return true;
}

// max_frame_width/height of an AV1 sequence header OBU payload.
bool Av1SequenceSize(const uint8_t* obu, size_t size, TCodedSize& out) {
  TBitReader r(obu, size);
  r.Skip(3);  // seq_profile
  r.Skip(1);  // still_picture
  if (r.Bits(1)) {  // reduced_still_picture_header
    r.Skip(5);
  } else {
    bool decoderModel = false;
    int delayBits = 0;
    if (r.Bits(1)) {  // timing_info_present_flag
      r.Skip(64);
      if (r.Bits(1)) r.Uvlc();  // equal_picture_interval
      decoderModel = r.Bits(1);
      if (decoderModel) {
        delayBits = static_cast<int>(r.Bits(5)) + 1;
        r.Skip(32 + 5 + 5);
      }
    }
    const bool displayDelay = r.Bits(1);
    const int points = static_cast<int>(r.Bits(5)) + 1;
    for (int i = 0; i < points && !r.Bad(); ++i) {
      r.Skip(12);
      if (r.Bits(5) > 7) r.Skip(1);
      if (decoderModel && r.Bits(1)) r.Skip(2 * delayBits + 1);
      if (displayDelay && r.Bits(1)) r.Skip(4);
    }
  }
  const int widthBits = static_cast<int>(r.Bits(4)) + 1, heightBits = static_cast<int>(r.Bits(4)) + 1;
  out.width = r.Bits(widthBits) + 1;
  out.height = r.Bits(heightBits) + 1;
  return !r.Bad();
}

// The sequence headers among the OBUs of an av1C box's tail or of an AV1
// item's data.
bool Av1ObuSizes(const uint8_t* box, size_t size, size_t pos, std::vector<TCodedSize>& sizes) {
  while (pos < size) {
    const uint8_t header = box[pos++];
    const int type = (header >> 3) & 0xF;
    if (header & 4) ++pos;  // extension
    size_t length = size - std::min(pos, size);
    if (header & 2) {  // leb128 size
      length = 0;
      for (int i = 0; i < 8; ++i) {
        if (pos >= size) return false;
        const uint8_t b = box[pos++];
        length |= size_t{b & 0x7Fu} << (7 * i);
        if (!(b & 0x80)) break;
      }
    }
    if (pos > size || length > size - pos) return false;
    TCodedSize s;
    if (type == 1 && Av1SequenceSize(box + pos, length, s)) sizes.push_back(s);
    pos += length;
  }
  return true;
}

// The canvas a grid or overlay item's data declares.
void DerivedSize(bool overlay, const uint8_t* p, size_t n, std::vector<TCodedSize>& sizes) {
  const size_t at = overlay ? 2 + 8 : 4;  // version, flags (, fill colour / rows, columns)
  const int bytes = n >= 2 && (p[1] & 1) ? 4 : 2;
  if (n < at + 2 * size_t(bytes)) return;
  sizes.push_back({static_cast<uint32_t>(BigEndian(p + at, bytes)), static_cast<uint32_t>(BigEndian(p + at + bytes, bytes))});
}

// The sizes in the data of every AV1, grid and overlay item, found through
// the item information (iinf) and locations (iloc, idat) of the meta box.
void ItemSizes(const uint8_t* data, size_t size, std::vector<TCodedSize>& sizes, std::string& damage) {
  ForEachBox(data, size, [&](const uint8_t* type, const uint8_t* meta, size_t metaSize) {
    if (!Is(type, "meta") || metaSize < 4) return;
    struct TItem {
      uint32_t id;
      char kind;  // 'a' AV1, 'g' grid, 'o' overlay
    };
    std::vector<TItem> items;
    std::vector<uint32_t> pictures;  // the items that hold a picture
    const uint8_t *iloc = nullptr, *idat = nullptr, *iref = nullptr;
    size_t ilocSize = 0, idatSize = 0, irefSize = 0;
    ForEachBox(meta + 4, metaSize - 4, [&](const uint8_t* t, const uint8_t* body, size_t n) {
      if (Is(t, "iloc")) iloc = body, ilocSize = n;
      if (Is(t, "idat")) idat = body, idatSize = n;
      if (Is(t, "iref")) iref = body, irefSize = n;
      if (!Is(t, "iinf")) return;
      iso::ForEachItemInfo(body, n, [&](uint64_t itemId, const uint8_t* kind) {
        const char k = Is(kind, "av01") ? 'a' : Is(kind, "grid") ? 'g' : Is(kind, "iovl") ? 'o' : 0;
        const uint32_t id = static_cast<uint32_t>(itemId);
        if (k) items.push_back({id, k});
        if (k || Is(kind, "hvc1") || Is(kind, "iden")) pictures.push_back(id);
      });
    });
    // Every item a derived picture is made of ("dimg") must be a picture.
    if (iref)
      iso::ForEachReference(iref, irefSize, [&](const uint8_t* t, uint64_t to) {
        if (Is(t, "dimg") && damage.empty() && std::find(pictures.begin(), pictures.end(), to) == pictures.end())
          damage = "a derived picture is made of item " + std::to_string(to) + ", which is not a picture";
      });
    if (!iloc || items.empty()) return;
    std::vector<iso::TItemLocation> locations;
    if (!iso::ReadItemLocations(iloc, ilocSize, locations)) {
      damage = "the table of where its items lie cannot be read";
      return;
    }
    for (const iso::TItemLocation& location : locations) {
      // The first extent holds what is read here: the sequence header
      // leads AV1 data, the canvas size the grid and overlay records.
      char kind = 0;
      for (const TItem& item : items)
        if (item.id == location.id) kind = item.kind;
      if (!kind || location.extents.empty()) continue;
      // Data in the idat box: libheif checks only that an extent starts
      // inside it and reads on past its end into whatever follows, so
      // the rest of the file counts here too.
      const uint64_t method = location.method & 15, base = location.base;
      const uint8_t* from = method == 0 ? data : method == 1 ? idat : nullptr;
      const size_t fromSize = method == 0 ? size : idat ? size - static_cast<size_t>(idat - data) : 0;
      const size_t startLimit = method == 0 ? size : idatSize;
      const uint64_t offset = location.extents[0].offset, length = location.extents[0].length;
      if (!from || base > startLimit || offset > startLimit - base) continue;
      const size_t start = static_cast<size_t>(base + offset);
      const size_t n = length == 0 ? fromSize - start : static_cast<size_t>(std::min<uint64_t>(length, fromSize - start));
      if (kind == 'a') Av1ObuSizes(from + start, n, 0, sizes);
      else DerivedSize(kind == 'o', from + start, n, sizes);
    }
  });
}

}  // namespace

std::vector<TCodedSize> HeifCodedSizes(const uint8_t* data, size_t size, std::string* damage) {
  std::vector<TCodedSize> sizes;
  std::string found;
  ItemSizes(data, size, sizes, found);
  if (damage) *damage = found;
  // Any box of either kind, wherever it is: a few stray bytes that look
  // like one can only make the check stricter.
  for (size_t i = 4; i + 4 <= size; ++i) {
    const bool hevc = std::memcmp(data + i, "hvcC", 4) == 0, av1 = std::memcmp(data + i, "av1C", 4) == 0;
    if (!hevc && !av1) continue;
    const size_t boxSize = (size_t{data[i - 4]} << 24) | (size_t{data[i - 3]} << 16) | (size_t{data[i - 2]} << 8) | data[i - 1];
    if (boxSize < 8 || boxSize - 4 > size - i) continue;
    const uint8_t* body = data + i + 4;
    const size_t bodySize = boxSize - 8;
    if (hevc) HvcCSizes(body, bodySize, sizes);
    else Av1ObuSizes(body, bodySize, 4, sizes);  // after marker, profile, depth, delay
  }
  return sizes;
}

}  // namespace velmora
