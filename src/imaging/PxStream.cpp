/*
 * Implements the two stream kinds behind TPxStream, each keeping its own read/write position. The
 * memory stream holds its bytes in a vector, and a write past the end grows it; growth failures
 * become std::runtime_error. The file stream reads and writes with pread/pwrite at that position,
 * so the descriptor's own offset is never used. It retries calls cut short by EINTR and turns
 * other failures into exceptions that carry the errno text.
 */
#include "imaging/PxStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace velmora {

namespace {

// Reads errno when the message is built, so it must be called before anything else can change
// errno.
[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// --- TPxMemoryStream ---------------------------------------------------------

size_t TPxMemoryStream::Read(void* buf, size_t count) {
  const int64_t size = Size();
  // Seek allows a position past the end; reading from there delivers nothing.
  if (fPos >= size || count == 0) return 0;
  const size_t n = std::min(count, static_cast<size_t>(size - fPos));
  std::memcpy(buf, fData.data() + fPos, n);
  fPos += static_cast<int64_t>(n);
  return n;
}

void TPxMemoryStream::Write(const void* buf, size_t count) {
  if (count == 0) return;
  // Keeps fPos + count from overflowing int64_t.
  if (count > static_cast<size_t>(std::numeric_limits<int64_t>::max() - fPos))
    throw std::runtime_error("Memory stream: write beyond the addressable size");
  const int64_t end = fPos + static_cast<int64_t>(count);
  // After a Seek past the end, resize fills the gap with zero bytes before the copy.
  if (end > Size()) {
    try {
      fData.resize(static_cast<size_t>(end));
    } catch (const std::exception&) {
      throw std::runtime_error("Memory stream: out of memory growing to " + std::to_string(end) +
                               " bytes");
    }
  }
  std::memcpy(fData.data() + fPos, buf, count);
  fPos = end;
}

bool TPxMemoryStream::SetSize(int64_t size) {
  if (size < 0) return false;
  try {
    fData.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return false;
  }
  // The position is pulled back so it never stays past a shrunken end.
  fPos = std::min(fPos, size);
  return true;
}

// --- TPxFileStream -----------------------------------------------------------

TPxFileStream::TPxFileStream(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case fmOpenRead: flags |= O_RDONLY; break;
    // fmCreate empties an existing file.
    case fmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
  }
  do {
    fFd = ::open(path.c_str(), flags, 0644);
  } while (fFd < 0 && errno == EINTR);
  if (fFd < 0) ThrowErrno("Cannot open \"" + path + "\"");
}

TPxFileStream* TPxFileStream::CreateTemporary() {
  const char* dir = std::getenv("TMPDIR");
  const std::string folder = (dir && *dir) ? dir : "/tmp";
  std::string templ = folder + "/velmora-XXXXXX";
  // mkstemp replaces the XXXXXX in place, so the template must be a writable buffer.
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) ThrowErrno("Cannot create a temporary file in \"" + folder + "\"");
  // Nameless from the start: the file disappears with the descriptor, even
  // when the process dies.
  ::unlink(templ.c_str());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The private constructor is used because the public one needs a path to open.
  auto* s = new TPxFileStream();
  s->fFd = fd;
  return s;
}

TPxFileStream::~TPxFileStream() {
  if (fFd >= 0) ::close(fFd);
}

size_t TPxFileStream::Read(void* buf, size_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < count) {
    // pread leaves the descriptor's offset alone; the loop goes on until count bytes arrive or end
    // of file.
    const ssize_t n = ::pread(fFd, p + done, count - done, fPos);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Read error");
    }
    // End of file: the short count is returned.
    if (n == 0) break;
    done += static_cast<size_t>(n);
    fPos += n;
  }
  return done;
}

void TPxFileStream::Write(const void* buf, size_t count) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fFd, p + done, count - done, fPos);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Write error");
    }
    // A zero-byte write is reported as a full disk so the loop cannot spin forever.
    if (n == 0) {
      errno = ENOSPC;
      ThrowErrno("Write error");
    }
    done += static_cast<size_t>(n);
    fPos += n;
  }
}

int64_t TPxFileStream::Position() const { return fPos; }

// Negative positions become 0; a later write past the end leaves a gap that reads back as zeros.
void TPxFileStream::Seek(int64_t pos) { fPos = pos < 0 ? 0 : pos; }

int64_t TPxFileStream::Size() const {
  struct stat st {};
  // A failed fstat reports size 0.
  if (::fstat(fFd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool TPxFileStream::SetSize(int64_t size) {
  if (size < 0) return false;
  int rc;
  do {
    rc = ::ftruncate(fFd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  fPos = std::min(fPos, size);
  return true;
}

}  // namespace velmora
