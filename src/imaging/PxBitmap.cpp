/*
 * Keeps a picture's rows in one of four kinds of storage: one aligned heap block, several heap
 * fragments, an unlinked temporary file mapped into memory, or a platform bitmap. The choice is
 * made by comparing the block size with a per-buffer threshold. Allocate releases the old storage,
 * picks a location through AllocateStorage, and then SetRowAddressing derives a base pointer and a
 * signed stride for row access. Assign first tries to share the source's block through a
 * reference-counted TPxPixelBlock, and Unshare later gives a buffer storage of its own under a
 * mutex. Relayout moves storage aside with SwitchTo, allocates the new layout and copies rows
 * back. An optional 8-bit alpha buffer is resized, copied and freed along with its owner, while
 * fFull records whether every pixel is at its maximum.
 */
#include "imaging/PxBitmap.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace velmora {

namespace {

// Hard ceiling on one pixel block: larger requests are refused outright so
// that a hostile size can never turn into a huge sparse temporary file.
constexpr int64_t kMaxBlockBytes = int64_t(1) << 36;  // 64 GiB
// Smallest piece AllocateFragments accepts once it has gone past four pieces; a split that would
// make pieces smaller than this gives up instead.
constexpr int64_t kMinFragmentBytes = 10485760;
// Bytes per band when Assign copies into or out of a mapped file; with a row length of 12000 bytes
// a band is 4194304 / 12000 = 349 rows.
constexpr int64_t kFileCopyBandBytes = int64_t(4) << 20;

// Negative means no override, so DefaultMinFileSize derives the threshold from physical memory;
// atomic so a setter and constructors on other threads read a whole value.
std::atomic<int64_t> gMinFileSizeOverride{-1};

// TMPDIR when it is set and non-empty, else /tmp; AllocateFile creates its temporary files here.
const char* TempFolder() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

}  // namespace

// Bits per pixel looked up by the format's enum value; values at or past kPxPixelFormatCount give
// 0.
int PixelFormatBits(TPxPixelFormat f) {
  static const int kBits[kPxPixelFormatCount] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
  return f < kPxPixelFormatCount ? kBits[f] : 0;
}

// Channel count looked up the same way, 0 past the end of the table.
int PixelFormatChannels(TPxPixelFormat f) {
  static const int kChannels[kPxPixelFormatCount] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
  return f < kPxPixelFormatCount ? kChannels[f] : 0;
}

namespace {
// Total RAM as page count times page size; INT64_MAX when sysconf can't tell, so comparisons
// against it in AllocateStorage then reject no block.
int64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return INT64_MAX;  // unknown
  return static_cast<int64_t>(pages) * pageSize;
}
}  // namespace

// Takes effect for buffers constructed afterwards, because each buffer copies the threshold into
// fMinFileSize when it is built; a negative value restores the memory-derived default.
void SetMinFileSizeOverride(int64_t bytes) { gMinFileSizeOverride = bytes; }

// Blocks larger than the result go to a temporary file. Without an override it is physical memory
// divided by 1.3, so 16 GiB gives about 13.2 billion bytes; with unknown memory it is a fixed
// 33554432 bytes.
int64_t DefaultMinFileSize() {
  int64_t o = gMinFileSizeOverride.load();
  if (o >= 0) return o;
  const int64_t physical = PhysicalMemoryBytes();
  if (physical == INT64_MAX) return 33554432;
  return static_cast<int64_t>(static_cast<double>(physical) / 1.3);
}

void KeepFreedPictureMemory() {
  // Blocks up to 512 MB come from the heap, which keeps up to 1 GB free at
  // its top before giving it back.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  // Process-wide: the thresholds apply to every malloc made after the call, not only to picture
  // blocks.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// ---------------------------------------------------------------------------
// TPxPlatformBitmap

TPxPlatformBitmap::TPxPlatformBitmap(int width, int height, int depth) : fDepth(depth) {
  // SetSize's result is dropped, so a failed allocation leaves an empty bitmap that callers such
  // as AllocatePlatform detect afterwards through Valid().
  SetSize(width, height);
}

// Returns true for an empty size (a side of 0) and false for a negative side, dropping the pixels
// in both cases. A failed allocation also returns false but keeps the old bits. Rows in the
// top-left overlap of old and new sizes are kept.
bool TPxPlatformBitmap::SetSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    fBits.reset();
    fWidth = fHeight = fBytesPerLine = 0;
    return width == 0 || height == 0;
  }
  // Rows are padded to 32 bits: width 10 at depth 24 gives 240 bits, (240 + 31) >> 5 = 8 words, 32
  // bytes per line.
  int64_t bpl = ((static_cast<int64_t>(width) * fDepth + 31) >> 5) * 4;
  int64_t total = bpl * height;
  // Both limits are checked before allocating, so a refused size leaves the old bits in place.
  if (bpl > INT32_MAX || total > kMaxBlockBytes) return false;
  // calloc, not a fill: a large block comes fresh from the kernel, already
  // zero, and its pages are first touched by whoever writes the picture (a
  // decoder's threads) instead of by one thread clearing them beforehand.
  std::unique_ptr<uint8_t[], TFreeBits> bits(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1)));
  if (!bits) return false;
  if (fBits) {
    // Only the overlap of old and new lines is copied; the rest stays zero from calloc.
    int64_t copyRow = std::min<int64_t>(bpl, fBytesPerLine);
    int rows = std::min(height, fHeight);
    for (int y = 0; y < rows; ++y)
      std::memcpy(bits.get() + y * bpl, fBits.get() + static_cast<int64_t>(y) * fBytesPerLine,
                  static_cast<size_t>(copyRow));
  }
  fBits = std::move(bits);
  fWidth = width;
  fHeight = height;
  fBytesPerLine = static_cast<int>(bpl);
  return true;
}

// Deep copy with its own pixel block and a copied palette; returns null instead of throwing when
// either allocation fails, and an empty source gives an empty copy.
std::unique_ptr<TPxPlatformBitmap> TPxPlatformBitmap::Clone() const {
  std::unique_ptr<TPxPlatformBitmap> copy(new (std::nothrow) TPxPlatformBitmap());
  if (!copy) return nullptr;
  const size_t total = static_cast<size_t>(fBytesPerLine) * static_cast<size_t>(fHeight);
  if (fBits) {
    // The max keeps a zero total from reaching malloc(0), which may return null and would then
    // read as failure.
    copy->fBits.reset(static_cast<uint8_t*>(std::malloc(std::max<size_t>(total, 1))));
    if (!copy->fBits) return nullptr;
    std::memcpy(copy->fBits.get(), fBits.get(), total);
  }
  copy->fWidth = fWidth;
  copy->fHeight = fHeight;
  copy->fDepth = fDepth;
  copy->fBytesPerLine = fBytesPerLine;
  copy->Palette = Palette;
  return copy;
}

// ---------------------------------------------------------------------------
// TPxCanvas

void TPxCanvas::FillRect(int left, int top, int right, int bottom) {
  // Picks the value passed to the buffer's FillRect: the canvas alpha when drawing into an alpha
  // buffer that has one set, a gray level for 8-bit formats, otherwise the brush color itself.
  double value;
  if (fOwner->IsAlpha() && fOwner->CanvasCurrentAlpha() >= 0)
    value = fOwner->CanvasCurrentAlpha();
  else if (fOwner->PixelFormat() == px8g || fOwner->PixelFormat() == px8p)
    value = GrayOf(ColorR(BrushColor), ColorG(BrushColor), ColorB(BrushColor));
  else
    value = BrushColor;
  // The canvas rectangle excludes its right and bottom edges, while the buffer's FillRect includes
  // them: (0, 0, 10, 5) fills columns 0..9 and rows 0..4.
  fOwner->FillRect(left, top, right - 1, bottom - 1, value);
}

// ---------------------------------------------------------------------------
// construction

TPxBitmap::TPxBitmap() : fMinFileSize(DefaultMinFileSize()) {}

// The constructor reports no failure; when Allocate fails the buffer stays empty.
TPxBitmap::TPxBitmap(int width, int height, TPxPixelFormat format) : TPxBitmap() {
  Allocate(width, height, format);
}

// Goes through Assign, so the new buffer may share the source's pixel block instead of copying it.
TPxBitmap::TPxBitmap(const TPxBitmap& image) : TPxBitmap() { Assign(&image); }

// Releasing storage drops this buffer's share of a counted block; the alpha buffer is owned and
// deleted with it.
TPxBitmap::~TPxBitmap() {
  ReleaseStorage();
  delete fAlphaChannel;
}

// A pxTBitmap location becomes pxMemory for the alpha buffer; a successful allocation starts fully
// opaque at 255. The caller owns the result.
TPxBitmap* TPxBitmap::CreateAsAlphaChannel(int width, int height, TPxLocation location) {
  auto* a = new TPxBitmap();
  a->fIsAlpha = true;
  a->fLocation = location == pxTBitmap ? pxMemory : location;
  if (a->Allocate(width, height, px8g)) a->Fill(255);
  return a;
}

// Bytes per row, rounded up to alignment bits, which must be a positive multiple of 8 or is taken
// as 32. Width 5 at 24 bits with alignment 32 gives 120 bits, 4 words, 16 bytes. Zero means bad
// input or a row past INT32_MAX.
int64_t TPxBitmap::CalcRowLen(int64_t width, int bits, int alignment) {
  if (width <= 0 || bits <= 0) return 0;
  if (alignment <= 0 || alignment % 8 != 0) alignment = 32;
  int64_t rowBits = width * bits;
  int64_t len = ((rowBits + alignment - 1) / alignment) * (alignment / 8);
  return len > INT32_MAX ? 0 : len;
}

// ---------------------------------------------------------------------------
// storage

void TPxBitmap::TPxPixelBlock::Free() {
  // Frees the block's memory, its bitmap and the block record. It is called by the holder that
  // drops the last reference, or by Unshare after it clears both pointers so the storage survives.
  std::free(real);
  delete bitmap;
  delete this;
}

// Drops every kind of storage and resets ownership, origin, palette and row addressing, but leaves
// sizes, format, location and alignment for the caller. When a shared block was held, the bitmap
// belongs to the block, which is why fBitmap is not deleted then.
void TPxBitmap::ReleaseStorage() {
  TPxPixelBlock* block = fShared.exchange(nullptr);
  if (block) {
    // fetch_sub returns the old count, so 1 means this was the last holder and the memory and
    // bitmap go with the block.
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) block->Free();
  } else if (fRealMemory && fOwnsMemory) {
    // wrapped blocks given with the free option were malloc'ed by their maker
    std::free(fRealMemory);
  }
  fRealMemory = fMemory = nullptr;
  for (uint8_t* p : fFragments) std::free(p);
  fFragments.clear();
  fFragmentsCount = fRowsPerFragment = 0;
  if (fFileMap) munmap(fFileMap, static_cast<size_t>(fFileMapSize));
  fFileMap = nullptr;
  fFileMapSize = 0;
  if (fFileFd >= 0) close(fFileFd);
  fFileFd = -1;
  if (fBitmap && fOwnsBitmap && !block) delete fBitmap;
  fBitmap = nullptr;
  fOwnsBitmap = false;
  fOwnsMemory = true;
  fEncapsulatedFromMemory = fEncapsulatedFromTBitmap = false;
  fOrigin = pxboBOTTOMLEFT;
  fRGBPalette.clear();
  fRowBase = nullptr;
  fRowStride = 0;
}

// Rows are reached as fRowBase + y * fRowStride. Platform bitmaps and files run top-down. A heap
// block runs bottom-up unless its origin is top-left: with fRowLen 16 and height 4, a bottom-left
// block starts at offset 48 with stride -16. Fragments leave both zero. This must be rerun after
// any change of storage, origin or size.
void TPxBitmap::SetRowAddressing() {
  fRowBase = nullptr;
  fRowStride = 0;
  if (fHeight <= 0) return;
  if (fBitmap) {
    fRowBase = fBitmap->Bits();
    fRowStride = fBitmap->BytesPerLine();
  } else if (fFileMap) {
    fRowBase = fFileMap;
    fRowStride = fRowLen;
  } else if (fMemory) {
    if (fOrigin == pxboTOPLEFT) {
      fRowBase = fMemory;
      fRowStride = fRowLen;
    } else {
      fRowBase = fMemory + static_cast<ptrdiff_t>(fRowLen) * (fHeight - 1);
      fRowStride = -static_cast<ptrdiff_t>(fRowLen);
    }
  }
}

// Row y lies in piece y / fRowsPerFragment at offset (y % fRowsPerFragment) * fRowLen: with 250
// rows per piece, row 600 is row 100 of piece 2. Requires fragmented storage, so that
// fRowsPerFragment is non-zero.
uint8_t* TPxBitmap::FragmentRow(int row) const {
  int piece = row / fRowsPerFragment;
  return fFragments[static_cast<size_t>(piece)] +
         static_cast<ptrdiff_t>(row % fRowsPerFragment) * fRowLen;
}

// The 128 spare bytes cover rounding the start up to a 64-byte boundary, which moves it by at most
// 63; fRealMemory keeps the pointer malloc returned so that free gets it back.
bool TPxBitmap::AllocateMemoryBlock(int64_t blockSize) {
  void* p = std::malloc(static_cast<size_t>(blockSize + 128));
  if (!p) return false;
  fRealMemory = static_cast<uint8_t*>(p);
  uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  fMemory = reinterpret_cast<uint8_t*>((addr + 63) & ~uintptr_t(63));
  fOwnsMemory = true;
  fLocation = pxMemory;
  return true;
}

// Only storage this buffer made itself is shared: an owned memory block or
// an owned platform bitmap.
bool TPxBitmap::CanSharePixels() const {
  if (IsEmpty() || fFragmentsCount != 0 || fFileMap) return false;
  if (fBitmap) return fOwnsBitmap && !fEncapsulatedFromTBitmap;
  return fRealMemory && fOwnsMemory && !fEncapsulatedFromMemory;
}

// Equal row bases mean both read the same rows; fragmented buffers have a null base, so the
// fragment check keeps them from matching each other.
bool TPxBitmap::SharesPixelsWith(const TPxBitmap& other) const {
  return !IsEmpty() && fRowBase == other.fRowBase && fFragmentsCount == 0;
}

// Takes the storage of `source` as this buffer's own, counted, instead of
// copying it, when both keep the same kind of storage.
bool TPxBitmap::SharePixelsOf(const TPxBitmap* source) {
  // Both buffers must keep the same kind of storage: a buffer set to pxTBitmap can only take a
  // bitmap, and any other location only a heap block.
  if (!source->CanSharePixels() || (fLocation == pxTBitmap) != (source->fBitmap != nullptr))
    return false;
  if (!source->fBitmap) {
    // A buffer that would keep this block in a temporary file copies it there.
    const int64_t blockSize = static_cast<int64_t>(source->fRowLen) * source->fHeight;
    TPxLocation want = fLocation;
    if (want == pxFile && blockSize < fMinFileSize) want = pxMemory;
    if (want == pxMemory && blockSize > fMinFileSize) want = pxFile;
    if (want != pxMemory) return false;
  }
  // The first sharer creates the block record; compare_exchange makes two threads copying the same
  // source end up with one record, and the loser deletes its own.
  TPxPixelBlock* block = source->fShared.load(std::memory_order_acquire);
  if (!block) {
    auto* fresh = new (std::nothrow) TPxPixelBlock;
    if (!fresh) return false;
    fresh->real = source->fBitmap ? nullptr : source->fRealMemory;
    fresh->bitmap = source->fBitmap;
    if (source->fShared.compare_exchange_strong(block, fresh, std::memory_order_acq_rel))
      block = fresh;
    else
      delete fresh;  // another copy made the count first
  }
  // Counted before ReleaseStorage, so releasing a reference this buffer might already hold to the
  // same block can't drop the count to zero and free the pixels being adopted.
  block->refs.fetch_add(1, std::memory_order_relaxed);
  ReleaseStorage();
  delete fAlphaChannel;
  fAlphaChannel = nullptr;
  fShared.store(block, std::memory_order_release);
  // This buffer now points at the same rows; the shared block, found through fShared by
  // ReleaseStorage, decides when they are freed.
  fRealMemory = source->fRealMemory;
  fMemory = source->fMemory;
  fOwnsMemory = true;
  fBitmap = source->fBitmap;
  fOwnsBitmap = fBitmap != nullptr;
  fOrigin = source->fOrigin;
  fPixelFormat = source->fPixelFormat;
  fBitCount = source->fBitCount;
  fChannelCount = source->fChannelCount;
  fWidth = source->fWidth;
  fHeight = source->fHeight;
  fRowLen = source->fRowLen;
  fBitAlignment = source->fBitAlignment;
  fLocation = fBitmap ? pxTBitmap : pxMemory;
  // Assign sets fFull from the source after this returns.
  fFull = false;
  fFullReallocate = false;
  SetRowAddressing();
  return true;
}

// Gives this buffer storage of its own. While other holders remain it copies the pixels and drops
// one reference; as the last holder it detaches the block, so the buffer keeps the storage and
// only the record is freed. Throws std::bad_alloc when the copy fails, leaving the buffer still
// sharing.
void TPxBitmap::Unshare() {
  std::lock_guard<std::mutex> lock(fUnshareGate);
  TPxPixelBlock* block = fShared.load(std::memory_order_acquire);
  if (!block) return;  // another thread of this buffer got there first
  // The count is safe to read: this buffer's reference keeps the block.
  if (block->refs.load(std::memory_order_acquire) > 1) {
    if (fBitmap) {
      // The clone keeps the bitmap's row layout, so fRowLen stays valid.
      std::unique_ptr<TPxPlatformBitmap> own = fBitmap->Clone();
      if (!own) throw std::bad_alloc();
      fBitmap = own.release();
    } else {
      const size_t size = static_cast<size_t>(fRowLen) * static_cast<size_t>(fHeight);
      // Same 128-byte slack and 64-byte alignment as AllocateMemoryBlock; copied as one block, so
      // the origin and row order carry over unchanged.
      void* p = std::malloc(size + 128);
      if (!p) throw std::bad_alloc();
      auto* mem = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
      std::memcpy(mem, fMemory, size);
      fRealMemory = static_cast<uint8_t*>(p);
      fMemory = mem;
    }
    SetRowAddressing();
    // fShared is cleared before the release, so this buffer no longer counts as a holder of the
    // block it is dropping.
    fShared.store(nullptr, std::memory_order_release);
    // the others may have let go meanwhile
    if (block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) block->Free();
    return;
  }
  // The other copies are gone: the storage is this buffer's alone again.
  fShared.store(nullptr, std::memory_order_release);
  // Clearing both pointers keeps the pixels alive when Free deletes the record; the buffer already
  // marks them as owned.
  block->real = nullptr;
  block->bitmap = nullptr;
  block->Free();
}

// Splits the rows into equal pieces, trying 4, 8, 16 and more pieces until every malloc succeeds,
// but never as many pieces as rows. 10000 rows of 40000 bytes in 4 pieces gives 2500 rows, 100 MB
// each. With 9 rows and 8 pieces, rowsPer is 2 and only 5 pieces are needed.
bool TPxBitmap::AllocateFragments() {
  for (int pieces = 4; pieces < fHeight; pieces *= 2) {
    int rowsPer = (fHeight + pieces - 1) / pieces;
    int64_t pieceBytes = static_cast<int64_t>(rowsPer) * fRowLen;
    if (pieces > 4 && pieceBytes < kMinFragmentBytes) return false;
    int needed = (fHeight + rowsPer - 1) / rowsPer;
    std::vector<uint8_t*> got;
    bool ok = true;
    for (int i = 0; i < needed; ++i) {
      auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(pieceBytes)));
      if (!p) {
        ok = false;
        break;
      }
      got.push_back(p);
    }
    if (ok) {
      fFragments = std::move(got);
      fFragmentsCount = needed;
      fRowsPerFragment = rowsPer;
      fLocation = pxMemory;
      return true;
    }
    // A partial set is freed before a split into more, smaller pieces is tried.
    for (uint8_t* p : got) std::free(p);
    // Stops before doubling the piece count would overflow int.
    if (pieces > INT32_MAX / 2) break;
  }
  return false;
}

// Backs the rows with a temporary file of exactly blockSize bytes, mapped shared and writable so
// the kernel can write dirty pixels out to the file. Any failure closes the descriptor and returns
// false, keeping nothing.
bool TPxBitmap::AllocateFile(int64_t blockSize) {
  std::string path = std::string(TempFolder()) + "/velmora-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return false;
  unlink(path.c_str());  // the file lives exactly as long as the buffer
  // Reserve the disk space now: with a sparse file a full disk would only
  // show up as SIGBUS on the first write through the mapping.
  int rc;
  // Only an interrupted fallocate is retried; a file system without fallocate gets ftruncate,
  // which sets the size without reserving blocks.
  do {
    rc = fallocate(fd, 0, 0, blockSize);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOSYS)) rc = ftruncate(fd, blockSize);
  if (rc != 0) {
    close(fd);
    return false;
  }
  void* m = mmap(nullptr, static_cast<size_t>(blockSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    close(fd);
    return false;
  }
  fFileFd = fd;
  fFileMap = static_cast<uint8_t*>(m);
  fFileMapSize = blockSize;
  fLocation = pxFile;
  return true;
}

// Gives back the resident pages of rows first up to end (end excluded). The start is rounded down
// to a page boundary, as madvise requires: with 4096-byte pages and fRowLen 3000, rows 2..4 span
// offsets 6000 to 12000, so the call starts at 4096.
void TPxBitmap::ReleaseFileRows(int first, int end) const {
  if (!fFileMap || first >= end) return;
  // Whole pages around the rows: the mapping is shared, so its dirty pages
  // stay in the file, and a page shared with a neighbouring row only needs
  // reading in again.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<uintptr_t>(fFileMap + static_cast<int64_t>(first) * fRowLen);
  const auto to = reinterpret_cast<uintptr_t>(fFileMap + static_cast<int64_t>(end) * fRowLen);
  const uintptr_t start = from & ~(page - 1);
  madvise(reinterpret_cast<void*>(start), to - start, MADV_DONTNEED);
}

// Also gives back the alpha buffer's file pages when it has a file of its own.
void TPxBitmap::ReleaseFilePages() const {
  ReleaseFileRows(0, fHeight);
  if (fAlphaChannel) fAlphaChannel->ReleaseFilePages();
}

// Maps the format to a platform depth: 16-bit gray is narrowed to 8-bit, changing fPixelFormat and
// fBitCount, and formats with no depth here fail. Row length and alignment then come from the
// bitmap, overriding what Allocate computed.
bool TPxBitmap::AllocatePlatform() {
  int depth;
  switch (fPixelFormat) {
    case px1g: depth = 1; break;
    case px8p: case px8g: depth = 8; break;
    case px16g:
      // the platform has no 16-bit gray bitmaps
      fPixelFormat = px8g;
      fBitCount = 8;
      depth = 8;
      break;
    case px24RGB: depth = 24; break;
    case px32RGB: depth = 32; break;
    default: return false;
  }
  auto* bmp = new (std::nothrow) TPxPlatformBitmap(fWidth, fHeight, depth);
  if (!bmp || !bmp->Valid()) {
    delete bmp;
    return false;
  }
  // Gray gets an identity palette, so index i shows as gray level i.
  if (fPixelFormat == px8g) {
    bmp->Palette.resize(256);
    for (int i = 0; i < 256; ++i) bmp->Palette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  }
  fBitmap = bmp;
  fOwnsBitmap = true;
  fRowLen = bmp->BytesPerLine();
  fBitAlignment = 32;
  fLocation = pxTBitmap;
  return true;
}

// A pxFile request below fMinFileSize goes to memory, and a pxMemory request above it goes to a
// file. After that come fallbacks: one heap block, then fragments, then a file if none was tried
// yet. With fMinFileSize 100 MB, a 50 MB pxFile request takes the heap; a 200 MB request tries a
// file first.
bool TPxBitmap::AllocateStorage(int64_t blockSize) {
  if (fLocation == pxTBitmap) return AllocatePlatform();
  TPxLocation want = fLocation;
  if (want == pxFile && blockSize < fMinFileSize) want = pxMemory;
  if (want == pxMemory && blockSize > fMinFileSize) want = pxFile;
  if (want == pxFile) {
    if (AllocateFile(blockSize)) return true;
    // no temporary file: fall back to memory
  }
  // More than the machine has would be promised by the kernel and taken
  // back by the OOM killer once the rows are written.
  const bool fitsMemory = blockSize <= PhysicalMemoryBytes();
  if (fitsMemory && AllocateMemoryBlock(blockSize)) return true;
  if (fitsMemory && AllocateFragments()) return true;
  if (want != pxFile && AllocateFile(blockSize)) return true;
  return false;
}

// Keeps the storage when nothing changes and no full reallocation was asked for. Otherwise it
// frees the storage and alpha, keeps the location preference and builds new storage. On failure
// the buffer is empty with zero sizes, but the new format stays recorded.
bool TPxBitmap::Allocate(int width, int height, TPxPixelFormat format) {
  if (!fFullReallocate && width == fWidth && height == fHeight && format == fPixelFormat &&
      !IsEmpty())
    return true;
  TPxLocation keepLocation = fLocation;
  ReleaseStorage();
  delete fAlphaChannel;
  fAlphaChannel = nullptr;
  fLocation = keepLocation;
  fFull = false;
  fFullReallocate = false;
  fPixelFormat = format;
  fBitCount = PixelFormatBits(format);
  fChannelCount = PixelFormatChannels(format);
  auto fail = [this] {
    ReleaseStorage();
    fWidth = fHeight = 0;
    fRowLen = 0;
    return false;
  };
  fWidth = width;
  fHeight = height;
  if (width <= 0 || height <= 0 || format == pxnull || format >= kPxPixelFormatCount) {
    fWidth = fHeight = 0;
    fRowLen = 0;
    return false;
  }
  int64_t rowLen = CalcRowLen(width, fBitCount, fBitAlignment);
  if (rowLen <= 0) return fail();
  // Division form of rowLen * height > kMaxBlockBytes, so the check itself can't overflow.
  if (rowLen > kMaxBlockBytes / height) return fail();
  fRowLen = static_cast<int>(rowLen);
  // Palette formats start with 256 black entries.
  if (format == px8p) fRGBPalette.assign(256, TRGB{0, 0, 0});
  int64_t blockSize = rowLen * height;
  if (!AllocateStorage(blockSize)) return fail();
  if (format == px8p && fRGBPalette.empty()) fRGBPalette.assign(256, TRGB{0, 0, 0});
  // Runs after AllocateStorage, which decides where rows live and may change fRowLen for a
  // platform bitmap.
  SetRowAddressing();
  return true;
}

// Drops pixels and sizes but keeps format, location and alignment. fFullReallocate makes the next
// Allocate build storage even for the same size. The alpha buffer is kept unless freeAlpha is set.
void TPxBitmap::FreeImage(bool freeAlpha) {
  TPxLocation keepLocation = fLocation;
  ReleaseStorage();
  fLocation = keepLocation == pxTBitmap ? pxTBitmap : keepLocation;
  fWidth = fHeight = 0;
  fRowLen = 0;
  fFullReallocate = true;
  if (freeAlpha) {
    delete fAlphaChannel;
    fAlphaChannel = nullptr;
  }
}

// Moves storage, palette, alpha buffer and layout into target, whose own storage and alpha are
// freed first, then leaves this buffer empty. The shared-block pointer moves too, so the count is
// unchanged. Threshold, alpha flag, dither method and canvas stay with each buffer.
void TPxBitmap::SwitchTo(TPxBitmap* target) {
  if (target == this || !target) return;
  target->ReleaseStorage();
  delete target->fAlphaChannel;
  target->fFileFd = fFileFd;
  target->fFileMap = fFileMap;
  target->fFileMapSize = fFileMapSize;
  target->fRGBPalette = std::move(fRGBPalette);
  target->fAlphaChannel = fAlphaChannel;
  target->fMemory = fMemory;
  target->fRealMemory = fRealMemory;
  // exchange clears this buffer's fShared in the same step, so the resets below need not touch it.
  target->fShared.store(fShared.exchange(nullptr));
  target->fBitmap = fBitmap;
  target->fOwnsBitmap = fOwnsBitmap;
  target->fOwnsMemory = fOwnsMemory;
  target->fOrigin = fOrigin;
  target->fWidth = fWidth;
  target->fHeight = fHeight;
  target->fBitCount = fBitCount;
  target->fChannelCount = fChannelCount;
  target->fRowLen = fRowLen;
  target->fPixelFormat = fPixelFormat;
  target->fLocation = fLocation;
  target->fFull = fFull;
  target->fEncapsulatedFromTBitmap = fEncapsulatedFromTBitmap;
  target->fEncapsulatedFromMemory = fEncapsulatedFromMemory;
  target->fBitAlignment = fBitAlignment;
  target->fFragmentsCount = fFragmentsCount;
  target->fRowsPerFragment = fRowsPerFragment;
  target->fFragments = std::move(fFragments);
  target->fRowBase = fRowBase;
  target->fRowStride = fRowStride;
  target->fFullReallocate = fFullReallocate;

  fFileFd = -1;
  fFileMap = nullptr;
  fFileMapSize = 0;
  fRGBPalette.clear();
  fAlphaChannel = nullptr;
  fMemory = fRealMemory = nullptr;
  fBitmap = nullptr;
  fOwnsBitmap = false;
  fOwnsMemory = true;
  fOrigin = pxboBOTTOMLEFT;
  fWidth = fHeight = 0;
  fRowLen = 0;
  fFull = false;
  fEncapsulatedFromTBitmap = fEncapsulatedFromMemory = false;
  fFragmentsCount = fRowsPerFragment = 0;
  fFragments.clear();
  fRowBase = nullptr;
  fRowStride = 0;
  fFullReallocate = true;
}

// Wraps a bitmap without copying, and doFreeImage decides whether ReleaseStorage later deletes it.
// Depths other than 1, 8, 24 and 32 are refused before anything is released. An invalid bitmap is
// still kept, with zero sizes. Wrapped bitmaps are never shared by Assign.
bool TPxBitmap::EncapsulateTBitmap(TPxPlatformBitmap* bmp, bool doFreeImage) {
  if (!bmp) return false;
  TPxPixelFormat f;
  switch (bmp->Depth()) {
    case 1: f = px1g; break;
    case 8: f = px8g; break;
    case 24: f = px24RGB; break;
    case 32: f = px32RGB; break;
    default: return false;
  }
  ReleaseStorage();
  delete fAlphaChannel;
  fAlphaChannel = nullptr;
  fBitmap = bmp;
  fOwnsBitmap = doFreeImage;
  fEncapsulatedFromTBitmap = true;
  fPixelFormat = f;
  fBitCount = PixelFormatBits(f);
  fChannelCount = PixelFormatChannels(f);
  fWidth = bmp->Width();
  fHeight = bmp->Height();
  fRowLen = bmp->BytesPerLine();
  fBitAlignment = 32;
  fLocation = pxTBitmap;
  fFull = false;
  fFullReallocate = false;
  if (!bmp->Valid()) fWidth = fHeight = fRowLen = 0;
  SetRowAddressing();
  return true;
}

// Wraps caller memory, taking the row length from the buffer's current alignment, so the caller's
// rows must use that stride. With doFreeImage the block is later passed to free, so it must come
// from malloc. Wrapped memory is never shared, and its alignment can't be changed.
bool TPxBitmap::EncapsulateMemory(uint8_t* mem, int width, int height, TPxPixelFormat format,
                                  bool doFreeImage, TPxBitmapOrigin origin) {
  if (!mem || width <= 0 || height <= 0 || format == pxnull || format >= kPxPixelFormatCount)
    return false;
  int64_t rowLen = CalcRowLen(width, PixelFormatBits(format), fBitAlignment);
  if (rowLen <= 0) return false;
  ReleaseStorage();
  delete fAlphaChannel;
  fAlphaChannel = nullptr;
  fRealMemory = fMemory = mem;
  fOwnsMemory = doFreeImage;
  fEncapsulatedFromMemory = true;
  fOrigin = origin;
  fPixelFormat = format;
  fBitCount = PixelFormatBits(format);
  fChannelCount = PixelFormatChannels(format);
  fWidth = width;
  fHeight = height;
  fRowLen = static_cast<int>(rowLen);
  fLocation = pxMemory;
  fFull = false;
  fFullReallocate = false;
  if (format == px8p) fRGBPalette.assign(256, TRGB{0, 0, 0});
  SetRowAddressing();
  return true;
}

// Rebuilds storage at a new size, location or alignment. The current storage moves into tmp, new
// storage is allocated here, and the top-left overlap of rows is copied back; tmp frees the old
// storage on return. The alpha buffer is set aside so Allocate doesn't delete it. On failure the
// old storage comes back unchanged.
bool TPxBitmap::Relayout(int width, int height, TPxLocation location, int alignment) {
  TPxBitmap tmp;
  SwitchTo(&tmp);
  TPxBitmap* alpha = tmp.fAlphaChannel;
  tmp.fAlphaChannel = nullptr;
  fLocation = location;
  fBitAlignment = alignment;
  fFullReallocate = true;
  if (!Allocate(width, height, tmp.fPixelFormat)) {
    // keep what we had rather than lose the picture
    tmp.SwitchTo(this);
    fAlphaChannel = alpha;
    return false;
  }
  // The shorter row length: a narrower target keeps the left part of each row, and a wider one
  // leaves the rest of each row as allocated.
  size_t n = static_cast<size_t>(std::min(fRowLen, tmp.fRowLen));
  int rows = std::min(fHeight, tmp.fHeight);
  for (int y = 0; y < rows; ++y) std::memcpy(GetRow(y), std::as_const(tmp).GetRow(y), n);
  if (!tmp.fRGBPalette.empty()) fRGBPalette = tmp.fRGBPalette;
  fAlphaChannel = alpha;
  return true;
}

// Moves the pixels to another kind of storage through Relayout; an empty buffer only records the
// location. fFull is kept when the storage lands where it was. For example, a pxFile request for a
// block under fMinFileSize goes back to memory.
void TPxBitmap::SetLocation(TPxLocation loc) {
  if (loc == fLocation) return;
  if (IsEmpty()) {
    fLocation = loc;
    return;
  }
  const TPxLocation before = fLocation;
  const bool full = fFull;
  if (Relayout(fWidth, fHeight, loc, fBitAlignment)) fFull = fLocation == before ? full : false;
}

// Alignment in bits, a positive multiple of 8. Only heap storage the buffer made itself is re-laid
// out: platform bitmaps keep their 32-bit alignment, and files and wrapped memory keep theirs.
void TPxBitmap::SetBitAlignment(int bits) {
  if (bits <= 0 || bits % 8 != 0 || bits == fBitAlignment) return;
  if (IsEmpty()) {
    if (fLocation != pxTBitmap) fBitAlignment = bits;
    return;
  }
  if (fLocation != pxMemory || fEncapsulatedFromMemory) return;
  const bool full = fFull;
  if (Relayout(fWidth, fHeight, fLocation, bits)) fFull = full;
}

// ---------------------------------------------------------------------------
// copying

void TPxBitmap::Assign(const TPxBitmap* source) {
  if (!source || source == this) return;
  // An empty source empties this buffer and its alpha but still copies the format.
  if (source->IsEmpty()) {
    FreeImage(true);
    fPixelFormat = source->fPixelFormat;
    return;
  }
  // Makes Allocate replace the storage even when size and format already match.
  fFullReallocate = true;
  // A platform bitmap keeps its own alignment.
  if (fLocation != pxTBitmap) fBitAlignment = source->fBitAlignment;
  // A copy shares the pixels until one of the two is written.
  if (!SharePixelsOf(source)) {
    // On failure the buffer is left empty, and palette, flags and alpha are not copied.
    if (!Allocate(source->fWidth, source->fHeight, source->fPixelFormat)) return;
    size_t n = static_cast<size_t>(std::min(fRowLen, source->fRowLen));
    // A copy into or out of a temporary file (an undo snapshot and its
    // restore) gives the file's pages back band by band, so the whole
    // picture is never resident twice.
    const bool viaFile = fFileMap || source->fFileMap;
    // Band height in rows, at least one even when a row is wider than a band; without a file the
    // whole picture is one band.
    const int band = viaFile ? static_cast<int>(std::max<int64_t>(1, kFileCopyBandBytes / fRowLen)) : fHeight;
    for (int y0 = 0; y0 < fHeight; y0 += band) {
      const int y1 = std::min(fHeight, y0 + band);
      for (int y = y0; y < y1; ++y) std::memcpy(GetRow(y), source->GetRow(y), n);
      if (viaFile) {
        ReleaseFileRows(y0, y1);
        source->ReleaseFileRows(y0, y1);
      }
    }
    // A band's first write may map the file's pages around it again.
    if (viaFile) {
      ReleaseFileRows(0, fHeight);
      source->ReleaseFileRows(0, source->fHeight);
    }
  }
  if (!source->fRGBPalette.empty()) fRGBPalette = source->fRGBPalette;
  fDefaultDitherMethod = source->fDefaultDitherMethod;
  fFull = source->fFull;
  // SharePixelsOf or Allocate has deleted this buffer's alpha, so a new one is built with this
  // buffer's location and threshold; an alpha buffer never gets an alpha of its own.
  if (source->fAlphaChannel && !fIsAlpha) {
    auto* a = new TPxBitmap();
    a->fIsAlpha = true;
    a->fLocation = fLocation == pxTBitmap ? pxMemory : fLocation;
    a->fMinFileSize = fMinFileSize;
    a->Assign(source->fAlphaChannel);
    fAlphaChannel = a;
  }
}

// Copies a platform bitmap rather than wrapping it. An 8-bit bitmap with a palette becomes px8p,
// one without becomes px8g, and rows are copied up to the shorter row length. Up to 256 palette
// entries are taken, and missing ones stay black.
void TPxBitmap::AssignPlatformBitmap(const TPxPlatformBitmap* source) {
  if (!source || !source->Valid()) return;
  TPxPixelFormat f;
  switch (source->Depth()) {
    case 1: f = px1g; break;
    case 8: f = source->Palette.empty() ? px8g : px8p; break;
    case 15: case 16: case 24: f = px24RGB; break;
    case 32: f = px32RGB; break;
    default: return;
  }
  fFullReallocate = true;
  if (!Allocate(source->Width(), source->Height(), f)) return;
  size_t n = static_cast<size_t>(std::min(fRowLen, source->BytesPerLine()));
  for (int y = 0; y < fHeight; ++y)
    std::memcpy(GetRow(y), source->Bits() + static_cast<ptrdiff_t>(y) * source->BytesPerLine(), n);
  if (f == px8p) {
    fRGBPalette.assign(256, TRGB{0, 0, 0});
    std::copy_n(source->Palette.begin(), std::min<size_t>(256, source->Palette.size()),
                fRGBPalette.begin());
  }
}

// Copies pixels and palette only. This buffer's alpha is set aside so Allocate doesn't delete it,
// then brought to the new size. An empty source is ignored rather than emptying this buffer.
void TPxBitmap::AssignImage(const TPxBitmap* source) {
  if (!source || source == this || source->IsEmpty()) return;
  TPxBitmap* alpha = fAlphaChannel;
  fAlphaChannel = nullptr;
  fFullReallocate = true;
  bool ok = Allocate(source->fWidth, source->fHeight, source->fPixelFormat);
  fAlphaChannel = alpha;
  if (!ok) return;
  size_t n = static_cast<size_t>(std::min(fRowLen, source->fRowLen));
  for (int y = 0; y < fHeight; ++y) std::memcpy(GetRow(y), source->GetRow(y), n);
  if (!source->fRGBPalette.empty()) fRGBPalette = source->fRGBPalette;
  fFull = false;
  // A kept alpha channel of another size would be read out of bounds by
  // every consumer; bring it to the new size (new area opaque).
  if (fAlphaChannel && (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight)) {
    // Growing from 100x50 to 120x60 sets columns 100..119 of every row and rows 50..59 to 255.
    int ow = fAlphaChannel->fWidth, oh = fAlphaChannel->fHeight;
    fAlphaChannel->ChangeDimension(fWidth, fHeight);
    if (fAlphaChannel->fWidth == fWidth && fAlphaChannel->fHeight == fHeight) {
      if (fWidth > ow) fAlphaChannel->FillRect(ow, 0, fWidth - 1, fHeight - 1, 255);
      if (fHeight > oh) fAlphaChannel->FillRect(0, oh, fWidth - 1, fHeight - 1, 255);
    } else {
      // An alpha buffer that couldn't be resized is dropped.
      delete fAlphaChannel;
      fAlphaChannel = nullptr;
    }
  }
}

namespace {
// Whole bytes per pixel for the byte-addressed copy path; 0 for 1-bit and unknown formats.
int PixelBytes(TPxPixelFormat f) {
  switch (f) {
    case px8p: case px8g: return 1;
    case px16g: return 2;
    case px24RGB: case pxCIELab: return 3;
    case px32f: case pxCMYK: case px32RGB: return 4;
    case px48RGB: return 6;
    default: return 0;
  }
}

// Clipping shared by CopyRectTo and MergeAlphaRectTo. False when nothing is left.
bool ClipRect(int srcW, int srcH, int dstW, int dstH, int& srcX, int& srcY, int& dstX, int& dstY,
              int& w, int& h) {
  // A negative destination offset shifts the source start and shrinks the size by the same amount:
  // dstX -3, srcX 0, width 10 becomes dstX 0, srcX 3, width 7. A negative source offset is only
  // clamped to 0. The size is then cut to what both pictures hold, in int64 so the sums can't
  // overflow int.
  if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return false;
  int64_t sx = srcX, sy = srcY, dx = dstX, dy = dstY, rw = w, rh = h;
  if (dx < 0) {
    sx -= dx;
    rw += dx;
    dx = 0;
  }
  if (dy < 0) {
    sy -= dy;
    rh += dy;
    dy = 0;
  }
  dx = std::min<int64_t>(dx, dstW - 1);
  dy = std::min<int64_t>(dy, dstH - 1);
  sx = std::clamp<int64_t>(sx, 0, srcW - 1);
  sy = std::clamp<int64_t>(sy, 0, srcH - 1);
  rw = std::min({rw, srcW - sx, dstW - dx});
  rh = std::min({rh, srcH - sy, dstH - dy});
  if (rw <= 0 || rh <= 0) return false;
  srcX = int(sx), srcY = int(sy), dstX = int(dx), dstY = int(dy), w = int(rw), h = int(rh);
  return true;
}
}  // namespace

// Copies a clipped rectangle between buffers of the same whole-byte format, or from 1-bit into
// 1-bit or 24-bit (set bits white, clear bits black); other format pairs copy nothing. When dest
// is this buffer, overlapping rows or bits are walked backwards so each source pixel is read
// before it is overwritten.
void TPxBitmap::CopyRectTo(TPxBitmap* dest, int srcX, int srcY, int dstX, int dstY, int rectWidth,
                           int rectHeight) const {
  if (!dest || IsEmpty() || dest->IsEmpty()) return;
  if (!ClipRect(fWidth, fHeight, dest->fWidth, dest->fHeight, srcX, srcY, dstX, dstY, rectWidth,
                rectHeight))
    return;
  const bool overlapSelf = dest == this;
  if (fPixelFormat == dest->fPixelFormat && fPixelFormat != px1g) {
    int pb = PixelBytes(fPixelFormat);
    if (pb == 0) return;
    size_t n = static_cast<size_t>(rectWidth) * pb;
    auto copyRow = [&](int y) {
      std::memmove(dest->GetRow(dstY + y) + static_cast<size_t>(dstX) * pb,
                   GetRow(srcY + y) + static_cast<size_t>(srcX) * pb, n);
    };
    if (overlapSelf && dstY > srcY)
      for (int y = rectHeight - 1; y >= 0; --y) copyRow(y);
    else
      for (int y = 0; y < rectHeight; ++y) copyRow(y);
  } else if (fPixelFormat == px1g && (dest->fPixelFormat == px1g || dest->fPixelFormat == px24RGB)) {
    auto copyRow = [&](int y) {
      const uint8_t* s = GetRow(srcY + y);
      uint8_t* d = dest->GetRow(dstY + y);
      if (dest->fPixelFormat == px1g) {
        // bit by bit; when copying within one row go the safe direction
        auto one = [&](int x) {
          int sxp = srcX + x, dxp = dstX + x;
          // Bits run most significant first: pixel x is bit 7 - (x & 7) of byte x >> 3, so pixel
          // 10 is bit 5 of byte 1.
          bool bit = (s[sxp >> 3] >> (7 - (sxp & 7))) & 1;
          uint8_t m = uint8_t(0x80 >> (dxp & 7));
          if (bit) d[dxp >> 3] |= m; else d[dxp >> 3] &= uint8_t(~m);
        };
        if (overlapSelf && dstX > srcX)
          for (int x = rectWidth - 1; x >= 0; --x) one(x);
        else
          for (int x = 0; x < rectWidth; ++x) one(x);
      } else {
        for (int x = 0; x < rectWidth; ++x) {
          int sxp = srcX + x;
          uint8_t v = ((s[sxp >> 3] >> (7 - (sxp & 7))) & 1) ? 255 : 0;
          std::memset(d + static_cast<size_t>(dstX + x) * 3, v, 3);
        }
      }
    };
    if (overlapSelf && dstY > srcY)
      for (int y = rectHeight - 1; y >= 0; --y) copyRow(y);
    else
      for (int y = 0; y < rectHeight; ++y) copyRow(y);
  }
}

// Merges alpha by taking the larger value of the two, so no pixel becomes more transparent.
// AlphaChannel creates either alpha buffer if missing, and clipping uses the alpha sizes. fFull of
// the target alpha is cleared without checking the merged values.
void TPxBitmap::MergeAlphaRectTo(TPxBitmap* dest, int srcX, int srcY, int dstX, int dstY,
                                 int rectWidth, int rectHeight) {
  if (!dest || fIsAlpha || dest->fIsAlpha || IsEmpty() || dest->IsEmpty()) return;
  TPxBitmap* sa = AlphaChannel();
  TPxBitmap* da = dest->AlphaChannel();
  if (!sa || !da || sa->fPixelFormat != px8g || da->fPixelFormat != px8g) return;
  if (!ClipRect(sa->fWidth, sa->fHeight, da->fWidth, da->fHeight, srcX, srcY, dstX, dstY,
                rectWidth, rectHeight))
    return;
  for (int y = 0; y < rectHeight; ++y) {
    const uint8_t* s = sa->GetRow(srcY + y) + srcX;
    uint8_t* d = da->GetRow(dstY + y) + dstX;
    for (int x = 0; x < rectWidth; ++x) d[x] = std::max(d[x], s[x]);
  }
  da->fFull = false;
}

// Moves the inclusive rectangle x1..x2, y1..y2 through a temporary buffer, so overlapping source
// and target areas work. With fillSource, the source area gets backgroundValue before the moved
// pixels land. Clipping the source moves the target too: x1 -5 clipped to 0 adds 5 to dstX.
void TPxBitmap::MoveRegion(int x1, int y1, int x2, int y2, int dstX, int dstY,
                           double backgroundValue, bool fillSource) {
  if (IsEmpty()) return;
  int cx1 = std::max(x1, 0), cy1 = std::max(y1, 0);
  int cx2 = std::min(x2, fWidth - 1), cy2 = std::min(y2, fHeight - 1);
  if (cx2 < cx1 || cy2 < cy1) return;
  dstX += cx1 - x1;
  dstY += cy1 - y1;
  TPxBitmap tmp;
  tmp.fLocation = pxMemory;
  // Same threshold as this buffer, so a large region may still land in a temporary file.
  tmp.fMinFileSize = fMinFileSize;
  if (!tmp.Allocate(cx2 - cx1 + 1, cy2 - cy1 + 1, fPixelFormat)) return;
  CopyRectTo(&tmp, cx1, cy1, 0, 0, tmp.fWidth, tmp.fHeight);
  if (fillSource) FillRect(cx1, cy1, cx2, cy2, backgroundValue);
  tmp.CopyRectTo(this, 0, 0, dstX, dstY, tmp.fWidth, tmp.fHeight);
}

// ---------------------------------------------------------------------------
// size changes

void TPxBitmap::ChangeDimension(int newWidth, int newHeight) {
  // The alpha buffer is resized first, on its own. A platform bitmap goes through MakeUnique and
  // is resized in place, keeping its top-left content; a failed SetSize leaves this buffer's size
  // as it was.
  if (newWidth == fWidth && newHeight == fHeight) return;
  if (fAlphaChannel) fAlphaChannel->ChangeDimension(newWidth, newHeight);
  if (fBitmap) {
    MakeUnique();
    if (fBitmap->SetSize(newWidth, newHeight)) {
      fWidth = fBitmap->Width();
      fHeight = fBitmap->Height();
      fRowLen = fBitmap->BytesPerLine();
      fFull = false;
      SetRowAddressing();
    }
    return;
  }
  if (newWidth <= 0 || newHeight <= 0 || fPixelFormat == pxnull || IsEmpty()) {
    // Nothing to keep: with a format and both sizes set, allocate; otherwise
    // only the numbers are remembered for the next Allocate.
    if (fPixelFormat != pxnull && newWidth > 0 && newHeight > 0) {
      fFullReallocate = true;
      Allocate(newWidth, newHeight, fPixelFormat);
    } else {
      FreeImage(false);
    }
    return;
  }
  // Relayout keeps the top-left overlap; on failure the size stays unchanged.
  if (Relayout(newWidth, newHeight, fLocation, fBitAlignment)) fFull = false;
}

void TPxBitmap::SetWidth(int w) { ChangeDimension(w, fHeight); }
void TPxBitmap::SetHeight(int h) { ChangeDimension(fWidth, h); }

// Changes size while anchoring the old picture by hAlign and vAlign, with the alpha following with
// alphaValue. Shrinking moves the kept part to the top left before cutting: width 100 to 60
// centered moves columns 20..79 to 0..59. Growing fills the new area and moves the old picture: 60
// to 100 centered moves it right by 20.
void TPxBitmap::Resize(int newWidth, int newHeight, double backgroundValue, double alphaValue,
                       TPxHAlign hAlign, TPxVAlign vAlign) {
  if (newWidth <= 0 || newHeight <= 0) return;
  const int w0 = fWidth, h0 = fHeight;
  TPxBitmap* alpha = fIsAlpha ? nullptr : fAlphaChannel;
  auto each = [&](auto&& fn) {
    fn(this, backgroundValue);
    if (alpha) fn(alpha, alphaValue);
  };
  // shrinking: bring the kept part to the top left
  if (newWidth < w0) {
    int from = hAlign == pxhCenter ? (w0 - newWidth) / 2 : hAlign == pxhRight ? w0 - newWidth : 0;
    if (from > 0)
      each([&](TPxBitmap* b, double v) { b->MoveRegion(from, 0, from + newWidth - 1, h0 - 1, 0, 0, v, true); });
  }
  if (newHeight < h0) {
    int from = vAlign == pxvCenter ? (h0 - newHeight) / 2 : vAlign == pxvBottom ? h0 - newHeight : 0;
    if (from > 0)
      each([&](TPxBitmap* b, double v) { b->MoveRegion(0, from, w0 - 1, from + newHeight - 1, 0, 0, v, true); });
  }
  ChangeDimension(newWidth, newHeight);
  if (fWidth != newWidth || fHeight != newHeight) return;  // no memory: picture kept as it was
  // Number of rows that still hold old pixels; rows below it are filled by the height step.
  const int keptH = std::min(h0, newHeight);
  if (w0 < newWidth) {
    int to = hAlign == pxhCenter ? (newWidth - w0) / 2 : hAlign == pxhRight ? newWidth - w0 : 0;
    each([&](TPxBitmap* b, double v) {
      b->FillRect(w0, 0, newWidth - 1, newHeight - 1, v);
      if (to > 0) b->MoveRegion(0, 0, w0 - 1, keptH - 1, to, 0, v, true);
    });
  }
  if (h0 < newHeight) {
    int to = vAlign == pxvCenter ? (newHeight - h0) / 2 : vAlign == pxvBottom ? newHeight - h0 : 0;
    each([&](TPxBitmap* b, double v) {
      b->FillRect(0, h0, newWidth - 1, newHeight - 1, v);
      if (to > 0) b->MoveRegion(0, 0, newWidth - 1, h0 - 1, 0, to, v, true);
    });
  }
}

// ---------------------------------------------------------------------------
// filling

namespace {
// One row's worth of the fill value in the buffer's format; empty when the
// format has no byte pattern (1-bit is handled apart).
std::vector<uint8_t> FillPattern(TPxPixelFormat f, double value) {
  // Truncates value: 8-bit takes the low byte, and 16-bit takes two bytes, low first. Colors are
  // split by ColorR/G/B and stored blue first. px48RGB widens each channel by 257, so 255 becomes
  // 65535. In CMYK, red gives C 0, M 255, Y 255, K 0, and black gives K 255 with zero parts.
  std::vector<uint8_t> p;
  auto iv = static_cast<int64_t>(value);  // truncation
  TColor c = static_cast<TColor>(iv);
  switch (f) {
    case px8p: case px8g: p = {uint8_t(iv & 0xFF)}; break;
    case px16g: p = {uint8_t(iv & 0xFF), uint8_t((iv >> 8) & 0xFF)}; break;
    case px24RGB: p = {ColorB(c), ColorG(c), ColorR(c)}; break;
    case px32RGB: p = {ColorB(c), ColorG(c), ColorR(c), 0}; break;
    case px48RGB: {
      uint16_t r = uint16_t(ColorR(c) * 257), g = uint16_t(ColorG(c) * 257), b = uint16_t(ColorB(c) * 257);
      p = {uint8_t(r & 0xFF), uint8_t(r >> 8), uint8_t(g & 0xFF), uint8_t(g >> 8), uint8_t(b & 0xFF), uint8_t(b >> 8)};
      break;
    }
    case px32f: {
      float fv = static_cast<float>(value);
      p.resize(4);
      std::memcpy(p.data(), &fv, 4);
      break;
    }
    case pxCMYK: {
      int r = ColorR(c), g = ColorG(c), b = ColorB(c);
      int k = 255 - std::max({r, g, b});
      auto part = [&](int v) { return k == 255 ? 0 : (255 - v - k) * 255 / (255 - k); };
      p = {uint8_t(part(r)), uint8_t(part(g)), uint8_t(part(b)), uint8_t(k)};
      break;
    }
    case pxCIELab: {
      // L only from the gray level; a, b neutral
      p = {GrayOf(ColorR(c), ColorG(c), ColorB(c)), 128, 128};
      break;
    }
    default: break;
  }
  return p;
}

// Whether a fill with value leaves every pixel at its maximum, the rule fFull tracks: color
// formats test the low 24 bits for white, and 1-bit counts any non-zero value.
bool FillIsFull(TPxPixelFormat f, double value) {
  auto iv = static_cast<int64_t>(value);
  switch (f) {
    case px1g: return iv != 0;
    case px8p: case px8g: return (iv & 0xFF) == 255;
    case px16g: return (iv & 0xFFFF) == 65535;
    case px32f: return value >= 1.0;
    case px24RGB: case px32RGB: case px48RGB: case pxCMYK: case pxCIELab:
      return (static_cast<TColor>(iv) & 0xFFFFFF) == 0xFFFFFF;
    default: return false;
  }
}
}  // namespace

// Inclusive rectangle clipped to the picture. One row of the pattern is built once and copied into
// each row. Formats without a pattern stay unchanged, and fFull is not updated here.
void TPxBitmap::FillRect(int x1, int y1, int x2, int y2, double value) {
  if (IsEmpty()) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (y2 < y1 || x2 < x1) return;
  const int count = x2 - x1 + 1;
  // Written bit by bit, most significant first; any non-zero integer part sets the bit.
  if (fPixelFormat == px1g) {
    bool set = static_cast<int64_t>(value) != 0;
    for (int y = y1; y <= y2; ++y) {
      uint8_t* r = GetRow(y);
      for (int x = x1; x <= x2; ++x) {
        uint8_t m = uint8_t(0x80 >> (x & 7));
        if (set) r[x >> 3] |= m; else r[x >> 3] &= uint8_t(~m);
      }
    }
    return;
  }
  std::vector<uint8_t> pat = FillPattern(fPixelFormat, value);
  if (pat.empty()) return;
  const size_t pb = pat.size();
  std::vector<uint8_t> row(pb * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) std::memcpy(row.data() + i * pb, pat.data(), pb);
  for (int y = y1; y <= y2; ++y) std::memcpy(GetRow(y) + pb * static_cast<size_t>(x1), row.data(), row.size());
}

void TPxBitmap::Fill(double value) {
  // For an empty buffer only fFull is set, from what the value would mean.
  if (IsEmpty()) {
    fFull = FillIsFull(fPixelFormat, value);
    return;
  }
  if (fPixelFormat == px1g) {
    uint8_t b = static_cast<int64_t>(value) != 0 ? 0xFF : 0x00;
    // Sets whole rows, padding bits included.
    for (int y = 0; y < fHeight; ++y) std::memset(GetRow(y), b, static_cast<size_t>(fRowLen));
  } else {
    FillRect(0, 0, fWidth - 1, fHeight - 1, value);
  }
  fFull = FillIsFull(fPixelFormat, value);
}

// ---------------------------------------------------------------------------
// alpha channel

TPxBitmap* TPxBitmap::AlphaChannel() {
  // Built on first request at this buffer's size, opaque, with the same location preference and
  // threshold; alpha buffers have none and get null.
  if (fIsAlpha) return nullptr;
  if (!fAlphaChannel) {
    TPxBitmap* a = new TPxBitmap();
    a->fIsAlpha = true;
    a->fMinFileSize = fMinFileSize;
    a->fLocation = fLocation == pxTBitmap ? pxMemory : fLocation;
    if (a->Allocate(fWidth, fHeight, px8g)) a->Fill(255);
    a->fFull = true;
    fAlphaChannel = a;
  }
  return fAlphaChannel;
}

// Takes ownership of the given buffer and marks it as alpha, without deleting the current alpha
// buffer or checking the new one's size.
void TPxBitmap::SetAlphaChannel(TPxBitmap* alpha) {
  if (fIsAlpha) return;
  fAlphaChannel = alpha;
  if (alpha) alpha->fIsAlpha = true;
}

void TPxBitmap::RemoveAlphaChannel(bool merge, TColor backgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  // Only a 24-bit picture with an alpha buffer of the same size is merged; otherwise the alpha is
  // just deleted.
  if (merge && fPixelFormat == px24RGB && !fAlphaChannel->IsEmpty() &&
      fAlphaChannel->fWidth == fWidth && fAlphaChannel->fHeight == fHeight) {
    const int kb = ColorB(backgroundColor), kg = ColorG(backgroundColor), kr = ColorR(backgroundColor);
    for (int y = 0; y < fHeight; ++y) {
      uint8_t* p = GetRow(y);
      const uint8_t* a = fAlphaChannel->GetRow(y);
      for (int x = 0; x < fWidth; ++x, p += 3) {
        int av = a[x];
        // arithmetic shift = floor division by 256, also for negatives
        p[0] = uint8_t(kb + (((p[0] - kb) * av) >> 8));
        p[1] = uint8_t(kg + (((p[1] - kg) * av) >> 8));
        p[2] = uint8_t(kr + (((p[2] - kr) * av) >> 8));
      }
    }
  }
  delete fAlphaChannel;
  fAlphaChannel = nullptr;
}

// Rescans the pixels and sets fFull when every byte holding pixels is 255; an empty buffer counts
// as full. Row padding after the last used byte is not read. At 1 bit, 10 pixels fill one byte and
// 2 bits of the next, so two bytes per row are checked.
void TPxBitmap::SyncFull() {
  if (IsEmpty()) {
    fFull = true;
    return;
  }
  const int64_t bitsPerRow = static_cast<int64_t>(fWidth) * fBitCount;
  const size_t fullBytes = static_cast<size_t>(bitsPerRow / 8);
  const int tailBits = static_cast<int>(bitsPerRow % 8);
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* r = GetRow(y);
    for (size_t i = 0; i < fullBytes; ++i)
      if (r[i] != 255) {
        fFull = false;
        return;
      }
    // a partly used last byte counts whole
    if (tailBits && r[fullBytes] != 255) {
      fFull = false;
      return;
    }
  }
  fFull = true;
}

// ---------------------------------------------------------------------------
// per-pixel access

uint8_t TPxBitmap::GetPixel1(int x, int y) const { return (GetRow(y)[x >> 3] >> (7 - (x & 7))) & 1; }

// Only clearing a bit can make the picture non-full; setting one leaves fFull alone, since other
// pixels may still be below maximum.
void TPxBitmap::SetPixel1(int x, int y, uint8_t bit) {
  uint8_t* r = GetRow(y);
  uint8_t m = uint8_t(0x80 >> (x & 7));
  if (bit) r[x >> 3] |= m; else {
    r[x >> 3] &= uint8_t(~m);
    fFull = false;
  }
}

uint8_t TPxBitmap::GetPixel8(int x, int y) const { return GetRow(y)[x]; }

// No bounds checks: x and y must lie inside the picture.
void TPxBitmap::SetPixel8(int x, int y, uint8_t v) {
  GetRow(y)[x] = v;
  if (v != 255) fFull = false;
}

uint16_t TPxBitmap::GetPixel16(int x, int y) const {
  uint16_t v;
  std::memcpy(&v, GetRow(y) + 2 * static_cast<size_t>(x), 2);
  return v;
}

// Stored in host byte order through memcpy, which also avoids an unaligned 16-bit access.
void TPxBitmap::SetPixel16(int x, int y, uint16_t v) {
  std::memcpy(GetRow(y) + 2 * static_cast<size_t>(x), &v, 2);
  if (v != 65535) fFull = false;
}

TRGB TPxBitmap::GetPixel24(int x, int y) const {
  const uint8_t* p = GetRow(y) + 3 * static_cast<size_t>(x);
  return TRGB{p[0], p[1], p[2]};
}

void TPxBitmap::SetPixel24(int x, int y, TRGB v) {
  uint8_t* p = GetRow(y) + 3 * static_cast<size_t>(x);
  p[0] = v.b;
  p[1] = v.g;
  p[2] = v.r;
  if (!(v.b == 255 && v.g == 255 && v.r == 255)) fFull = false;
}

float TPxBitmap::GetPixel32f(int x, int y) const {
  float v;
  std::memcpy(&v, GetRow(y) + 4 * static_cast<size_t>(x), 4);
  return v;
}

void TPxBitmap::SetPixel32f(int x, int y, float v) {
  std::memcpy(GetRow(y) + 4 * static_cast<size_t>(x), &v, 4);
  // The negated test also clears fFull for NaN.
  if (!(v >= 1.0f)) fFull = false;
}

// Creates the alpha buffer on first use, so reading alpha can allocate; an alpha buffer itself
// always reads 255 here.
uint8_t TPxBitmap::GetAlpha(int x, int y) {
  TPxBitmap* a = AlphaChannel();
  return a ? a->GetPixel8(x, y) : 255;
}

void TPxBitmap::SetAlpha(int x, int y, uint8_t v) {
  TPxBitmap* a = AlphaChannel();
  if (!a) return;
  a->SetPixel8(x, y, v);
  // Both the alpha buffer (through SetPixel8) and this buffer are marked non-full.
  if (v != 255) fFull = false;
}

TPxCanvas* TPxBitmap::Canvas() {
  // Drawing goes through a platform bitmap, so a non-alpha buffer moves there on first use. A
  // format with no platform depth makes Relayout fail and keep its old storage.
  if (fLocation != pxTBitmap && !fIsAlpha) SetLocation(pxTBitmap);
  if (!fCanvas) fCanvas = std::make_unique<TPxCanvas>(this);
  return fCanvas.get();
}

void TPxBitmap::SetCanvasCurrentAlpha(int v) {
  // Negative values switch the canvas alpha off as -1, and larger values are capped at 255. An
  // alpha buffer given a value moves to a platform bitmap so the canvas can draw on it.
  fCanvasCurrentAlpha = v < 0 ? -1 : std::min(v, 255);
  if (fIsAlpha && fCanvasCurrentAlpha >= 0 && fLocation != pxTBitmap) SetLocation(pxTBitmap);
}

}  // namespace velmora
