// Doubles for the opener's tests: a recording xdg-open first on PATH, a private session bus
// (its own dbus-daemon, with a folder of activatable services) and a file manager on it that
// records what it was asked to show.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "system/env.h"
#include "system/process.h"
#include "testsupport.h"

namespace opener {

// While it lives, "xdg-open" on PATH is tools/testsupport/fakes/xdg-open, alone in its folder,
// ahead of the rest of PATH.
class RecordingXdgOpen {
 public:
  RecordingXdgOpen();

  // The arguments of each call so far (after waiting up to `timeout` until there are `count`).
  std::vector<std::vector<std::string>> calls(std::size_t count = 0,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  testsupport::TempDir dir_;
  vsys::env::ScopedVar path_;
  vsys::env::ScopedVar log_;
};

// While it lives there is no session bus at all: neither the variable nor a user bus in the
// runtime folder.
struct NoSessionBus {
  testsupport::TempDir runtime;
  vsys::env::ScopedVar address{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  vsys::env::ScopedVar folder{"XDG_RUNTIME_DIR", runtime.path().string()};
};

// While it lives no xdg-open can be found on PATH.
struct NoXdgOpen {
  testsupport::TempDir empty;
  vsys::env::ScopedVar path{"PATH", empty.path().string()};
};

// A dbus-daemon of this test alone; DBUS_SESSION_BUS_ADDRESS names it while the object lives.
// It can start the programs of `activatable` (bus name, program) for their names.
class PrivateSessionBus {
 public:
  using Services = std::vector<std::pair<std::string, std::filesystem::path>>;
  explicit PrivateSessionBus(const Services& activatable = {});
  ~PrivateSessionBus();

  const std::string& address() const noexcept { return address_; }

 private:
  testsupport::TempDir dir_;
  std::unique_ptr<vsys::ChildProcess> daemon_;
  std::string address_;
  std::unique_ptr<vsys::env::ScopedVar> variable_;
};

// Owns org.freedesktop.FileManager1 on the bus at `address` and records the URIs of every
// ShowItems call.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address);
  ~FakeFileManager();
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  std::vector<std::vector<std::string>> shown(std::size_t count = 0,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace opener
