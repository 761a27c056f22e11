#include "cli/Converter.h"
#include "imaging/PxBitmap.h"

int main(int argc, char** argv) {
  velmora::KeepFreedPictureMemory();
  velmora::cli::TOptions options;
  int status = velmora::cli::ParseArguments(argc, argv, options);
  if (status >= 0) return status;
  return velmora::cli::Run(options);
}
