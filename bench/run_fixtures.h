// Objects a benchmark program keeps for its whole run (a stand-in core, a large input file, a
// home folder, a log folder), made on first use by run_fixture<T>() and ended, the newest
// first, by run_benchmarks() once the benchmarks are done. They end while the rest of the
// program is still whole, so a destructor may still log, stop a child process or remove its
// folder, and nothing a benchmark made outlives the program:
//
//   Big& big() { return qz::bench::run_fixture<Big>(); }
//   int main(int argc, char** argv) { return qz::bench::run_benchmarks(argc, argv); }
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/log.h"

namespace qz::bench {

inline std::vector<std::function<void()>>& run_fixture_enders() {
  static std::vector<std::function<void()>> enders;
  return enders;
}

// The one T of the run, made from `args` on the first call (later calls ignore theirs).
template <typename T, typename... Args>
T& run_fixture(Args&&... args) {
  static T* const fixture = [&] {
    T* made = new T(std::forward<Args>(args)...);
    run_fixture_enders().push_back([made] { delete made; });
    return made;
  }();
  return *fixture;
}

// Ends every fixture made so far, the newest first.
inline void end_run_fixtures() {
  auto& enders = run_fixture_enders();
  while (!enders.empty()) {
    std::function<void()> end = std::move(enders.back());
    enders.pop_back();
    end();
  }
}

// BENCHMARK_MAIN()'s steps, then the fixtures' end.
inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  end_run_fixtures();
  return 0;
}

// A new folder "qz-bench-XXXXXX" in the system's temporary folder, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qz-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program's log in a temporary folder of its own, for lines that would drown the report;
// closed and removed at the end.
class LogFolder {
 public:
  explicit LogFolder(std::string file_name, log::Level max_level = log::Level::kInfo) {
    (void)log::configure({.folder = folder_.path(),
                          .file_name = std::move(file_name),
                          .max_file_bytes = 1048576,
                          .max_archives = 1,
                          .max_level = max_level});
  }
  ~LogFolder() { log::shutdown(); }
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;

 private:
  TempFolder folder_;
};

}  // namespace qz::bench
