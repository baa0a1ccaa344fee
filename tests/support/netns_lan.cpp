/*
 * Builds and removes the namespace LAN by running iproute2's `ip` through the LAN's CommandRunner,
 * which defaults to run_command below. make names every namespace after this process's id and a
 * per-process counter, first deletes such namespaces whose process no longer exists, then creates
 * the bridge namespace, each host with its veth pair and address, and fixed neighbour entries.
 * Each namespace is recorded in made_ as soon as it exists, so the destructor deletes exactly
 * those. The other methods change a LAN that already exists through the same runner, and run_in
 * enters a host's namespace on a worker thread.
 */
#include "support/netns_lan.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// Handed to posix_spawnp so each command sees this process's environment.
extern char** environ;

namespace corvanta::test {

namespace {

// Names take the form cvlan<pid>x<counter> followed by b or h<n>; for example, pid 4242's first
// LAN makes cvlan4242x0b and cvlan4242x0h1, and remove_stale_namespaces parses 4242 back out of
// them.
constexpr std::string_view kPrefix = "cvlan";  // every namespace this fixture makes
const std::filesystem::path kNetnsDir = "/run/netns";

// `ip` lives in an sbin folder that a non-login PATH may lack.
const std::string& ip_program() {
  // Computed once, on the first call: PATH's folders are searched first, then the fixed sbin and
  // bin folders, and the first executable `ip` wins.
  static const std::string path = [] {
    std::vector<std::filesystem::path> dirs;
    if (const char* env = std::getenv("PATH")) {
      std::string_view rest(env);
      while (!rest.empty()) {
        auto colon = rest.find(':');
        dirs.emplace_back(rest.substr(0, colon));
        // An empty folder, such as one from "::", stays in the list and is skipped at the access
        // check; a trailing ':' empties rest and ends the loop.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
    for (const auto& d : dirs) {
      auto candidate = d / "ip";
      if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    // With no match, the bare name is left to posix_spawnp's own PATH search.
    return std::string("ip");
  }();
  return path;
}

// Namespaces of test processes that died before their clean-up ran.
void remove_stale_namespaces() {
  std::error_code ec;
  std::vector<std::string> names;  // listed first: deleting while iterating is unspecified
  // With the error_code overload a missing /run/netns gives an empty loop, not an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  for (const auto& name : names) {
    if (!name.starts_with(kPrefix)) continue;
    // The pid is the text between the prefix and the first 'x'; a name without an 'x', or whose
    // text there is not a number (stol throws), is passed over.
    std::size_t end = name.find('x', kPrefix.size());
    if (end == std::string::npos) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name.substr(kPrefix.size(), end - kPrefix.size())));
    } catch (...) {
      continue;
    }
    // Deleted only when kill(pid, 0) fails with ESRCH, meaning no such process; EPERM means the
    // process exists under another user, so its namespaces stay.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) run_command({ip_program(), "netns", "del", name});
  }
}

}  // namespace

// Runs argv without a shell, with stdin from /dev/null and stdout and stderr sharing one pipe;
// status stays -1 when the pipe or the spawn fails.
CommandOutcome run_command(const std::vector<std::string>& argv) {
  CommandOutcome out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on fds 1 and 2, while the O_CLOEXEC pipe ends themselves close in
  // the child at exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns the error number itself rather than setting errno.
    out.output = argv[0] + ": " + std::strerror(rc);
    return out;
  }
  char chunk[4096];
  for (;;) {
    // Everything is read before waitpid, so a child with a lot of output never blocks on a full
    // pipe.
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      out.output.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death maps to 128 plus the signal, as shells report it: SIGKILL (9) gives 137.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

std::expected<std::unique_ptr<NetnsLan>, std::string> NetnsLan::make(std::size_t hosts, int subnet,
                                                                    CommandRunner runner) {
  // Up to 200 hosts keeps eth0's default last octet, i+1, within 1..200.
  if (hosts == 0 || hosts > 200) return std::unexpected("a LAN of 1 to 200 hosts");
  if (subnet < 0 || subnet > 255) return std::unexpected("a subnet of 0 to 255");
  // The probe runs through the runner, so an injected runner also decides whether `ip` counts as
  // installed.
  if (runner({ip_program(), "-V"}).status != 0) return std::unexpected("the `ip` program (iproute2) is not installed");
  remove_stale_namespaces();

  // Separates several LANs made by the same process.
  static std::atomic<int> counter{0};
  const std::string base = std::string(kPrefix) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  std::unique_ptr<NetnsLan> lan(new NetnsLan(std::move(runner)));
  lan->subnet_ = subnet;
  // Every step is checked; on a failure the destructor removes what was made.
  std::string failure;
  // After the first failure every later step is skipped, so failure keeps the first failing
  // command line and its output with trailing whitespace trimmed.
  auto step = [&](std::vector<std::string> argv) {
    if (!failure.empty()) return;
    auto r = lan->run_(argv);
    if (r.status != 0) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      while (!r.output.empty() && std::isspace(static_cast<unsigned char>(r.output.back()))) r.output.pop_back();
      failure = "`" + line + "` failed: " + r.output;
    }
  };
  auto add_namespace = [&](const std::string& name) {
    step({ip_program(), "netns", "add", name});
    // Only a namespace that was really added is recorded for deletion.
    if (failure.empty()) lan->made_.push_back(name);
  };

  lan->bridge_ = base + "b";
  add_namespace(lan->bridge_);
  // A failure at the very first namespace is reported together with the privileges that making
  // namespaces needs.
  if (!failure.empty()) {
    return std::unexpected("cannot make network namespaces (needs root with CAP_NET_ADMIN and CAP_SYS_ADMIN): " +
                           failure);
  }
  // No snooping: every host hears the discovery group without an IGMP querier.
  step({ip_program(), "-n", lan->bridge_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0", "stp_state", "0",
        "forward_delay", "0"});
  step({ip_program(), "-n", lan->bridge_, "link", "set", "br0", "up"});
  // hosts_ and last_octet_ grow only for namespaces that were made, and the loop stops at the
  // first failure.
  for (std::size_t i = 0; i < hosts && failure.empty(); ++i) {
    const std::string host = base + "h" + std::to_string(i + 1);
    add_namespace(host);
    if (!failure.empty()) break;
    lan->hosts_.push_back(host);
    lan->last_octet_.push_back(static_cast<int>(i + 1));
    const std::string port = "v" + std::to_string(i + 1);
    // The host end, named eth0 and given the host's fixed MAC, moves into the host's namespace;
    // the bridge end stays behind as port vN.
    step({ip_program(), "-n", lan->bridge_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "address",
          lan->mac(i), "netns", host});
    step({ip_program(), "-n", lan->bridge_, "link", "set", port, "master", "br0", "up"});
    step({ip_program(), "-n", host, "link", "set", "lo", "up"});
    // "brd +" sets the broadcast address from the prefix, here 10.77.<subnet>.255.
    step({ip_program(), "-n", host, "addr", "add", lan->ip(i) + "/24", "brd", "+", "dev", "eth0"});
    step({ip_program(), "-n", host, "link", "set", "eth0", "up"});
    step({ip_program(), "-n", host, "route", "add", "default", "dev", "eth0"});
  }
  // Fixed neighbours: unicast needs no ARP, so it still arrives at a deafened host. Only
  // between hosts that were made: a failed step above may have left some out.
  const std::size_t made = failure.empty() ? lan->hosts_.size() : 0;
  // Every ordered pair gets an entry: 3 hosts need 6 `ip` runs.
  for (std::size_t i = 0; i < made; ++i) {
    for (std::size_t j = 0; j < made; ++j) {
      if (i == j) continue;
      step({ip_program(), "-n", lan->name(i), "neigh", "replace", lan->ip(j), "lladdr", lan->mac(j), "dev", "eth0", "nud",
            "permanent"});
    }
  }
  // Returning here destroys lan, whose destructor deletes every namespace in made_.
  if (!failure.empty()) return std::unexpected("cannot build the namespace LAN: " + failure);
  return lan;
}

// The bridge port of host i is v(i+1), so host 0's is v1; both flood flags are turned off on that
// port.
bool NetnsLan::deafen(std::size_t host) const {
  return run_({ip_program(), "-n", bridge_, "link", "set", "v" + std::to_string(host + 1), "type", "bridge_slave",
                      "bcast_flood", "off", "mcast_flood", "off"})
             .status == 0;
}

std::optional<std::string> NetnsLan::add_second_interface(std::size_t host) {
  const std::string host_ns = name(host);
  const std::string address = "10.77." + std::to_string(subnet_) + "." + std::to_string(101 + host);
  char mac_text[18];
  std::snprintf(mac_text, sizeof mac_text, "02:77:00:00:01:%02x", static_cast<unsigned>(host + 1));
  const std::string port = "w" + std::to_string(host + 1);
  const std::vector<std::vector<std::string>> steps = {
      {ip_program(), "-n", bridge_, "link", "add", port, "type", "veth", "peer", "name", "eth1", "address", mac_text,
       "netns", host_ns},
      {ip_program(), "-n", bridge_, "link", "set", port, "master", "br0", "up"},
      {ip_program(), "-n", host_ns, "link", "set", "eth1", "up"},
      // Replies to eth1's address may come in on either interface: no reverse-path drop.
      {ip_program(), "netns", "exec", host_ns, "sh", "-c",
       "for f in all default eth0 eth1; do echo 0 > /proc/sys/net/ipv4/conf/$f/rp_filter; done"},
      {ip_program(), "-n", host_ns, "addr", "add", address + "/24", "brd", "+", "dev", "eth1", "metric", "200"},
  };
  // Stops at the first failing step; steps already done stay in place until the namespaces are
  // deleted.
  for (const auto& argv : steps) {
    if (run_(argv).status != 0) return std::nullopt;
  }
  // Each other host gets a fixed entry for the new address on its eth0, and this host gets one on
  // eth1 for each other host's eth0 address.
  for (std::size_t j = 0; j < size(); ++j) {
    if (j == host) continue;
    if (run_({ip_program(), "-n", name(j), "neigh", "replace", address, "lladdr", mac_text, "dev", "eth0", "nud",
              "permanent"})
            .status != 0 ||
        run_({ip_program(), "-n", host_ns, "neigh", "replace", ip(j), "lladdr", mac(j), "dev", "eth1", "nud", "permanent"})
                .status != 0) {
      return std::nullopt;
    }
  }
  return address;
}

bool NetnsLan::change_address(std::size_t host, int last) {
  const std::string old_address = ip(host);
  const std::string address = "10.77." + std::to_string(subnet_) + "." + std::to_string(last);
  const std::string host_ns = name(host);
  // The old one first: deleting a subnet's primary address takes its secondaries with it.
  if (run_({ip_program(), "-n", host_ns, "addr", "del", old_address + "/24", "dev", "eth0"}).status != 0) return false;
  if (run_({ip_program(), "-n", host_ns, "addr", "add", address + "/24", "brd", "+", "dev", "eth0"}).status != 0) return false;
  (void)run_({ip_program(), "-n", host_ns, "route", "replace", "default", "dev", "eth0"});
  // Updated only after both address commands succeeded; at() throws for an index outside the LAN.
  last_octet_.at(host) = last;
  // Entries for the old address are left in the other hosts' tables.
  for (std::size_t j = 0; j < size(); ++j) {
    if (j == host) continue;
    if (run_({ip_program(), "-n", name(j), "neigh", "replace", address, "lladdr", mac(host), "dev", "eth0", "nud",
              "permanent"})
            .status != 0) {
      return false;
    }
  }
  return true;
}

// Runs through run_ as well, so an injected runner sees the clean-up, and every result is ignored.
NetnsLan::~NetnsLan() {
  // Hosts first; the bridge's namespace takes the veth ends with it.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) run_({ip_program(), "netns", "del", *it});
}

std::string NetnsLan::ip(std::size_t host) const {
  // An index with no recorded octet gets the default, host+1.
  const int last = host < last_octet_.size() ? last_octet_[host] : static_cast<int>(host + 1);
  return "10.77." + std::to_string(subnet_) + "." + std::to_string(last);
}

std::string NetnsLan::mac(std::size_t host) const {
  char text[18];
  // The last byte is host+1 in hex: host 0 gives :01 and host 9 gives :0a.
  std::snprintf(text, sizeof text, "02:77:00:00:00:%02x", static_cast<unsigned>(host + 1));
  return text;
}

std::vector<std::string> NetnsLan::exec_prefix(std::size_t host) const {
  return {ip_program(), "netns", "exec", name(host)};
}

bool NetnsLan::run_in(std::size_t host, const std::function<void()>& fn) const {
  const std::string path = (kNetnsDir / name(host)).string();
  // Written by the worker and read only after join, which orders the two.
  bool entered = false;
  // A thread of its own: setns moves only the calling thread.
  std::thread worker([&] {
    // If the namespace file cannot be opened, entered stays false and fn never runs.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  worker.join();
  return entered;
}

}  // namespace corvanta::test
