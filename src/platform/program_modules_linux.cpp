#include "platform/program_modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "platform/process_facts.h"
#include "platform/system_path.h"
#include "platform/unique_fd.h"

namespace brivel::platform {
namespace {

// Loaded modules by file name. Each keeps the descriptor it was loaded from open: the loader knows a
// module by its "/proc/self/fd/N" name, so a later module on a reused N would be given this one.
struct LoadedModule {
  UniqueFd fd;
  void* handle = nullptr;
};
struct LoadedModules {
  std::mutex mutex;
  std::map<std::string, LoadedModule, std::less<>> modules;
};

LoadedModules& loaded_modules() {
  static LoadedModules modules;
  return modules;
}

// Hands the module the root this process checked; it never looks for the simulated Mac itself.
Result<void> give_root(void* handle, const std::filesystem::path& path) {
  auto entry = reinterpret_cast<ModuleRootEntry>(::dlsym(handle, kModuleRootEntry));
  if (!entry) return fail(fmt::format("В модуле {} нет входа {}", path.string(), kModuleRootEntry));
  Result<int> root = sysroot_descriptor();
  if (!root) return fail(root.error());
  Result<void> received;
  entry(*root, sysroot().c_str(), &received);
  return received;
}

Result<LoadedModule> load_module(std::string_view file_name) {
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || file_name.starts_with('.')) {
    return fail("Имя модуля должно быть именем файла");
  }
  Result<std::filesystem::path> executable = executable_path();
  if (!executable) return fail(executable.error());
  // The executable's own owner: a module that someone else could have put there is not ours.
  struct stat program {};
  if (::stat(executable->c_str(), &program) != 0) return fail(Error::last_system());  // path-ok: the running executable
  const std::filesystem::path path = executable->parent_path() / std::string(file_name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));  // path-ok: beside the executable
  if (!fd) return fail(Error::last_system().context(fmt::format("Модуль {} не открыт", path.string())));
  struct stat module {};
  if (::fstat(fd.get(), &module) != 0) return fail(Error::last_system());
  if (!S_ISREG(module.st_mode)) return fail(fmt::format("Модуль {} не обычный файл", path.string()));
  if ((module.st_uid != 0 && module.st_uid != program.st_uid) || (module.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("Модуль {} может изменить другой пользователь", path.string()));
  }
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(fmt::format("Модуль {} не загружен: {}", path.string(), why ? why : "причина неизвестна"));
  }
  // The module stays mapped whatever happens next (its code may already have run), so its name, the
  // descriptor, stays taken too.
  LoadedModule loaded{std::move(fd), handle};
  if (Result<void> given = give_root(handle, path); !given) {
    static_cast<void>(loaded.fd.release());
    return fail(given.error().context(fmt::format("Модуль {} не получил имитацию Mac", path.string())));
  }
  return loaded;
}

}  // namespace

Result<void*> program_module_symbol(std::string_view file_name, const char* symbol) {
  LoadedModules& modules = loaded_modules();
  std::lock_guard lock(modules.mutex);
  auto found = modules.modules.find(file_name);
  if (found == modules.modules.end()) {
    Result<LoadedModule> loaded = load_module(file_name);
    if (!loaded) return fail(loaded.error().context("Не удалось загрузить часть программы"));
    found = modules.modules.emplace(std::string(file_name), std::move(*loaded)).first;
  }
  void* address = ::dlsym(found->second.handle, symbol);
  if (!address) return fail(fmt::format("В модуле {} нет входа {}", file_name, symbol));
  return address;
}

}  // namespace brivel::platform
