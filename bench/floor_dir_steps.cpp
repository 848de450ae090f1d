// The floor of the small uploads: the directory steps of an upload under a
// new id and nothing else, so that compare.sh can show how close cribwell
// and nginx come to what the kernel allows.
//
//   floor_dir_steps DIR THREADS SECONDS TAG
//
// THREADS threads each repeat, for SECONDS: create a temporary file in DIR
// (O_CREAT | O_EXCL), write 4 KiB to it, close it, and rename it to a name
// of its own (TAG-tTHREAD-N), the steps cribwell takes beside the artifacts
// of its storage directory. The files stay, so DIR fills as a server's
// storage does over the rounds. The kernel lets one thread at a time
// change a directory's names, so this rate is a ceiling for uploads into
// one directory, however many cores serve them.
//
// Prints one line: "OPS_PER_SECOND CORES OPS", CORES being the process's
// CPU time (user and system) over the elapsed time.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyBytes = 4096;

std::atomic<bool> failed{false};

long Steps(int dir, int thread, const std::string& tag, Clock::time_point deadline) {
  static const std::string body(kBodyBytes, 'x');
  long done = 0;
  char final[192];
  char temp[256];
  while (Clock::now() < deadline) {
    std::snprintf(final, sizeof final, "%s-t%d-%ld", tag.c_str(), thread, done);
    std::snprintf(temp, sizeof temp, "%s.tmp-%ld", final, done);
    int fd = ::openat(dir, temp, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(temp);
      failed = true;
      return done;
    }
    bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    if (::close(fd) != 0 || !written || ::renameat(dir, temp, dir, final) != 0) {
      std::perror(final);
      failed = true;
      return done;
    }
    ++done;
  }
  return done;
}

double CpuSeconds() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor_dir_steps DIR THREADS SECONDS TAG\n");
    return 2;
  }
  int dir = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    std::perror(argv[1]);
    return 1;
  }
  int threads = std::max(1, std::atoi(argv[2]));
  std::string tag = argv[4];

  double cpu0 = CpuSeconds();
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::atof(argv[3])));
  std::vector<long> done(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] { done[static_cast<std::size_t>(i)] = Steps(dir, i, tag, deadline); });
  }
  long total = 0;
  for (int i = 0; i < threads; ++i) {
    workers[static_cast<std::size_t>(i)].join();
    total += done[static_cast<std::size_t>(i)];
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f %.2f %ld\n", static_cast<double>(total) / elapsed, (CpuSeconds() - cpu0) / elapsed, total);
  return failed ? 1 : 0;
}
