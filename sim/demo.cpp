/*
 * Fills a sysroot with the files and the world of a simulated Mac, then starts one supervised
 * process in it. make_demo_mac runs the steps in order and returns at the first failure, leaving
 * what the earlier steps wrote in place. The world and the files must exist before start_tunnel,
 * which adds its job to that world. Paths written as the Mac sees them are made relative before
 * they are joined to the sysroot, and failures travel up as Result values.
 */
#include "sim/demo.h"

#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/plist.h"
#include "core/product.h"
#include "platform/files.h"
#include "sim/app_bundles.h"
#include "sim/launchd.h"
#include "sim/scenarios.h"

namespace brivel::sim {
namespace {

// The filesystem calls clear the error code when they succeed, so one `ec` can serve several calls
// as long as each is checked before the next overwrites it.
Result<void> made(const std::error_code& ec, const std::filesystem::path& path) {
  if (ec) return fail(Error::system(ec.value(), " at path " + path.string()));
  return {};
}

Result<void> write_plist(const std::filesystem::path& file, const plist::Dictionary& dict) {
  // The XML is made before the disk is touched, so a dictionary that can't be serialised leaves no
  // folder or file behind.
  Result<std::string> xml = plist::write_xml(plist::Value(dict));
  if (!xml) return fail(xml.error());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (Result<void> ok = made(ec, file.parent_path()); !ok) return ok;
  return platform::write_file_atomically(file, *xml, 0644, false);
}

// Copies `from` to `to` as an executable; a copy, not a link, so the program finds itself inside
// the bundle.
Result<void> install_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  // Overwriting lets the demo be made again in the same sysroot, where an earlier copy is already
  // in place.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (Result<void> ok = made(ec, to); !ok) return ok;
  // Set explicitly, so the copy is executable whatever mode the source file has.
  std::filesystem::permissions(to, std::filesystem::perms(0755), ec);
  return made(ec, to);
}

}  // namespace

Result<void> make_app_bundle(const std::filesystem::path& sysroot, const DemoPrograms& programs) {
  // relative_path() drops the leading slash. Joining an absolute path would discard the sysroot:
  // "/tmp/r" / "/Applications/Brivel.app" is just "/Applications/Brivel.app", a path on the host.
  const std::filesystem::path contents = sysroot / std::filesystem::path(kBundle).relative_path() / "Contents";
  std::error_code ec;
  for (const char* folder : {"MacOS", "Resources"}) {
    std::filesystem::create_directories(contents / folder, ec);
    if (Result<void> ok = made(ec, contents / folder); !ok) return ok;
  }
  if (Result<void> info = write_plist(contents / "Info.plist", {{"CFBundleExecutable", std::string(kBundleExecutable)},
                                                                 {"CFBundleIdentifier", std::string(kBundleIdentifier)},
                                                                 {"CFBundleName", std::string(kProductName)},
                                                                 {"CFBundlePackageType", "APPL"},
                                                                 {"CFBundleShortVersionString", std::string(kVersion)},
                                                                 {"LSMinimumSystemVersion", "12.0"},
                                                                 {"LSUIElement", true}});
      !info) {
    return info;
  }
  // Both programs are optional. Without them the bundle still has its Info.plist and an empty
  // MacOS folder.
  if (programs.app) {
    if (Result<void> ok = install_copy(*programs.app, contents / "MacOS" / kBundleExecutable); !ok) return ok;
    // The executable's loadable modules (the desktop code, the window) go beside it, as built.
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(programs.app->parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      // Both ends of the name must fit: "brivel-window.so" would be copied, "brivel-sim" would
      // not.
      if (!name.starts_with("brivel-") || !name.ends_with(".so") || !entry.is_regular_file(ec)) continue;
      if (Result<void> ok = install_copy(entry.path(), contents / "MacOS" / name); !ok) return ok;
    }
    // If the folder can't be opened, the iterator starts at its end and the loop body never runs,
    // so that error is noticed only here.
    if (Result<void> ok = made(ec, programs.app->parent_path()); !ok) return ok;
  }
  if (programs.engine) {
    if (Result<void> ok = install_copy(*programs.engine, contents / "MacOS/sing-box"); !ok) return ok;
  }
  return {};
}

namespace {

// The home folder of the host's account with uid 501, under its name, as the platform's user
// database maps it. The demo never creates a host account.
Result<std::string> make_home(const std::filesystem::path& sysroot) {
  // The entry lives in storage that a later getpw call may overwrite; add no such call before the
  // last use of `account` below.
  const passwd* account = ::getpwuid(501);
  // A missing account is a successful result that carries a note, so the rest of the demo is still
  // made. A name with a slash is treated the same way, since it would not name a single folder
  // under Users.
  if (account == nullptr || std::string_view(account->pw_name).find('/') != std::string_view::npos) {
    return std::string("No account with uid 501 on this machine: no home folder under /Users (useradd -u 501 makes one).\n");
  }
  const std::filesystem::path home = sysroot / "Users" / account->pw_name;
  std::error_code ec;
  std::filesystem::create_directories(home / "Library/Application Support", ec);
  if (Result<void> ok = made(ec, home); !ok) return fail(ok.error());
  // create_directories leaves new folders to the user who runs the demo, so each level is handed
  // over, not just the innermost.
  for (const std::filesystem::path& folder : {home, home / "Library", home / "Library/Application Support"}) {
    // Only root can normally give a folder to another user. For anyone else a failed chown is
    // expected and ignored; for root it is a real error.
    if (::chown(folder.c_str(), 501, account->pw_gid) != 0 && ::geteuid() == 0) {
      return fail(Error::last_system(" at path " + folder.string()));
    }
  }
  // Empty text means there is nothing to tell the user.
  return std::string();
}

// AmneziaVPN's tunnel process, played by brivel-sim under the name amneziawg-go, kept alive by the
// sim's launchd as AmneziaVPN's own service keeps it.
Result<void> start_tunnel(const std::filesystem::path& sysroot, const std::filesystem::path& sim) {
  if (Result<void> placed = place_program_file(sim, sysroot / kSimProgramInRoot); !placed) return placed;
  if (Result<void> linked = link_sim_program(sysroot, kAmneziaProcess); !linked) return linked;
  // The job is described twice, here for the world and below as the plist on disk. A change to the
  // label, arguments or timings has to reach both.
  LaunchdJob job;
  job.label = "org.amnezia.AmneziaVPN.amneziawg";
  job.plist = "/Library/LaunchDaemons/" + job.label + ".plist";
  job.program_arguments = {std::string(kAmneziaProcess), std::string(kAmneziaInterface)};
  job.run_at_load = true;
  job.keep_alive = true;
  job.exit_timeout = 5;
  plist::Array arguments;
  for (const std::string& word : job.program_arguments) arguments.emplace_back(word);
  if (Result<void> written = write_plist(sysroot / std::filesystem::path(job.plist).relative_path(),
                                         {{"Label", job.label},
                                          {"ProgramArguments", arguments},
                                          {"RunAtLoad", true},
                                          {"KeepAlive", true},
                                          {"ExitTimeOut", job.exit_timeout}});
      !written) {
    return written;
  }
  // Under the world's lock, so the job is in the world before its supervisor records the job's pid.
  Result<int> supervisor = fail("not started");
  Result<void> updated = update_world(sysroot, [&](World& world) {
    supervisor = start_supervisor(sysroot, job);
    // Leaves before push_back, so a supervisor that didn't start adds no job to the world.
    if (!supervisor) return;
    job.supervisor_pid = *supervisor;
    // The start time goes with the pid because the system reuses pids: together they tell this
    // supervisor from a later process with the same number. It is 0 when the start time can't be
    // read.
    job.supervisor_start = process_start(*supervisor).value_or(0);
    world.launchd_jobs.push_back(job);
  });
  // Two separate failures: first the update of the world itself, then the start of the supervisor
  // inside it.
  if (!updated) return updated;
  if (!supervisor) return fail(supervisor.error());
  return {};
}

}  // namespace

Result<std::string> make_demo_mac(const std::filesystem::path& sysroot, const DemoPrograms& programs) {
  // Comes before anything is written, so the old tunnel has ended by the time its files are
  // replaced, and a second run leaves one job instead of two.
  stop_demo(sysroot, programs.sim);
  if (Result<void> world = make_demo_world(sysroot); !world) return fail(world.error());
  if (Result<void> apps = update_world(sysroot, [](World& world) { add_vpn_apps(world); }); !apps) {
    return fail(apps.error());
  }
  if (Result<void> bundles = install_vpn_app_bundles(sysroot); !bundles) return fail(bundles.error());
  const std::filesystem::path version =
      sysroot / std::filesystem::path("/System/Library/CoreServices/SystemVersion.plist").relative_path();
  if (Result<void> written = write_plist(version, {{"ProductBuildVersion", "25B78"},
                                                   {"ProductCopyright", "1983-2025 Apple Inc."},
                                                   {"ProductName", "macOS"},
                                                   {"ProductUserVisibleVersion", std::string(kDemoMacOsVersion)},
                                                   {"ProductVersion", std::string(kDemoMacOsVersion)}});
      !written) {
    return fail(written.error());
  }
  std::error_code ec;
  for (const char* folder : {"Library/LaunchDaemons", "Library/Application Support"}) {
    std::filesystem::create_directories(sysroot / folder, ec);
    if (Result<void> ok = made(ec, sysroot / folder); !ok) return fail(ok.error());
  }
  if (Result<void> bundle = make_app_bundle(sysroot, programs); !bundle) return fail(bundle.error());
  Result<std::string> notes = make_home(sysroot);
  if (!notes) return notes;
  // Last of the steps, so a failure in an earlier one returns without a new tunnel running.
  if (Result<void> tunnel = start_tunnel(sysroot, programs.sim); !tunnel) return fail(tunnel.error());
  return notes;
}

// The demo keeps no list of its own processes. The tunnel is a launchd job in the world, so ending
// those jobs ends it.
void stop_demo(const std::filesystem::path& sysroot, const std::filesystem::path& sim) {
  stop_launchd_jobs(sysroot, sim);
}

}  // namespace brivel::sim
