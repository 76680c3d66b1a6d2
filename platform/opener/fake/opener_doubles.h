// Doubles for the opener's tests: a desktop whose one application records what it was given, a
// private session bus (its own dbus-daemon, with a folder of activatable services) and a file
// manager on it that records what it was asked to show.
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

// The desktop of this test program (tools/testsupport/fakes/test-desktop): the recording
// default-app opens MP4 videos, PNG pictures, https pages and folders, and nothing opens any
// other type. GLib reads the desktop's folders once per process, so the first object lays the
// desktop out and names it in the environment for the rest of the process (RuntimeError when GLib
// had read other folders already); each object records the starts of its own life.
class RecordingDefaultApp {
 public:
  RecordingDefaultApp();

  // The arguments of each start so far (after waiting up to `timeout` until there are `count`).
  std::vector<std::vector<std::string>> calls(std::size_t count = 0,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // While it lives the default application's program is gone.
  class Missing {
   public:
    Missing();
    ~Missing();
    Missing(const Missing&) = delete;
    Missing& operator=(const Missing&) = delete;
  };

 private:
  testsupport::TempDir dir_;
  vsys::env::ScopedVar log_;
};

// While it lives there is no session bus at all: neither the variable nor a user bus in the
// runtime folder.
struct NoSessionBus {
  testsupport::TempDir runtime;
  vsys::env::ScopedVar address{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  vsys::env::ScopedVar folder{"XDG_RUNTIME_DIR", runtime.path().string()};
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
// ShowItems call; it answers each with success, or with an error when it `refuses`.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address, bool refuses = false);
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
