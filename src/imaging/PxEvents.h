// Event types shared by the view and its components: plain callbacks that
// run synchronously on the calling thread.
#pragma once

#include <functional>

namespace velmora {

// Progress of a running operation, per = 0..100.
using TPxProgressEvent = std::function<void(void* sender, int per)>;
using TNotifyEvent = std::function<void(void* sender)>;

}  // namespace velmora
