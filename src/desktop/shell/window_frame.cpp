/*
 * Fits window frames to screen areas by plain arithmetic. The frame's centre picks the area, the
 * size is clamped to it, and only then is the position clamped, since that depends on the final
 * size.
 */
#include "desktop/shell/window_frame.h"

#include <algorithm>

namespace brivel::desktop {

namespace {

// The right and bottom edges are excluded, so a point on the border of two adjoining areas belongs
// to just one.
bool holds(const ScreenArea& area, double x, double y) {
  return x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
}

// The start of a span of `length` inside [origin, origin + room): a span longer than the room keeps
// its start at the room's start, so the title bar stays reachable.
double inside(double start, double length, double origin, double room) {
  // The outer max makes the origin win. A start of 1000 with length 1120 in a room of 1280 from 0
  // becomes 160.
  return std::max(origin, std::min(start, origin + room - length));
}

}  // namespace

const ScreenArea& area_of(const WindowFrame& frame, std::span<const ScreenArea> areas) {
  const double cx = frame.position.x + frame.size.width / 2;
  const double cy = frame.position.y + frame.size.height / 2;
  for (const ScreenArea& area : areas) {
    if (holds(area, cx, cy)) return area;
  }
  // The result refers into the caller's areas, which must outlive it.
  return areas.front();
}

WindowFrame fit_frame(WindowFrame frame, std::span<const ScreenArea> areas, LogicalSize min_size) {
  if (areas.empty()) return frame;
  const ScreenArea* area = &area_of(frame, areas);
  // The minimum is applied last, so it wins over a smaller area.
  frame.size.width = std::max(min_size.width, std::min(frame.size.width, area->width));
  frame.size.height = std::max(min_size.height, std::min(frame.size.height, area->height));
  frame.position.x = inside(frame.position.x, frame.size.width, area->x, area->width);
  frame.position.y = inside(frame.position.y, frame.size.height, area->y, area->height);
  return frame;
}

WindowFrame centred_frame(LogicalSize size, const ScreenArea& area, LogicalSize min_size) {
  WindowFrame frame;
  frame.size.width = std::max(min_size.width, std::min(size.width, area.width));
  frame.size.height = std::max(min_size.height, std::min(size.height, area.height));
  // A window wider than the area gives a negative offset, which inside() pulls back to area.x.
  frame.position.x = inside(area.x + (area.width - frame.size.width) / 2, frame.size.width, area.x, area.width);
  frame.position.y = inside(area.y + (area.height - frame.size.height) / 2, frame.size.height, area.y, area.height);
  return frame;
}

}  // namespace brivel::desktop
