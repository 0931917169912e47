// A mutex for state that the module shares between all the threads of the
// process. A free-threaded interpreter runs calls in several threads at
// once, so there the state is read and written under a PyMutex, which is
// never to be held while Python code runs. With the interpreter's lock every
// call holds that lock already, so the mutex is nothing.
#pragma once

#include <Python.h>

namespace auth {

#ifdef Py_GIL_DISABLED
class ProcessMutex {
 public:
  void lock() noexcept { PyMutex_Lock(&mutex_); }
  void unlock() noexcept { PyMutex_Unlock(&mutex_); }

 private:
  PyMutex mutex_ = {0};
};
#else
class ProcessMutex {
 public:
  void lock() noexcept {}
  void unlock() noexcept {}
};
#endif

// Holds a ProcessMutex for the scope it lives in.
class Hold {
 public:
  explicit Hold(ProcessMutex& mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
  ~Hold() { mutex_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  ProcessMutex& mutex_;
};

}  // namespace auth
