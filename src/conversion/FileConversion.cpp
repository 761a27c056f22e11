#include "conversion/FileConversion.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "conversion/Conversion.h"
#include "io/ImageIO.h"
#include "processing/ImageProc.h"

namespace fs = std::filesystem;

namespace velmora {

namespace {

constexpr TColor kWhite = 0xFFFFFF;

}  // namespace

std::string NormalisedPath(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? fs::path(p) : abs).lexically_normal().string();
}

void PrepareBatchView(TImageView& view) { Proc(view)->AutoUndo = false; }

void LoadPicture(TImageView& view, const std::string& path, const TLoadOptions& options) {
  TImageIO* io = IO(view);
  io->SizeCheck = options.sizeCheck;
  io->Params.AutoOrient = options.autoOrient;
  // the callers count whole files, not the decoder's rows
  io->OnProgress = [](void*, int) {};
  io->OnFinishWork = [](void*) {};
  try {
    io->LoadFromFile(path);
  } catch (const EImageIOError& e) {
    throw EFileError(path, e.what());
  }
  if (io->Aborting()) throw EFileError(path, io->LastError());
  if (view.PxBitmap()->IsEmpty()) throw EFileError(path, "the file holds no picture");
  if (options.onWarning && !io->Warning().empty()) options.onWarning(path, io->Warning());
}

void FlattenLook(TImageView& view, int look, int opacity, TPxBitmap& out,
                 const std::function<void(int rows)>& bandDone) {
  std::optional<bool> slider = ApplyLook(view, look);
  if (slider.value_or(false) && opacity != 255) SetLookOpacity(view, opacity);
  // An empty target is made anew; a given one is drawn into where it is,
  // its content replaced: white wherever the stack does not cover it.
  const TColor grey = view.Background;
  view.Background = kWhite;
  view.LayersDrawTo(&out, bandDone, true);
  view.Background = grey;
  if (out.IsEmpty()) throw std::bad_alloc();
}

void SavePicture(const TPxBitmap& picture, const std::string& path, const TImageIOParams& params,
                 const TFileWarning& onWarning) {
  TImageIO io(nullptr);
  io.Params = params;
  // the save only reads the picture
  io.SetAttachedBitmap(const_cast<TPxBitmap*>(&picture));
  try {
    io.SaveToFile(path);
  } catch (const EImageIOError& e) {
    throw EFileError(path, e.what());
  }
  if (io.Aborting()) throw EFileError(path, io.LastError());
  if (onWarning && !io.Warning().empty()) onWarning(path, io.Warning());
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return NormalisedPath(a) == NormalisedPath(b);
}

namespace {

// The rows of a picture being drawn, handed to its writer as they become
// final.
class TRowGate {
public:
  void Reset() {
    std::lock_guard<std::mutex> lock(fMutex);
    fRows = 0;
    fFailed = false;
  }
  void Publish(int rows) {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fRows = std::max(fRows, rows);
    }
    fChanged.notify_all();
  }
  // The picture will not be finished: the writer stops.
  void Fail() {
    {
      std::lock_guard<std::mutex> lock(fMutex);
      fFailed = true;
    }
    fChanged.notify_all();
  }
  int Wait(int rows) {
    std::unique_lock<std::mutex> lock(fMutex);
    fChanged.wait(lock, [&] { return fFailed || fRows >= rows; });
    return fFailed ? 0 : fRows;
  }

private:
  std::mutex fMutex;
  std::condition_variable fChanged;
  int fRows = 0;
  bool fFailed = false;
};

// One look written and no layers kept: the layers it hides need no work.
TConversionOptions StackOptions(const std::vector<TFileTarget>& targets, const TFileConversion& options) {
  TConversionOptions conv;
  conv.autoEnhance = options.autoEnhance;
  if (targets.size() == 1 && options.layerPaths.empty()) conv.onlyLook = targets[0].look;
  return conv;
}

}  // namespace

int FileConversionSteps(const std::vector<TFileTarget>& targets, const TFileConversion& options) {
  return 1 + ConversionSteps(StackOptions(targets, options)) + (options.layerPaths.empty() ? 0 : 1) +
         static_cast<int>(targets.size());
}

void ConvertFile(TImageView& view, const std::string& input, const std::vector<TFileTarget>& targets,
                 const TFileConversion& options) {
  std::vector<std::string> outputs;
  for (const TFileTarget& t : targets) outputs.push_back(t.path);
  outputs.insert(outputs.end(), options.layerPaths.begin(), options.layerPaths.end());
  for (const std::string& out : outputs)
    if (SameFile(out, input))
      throw std::invalid_argument("refusing to overwrite the input file " + input + " with " + out);
  auto step = [&options] {
    if (options.onStep) options.onStep();
  };

  TLoadOptions load;
  load.autoOrient = options.autoOrient;
  load.sizeCheck = options.sizeCheck;
  load.onWarning = options.onWarning;
  LoadPicture(view, input, load);
  std::string error;
  for (const std::string& out : outputs)
    if (!CheckSaveSize(FileTypeForSaveExtension(LowerExtension(out)), view.PxBitmap()->Width(),
                       view.PxBitmap()->Height(), error))
      throw EFileError(out, "cannot write " + out + ": " + error);
  // Every output keeps the input's resolution and metadata.
  TImageIOParams params = IO(view)->Params;
  params.SetLossyQuality(options.quality);
  params.StripMetadata = options.stripMetadata;
  params.StripLocation = options.stripLocation;
  step();

  ConvertStack(view, StackOptions(targets, options));

  if (!options.layerPaths.empty()) {
    const int layers = std::min(view.LayersCount(), static_cast<int>(options.layerPaths.size()));
    for (int n = 0; n < layers; ++n)
      SavePicture(*view.Layers(n)->Bitmap, options.layerPaths[static_cast<size_t>(n)], params,
                  options.onWarning);
    step();
  }

  if (options.createFolders)
    for (const TFileTarget& t : targets) {
      std::error_code ec;
      fs::create_directories(fs::path(t.path).parent_path(), ec);
    }
  // The flattened looks take only what describes the picture from the load.
  TImageIOParams lookParams;
  lookParams.SetLossyQuality(options.quality);
  lookParams.DpiX = params.DpiX;
  lookParams.DpiY = params.DpiY;
  lookParams.Metadata = params.Metadata;
  lookParams.StripMetadata = options.stripMetadata;
  lookParams.StripLocation = options.stripLocation;
  // Each look is written on a thread of its own, following the composite
  // band by band and going on while the next looks are composited: the
  // encoder works on one core, and with several looks two of them are
  // written at once so that both cores stay busy.
  constexpr size_t kInFlight = 3;  // composited pictures kept: 2 written, 1 drawn
  struct TWrite {
    TPxBitmap flat;
    TRowGate gate;
    std::thread encoder;
    std::exception_ptr error;
  };
  std::array<TWrite, kInFlight> writes;
  auto finish = [&](TWrite& w) {
    if (!w.encoder.joinable()) return;
    w.encoder.join();
    if (w.error) std::rethrow_exception(std::exchange(w.error, nullptr));
    step();
  };
  try {
    for (size_t k = 0; k < targets.size(); ++k) {
      TWrite& w = writes[k % kInFlight];
      finish(w);  // the look written from this picture before
      w.flat.FreeImage();
      w.gate.Reset();
      // The writer starts once the picture has its size.
      auto startWriter = [&w, &lookParams, &options, path = targets[k].path] {
        TImageIOParams params = lookParams;
        params.WaitForRows = [&w](int rows) { return w.gate.Wait(rows); };
        w.encoder = std::thread([&w, &options, path, params = std::move(params)] {
          try {
            SavePicture(w.flat, path, params, options.onWarning);
          } catch (...) {
            w.error = std::current_exception();
          }
        });
      };
      try {
        FlattenLook(view, targets[k].look, options.opacity, w.flat, [&](int rows) {
          if (!w.encoder.joinable()) startWriter();
          w.gate.Publish(rows);
        });
        if (!w.encoder.joinable()) startWriter();
      } catch (...) {
        w.gate.Fail();
        throw;
      }
      w.gate.Publish(w.flat.Height());
    }
    for (size_t k = targets.size(); k < targets.size() + kInFlight; ++k) finish(writes[k % kInFlight]);
  } catch (...) {
    for (TWrite& w : writes)
      if (w.encoder.joinable()) w.encoder.join();
    throw;
  }
}

}  // namespace velmora
