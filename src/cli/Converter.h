// velmora-convert: applies the window's conversion and looks to files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::cli {

struct TOptions {
  std::vector<std::string> inputs;
  std::string output;        // file (one input) or folder
  int look = 0;
  bool autoEnhance = false;
  int opacity = 255;
  bool allLooks = false;
  std::string format;        // extension when writing into a folder; empty:
                             // the input's own where it can be written, else png
  int quality = 80;
  std::string dumpLayers;    // folder for the ten layers, or empty
  int jobs = 0;              // 0: number of cores
  int64_t maxMemory = 0;     // bytes one conversion (and all at once) may use; 0: the default budget
  bool quiet = false;
  bool recursive = false;    // folders given as input: their subfolders too
  bool skipExisting = false; // leave outputs that are already there
  bool autoOrient = true;      // turn photos upright as their files say
  bool stripMetadata = false;  // write no EXIF, XMP or IPTC
  bool stripLocation = false;  // write no GPS data
};

// Parses argv. Returns -1 to go on converting, otherwise the exit status
// (0 after --help/--version/--list-looks, 2 for a usage error, message
// already printed).
int ParseArguments(int argc, char** argv, TOptions& options);

// Converts every input; 0 when all converted, 1 when some failed.
int Run(const TOptions& options);

}  // namespace velmora::cli
