// One application object for the whole test program (widgets need it).
#pragma once

#include "platform/Application.h"

namespace velmora {

inline TApplication& TestApp() {
  static int argc = 1;
  static char arg0[] = "velmora-test";
  static char* argv[] = {arg0, nullptr};
  // Never destroyed: Qt must not be torn down during static destruction.
  static TApplication* app = new TApplication(argc, argv);
  return *app;
}

}  // namespace velmora
