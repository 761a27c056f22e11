// The native part of the Python package `velmora`: NumPy arrays in and out
// of the conversion the converter runs.
//
// - Pictures are uint8 arrays of H x W x 3 (red, green, blue) or H x W x 4
//   (with alpha), any strides; inputs are read once into the picture buffer
//   and never written.
// - The interpreter lock is released for all pixel and file work, so Python
//   threads convert in parallel.
// - File failures raise OSError naming the file, bad arguments ValueError or
//   TypeError, exhausted memory MemoryError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "conversion/Conversion.h"
#include "conversion/FileConversion.h"
#include "imaging/BlendOps.h"
#include "imaging/ImageView.h"
#include "io/Codec.h"
#include "imaging/Parallel.h"

namespace py = pybind11;

namespace velmora {

namespace {

// A caller's picture array, checked: rows of `width` pixels of `channels`
// bytes at the given byte strides.
struct TArrayPicture {
  const uint8_t* data;
  int width, height, channels;
  py::ssize_t rowStride, pixelStride, channelStride;
};

TArrayPicture Inspect(const py::object& object) {
  if (!py::isinstance<py::array>(object))
    throw py::type_error("a picture must be a numpy.ndarray of uint8, not " +
                         std::string(py::str(py::type::of(object).attr("__name__"))));
  const auto array = py::reinterpret_borrow<py::array>(object);
  if (!array.dtype().is(py::dtype::of<uint8_t>()))
    throw py::type_error("a picture must be an array of uint8, not " + std::string(py::str(array.dtype())));
  if (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4))
    throw py::value_error("a picture must have the shape (height, width, 3) or (height, width, 4), not " +
                          std::string(py::str(object.attr("shape"))));
  std::string error;
  if (!CheckDimensions(array.shape(1), array.shape(0), error)) throw py::value_error(error);
  return {static_cast<const uint8_t*>(array.data()), static_cast<int>(array.shape(1)),
          static_cast<int>(array.shape(0)), static_cast<int>(array.shape(2)),
          array.strides(0), array.strides(1), array.strides(2)};
}

// Rows are independent; a few threads copy them with the same bits.
template <class RowFn>
void ForRows(int height, int width, RowFn fn) {
  ParallelItems(height, 64, int64_t{width} * 3, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) fn(y);
  }, {});
}

// Reverses the three bytes of each of `n` pixels: the array's red, green,
// blue to the buffer's blue, green, red and back. `s` and `d` are the same
// row or do not overlap.
void SwapTriplesPlain(const uint8_t* s, uint8_t* d, int n) {
  for (int x = 0; x < n; ++x, s += 3, d += 3) {
    const uint8_t first = s[0], middle = s[1], last = s[2];
    d[0] = last;
    d[1] = middle;
    d[2] = first;
  }
}

// Sixteen pixels (three vectors) a step, each output vector put together
// from the two input vectors its bytes come from. No store overlaps a
// later load, which matters when the rows are turned in place.
struct TSwapMasks {
  alignas(16) int8_t m[3][3][16];  // [output vector][input vector][byte]
  TSwapMasks() {
    for (int o = 0; o < 3; ++o)
      for (int v = 0; v < 3; ++v)
        for (int b = 0; b < 16; ++b) {
          const int i = 16 * o + b, from = 3 * (i / 3) + 2 - i % 3;
          m[o][v][b] = static_cast<int8_t>(from / 16 == v ? from % 16 : -128);
        }
  }
};

__attribute__((target("ssse3"))) void SwapTriplesSsse3(const uint8_t* s, uint8_t* d, int n) {
  static const TSwapMasks masks;
  auto mask = [](int o, int v) { return _mm_load_si128(reinterpret_cast<const __m128i*>(masks.m[o][v])); };
  const __m128i m00 = mask(0, 0), m01 = mask(0, 1), m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2);
  const __m128i m21 = mask(2, 1), m22 = mask(2, 2);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i* in = reinterpret_cast<const __m128i*>(s + 3 * x);
    const __m128i v0 = _mm_loadu_si128(in), v1 = _mm_loadu_si128(in + 1), v2 = _mm_loadu_si128(in + 2);
    __m128i* out = reinterpret_cast<__m128i*>(d + 3 * x);
    _mm_storeu_si128(out, _mm_or_si128(_mm_shuffle_epi8(v0, m00), _mm_shuffle_epi8(v1, m01)));
    _mm_storeu_si128(out + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, m10), _mm_shuffle_epi8(v1, m11)),
                                           _mm_shuffle_epi8(v2, m12)));
    _mm_storeu_si128(out + 2, _mm_or_si128(_mm_shuffle_epi8(v1, m21), _mm_shuffle_epi8(v2, m22)));
  }
  SwapTriplesPlain(s + 3 * x, d + 3 * x, n - x);
}

void SwapTriples(const uint8_t* s, uint8_t* d, int n) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  (ssse3 ? SwapTriplesSsse3 : SwapTriplesPlain)(s, d, n);
}

// A buffer holding the array's pixels, in the storage a loaded file gets.
void FillPicture(const TArrayPicture& in, const TPxBitmap& like, TPxBitmap& picture) {
  picture.SetMinFileSize(like.MinFileSize());
  picture.SetLocation(like.Location());
  TPxBitmap* alpha = nullptr;
  std::string error;
  if (!AllocateImage(picture, in.width, in.height, px24RGB, in.channels == 4, alpha, error))
    throw std::bad_alloc();
  const bool packed = in.channels == 3 && in.pixelStride == 3 && in.channelStride == 1;
  ForRows(in.height, in.width, [&](int y) {
    const uint8_t* s = in.data + y * in.rowStride;
    if (packed) return SwapTriples(s, picture.GetRow(y), in.width);
    TRGB* d = reinterpret_cast<TRGB*>(picture.GetRow(y));
    uint8_t* a = alpha ? alpha->GetRow(y) : nullptr;
    for (int x = 0; x < in.width; ++x, s += in.pixelStride) {
      d[x] = TRGB{s[2 * in.channelStride], s[in.channelStride], s[0]};
      if (a) a[x] = s[3 * in.channelStride];
    }
  });
}

// Puts the array's pixels into the view's current layer as a load does.
void PutPicture(const TArrayPicture& in, TImageView& view) {
  TPxBitmap picture;
  FillPicture(in, *view.PxBitmap(), picture);
  picture.SwitchTo(view.PxBitmap());
  view.Update();
}

// A new, unfilled picture array whose pixels are a plain block of ours.
// NumPy asks the kernel for huge pages under its own large arrays; where the
// kernel compacts memory to find them at first touch (Debian's default), a
// conversion writing a fresh 72 MB result stalled for 100 ms and more, at
// random. Our block gets whatever pages the kernel has at hand.
py::array_t<uint8_t> NewArray(int height, int width, py::ssize_t channels) {
  const size_t bytes = static_cast<size_t>(height) * static_cast<size_t>(width) * static_cast<size_t>(channels);
  std::unique_ptr<void, void (*)(void*)> block(std::malloc(std::max<size_t>(bytes, 1)), std::free);
  if (!block) throw std::bad_alloc();
  py::capsule owner(block.get(), std::free);
  uint8_t* pixels = static_cast<uint8_t*>(block.release());
  return py::array_t<uint8_t>({py::ssize_t{height}, py::ssize_t{width}, channels}, pixels, owner);
}

// An empty array for `picture` (4 channels with an alpha channel).
py::array_t<uint8_t> ArrayFor(const TPxBitmap& picture, bool withAlpha) {
  return NewArray(picture.Height(), picture.Width(), withAlpha && picture.HasAlphaChannel() ? 4 : 3);
}

// Copies `picture` (any pixel format) into the rows of an array made by
// ArrayFor, `channels` bytes a pixel.
void CopyOut(const TPxBitmap& picture, uint8_t* base, int channels) {
  const TPxBitmap* alpha = channels == 4 ? picture.AlphaChannelIfAny() : nullptr;
  const bool direct = picture.PixelFormat() == px24RGB;
  ForRows(picture.Height(), picture.Width(), [&](int y) {
    std::vector<TRGB> converted;
    const TRGB* s = reinterpret_cast<const TRGB*>(picture.GetRow(y));
    if (!direct) {
      converted.resize(static_cast<size_t>(picture.Width()));
      ReadRow24(picture, y, converted.data());
      s = converted.data();
    }
    uint8_t* d = base + static_cast<ptrdiff_t>(y) * picture.Width() * channels;
    if (channels == 3) return SwapTriples(reinterpret_cast<const uint8_t*>(s), d, picture.Width());
    const uint8_t* a = alpha ? alpha->GetRow(y) : nullptr;
    for (int x = 0; x < picture.Width(); ++x, d += channels) {
      d[0] = s[x].r;
      d[1] = s[x].g;
      d[2] = s[x].b;
      if (a) d[3] = a[x];
    }
  });
}

py::array_t<uint8_t> ToArray(const TPxBitmap& picture, bool withAlpha = true) {
  py::array_t<uint8_t> out = ArrayFor(picture, withAlpha);
  uint8_t* base = out.mutable_data();
  const int channels = static_cast<int>(out.shape(2));
  py::gil_scoped_release unlocked;
  CopyOut(picture, base, channels);
  return out;
}

int LookArgument(const py::object& look) {
  if (py::isinstance<py::str>(look)) {
    const std::string name = look.cast<std::string>();
    const int index = LookIndex(name);
    if (index < 0) throw py::value_error("unknown look '" + name + "' (see velmora.looks())");
    return index;
  }
  if (!py::isinstance<py::bool_>(look) && PyIndex_Check(look.ptr())) {
    const py::ssize_t index = py::int_(look).cast<py::ssize_t>();
    if (index < 0 || index >= kLookCount)
      throw py::value_error("look " + std::to_string(index) + " is not in 0.." + std::to_string(kLookCount - 1));
    return static_cast<int>(index);
  }
  throw py::type_error("look must be an index or a look's name, not " +
                       std::string(py::str(py::type::of(look).attr("__name__"))));
}

void CheckRange(const char* name, int value, int lo, int hi) {
  if (value < lo || value > hi)
    throw py::value_error(std::string(name) + " must be from " + std::to_string(lo) + " to " + std::to_string(hi) +
                          ", not " + std::to_string(value));
}

void CheckOutputName(const std::string& path) {
  if (FileTypeForSaveExtension(LowerExtension(path)) == ioUnknown)
    throw py::value_error("cannot tell the output format from '" + path +
                          "' (use .bmp, .gif, .jpg, .pcx, .png, .tga or .tif)");
}

// The stack of `in` in `view` (only what `onlyLook` draws, when given, as
// the converter does for one look). Called without the interpreter lock.
void BuildStack(const TArrayPicture& in, bool autoEnhance, TImageView& view, int onlyLook = -1) {
  PrepareBatchView(view);
  PutPicture(in, view);
  TConversionOptions options;
  options.autoEnhance = autoEnhance;
  options.onlyLook = onlyLook;
  ConvertStack(view, options);
}

py::array_t<uint8_t> Convert(const py::object& array, const py::object& look, bool autoEnhance, int opacity) {
  const int index = LookArgument(look);
  CheckRange("opacity", opacity, 0, 255);
  const TArrayPicture in = Inspect(array);
  py::array_t<uint8_t> out = NewArray(in.height, in.width, 3);
  uint8_t* rows = out.mutable_data();
  py::gil_scoped_release unlocked;
  TImageView view;  // let go of before the lock is taken again
  BuildStack(in, autoEnhance, view, index);
  // The stack is flattened straight into the result's rows, which are then
  // turned from blue-green-red into red-green-blue where they are.
  TPxBitmap flat;
  flat.SetBitAlignment(8);
  flat.EncapsulateMemory(rows, in.width, in.height, px24RGB, false, pxboTOPLEFT);
  FlattenLook(view, index, opacity, flat);
  if (flat.Width() != in.width || flat.Height() != in.height || flat.GetRow(0) != rows)
    throw std::logic_error("the flattened stack is not the picture's size");
  const ptrdiff_t rowBytes = ptrdiff_t{in.width} * 3;
  ForRows(in.height, in.width, [&](int y) { SwapTriples(rows + y * rowBytes, rows + y * rowBytes, in.width); });
  return out;
}

// Lets go of a view's pictures (tens of milliseconds for a large stack)
// with the interpreter free for other threads.
void Release(std::unique_ptr<TImageView>& view) {
  py::gil_scoped_release unlocked;
  view.reset();
}

py::list Layers(const py::object& array, bool autoEnhance) {
  const TArrayPicture in = Inspect(array);
  auto view = std::make_unique<TImageView>();
  {
    py::gil_scoped_release unlocked;
    BuildStack(in, autoEnhance, *view);
  }
  py::list layers;
  for (int n = 0; n < view->LayersCount(); ++n) {
    const TPxLayer* layer = view->Layers(n);
    const TBlendOperation* operation = FindBlendOperation(layer->Operation);
    layers.append(py::make_tuple(ToArray(*layer->Bitmap),
                                 operation && operation->name ? operation->name : "",
                                 layer->Transparency, layer->Visible));
  }
  Release(view);
  return layers;
}

py::array_t<uint8_t> Load(const std::string& path, bool autoOrient) {
  auto view = std::make_unique<TImageView>();
  {
    py::gil_scoped_release unlocked;
    TLoadOptions options;
    options.autoOrient = autoOrient;
    LoadPicture(*view, path, options);
  }
  py::array_t<uint8_t> pixels = ToArray(*view->PxBitmap());
  Release(view);
  return pixels;
}

void Save(const py::object& array, const std::string& path, int quality) {
  CheckRange("quality", quality, 1, 100);
  CheckOutputName(path);
  const TArrayPicture in = Inspect(array);
  py::gil_scoped_release unlocked;
  TPxBitmap picture;
  FillPicture(in, TPxBitmap(), picture);
  TImageIOParams params;
  params.SetLossyQuality(quality);
  SavePicture(picture, path, params);
}

void ConvertOneFile(const std::string& src, const std::string& dst, const py::object& look, bool autoEnhance,
                    int opacity, int quality) {
  const int index = LookArgument(look);
  CheckRange("opacity", opacity, 0, 255);
  CheckRange("quality", quality, 1, 100);
  CheckOutputName(dst);
  py::gil_scoped_release unlocked;
  TImageView view;
  PrepareBatchView(view);
  TFileConversion options;
  options.autoEnhance = autoEnhance;
  options.opacity = opacity;
  options.quality = quality;
  ConvertFile(view, src, {{index, dst}}, options);
}

}  // namespace

}  // namespace velmora

PYBIND11_MODULE(_velmora, m) {
  using namespace velmora;
  m.doc() = "Velmora's ten-layer conversion and looks on NumPy arrays.";

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const EFileError& e) {
      py::object error = py::module_::import("builtins").attr("OSError")(e.File() + ": " + e.what());
      error.attr("filename") = e.File();
      PyErr_SetObject(PyExc_OSError, error.ptr());
    }
  });

  m.def("looks", [] {
    std::vector<std::string> names(LookNames().begin(), LookNames().end());
    return names;
  }, "The thirteen look names, in list order.");
  m.def("load", &Load, py::arg("path"), py::arg("auto_orient") = true,
        "Loads a picture file: uint8 array H x W x 3, or H x W x 4 when the file has alpha; turned "
        "upright as the file records unless auto_orient is False.");
  m.def("save", &Save, py::arg("array"), py::arg("path"), py::arg("quality") = 80,
        "Writes a uint8 H x W x 3/4 array; the format follows the extension. The file is replaced only "
        "when complete.");
  m.def("convert", &Convert, py::arg("array"), py::arg("look") = 0, py::arg("auto_enhance") = false,
        py::arg("opacity") = 255,
        "The look (index or name) of the array's ten-layer stack, flattened over white: uint8 H x W x 3.");
  m.def("_keep_freed_memory", &KeepFreedPictureMemory,
        "Keeps freed picture memory in the process for the next pictures (for processes that do "
        "nothing else: a batch worker).");
  m.def("_layers", &Layers, py::arg("array"), py::arg("auto_enhance") = false);
  m.def("convert_file", &ConvertOneFile, py::arg("src"), py::arg("dst"), py::arg("look") = 0,
        py::arg("auto_enhance") = false, py::arg("opacity") = 255, py::arg("quality") = 80,
        "Converts one file as velmora-convert does; dst is written through a temporary file and never "
        "replaces src.");
}
