// Temporary files that must not outlive an interrupted program.
//
// Writers register the hidden file they are filling and unregister it once
// it is renamed into place or removed. InstallTempFileCleanup() makes
// SIGINT, SIGTERM and SIGHUP remove every registered file and end the
// program with status 128 + the signal number. Registration is thread-safe
// and the handler is async-signal-safe (fixed slots, unlink, _exit).
#pragma once

#include <string>

namespace velmora {

// A slot number for UnregisterTempFile; -1 when every slot is taken (the
// file is then simply not removed on a signal).
int RegisterTempFile(const std::string& path);
void UnregisterTempFile(int slot);

// Installs the signal handlers (once; later calls do nothing).
void InstallTempFileCleanup();

}  // namespace velmora
