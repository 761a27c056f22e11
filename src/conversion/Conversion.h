// The effect stack and its looks, shared by the window and the command-line
// converter. Everything here works on a TImageView and the view's processing
// component (Proc); the window keeps its controls and calls these.
//
// - Convert turns a one-layer view into the ten-layer stack and leaves
//   layer 9 current; it applies no look (the caller does, like the window).
// - A look changes only Visible and Operation flags of layers 2..9, and the
//   look opacity only Transparency of layers 3..9: no pixel work.
// - Layer indices the stack does not have are skipped.
// - Exceptions of the image operations (exhausted memory) pass through; the
//   layers made so far stay.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "imaging/ImageView.h"
#include "imaging/PxLayer.h"

namespace velmora {

constexpr int kLookCount = 13;
constexpr int kStackLayers = 10;

// The thirteen look names in list order.
const std::array<const char*, kLookCount>& LookNames();
// Index of a look by its exact name, -1 when none.
int LookIndex(const std::string& name);
// A look's name for file names: lower case, words joined by '-'
// ("Classic Black & White" -> "classic-black-white"); index in 0..12.
std::string LookSlug(int index);

struct TLookRow {
  int layer;                    // layer made current and given the operation
  TPxRenderOperation operation;
  std::array<bool, 7> visible;  // layers 3..9
  bool slider;                  // the opacity slider and its label show
};
const TLookRow& LookRow(int index);  // index in 0..kLookCount-1

// How a blend operation reaches the current layer. The window routes it
// through its blend list so the list shows it; the default writes it.
using TSetOperation = std::function<void(TImageView& view, TPxRenderOperation op)>;

struct TConversionOptions {
  bool autoEnhance = false;
  TSetOperation setOperation;  // empty: write the current layer's Operation
  // Read between layers and at every progress report of the operations
  // (row bands): once set, the conversion stops by throwing
  // EConversionCancelled. May be set from any thread.
  const std::atomic<bool>* cancel = nullptr;
  // Called between layers, before `cancel` is read there: a window lets
  // its input (a Cancel click) in at that point.
  std::function<void()> betweenLayers;
};

class EConversionCancelled : public std::runtime_error {
public:
  EConversionCancelled() : std::runtime_error("The conversion was cancelled.") {}
};

// Builds the stack from layer 0 (the stack must hold exactly that layer,
// current). Progress goes through the view's processing component. A
// cancelled conversion leaves the layers made so far, like a failed one.
void ConvertStack(TImageView& view, const TConversionOptions& options);

// Applies look `index`. Nothing happens with fewer than 2 layers or an index
// outside 0..12: then the result is empty; otherwise it tells whether the
// opacity slider and its label show.
std::optional<bool> ApplyLook(TImageView& view, int index, const TSetOperation& setOperation = {});

// Gives layers 3..9 the transparency `opacity` (0..255) and repaints; layer
// 9 (or the top layer) is current afterwards. Nothing with fewer than 2 layers.
void SetLookOpacity(TImageView& view, int opacity);

}  // namespace velmora
