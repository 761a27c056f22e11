// Helpers shared by the image-file tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/PxBitmap.h"
#include "io/Codec.h"

namespace velmora::iotest {

// Joins the VELMORA_TEST_DATA root and rel with a slash, e.g. "png/valid/hopper.png" becomes that
// file under the data root.
inline std::string TestData(const std::string& rel) {
  return std::string(VELMORA_TEST_DATA) + "/" + rel;
}

// A scratch folder, removed with everything in it.
class TempDir {
public:
  TempDir() {
    // mkdtemp rewrites the six X characters in place, so the template must be a writable array and
    // not a string literal; the unique name it makes is then copied into fPath.
    char tmpl[] = "/tmp/velmora_io_XXXXXX";
    fPath = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Restores the owner's rights on the folder first, so a test that narrowed them cannot stop
    // remove_all; both calls take an error_code, so nothing is thrown from the destructor.
    std::filesystem::permissions(fPath, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(fPath, ec);
  }
  std::string operator/(const std::string& name) const { return (std::filesystem::path(fPath) / name).string(); }
  std::string Path() const { return fPath; }
  // Copies a conformance file under a new name.
  std::string Copy(const std::string& rel, const std::string& name) const {
    // copy_file with default options fails if the target exists, so each name can be used only
    // once per folder.
    std::filesystem::copy_file(iotest::TestData(rel), *this / name);
    return *this / name;
  }
  // Counts the folder's direct entries; the save tests use it to show that no temporary file was
  // left behind.
  size_t Entries() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fPath), {})); }

private:
  std::string fPath;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // An unopenable file yields an empty vector, since the stream iterator then starts at its end.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

struct TDecoded {
  // Starts as lsFailed with an empty bitmap object, so callers may read status and dereference
  // image even when no codec ran, as DecodeFile's early return needs.
  TLoadStatus status = lsFailed;
  std::unique_ptr<TPxBitmap> image = std::make_unique<TPxBitmap>();
  TCodecInfo info;
  std::string error;
};

inline TDecoded Decode(TIOFileType type, const std::vector<uint8_t>& bytes) {
  TDecoded d;
  d.status = CodecFor(type)->Load(bytes.data(), bytes.size(), *d.image, d.info, d.error);
  return d;
}

inline TDecoded DecodeFile(const std::string& path) {
  // A missing data file is a broken checkout, not a decoder failure.
  if (!std::filesystem::is_regular_file(path)) {
    ADD_FAILURE() << "test data file missing: " << path;
    TDecoded d;
    d.error = "missing test data file " + path;
    return d;
  }
  // The codec is chosen from the lower-cased extension alone, not the content, e.g. "photo.JPG"
  // goes through the JPEG codec.
  return Decode(FileTypeForLoadExtension(LowerExtension(path)), ReadBytes(path));
}

// Writes `image` with the codec into memory (through a temporary stdio file).
inline std::vector<uint8_t> Encode(TIOFileType type, const TPxBitmap& image,
                                   const TImageIOParams& params = {}) {
  // tmpfile gives an unnamed file that disappears on fclose, so nothing stays on disk.
  FILE* f = tmpfile();
  std::string error;
  const bool ok = CodecFor(type)->Save(image, params, f, error);
  std::vector<uint8_t> out;
  if (ok) {
    // Writers may seek back (TIFF does): the size is where the file ends.
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    // e.g. a writer that wrote 1000 bytes and then went back to patch its header still yields 1000
    // bytes here.
    out.resize(static_cast<size_t>(n));
    rewind(f);
    // A short read clears out, so an empty result means a failed save or a failed read-back.
    if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  }
  fclose(f);
  return out;
}

// A tab-separated manifest row by column name.
struct TManifestRow {
  std::vector<std::string> cells;
  const std::vector<std::string>* header = nullptr;
  std::string operator[](const std::string& column) const {
    // Finds the column's index in the shared header; an unknown column or a row shorter than the
    // header gives "".
    for (size_t i = 0; i < header->size(); ++i)
      if ((*header)[i] == column) return i < cells.size() ? cells[i] : "";
    return "";
  }
};

inline std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream ss(line);
  std::string cell;
  while (std::getline(ss, cell, '\t')) cells.push_back(cell);
  return cells;
}

inline const std::vector<TManifestRow>& Manifest() {
  // Static, so the &header pointer stored in every row stays valid for the whole run.
  static std::vector<std::string> header;
  // Built once on the first call; the first line of manifest.tsv is the header and empty lines are
  // skipped.
  static std::vector<TManifestRow> rows = [] {
    std::vector<TManifestRow> out;
    std::ifstream f(TestData("manifest.tsv"));
    std::string line;
    if (std::getline(f, line)) header = SplitTabs(line);
    while (std::getline(f, line)) {
      if (line.empty()) continue;
      out.push_back(TManifestRow{SplitTabs(line), &header});
    }
    return out;
  }();
  return rows;
}

// 24-bit pixel of any decoded buffer.
inline TRGB Pixel(const TPxBitmap& image, int x, int y) {
  // Converts the whole row with ReadRow24 and picks column x, so any pixel format ReadRow24
  // handles reads as 24-bit.
  std::vector<TRGB> row(static_cast<size_t>(image.Width()));
  ReadRow24(image, y, row.data());
  return row[x];
}

inline uint8_t AlphaAt(const TPxBitmap& image, int x, int y) {
  const TPxBitmap* a = image.AlphaChannelIfAny();
  // Without an alpha channel every pixel counts as fully opaque.
  return a ? a->GetRow(y)[x] : 255;
}

// A Netpbm P4/P5/P6 file (8-bit) as a px24RGB buffer; empty on failure.
inline std::unique_ptr<TPxBitmap> ReadNetpbm(const std::string& path) {
  auto out = std::make_unique<TPxBitmap>();
  std::vector<uint8_t> b = ReadBytes(path);
  if (b.size() < 3 || b[0] != 'P' || b[1] < '4' || b[1] > '6') return out;
  const bool bits = b[1] == '4';
  const int channels = b[1] == '6' ? 3 : 1;
  size_t pos = 2;
  int values[3] = {0, 0, 255};
  // Reads width, height and, except for P4, the maximum value, skipping whitespace and #-comments
  // before each number.
  for (int i = 0; i < (bits ? 2 : 3); ++i) {
    int& v = values[i];
    while (pos < b.size() && (isspace(b[pos]) || b[pos] == '#')) {
      if (b[pos] == '#') while (pos < b.size() && b[pos] != '\n') ++pos;
      else ++pos;
    }
    v = 0;
    while (pos < b.size() && isdigit(b[pos])) v = v * 10 + (b[pos++] - '0');
  }
  // Skips the single whitespace byte that ends the header.
  ++pos;
  const int w = values[0], h = values[1];
  if (bits) {
    // P4 rows are padded to whole bytes, most significant bit first: w = 10 gives a stride of 2.
    const size_t stride = static_cast<size_t>((w + 7) / 8);
    if (b.size() < pos + stride * h) return out;
    out->Allocate(w, h, px24RGB);
    for (int y = 0; y < h; ++y) {
      TRGB* row = reinterpret_cast<TRGB*>(out->GetRow(y));
      for (int x = 0; x < w; ++x) {
        const uint8_t v = (b[pos + y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // 1 = black
        row[x] = TRGB{v, v, v};
      }
    }
    return out;
  }
  // Only maxval 255 is read; data shorter than w*h*channels returns the empty bitmap.
  if (values[2] != 255 || b.size() < pos + static_cast<size_t>(w) * h * channels) return out;
  out->Allocate(w, h, px24RGB);
  for (int y = 0; y < h; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(out->GetRow(y));
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &b[pos + (static_cast<size_t>(y) * w + x) * channels];
      // P6 stores red, green, blue; they go into TRGB reversed, the order in which RGBToColor(10,
      // 200, 30) reads back as TRGB{30, 200, 10}.
      row[x] = channels == 3 ? TRGB{p[2], p[1], p[0]} : TRGB{p[0], p[0], p[0]};
    }
  }
  return out;
}

}  // namespace velmora::iotest
