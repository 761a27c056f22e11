// Byte streams for the raw image record, the layer record and the undo
// history. Reads return how many bytes they delivered (short at the end of
// the data); writes either write everything or throw std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora {

class TPxStream {
public:
  virtual ~TPxStream() = default;
  virtual size_t Read(void* buf, size_t count) = 0;
  virtual void Write(const void* buf, size_t count) = 0;
  virtual int64_t Position() const = 0;
  virtual void Seek(int64_t pos) = 0;
  virtual int64_t Size() const = 0;
  // Grows or shrinks the stream; returns false when it cannot.
  virtual bool SetSize(int64_t size) = 0;

  // Reads exactly count bytes; false (position unspecified) when fewer remain.
  bool ReadExact(void* buf, size_t count) { return Read(buf, count) == count; }
  int64_t Remaining() const { return Size() - Position(); }
};

class TPxMemoryStream : public TPxStream {
public:
  TPxMemoryStream() = default;
  explicit TPxMemoryStream(std::vector<uint8_t> data) : fData(std::move(data)) {}
  size_t Read(void* buf, size_t count) override;
  void Write(const void* buf, size_t count) override;
  int64_t Position() const override { return fPos; }
  void Seek(int64_t pos) override { fPos = pos < 0 ? 0 : pos; }
  int64_t Size() const override { return static_cast<int64_t>(fData.size()); }
  bool SetSize(int64_t size) override;
  const std::vector<uint8_t>& Data() const { return fData; }
  std::vector<uint8_t>& Data() { return fData; }
  void Clear() { fData.clear(); fPos = 0; }

private:
  std::vector<uint8_t> fData;
  int64_t fPos = 0;
};

// A stream over a file. Throws std::runtime_error from the constructor when
// the file cannot be opened.
class TPxFileStream : public TPxStream {
public:
  enum Mode { fmOpenRead, fmCreate, fmOpenReadWrite };
  TPxFileStream(const std::string& path, Mode mode);
  // A fresh anonymous temporary file (removed when the stream closes).
  static TPxFileStream* CreateTemporary();
  ~TPxFileStream() override;
  TPxFileStream(const TPxFileStream&) = delete;
  TPxFileStream& operator=(const TPxFileStream&) = delete;
  size_t Read(void* buf, size_t count) override;
  void Write(const void* buf, size_t count) override;
  int64_t Position() const override;
  void Seek(int64_t pos) override;
  int64_t Size() const override;
  bool SetSize(int64_t size) override;

private:
  TPxFileStream() = default;
  int fFd = -1;
  int64_t fPos = 0;
};

}  // namespace velmora
