// Closes files on a thread of its own. When the last descriptor of a file
// that no longer has a name is closed, the kernel frees its pages and
// blocks there and then, in the closing thread: about 0.4 s for a gigabyte
// in the page cache. Closing such a file here keeps that wait away from
// the threads that serve connections.
#pragma once

#include <condition_variable>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace cribwell {

class Closer {
 public:
  Closer();

  // Closes what is still queued, then stops the thread.
  ~Closer();

  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Takes file and closes it soon, ignoring the result. Does not wait.
  void Close(File file);

 private:
  void run();

  Mutex mu;
  std::condition_variable wake;
  bool stopping GUARDED_BY(mu) = false;
  std::vector<File> queue GUARDED_BY(mu);
  std::thread thread;  // last: starts after the rest exists
};

}  // namespace cribwell
