// Walking the boxes of an ISO base media file (HEIF, AVIF): the few reads
// the HEIF pre-checks and the plain-AVIF path share. Every read stays
// inside the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::iso {

inline uint64_t BigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Calls `visit(type, body, bodySize)` for each box in [data, data + size);
// stops at the first box that does not fit.
template <typename F>
void ForEachBox(const uint8_t* data, size_t size, F&& visit) {
  size_t pos = 0;
  while (size - pos >= 8) {
    uint64_t boxSize = BigEndian(data + pos, 4);
    size_t header = 8;
    if (boxSize == 1 && size - pos >= 16) {
      boxSize = BigEndian(data + pos + 8, 8);
      header = 16;
    } else if (boxSize == 0) {
      boxSize = size - pos;
    }
    if (boxSize < header || boxSize > size - pos) return;
    visit(data + pos + 4, data + pos + header, static_cast<size_t>(boxSize) - header);
    pos += static_cast<size_t>(boxSize);
  }
}

inline bool Is(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

// Calls `visit(id, type)` for each item (entries of version 2 or later, the
// ones that name a type) in an iinf box's body.
template <typename F>
void ForEachItemInfo(const uint8_t* iinf, size_t size, F&& visit) {
  if (size < 6) return;
  const size_t skip = iinf[0] == 0 ? 6 : 8;  // version, flags, entry count
  if (size < skip) return;
  ForEachBox(iinf + skip, size - skip, [&](const uint8_t* type, const uint8_t* infe, size_t n) {
    if (!Is(type, "infe") || n < 4 || infe[0] < 2) return;
    const int idBytes = infe[0] == 2 ? 2 : 4;
    if (n < size_t(4 + idBytes + 2 + 4)) return;
    visit(BigEndian(infe + 4, idBytes), infe + 4 + idBytes + 2);
  });
}

// Calls `visit(type, to)` for each item that an iref box's body says an
// item refers to (a derived picture's parts, an auxiliary picture's owner).
template <typename F>
void ForEachReference(const uint8_t* iref, size_t size, F&& visit) {
  if (size < 4) return;
  const int idBytes = iref[0] == 0 ? 2 : 4;
  ForEachBox(iref + 4, size - 4, [&](const uint8_t* type, const uint8_t* body, size_t n) {
    if (n < size_t(idBytes + 2)) return;
    const uint64_t count = BigEndian(body + idBytes, 2);
    for (uint64_t i = 0; i < count && idBytes + 2 + (i + 1) * idBytes <= n; ++i)
      visit(type, BigEndian(body + idBytes + 2 + i * idBytes, idBytes));
  });
}

struct TItemExtent {
  uint64_t offset = 0;
  uint64_t length = 0;  // 0: to the end of where the data lies
};

// One entry of the item location table: where an item's data lies, in the
// file (method 0) or in the idat box (method 1), from `base` on.
struct TItemLocation {
  uint64_t id = 0;
  uint64_t method = 0;
  uint64_t reference = 0;
  uint64_t base = 0;
  std::vector<TItemExtent> extents;
  bool complete = false;  // false for an entry the table cuts short
};

// Reads an iloc box's body into `items`; the entries cut short end the list
// (the last then incomplete). False, with nothing read, when its field
// sizes are ones the format does not have (other than 0, 4 or 8 bytes):
// readers disagree on where such items lie.
inline bool ReadItemLocations(const uint8_t* iloc, size_t size, std::vector<TItemLocation>& items) {
  items.clear();
  if (size < 8) return true;
  const int version = iloc[0];
  const int offsetSize = iloc[4] >> 4, lengthSize = iloc[4] & 15, baseSize = iloc[5] >> 4;
  const int indexSize = version >= 1 ? (iloc[5] & 15) : 0;
  for (int fieldSize : {offsetSize, lengthSize, baseSize, indexSize})
    if (fieldSize != 0 && fieldSize != 4 && fieldSize != 8) return false;
  size_t pos = 6;
  auto read = [&](int bytes, uint64_t& v) {
    if (size - pos < size_t(bytes)) return false;
    v = BigEndian(iloc + pos, bytes);
    pos += static_cast<size_t>(bytes);
    return true;
  };
  const int idSize = version < 2 ? 2 : 4;
  uint64_t count = 0;
  if (!read(idSize, count)) return true;
  for (uint64_t i = 0; i < count; ++i) {
    TItemLocation item;
    uint64_t extents = 0;
    if (!read(idSize, item.id)) return true;
    if ((version >= 1 && !read(2, item.method)) || !read(2, item.reference) || !read(baseSize, item.base) ||
        !read(2, extents))
      return true;
    items.push_back(item);
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index = 0;
      TItemExtent extent;
      if (!read(indexSize, index) || !read(offsetSize, extent.offset) || !read(lengthSize, extent.length)) return true;
      items.back().extents.push_back(extent);
    }
    items.back().complete = true;
  }
  return true;
}

}  // namespace velmora::iso
