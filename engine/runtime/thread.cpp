#include "engine/runtime/thread.h"

#include <errno.h>
#include <pthread.h>

#include <new>

#include "engine/runtime/log.h"

namespace {

struct ThreadStart {
  EngineThreadFn routine;
  void* argument;
  LogChunk* chain;  // starter's capture chain (one reference held), or null
};

void* ThreadTrampoline(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  // Joining the capture here, before the body runs, means no early line is lost
  // and no entry is ever left behind for a thread that has already ended.
  if (start.chain) AttachThreadLog(start.chain);
  void* result = start.routine(start.argument);
  UnregisterThreadLog();  // no-op when the body already did it
  return result;
}

}  // namespace

int32_t StartEngineThread(EngineThreadFn routine, void* argument, uint8_t join,
                          std::atomic<uint8_t>* running) {
  if (running) running->store(1);
  ThreadStart* start = routine ? new (std::nothrow) ThreadStart{routine, argument, nullptr} : nullptr;
  if (!start) {
    LogPrintf("Error %d starting thread\n", routine ? ENOMEM : EINVAL);
    if (running) running->store(0);
    return 0;
  }
  start->chain = AcquireCallerLogChain();

  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0) {
    if (!join) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    err = pthread_create(&thread, &attr, ThreadTrampoline, start);
    pthread_attr_destroy(&attr);
    if (err == 0) {
      if (join) pthread_join(thread, nullptr);
      return 1;
    }
  }
  ReleaseLogChain(start->chain);
  delete start;
  LogPrintf("Error %d starting thread\n", err);
  if (running) running->store(0);
  return 0;
}
