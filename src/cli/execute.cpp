#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>
#include <ostream>

#include "base/json.hpp"
#include "base/stdstreams.hpp"
#include "base/strings.hpp"
#include "cli/cli.hpp"
#include "cli/commands/login.hpp"
#include "httpx/codes.hpp"
#include "logx/logx.hpp"
#include "model/model.hpp"
#include "output/output.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "progress/progress.hpp"
#include "prompt/prompt.hpp"

namespace hivekit::cli {

namespace {

// The help and version switches are read from the raw line by Execute, and
// the identity switch is for the program's own use: none is listed.
constexpr Option kGlobalOptions[] = {
    {"--json", "", "JSON 格式输出"},
    {"-y, --yes", "", "非交互式模式"},
    {"-a, --agent", "<a>", "指定目标 Agent"},
    {"--scope", "<s>", "安装范围 (user|project, 默认 user)", "user|project"},
    {"--verbose", "", "打印 debug 日志"},
    {"-h, --help", "", ""},
    {"-V, --version", "", ""},
    {"--binary-identity-json", "", ""},
};

// The words before "--": after it, nothing is an option.
std::vector<std::string> OptionWords(const std::vector<std::string>& args) {
  return {args.begin(), std::find(args.begin(), args.end(), "--")};
}

bool HasArg(const std::vector<std::string>& args, std::string_view a, std::string_view b = {}) {
  const std::vector<std::string> head = OptionWords(args);
  return std::any_of(head.begin(), head.end(),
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
model::CommandResult Call(const Handler& run, const Context& ctx,
                          const std::vector<std::string>& args, const model::GlobalOptions& opts) {
  try {
    return run(ctx, args, opts);
  } catch (const std::exception& e) {
    return model::CommandResult::Failure(e.what());
  }
}

bool IsOptionWord(std::string_view word) {
  return word.size() > 1 && word.starts_with('-') && word != "--";
}

// "未知选项: <name>" for the first word before "--" that begins with "-" and
// is none of the command's options (the global ones were taken already), with
// the nearest one it may have meant, or where its options are listed.
std::optional<Problem> UnknownOption(const Command& cmd, std::span<const std::string> path,
                                     const std::vector<std::string>& rest) {
  CommandArgs read = ParseCommandArgs(cmd.Options, rest);
  if (read.Unknown.empty()) return std::nullopt;
  const std::string& word = read.Unknown.front();
  const std::string_view name = std::string_view(word).substr(0, word.find('='));
  std::vector<std::string_view> known;
  for (std::span<const Option> options : {cmd.Options, GlobalOptions()})
    for (const Option& o : options)
      for (std::string_view spelling : o.Spellings()) known.push_back(spelling);
  if (std::find(known.begin(), known.end(), name) != known.end())
    return Problem(Error("未知选项: " + word),
                   std::string(name) + " 不接受取值,请只写 " + std::string(name));
  std::string_view nearest = Nearest(name, known);
  const std::string command = Join(std::vector<std::string>(path.begin(), path.end()), " ");
  std::string suggestion = !nearest.empty()  ? "是否想用 " + std::string(nearest) + "？"
                           : command.empty() ? std::string("使用 hivekit help 查看可用选项")
                                             : "使用 hivekit help " + command + " 查看可用选项";
  return Problem(Error("未知选项: " + std::string(name)), std::move(suggestion));
}

// On standard error, in the form a result's suggestion takes: the command
// nearest to the word no child of `at` matched, when one is close.
void SuggestCommand(std::ostream& err, const Command& at, const Command& root,
                    const std::vector<std::string>& words, size_t consumed) {
  std::vector<std::string_view> names;
  for (const Command& sub : at.Subs)
    if (!sub.Name.starts_with("__")) names.push_back(sub.Name);
  if (&at == &root) names.push_back("help");
  std::string_view nearest = Nearest(words[consumed], names);
  if (nearest.empty()) return;
  std::string command = "hivekit";
  for (size_t i = 0; i < consumed; ++i) command += " " + words[i];
  command += " " + std::string(nearest);
  err << logx::Colorize(logx::kYellow, "建议: 是否想运行 " + command + "？") << '\n';
}

// The process's own interrupts, taken on a thread of their own so that the
// command can wind down: prompts give up, transfers stop, partial downloads
// and temporary folders go.
class SignalInterrupts final : public internal::Interrupts {
 public:
  static std::unique_ptr<internal::Interrupts> Start() {
    auto self = std::make_unique<SignalInterrupts>();
    auto watcher = platform::SignalWatcher::Start([s = self.get()](int signo) { s->Heard(signo); });
    // Without the watcher the signals keep their usual effect.
    if (!watcher) return nullptr;
    self->watcher_ = std::move(*watcher);
    return self;
  }

  SignalInterrupts() : prompts_(run_) {}
  const Context& Run() const override { return run_; }
  int Signal() const override { return signal_.load(); }

 private:
  void Heard(int signo) {
    // Asked twice: the user will not wait for the winding down.
    if (signal_.exchange(signo) != 0) std::_Exit(128 + signo);
    cancel_.Cancel();
  }

  std::pair<Context, Context::Canceller> pair_ = Context::Background().WithCancel();
  const Context& run_ = pair_.first;
  Context::Canceller& cancel_ = pair_.second;
  std::atomic<int> signal_{0};
  prompt::ScopedInterrupt prompts_;
  std::unique_ptr<platform::SignalWatcher> watcher_;
};

}  // namespace

std::span<const Option> GlobalOptions() { return kGlobalOptions; }

ParsedArgs ParseGlobal(const std::vector<std::string>& args) {
  // The value of -a, --agent or --scope is the next word whatever it looks
  // like; a trailing one without a value is dropped.
  CommandArgs read = ParseCommandArgs(kGlobalOptions, args);
  ParsedArgs parsed;
  model::GlobalOptions& o = parsed.Options;
  o.JSON = read.Has("--json");
  o.Yes = read.Has("--yes");
  o.Verbose = read.Has("--verbose");
  o.Agent = read.Last("--agent").value_or("");
  o.Scope = read.Last("--scope").value_or(model::kScopeUser);
  // The command's own words, with the "--" that ends its options: what
  // follows is the command's, however it looks.
  parsed.Positional = std::move(read.Positional);
  if (read.Ended)
    parsed.Positional.insert(parsed.Positional.begin() + static_cast<std::ptrdiff_t>(read.RestFrom),
                             "--");
  // Whatever role the word plays above: a scope written anywhere before "--",
  // even as the value of another option, counts as given.
  const std::vector<std::string> head = OptionWords(args);
  o.ScopeGiven = std::any_of(head.begin(), head.end(), [](const std::string& a) {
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
                       ReLogin, SignalInterrupts::Start};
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
  WalkResult walk = Walk(root, parsed.Positional);
  // Help for words that name no command would answer a question nobody asked.
  const bool lost = !walk.Node->Run && walk.Consumed < parsed.Positional.size();
  if (help && !lost) {
    PrintCommandHelp(rt.Out, *walk.Node);
    return 0;
  }

  if (!help && opts.Scope != "user" && opts.Scope != "project") {
    auto invalid = model::CommandResult::Failure("--scope 的取值无效: " + opts.Scope,
                                                 "允许的取值: user, project");
    output::HandleResult(rt.Out, rt.Err, invalid, opts);
    return 1;
  }
  if (opts.JSON) opts.Yes = true;
  if (opts.Verbose) logx::SetVerbose(true);

  const std::vector<std::string> rest(parsed.Positional.begin() + walk.Consumed,
                                      parsed.Positional.end());
  // A mistyped option must not run the command as if it were not there, nor
  // pass for a command of its own.
  const std::span<const std::string> path(parsed.Positional.data(), walk.Consumed);
  if (walk.Node->Run || (lost && IsOptionWord(rest.front()))) {
    if (auto unknown = UnknownOption(*walk.Node, path, rest)) {
      output::HandleResult(rt.Out, rt.Err, model::CommandResult::Failure(*unknown), opts);
      return 1;
    }
  }
  if (!walk.Node->Run) {
    rt.Err << "未知命令: " << Join(parsed.Positional, " ") << '\n';
    if (lost) SuggestCommand(rt.Err, *walk.Node, root, parsed.Positional, walk.Consumed);
    PrintHelp(rt.Out, root);
    return 1;
  }
  const Command& leaf = *walk.Node;
  const bool daemon = parsed.Positional.front() == "daemon";
  // A progress line is for a person watching a terminal: never inside a JSON
  // run or a redirected one, and never among the daemon's own log lines.
  progress::SetEnabled(!opts.JSON && platform::StderrIsTerminal() && !daemon);
  // The daemon commands hear their signals themselves.
  std::unique_ptr<Interrupts> interrupts = rt.Listen && !daemon ? rt.Listen() : nullptr;
  const Context ctx = interrupts ? interrupts->Run() : Context::Background();
  auto interrupted = [&] { return interrupts ? interrupts->Signal() : 0; };

  model::CommandResult result = Call(leaf.Run, ctx, rest, opts);
  if (interrupted() == 0 && ShouldAutoLogin(result, leaf.Name, opts)) {
    logx::Warn("登录态无效或缺失,尝试重新登录...");
    if (auto login = rt.ReLogin(ctx, opts); !login) {
      logx::Warn("自动登录未完成: " + login.error().message());
    } else {
      result = Call(leaf.Run, ctx, rest, opts);
    }
  }

  if (int signo = interrupted(); signo != 0) {
    // What the interrupt cut short says so; what finished regardless is shown
    // as it finished.
    if (!result.Success) result = model::CommandResult::Failure("已中断");
    output::HandleResult(rt.Out, rt.Err, result, opts);
    return 128 + signo;
  }
  output::HandleResult(rt.Out, rt.Err, result, opts);
  return result.Success ? 0 : 1;
}

}  // namespace internal

}  // namespace hivekit::cli
