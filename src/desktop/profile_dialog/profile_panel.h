#pragma once
// The file panels of profile import and export. The panels live on the main thread (the shell's),
// the commands run as tasks elsewhere: run_profile_dialog posts the request to the main thread and
// waits on a one-shot channel until the panel answers through its PanelReply. The real shell shows
// its own file chooser behind ProfilePanels; tests script the answers.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace brivel::desktop {

inline constexpr std::string_view kProfileFileExtension = "brivel";

enum class PanelKind { Import, Export };

struct PanelRequest {
  PanelKind kind = PanelKind::Import;
  std::string proposed_name;  // export only: the file name the save panel proposes
};

// A chosen path, none when the user cancelled, or why the panel could not be shown.
using PanelOutcome = Result<std::optional<std::filesystem::path>>;
// The shell's request to run a closure on its main thread.
using RunOnMain = std::function<Result<void>(std::function<void()>)>;

class ProfilePanels;

// The sending end of the one-shot channel. The first send counts; dropping every copy unsent closes
// the channel, and the waiting command then reads "Файловый диалог закрыт". Copies may move to any
// thread.
class PanelReply {
 public:
  void send(PanelOutcome outcome) const;

 private:
  friend PanelOutcome run_profile_dialog(const RunOnMain&, ProfilePanels&, PanelRequest);
  struct Channel;
  struct Sender;
  explicit PanelReply(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}
  std::shared_ptr<Sender> sender_;
};

// The panels of the running shell; called on its main thread.
class ProfilePanels {
 public:
  virtual ~ProfilePanels() = default;
  // Shows the panel for `request` (a sheet that does not block the main loop) and answers through
  // `reply` when the user is done, or at once with an error.
  virtual void show(const PanelRequest& request, PanelReply reply) = 0;
};

// Posts the panel to the main thread through `run_on_main` (the shell's request; its refusal is
// returned) and waits for the answer.
PanelOutcome run_profile_dialog(const RunOnMain& run_on_main, ProfilePanels& panels, PanelRequest request);

// The outcome of a finished panel: response 1 (OK) with the chosen file's path, 0 (Cancel), or
// another response.
PanelOutcome panel_outcome(long response, const std::optional<std::string>& chosen_path);

// The name the export panel proposes for a profile: "/" and ":" become "-", leading dots go,
// "Профиль" when nothing is left, at most 240 bytes on a character boundary, then ".brivel".
std::string proposed_export_name(std::string_view profile_name);

}  // namespace brivel::desktop
