// Loading VOLTWARD.INI into a configuration manager, for files of growing
// size in two shapes: many small sections, and one section of many keys.
// The time per byte should stay flat as the file grows: loading looks up
// every item of the configuration table, and that must not walk the file's
// sections or keys once per item.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "config/config_manager.h"

namespace {

// Writes a file of about `bytes` bytes: a header every `keysPerSection`
// key lines (0: one section only).
std::string writeIni(long bytes, int keysPerSection) {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("traxcomm-config-bench-" + std::to_string(bytes) +
                                                "-" + std::to_string(keysPerSection) + ".ini");
  std::ofstream out(path);
  long written = 0;
  for (long line = 0; written < bytes; ++line) {
    std::string text;
    if (line == 0 || (keysPerSection > 0 && line % (keysPerSection + 1) == 0)) {
      text = "[Section" + std::to_string(line) + "]\n";
    } else {
      text = "Key" + std::to_string(line) + " = value " + std::to_string(line) + "\n";
    }
    out << text;
    written += static_cast<long>(text.size());
  }
  return path.string();
}

void BM_LoadConfiguration(benchmark::State& state) {
  const long bytes = state.range(0);
  const int keysPerSection = static_cast<int>(state.range(1));
  const std::string path = writeIni(bytes, keysPerSection);
  for (auto _ : state) {
    traxcomm::ConfigManager manager(path.c_str());
    benchmark::DoNotOptimize(manager.loaded());
  }
  // Flat bytes per second over the sizes means a load linear in the file.
  state.SetBytesProcessed(state.iterations() * bytes);
  std::error_code error;
  std::filesystem::remove(path, error);
}

// 1 MB, 4 MB and 12 MB; 9 keys per section, or one section.
BENCHMARK(BM_LoadConfiguration)
    ->ArgsProduct({{1'000'000, 4'000'000, 12'000'000}, {9, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
