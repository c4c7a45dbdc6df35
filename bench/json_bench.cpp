// Throughput of the JSON reader and writers on a document of about 100 KiB shaped like the
// program's own files: records with texts, host lists, numbers and nested objects.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

using namespace brivel;

// One record of the benchmark document. Its fields cover strings, a string list, an unsigned
// integer, a double and a flag, so a reader or writer meets several kinds of JSON value in each
// record.
struct Profile {
  std::string name;
  std::vector<std::string> vpn_hosts;
  std::string dns_resolver;
  std::uint64_t connection_timeout_seconds = 0;
  double weight = 0;
  bool enabled = false;
};

// The pointer parameter is unnamed and never read; its type alone picks this overload for Profile.
// The description is a function-local static, so it is built on the first call and later calls
// return the same object.
inline const auto& json_record(const Profile*) {
  using namespace json;
  static const auto r = record<Profile>("Profile", Unknown::Reject,
      field("name", &Profile::name),
      field("vpn_hosts", &Profile::vpn_hosts),
      field("dns_resolver", &Profile::dns_resolver),
      field("connection_timeout_seconds", &Profile::connection_timeout_seconds),
      field("weight", &Profile::weight),
      field("enabled", &Profile::enabled));
  return r;
}

std::vector<Profile> profiles() {
  std::vector<Profile> out;
  // Each turn adds one record, so i runs from 0 to 399.
  for (int i = 0; out.size() < 400; ++i) {
    Profile p;
    // The quotes and the tab must be escaped in JSON and the Cyrillic letters take several bytes
    // each, so string handling is measured beyond plain ASCII.
    p.name = "Профиль \"" + std::to_string(i) + "\"\tрабочий";
    for (int h = 0; h < 4; ++h) p.vpn_hosts.push_back("vpn" + std::to_string(h) + ".corp" + std::to_string(i) + ".lan");
    // The remainder keeps the octet within 0 to 255: record 399 gets 10.0.143.53.
    p.dns_resolver = "10.0." + std::to_string(i % 256) + ".53";
    // Stays within 30 to 299: record 399 gets 30 + 129 = 159.
    p.connection_timeout_seconds = 30 + static_cast<std::uint64_t>(i % 270);
    p.weight = i * 0.37;
    p.enabled = i % 2 == 0;
    out.push_back(std::move(p));
  }
  return out;
}

// Built once, on the first call, and kept until the program ends. The benchmarks call it before
// their timed loops, so making the text is not part of their figures.
const std::string& document() {
  static const std::string text = json::write_record_pretty(profiles());
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    Result<json::Value> v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

// Reads the same text as BM_Parse, but into Profile structs, so the two rates can be compared
// directly.
void BM_ReadRecords(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = json::read_record<std::vector<Profile>>(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecords);

void BM_WriteCompact(benchmark::State& state) {
  const json::Value value = *json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write_compact(value);
    // Throughput counts the bytes written, not the size of the parsed document, because each
    // writer's layout gives a different length.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteCompact);

void BM_WritePretty(benchmark::State& state) {
  const json::Value value = *json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write_pretty(value);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePretty);

void BM_WriteSortedPretty(benchmark::State& state) {
  const json::Value value = *json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write_sorted_pretty(value);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteSortedPretty);

// Starts from the structs instead of a parsed Value, with the same call that makes document().
void BM_WriteRecordsPretty(benchmark::State& state) {
  const std::vector<Profile> items = profiles();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::write_record_pretty(items);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteRecordsPretty);

}  // namespace

BENCHMARK_MAIN();
