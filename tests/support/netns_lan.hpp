#pragma once

// A private LAN for tests: hosts in network namespaces of their own, joined by a bridge
// that lives in one more namespace, so nothing is added to the caller's network. Host i
// (from 0) has eth0 = 10.77.<subnet>.(i+1)/24, lo up and a default route through eth0, so that
// directed broadcast, 255.255.255.255 and multicast all stay on the bridge. Every host knows
// every other's MAC address (fixed neighbour entries).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::test {

struct CommandOutcome {
  int status = -1;     // exit code, -1 when it could not be run
  std::string output;  // stdout and stderr together
};
CommandOutcome run_command(const std::vector<std::string>& argv);
using CommandRunner = std::function<CommandOutcome(const std::vector<std::string>&)>;

class NetnsLan {
 public:
  // The LAN, or why it cannot be made here (no CAP_NET_ADMIN/CAP_SYS_ADMIN, no `ip`, or the
  // step that failed). Suites that may run beside each other take different subnets. `runner`
  // runs every `ip` command of the LAN, its clean-up included.
  static std::expected<std::unique_ptr<NetnsLan>, std::string> make(std::size_t hosts, int subnet = 0,
                                                                    CommandRunner runner = run_command);
  ~NetnsLan();
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;

  std::size_t size() const { return hosts_.size(); }
  const std::string& name(std::size_t host) const { return hosts_.at(host); }
  std::string ip(std::size_t host) const;
  std::string mac(std::size_t host) const;
  // Every namespace made (the hosts and the bridge's), for clean-up by others.
  const std::vector<std::string>& namespaces() const { return made_; }
  // argv prefix that runs a program inside the host.
  std::vector<std::string> exec_prefix(std::size_t host) const;
  // Runs `fn` on a thread that has joined the host's network namespace: sockets it makes
  // belong to that host. Returns false when the namespace could not be entered.
  bool run_in(std::size_t host, const std::function<void()>& fn) const;
  // From now on the host hears only unicast: the bridge floods no broadcast or multicast
  // to it. What it sends still reaches everyone.
  bool deafen(std::size_t host) const;
  // A second interface for the host on the same bridge (eth1, 10.77.<subnet>.(101+host)/24),
  // as a laptop on Ethernet and Wi-Fi has; its routes keep eth0 first, so what the host sends
  // to the LAN leaves from eth0's address. Returns the new address, or none when a step failed.
  std::optional<std::string> add_second_interface(std::size_t host);
  // Gives the host's eth0 a new address (10.77.<subnet>.<last>), as a new lease does: the old
  // one goes, the default route comes back, every host knows the new one's MAC. ip(host) then
  // answers the new one.
  bool change_address(std::size_t host, int last);

 private:
  explicit NetnsLan(CommandRunner runner) : run_(std::move(runner)) {}
  CommandRunner run_;
  int subnet_ = 0;                  // third octet of the addresses
  std::string bridge_;              // namespace holding br0
  std::vector<std::string> hosts_;  // host namespaces, in address order
  std::vector<int> last_octet_;     // eth0's address of each host
  std::vector<std::string> made_;   // every namespace made, removed at the end
};

}  // namespace corvanta::test
