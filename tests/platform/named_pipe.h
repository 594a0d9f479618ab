// A named pipe for the tests of opens that must refuse it without waiting.
// Opening a pipe for reading waits for a writer, so an open that does wait
// would hang its test for ever: a watchdog opens the writing end after a
// grace time, which lets such an open return, and says that it had to.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace media::test {

class NamedPipe {
 public:
  explicit NamedPipe(std::string path) : path_(std::move(path)) {
    unlink(path_.c_str());
    made_ = mkfifo(path_.c_str(), 0600) == 0;
  }
  ~NamedPipe() { unlink(path_.c_str()); }
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;

  bool made() const { return made_; }
  const std::string& path() const { return path_; }

  // Runs `open` (which must not keep the pipe open) and answers true when it
  // returned without a writer. The grace time is far beyond what an open
  // that does not wait takes, even on a loaded machine.
  template <class Open>
  bool returns_without_writer(Open open) {
    std::atomic<bool> done{false};
    std::atomic<bool> freed{false};
    std::thread watchdog([&] {
      const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done.load() && std::chrono::steady_clock::now() < grace) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // A writer's open without waiting succeeds only while a reader is
      // there, that is while `open` is stuck in the pipe.
      while (!done.load()) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          freed.store(true);
          close(fd);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    open();
    done.store(true);
    watchdog.join();
    return !freed.load();
  }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace media::test
