// Bounds how many threads change the names in one directory at once.
//
// The kernel lets one thread at a time create, rename or remove a name in
// a directory. The others spin while it holds the directory, and sleep
// only once it has been held a while. A directory takes about 25,000
// uploads a second (create, write, close, rename) however many threads
// push, so more threads buy nothing but spinning: fifteen threads spent
// 510 us of CPU per upload where one spent 40 us, at the same rate. With
// three let through at a time the directory stays nearly as busy (one
// thread works in it while the next wait their turn there) and the rest
// sleep here. From 256 connections on fifteen loops that made 24,300
// small uploads a second at 4.2 cores, against 26,300 at 10.4 cores with
// no gate and 23,400 at 3.1 cores with two at a time.
#pragma once

#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cribwell {

class NameGate {
 public:
  static constexpr unsigned kWidth = 3;

  // The semaphore's calls fail only when it is not one (never, here) or
  // would overflow (more leaves than entries): a broken gate stops the
  // process rather than letting every thread through or none.
  NameGate() { Require(sem_init(&places_, 0, kWidth) == 0, "sem_init"); }
  ~NameGate() { sem_destroy(&places_); }
  NameGate(const NameGate&) = delete;
  NameGate& operator=(const NameGate&) = delete;

  // Runs step, a call that changes a name in the directory, once a place
  // is free, and gives what step gives. A free place is taken, and given
  // back with nobody waiting, without a call to the kernel. Nothing else
  // may be waited for inside step.
  template <class Step>
  auto Pass(Step&& step) {
    while (sem_wait(&places_) != 0) Require(errno == EINTR, "sem_wait");  // a signal came
    struct Leave {
      sem_t& places;
      ~Leave() {
        int stepErrno = errno;  // waking a waiter must not change it
        Require(sem_post(&places) == 0, "sem_post");
        errno = stepErrno;
      }
    } leave{places_};
    return std::forward<Step>(step)();
  }

 private:
  static void Require(bool ok, const char* call) {
    if (ok) return;
    std::perror(call);
    std::abort();
  }

  sem_t places_;
};

}  // namespace cribwell
