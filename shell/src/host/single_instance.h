// One Vellumo per user data folder: the first start takes a lock in its data folder and listens on
// a socket named after that folder in the private runtime folder; a later start with the same
// folder hands its startup id to the running app, which brings its window forward, and ends. An
// app that is closing keeps its lock until its process ends and says so; a later start then waits
// for the lock and opens its own window. A start with another data folder meets another lock and
// runs on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "system/unique_fd.h"

namespace vellumo {

// Where the Vellumo of `data_dir` listens: in `runtime_dir`, named after the resolved folder.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& runtime_dir);

// This process as the Vellumo of its data folder: it holds the folder's lock (until the process
// ends or replaces itself) and answers later starts from a thread of its own.
class AppInstance {
 public:
  // Later starts' requests go to `present` from now on, on the instance's thread, with the
  // start's startup id (empty when it had none). Until one is given they are answered at once:
  // the window is still to come, and comes in front.
  void on_present(std::function<void(const std::string& startup_id)> present);

  // From now on later starts are told that this app is closing: they wait for its lock, which it
  // keeps until its process ends, instead of handing over to a window about to go. Any thread.
  void closing();

  // Made by claim_app_instance with the lock it took and the socket it listens on (-1 for none).
  AppInstance(vsys::UniqueFd lock, vsys::UniqueFd listener, std::filesystem::path socket);
  ~AppInstance();
  AppInstance(const AppInstance&) = delete;
  AppInstance& operator=(const AppInstance&) = delete;

 private:
  void serve();
  void answer(int client);

  vsys::UniqueFd lock_;
  vsys::UniqueFd listener_;  // -1 when later starts cannot be answered
  std::filesystem::path socket_;
  vsys::UniqueFd stop_read_, stop_write_;
  std::mutex present_lock_;  // guards present_
  std::function<void(const std::string&)> present_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> closing_said_{false};  // the closing answer is logged once
  std::thread thread_;
};

struct InstanceClaim {
  enum class Outcome {
    first,        // this process is the folder's Vellumo: `instance` holds the lock
    handed_over,  // the running one was asked to bring its window forward; this start ends
    no_answer,    // one runs but did not answer in time; this start ends with `message`
    still_closing,  // one was closing and did not end in time; this start ends with `message`
    unguarded,    // the lock could not be taken (`message` says why); the app runs without it
  };
  Outcome outcome = Outcome::unguarded;
  std::unique_ptr<AppInstance> instance;
  std::string message;
};

// Takes the lock of `data_dir` (created when missing; something else than a file in its place is
// set aside), or hands this start, with `startup_id`, over to the Vellumo that holds it, waiting
// up to `answer_wait` for its answer. A holder that answers that it is closing is waited for, up
// to `closing_wait`, and its lock then taken.
InstanceClaim claim_app_instance(const std::filesystem::path& data_dir, const std::filesystem::path& runtime_dir,
                                 const std::string& startup_id,
                                 std::chrono::milliseconds answer_wait = std::chrono::seconds(10),
                                 std::chrono::milliseconds closing_wait = std::chrono::seconds(30));

// The startup notification id the desktop's launcher gave this start (DESKTOP_STARTUP_ID), when
// it is one a message can carry; empty otherwise.
std::string startup_id_of_this_start();

}  // namespace vellumo
