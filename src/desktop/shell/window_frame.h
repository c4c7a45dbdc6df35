#pragma once
// A window's frame (position and size in logical points) and where it may lie: fit_frame() keeps a
// kept frame on the screens the display has now, never below the window's minimum size. FrameStore
// keeps frames per user under a name, across starts. Plain values; a FrameStore is used on the
// main thread only.
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"

namespace brivel::desktop {

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct WindowFrame {
  LogicalPosition position;  // the window's top-left corner on the screen
  LogicalSize size;          // the whole window, its title bar included
  bool operator==(const WindowFrame&) const = default;
};

// The part of one monitor that windows may use (without panels and docks).
struct ScreenArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenArea&) const = default;
};

// The area holding the frame's centre, else the first. Requires: `areas` is not empty.
const ScreenArea& area_of(const WindowFrame& frame, std::span<const ScreenArea> areas);

// The frame on the area holding its centre (else the first area): the size shrunk to the area but
// never below `min_size`, then moved so that it lies inside the area (its top-left corner first
// when it is larger). No areas: the frame as it is.
WindowFrame fit_frame(WindowFrame frame, std::span<const ScreenArea> areas, LogicalSize min_size);

// `size` fitted to `area` as above and centred on it.
WindowFrame centred_frame(LogicalSize size, const ScreenArea& area, LogicalSize min_size);

class FrameStore {
 public:
  virtual ~FrameStore() = default;
  // The frame kept under `name`; none when nothing usable was kept.
  virtual std::optional<WindowFrame> load(std::string_view name) = 0;
  virtual Result<void> save(std::string_view name, const WindowFrame& frame) = 0;
};

}  // namespace brivel::desktop
