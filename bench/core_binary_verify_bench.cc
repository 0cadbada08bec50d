// Verifying a 50 MB core executable (size and SHA-256) beside running `sha256sum` on it.
//   build/bench/core_binary_verify_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/desktop/core_binary.h"
#include "run_fixtures.h"
#include "support/process.h"

namespace {

// Fixture that writes 50 blocks of 1 << 20 pseudo-random bytes (52,428,800 bytes in all) and
// records the file's name, size and SHA-256 as the manifest entry that verification is checked
// against.
struct BigBinary {
  BigBinary() {
    path = std::filesystem::temp_directory_path() /
           ("qz-verify-bench-" + std::to_string(::getpid()));
    // The fixed seed makes the contents, and so the expected digest, the same on every run.
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    std::ofstream out(path, std::ios::binary);
    for (int mb = 0; mb < 50; ++mb) {
      // Each 64-bit draw keeps only its low byte when cast to char.
      for (char& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Closing flushes the stream before file_size and the hashing read the file, so both see all
    // 50 blocks.
    out.close();
    entry.name = path.filename().string();
    entry.size = std::filesystem::file_size(path);
    // The expected digest comes from sha256_file_hex over the finished file; the sha256sum case
    // compares its output against this hex string.
    entry.sha256 = *qz::core::sha256_file_hex(path);
  }
  ~BigBinary() { std::filesystem::remove(path); }
  std::filesystem::path path;
  qz::core::CoreManifestBinary entry;
};

// Made once, removed at the end of the run.
BigBinary& big_binary() { return qz::bench::run_fixture<BigBinary>(); }

void BM_VerifyCoreBinary(benchmark::State& state) {
  BigBinary& b = big_binary();
  for (auto _ : state) {
    if (!qz::core::verify_core_binary(b.path, b.entry)) state.SkipWithError("verification failed");
  }
  // Bytes per run are iterations times 52,428,800, so the report gives throughput in bytes per
  // second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.entry.size));
}
BENCHMARK(BM_VerifyCoreBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumCommand(benchmark::State& state) {
  BigBinary& b = big_binary();
  for (auto _ : state) {
    auto run = qz::run_process({"sha256sum", b.path.string()});
    // sha256sum prints the 64-character hex digest before the file name, so only the first 64
    // characters are compared.
    if (!run || !run->success() || run->stdout_text.substr(0, 64) != b.entry.sha256) {
      state.SkipWithError("sha256sum failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.entry.size));
}
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return qz::bench::run_benchmarks(argc, argv); }
