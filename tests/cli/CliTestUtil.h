// Helpers of the converter's end-to-end tests: running the program and
// small input files.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace clitest {

struct Result {
  int status;
  std::string err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the converter through the shell; `shellPrefix` (e.g. "ulimit -f 4;")
// sets up its surroundings.
inline Result RunConvert(const std::vector<std::string>& args, const fs::path& dir,
                         const std::string& shellPrefix = "") {
  std::string cmd = shellPrefix + Quote(VELMORA_CONVERT_EXE);
  for (const auto& a : args) cmd += " " + Quote(a);
  fs::path errFile = dir / "stderr.txt";
  cmd += " 2>" + Quote(errFile.string()) + " >" + Quote((dir / "stdout.txt").string());
  int raw = std::system(cmd.c_str());
  std::ifstream e(errFile);
  std::string err((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err};
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A small 24-bit bottom-up BMP with a colourful pattern.
inline void WriteBmp(const fs::path& p, int w, int h, int seed) {
  const int rowLen = (w * 3 + 3) & ~3;
  const uint32_t dataSize = static_cast<uint32_t>(rowLen * h);
  std::vector<uint8_t> f(54 + dataSize, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, 54 + dataSize);
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  put32(22, static_cast<uint32_t>(h));
  f[26] = 1;
  f[28] = 24;
  put32(34, dataSize);
  put32(38, 2835);
  put32(42, 2835);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &f[54 + static_cast<size_t>(y) * rowLen + x * 3];
      px[0] = uint8_t(x * 9 + seed);
      px[1] = uint8_t(y * 11 + x);
      px[2] = uint8_t((x * y + seed * 3) & 0xFF);
    }
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

struct CliTest : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("velmora-cli-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
};

}  // namespace clitest
