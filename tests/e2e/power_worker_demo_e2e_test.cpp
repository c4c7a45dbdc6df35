// The power change worker run for real on the demo Mac: the worker runs as an ordinary user, its
// helper becomes root through the simulated Mac's sudo, power-on installs the routing service whose
// daemon the sim's launchd starts, and the ready status is read back as the controller reads it;
// power-off then gives the whole Mac back (files, dynamic store, routes, pf, processes, jobs).
// In a private network namespace: the daemon's engine listens on fixed loopback ports.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/tool_runner.h"
#include "core/product.h"
#include "settings/model/routing_status.h"
#include "sim/demo.h"
#include "sim/fixture.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/helper_fixture.h"
#include "tests/e2e/test_user.h"

namespace brivel {
namespace {

using e2e::eventually;
using e2e::read_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kLabel[] = "local.brivel.domain-routing";
constexpr char kRoutingFolder[] = "Library/Application Support/Brivel Routing";

// What power-off must give back: every file of the Mac (the sim's own bookkeeping aside, its
// dynamic store included) with its type, mode, owner and bytes, and the world's network state.
struct MacImage {
  std::map<std::string, std::string> files;
  std::vector<sim::Route> routes;
  std::vector<sim::NetworkInterface> interfaces;
  sim::Pf pf;
  std::vector<std::string> processes;
  std::vector<std::string> jobs;  // labels of the jobs that run

  bool operator==(const MacImage&) const = default;
};

std::string describe_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "gone";
  std::ostringstream out;
  out << std::oct << (info.st_mode & 07777) << std::dec << " " << info.st_uid << ":" << info.st_gid << " ";
  if (S_ISREG(info.st_mode) && info.st_size > 1024 * 1024) {
    // The bundle's programs and their installed copies: read whole, they would make each image slow.
    out << "file of " << info.st_size << " bytes changed at " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec;
  } else if (S_ISREG(info.st_mode)) {
    out << "file " << read_text(path);
  } else if (S_ISDIR(info.st_mode)) {
    out << "folder";
  } else if (S_ISLNK(info.st_mode)) {
    out << "link " << fs::read_symlink(path).string();
  } else {
    out << "other " << (info.st_mode & S_IFMT);
  }
  return out.str();
}

std::string describe_difference(const MacImage& before, const MacImage& after) {
  std::string text;
  for (const auto& [path, entry] : before.files) {
    auto found = after.files.find(path);
    if (found == after.files.end()) {
      text += "removed " + path + "\n";
    } else if (found->second != entry) {
      text += "changed " + path + ": " + entry.substr(0, 200) + " -> " + found->second.substr(0, 200) + "\n";
    }
  }
  for (const auto& [path, entry] : after.files) {
    if (!before.files.contains(path)) text += "added " + path + ": " + entry.substr(0, 200) + "\n";
  }
  if (before.routes != after.routes) text += "routes differ\n";
  if (before.interfaces != after.interfaces) text += "interfaces differ\n";
  if (before.pf != after.pf) text += "pf differs\n";
  if (before.processes != after.processes) text += "processes differ\n";
  if (before.jobs != after.jobs) text += "jobs: " + ::testing::PrintToString(before.jobs) + " -> " +
                                         ::testing::PrintToString(after.jobs) + "\n";
  return text;
}

class PowerWorkerOnTheDemoMac : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a test user, setuid-root stand-ins and the daemon";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace";
    run_host({"/usr/sbin/ip", "link", "set", "lo", "up"});
    ASSERT_GE(user_.uid(), 501u) << "could not create the test user " << user_.name();
    // The sim's store and its programs live in this namespace: the Mac is made after the unshare.
    mac_.emplace();
    Result<std::string> made = sim::make_demo_mac(
        mac_->root(), {sim::SysrootFixture::program_file(), fs::path(BRIVEL_E2E_CLIENT), fs::path(BRIVEL_ENGINE)});
    ASSERT_TRUE(made) << made.error().chain();
    fs::permissions(mac_->root(), fs::perms(0755));
    stand_ins_.emplace(mac_->root(), user_.gid());
    ASSERT_TRUE(stand_ins_->ok());
    fs::create_directories(mac_->root() / "usr/bin");
    fs::copy_file("/usr/bin/setpriv", mac_->root() / "usr/bin/setpriv", fs::copy_options::overwrite_existing);
    mac_->change([](sim::World& world) { world.sudo_without_password = true; });
    // The user's own folders, as the user's account would have them.
    fs::path folder = mac_->root() / "Users" / user_.name();
    fs::create_directories(folder / "Library/Application Support/Pathmere");
    for (const char* part : {"", "Library", "Library/Application Support", "Library/Application Support/Pathmere"}) {
      ASSERT_EQ(::chown((folder / part).c_str(), user_.uid(), user_.gid()), 0);
    }
    // The service was switched off earlier: power-on has to install it.
    fs::create_directories(routing_folder());
    std::ofstream(routing_folder() / "power.json") << "\"stopped\"";
  }

  void TearDown() override {
    if (!mac_) return;
    sim::stop_demo(mac_->root(), sim::SysrootFixture::program_file());
    if (stand_ins_) {
      const fs::path sudo = stand_ins_->path("/usr/bin/sudo");
      stand_ins_.reset();
      EXPECT_FALSE(fs::exists(sudo)) << "a setuid-root stand-in outlived the test";
    }
    const std::vector<fs::path> left = private_folders_of(user_.uid());
    EXPECT_TRUE(left.empty()) << "a private folder was left behind: " << left.front();
    for (const auto& folder : left) fs::remove_all(folder);
  }

  fs::path routing_folder() const { return mac_->root() / kRoutingFolder; }
  // The worker's client as the installed application: the helper copies it as the daemon.
  fs::path client() const { return mac_->root() / fs::path(sim::kBundle).relative_path() / "Contents/MacOS/pathmere"; }

  // Runs the worker client as the test user; reads its key=value lines.
  std::map<std::string, std::string> run_worker(const std::string& mode) {
    std::vector<std::string> args{"--reuid=" + std::to_string(user_.uid()), "--regid=" + std::to_string(user_.gid()),
                                  "--clear-groups", client().string(), "run", mode};
    const auto started = std::chrono::steady_clock::now();
    Result<control::ToolOutput> output = control::run_tool("/usr/bin/setpriv", args, 200s);
    std::cout << mode << " took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    std::map<std::string, std::string> values;
    if (!output) {
      values["client"] = output.error().chain();
      return values;
    }
    values["client_status"] = control::describe_wait_status(output->status);
    values["client_err"] = output->err;
    std::istringstream lines(output->out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }

  MacImage image() const {
    MacImage out;
    const fs::path root = mac_->root();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const fs::path relative = it->path().lexically_relative(root);
      // The sim's bookkeeping (world, call log, locks) is not the Mac; its dynamic store is.
      if (relative == ".sim") {
        it.disable_recursion_pending();
        out.files[".sim/dynamic-store"] = "folder";
        for (const auto& key : fs::directory_iterator(root / ".sim/dynamic-store")) {
          out.files[key.path().lexically_relative(root).string()] = describe_entry(key.path());
        }
        continue;
      }
      out.files[relative.string()] = describe_entry(it->path());
    }
    const sim::World world = mac_->world();
    out.routes = world.routes;
    out.interfaces = world.interfaces;
    out.pf = world.pf;
    out.processes = world.processes;
    for (const sim::LaunchdJob& job : world.launchd_jobs) {
      if (!job.exited) out.jobs.push_back(job.label);
    }
    return out;
  }

  // The Mac as it settles once the demo's tunnel has made its control socket.
  MacImage settled_image() const {
    EXPECT_TRUE(eventually([&] { return fs::exists(mac_->root() / "var/run/amneziawg/utun4.sock"); }, 20s));
    return image();
  }
  // What stays after a power-off by design: the installed service in its folder (program, engine,
  // their configuration, logs, locks, learned names, the switched-off flag), the helper's records
  // under root's data folder. Everything else (the job's plist, /etc/hosts, the resolver folder the
  // daemon made, the dynamic store, routes, pf, processes, jobs) must be as before.
  MacImage without_service_records(MacImage mac) const {
    std::erase_if(mac.files, [](const auto& entry) {
      const std::string& path = entry.first;
      return path.starts_with(std::string(kRoutingFolder) + "/") || path.starts_with("Library/Application Support/Pathmere");
    });
    return mac;
  }
  std::optional<settings::Status> status() const {
    Result<settings::Status> parsed = settings::parse_routing_status(read_text(routing_folder() / "status.json"));
    return parsed ? std::optional(*parsed) : std::nullopt;
  }

  int daemon_pid() const {
    for (const sim::LaunchdJob& job : mac_->world().launchd_jobs) {
      if (job.label == kLabel && !job.exited) return job.pid;
    }
    return 0;
  }

  TestUser user_;
  std::optional<sim::SysrootFixture> mac_;
  std::optional<RootStandIns> stand_ins_;
};

TEST_F(PowerWorkerOnTheDemoMac, PowerOnStartsTheDaemonAndPowerOffGivesTheMacBack) {
  const MacImage before = settled_image();

  auto on = run_worker("power-on");
  ASSERT_EQ(on["event"], "PowerFinished ok") << describe(on);
  // The daemon has confirmed its start; ready follows once its direct DNS has proved steady over a
  // few passes, which on a loaded machine takes minutes.
  EXPECT_EQ(on["status_version"], kVersion) << describe(on);
  EXPECT_EQ(on["text"], on["status_message"] + "\\n") << describe(on);
  EXPECT_TRUE(eventually([&] { return status() && status()->ready; }, 150s))
      << (status() ? status()->message : "no status");
  EXPECT_EQ(mac_->world().calls_to("/usr/bin/sudo").size(), 1u);
  EXPECT_TRUE(mac_->world().calls_to("/usr/bin/osascript").empty());
  // The daemon is the installed copy of the application, run by launchd as root for this user.
  const int pid = daemon_pid();
  ASSERT_GT(pid, 0);
  const std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline, (mac_->root() / kRoutingFolder / "brivel").string() + '\0' + "--domain-routing-daemon" + '\0' +
                         std::to_string(user_.uid()) + '\0');
  struct stat info {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);

  auto off = run_worker("power-off");
  ASSERT_EQ(off["event"], "PowerFinished ok") << describe(off);
  EXPECT_EQ(off["ready"], "0") << describe(off);
  EXPECT_EQ(off["status_message"], "Доменная маршрутизация отключена") << describe(off);
  EXPECT_TRUE(eventually([&] { return daemon_pid() == 0; }, 5s));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/cmdline"));

  EXPECT_EQ(read_text(routing_folder() / "enabled.json"), "false\n");
  EXPECT_EQ(read_text(routing_folder() / "power.json"), "\"stopped\"");
  const MacImage after = without_service_records(image());
  const MacImage expected = without_service_records(before);
  EXPECT_EQ(after, expected) << describe_difference(expected, after);
}

// A daemon that dies at every start never confirms: the power-on fails with the helper's whole
// chain, the first installation is taken back, and the Mac is as before.
TEST_F(PowerWorkerOnTheDemoMac, ADaemonThatDiesAtEveryStartLeavesTheMacAsItWas) {
  const MacImage before = settled_image();
  mac_->change([](sim::World& world) {
    world.failures.push_back(sim::Failure{"/" + std::string(kRoutingFolder) + "/brivel", 1, "cannot start\n"});
  });
  auto on = run_worker("power-on");
  mac_->change([](sim::World& world) { world.failures.clear(); });
  ASSERT_EQ(on["event"], "PowerFinished failed") << describe(on);
  // Usually the 45 s wait ends it ("Служба не подтвердила запуск: ..."); on a loaded machine an
  // earlier step's own deadline may come first. Either way the helper's failure and the Mac as it was.
  EXPECT_TRUE(on["text"].starts_with("Операция Brivel (exit status: 1): ")) << describe(on);
  EXPECT_EQ(on["ready"], "0") << describe(on);
  EXPECT_EQ(daemon_pid(), 0);
  EXPECT_EQ(read_text(routing_folder() / "power.json"), "\"stopped\"");
  const MacImage after = without_service_records(image());
  const MacImage expected = without_service_records(before);
  EXPECT_EQ(after, expected) << describe_difference(expected, after);
}

}  // namespace
}  // namespace brivel
