#include "cli/Converter.h"

int main(int argc, char** argv) {
  velmora::cli::TOptions options;
  int status = velmora::cli::ParseArguments(argc, argv, options);
  if (status >= 0) return status;
  return velmora::cli::Run(options);
}
