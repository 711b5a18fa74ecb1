#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks that a program
# outside the project can use it: the files are there, the library carries
# its versioned SONAME, and a small consumer builds and runs both through the
# CMake package and through pkg-config.
#
#   tests/install/check_install.sh BUILD_DIR [CMAKE]
#
# The compiler, the library directory and the sanitizers are taken from
# BUILD_DIR's CMakeCache.txt, so a sanitizer build's consumers are built with
# the same -fsanitize flags as the library they load.
set -euo pipefail

build=${1:?usage: check_install.sh BUILD_DIR [CMAKE]}
cmake=${2:-cmake}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" | head -n 1
}
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
libdir=${libdir:-lib}
cxx=$(cache_value CMAKE_CXX_COMPILER)
cxx=${cxx:-c++}
sanitize=$(cache_value TRAXCOMM_SANITIZE)
version=$(cache_value CMAKE_PROJECT_VERSION)
major=$(cache_value CMAKE_PROJECT_VERSION_MAJOR)
if [ -z "$version" ] || [ -z "$major" ]; then
  echo "FAIL: no project version in $build/CMakeCache.txt" >&2
  exit 1
fi
real=libtraxcomm.so.$version
soname_wanted=libtraxcomm.so.$major
san_compile=""
san_link=""
if [ -n "$sanitize" ]; then
  san_compile="-fsanitize=$sanitize -fno-omit-frame-pointer"
  san_link="-fsanitize=$sanitize"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/traxcomm-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
need_file() {
  [ -f "$prefix/$1" ] || fail "not installed: $1"
}

echo "== install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install (is the whole tree built?)" >&2
  exit 1
}

echo "== installed files"
for header in traxcomm.h base_object.h coded_value.h event_record.h export.h list.h \
              server_entry.h transaction.h; do
  need_file "include/traxcomm/$header"
done
need_file "$libdir/$real"
need_file "$libdir/cmake/traxcomm/traxcommConfig.cmake"
need_file "$libdir/cmake/traxcomm/traxcommConfigVersion.cmake"
need_file "$libdir/cmake/traxcomm/traxcommTargets.cmake"
need_file "$libdir/pkgconfig/traxcomm.pc"
for program in vwdctl voltwardd; do
  [ -x "$prefix/bin/$program" ] || fail "not installed as a program: bin/$program"
done
# The development link and the SONAME link both lead to the real file.
for link in libtraxcomm.so "$soname_wanted"; do
  if [ ! -L "$prefix/$libdir/$link" ]; then
    fail "$libdir/$link is not a symbolic link"
  elif [ "$(readlink -f "$prefix/$libdir/$link")" != "$(readlink -f "$prefix/$libdir/$real")" ]; then
    fail "$libdir/$link does not lead to $real"
  fi
done
soname=$(readelf -d "$prefix/$libdir/$real" 2>/dev/null |
         sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "$soname_wanted" ] || fail "SONAME is '$soname', expected $soname_wanted"
# An installed package must not point back into the source or build tree.
if grep -rlF -e "$build" -e "$(cd "$here/../.." && pwd)/include" \
     "$prefix/$libdir/cmake/traxcomm" "$prefix/$libdir/pkgconfig" >/dev/null 2>&1; then
  fail "the CMake package or the .pc file names the build or source tree"
fi

run_consumer() {
  local what=$1 binary=$2
  local needed
  needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(libtraxcomm[^]]*\)\].*/\1/p')
  [ "$needed" = "$soname_wanted" ] || fail "$what: links '$needed', expected $soname_wanted"
  local resolved
  resolved=$(LD_LIBRARY_PATH="$prefix/$libdir" ldd "$binary" | awk '/libtraxcomm/ {print $3}')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$prefix/$libdir/$real")" ] ||
    fail "$what: loads '$resolved', not the installed library"
  if ! LD_LIBRARY_PATH="$prefix/$libdir" "$binary"; then
    fail "$what: the consumer failed"
  fi
}

echo "== consumer through find_package(traxcomm)"
if "$cmake" -S "$here/consumer" -B "$work/cmake-consumer" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_CXX_FLAGS="$san_compile" -DCMAKE_EXE_LINKER_FLAGS="$san_link" \
      >"$work/cmake-consumer.log" 2>&1 &&
   "$cmake" --build "$work/cmake-consumer" >>"$work/cmake-consumer.log" 2>&1; then
  run_consumer "find_package consumer" "$work/cmake-consumer/consumer"
else
  cat "$work/cmake-consumer.log" >&2
  fail "the consumer does not build through find_package(traxcomm)"
fi

echo "== consumer through pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
if ! flags=$(pkg-config --cflags --libs traxcomm); then
  fail "pkg-config does not know traxcomm"
else
  pc_version=$(pkg-config --modversion traxcomm)
  [ "$pc_version" = "$version" ] || fail "pkg-config version is '$pc_version', expected $version"
  # shellcheck disable=SC2086  # the flags are words
  if "$cxx" -std=c++17 -Wall -Wextra -Werror $san_compile "$here/consumer/main.cc" \
       -o "$work/pkg-consumer" $flags $san_link 2>"$work/pkg-consumer.log"; then
    run_consumer "pkg-config consumer" "$work/pkg-consumer"
  else
    cat "$work/pkg-consumer.log" >&2
    fail "the consumer does not build with pkg-config --cflags --libs traxcomm"
  fi
fi

echo "== installed programs"
# No LD_LIBRARY_PATH: an installed vwdctl finds its library from any prefix.
if [ -x "$prefix/bin/vwdctl" ]; then
  if ! env -u LD_LIBRARY_PATH "$prefix/bin/vwdctl" --help >"$work/vwdctl.out" 2>&1; then
    cat "$work/vwdctl.out" >&2
    fail "bin/vwdctl --help does not run from the prefix without LD_LIBRARY_PATH"
  fi
  resolved=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/vwdctl" | awk '/libtraxcomm/ {print $3}')
  [ "$(readlink -f "$resolved")" = "$(readlink -f "$prefix/$libdir/$real")" ] ||
    fail "bin/vwdctl loads '$resolved', not the library of its prefix"
  # serve-metrics and mqtt are vwdctl's module, loaded from the prefix too.
  module="$prefix/$libdir/vwdctl/vwdctl-exports.so"
  if [ ! -f "$module" ]; then
    fail "vwdctl's module is not installed as $libdir/vwdctl/vwdctl-exports.so"
  else
    resolved=$(env -u LD_LIBRARY_PATH ldd "$module" | awk '/libtraxcomm/ {print $3}')
    [ "$(readlink -f "$resolved")" = "$(readlink -f "$prefix/$libdir/$real")" ] ||
      fail "vwdctl's module loads '$resolved', not the library of its prefix"
  fi
fi
if [ -x "$prefix/bin/voltwardd" ]; then
  said=$("$prefix/bin/voltwardd" --version 2>&1) || fail "bin/voltwardd --version failed"
  [ "$said" = "voltwardd $version" ] || fail "bin/voltwardd --version says '$said', expected 'voltwardd $version'"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install check passed"
