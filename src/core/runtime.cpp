#include "core/runtime.h"

#include <algorithm>

namespace halvane::core {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : io_(), guard_(asio::make_work_guard(io_)), blocking_(blocking == 0 ? 8 : blocking) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
}

}  // namespace halvane::core
