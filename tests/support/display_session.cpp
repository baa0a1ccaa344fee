/*
 * Starts a private X display and D-Bus daemon for window tests, each in its own ChildProcess.
 * Before anything starts, it checks that the needed tools and the program's test build exist. Each
 * daemon reports its display number or bus address on a pipe whose descriptor is passed on its
 * command line. Any failure returns null, with a reason that includes the daemon's stderr.
 */
#include "support/display_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "support/sandbox.hpp"

#ifndef CORVANTA_AUTOMATION_BIN
#define CORVANTA_AUTOMATION_BIN ""
#endif

namespace corvanta::test {

namespace fs = std::filesystem;

namespace {

// Starts `argv` with `pipe_arg` and the number of a pipe it reports on as its last argument;
// the line it reports.
std::optional<std::string> start_and_read(std::unique_ptr<ChildProcess>& child, std::vector<std::string> argv,
                                          const std::string& pipe_arg, const fs::path& logs) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The descriptor is added as the last argument: "" gives Xvfb a separate argument such as "7"
  // after "-displayfd", while "--print-address=" gives "--print-address=7".
  argv.push_back(pipe_arg + std::to_string(p[1]));
  child = std::make_unique<ChildProcess>(argv, std::vector<std::string>{path_env()}, logs.string() + ".out",
                                         logs.string() + ".err", p[1]);
  ::close(p[1]);
  auto line = read_line(p[0], 20s);
  ::close(p[0]);
  // A blank report counts as a failed start, the same as no report within 20 seconds.
  if (!line || line->empty()) return std::nullopt;
  return line;
}

}  // namespace

std::unique_ptr<DisplaySession> DisplaySession::start(const fs::path& dir, Bus bus, std::string& why) {
  for (const char* tool : {"Xvfb", "dbus-daemon", "WebKitWebDriver", "import"}) {
    if (!on_path(tool)) {
      why = std::string(tool) + " is not installed (scripts/install-deps.sh installs it)";
      return nullptr;
    }
  }
  // An empty path means the build did not define the program's path.
  if (std::string(CORVANTA_AUTOMATION_BIN).empty()) {
    why = "the test build of the program was not built";
    return nullptr;
  }
  // The constructor is private, so the session is made with new here rather than make_unique.
  std::unique_ptr<DisplaySession> s(new DisplaySession());

  // -displayfd makes Xvfb choose a free display number and write it to the pipe; -noreset keeps
  // the server from resetting when its last client leaves.
  auto number = start_and_read(s->xvfb_, {"Xvfb", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
                                          "-displayfd"}, "", dir / "xvfb");
  if (!number) {
    why = "Xvfb did not start: " + read_file(dir / "xvfb.err");
    return nullptr;
  }
  // A reported "99" becomes the display ":99".
  s->display_ = ":" + *number;

  std::vector<std::string> bus_argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile"};
  if (bus == Bus::Bare) {
    // Nothing of the machine's (accessibility bus, real portals) starts on it.
    const fs::path socket = dir / "bus";
    write_file(dir / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" + socket.string() + "</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // Bare replaces "--session" with the written config, which listens only on the socket in
    // `dir`.
    bus_argv[1] = "--config-file=" + (dir / "bus.conf").string();
  }
  auto address = start_and_read(s->bus_daemon_, bus_argv, "--print-address=", dir / "bus");
  if (!address) {
    why = "dbus-daemon did not start: " + read_file(dir / "bus.err");
    return nullptr;
  }
  s->bus_ = *address;
  return s;
}

}  // namespace corvanta::test
