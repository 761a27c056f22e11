// The converter and the files around it: outputs planned against inputs and
// each other, special files, write failures, interruption, resolution.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CliTestUtil.h"

using namespace clitest;

namespace {

// Hidden temporary files a save leaves beside its target when interrupted.
std::vector<std::string> Hidden(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
  return out;
}

// pHYs of a PNG in pixels per metre (x), 0 when absent.
uint32_t PngPhysX(const fs::path& p) {
  const std::string b = ReadFile(p);
  // Takes the first "pHYs" in the file. The chunk type is followed by X and then Y pixels per unit
  // as big-endian 32-bit values, so 2835 is read from the bytes 00 00 0B 13.
  const size_t at = b.find("pHYs");
  if (at == std::string::npos || at + 8 > b.size()) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + 4 + i]);
  return v;
}

}  // namespace

TEST_F(CliTest, DumpsNeverLandOnInputsOrOtherOutputs) {
  WriteBmp(dir / "in.bmp", 16, 12, 5);
  // An input named like a dumped layer (its content is never read).
  {
    // Dumping into dir would write layer-1.png over this input, so the run fails before anything
    // is written: no layer-0.png and no out.png either.
    std::ofstream(dir / "layer-1.png") << "my photo";
  }
  Result r = RunConvert({"-q", "--dump-layers", dir.string(), "-o", (dir / "out.png").string(),
                         (dir / "layer-1.png").string()},
                        dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("overwrite the input file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir / "layer-1.png"), "my photo");
  EXPECT_FALSE(fs::exists(dir / "layer-0.png"));
  EXPECT_FALSE(fs::exists(dir / "out.png"));

  // The look's output named like a dump: nothing is written at all.
  r = RunConvert({"-q", "-o", (dir / "d" / "layer-0.png").string(), "--dump-layers", (dir / "d").string(),
                  (dir / "in.bmp").string()},
                 dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("would be written twice"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "d" / "layer-0.png"));
  EXPECT_FALSE(fs::exists(dir / "d" / "layer-9.png"));
}

TEST_F(CliTest, RefusesInputsThatAreNotRegularFiles) {
  // mkfifo returns 0 on success. The converter has to reject the FIFO by its file type before
  // trying to read it.
  ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  // Nobody writes to the pipe: reading it would wait forever.
  Result r = RunConvert({"-q", "-o", (dir / "out.png").string(), (dir / "pipe.png").string()}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

TEST_F(CliTest, WritesThroughADanglingLink) {
  WriteBmp(dir / "in.bmp", 16, 12, 5);
  fs::create_directories(dir / "real");
  // The link's target is relative to dir and does not exist yet. After the run, the link must
  // still be a link and the file must appear behind it in dir/real.
  fs::create_symlink("real/out.png", dir / "link.png");
  Result r = RunConvert({"-q", "-o", (dir / "link.png").string(), (dir / "in.bmp").string()}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_TRUE(fs::is_regular_file(dir / "real" / "out.png"));
}

TEST_F(CliTest, OutputFormatLimitsAreCheckedBeforeConverting) {
  // A single row of 1048576 pixels is wider than the 1000000 PNG limit, so the run fails and
  // leaves no output file.
  WriteBmp(dir / "wide.bmp", 1048576, 1, 3);
  Result r = RunConvert({"-q", "-o", (dir / "wide.png").string(), (dir / "wide.bmp").string()}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("PNG files hold at most 1000000 x 1000000 pixels"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "wide.png"));
}

TEST_F(CliTest, FailedWriteNamesTheFileAndTheReason) {
  WriteBmp(dir / "in.bmp", 64, 64, 5);
  // Files may not grow past 4 KB: every write beyond fails as a full disk would.
  Result r = RunConvert({"-q", "-o", (dir / "out.bmp").string(), (dir / "in.bmp").string()}, dir,
                        "trap '' XFSZ; ulimit -f 4; ");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot write file \"" + (dir / "out.bmp").string() + "\". File too large"),
            std::string::npos)
      << r.err;
  // A failed save leaves neither the target nor a hidden temporary file beside it.
  EXPECT_FALSE(fs::exists(dir / "out.bmp"));
  EXPECT_TRUE(Hidden(dir).empty());
}

TEST_F(CliTest, InterruptedWriteLeavesNoTemporaryFile) {
  WriteBmp(dir / "in.bmp", 1200, 900, 5);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // fork and execl start the converter without a shell, so pid is the converter's own and the
    // signal reaches it; _exit(127) runs only when exec fails.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(VELMORA_CONVERT_EXE, VELMORA_CONVERT_EXE, "-q", "--all-looks", "--format", "tif", "-o",
            out.c_str(), (dir / "in.bmp").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Stop it while one of its files is being written.
    bool caught = false;
    int status = 0;
    // Busy-polls until a hidden file shows up in out or the converter exits on its own; waitpid
    // with WNOHANG returns 0 while it is still running.
    while (!caught && waitpid(pid, &status, WNOHANG) == 0) {
      if (!Hidden(out).empty()) {
        kill(pid, sig);
        caught = true;
      }
    }
    if (caught) waitpid(pid, &status, 0);
    EXPECT_TRUE(Hidden(out).empty());
    if (!caught) {
      ADD_FAILURE() << "the run ended before a write could be interrupted";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    // The converter handles the signal and exits with 128 plus its number, for example 130 for
    // SIGINT, rather than being killed by it.
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
  }
}

TEST_F(CliTest, OutputsKeepTheInputResolution) {
  WriteBmp(dir / "in.bmp", 16, 12, 5);  // 2835 pixels per metre: 72 dpi
  Result r = RunConvert({"-q", "--dump-layers", (dir / "d").string(), "-o", (dir / "out.png").string(),
                         (dir / "in.bmp").string()},
                        dir);
  ASSERT_EQ(r.status, 0) << r.err;
  // The BMP's 2835 pixels per metre must reach the converted output and the dumped layers alike.
  EXPECT_EQ(PngPhysX(dir / "out.png"), 2835u);
  EXPECT_EQ(PngPhysX(dir / "d" / "layer-0.png"), 2835u);
  EXPECT_EQ(PngPhysX(dir / "d" / "layer-9.png"), 2835u);
}

TEST_F(CliTest, PicturesBeyondTheMemoryBudgetAreRefusedFromTheHeader) {
  WriteBmp(dir / "in.bmp", 1024, 1024, 5);  // about 97 MB to convert
  // 80M is below the 97 MB this picture needs, so the run fails with no output. 1G lets it
  // through, and a size that is not a number is a usage error.
  Result r = RunConvert({"-q", "--max-memory", "80M", "-o", (dir / "out.png").string(), (dir / "in.bmp").string()},
                        dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("in.bmp: needs 97 MB, more than the 80 MB allowed; raise it with --max-memory"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.png"));
  r = RunConvert({"-q", "--max-memory", "1G", "-o", (dir / "out.png").string(), (dir / "in.bmp").string()}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RunConvert({"--max-memory", "lots", (dir / "in.bmp").string()}, dir).status, 2);
}
