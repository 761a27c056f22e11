#include "cli/Converter.h"
#include "imaging/PxBitmap.h"
#include "io/TempFiles.h"

int main(int argc, char** argv) {
  velmora::KeepFreedPictureMemory();
  // An interrupted run leaves no half-written file behind.
  velmora::InstallTempFileCleanup();
  velmora::cli::TOptions options;
  int status = velmora::cli::ParseArguments(argc, argv, options);
  if (status >= 0) return status;
  return velmora::cli::Run(options);
}
