// Feeds arbitrary file contents to read_core_config. The core directory holds a key file
// with a fixed key, so inputs that pass the format checks reach the decryption (the Keychain
// tool does not exist here, which sends the key search to the key file as designed).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config_crypto/config_crypto.h"
#include "app/app_handle.h"

namespace {

class FuzzApp final : public qz::AppHandle {
 public:
  const qz::AppConfigValues& config() const override { return config_; }
  std::filesystem::path resource_dir() const override { return {}; }
  void emit_event(std::string_view, qz::EventTarget, const nlohmann::ordered_json&) override {}
  void refresh_tray() override {}
  void window_action(qz::WindowAction) override {}
  void request_exit(int) override {}
  void request_restart() override {}
  void run_on_main(std::function<void()> work) override { work(); }
  qz::TaskRunner& tasks() override { std::abort(); }

 private:
  qz::AppConfigValues config_{"QZ", "com.orvane.client", "0"};
};

struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("qz-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".core-config.key") << "ORVANE_CORE_KEY_V1:" << std::string(64, '7');
  }
  std::filesystem::path dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  static FuzzApp app;
  const std::filesystem::path file = setup.dir / "config.yaml";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto text = qz::core::read_core_config(app, setup.dir, file);
  // A file without the magic comes back byte for byte.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (text && !input.starts_with(qz::core::kCoreConfigMagic) && *text != input) std::abort();
  return 0;
}
