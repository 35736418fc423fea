// What a folder takes, measured while others write in it: the apparent
// sizes of everything below it (files, folders and all other entries, each
// file once however many names it has, never following a link), and a
// watch that samples that total as often as it can and keeps its peak; and
// the daemon's log bound that its Logs/ folder is measured against.
// Shared by the tests and the benches; header-only, no test framework.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>


namespace testsupport {

namespace folder_size_detail {

// Adds the entries below the open folder dirFd (which it closes); names
// each with its size into listing when given, prefix first.
inline void add_below(int dirFd, std::set<std::pair<dev_t, ino_t>>& seen, long long& total, std::string* listing,
                      const std::string& prefix) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return;
  }
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry removed meanwhile counts no more.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (seen.insert({st.st_dev, st.st_ino}).second) {
      total += st.st_size;
      if (listing != nullptr) *listing += std::to_string(st.st_size) + " " + prefix + name + "\n";
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) add_below(sub, seen, total, listing, prefix + name + "/");
  }
  closedir(dir);
}

}  // namespace folder_size_detail

// The apparent bytes of everything below path (not path itself); 0 when it
// cannot be opened. listing (when given) receives a line "SIZE NAME" for
// each entry counted.
inline long long folder_bytes(const std::string& path, std::string* listing = nullptr) {
  long long total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  if (listing != nullptr) listing->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) folder_size_detail::add_below(fd, seen, total, listing, "");
  return total;
}

// The log bound the daemon keeps its files in folder to when asked for
// requested bytes: no more than a tenth of the file system, at least 1 MiB.
inline long long log_bound_in_force(const std::string& folder, long long requested) {
  long long bound = requested;
  struct statvfs fs;
  if (statvfs(folder.c_str(), &fs) == 0 && fs.f_blocks > 0) {
    const long long tenth = static_cast<long long>(fs.f_blocks / 10) * static_cast<long long>(fs.f_frsize);
    if (tenth < bound) bound = tenth;
  }
  return bound < (1LL << 20) ? 1LL << 20 : bound;
}

// Samples folder_bytes(path) on a thread of its own, about every
// intervalUsec, from construction until stop(); keeps the peak, the number
// of samples, how many were above a limit and a listing taken right after
// the first of those (to tell what overshot).
class FolderWatch {
 public:
  FolderWatch(const std::string& path, long long limit, long long intervalUsec = 1000)
      : m_thread([this, path, limit, intervalUsec] {
          while (!m_stop.load()) {
            const long long bytes = folder_bytes(path);
            if (bytes > m_peak.load()) m_peak.store(bytes);
            // What it held then, as near as a second look can tell.
            if (bytes > limit && ++m_over == 1) folder_bytes(path, &m_firstOver);
            ++m_samples;
            usleep(static_cast<useconds_t>(intervalUsec));
          }
        }) {}
  ~FolderWatch() { stop(); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  void stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  long long peak() const { return m_peak.load(); }
  long long samples() const { return m_samples.load(); }
  long long over() const { return m_over.load(); }
  // Call after stop().
  const std::string& firstOver() const { return m_firstOver; }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<long long> m_peak{0};
  std::atomic<long long> m_samples{0};
  std::atomic<long long> m_over{0};
  std::string m_firstOver;  // written by the thread until it has stopped
  std::thread m_thread;
};

}  // namespace testsupport
