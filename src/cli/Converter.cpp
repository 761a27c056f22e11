/*
 * Command-line batch conversion: ParseArguments fills TOptions and must run first, returning -1 to
 * go on or an exit status, and Run then works from those options. Run expands folder inputs into
 * picture files and plans every output of every input (one per look, plus optional layer dumps)
 * before anything is written. Planning refuses outputs that would overwrite an input or be written
 * twice. A pool of worker threads then pulls job indices from a shared atomic counter, and each
 * job converts one file through ConvertFile under one shared memory reservation budget. All
 * workers report to a single TProgress, which serialises output on standard error with its mutex.
 */
#include "cli/Converter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "conversion/Conversion.h"
#include "conversion/FileConversion.h"
#include "conversion/MemoryBudget.h"
#include "imaging/ImageView.h"
#include "io/Codec.h"

namespace fs = std::filesystem;

namespace velmora::cli {

namespace {

const char* const kProgram = "velmora-convert";
// The option's name is handed to the memory budget checks, so a refusal can name the option that
// raises the limit.
const char* const kRaiseMemory = "--max-memory";

// The text is a printf format, so a literal percent sign is written as %%; --help sends it to
// standard output.
void PrintUsage(FILE* to) {
  std::fprintf(to,
               "Usage: velmora-convert [OPTIONS] INPUT...\n"
               "Turns each photo into Velmora's ten-layer effect stack and writes the chosen look.\n"
               "\n"
               "  -o, --output PATH      output file (one input) or folder (several inputs, or\n"
               "                         --all-looks); default: the current folder\n"
               "  -l, --look LOOK        look index 0-12 or its exact name (default 0,\n"
               "                         \"Classic Black & White\")\n"
               "  -a, --auto-enhance     enhance the picture first, like the \"Auto Enhance\" box\n"
               "      --opacity N        look opacity 0-255, like the slider (default 255)\n"
               "      --all-looks        write every look of each input\n"
               "      --format EXT       output format when writing into a folder (default: the\n"
               "                         input's own format where it can be written, else png)\n"
               "  -r, --recursive        convert the pictures in the subfolders of a folder\n"
               "                         given as input too, keeping their relative paths\n"
               "      --skip-existing    leave outputs that are already there (to resume a batch)\n"
               "      --quality N        JPEG, WebP and AVIF quality 1-100 (default 80)\n"
               "      --no-auto-orient   keep photos as stored instead of turning them upright\n"
               "                         as their EXIF or TIFF orientation says\n"
               "      --strip-metadata   write no EXIF, XMP or IPTC (the colour profile stays)\n"
               "      --strip-location   write no GPS location\n"
               "      --dump-layers DIR  also write the ten layers of the stack as\n"
               "                         DIR/layer-0.png ... layer-9.png (DIR/STEM-layer-N.png\n"
               "                         with several inputs)\n"
               "  -j, --jobs N           files converted at once (default: the number of cores)\n"
               "      --max-memory SIZE  memory the conversions may use together, e.g. 8G or\n"
               "                         1500M (default: the smaller of 4 GB and 75%% of the\n"
               "                         memory available); larger pictures are refused\n"
               "  -q, --quiet            no progress output\n"
               "      --list-looks       print the thirteen looks, one per line: index, tab, name\n"
               "  -h, --help             show this help\n"
               "      --version          show the version\n"
               "\n"
               "A folder given as input stands for the pictures in it. Formats: avif, bmp, gif,\n"
               "jpg, pcx, png, tga, tif, webp; inputs may also be heic/heif. Input files are\n"
               "never overwritten; each output is written to a temporary file that replaces the\n"
               "target when complete. Outputs keep the input's EXIF, XMP, IPTC and colour\n"
               "profile where the format holds them (avif, jpg, png, tif, webp); metadata that\n"
               "cannot be read is left out with a warning and does not fail the file. On a\n"
               "terminal a batch shows one progress line; otherwise each finished file is named\n"
               "on standard error. A batch ends with a summary naming the files that failed.\n"
               "Exit status: 0 all converted, 1 some failed, 2 usage error.\n");
}

// Returns 2, which ParseArguments passes on as the process's exit status.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry 'velmora-convert --help' for more information.\n", kProgram,
               message.c_str());
  return 2;
}

// The whole string must be a base-10 number: "12x" fails because end stops at 'x', an overflow
// sets errno, and the bounds are inclusive, so ParseInt("256", 0, 255, v) fails and leaves v
// untouched.
bool ParseInt(const std::string& s, int lo, int hi, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// One planned input with all its outputs; Run builds every job before any worker starts, and the
// workers only read them.
struct TJob {
  std::string input;
  std::string relative;  // subfolder of the output folder (inputs found in a folder)
  // One target per look to write: a single one, or every look with --all-looks.
  std::vector<TFileTarget> targets;
  std::vector<std::string> dumps;  // the stack's layers, bottom first (or none)
  std::string error;  // set when the job cannot run at all
  bool skipped = false;  // every output already there (--skip-existing)
};

// One input file and where below the output folder its outputs go.
struct TInput {
  std::string path;
  std::string relative;
  std::string error;  // a folder without pictures
};

// The inputs as files: a folder stands for the pictures in it (with
// `recursive`, in its subfolders too), in name order, leaving out the
// output folder when it lies inside. A folder that cannot be read or holds
// no pictures stays as an input that fails with the reason.
std::vector<TInput> ExpandInputs(const TOptions& o, const std::string& outputFolder) {
  std::vector<TInput> out;
  std::error_code ec;
  // weakly_canonical also works for a path that does not exist yet, so the output folder can be
  // compared with folders found in the walk.
  const fs::path skip = fs::weakly_canonical(outputFolder, ec);
  for (const std::string& in : o.inputs) {
    // Anything that is not a folder, a missing path included, passes through as a file; if it
    // cannot be loaded, that shows when it is converted.
    if (!fs::is_directory(in, ec)) {
      out.push_back({in, "", ""});
      continue;
    }
    std::vector<TInput> found;
    auto consider = [&](const fs::directory_entry& e) {
      std::error_code fe;
      // Only files whose lowercased extension is a loadable type count; relative is the file's
      // folder below the input folder, e.g. "photos/2019/a.jpg" under "photos" gives "2019", and a
      // file directly inside gives ".".
      if (e.is_regular_file(fe) && FileTypeForLoadExtension(LowerExtension(e.path().string())) != ioUnknown)
        found.push_back({e.path().string(), e.path().parent_path().lexically_relative(in).lexically_normal().string(), ""});
    };
    std::error_code walk;
    if (o.recursive) {
      // Subfolders that deny access are passed over; any other error stops the walk and is
      // reported as the folder's failure.
      fs::recursive_directory_iterator it(in, fs::directory_options::skip_permission_denied, walk), end;
      for (; !walk && it != end; it.increment(walk)) {
        std::error_code de;
        // The output folder is not descended into, so outputs of an earlier run inside the input
        // tree are not converted again.
        if (it->is_directory(de) && fs::weakly_canonical(it->path(), de) == skip) {
          it.disable_recursion_pending();
          continue;
        }
        consider(*it);
      }
    } else {
      fs::directory_iterator it(in, walk), end;
      for (; !walk && it != end; it.increment(walk)) consider(*it);
    }
    // On a failed walk, the pictures found so far are dropped and the folder becomes one failing
    // input.
    if (walk) {
      out.push_back({in, "", "cannot read the folder: " + walk.message()});
      continue;
    }
    if (found.empty()) out.push_back({in, "", "no pictures in this folder"});
    // Sorting by full path gives the same order whatever order the directory listing has.
    std::sort(found.begin(), found.end(), [](const TInput& a, const TInput& b) { return a.path < b.path; });
    for (TInput& f : found) {
      // "." means directly in the input folder, which maps to the output folder itself.
      if (f.relative == ".") f.relative.clear();
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The extension of a folder-mode output: --format, else the input's own
// where it can be written, else png.
std::string OutputExtension(const TOptions& o, const std::string& input) {
  // ParseArguments has already checked --format and stripped a leading dot.
  if (!o.format.empty()) return o.format;
  const std::string ext = fs::path(input).extension().string();
  // extension() keeps the dot, so size > 1 rules out an empty or bare "." extension; an input
  // whose extension cannot be written falls to png.
  if (ext.size() > 1 && FileTypeForSaveExtension(ext.substr(1)) != ioUnknown) return ext.substr(1);
  return "png";
}

// Overall progress on standard error: on a terminal one line kept up to
// date (files done of all, photos per second, time left); otherwise one
// plain line per finished file. The summary at the end names every failure.
class TProgress {
public:
  using TClock = std::chrono::steady_clock;
  // isatty(2) asks whether standard error, where everything here is printed, is a terminal.
  TProgress(size_t files, bool quiet)
      : fFiles(files), fQuiet(quiet), fTty(isatty(2) != 0), fStart(TClock::now()) {}

  void Update(size_t job, double fraction, const std::string& name) {
    // The fraction and name are stored before the 100 ms throttle check, so an update that is not
    // drawn still counts in the next line that is.
    if (fQuiet || !fTty) return;
    std::lock_guard<std::mutex> lock(fMutex);
    fFraction[job] = fraction;
    fLastName = name;
    const TClock::time_point now = TClock::now();
    if (now - fLastShown < std::chrono::milliseconds(100)) return;
    fLastShown = now;
    ShowLine(now);
  }

  // The job's partial fraction is dropped because fDone now counts it whole. Failures are recorded
  // even when quiet so that Close can list them, and they print no line here because Error already
  // did.
  void Finished(size_t job, const std::string& input, const std::vector<TFileTarget>& targets, bool ok,
                bool skipped) {
    std::lock_guard<std::mutex> lock(fMutex);
    fFraction.erase(job);
    ++fDone;
    if (skipped) ++fSkipped;
    if (!ok) fFailed.emplace_back(job, input);
    if (fQuiet || !ok) return;
    if (!fTty) {
      std::string outs = targets.size() == 1 ? targets[0].path
                                             : std::to_string(targets.size()) + " files";
      std::fprintf(stderr, "%s: [%zu/%zu] %s %s %s\n", kProgram, fDone, fFiles, input.c_str(),
                   skipped ? "kept" : "->", outs.c_str());
    } else {
      ShowLine(TClock::now());
    }
  }

  void Error(const std::string& file, const std::string& reason) {
    std::lock_guard<std::mutex> lock(fMutex);
    // The progress line is erased first so the message starts at column 0, and fShown is cleared
    // so ClearLine later does not erase the message.
    ClearLine();
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, file.c_str(), reason.c_str());
    fShown = false;
  }

  // Metadata left out: the file still converts.
  void Warning(const std::string& file, const std::string& lines) {
    if (lines.empty()) return;
    std::lock_guard<std::mutex> lock(fMutex);
    ClearLine();
    size_t start = 0;
    // One warning line per line of text; a trailing newline yields no empty warning, since start
    // then equals the size.
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      std::fprintf(stderr, "%s: %s: warning: %s\n", kProgram, file.c_str(), lines.substr(start, end - start).c_str());
      start = end + 1;
    }
  }

  void Close() {
    std::lock_guard<std::mutex> lock(fMutex);
    ClearLine();
    const double seconds = std::chrono::duration<double>(TClock::now() - fStart).count();
    // The count of files converted leaves out failures and skips: 10 files with 2 failed and 1
    // skipped print "7 of 10".
    if (!fQuiet && fFiles > 1) {
      std::fprintf(stderr, "%s: %zu of %zu files converted in %.1f s", kProgram,
                   fDone - fFailed.size() - fSkipped, fFiles, seconds);
      if (fSkipped > 0) std::fprintf(stderr, ", %zu left as they were", fSkipped);
      std::fprintf(stderr, "\n");
    }
    // For a batch the failures are listed even with --quiet; for a single file only when not
    // quiet.
    if (!fFailed.empty() && (fFiles > 1 || !fQuiet)) {
      // Pairs sort by job index first, which is the planned order; workers finish in any order.
      std::sort(fFailed.begin(), fFailed.end());  // in the order given
      std::fprintf(stderr, "%s: %zu of %zu files failed:\n", kProgram, fFailed.size(), fFiles);
      for (const auto& [job, name] : fFailed) std::fprintf(stderr, "  %s\n", name.c_str());
    }
  }

private:
  void ShowLine(TClock::time_point now) {
    if (fQuiet || !fTty) return;
    // partial is the finished files plus the fractions of running ones. With 10 files, partial 2.5
    // after 5 s gives a rate of 0.5, so (10 − 2.5) / 0.5 = 15 s, shown as "0:15 left".
    double partial = static_cast<double>(fDone);
    for (auto& [j, f] : fFraction) partial += f;
    const double seconds = std::chrono::duration<double>(now - fStart).count();
    const double rate = seconds > 0 ? partial / seconds : 0;
    char left[32] = "";
    if (rate > 0 && partial > 0) {
      const auto s = static_cast<long>((static_cast<double>(fFiles) - partial) / rate + 0.5);
      std::snprintf(left, sizeof left, ", %ld:%02ld left", s / 60, s % 60);
    }
    std::string shown = fs::path(fLastName).filename().string();
    // A name longer than 32 characters is cut to 29 plus "...", which makes 32.
    if (shown.size() > 32) shown = shown.substr(0, 29) + "...";
    // \033[K erases the rest of the line so a shorter line leaves no tail of the previous one;
    // photos/s counts only whole files, with the time floored at 1 ms.
    std::fprintf(stderr, "\r%s: %zu/%zu done, %.2f photos/s%s  %s\033[K", kProgram, fDone, fFiles,
                 static_cast<double>(fDone) / std::max(seconds, 1e-3), left, shown.c_str());
    std::fflush(stderr);
    fShown = true;
  }
  void ClearLine() {
    if (fShown) std::fprintf(stderr, "\r\033[K");
    fShown = false;
  }

  std::mutex fMutex;
  size_t fFiles;
  size_t fDone = 0, fSkipped = 0;
  bool fQuiet, fTty;
  bool fShown = false;
  TClock::time_point fStart, fLastShown{};
  // One entry per running job, keyed by job index, holding that job's fraction from 0 to 1.
  std::map<size_t, double> fFraction;
  std::string fLastName;
  std::vector<std::pair<size_t, std::string>> fFailed;  // job index, input
};

// One input: load as Open does, convert, then each look flattened over white
// as the print preview shows it.
void ConvertOne(const TOptions& options, const TJob& job, size_t jobIndex, TProgress& progress,
                TMemoryReservations& memory) {
  // What the picture needs is reserved from its header, before any pixel
  // is decoded, and given back when this conversion's buffers are gone
  // (declared first: released last).
  struct THeld {
    TMemoryReservations& memory;
    int64_t bytes = 0;
    ~THeld() { memory.Release(bytes); }
  } held{memory};
  TImageView view;
  PrepareBatchView(view);

  TFileConversion conv;
  conv.autoEnhance = options.autoEnhance;
  conv.opacity = options.opacity;
  conv.quality = options.quality;
  conv.layerPaths = job.dumps;
  conv.autoOrient = options.autoOrient;
  conv.stripMetadata = options.stripMetadata;
  conv.stripLocation = options.stripLocation;
  // Only a job in a subfolder of the output folder needs folders made; Run already created the
  // output folder itself.
  conv.createFolders = !job.relative.empty();
  conv.onWarning = [&progress](const std::string& file, const std::string& lines) {
    progress.Warning(file, lines);
  };
  // An error creating the dump folder is not reported here.
  if (!job.dumps.empty()) {
    std::error_code ec;
    fs::create_directories(options.dumpLayers, ec);
  }
  // Called with the picture's dimensions. The first call reserves what the conversion needs and
  // records it in held.bytes, which the destructor gives back; a later call only checks against
  // the budget.
  conv.sizeCheck = [&held](int64_t width, int64_t height, std::string& error) {
    const int64_t need = ConversionMemoryNeed(width, height);
    if (held.bytes > 0)  // already reserved: never wait holding memory
      return CheckMemoryBudget(need, held.memory.Budget(), kRaiseMemory, error);
    return held.memory.Reserve(need, held.bytes, error);
  };
  // done counts finished steps and per is the progress within the current one, so with 4 steps,
  // done 1 and per 50 the job is at (1 + 0.5) / 4 = 0.375.
  const int steps = FileConversionSteps(job.targets, conv);
  int done = 0;
  auto report = [&](int per) {
    progress.Update(jobIndex, (done + per / 100.0) / steps, job.input);
  };
  view.OnProgress = [&](void*, int per) { report(std::clamp(per, 0, 100)); };
  view.OnFinishWork = [&](void*) { ++done; };
  conv.onStep = [&] {
    ++done;
    report(0);
  };
  ConvertFile(view, job.input, job.targets, conv);
}

// Outputs go into a folder unless one file is converted to one named file.
bool FolderMode(const TOptions& o) {
  // One input "a.jpg" with -o "b.png" that is not a folder is file mode; no -o means folder mode
  // into ".". inputs must not be empty, which ParseArguments checks before it calls this.
  std::error_code ec;
  return o.inputs.size() > 1 || o.allLooks || o.output.empty() || fs::is_directory(o.output, ec) ||
         fs::is_directory(o.inputs[0], ec);
}

}  // namespace

// Returns -1 to go on with Run, 0 after --help, --version or --list-looks, and 2 on a usage error.
int ParseArguments(int argc, char** argv, TOptions& o) {
  bool lookGiven = false;
  std::string lookText;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool hasInlineValue = false;
    // Only long options split "--name=value"; a lone "--" has size 2 and is left whole.
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      size_t eq = a.find('=');
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
        a = a.substr(0, eq);
        hasInlineValue = true;
      }
    }
    // Takes the inline value, or else consumes the next argument, even one starting with '-', so
    // "-o -x" gives the output "-x".
    auto need = [&](std::string& out) -> bool {
      if (hasInlineValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Rejects "--quiet=1"; short flags never carry an inline value, so they always pass.
    auto flagOnly = [&]() { return !hasInlineValue; };
    if (a == "--") {
      // After "--" every argument is an input, even one starting with '-'.
      for (++i; i < argc; ++i) o.inputs.push_back(argv[i]);
      break;
    } else if (a == "-h" || a == "--help") {
      PrintUsage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("velmora-convert 0.1.0\n");
      return 0;
    } else if (a == "--list-looks") {
      for (int n = 0; n < kLookCount; ++n) std::printf("%d\t%s\n", n, LookNames()[static_cast<size_t>(n)]);
      return 0;
    } else if (a == "-o" || a == "--output") {
      if (!need(o.output) || o.output.empty()) return UsageError("option " + a + " needs a path");
    } else if (a == "-l" || a == "--look") {
      if (!need(lookText)) return UsageError("option " + a + " needs a look");
      lookGiven = true;
    } else if (a == "-a" || a == "--auto-enhance") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.autoEnhance = true;
    } else if (a == "--opacity") {
      std::string v;
      if (!need(v) || !ParseInt(v, 0, 255, o.opacity))
        return UsageError("--opacity needs a whole number from 0 to 255");
    } else if (a == "--all-looks") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.allLooks = true;
    } else if (a == "--format") {
      if (!need(o.format)) return UsageError("--format needs an extension");
      if (!o.format.empty() && o.format[0] == '.') o.format.erase(0, 1);
      if (FileTypeForSaveExtension(o.format) == ioUnknown)
        return UsageError("unknown output format '" + o.format + "'");
    } else if (a == "--quality") {
      std::string v;
      if (!need(v) || !ParseInt(v, 1, 100, o.quality))
        return UsageError("--quality needs a whole number from 1 to 100");
    } else if (a == "--dump-layers") {
      if (!need(o.dumpLayers) || o.dumpLayers.empty()) return UsageError("--dump-layers needs a folder");
    } else if (a == "-j" || a == "--jobs") {
      std::string v;
      if (!need(v) || !ParseInt(v, 1, 256, o.jobs))
        return UsageError("--jobs needs a whole number from 1 to 256");
    } else if (a == "--max-memory") {
      std::string v;
      if (!need(v) || !ParseMemorySize(v, o.maxMemory))
        return UsageError("--max-memory needs a size such as 8G, 1500M or 2.5GB");
    } else if (a == "-q" || a == "--quiet") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.quiet = true;
    } else if (a == "-r" || a == "--recursive") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.recursive = true;
    } else if (a == "--skip-existing") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.skipExisting = true;
    } else if (a == "--no-auto-orient") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.autoOrient = false;
    } else if (a == "--strip-metadata") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.stripMetadata = true;
    } else if (a == "--strip-location") {
      if (!flagOnly()) return UsageError("option " + a + " takes no value");
      o.stripLocation = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option '" + a + "'");
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.inputs.empty()) return UsageError("no input files");
  // The look is resolved after all arguments: a number 0 to kLookCount − 1 is an index; anything
  // else, an out-of-range number included, is looked up as a name.
  if (lookGiven) {
    if (!ParseInt(lookText, 0, kLookCount - 1, o.look)) {
      o.look = LookIndex(lookText);
      if (o.look < 0) return UsageError("unknown look '" + lookText + "' (see --list-looks)");
    }
  }
  if (!FolderMode(o) && FileTypeForSaveExtension(LowerExtension(o.output)) == ioUnknown)
    return UsageError("cannot tell the output format from '" + o.output +
                      "' (use .avif, .bmp, .gif, .jpg, .pcx, .png, .tga, .tif or .webp)");
  // --jobs accepts only 1 to 256, so 0 here means it was not given; hardware_concurrency may
  // report 0, hence the floor of 1.
  if (o.jobs == 0) o.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return -1;
}

int Run(const TOptions& o) {
  const bool folderMode = FolderMode(o);
  std::string folder = o.output.empty() ? "." : o.output;
  if (folderMode) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // This check covers both an existing folder and one just made; ec is set only when creating
    // failed.
    if (!fs::is_directory(folder)) {
      std::fprintf(stderr, "%s: %s: cannot create the output folder%s%s\n", kProgram, folder.c_str(),
                   ec ? ": " : "", ec ? ec.message().c_str() : "");
      return 1;
    }
  }

  // Plan every output first so clashes and inputs in the way are found
  // before anything is written.
  const std::vector<TInput> inputs = ExpandInputs(o, folder);
  // Inputs are recorded both by normalised name and by device and inode, so another path to the
  // same file, such as a link, is still recognised as an input.
  std::set<std::string> inputNames;
  std::set<std::pair<dev_t, ino_t>> inputFiles;
  for (const TInput& in : inputs) {
    inputNames.insert(NormalisedPath(in.path));
    struct stat st;
    if (stat(in.path.c_str(), &st) == 0) inputFiles.insert({st.st_dev, st.st_ino});
  }
  auto isInput = [&](const std::string& path) {
    struct stat st;
    return inputNames.count(NormalisedPath(path)) > 0 ||
           (stat(path.c_str(), &st) == 0 && inputFiles.count({st.st_dev, st.st_ino}) > 0);
  };
  std::vector<TJob> jobs;
  std::map<std::string, std::string> claimed;  // normalised output -> input
  for (const TInput& input : inputs) {
    const std::string& in = input.path;
    TJob job;
    job.input = in;
    job.relative = input.relative;
    job.error = input.error;
    std::vector<int> looks;
    if (o.allLooks)
      for (int n = 0; n < kLookCount; ++n) looks.push_back(n);
    else
      looks.push_back(o.look);
    for (int look : looks) {
      std::string path;
      if (folderMode) {
        std::string name = fs::path(in).stem().string();
        if (o.allLooks) {
          char num[8];
          // Look 3 gives "-03-" before the look's slug; the buffer holds the widest, "-12-", plus
          // its terminator.
          std::snprintf(num, sizeof num, "-%02d-", look);
          name += num + LookSlug(look);
        }
        path = (fs::path(folder) / input.relative / (name + "." + OutputExtension(o, in))).string();
      } else {
        path = o.output;
      }
      job.targets.push_back({look, path});
    }
    if (!o.dumpLayers.empty()) {
      // With several inputs each dump name starts with the input's stem; two inputs with the same
      // stem still clash, and the claimed map below catches that.
      const std::string prefix =
          inputs.size() > 1 ? fs::path(in).stem().string() + "-layer-" : std::string("layer-");
      for (int n = 0; n < kStackLayers; ++n)
        job.dumps.push_back((fs::path(o.dumpLayers) / (prefix + std::to_string(n) + ".png")).string());
    }
    std::vector<std::string> outputs;
    for (const TFileTarget& t : job.targets) outputs.push_back(t.path);
    outputs.insert(outputs.end(), job.dumps.begin(), job.dumps.end());
    bool allThere = true;
    for (const std::string& out : outputs) {
      // Only the first problem is kept as the job's error.
      if (job.error.empty() && isInput(out)) job.error = "refusing to overwrite the input file " + out;
      // Outputs are claimed across all jobs in planning order, so the later of two inputs aiming
      // at one file is the one that fails; an output is claimed even by a job that already has an
      // error.
      auto [it, fresh] = claimed.emplace(NormalisedPath(out), in);
      if (!fresh && job.error.empty())
        job.error = it->second == in ? "output " + out + " would be written twice"
                                     : "output " + out + " would also be written for " + it->second;
      std::error_code ec;
      allThere = allThere && fs::exists(out, ec);
    }
    // A job is skipped only when every output, layer dumps included, already exists and nothing
    // else is wrong with it.
    job.skipped = o.skipExisting && allThere && job.error.empty();
    jobs.push_back(std::move(job));
  }

  // A --max-memory of 0 or less means the default budget.
  TMemoryReservations memory(o.maxMemory > 0 ? o.maxMemory : DefaultMemoryBudget(), kRaiseMemory);
  TProgress progress(jobs.size(), o.quiet);
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  auto worker = [&]() {
    // The atomic post-increment hands each index to exactly one thread; a thread stops once it
    // draws an index past the last job.
    for (size_t j = next++; j < jobs.size(); j = next++) {
      const TJob& job = jobs[j];
      bool ok = false;
      if (!job.error.empty()) {
        progress.Error(job.input, job.error);
      } else if (job.skipped) {
        ok = true;
      } else {
        try {
          ConvertOne(o, job, j, progress, memory);
          ok = true;
        } catch (const std::bad_alloc&) {
          progress.Error(job.input, "not enough memory");
        } catch (const std::exception& e) {
          progress.Error(job.input, e.what());
        }
      }
      if (!ok) ++failed;
      progress.Finished(j, job.input, job.targets, ok, job.skipped);
    }
  };
  // There are never more threads than jobs, and the calling thread is one of them, so the pool
  // starts at 1; with no jobs, worker returns at once.
  const int threads = std::min<int>(o.jobs, static_cast<int>(jobs.size()));
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  progress.Close();
  // Planning errors count as failures too, so any of them makes the exit status 1.
  return failed > 0 ? 1 : 0;
}

}  // namespace velmora::cli
