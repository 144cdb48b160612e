// The files the two levels consist of, and how their commands are read back.
#include <cctype>
#include <string>

#include "base/strings.hpp"
#include "daemon/service/service.hpp"

namespace fs = std::filesystem;

namespace hivekit::daemon::service {

namespace {

// One ExecStart argument, always quoted so that blanks survive; systemd
// expands "%" specifiers and "$" variables even inside quotes, so both are
// doubled.
std::string QuoteUnitArg(std::string_view arg) {
  // The quote character and the backslash are escaped, because either would otherwise change where
  // the argument ends. For example /opt/a b/50%$x becomes "/opt/a b/50%%$$x". Line breaks pass
  // through unchanged, so UnitText has to refuse them.
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// A bare word on the ExecStart line (the fixed words and a numeric id).
bool PlainWord(std::string_view s) {
  // An empty word counts as not plain. Quoted it stays an argument; bare it would vanish from the
  // command line.
  if (s.empty()) return false;
  // The cast matters for bytes of UTF-8 text: std::isalnum is undefined for a negative char.
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
          c == '/'))
      return false;
  return true;
}

}  // namespace

bool IsSystemUpdateNeedsAdmin(const Error& err) {
  return err.As<SystemUpdateNeedsAdmin>() != nullptr;
}

std::string RunCommand(const fs::path& exe) {
  return "\"" + exe.string() + "\" daemon run --managed-service " + kLevelUser;
}

Result<std::string> RunBinary(std::string_view command) {
  std::string_view v = TrimSpace(command);
  if (v.empty()) return Fail("用户级启动项为空");
  if (v.front() == '"') {
    // The search starts after the opening quote. "/opt/my app/hivekit" daemon run gives /opt/my
    // app/hivekit, blank included.
    auto end = v.find('"', 1);
    if (end == std::string_view::npos) return Fail("用户级启动项的 executable 引号不完整");
    std::string_view exe = TrimSpace(v.substr(1, end - 1));
    if (exe.empty()) return Fail("用户级启动项的 executable 引号不完整");
    return std::string(exe);
  }
  auto end = v.find_first_of(" \t");
  // Without a blank, end is npos and substr takes the whole text.
  return std::string(v.substr(0, end));
}

fs::path AutostartPath(const fs::path& home, std::string_view config_home) {
  // The freedesktop rule: a relative value is invalid and ignored.
  const fs::path config =
      !config_home.empty() && config_home.front() == '/' ? fs::path(config_home) : home / ".config";
  return config / "autostart" / (std::string(kServiceName) + ".desktop");
}

std::string AutostartEntry(std::string_view command) {
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += std::string("Name=") + kDisplayName + "\n";
  out += std::string("Comment=") + kDescription + "\n";
  out += "Exec=" + std::string(command) + "\n";
  out += "Terminal=false\n";
  out += "NoDisplay=true\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

std::string AutostartExec(std::string_view entry) {
  // Lines before the first group header belong to no group and are ignored.
  bool in_entry = false;
  for (const auto& raw : Split(entry, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each header sets the flag anew, so an Exec= of another group, such as a desktop action, is
      // not taken.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    // The whole trimmed key is compared: "Exec = x" matches, TryExec does not. Only the first "="
    // splits, so the command itself may contain more.
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "Exec") continue;
    return std::string(TrimSpace(line.substr(eq + 1)));
  }
  return {};
}

// The right-hand parts have no leading slash; an absolute one would replace root instead of
// extending it.
fs::path UnitPath(const fs::path& root) { return root / "etc/systemd/system" / kUnitName; }
fs::path ProgramDir(const fs::path& root) { return root / "opt/hivekit"; }
fs::path ProgramPath(const fs::path& root) { return ProgramDir(root) / "hivekit"; }

std::vector<std::string> ServiceArgs(const UnitSpec& spec) {
  std::vector<std::string> args{"daemon",     "run",    "--managed-service",
                                kLevelSystem, "--home", spec.Home.string()};
  // An empty id drops the flag too, so --user-sid is not left with an empty value.
  if (spec.UserSid && !spec.UserSid->empty()) {
    args.emplace_back("--user-sid");
    args.push_back(*spec.UserSid);
  }
  return args;
}

Result<std::string> UnitText(const UnitSpec& spec) {
  std::string exec = QuoteUnitArg(spec.Program.string());
  for (const auto& arg : ServiceArgs(spec)) {
    // A line break would end the ExecStart line, and systemd would read the rest as another line
    // of the unit.
    if (arg.find_first_of("\r\n") != std::string::npos)
      return Fail("unit: a line break in an argument: " + arg);
    exec += ' ';
    // The home is quoted even when it looks plain, as the program path is; fixed words and an id
    // such as 1000 stay bare.
    exec += PlainWord(arg) && arg != spec.Home.string() ? arg : QuoteUnitArg(arg);
  }
  // The arguments have passed this check already, so a break found here can only come from the
  // program path.
  if (exec.find_first_of("\r\n") != std::string::npos)
    return Fail("unit: a line break in the program path: " + spec.Program.string());
  std::string out;
  out += std::string("# ") + kDescription + "\n";
  out += "[Unit]\n";
  out += std::string("Description=") + kDisplayName + "\n";
  out += "After=network-online.target\n";
  out += "Wants=network-online.target\n";
  out += "\n";
  out += "[Service]\n";
  // With notify, systemd counts the service as started only after READY=1, which RunServiceHandler
  // sends; NotifyAccess=main accepts it from the main process alone.
  out += "Type=notify\n";
  out += "NotifyAccess=main\n";
  out += "ExecStart=" + exec + "\n";
  // The daemon writes into the user's home: as the user, so those files keep their owner.
  out += "User=" + std::to_string(spec.Uid) + "\n";
  // A clean exit is not restarted. On SIGTERM the daemon has 10 seconds to finish before systemd
  // kills it.
  out += "Restart=on-failure\n";
  out += "RestartSec=5\n";
  out += "TimeoutStopSec=10\n";
  out += "\n";
  out += "[Install]\n";
  out += "WantedBy=multi-user.target\n";
  return out;
}

std::string NormalizeExecutablePath(std::string_view path) {
  std::string_view v = TrimSpace(path);
  // Quotes and blanks may alternate, so one loop strips both: " /opt//hivekit " with its quotes
  // ends as /opt/hivekit.
  while (!v.empty() && (v.front() == '"' || v.front() == ' ' || v.front() == '\t'))
    v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace hivekit::daemon::service
