#pragma once
// A set of spawned tasks whose outcomes are collected as they finish. Each
// task is abortable (runtime/abortable.hpp); dropping the set aborts what is
// still running.
#include <veltranquist_bridge/runtime/abortable.hpp>
#include <veltranquist_bridge/runtime/notify.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltranquist_bridge::runtime {

template <class T>
struct JoinOutcome {
  using Value = TaskValue<T>;
  enum class Kind { Completed, Failed, Cancelled };

  std::uint64_t id = 0;
  Kind kind = Kind::Completed;
  std::optional<Value> value;  // Completed only
  std::exception_ptr error;    // Failed only

  bool completed() const { return kind == Kind::Completed; }
  bool failed() const { return kind == Kind::Failed; }
  bool cancelled() const { return kind == Kind::Cancelled; }
};

template <class T = void>
class JoinSet {
 public:
  using Outcome = JoinOutcome<T>;

  // `notify` lets a consumer wait on this set and other sources at once.
  explicit JoinSet(boost::asio::any_io_executor ex, std::shared_ptr<Notify> notify = nullptr)
      : ex_(std::move(ex)), st_(std::make_shared<State>(notify ? std::move(notify) : std::make_shared<Notify>())) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  // Never runs the task inline: it starts later on its own strand.
  std::uint64_t spawn(Task<T> task) { return spawn_on(ex_, std::move(task)); }
  // The same on another executor (a strand of it), for example a context of its own.
  std::uint64_t spawn_on(const boost::asio::any_io_executor& ex, Task<T> task) {
    auto handle = std::make_shared<AbortHandle>(ex);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(st_->mu);
      id = ++st_->next_id;
      st_->running.emplace(id, handle);
    }
    handle->start(std::move(task), Completion{st_, id, handle});
    return id;
  }

  void abort_all() {
    std::lock_guard lock(st_->mu);
    for (auto& [id, handle] : st_->running) handle->abort();
  }

  bool abort(std::uint64_t id) {
    std::lock_guard lock(st_->mu);
    auto it = st_->running.find(id);
    if (it == st_->running.end()) return false;
    it->second->abort();
    return true;
  }

  std::optional<Outcome> try_join_next() {
    std::lock_guard lock(st_->mu);
    if (st_->done.empty()) return std::nullopt;
    Outcome out = std::move(st_->done.front());
    st_->done.pop_front();
    return out;
  }

  // The next finished task; none when the set holds nothing.
  Task<std::optional<Outcome>> join_next() {
    for (;;) {
      const auto seen = st_->notify->epoch();
      {
        std::lock_guard lock(st_->mu);
        if (!st_->done.empty()) {
          Outcome out = std::move(st_->done.front());
          st_->done.pop_front();
          co_return out;
        }
        if (st_->running.empty()) co_return std::nullopt;
      }
      co_await st_->notify->async_wait(seen, boost::asio::use_awaitable);
    }
  }

  // Aborts every task and waits until all have finished, discarding outcomes.
  Task<void> shutdown() {
    abort_all();
    for (;;) {
      auto next = co_await join_next();
      if (!next) break;
    }
  }

  // Tasks running or finished but not yet joined.
  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->running.size() + st_->done.size();
  }
  bool empty() const { return size() == 0; }

 private:
  using Value = typename Outcome::Value;

  struct State {
    explicit State(std::shared_ptr<Notify> n) : notify(std::move(n)) {}
    mutable std::mutex mu;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<AbortHandle>> running;
    std::deque<Outcome> done;
    std::shared_ptr<Notify> notify;
  };

  struct Completion {
    std::shared_ptr<State> st;
    std::uint64_t id;
    std::shared_ptr<AbortHandle> handle;

    void operator()(std::exception_ptr e, std::optional<Value> v) {
      Outcome out;
      out.id = id;
      if (e) {
        out.kind = handle->aborted() ? Outcome::Kind::Cancelled : Outcome::Kind::Failed;
        if (out.kind == Outcome::Kind::Failed) out.error = e;
      } else if (!v) {
        out.kind = Outcome::Kind::Cancelled;
      } else {
        out.value = std::move(v);
      }
      {
        std::lock_guard lock(st->mu);
        st->running.erase(id);
        st->done.push_back(std::move(out));
      }
      st->notify->notify_all();
    }
  };

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace veltranquist_bridge::runtime
