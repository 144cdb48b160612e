// hivekit-registry: runs the local registry server until SIGINT or SIGTERM.
// The first line of standard output is "listening <url>".

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "fsx/fsx.hpp"
#include "registry-server/server.hpp"

namespace {

namespace rs = hivekit::registryserver;

// Printed by --help to standard output, and by Usage to standard error after the problem. The
// loops in main and DeviceCommand spell the option names out again, so a new option has to be
// added in both places.
constexpr char kUsage[] =
    "usage: hivekit-registry [options]\n"
    "       hivekit-registry device add ID --user USER [--group GROUP]... --data DIR\n"
    "                        [--name NAME] [--token-file FILE]\n"
    "  device add             register a device for USER in the groups named and print\n"
    "                         its refresh token (or write it, owner-only, to FILE) for\n"
    "                         `hivekit daemon register` on the device; a server running\n"
    "                         on DIR takes the device up at once\n"
    "options of the server:\n"
    "  --host HOST            address to listen on (default 127.0.0.1)\n"
    "  --port N               port (default 0: an ephemeral port)\n"
    "  --data DIR             data folder (default: a temporary folder removed at exit)\n"
    "  --seed FILE            JSON seed of users, workers, groups and devices\n"
    "  --user NAME:TOKEN      a user with a ready login token (repeatable)\n"
    "  --worker TOKEN         a valid worker token (repeatable)\n"
    "  --device ID:REFRESH[:USER]  a registered device with its refresh token (repeatable)\n"
    "  --auto-approve USER    the login page authorises every login code as USER\n"
    "  --web-origin URL       where the login page may send the browser back to\n"
    "  --test-control         serve the test control endpoint /__control (loopback only)\n";

// Returns 2 so that a caller can write `return Usage(...)`. Status 1 is what a failing AddDevice,
// token file write or server start gives.
int Usage(const std::string& problem) {
  std::cerr << "hivekit-registry: " << problem << "\n" << kUsage;
  return 2;
}

// Splits "a:b[:c]" into at most `n` parts (the last keeps any further colons).
std::vector<std::string> SplitN(const std::string& text, size_t n) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Stops while one part is still owed, so that the remainder goes in whole below: with n = 3,
  // "d1:r1:ann:x" gives "d1", "r1" and "ann:x".
  while (parts.size() + 1 < n) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) break;
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  // Runs even when no colon was found, so there is at least one part: "abc" gives {"abc"} and "a:"
  // gives {"a", ""}. Callers have to check the count and reject empty parts themselves.
  parts.push_back(text.substr(start));
  return parts;
}

// `device add ID --user U [--group G]... --data DIR [--name N] [--token-file F]`.
int DeviceCommand(const std::vector<std::string>& args) {
  // The word "device" is already gone from `args`, so the ID sits at index 1 and the options start
  // at index 2.
  if (args.size() < 2 || args[0] != "add") return Usage("device wants: add ID --user USER ...");
  rs::NewDevice device;
  device.DeviceId = args[1];
  std::filesystem::path data, token_file;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each option of this command takes a value, so the check comes before the name is looked at;
    // an unknown option in last place is therefore reported as lacking its value.
    if (i + 1 >= args.size()) return Usage("missing value for " + a);
    const std::string& v = args[++i];
    if (a == "--user") {
      device.User = v;
    } else if (a == "--group") {
      device.Groups.push_back(v);
    } else if (a == "--name") {
      device.DeviceName = v;
    } else if (a == "--data") {
      data = v;
    } else if (a == "--token-file") {
      token_file = v;
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (device.User.empty() || data.empty()) return Usage("device add wants --user and --data");
  // Reached only once the whole command line has been accepted, so a mistyped option registers
  // nothing.
  auto token = rs::AddDevice(data, device);
  if (!token) {
    std::cerr << "hivekit-registry: " << token.error().message() << "\n";
    return 1;
  }
  std::string groups =
      device.Groups.empty() ? "no group" : "groups " + hivekit::Join(device.Groups, ", ");
  // Progress goes to standard error, which leaves the token alone on standard output for a script
  // to capture.
  std::cerr << "hivekit-registry: device " << device.DeviceId << " registered for " << device.User
            << " (" << groups << ")\n";
  if (token_file.empty()) {
    std::cerr << "hivekit-registry: its refresh token follows on standard output; on the device: "
                 "hivekit daemon register\n";
    std::cout << *token << std::endl;
    return 0;
  }
  // AddDevice has succeeded by now, so status 1 from here means that the file was not written, not
  // that the device was refused.
  if (auto written = hivekit::fsx::AtomicWritePrivate(token_file, *token + "\n"); !written) {
    std::cerr << "hivekit-registry: write " << token_file.string() << ": "
              << written.error().message() << "\n";
    return 1;
  }
  std::cerr << "hivekit-registry: its refresh token is in " << token_file.string()
            << " (owner-only); on the device: hivekit daemon register --token-file <that file>\n";
  return 0;
}

// Every daemon of a fleet holds an event stream and often a kept-alive
// connection beside it; the usual soft limit of 1,024 descriptors would turn
// the thousandth away.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges: soft 1024 and hard
  // 4096 become 4096 and 4096. If the call fails, the server runs on with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  rs::Options opts;
  bool temporary_data = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "device")
    return DeviceCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` on to the option's value, so the loop's own step then skips it. At the end of the
    // line it returns false and leaves `i` alone.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    // Options without a value must be matched before the `value(&v)` branch, which takes the next
    // word whatever the option is.
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--test-control") {
      opts.TestControl = true;
    } else if (!value(&v)) {
      // Only the last word can end up here. An unknown word with another behind it has taken that
      // one as its value and is reported by the final branch.
      return Usage(a.starts_with("--") ? "missing value for " + a : "unknown argument " + a);
    } else if (a == "--host") {
      opts.Host = v;
    } else if (a == "--port") {
      try {
        opts.Port = std::stoi(v);
      } catch (const std::exception&) {
        return Usage("bad port " + v);
      }
    } else if (a == "--data") {
      opts.DataDir = v;
    } else if (a == "--seed") {
      std::ifstream in(v);
      std::stringstream text;
      text << in.rdbuf();
      // With exceptions switched off, malformed JSON comes back as a discarded value, which the
      // next line tests together with a file that did not open.
      auto doc = nlohmann::json::parse(text.str(), nullptr, false);
      if (!in || doc.is_discarded()) return Usage("cannot read seed file " + v);
      auto seed = rs::ParseSeed(doc);
      if (!seed) return Usage(seed.error().message());
      // Appends rather than replaces, so --seed may be repeated and mixed with --user, --worker
      // and --device; entries keep the order of the command line.
      auto& s = opts.Preload;
      s.Users.insert(s.Users.end(), seed->Users.begin(), seed->Users.end());
      s.Workers.insert(s.Workers.end(), seed->Workers.begin(), seed->Workers.end());
      s.Groups.insert(s.Groups.end(), seed->Groups.begin(), seed->Groups.end());
      s.Devices.insert(s.Devices.end(), seed->Devices.begin(), seed->Devices.end());
    } else if (a == "--user") {
      // Split at the first colon only, so a token may hold colons itself: "ann:a:b" is user "ann"
      // with token "a:b".
      auto p = SplitN(v, 2);
      if (p.size() != 2 || p[0].empty() || p[1].empty()) return Usage("--user wants NAME:TOKEN");
      rs::SeedUser user;
      user.Name = p[0];
      user.Token = p[1];
      opts.Preload.Users.push_back(user);
    } else if (a == "--worker") {
      rs::SeedWorker worker;
      worker.Token = v;
      opts.Preload.Workers.push_back(worker);
    } else if (a == "--device") {
      // Here the refresh token cannot hold a colon, since what follows the second one is the user:
      // "d1:r1:ann" names "ann", while "d1:r1" leaves User empty.
      auto p = SplitN(v, 3);
      if (p.size() < 2 || p[0].empty() || p[1].empty()) {
        return Usage("--device wants ID:REFRESH_TOKEN[:USER]");
      }
      rs::SeedDevice device;
      device.DeviceId = p[0];
      device.RefreshToken = p[1];
      if (p.size() > 2) device.User = p[2];
      opts.Preload.Devices.push_back(device);
    } else if (a == "--auto-approve") {
      opts.AutoApproveUser = v;
    } else if (a == "--web-origin") {
      opts.WebOrigin = v;
    } else {
      return Usage("unknown option " + a);
    }
  }

  if (opts.DataDir.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "hivekit-registry-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in place, so `tmpl` holds the real path
    // afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return Usage("cannot make a temporary data folder");
    opts.DataDir = tmpl;
    // Guards the removal at the end: a folder given with --data is kept.
    temporary_data = true;
  }
  if (!rs::IsLoopbackHost(opts.Host)) {
    std::cerr << "hivekit-registry: warning: listening on " << opts.Host
              << ", reachable from other machines\n";
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  RaiseDescriptorLimit();
  // Copied now because `opts` is moved into the server below, and the path is still needed for the
  // message and the removal.
  std::filesystem::path data_dir = opts.DataDir;
  int status = 0;
  {
    // The inner block destroys the server before the data folder is removed, so nothing of it is
    // left working on files that are being deleted.
    auto server = rs::Server::Start(std::move(opts));
    if (!server) {
      std::cerr << "hivekit-registry: " << server.error().message() << "\n";
      status = 1;
    } else {
      // std::endl flushes, so a parent process reading through a pipe gets the address at once,
      // not when a buffer fills.
      std::cout << "listening " << (*server)->URL() << std::endl;
      std::cerr << "hivekit-registry: data folder " << data_dir.string() << "\n";
      int sig = 0;
      sigwait(&stop_signals, &sig);
      (*server)->Stop();
    }
  }
  if (temporary_data) {
    // The error code overload keeps a failed removal from throwing; the exit status stays that of
    // the run.
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
  return status;
}
