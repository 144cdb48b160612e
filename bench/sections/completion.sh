# ---------------------------------------------------------------------------
# completion: what one press of the completion key costs - the hidden
# command listing every name for `hivekit remove <TAB>` from a user lock file
# of 1,000 resources - against a C hello world
# ---------------------------------------------------------------------------
echo "== completion"
(
  export HOME="$work/completionhome"
  mkdir -p "$HOME/.hivekit"
  "$tool" genlock 1000 "$HOME/.hivekit/lock.json"
  echo "remove <TAB>: $("$bin" __complete remove '' | wc -l) names"
  if LD_DEBUG=libs "$bin" __complete remove '' 2>&1 >/dev/null | grep -Eq 'libcurl|libarchive'; then
    echo "FAIL: completion loads libcurl or libarchive"
  fi
  # The C++ standard streams' set-up (the locale, about a millisecond here)
  # runs before main in any program that links them in.
  if nm "$bin" | grep -q '_ZNSt8ios_base4InitC[12]Ev'; then
    echo "FAIL: the executable sets up the C++ standard streams at every start"
  fi
  ratio "__complete remove <TAB> (1,000 resources) vs C hello" "<= 2.5x" \
    "$bin __complete remove ''" "$hello"
)
