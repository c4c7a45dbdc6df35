/*
 * Builds and tears down the simulated Mac around a test, in an order that matters both ways. The
 * folder and the environment variables come before the path mapping is reset, and the programs and
 * the world are written last; teardown stops whatever still uses the folder before deleting it.
 * Between the two, tests reach the world through files under the root, and a failure there is
 * thrown as an exception.
 */
#include "sim/fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include <fmt/core.h>

#include "platform/system_path.h"
#include "sim/launchd.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

// Being noreturn, it lets callers use a result straight after the check.
[[noreturn]] void broken(const Error& error) { throw std::runtime_error("simulated Mac: " + error.chain()); }

}  // namespace

std::filesystem::path SysrootFixture::program_file() { return BRIVEL_SIM_PROGRAM; }

SysrootFixture::SysrootFixture() {
  // mkdtemp writes the chosen name over the X's, so it needs a string it can change, which
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "brivel-mac-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) broken(Error::last_system(" making a sysroot"));
  root_ = pattern;
  // Like a Mac's root folder: an ordinary user may read it (the application side runs as one).
  std::error_code ec;
  std::filesystem::permissions(root_, std::filesystem::perms(0755), ec);
  if (ec) broken(Error::system(ec.value(), " at path " + root_.string()));
  if (Result<void> marked = mark_simulated_mac(root_); !marked) broken(marked.error());
  if (const char* previous = ::getenv("BRIVEL_SYSROOT")) previous_ = previous;
  ::setenv("BRIVEL_SYSROOT", root_.c_str(), 1);
  // The sim's launchd ends this test's jobs even if the test is killed before its end.
  if (const char* owner = ::getenv(kOwnerVariable)) previous_owner_ = owner;
  ::setenv(kOwnerVariable, fmt::format("{}:{}", ::getpid(), process_start(::getpid()).value_or(0)).c_str(), 1);
  // Must follow the change of BRIVEL_SYSROOT, so that the mapping is worked out from the new root.
  platform::reset_sysroot_for_testing();
  if (Result<void> installed = install_programs(root_, program_file()); !installed) broken(installed.error());
  if (Result<void> written = write_world(root_, World{}); !written) broken(written.error());
}

SysrootFixture::~SysrootFixture() {
  // Sockets and jobs end while the folder still exists, since both work inside it.
  sockets_.clear();
  stop_launchd_jobs(root_, program_file());
  // The overload with an error code is used because a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (previous_) {
    ::setenv("BRIVEL_SYSROOT", previous_->c_str(), 1);
  } else {
    ::unsetenv("BRIVEL_SYSROOT");
  }
  if (previous_owner_) {
    ::setenv(kOwnerVariable, previous_owner_->c_str(), 1);
  } else {
    ::unsetenv(kOwnerVariable);
  }
  platform::reset_sysroot_for_testing();
}

World SysrootFixture::world() const {
  Result<World> world = read_world(root_);
  if (!world) broken(world.error());
  return *world;
}

void SysrootFixture::change(const std::function<void(World&)>& edit) {
  if (Result<void> updated = update_world(root_, edit); !updated) broken(updated.error());
}

void SysrootFixture::start_amnezia_socket(std::string_view interface) {
  Result<std::unique_ptr<AmneziaControlSocket>> socket = AmneziaControlSocket::start(root_, interface);
  if (!socket) broken(socket.error());
  sockets_.push_back(std::move(*socket));
}

void SysrootFixture::clear_calls() {
  change([](World& world) { world.calls.clear(); });
}

}  // namespace brivel::sim
