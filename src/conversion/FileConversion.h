// Converting pictures and files: loading, the flattened look, and the safe
// save. One code path for the command-line converter and the Python module,
// so both give the same bits and follow the same rules for files.
//
// - Failures of a file (cannot be opened, cannot be decoded, cannot be
//   written) throw EFileError naming the file; exhausted memory throws
//   std::bad_alloc; an output that would replace the input throws
//   std::invalid_argument.
// - Every output goes through TImageIO's save: a temporary file in the target
//   folder renamed over the target only when complete.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/ImageView.h"
#include "io/Codec.h"
#include "io/ImageIOParams.h"

namespace velmora {

class EFileError : public std::runtime_error {
public:
  EFileError(std::string file, const std::string& reason)
      : std::runtime_error(reason), fFile(std::move(file)) {}
  const std::string& File() const { return fFile; }

private:
  std::string fFile;
};

// A view for batch work: nobody can undo there, so no undo snapshots.
void PrepareBatchView(TImageView& view);

// Reports metadata a load or save left out (one line each); the file
// itself still converts.
using TFileWarning = std::function<void(const std::string& file, const std::string& lines)>;

struct TLoadOptions {
  bool autoOrient = true;    // turn the picture upright as its file records
  TLoadSizeCheck sizeCheck;  // asked with the size before any pixel memory is taken
  TFileWarning onWarning;
};

// Loads `path` into the view's current layer as the window's Open does,
// keeping the file's metadata in the view's I/O parameters. A file that
// loads only in part counts as failed.
void LoadPicture(TImageView& view, const std::string& path, const TLoadOptions& options = {});

// Applies `look` (0..kLookCount-1) and, when the look shows the opacity
// slider, `opacity` (0..255); then flattens the stack over white, as the print
// preview shows it, into `out`: 24-bit, made anew when empty, otherwise drawn
// into where it is (it should have the picture's size then).
// With `bandDone`, the stack is drawn in bands of rows from the top and
// bandDone(rows) follows each (see TImageView::LayersDrawTo).
void FlattenLook(TImageView& view, int look, int opacity, TPxBitmap& out,
                 const std::function<void(int rows)>& bandDone = nullptr);

// Writes `picture` to `path` (format by extension) with the given
// parameters' quality, resolution and metadata.
void SavePicture(const TPxBitmap& picture, const std::string& path, const TImageIOParams& params,
                 const TFileWarning& onWarning = {});

// The absolute, lexically normal form of a path (links not followed).
std::string NormalisedPath(const std::string& path);

// True when both paths name one file: the same inode, or the same normalised
// path when one does not exist yet.
bool SameFile(const std::string& a, const std::string& b);

struct TFileTarget {
  int look;
  std::string path;
};

struct TFileConversion {
  bool autoEnhance = false;
  int opacity = 255;
  int quality = 80;
  // Also write the stack's layers, bottom first, to these files.
  std::vector<std::string> layerPaths;
  bool autoOrient = true;
  bool stripMetadata = false;  // no EXIF, XMP or IPTC in the outputs
  bool stripLocation = false;  // no GPS location in the outputs
  TLoadSizeCheck sizeCheck;    // see TLoadOptions
  TFileWarning onWarning;
  bool createFolders = false;  // make the targets' missing folders once the input has loaded
  // Called after the load, after the layers are written and after each
  // target (progress).
  std::function<void()> onStep;
};

// Loads `input` into `view` (fresh, set up by the caller), builds the stack
// and writes every target with the input's resolution and metadata. Refuses before any
// work an output that is the input itself, and before the stack is built a
// picture some output's format cannot hold. With one target and no layers
// kept, only the layers that look draws are computed. Looks are encoded on
// threads of their own while the next ones are composited; an error of any
// write is thrown once every write has ended.
// How many times ConvertFile calls onStep, plus the stack's operations
// (each reports progress through the view, then finishes).
int FileConversionSteps(const std::vector<TFileTarget>& targets, const TFileConversion& options);

void ConvertFile(TImageView& view, const std::string& input, const std::vector<TFileTarget>& targets,
                 const TFileConversion& options);

}  // namespace velmora
