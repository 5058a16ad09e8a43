#pragma once
// A full disk stood in for by a file size limit: while one of these lives, a write past
// `bytes` fails with EFBIG ("File too large") instead of raising SIGXFSZ, which is
// ignored meanwhile. Both are put back as they were when it goes.

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace halvane::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // False when the limit could not be set (the test then shows nothing).
  bool set() const { return set_; }

 private:
  struct sigaction old_action_ {};
  rlimit old_limit_{};
  bool set_ = false;
};

}  // namespace halvane::testing
