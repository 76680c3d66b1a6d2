// The processor client's shared state: four separately locked parts, shared by every copy, so
// commands and worker threads each hold their own handles.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "processor_client/client_timing.h"
#include "processor_client/processor_lifecycle.h"
#include "system/poisonable_mutex.h"

namespace vellumo {

struct LocalJobRecord;        // one job's record, defined with the job table
struct LocalProcessorWorker;  // the running worker, defined with the worker process

using JobTable = std::map<std::string, std::shared_ptr<LocalJobRecord>>;
using WorkerSlot = std::shared_ptr<LocalProcessorWorker>;

struct ProcessingJobs {
  std::shared_ptr<vsys::PoisonableMutex<JobTable>> jobs = std::make_shared<vsys::PoisonableMutex<JobTable>>();
  std::shared_ptr<vsys::PoisonableMutex<WorkerSlot>> worker = std::make_shared<vsys::PoisonableMutex<WorkerSlot>>();
  std::shared_ptr<vsys::PoisonableMutex<ProcessorLifecycle>> lifecycle =
      std::make_shared<vsys::PoisonableMutex<ProcessorLifecycle>>();
  // Guards no data: it keeps registrations of the worker with the camera broker in order.
  std::shared_ptr<vsys::PoisonableMutex<>> camera_control = std::make_shared<vsys::PoisonableMutex<>>();
  // Not a part of the state: the waits of the client, which tests shorten.
  std::shared_ptr<const ProcessorClientTiming> timing = std::make_shared<const ProcessorClientTiming>();
};

}  // namespace vellumo
