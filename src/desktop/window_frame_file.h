#pragma once
// FrameFile keeps the settings window's frame between starts in "window-frame.json" of the user's
// data folder, one entry per autosave name:
//   {"BrivelWindowSettings": {"x": 80, "y": 10, "width": 1120, "height": 780}}
// The file is only a convenience: a missing, damaged or hostile one (a link, a pipe, a device, too
// large, not UTF-8, absurd numbers) gives no frame, and the window opens centred at its default size.
// Main thread only (the shell's), like the window it serves.
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/shell/window_frame.h"

namespace brivel::desktop {

inline constexpr std::string_view kWindowFrameFileName = "window-frame.json";
// Far more than a few names need; a larger file is not ours.
inline constexpr std::size_t kMaxFrameFileBytes = 16 * 1024;
// Coordinates and sizes beyond this are no screen's.
inline constexpr double kMaxFrameCoordinate = 100'000;

class FrameFile final : public FrameStore {
 public:
  explicit FrameFile(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<WindowFrame> load(std::string_view name) override;
  // Replaces the entry of `name`, keeping the file's other usable entries; an atomic write, 0600.
  Result<void> save(std::string_view name, const WindowFrame& frame) override;

 private:
  std::filesystem::path file_;
};

}  // namespace brivel::desktop
