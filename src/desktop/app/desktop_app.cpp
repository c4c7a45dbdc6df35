/*
 * Assembles everything the shell needs into one AppBuilder, in a fixed order: shared state,
 * profile path, the folders derived from it, menu, commands, handlers and last the application
 * context. The context is made on a separate thread that shares a job structure with the waiting
 * caller. A missing profile path or a failed context ends the build with an error, while a command
 * registered twice is only reported.
 */
#include "desktop/app/desktop_app.h"

#include <pthread.h>

#include <iostream>
#include <utility>

#include "desktop/app_menu.h"
#include "desktop/page/embedded_page.h"
#include "desktop/settings_window.h"
#include "desktop/store.h"
#include "desktop/window_frame_file.h"
#include "profiles/profile_store.h"

namespace brivel::desktop {

namespace {

// Input and output of the context thread. It lives on the caller's stack, which is sound only
// because the caller joins the thread before returning.
struct ContextJob {
  std::vector<std::string> script_hashes;
  AppContext context;
};

void* build_context(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  job->context = make_app_context(std::move(job->script_hashes));
  return nullptr;
}

}  // namespace

Result<AppContext> run_context_builder(std::vector<std::string> script_hashes) {
  ContextJob job{std::move(script_hashes), {}};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return fail("unable to create thread with 8MiB stack");
  pthread_t thread;
  // A failed size leaves `made` non-zero, so no thread is started with the default stack.
  int made = pthread_attr_setstacksize(&attributes, kContextThreadStack);
  if (made == 0) made = pthread_create(&thread, &attributes, build_context, &job);
  // Reached on success and failure alike; a thread already created no longer needs the attributes.
  pthread_attr_destroy(&attributes);
  if (made != 0) return fail("unable to create thread with 8MiB stack");
  // After the join the thread's write to job.context is complete and visible here.
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

Result<AppBuilder> build_desktop_app(DesktopAppParts parts) {
  AppBuilder builder;
  for (const auto& register_state : parts.shared_state) {
    if (register_state) register_state(builder.state);
  }
  Result<std::filesystem::path> profile_path =
      parts.profile_path ? parts.profile_path() : profiles::legacy_profile_path();
  if (!profile_path) return std::unexpected(profile_path.error());
  // The window's frame lies beside the profiles, in the user's data folder.
  builder.frames = std::make_shared<FrameFile>(profile_path->parent_path() / kWindowFrameFileName);
  builder.web_data_folder = (profile_path->parent_path() / kWebDataFolderName).string();
  // Moves the path away, so the frame file and web data folder above have to be derived first.
  builder.state.manage(make_desktop_state(std::move(*profile_path)));

  builder.menu_factory = build_app_menu;
  builder.menu_event_handlers.push_back(on_app_menu_event);

  CommandList commands = make_dispatcher(std::move(parts.core), parts.features,
                                         parts.tasks ? std::move(parts.tasks) : make_thread_task_runner());
  for (const std::string& name : commands.refused) {
    std::cerr << "Команда " << name << " зарегистрирована дважды; оставлена первая.\n";
  }
  builder.command_handler = command_handler(std::move(commands.dispatcher));
  builder.setup = [](Shell& shell) { shell.set_accessory_policy(); };
  builder.window_event_handlers.push_back(on_window_event);

  Result<AppContext> context = run_context_builder(std::move(parts.script_hashes));
  if (!context) return std::unexpected(context.error());
  builder.context = std::move(*context);
  return builder;
}

}  // namespace brivel::desktop
