// The test's side of the fixture producer library: its path, and its script and call counts
// reached through the test's own dlopen, which gives the copy the processor loads as well.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fakes/fixture_producer.h"
#include "testsupport.h"

namespace testsupport {

inline std::filesystem::path fixture_producer_library(bool with_close = true) {
  return binary_dir() / "tools/testsupport/fakes" /
         (with_close ? "libvellumo_fixture_producer.so" : "libvellumo_fixture_producer_without_close.so");
}

class FixtureProducer {
 public:
  FixtureProducer() {
    void* handle = ::dlopen(fixture_producer_library().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(::dlerror());
    set_ = reinterpret_cast<vlcm_fixture_set_fn>(::dlsym(handle, "vlcm_fixture_set"));
    get_ = reinterpret_cast<vlcm_fixture_get_fn>(::dlsym(handle, "vlcm_fixture_get"));
    script({});
  }
  // Replaces the script and zeroes the counts.
  void script(const vlcm_fixture_script& script) const { set_(&script); }
  vlcm_fixture_calls calls() const {
    vlcm_fixture_calls out{};
    get_(&out);
    return out;
  }

  // A script of probe and send answers; everything else succeeds.
  static vlcm_fixture_script with(std::int32_t probe_status, const char* probe_message = "",
                                  std::int32_t send_status = 0, const char* send_message = "") {
    vlcm_fixture_script s{};
    s.probe_status = probe_status;
    std::strncpy(s.probe_message, probe_message, sizeof s.probe_message - 1);
    s.send_status = send_status;
    std::strncpy(s.send_message, send_message, sizeof s.send_message - 1);
    return s;
  }

 private:
  vlcm_fixture_set_fn set_ = nullptr;
  vlcm_fixture_get_fn get_ = nullptr;
};

}  // namespace testsupport
