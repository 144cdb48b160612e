#include <algorithm>
#include <exception>
#include <ostream>

#include "base/json.hpp"
#include "base/stdstreams.hpp"
#include "base/strings.hpp"
#include "cli/cli.hpp"
#include "cli/commands/login.hpp"
#include "httpx/codes.hpp"
#include "logx/logx.hpp"
#include "output/output.hpp"
#include "platform/terminal.hpp"
#include "progress/progress.hpp"

namespace hivekit::cli {

namespace {

bool HasArg(const std::vector<std::string>& args, std::string_view a, std::string_view b = {}) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& s) { return s == a || (!b.empty() && s == b); });
}

// "--binary-identity-json": one compact object, build and artifact left out when empty.
int PrintIdentity(const internal::Runtime& rt, std::string_view version, std::string_view build,
                  std::string_view artifact) {
  nlohmann::ordered_json identity = {{"version", version}};
  if (!build.empty()) identity["build"] = build;
  if (!artifact.empty()) identity["artifact"] = artifact;
  auto text = EncodeJSON(identity, JsonStyle::kCompact);
  if (!text) {
    rt.Err << text.error().message() << '\n';
    return 1;
  }
  rt.Out << *text << '\n';
  return 0;
}

// A handler that throws has a fault; it still ends as a failed result, not an abort.
model::CommandResult Call(const Handler& run, const std::vector<std::string>& args,
                          const model::GlobalOptions& opts) {
  try {
    return run(Context::Background(), args, opts);
  } catch (const std::exception& e) {
    return model::CommandResult::Failure(e.what());
  }
}

}  // namespace

ParsedArgs ParseGlobal(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  model::GlobalOptions& o = parsed.Options;
  o.Scope = "user";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.JSON = true;
    } else if (a == "-y" || a == "--yes") {
      o.Yes = true;
    } else if (a == "--verbose") {
      o.Verbose = true;
    } else if (a == "-a" || a == "--agent") {
      // The next argument is the value whatever it looks like; a trailing
      // option without one is dropped.
      if (i + 1 < args.size()) o.Agent = args[++i];
    } else if (a.starts_with("--agent=")) {
      o.Agent = a.substr(8);
    } else if (a == "--scope") {
      if (i + 1 < args.size()) o.Scope = args[++i];
    } else if (a.starts_with("--scope=")) {
      o.Scope = a.substr(8);
    } else if (a == "--version" || a == "-V" || a == "--help" || a == "-h") {
      // Read from the raw list by Execute.
    } else {
      parsed.Positional.push_back(a);
    }
  }
  // Whatever role the word plays above: a scope written anywhere, even as the
  // value of another option, counts as given.
  o.ScopeGiven = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--scope" || a.starts_with("--scope=");
  });
  return parsed;
}

WalkResult Walk(const Command& root, const std::vector<std::string>& words) {
  const Command* node = &root;
  size_t consumed = 0;
  for (const std::string& word : words) {
    auto child = std::find_if(node->Subs.begin(), node->Subs.end(),
                              [&](const Command& c) { return c.Name == word; });
    if (child == node->Subs.end()) break;
    node = &*child;
    ++consumed;
    if (node->Run) break;
  }
  return {node, consumed};
}

bool ShouldAutoLogin(const model::CommandResult& result, std::string_view command,
                     const model::GlobalOptions& opts) {
  if (result.Success || !result.Error) return false;
  if (opts.Yes || opts.JSON) return false;
  if (command == "login" || command == "logout") return false;
  const std::string& msg = result.Error->Message;
  return Contains(msg, "http=401") || Contains(msg, Sprintf("code=%d", httpx::kCodeUnauthorized));
}

int Execute(std::string_view version, std::string_view build, std::string_view artifact,
            const std::vector<std::string>& args) {
  const BuildIdentity identity{std::string(version), std::string(build), std::string(artifact)};
  internal::Runtime rt{StdoutStream(), StderrStream(), [&identity] { return Root(identity); },
                       ReLogin};
  return internal::Execute(rt, version, build, artifact, args);
}

namespace internal {

int Execute(const Runtime& rt, std::string_view version, std::string_view build,
            std::string_view artifact, const std::vector<std::string>& args) {
  ParsedArgs parsed = ParseGlobal(args);
  model::GlobalOptions& opts = parsed.Options;

  if (HasArg(args, "--binary-identity-json")) return PrintIdentity(rt, version, build, artifact);
  bool help = HasArg(args, "--help", "-h");
  // The version wins over help and needs no command tree, so it is answered first.
  if (HasArg(args, "--version", "-V")) {
    rt.Out << version << '\n';
    return 0;
  }

  // "help <words>" is the same request as "<words> -h"; no command is named help.
  if (!parsed.Positional.empty() && parsed.Positional.front() == "help") {
    parsed.Positional.erase(parsed.Positional.begin());
    help = true;
  }

  const Command root = rt.MakeRoot();
  if (parsed.Positional.empty()) {
    PrintHelp(rt.Out, root);
    return 0;
  }
  if (help) {
    PrintCommandHelp(rt.Out, *Walk(root, parsed.Positional).Node);
    return 0;
  }

  if (opts.Scope != "user" && opts.Scope != "project") {
    auto invalid = model::CommandResult::Failure("--scope 的取值无效: " + opts.Scope,
                                                 "允许的取值: user, project");
    output::HandleResult(rt.Out, rt.Err, invalid, opts);
    return 1;
  }
  if (opts.JSON) opts.Yes = true;
  if (opts.Verbose) logx::SetVerbose(true);

  WalkResult walk = Walk(root, parsed.Positional);
  if (!walk.Node->Run) {
    rt.Err << "未知命令: " << Join(parsed.Positional, " ") << '\n';
    PrintHelp(rt.Out, root);
    return 1;
  }
  const Command& leaf = *walk.Node;
  // A progress line is for a person watching a terminal: never inside a JSON
  // run or a redirected one, and never among the daemon's own log lines.
  progress::SetEnabled(!opts.JSON && platform::StderrIsTerminal() &&
                       parsed.Positional.front() != "daemon");
  const std::vector<std::string> rest(parsed.Positional.begin() + walk.Consumed,
                                      parsed.Positional.end());
  model::CommandResult result = Call(leaf.Run, rest, opts);

  if (ShouldAutoLogin(result, leaf.Name, opts)) {
    logx::Warn("登录态无效或缺失,尝试重新登录...");
    if (auto login = rt.ReLogin(Context::Background(), opts); !login) {
      logx::Warn("自动登录未完成: " + login.error().message());
    } else {
      result = Call(leaf.Run, rest, opts);
    }
  }

  output::HandleResult(rt.Out, rt.Err, result, opts);
  return result.Success ? 0 : 1;
}

}  // namespace internal

}  // namespace hivekit::cli
