#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, then what a system installation
# gets besides the programs: voltwardd's systemd unit (which systemd-analyze
# verify accepts, naming the installed voltwardd), its tmpfiles.d and
# sysusers.d entries, the manual pages (which man renders) and bash
# completion for both programs.
#
#   tests/install/check_service.sh BUILD_DIR [CMAKE]
# Exit status 77 (a skip) when systemd-analyze is missing.
set -euo pipefail

build=$(cd "${1:?usage: check_service.sh BUILD_DIR [CMAKE]}" && pwd)
cmake=${2:-cmake}
work=$(mktemp -d "${TMPDIR:-/tmp}/traxcomm-service.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
}

unit=$prefix/lib/systemd/system/voltwardd.service
for f in "$unit" "$prefix/lib/tmpfiles.d/voltward.conf" "$prefix/lib/sysusers.d/voltward.conf" \
         "$prefix/share/man/man1/vwdctl.1" "$prefix/share/man/man8/voltwardd.8" \
         "$prefix/share/bash-completion/completions/vwdctl" \
         "$prefix/share/bash-completion/completions/voltwardd"; do
  [ -f "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
grep -qx "ExecStart=$prefix/bin/voltwardd" "$unit" 2>/dev/null ||
  fail "the unit does not start $prefix/bin/voltwardd: $(grep ExecStart "$unit" || true)"
# Every directory the transports use is made, owned by the service's user.
for d in pipe rpc spx; do
  grep -Eq "^d /run/voltward/$d +0755 voltward voltward" "$prefix/lib/tmpfiles.d/voltward.conf" ||
    fail "tmpfiles.d makes no /run/voltward/$d"
done

# man renders both pages, with their NAME line.
if command -v man >/dev/null; then
  MANWIDTH=100 man -l "$prefix/share/man/man1/vwdctl.1" 2>/dev/null >"$work/vwdctl.txt" ||
    fail "man cannot render vwdctl.1"
  grep -q "vwdctl - reads, writes and watches" "$work/vwdctl.txt" || fail "vwdctl(1) has no NAME line"
  grep -q "serve-metrics" "$work/vwdctl.txt" || fail "vwdctl(1) does not describe serve-metrics"
  MANWIDTH=100 man -l "$prefix/share/man/man8/voltwardd.8" 2>/dev/null >"$work/voltwardd.txt" ||
    fail "man cannot render voltwardd.8"
  grep -q "voltwardd - the VoltWard reference monitoring server" "$work/voltwardd.txt" ||
    fail "voltwardd(8) has no NAME line"
else
  echo "man is missing: the pages are not rendered"
fi

# bash completion completes commands and options.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
           "_${COMP_WORDS[0]}"; echo "${COMPREPLY[*]}"' completion \
    "$prefix/share/bash-completion/completions/vwdctl" "$@"
}
[ "$(complete_words vwdctl wa)" = "watch" ] || fail "completion of 'vwdctl wa': $(complete_words vwdctl wa)"
[ "$(complete_words vwdctl watch --exec-)" = "--exec-timeout --exec-max" ] ||
  fail "completion of 'vwdctl watch --exec-': $(complete_words vwdctl watch --exec-)"
[ "$(complete_words vwdctl -s host se)" = "set servers serve-metrics" ] ||
  fail "completion of 'vwdctl -s host se': $(complete_words vwdctl -s host se)"
[ "$(complete_words voltwardd --scenario-start "")" = "startup control" ] ||
  fail "completion of 'voltwardd --scenario-start'"

skip=0
if command -v systemd-analyze >/dev/null; then
  # The unit's Documentation= names the manual page: found under the prefix.
  MANPATH=$prefix/share/man systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || {
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify refuses the unit"
  }
else
  echo "systemd-analyze is missing (package systemd): the unit is not verified"
  skip=1
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
[ "$skip" -eq 0 ] || exit 77
echo "service check passed"
