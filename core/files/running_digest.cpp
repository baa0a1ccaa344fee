#include "core/files/running_digest.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/util/encoding.hpp"

namespace corvanta {
namespace {

constexpr std::uint64_t kPiece = 1024 * 1024;
constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();
// Below this, a second thread costs more than it saves.
constexpr std::size_t kParallelFrom = 256 * 1024;

// A thread that hashes a piece while its writer writes it: one for the process, started when
// first needed. A writer whose piece it has not started yet takes the piece back and hashes it
// itself, so nobody waits behind another file's piece and a busy or starved helper costs
// nothing but the hand-over.
class HashHelper {
 public:
  struct Job {
    Sha256* sha = nullptr;
    std::span<const std::uint8_t> bytes;
    enum class State { Queued, Taken, Done } state = State::Queued;  // guarded by the helper's mutex
  };

  static HashHelper& instance() {
    static HashHelper helper;
    return helper;
  }

  // Hands the job over; it must stay alive until finish(job) returns.
  void submit(Job& job) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          // No thread to be had: the writer takes the job back and hashes it itself.
        }
      }
      queue_.push_back(&job);
    }
    work_.notify_one();
  }

  // Returns once the job's bytes are in its digest.
  void finish(Job& job) {
    std::unique_lock lock(mutex_);
    if (job.state == Job::State::Queued) {
      std::erase(queue_, &job);
      job.state = Job::State::Taken;
      lock.unlock();
      job.sha->update(job.bytes);
      return;
    }
    done_.wait(lock, [&] { return job.state == Job::State::Done; });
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
      if (queue_.empty()) return;
      Job* job = queue_.front();
      queue_.pop_front();
      job->state = Job::State::Taken;
      lock.unlock();
      job->sha->update(job->bytes);
      lock.lock();
      job->state = Job::State::Done;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::thread thread_;
};

}  // namespace

Sha256& RunningDigest::sha() {
  if (!sha_) sha_ = std::make_unique<Sha256>();
  return *sha_;
}

Result<void> RunningDigest::write(const platform::FileHandle& file, std::span<const std::uint8_t> bytes,
                                  std::uint64_t offset) {
  if (whole_file_ || bytes.empty()) return platform::pwrite_all(file, bytes, offset);
  // Bytes already hashed change, or the ones before cannot be read: no longer followed.
  if (offset < hashed_ || (offset > hashed_ && !catch_up(file, offset))) {
    whole_file_ = true;
    return platform::pwrite_all(file, bytes, offset);
  }
  Result<void> written = ok();
  if (bytes.size() < kParallelFrom) {
    written = platform::pwrite_all(file, bytes, offset);
    if (written) sha().update(bytes);
  } else {
    // Hashing takes about half as long as the write into the page cache: side by side, the
    // chunk costs the write alone.
    HashHelper::Job job{&sha(), bytes};
    HashHelper::instance().submit(job);
    written = platform::pwrite_all(file, bytes, offset);
    HashHelper::instance().finish(job);
  }
  // A failed write leaves bytes unknown to the digest in the file (and, when hashed side by
  // side, bytes in the digest that are not in the file).
  if (!written) whole_file_ = true;
  else hashed_ += bytes.size();
  return written;
}

void RunningDigest::restart() {
  sha_.reset();
  hashed_ = 0;
  whole_file_ = false;
}

Result<std::string> RunningDigest::finish(const platform::FileHandle& file) {
  auto size = platform::file_size(file);
  // Shorter than what was hashed: changed behind our back, so read it all.
  if (whole_file_ || (size && *size < hashed_)) restart();
  const bool read = size && catch_up(file, kToEnd);
  // Whatever came of it, the state is spent: a later finish starts from the file's start.
  whole_file_ = true;
  if (!read) return fail("读取文件失败");
  return hex_lower(sha().finish());
}

bool RunningDigest::catch_up(const platform::FileHandle& file, std::uint64_t end) {
  auto size = platform::file_size(file);
  if (!size) return false;
  const std::uint64_t stop = std::min(end, *size);
  if (stop > hashed_) {
    // Sized to what is left, uninitialised: the reads fill it.
    const auto room = static_cast<std::size_t>(std::min(kPiece, stop - hashed_));
    std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[room]);
    while (hashed_ < stop) {
      const std::span into(piece.get(), static_cast<std::size_t>(std::min<std::uint64_t>(room, stop - hashed_)));
      auto n = platform::pread_some(file, into, hashed_);
      if (!n || *n == 0) return false;
      sha().update(into.first(*n));
      hashed_ += *n;
    }
  }
  return end == kToEnd || hashed_ == end;
}

}  // namespace corvanta
