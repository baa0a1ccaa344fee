/*
 * Runs HashBeside jobs on one process-wide helper thread started at the first submit. A job is
 * queued by its constructor; its destructor either takes it back while still Queued and hashes on
 * the caller's thread, or waits until the helper marks it Done. Every state change happens under
 * mutex_, and the helper releases the lock while hashing.
 */
#include "core/util/hash_beside.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvanta {

class HashHelper {
 public:
  static HashHelper& instance() {
    static HashHelper helper;
    return helper;
  }

  void submit(HashBeside& job) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // No thread to be had: the caller takes the piece back and hashes it itself.
        }
      }
      queue_.push_back(&job);
    }
    work_.notify_one();
  }

  void finish(HashBeside& job) {
    std::unique_lock lock(mutex_);
    // Still queued means the helper never touched it, including when no thread could be started,
    // so removing it and hashing here is enough.
    if (job.state_ == HashBeside::State::Queued) {
      std::erase(queue_, &job);
      job.state_ = HashBeside::State::Taken;
      lock.unlock();
      job.sha_.update(job.bytes_);
      return;
    }
    done_.wait(lock, [&] { return job.state_ == HashBeside::State::Done; });
  }

  ~HashHelper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  HashHelper() = default;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // On stop the queue is still drained first; the loop ends only once it is empty.
      if (queue_.empty()) return;
      HashBeside* job = queue_.front();
      queue_.pop_front();
      job->state_ = HashBeside::State::Taken;
      lock.unlock();
      job->sha_.update(job->bytes_);
      lock.lock();
      job->state_ = HashBeside::State::Done;
      // All waiters wake, since each waits on its own job.
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<HashBeside*> queue_;  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::thread thread_;
};

HashBeside::HashBeside(Sha256& sha, std::span<const std::uint8_t> bytes) : sha_(sha), bytes_(bytes) {
  HashHelper::instance().submit(*this);
}

HashBeside::~HashBeside() { HashHelper::instance().finish(*this); }

}  // namespace corvanta
