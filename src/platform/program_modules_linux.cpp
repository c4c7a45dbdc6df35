#include "platform/program_modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "platform/process_facts.h"
#include "platform/unique_fd.h"

namespace brivel::platform {
namespace {

// Loaded modules by file name: dlopen of the same descriptor path twice would load a second copy.
struct LoadedModules {
  std::mutex mutex;
  std::map<std::string, void*, std::less<>> handles;
};

LoadedModules& loaded_modules() {
  static LoadedModules modules;
  return modules;
}

Result<void*> load_module(std::string_view file_name) {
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
  return handle;
}

}  // namespace

Result<void*> program_module_symbol(std::string_view file_name, const char* symbol) {
  LoadedModules& modules = loaded_modules();
  std::lock_guard lock(modules.mutex);
  auto found = modules.handles.find(file_name);
  if (found == modules.handles.end()) {
    Result<void*> handle = load_module(file_name);
    if (!handle) return fail(handle.error().context("Не удалось загрузить часть программы"));
    found = modules.handles.emplace(std::string(file_name), *handle).first;
  }
  void* address = ::dlsym(found->second, symbol);
  if (!address) return fail(fmt::format("В модуле {} нет входа {}", file_name, symbol));
  return address;
}

}  // namespace brivel::platform
