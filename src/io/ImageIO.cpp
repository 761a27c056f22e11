#include "io/ImageIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "imaging/PxBitmap.h"
#include "imaging/PxOrient.h"
#include "io/Codec.h"
#include "io/Metadata.h"
#include "io/TempFiles.h"

namespace velmora {

namespace {

std::string FullPath(const std::string& fileName) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(fileName, ec);
  return ec ? fileName : p.lexically_normal().string();
}

[[noreturn]] void ThrowOpen(const std::string& fileName, int err) {
  throw EImageIOError("Cannot open file \"" + FullPath(fileName) + "\". " + std::strerror(err));
}

[[noreturn]] void ThrowCreate(const std::string& fileName, int err) {
  throw EImageIOError("Cannot create file \"" + FullPath(fileName) + "\". " + std::strerror(err));
}

[[noreturn]] void ThrowNotRegular(const std::string& fileName) {
  throw EImageIOError("Cannot open file \"" + FullPath(fileName) + "\". It is not a regular file.");
}

// The file a name finally designates, following symbolic links even when
// the last one names no file yet (writing through a dangling link creates
// the file it names, as the shell's redirection does).
std::filesystem::path FollowLinks(const std::filesystem::path& name) {
  std::filesystem::path p = name;
  std::error_code ec;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(p, ec); ++hops) {
    const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) break;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

// The stream a save writes through. It keeps the reason of a failed write,
// of which stdio keeps only an error flag.
struct TWriteStream {
  int fd;
  int error;
};

ssize_t StreamWrite(void* cookie, const char* buf, size_t n) {
  auto* s = static_cast<TWriteStream*>(cookie);
  size_t done = 0;
  while (done < n) {
    const ssize_t k = write(s->fd, buf + done, n - done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      s->error = k < 0 ? errno : ENOSPC;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(k);
  }
  return static_cast<ssize_t>(n);
}

ssize_t StreamRead(void* cookie, char* buf, size_t n) {
  auto* s = static_cast<TWriteStream*>(cookie);
  for (;;) {
    const ssize_t k = read(s->fd, buf, n);
    if (k >= 0 || errno != EINTR) return k;
  }
}

int StreamSeek(void* cookie, off64_t* pos, int whence) {
  const off_t at = lseek(static_cast<TWriteStream*>(cookie)->fd, *pos, whence);
  if (at < 0) return -1;
  *pos = at;
  return 0;
}

int StreamClose(void*) { return 0; }  // the descriptor is closed by its owner

// Files larger than this are not read: no picture the buffer can hold
// needs more.
int64_t MaxFileSize() {
  return std::min<int64_t>(MaxImagePixels() * 8, int64_t{1} << 32);
}

struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) close(fd);
  }
};

// Reads the whole file; throws when it cannot be opened or read. An empty
// result with `tooLarge` set means it was not read because of its size.
std::vector<uint8_t> ReadWholeFile(const std::string& fileName, bool& tooLarge) {
  tooLarge = false;
  // Only regular files: reading a FIFO or a device could block forever or
  // act on the device. Checked before opening, and again on what was opened
  // (without blocking) in case the name changed meanwhile.
  struct stat st;
  if (stat(fileName.c_str(), &st) != 0) ThrowOpen(fileName, errno);
  if (S_ISDIR(st.st_mode)) ThrowOpen(fileName, EISDIR);
  if (!S_ISREG(st.st_mode)) ThrowNotRegular(fileName);
  TFd f;
  f.fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) ThrowOpen(fileName, errno);
  if (fstat(f.fd, &st) != 0) ThrowOpen(fileName, errno);
  if (!S_ISREG(st.st_mode)) ThrowNotRegular(fileName);
  if (st.st_size > MaxFileSize()) {
    tooLarge = true;
    return {};
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = read(f.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowOpen(fileName, errno);
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

// The mode a newly created file would get. The umask is read from /proc
// rather than by setting it, which would race with other threads creating
// files meanwhile.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned value;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value);
    fclose(f);
  }
  return 0666 & ~mask;
}

}  // namespace

TImageIO::TImageIO(TImageView* view) : fView(view) {}

TPxBitmap* TImageIO::AttachedBitmap() const {
  if (fBitmap) return fBitmap;
  return fView ? fView->PxBitmap() : nullptr;
}

void TImageIO::Abort(const std::string& why) {
  fAborting = true;
  fLastError = why;
}

void TImageIO::Finish() {
  if (OnProgress) OnProgress(this, 100);
  else if (fView && fView->OnProgress) fView->OnProgress(fView, 100);
  if (OnFinishWork) OnFinishWork(this);
  else if (fView && fView->OnFinishWork) fView->OnFinishWork(fView);
}

void TImageIO::LoadFromFile(const std::string& fileName) {
  TPxBitmap* target = AttachedBitmap();
  if (!target) return;
  fAborting = false;
  fLastError.clear();
  fWarning.clear();
  if (fileName.empty()) return Abort("No file name given.");

  bool tooLarge = false;
  const std::vector<uint8_t> data = ReadWholeFile(fileName, tooLarge);
  if (tooLarge) return Abort("The file is too large to be a picture this program can hold.");
  TIOFileType type = FileTypeFromContent(data.data(), data.size());
  if (type == ioUnknown) type = FileTypeForLoadExtension(LowerExtension(fileName));
  if (type == ioUnknown) return Abort("No image format uses the extension of \"" + fileName + "\".");

  // Decode beside the layer, in the layer's kind of storage, and hand the
  // result over only when there is a picture: a failed load changes nothing.
  TPxBitmap decoded;
  decoded.SetMinFileSize(target->MinFileSize());
  decoded.SetLocation(target->Location());
  TCodecInfo info;
  std::string error;
  TScopedLoadSizeCheck sizeCheck(&SizeCheck);
  const TLoadStatus status = CodecFor(type)->Load(data.data(), data.size(), decoded, info, error);
  if (status == lsFailed) return Abort(error);

  std::string warnings = info.Warning;
  const int exifOrientation = CheckMetadata(info.Metadata, warnings);
  const int orientation = info.Orientation ? info.Orientation : exifOrientation;
  if (Params.AutoOrient && !info.AlreadyUpright && orientation > 1) {
    if (!OrientUpright(decoded, orientation)) return Abort("Not enough memory to turn the picture upright.");
    if (OrientationSwapsSides(orientation)) std::swap(info.DpiX, info.DpiY);
  }
  fWarning = warnings;
  if (status == lsPartial) Abort(error);

  decoded.SwitchTo(target);
  Params.Metadata = std::move(info.Metadata);
  Params.DpiX = ResolveDpi(info.DpiX);
  Params.DpiY = ResolveDpi(info.DpiY);
  Params.FileName = fileName;
  Params.FileType = type;
  Params.Width = target->Width();
  Params.Height = target->Height();
  if (fView) {
    fView->DpiX = Params.DpiX;
    fView->DpiY = Params.DpiY;
    fView->Update();
    fView->ImageChange();
  }
  Finish();
}

void TImageIO::SaveToFile(const std::string& fileName) {
  const TPxBitmap* image = AttachedBitmap();
  if (!image) return;
  fAborting = false;
  fLastError.clear();
  fWarning.clear();
  if (fileName.empty()) return Abort("No file name given.");
  const TIOFileType type = FileTypeForSaveExtension(LowerExtension(fileName));
  if (type == ioUnknown) return Abort("No image format uses the extension of \"" + fileName + "\".");
  if (image->IsEmpty()) return Abort("There is no picture to save.");

  // A link is written through: the file it names is the one replaced (or
  // created, for a link to a file not there yet).
  const std::filesystem::path target = FollowLinks(fileName);
  // The target must be one we could replace by writing it directly.
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) ThrowCreate(fileName, EISDIR);
  if (exists && access(target.c_str(), W_OK) != 0) ThrowCreate(fileName, errno);

  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
  std::string hidden = ".";
  hidden += target.filename().string();
  hidden += ".XXXXXX";
  std::string tmpName = (dir / hidden).string();
  const int fd = mkstemp(tmpName.data());
  if (fd < 0) ThrowCreate(fileName, errno);
  // Removed by the signal handlers should the program be stopped now.
  const int slot = RegisterTempFile(tmpName);
  auto discard = [&] {
    unlink(tmpName.c_str());
    UnregisterTempFile(slot);
  };
  fchmod(fd, exists ? (st.st_mode & 07777) : NewFileMode());
  TWriteStream stream{fd, 0};
  FILE* out = fopencookie(&stream, "w+b", cookie_io_functions_t{StreamRead, StreamWrite, StreamSeek, StreamClose});
  if (!out) {
    const int err = errno;
    close(fd);
    discard();
    ThrowCreate(fileName, err);
  }

  std::string error, warnings;
  bool ok = false;
  try {
    // The codec embeds the blocks as given: made to fit the picture here.
    TImageIOParams params = Params;
    const TMetadataFit fit{image->Width(), image->Height(), Params.DpiX, Params.DpiY, Params.StripMetadata,
                           Params.StripLocation};
    params.Metadata = FitMetadata(Params.Metadata, fit, warnings);
    // Only the JPEG writer follows a picture still being drawn.
    if (params.WaitForRows && type != ioJPEG) {
      if (params.WaitForRows(image->Height()) < image->Height()) error = "The picture to write was not finished.";
      params.WaitForRows = nullptr;
    }
    if (error.empty()) ok = CodecFor(type)->Save(*image, params, out, error);
    if (ok && !error.empty()) {
      // Written, but without some of the metadata.
      warnings += (warnings.empty() ? "" : "\n") + error;
      error.clear();
    }
  } catch (const std::bad_alloc&) {
    error = "Not enough memory to write the file.";
  }
  int err = 0;
  if (fflush(out) != 0) ok = false;
  if (ok && fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (ok && error.empty() && ferror(out)) ok = false;
  if (fclose(out) != 0) ok = false;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (stream.error) err = stream.error;
  if (!ok) {
    discard();
    // A failed write (full disk, quota, I/O error) is told with its reason;
    // what the format refused keeps the codec's own words.
    if (err || error.empty() || error == "Write error.")
      return Abort("Cannot write file \"" + FullPath(fileName) + "\". " + std::strerror(err ? err : EIO));
    return Abort(error);
  }
  if (rename(tmpName.c_str(), target.c_str()) != 0) {
    const int renameErr = errno;
    discard();
    ThrowCreate(fileName, renameErr);
  }
  UnregisterTempFile(slot);
  fWarning = warnings;
  Finish();
}

bool TImageIO::LoadFileToCurrentLayer(const std::string& fileName) {
  LoadFromFile(fileName);
  return !fAborting;
}

int TImageIO::Import(const std::string& fileName) {
  if (!fView) return -1;
  // The picture always fills the one new layer; afterwards layered files
  // opened later bring their layers in. The document keeps the metadata of
  // the photo it was opened from.
  Params.PSD_LoadLayers = false;
  const TImageMetadata documentMetadata = Params.Metadata;
  const int index = fView->LayersAdd(fileName, 0, 0);
  Params.Metadata = documentMetadata;
  if (index >= 0) {
    TPxLayer* layer = fView->Layers(index);
    layer->Locked = false;
    layer->Selectable = true;
    layer->Cropped = true;
  }
  fView->Update();
  Params.PSD_LoadLayers = true;
  return index;
}

TImageIO* IO(TImageView& view) {
  if (auto* io = dynamic_cast<TImageIO*>(view.IOComponent())) return io;
  auto io = std::make_unique<TImageIO>(&view);
  TImageIO* raw = io.get();
  view.SetIOComponent(std::move(io));
  return raw;
}

}  // namespace velmora
