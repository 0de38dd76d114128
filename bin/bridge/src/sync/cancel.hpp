#pragma once
// A sync run's cancellation, apart from the run, so a job that only carries
// the token does not compile the sync engine.
#include <atomic>
#include <memory>

namespace veltranquist_bridge::sync {

// Copies share one flag, so a clone handed to a second attempt sees the same
// cancellation as the first.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool is_cancelled() const { return flag_->load(); }
  bool shares_with(const CancelToken& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace veltranquist_bridge::sync
