/*
 * Looks up the desktop module's entry by name, calls it through a plain function pointer, and
 * returns the outcome that entry wrote.
 */
#include "app/desktop_module.h"

#include "platform/program_modules.h"

namespace brivel::app {

Result<void> run_application_from_module(std::optional<std::string_view> option) {
  Result<void*> entry = platform::program_module_symbol(kDesktopModule, kDesktopModuleEntry);
  if (!entry) return fail(entry.error().context("Приложение не запущено"));
  Result<void> result;
  reinterpret_cast<DesktopModuleEntry>(*entry)(&option, &result);
  return result;
}

}  // namespace brivel::app
