// The cost of resolving every file of the simulated Mac beneath its root (openat2 from the root's
// descriptor) next to a plain open of the same file: a small state file read and rewritten.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/system_path.h"
#include "platform/test_sysroot.h"

namespace {

using namespace brivel;

const std::string kState(2048, 'x');

void read_plain(benchmark::State& state) {
  platform::TestSysroot mac;
  const std::filesystem::path file = mac.path("/status.json");
  std::ofstream(file) << kState;
  std::string buffer(4096, '\0');
  for (auto _ : state) {
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    benchmark::DoNotOptimize(read(fd, buffer.data(), buffer.size()));
    close(fd);
  }
}
BENCHMARK(read_plain);

void read_beneath_the_root(benchmark::State& state) {
  platform::TestSysroot mac;
  std::ofstream(mac.path("/status.json")) << kState;
  const std::filesystem::path file = platform::system_path("/status.json");
  for (auto _ : state) benchmark::DoNotOptimize(platform::read_regular_file(file));
}
BENCHMARK(read_beneath_the_root);

void atomic_write_beneath_the_root(benchmark::State& state) {
  platform::TestSysroot mac;
  const std::filesystem::path file = platform::system_path("/status.json");
  for (auto _ : state) benchmark::DoNotOptimize(platform::write_file_atomically(file, kState, 0644, false));
}
BENCHMARK(atomic_write_beneath_the_root);

}  // namespace

BENCHMARK_MAIN();
