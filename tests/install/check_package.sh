#!/usr/bin/env bash
# Builds the Debian package of a built tree into a temporary directory and
# checks what dpkg will make of it: the ldconfig trigger and the shlibs file
# are there, Installed-Size is what the package unpacks to, and the unpacked
# vwdctl finds the unpacked library without LD_LIBRARY_PATH.
#
#   tests/install/check_package.sh BUILD_DIR [CPACK]
set -euo pipefail

build=$(cd "${1:?usage: check_package.sh BUILD_DIR [CPACK]}" && pwd)
cpack=${2:-cpack}
work=$(mktemp -d "${TMPDIR:-/tmp}/traxcomm-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
deb=$(ls "$work"/out/*.deb)

info=$(dpkg-deb -I "$deb")
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" -f - ./triggers ./shlibs 2>/dev/null ||
  fail "the control archive lacks triggers or shlibs"
grep -qx 'activate-noawait ldconfig' "$work/triggers" 2>/dev/null || fail "no ldconfig trigger"
grep -q '^libtraxcomm 1 traxcomm' "$work/shlibs" 2>/dev/null || fail "shlibs does not name libtraxcomm 1"

dpkg-deb -x "$deb" "$work/root"
said=$(sed -n 's/^ Installed-Size: //p' <<<"$info")
# What the unpacked files take, counted as dpkg does: each file rounded up
# to a KiB, a link or a directory one KiB.
real=$(find "$work/root" -mindepth 1 \( -type f -printf '%s\n' \) -o -printf '1024\n' |
       awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
[ "$said" = "$real" ] || fail "Installed-Size says $said KiB, the files take $real KiB"

vwdctl=$work/root/usr/bin/vwdctl
if ! env -u LD_LIBRARY_PATH "$vwdctl" --help >"$work/vwdctl.out" 2>&1; then
  cat "$work/vwdctl.out" >&2
  fail "the unpacked vwdctl does not run without LD_LIBRARY_PATH"
fi
loaded=$(env -u LD_LIBRARY_PATH ldd "$vwdctl" | awk '/libtraxcomm/ {print $3}')
case $(readlink -f "$loaded") in
  "$work"/root/*) ;;
  *) fail "the unpacked vwdctl loads '$loaded', not the packaged library" ;;
esac

# The service files, manual pages and completion are in the package, the
# unit naming the packaged voltwardd; postinst makes its user and directories.
for f in usr/lib/systemd/system/voltwardd.service usr/lib/tmpfiles.d/voltward.conf \
         usr/lib/sysusers.d/voltward.conf usr/share/man/man1/vwdctl.1 usr/share/man/man8/voltwardd.8 \
         usr/share/bash-completion/completions/vwdctl usr/share/bash-completion/completions/voltwardd; do
  [ -f "$work/root/$f" ] || fail "the package lacks /$f"
done
unit=$work/root/usr/lib/systemd/system/voltwardd.service
grep -qx 'ExecStart=/usr/bin/voltwardd' "$unit" 2>/dev/null || fail "the packaged unit does not start /usr/bin/voltwardd"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" -f - ./postinst 2>/dev/null || fail "no postinst"
grep -q 'systemd-tmpfiles --create voltward.conf' "$work/postinst" 2>/dev/null ||
  fail "postinst does not make the run-time directories"
if command -v systemd-analyze >/dev/null; then
  # Verified as installed, its voltwardd the unpacked one (verify wants the
  # program it starts to be there).
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$work/root/usr/bin/|" "$unit" >"$work/unit/voltwardd.service"
  MANPATH=$work/root/usr/share/man systemd-analyze verify "$work/unit/voltwardd.service" \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify refuses the packaged unit"; }
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package check passed"
