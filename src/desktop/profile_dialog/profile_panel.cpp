#include "desktop/profile_dialog/profile_panel.h"

#include <cstring>

namespace brivel::desktop {

// The shared state of one request; the waiter sleeps until a value arrives or the senders are gone.
struct PanelReply::Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<PanelOutcome> outcome;
  bool closed = false;
};

// Closes the channel when the last copy of the reply goes, sent or not.
struct PanelReply::Sender {
  std::shared_ptr<Channel> channel;
  ~Sender() {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->changed.notify_all();
  }
};

void PanelReply::send(PanelOutcome outcome) const {
  Channel& channel = *sender_->channel;
  std::lock_guard lock(channel.mutex);
  if (channel.outcome || channel.closed) return;
  channel.outcome = std::move(outcome);
  channel.changed.notify_all();
}

PanelOutcome run_profile_dialog(const RunOnMain& run_on_main, ProfilePanels& panels, PanelRequest request) {
  auto channel = std::make_shared<PanelReply::Channel>();
  {
    auto sender = std::make_shared<PanelReply::Sender>();
    sender->channel = channel;
    PanelReply reply(std::move(sender));
    Result<void> posted = run_on_main([&panels, request = std::move(request), reply]() mutable {
      panels.show(request, std::move(reply));
    });
    if (!posted) return fail(std::move(posted.error()));
  }
  std::unique_lock lock(channel->mutex);
  channel->changed.wait(lock, [&] { return channel->outcome.has_value() || channel->closed; });
  if (channel->outcome) return std::move(*channel->outcome);
  return fail("Файловый диалог закрыт");
}

PanelOutcome panel_outcome(long response, const std::optional<std::string>& chosen_path) {
  // The system's file-name buffer is 1,024 bytes with its final zero.
  constexpr std::size_t kMaxPathBytes = 1023;
  if (response == 0) return std::optional<std::filesystem::path>();
  if (response != 1) return fail("Не удалось открыть файловый диалог");
  if (!chosen_path || chosen_path->empty() || chosen_path->size() > kMaxPathBytes) {
    return fail("Не удалось получить путь к файлу");
  }
  // The path ends at its first zero byte, as the system's representation does.
  return std::optional<std::filesystem::path>(std::string(chosen_path->c_str()));
}

std::string proposed_export_name(std::string_view profile_name) {
  constexpr std::size_t kMaxNameBytes = 240;
  std::string name(profile_name);
  for (char& c : name) {
    if (c == '/' || c == ':') c = '-';
  }
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) name = "Профиль";
  if (name.size() > kMaxNameBytes) {
    std::size_t end = kMaxNameBytes;
    // Back off continuation bytes (10xxxxxx) so the cut falls between characters.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  return name + "." + std::string(kProfileFileExtension);
}

}  // namespace brivel::desktop
