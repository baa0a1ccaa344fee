// Benchmark driver: how the desktop window answers while a large file comes in.
//
//   window_driver <size-MiB> <chunk-MiB> <min-idle-seconds> <out-dir>
//
// A namespace LAN of two hosts (tests/support/netns_lan), as the e2e walk builds it: host A
// runs the program's test build under Xvfb with a private session bus, driven through
// WebKitWebDriver; host B runs corvanta-headless, driven by JSON lines. B sends one file of
// random bytes at the given chunk size; the user accepts it on A's page. While it comes in,
// and then for as long again (at least min-idle-seconds) on the same window with nothing
// coming in, the driver samples the page:
//   - frames: a requestAnimationFrame loop in the page notes every frame's time; gaps
//     between frames show how long the page could not draw. "Quiet" gaps leave out the ones
//     a click of ours caused (the click came within it, or it redrew the switched tab);
//   - click: WebDriver clicks the other one of two tabs ("文件传输" / "协议监控"); the time
//     from sending the click to the first frame that shows the tab switched;
//   - script: the round trip of a trivial script call (`return 1`);
//   - events: how many of each back-end event the page's listeners got;
//   - threads: CPU time of the program's (GTK) and the page's main threads, and how long
//     they were ready but waited for a CPU (the machine's load).
// Prints "key value" lines (phase "load" or "idle" in the key); the file's SHA-256 on A
// against the source's. Screenshots and the processes' logs go to out-dir.
//
// It needs root (network namespaces); run it through bench/window.sh, which also puts it
// inside a namespace of its own so that nothing here touches the machine's network.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "e2e/walk_harness.hpp"
#include "support/headless_process.hpp"
#include "support/netns_lan.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::test::e2e;
using Clock = std::chrono::steady_clock;

constexpr int kSubnet = 31;
constexpr std::uint16_t kPeerPort = 53317;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "window bench: %s\n", why.c_str());
  std::fflush(stderr);
  std::exit(1);  // the reaper ends the processes and removes the namespaces
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }


// The page's side of the measurement: a frame loop, counting listeners and a watch for the
// click's effect. Times are performance.now(), the same monotonic clock as Clock here
// (offset measured below). Frames are noted only between begin() and end().
constexpr const char* kProbe = R"JS(
if (!window.__bench) {
  const b = { on: false, frames: [], quiet: [], counts: {}, want: null, seen: 0, clicked: false, redraw: false };
  for (const name of ["transfer-progress", "transfer-completed", "protocol-log", "received-files-updated",
                      "peers-updated", "incoming-request", "toast"]) {
    window.corvanta.listen(name, () => { if (b.on) b.counts[name] = (b.counts[name] || 0) + 1; });
  }
  // A gap is quiet when no click came within it and it is not the redraw of a click's effect.
  document.addEventListener("click", () => { b.clicked = true; }, true);
  const loop = () => {
    const now = performance.now();
    if (b.on) {
      b.frames.push(now);
      b.quiet.push(!b.clicked && !b.redraw);
    }
    b.clicked = false;
    b.redraw = false;
    if (b.want !== null && document.getElementById(b.want)?.getAttribute("aria-current") === "page") {
      b.seen = now;
      b.want = null;
      b.redraw = true;
    }
    requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  b.begin = () => { b.frames = []; b.quiet = []; b.counts = {}; b.on = true; };
  b.end = () => { b.on = false; return { frames: b.frames, quiet: b.quiet, counts: b.counts }; };
  // Watches for the tab that is not shown now; answers its id.
  b.arm = () => {
    const shown = document.querySelector('nav[aria-label="主功能"] button[aria-current="page"]');
    b.want = shown && shown.id === "tab-transfer" ? "tab-inspector" : "tab-transfer";
    b.seen = 0;
    return b.want;
  };
  window.__bench = b;
}
return true;
)JS";

// One thread's time so far, in seconds: on a CPU, and ready but waiting for one (a busy
// machine). The main thread's tid is the pid.
struct ThreadTimes {
  double run_s = 0;
  double wait_s = 0;
  ThreadTimes operator-(const ThreadTimes& o) const { return {run_s - o.run_s, wait_s - o.wait_s}; }
};

ThreadTimes thread_times(pid_t pid) {
  if (pid == 0) return {};
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  unsigned long long run_ns = 0, wait_ns = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &run_ns, &wait_ns) != 2) return {};
  return {static_cast<double>(run_ns) / 1e9, static_cast<double>(wait_ns) / 1e9};
}

struct Phase {
  std::string name;
  double seconds = 0;
  std::vector<double> frame_gaps_ms;  // all
  std::vector<double> quiet_gaps_ms;  // those a click did not cause
  std::vector<double> click_ms;
  std::vector<double> script_ms;
  int clicks_lost = 0;
  ThreadTimes program_main;  // the program's main (GTK) thread
  ThreadTimes page_main;     // the web process's main thread: the page's scripts and drawing
  Json counts = Json::object();
};

// The first process whose parent is `parent` and whose name starts with `name`; 0 when none.
pid_t child_named(pid_t parent, std::string_view name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parent) continue;
    if (std::string_view(stat).substr(open + 1, close - open - 1).starts_with(name)) return std::stoi(pid);
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[at];
}

class Bench {
 public:
  Bench(std::size_t size_mib, std::size_t chunk_mib, double min_idle_s, fs::path out)
      : size_(size_mib << 20), chunk_(chunk_mib << 20), min_idle_s_(min_idle_s), out_(std::move(out)) {}

  void run() {
    Reaper::get();  // forks: before any thread exists
    fs::create_directories(out_ / "screenshots");
    auto lan = test::NetnsLan::make(2, kSubnet);
    if (!lan) die("no namespace LAN here: " + lan.error());
    lan_ = std::move(*lan);
    for (const auto& name : lan_->namespaces()) Reaper::get().watch_netns(name);
    // This thread, and every process it starts, is on host A from here on.
    int ns = ::open(("/run/netns/" + lan_->name(0)).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) die("cannot enter host A's network namespace");
    ::close(ns);

    const fs::path a_root = root_ / "a", b_root = root_ / "b", files = root_ / "files";
    fs::create_directories(root_ / "display");
    fs::create_directories(files);
    std::string why;
    display_ = DisplaySession::start(root_ / "display", DisplaySession::Bus::Bare, why);
    if (!display_) die("no display: " + why);
    desktop_ = std::make_unique<FakeDesktop>(display_->bus_address());

    const std::string name = "window-bench.bin";
    const fs::path source = files / name;
    std::printf("preparing a %zu MiB file...\n", size_ >> 20);
    std::fflush(stdout);
    if (!write_random_file(source, size_)) die("cannot write " + source.string());
    const std::string digest = sha256_file(source);

    fs::create_directories(b_root / "home" / "Downloads");
    b_ = std::make_unique<test::HeadlessProcess>(b_root, test::HeadlessProcess::Options{.prefix = lan_->exec_prefix(1)});
    Reaper::get().watch(b_->pid());
    if (b_->event_where("toast", [](const Json& p) {
          return p["message"].get<std::string>().starts_with("Corvanta 已就绪 · ");
        }, 30s).is_null()) {
      die("host B did not start: " + b_->stderr_text());
    }

    fs::create_directories(a_root / "home" / "Downloads");
    a_ = std::make_unique<WalkProgram>(*display_, a_root, "1");
    if (!a_->attach(why)) die("host A's window did not come up: " + why);
    page().execute(kProbe);
    program_pid_ = child_named(::getpid(), "corvanta-automa");
    page_pid_ = child_named(program_pid_, "WebKitWebProces");
    if (program_pid_ == 0 || page_pid_ == 0) std::fprintf(stderr, "window bench: no CPU figures (processes not found)\n");
    tabs_["tab-transfer"] = find_or_die("//button[@id='tab-transfer']");
    tabs_["tab-inspector"] = find_or_die("//button[@id='tab-inspector']");
    measure_clock_offset();

    Json peer = b_call("add_manual_peer", Json{{"ip", lan_->ip(0)}, {"port", kPeerPort}, {"name", "A"}});
    b_call("send_files", Json{{"paths", Json::array({source.string()})}, {"targetId", peer["id"]}, {"chunkSize", chunk_}});
    const std::string card = "//li[.//span[@title='" + name + "']][.//*[@role='progressbar']]";
    if (!wait_until([&] { return page().find(card + "//span[normalize-space()='等待你确认接收']").has_value(); }, 60s)) {
      die("A's page never asked to accept the file");
    }
    auto accept = find_or_die(card + "//button[@title='同意接收']");

    // Under load: from the user's acceptance until the sender's verdict and A's page saw the end.
    bool sent = false, page_saw_end = false;
    Phase load = measure("load", [&] { page().click(accept); }, [&](double) {
      sent = sent || sender_done(name);
      if (sent && !page_saw_end) {
        page_saw_end = page().execute("return (window.__bench.counts['transfer-completed'] || 0) > 0;") == true;
      }
      return sent && page_saw_end;
    });
    const double transfer_s = load.seconds;

    const fs::path saved = a_root / "home" / "Downloads" / "Corvanta" / name;
    const std::string got = sha256_file(saved);

    // The reference: the same window, nothing coming in, for as long again.
    const double idle_s = std::max(min_idle_s_, transfer_s);
    Phase idle = measure("idle", [] {}, [&](double elapsed_s) { return elapsed_s >= idle_s; });
    x11::screenshot(display_->display(), out_ / "screenshots" / "idle-end.png");

    std::printf("size_mib %zu\nchunk_mib %zu\ntransfer_seconds %.3f\ntransfer_mib_per_s %.1f\n", size_ >> 20,
                chunk_ >> 20, transfer_s, static_cast<double>(size_ >> 20) / transfer_s);
    std::printf("sha256_source %s\nsha256_received %s\nintact %s\n", digest.c_str(), got.c_str(),
                got == digest ? "yes" : "no");
    for (const Phase* p : {&load, &idle}) report(*p);
    for (const auto& e : a_->console_errors()) std::printf("console_error %s\n", e.c_str());
    std::fflush(stdout);
    shutdown(a_root, b_root);
    if (got != digest) die("the received file differs from the source");
  }

 private:
  WebDriver& page() { return a_->page(); }

  std::string find_or_die(const std::string& xpath) {
    auto found = wait_for_element(page(), xpath, 20s);
    if (!found) die("no " + xpath + " on A's page: " + page().execute("return document.body.innerText;").dump());
    return *found;
  }

  Json b_call(const std::string& cmd, Json args) {
    Json reply = b_->call(b_next_id_++, cmd, std::move(args), 30s);
    if (reply.is_null() || reply["ok"] != true) die("B: " + cmd + " failed: " + dump(reply));
    return reply["result"];
  }

  // Reads what B wrote so far; true once B's sender reported the file completed.
  bool sender_done(const std::string& name) {
    while (auto line = b_->read_line(5ms)) {  // under 1 ms it would not even look
      if (!line->starts_with("{\"event\":\"transfer-")) continue;
      Json event = Json::parse(*line);
      const Json& task = event["payload"];
      if (task["fileName"] != name) continue;
      const std::string status = task.value("status", "");
      if (status == "failed" || status == "cancelled") die("the transfer ended " + status + ": " + dump(task));
      if (event["event"] == "transfer-completed" && status == "completed") return true;
    }
    return false;
  }

  // performance.now() in the page minus Clock here, from the call with the shortest round trip.
  void measure_clock_offset() {
    double best_rtt = 1e9;
    for (int i = 0; i < 30; ++i) {
      const auto t0 = Clock::now();
      const double page_ms = page().execute("return performance.now();").get<double>();
      const auto t1 = Clock::now();
      const double rtt = std::chrono::duration<double, std::milli>(t1 - t0).count();
      if (rtt < best_rtt) {
        best_rtt = rtt;
        const double mid = std::chrono::duration<double, std::milli>((t0 + (t1 - t0) / 2).time_since_epoch()).count();
        offset_ms_ = page_ms - mid;
      }
    }
    clock_error_ms_ = best_rtt / 2;
  }

  double page_ms_now(Clock::time_point t) const {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count() + offset_ms_;
  }

  // Samples the page until `done(elapsed seconds)`: a script round trip and a click on the
  // other tab by turns, about five of each a second.
  Phase measure(const std::string& name, const std::function<void()>& start,
                const std::function<bool(double)>& done) {
    Phase phase{.name = name};
    page().execute("window.__bench.begin(); return true;");
    const ThreadTimes program0 = thread_times(program_pid_), page0 = thread_times(page_pid_);
    const auto t0 = Clock::now();
    start();
    bool shot = false;
    for (;;) {
      const double elapsed_s = ms_since(t0) / 1000;
      if (done(elapsed_s)) break;
      if (elapsed_s > 3600) die(name + ": still not done after an hour");
      if (!shot && elapsed_s > 3) {
        shot = true;
        x11::screenshot(display_->display(), out_ / "screenshots" / (name + ".png"));
      }

      auto t = Clock::now();
      page().execute("return 1;");
      phase.script_ms.push_back(ms_since(t));

      const std::string target = page().execute("return window.__bench.arm();").get<std::string>();
      t = Clock::now();
      const double sent_page_ms = page_ms_now(t);
      page().click(tabs_.at(target));
      double seen = 0;
      wait_until([&] {
        seen = page().execute("return window.__bench.seen;").get<double>();
        return seen > 0;
      }, 10s);
      if (seen > 0) {
        phase.click_ms.push_back(std::max(0.0, seen - sent_page_ms));
      } else {
        ++phase.clicks_lost;
      }
      // The switched tab's redraw is over by then: the next round trip does not wait for it.
      std::this_thread::sleep_for(250ms);
    }
    phase.seconds = ms_since(t0) / 1000;
    phase.program_main = thread_times(program_pid_) - program0;
    phase.page_main = thread_times(page_pid_) - page0;
    Json result = page().execute("return window.__bench.end();");
    const auto& frames = result["frames"];
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const double gap = frames[i].get<double>() - frames[i - 1].get<double>();
      phase.frame_gaps_ms.push_back(gap);
      if (result["quiet"][i] == true) phase.quiet_gaps_ms.push_back(gap);
    }
    phase.counts = result["counts"];
    std::ofstream(out_ / (name + "-frames.json")) << result.dump();
    return phase;
  }

  void report(const Phase& p) {
    const char* n = p.name.c_str();
    std::printf("%s_seconds %.3f\n", n, p.seconds);
    std::printf("%s_frames_per_s %.1f\n", n, static_cast<double>(p.frame_gaps_ms.size()) / p.seconds);
    const auto gaps = [&](const char* what, const std::vector<double>& g) {
      const auto over = [&](double ms) { return std::count_if(g.begin(), g.end(), [&](double x) { return x > ms; }); };
      std::printf("%s_%s_ms n %zu p50 %.1f p95 %.1f p99 %.1f max %.1f over50 %ld over100 %ld\n", n, what, g.size(),
                  percentile(g, 50), percentile(g, 95), percentile(g, 99),
                  g.empty() ? 0.0 : *std::max_element(g.begin(), g.end()), over(50), over(100));
    };
    gaps("frame_gap", p.frame_gaps_ms);
    gaps("quiet_frame_gap", p.quiet_gaps_ms);
    const auto line = [&](const char* what, const std::vector<double>& v) {
      std::printf("%s_%s_ms n %zu p50 %.1f p95 %.1f max %.1f\n", n, what, v.size(), percentile(v, 50), percentile(v, 95),
                  v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
    };
    line("click", p.click_ms);
    line("script", p.script_ms);
    std::printf("%s_clicks_lost %d\n", n, p.clicks_lost);
    std::printf("%s_main_thread_busy_pct program %.0f page %.0f\n", n, 100 * p.program_main.run_s / p.seconds,
                100 * p.page_main.run_s / p.seconds);
    std::printf("%s_main_thread_waiting_for_cpu_pct program %.0f page %.0f\n", n,
                100 * p.program_main.wait_s / p.seconds, 100 * p.page_main.wait_s / p.seconds);
    for (const auto& [event, count] : p.counts.items()) {
      std::printf("%s_events %s %d %.1f_per_s\n", n, event.c_str(), count.get<int>(), count.get<double>() / p.seconds);
    }
    std::printf("%s_clock_error_ms %.1f\n", n, clock_error_ms_);
  }

  void shutdown(const fs::path& a_root, const fs::path& b_root) {
    a_.reset();
    const pid_t b_pid = b_->pid();
    b_.reset();
    Reaper::get().forget(b_pid);
    std::error_code ec;
    fs::create_directories(out_ / "logs", ec);
    for (const auto& dir : {a_root, b_root, root_ / "display"}) {
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto ext = entry.path().extension();
        if (ext == ".out" || ext == ".err" || ext == ".stderr") {
          fs::copy_file(entry.path(), out_ / "logs" / (dir.filename().string() + "-" + entry.path().filename().string()),
                        fs::copy_options::overwrite_existing, ec);
        }
      }
    }
    desktop_.reset();
    display_.reset();
  }

  std::size_t size_, chunk_;
  double min_idle_s_;
  fs::path out_;
  test::TempDir root_;
  std::unique_ptr<test::NetnsLan> lan_;
  std::unique_ptr<DisplaySession> display_;
  std::unique_ptr<FakeDesktop> desktop_;
  std::unique_ptr<test::HeadlessProcess> b_;
  std::unique_ptr<WalkProgram> a_;
  int b_next_id_ = 1;
  std::map<std::string, std::string> tabs_;
  double offset_ms_ = 0, clock_error_ms_ = 0;
  pid_t program_pid_ = 0, page_pid_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <size-MiB> <chunk-MiB> <min-idle-seconds> <out-dir>\n", argv[0]);
    return 2;
  }
  const long size = std::atol(argv[1]), chunk = std::atol(argv[2]);
  const double idle = std::atof(argv[3]);
  if (size <= 0 || chunk <= 0 || idle < 0) {
    std::fprintf(stderr, "sizes and seconds must be positive\n");
    return 2;
  }
  try {
    Bench(static_cast<std::size_t>(size), static_cast<std::size_t>(chunk), idle, argv[4]).run();
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
