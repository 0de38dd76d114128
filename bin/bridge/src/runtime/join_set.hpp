#pragma once
// A set of spawned tasks whose outcomes are collected as they finish. Each
// task runs on its own strand; aborting emits terminal cancellation on that
// strand, so a task suspended in an Asio operation stops at once. Dropping the
// set aborts what is still running.
#include <veltranquist_bridge/runtime/notify.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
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
  std::uint64_t spawn(boost::asio::awaitable<T> task) {
    auto entry = std::make_shared<Entry>(boost::asio::make_strand(ex_));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(st_->mu);
      id = ++st_->next_id;
      st_->running.emplace(id, entry);
    }
    auto strand = entry->strand;
    boost::asio::post(strand, [st = st_, id, entry, task = std::move(task)]() mutable {
      auto slot = entry->signal.slot();
      auto strand = entry->strand;
      auto body = run(entry, std::move(task));
      boost::asio::co_spawn(strand, std::move(body),
                            boost::asio::bind_cancellation_slot(slot, Completion{std::move(st), id, std::move(entry)}));
    });
    return id;
  }

  void abort_all() {
    std::lock_guard lock(st_->mu);
    for (auto& [id, entry] : st_->running) abort_entry(entry);
  }

  bool abort(std::uint64_t id) {
    std::lock_guard lock(st_->mu);
    auto it = st_->running.find(id);
    if (it == st_->running.end()) return false;
    abort_entry(it->second);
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
  boost::asio::awaitable<std::optional<Outcome>> join_next() {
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
  boost::asio::awaitable<void> shutdown() {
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

  struct Entry {
    explicit Entry(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // emitted on the strand only
    std::atomic<bool> aborted{false};
  };

  struct State {
    explicit State(std::shared_ptr<Notify> n) : notify(std::move(n)) {}
    mutable std::mutex mu;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Entry>> running;
    std::deque<Outcome> done;
    std::shared_ptr<Notify> notify;
  };

  struct Completion {
    std::shared_ptr<State> st;
    std::uint64_t id;
    std::shared_ptr<Entry> entry;

    void operator()(std::exception_ptr e, std::optional<Value> v) {
      Outcome out;
      out.id = id;
      if (e) {
        out.kind = entry->aborted.load() ? Outcome::Kind::Cancelled : Outcome::Kind::Failed;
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
      // The entry's signal holds co_spawn's cancellation state; let the
      // finished coroutine unwind before it goes.
      auto strand = entry->strand;
      boost::asio::post(strand, [keep = std::move(entry)] {});
    }
  };

  static void abort_entry(const std::shared_ptr<Entry>& entry) {
    if (entry->aborted.exchange(true)) return;
    boost::asio::post(entry->strand, [entry] { entry->signal.emit(boost::asio::cancellation_type::all); });
  }

  // An abort that lands before the task first runs finds no operation to
  // cancel, so the task checks the flag itself before starting.
  static boost::asio::awaitable<std::optional<Value>> run(std::shared_ptr<Entry> entry, boost::asio::awaitable<T> task) {
    if (entry->aborted.load()) co_return std::nullopt;
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(task);
    }
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace veltranquist_bridge::runtime
