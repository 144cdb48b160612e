// `completion <shell>`: the script that teaches a shell to complete hivekit's
// command lines. Each script only collects the words typed so far and asks
// `hivekit __complete` for the candidates, calling the hivekit the user typed
// (a build under test completes with its own table). Where no candidate
// comes back the shell completes file names, as it would without a script:
// add and publish take folders.
#include "cli/commands/completion/completion.hpp"

#include <algorithm>

#include "cli/commands/commands.hpp"

namespace hivekit::cli {

namespace {

// bash splits a word at "=" and ":" (COMP_WORDBREAKS): "--scope=pro" arrives as
// three words. The words go to __complete glued back as typed, their quoting
// undone (nothing is expanded), and the candidates come back without the part
// before the word bash replaces. bash inserts a reply as it stands, so each is
// quoted for the shell the way printf %q quotes (inside a quote the user
// opened, for that quote): a name from a lock file is anyone's text, and one
// with a blank, a quote or a "$(...)" must stay one word and run nothing.
constexpr char kBash[] =
    R"sh(# bash completion for hivekit. Enable it with: source <(hivekit completion bash)
_hivekit_unquote() {
    local in=$1 out= ch i
    _hivekit_open=
    for ((i = 0; i < ${#in}; i++)); do
        ch=${in:i:1}
        if [[ $_hivekit_open == "'" ]]; then
            [[ $ch == "'" ]] && _hivekit_open= || out+=$ch
        elif [[ $ch == '\' ]]; then
            ch=${in:i+1:1}
            ((i++))
            [[ $_hivekit_open == '"' && $ch != [\$\`\"\\] ]] && out+='\'
            out+=$ch
        elif [[ $_hivekit_open == '"' ]]; then
            [[ $ch == '"' ]] && _hivekit_open= || out+=$ch
        elif [[ $ch == [\'\"] ]]; then
            _hivekit_open=$ch _hivekit_opened=$i
        else
            out+=$ch
        fi
    done
    REPLY=$out
}
_hivekit() {
    local prog=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} words=() w i last glue=0
    local _hivekit_open _hivekit_opened REPLY
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        last=$((${#words[@]} - 1))
        if ((last >= 0)) && [[ $w == [=:] || $glue == 1 ]]; then
            words[last]+=$w
        else
            words+=("$w")
        fi
        glue=0
        [[ $w == [=:] ]] && glue=1
    done
    [[ $cur == [=:] ]] && cur=
    _hivekit_unquote "${words[${#words[@]} - 1]%"$cur"}"
    local lead=$REPLY c
    for i in "${!words[@]}"; do
        _hivekit_unquote "${words[i]}"
        words[i]=$REPLY
    done
    # Inside a quote the user opened, bash replaces only what follows it.
    _hivekit_unquote "$cur"
    local quote=$_hivekit_open
    if [[ -n $quote ]]; then
        _hivekit_unquote "${cur:0:_hivekit_opened}"
        lead+=$REPLY
    fi
    COMPREPLY=()
    while IFS= read -r c; do
        c=${c#"$lead"}
        if [[ $quote == "'" ]]; then
            c=${c//\'/\'\\\'\'}
        elif [[ $quote == '"' ]]; then
            c=${c//\\/\\\\} c=${c//\$/\\\$} c=${c//\`/\\\`} c=${c//\"/\\\"}
        elif [[ $c == *[^[:alnum:]._,:=@%+/-]* ]]; then
            printf -v c %q "$c"
        fi
        COMPREPLY+=("$c")
    done < <("$prog" __complete "${words[@]}" 2>/dev/null)
}
complete -o default -F _hivekit hivekit
)sh";

constexpr char kZsh[] = R"sh(#compdef hivekit
# zsh completion for hivekit. Enable it with: source <(hivekit completion zsh)
# (after compinit), or save it as _hivekit in a folder of $fpath.
_hivekit() {
    local prog=${words[1]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    # The words as the command will get them. Inside a quote the user opened,
    # zsh hands over the word under the cursor without that quote.
    local cur=$PREFIX$SUFFIX
    case ${compstate[quote]} in
        \') ;;
        \") cur=${(Q)${:-\"$cur\"}} ;;
        *) cur=${(Q)cur} ;;
    esac
    local -a candidates
    candidates=(${(f)"$("$prog" __complete "${(@Q)words[2,CURRENT-1]}" "$cur" 2>/dev/null)"})
    if (( ${#candidates} )); then
        compadd -- "${candidates[@]}"
    else
        _files
    fi
}
if [[ ${funcstack[1]} == _hivekit ]]; then
    _hivekit "$@"
else
    compdef _hivekit hivekit
fi
)sh";

constexpr char kFish[] =
    R"sh(# fish completion for hivekit. Enable it with: hivekit completion fish | source
# or save it as ~/.config/fish/completions/hivekit.fish.
function __hivekit_complete
    set -l tokens (commandline -opc)
    set -l prog (string replace -r '^~/' "$HOME/" -- $tokens[1])
    set -e tokens[1]
    set -l raw (commandline -ct)
    # The word as the command will get it, without the quoting typed so far.
    set -l cur (string unescape -- "$raw")
    set -l candidates ($prog __complete $tokens "$cur" 2>/dev/null)
    if test (count $candidates) -gt 0
        printf '%s\n' $candidates
    else
        __fish_complete_path "$raw"
    end
end
complete -c hivekit -f -a '(__hivekit_complete)'
)sh";

}  // namespace

std::string internal::CompletionScript(std::string_view shell) {
  if (shell == "bash") return kBash;
  if (shell == "zsh") return kZsh;
  if (shell == "fish") return kFish;
  return {};
}

model::CommandResult RunCompletion(const Context&, const std::vector<std::string>& args,
                                   const model::GlobalOptions&) {
  constexpr char kUsage[] = "用法: hivekit completion bash|zsh|fish";
  const std::vector<std::string> words = ParseCommandArgs({}, args).Operands();
  if (words.empty() || words[0].empty())
    return model::CommandResult::Failure("缺少参数: <shell>", kUsage);
  const std::string& shell = words[0];
  if (std::find(std::begin(kCompletionShells), std::end(kCompletionShells), shell) ==
      std::end(kCompletionShells))
    return model::CommandResult::Failure("不支持的 shell: " + shell, kUsage);
  std::string script = internal::CompletionScript(shell);
  // The text output adds the final line feed.
  std::string message = script.substr(0, script.size() - 1);
  return model::CommandResult::Ok(std::move(message), {{"shell", shell}, {"script", script}});
}

}  // namespace hivekit::cli
