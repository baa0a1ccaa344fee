// The back end without a window: the same setup as the program, the command bridge spoken
// as JSON lines. One call per line on stdin; one answer or event per line on stdout;
// diagnostics on stderr. End of input, SIGTERM or SIGINT end it with exit code 0. It takes
// no arguments: any other than --help is refused with the usage and exit code 2.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands/app_state.hpp"
#include "app/commands/data_folder_lock.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/commands/setup.hpp"
#include "app/headless/line_protocol.hpp"
#include "core/net/http_client.hpp"
#include "core/state/app_core.hpp"
#include "core/state/runtime.hpp"

namespace corvanta {
namespace {

constexpr std::size_t kMaxLineBytes = 64u << 20;
constexpr auto kDrainTimeout = std::chrono::seconds(5);
// Events waiting for a reader that has stopped reading: past this the oldest go.
constexpr std::size_t kEventBacklogBytes = 4u << 20;
// What the writer takes out of the queue at once; the rest stays where it can still be dropped.
constexpr std::size_t kWriteBatchBytes = 256u << 10;

// The only writer of stdout. Emitters and repliers only queue, so an event never waits
// for a slow reader; one thread writes whole lines, so lines never interleave. Queued events
// are bounded (oldest dropped first, then counted in one "events-dropped" line at their
// place); answers are never dropped.
class LineWriter {
 public:
  LineWriter() : thread_([this] { run(); }) {}
  ~LineWriter() { close(); }

  void push_answer(std::string line) { push(std::move(line), false); }
  void push_event(std::string line) { push(std::move(line), true); }

  // Writes what is queued, then stops.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Line {
    std::uint64_t seq;
    std::string text;
  };

  void push(std::string line, bool event) {
    line += '\n';
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      const std::uint64_t seq = next_seq_++;
      if (event) {
        while (!events_.empty() && event_bytes_ + line.size() > kEventBacklogBytes) {
          event_bytes_ -= events_.front().text.size();
          dropped_seq_ = events_.front().seq;
          ++dropped_;
          events_.pop_front();
        }
        event_bytes_ += line.size();
        events_.push_back({seq, std::move(line)});
      } else {
        answers_.push_back({seq, std::move(line)});
      }
    }
    ready_.notify_one();
  }

  bool idle() const { return answers_.empty() && events_.empty() && dropped_ == 0; }

  // The next lines in the order they were queued, the drop notice where its events were.
  std::string take_batch() {
    std::string text;
    while (text.size() < kWriteBatchBytes && !idle()) {
      const auto first = [](const std::deque<Line>& q) { return q.empty() ? UINT64_MAX : q.front().seq; };
      const std::uint64_t answer = first(answers_), event = first(events_);
      const std::uint64_t notice = dropped_ > 0 ? dropped_seq_ : UINT64_MAX;
      if (notice < answer && notice < event) {
        text += event_line("events-dropped", "{\"count\":" + std::to_string(dropped_) + "}") + '\n';
        dropped_ = 0;
      } else if (answer < event) {
        text += answers_.front().text;
        answers_.pop_front();
      } else {
        event_bytes_ -= events_.front().text.size();
        text += events_.front().text;
        events_.pop_front();
      }
    }
    return text;
  }

  void run() {
    bool broken = false;  // the reader went away: keep draining, stop writing
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !idle(); });
        if (idle()) return;
        text = take_batch();
      }
      if (!broken) broken = !write_all(text);
    }
  }

  static bool write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Line> answers_;        // guarded by mutex_
  std::deque<Line> events_;         // guarded by mutex_
  std::size_t event_bytes_ = 0;     // guarded by mutex_; of events_
  std::uint64_t next_seq_ = 0;      // guarded by mutex_
  std::uint64_t dropped_ = 0;       // guarded by mutex_; since the last notice
  std::uint64_t dropped_seq_ = 0;   // guarded by mutex_; the newest dropped event's place
  bool closed_ = false;             // guarded by mutex_
  std::thread thread_;
};

// Calls that have not been answered yet, so that shutting down can wait for them.
class PendingCalls {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    idle_.notify_all();
  }
  bool wait_idle(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;  // guarded by mutex_
};

class Runner {
 public:
  Runner(AppState& state, std::shared_ptr<LineWriter> out) : state_(state), out_(std::move(out)) {}

  // Reads and dispatches lines until end of input or a stop signal.
  void run(int signal_fd) {
    std::string buffer;
    bool skipping = false;  // inside a line that was too long, until its end
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("[headless] poll");
        break;
      }
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        // Pending all the same if the read fails; only its number is then unknown (0).
        if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) info.ssi_signo = 0;
        std::fprintf(stderr, "[headless] signal %u: stopping\n", info.ssi_signo);
        return;
      }
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));

      std::size_t start = 0;
      for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!skipping) handle_line(std::string_view(buffer).substr(start, nl - start));
        skipping = false;
      }
      buffer.erase(0, start);
      if (buffer.size() > kMaxLineBytes) {
        if (!skipping) out_->push_answer(answer_line(nullptr, CommandReply::error("the line is longer than 64 MiB")));
        skipping = true;
        buffer.clear();
      }
    }
    // A last line without its newline still counts.
    if (!skipping && !buffer.empty()) handle_line(buffer);
  }

  bool wait_for_answers(std::chrono::steady_clock::duration timeout) { return pending_->wait_idle(timeout); }

 private:
  void handle_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;

    auto parsed = parse_command_line(line);
    if (auto* refusal = std::get_if<LineRefusal>(&parsed)) {
      out_->push_answer(answer_line(refusal->id, CommandReply::error(std::move(refusal->error))));
      return;
    }
    auto& line_call = std::get<LineCall>(parsed);
    pending_->add();
    CommandCall call{std::move(line_call.cmd), std::move(line_call.args),
                     ReplyChannel([out = out_, pending = pending_, id = std::move(line_call.id)](CommandReply reply) {
                       out->push_answer(answer_line(id, reply));
                       pending->done();
                     })};
    // At-once commands run right here, on this one dispatching thread.
    if (!invoke_handler(state_, call)) call.reply.send(CommandReply::error(unknown_command_error(call.name)));
  }

  AppState& state_;
  std::shared_ptr<LineWriter> out_;
  std::shared_ptr<PendingCalls> pending_ = std::make_shared<PendingCalls>();
};

constexpr const char* kUsage =
    "usage: corvanta-headless [--help]\n"
    "Runs the Corvanta peer without a window. Reads one JSON command per line on standard\n"
    "input, {\"id\":1,\"cmd\":\"get_self_device\",\"args\":{}}, and writes one answer or event per\n"
    "line on standard output. End of input, SIGTERM or SIGINT stop it.\n";

int run_headless() {
  std::signal(SIGPIPE, SIG_IGN);
  // Stop signals are taken through a descriptor, so every thread started from here on must
  // have them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("[headless] signalfd");
    return 1;
  }

  auto out = std::make_shared<LineWriter>();
  auto runtime = std::make_shared<Runtime>();
  AppState state;

  SetupInputs inputs;
  inputs.runtime = runtime;
  inputs.event_writer = [out](std::string_view event, std::string payload) { out->push_event(event_line(event, payload)); };
  auto set_up = setup_app(state, std::move(inputs));
  if (!set_up) {
    std::fprintf(stderr, "[headless] setup failed: %s\n", set_up.error().full().c_str());
    runtime->shutdown();
    out->close();
    return 1;
  }
  std::shared_ptr<AppCore> core = std::move(*set_up);
  std::fprintf(stderr, "[headless] ready; data folder %s\n", core->data_dir.c_str());

  Runner runner(state, out);
  runner.run(signal_fd);

  // Drain: no more input is taken; running tasks get a bounded time to answer.
  if (!runner.wait_for_answers(kDrainTimeout)) {
    std::fprintf(stderr, "[headless] some commands did not finish in time; they are answered as ended\n");
  }
  // Kept-alive peer connections belong to the run time: close them while it still exists.
  core->http_client->close_idle();
  runtime->shutdown();
  core->runtime.write([](std::shared_ptr<Runtime>& kept) { kept.reset(); });
  // Tasks that never finished are destroyed with the run time; their calls answer as ended.
  runtime.reset();
  // The folder's lock goes last, once the database is closed.
  auto folder_lock = state.get<DataFolderLock>();
  state.clear();
  if (core.use_count() > 1) std::fprintf(stderr, "[headless] AppCore is still held elsewhere at exit\n");
  core.reset();  // closes the database
  folder_lock.reset();
  out->close();
  ::close(signal_fd);
  std::fprintf(stderr, "[headless] stopped\n");
  return 0;
}

}  // namespace
}  // namespace corvanta

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(corvanta::kUsage, stdout);
    return 0;
  }
  if (argc > 1) {
    const char* refused = argv[1];
    for (int i = 1; i < argc && std::string_view(refused) == "--help"; ++i) refused = argv[i];
    std::fprintf(stderr, "corvanta-headless: unknown option `%s`\n%s", refused, corvanta::kUsage);
    return 2;
  }
  return corvanta::run_headless();
}
