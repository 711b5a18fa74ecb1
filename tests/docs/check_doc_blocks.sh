#!/usr/bin/env bash
# Builds and runs the C++ examples of the documentation, so that what a new
# user copies from it compiles and works against the real server.
#
#   tests/docs/check_doc_blocks.sh CXX INCLUDE_DIR LIBRARY VOLTWARDD SANITIZE FILE.md...
#
# Every fenced block of a FILE.md opened with
#   ```cpp           is a whole program: it is compiled as it stands (with
#                    INCLUDE_DIR on the include path, nothing added), linked
#                    against LIBRARY, and run against a voltwardd started by
#                    this script; it must exit 0 within 60 s;
#   ```cpp fragment  is a few lines that cannot stand alone: they are
#                    compiled, not run, as the body of a function after
#                    #include <traxcomm/traxcomm.h>, so they may use the
#                    library's API and nothing else.
# A fence may be indented (a block in a list item). Any other info string
# that starts with "cpp" is refused, so that a typing error cannot leave a
# block unchecked; blocks of other languages, and code indented without a
# fence, are not looked at.
#
# The whole programs connect to "127.0.0.1" by the default rules: they run
# with VOLTWARD set to a temporary installation directory whose VOLTWARD.INI
# names the ports that voltwardd picked (it is started with port 0 for both).
# SANITIZE is the build's TRAXCOMM_SANITIZE, possibly empty: the examples are
# built with the same -fsanitize flags as the library they load.
set -euo pipefail

if [ $# -lt 6 ]; then
  echo "usage: check_doc_blocks.sh CXX INCLUDE_DIR LIBRARY VOLTWARDD SANITIZE FILE.md..." >&2
  exit 2
fi
cxx=$1 include_dir=$2 library=$3 voltwardd=$4 sanitize=$5
shift 5

san_compile=()
san_link=()
if [ -n "$sanitize" ]; then
  san_compile=("-fsanitize=$sanitize" -fno-omit-frame-pointer -fno-sanitize-recover=all)
  san_link=("-fsanitize=$sanitize")
fi
lib_dir=$(cd "$(dirname "$library")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/traxcomm-docs.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A test time-out (SIGTERM) still stops the server and removes the directory.
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The entries of /etc/services come before VOLTWARD.INI: with them present,
# the examples would not reach the server started here.
for service in VoltWardTcpS VoltWardTcpA; do
  if getent services "$service" >/dev/null 2>&1; then
    echo "FAIL: /etc/services names $service; the examples cannot be pointed at a test server" >&2
    exit 1
  fi
done

# Cut every checked block out into blocks/NN.cc (whole) or blocks/NN.frag,
# with a list "NN kind file:line" in blocks/index. A fence may be indented
# (a block inside a list item), so that no block escapes the check.
mkdir -p "$work/blocks"
: >"$work/blocks/index"
for doc in "$@"; do
  before=$(wc -l <"$work/blocks/index")
  if ! awk -v dir="$work/blocks" -v doc="$doc" -v start="$before" '
      BEGIN { n = start; inside = 0 }
      !inside && /^[ \t]*```/ {
        info = $0
        sub(/^[ \t]*```/, "", info)
        sub(/[ \t]+$/, "", info)
        if (info !~ /^cpp/) { other = 1; inside = 1; next }
        if (info == "cpp") kind = "whole"
        else if (info == "cpp fragment") kind = "fragment"
        else { printf "%s:%d: unknown block kind \"%s\"\n", doc, NR, info > "/dev/stderr"; bad = 1 }
        n++
        file = sprintf("%s/%02d.%s", dir, n, kind == "whole" ? "cc" : "frag")
        printf "%02d %s %s:%d\n", n, kind, doc, NR + 1 >> (dir "/index")
        printf "" > file
        inside = 1; other = 0
        next
      }
      inside && /^[ \t]*```[ \t]*$/ { if (!other) close(file); inside = 0; next }
      inside && !other { print >> file }
      END {
        if (inside) { printf "%s: a block is not closed\n", doc > "/dev/stderr"; bad = 1 }
        exit bad
      }' "$doc"; then
    fail "$doc: cannot extract its blocks"
  fi
  [ "$(wc -l <"$work/blocks/index")" -gt "$before" ] || fail "$doc: no \`\`\`cpp block found"
done
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi

compile() {
  local source=$1 out=$2 where=$3
  shift 3
  if ! "$cxx" -std=c++17 -Wall -Wextra -Werror "${san_compile[@]}" -I "$include_dir" "$@" \
       "$source" -o "$out" "${san_link[@]}" "$library" "-Wl,-rpath,$lib_dir" \
       >"$out.log" 2>&1; then
    sed "s|$source|$where (block)|" "$out.log" >&2
    fail "$where: the block does not build"
    return 1
  fi
}

programs=()
while read -r n kind where; do
  block=$work/blocks/$n
  if [ "$kind" = whole ]; then
    compile "$block.cc" "$block" "$where" && programs+=("$n $where")
  else
    {
      echo "#include <traxcomm/traxcomm.h>"
      echo "void documentation_fragment() {"
      echo "#line ${where##*:} \"${where%:*}\""
      cat "$block.frag"
      echo "}"
    } >"$block.cc"
    compile "$block.cc" "$block.o" "$where" -c -Wno-unused-variable || true
  fi
done <"$work/blocks/index"

if [ "${#programs[@]}" -gt 0 ]; then
  # A server on free ports, in an installation directory of its own.
  mkdir -p "$work/server" "$work/client"
  : >"$work/server/stdout"
  VOLTWARD=$work/server VOLTWARD_PIPE_DIR=$work/pipe VOLTWARD_SPX_DIR=$work/server/spx "$voltwardd" --bind 127.0.0.1 --request-port 0 --alert-port 0 --no-rpc \
    >"$work/server/stdout" 2>"$work/server/voltwardd.log" </dev/null &
  server_pid=$!
  # Its one line on standard output says which ports it took.
  ports='^voltwardd listening request=([0-9]+) alert=([0-9]+)( rpc=.*)?$'
  line=""
  for _ in $(seq 1 400); do
    line=$(head -n 1 "$work/server/stdout" || true)
    [[ $line =~ $ports ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ ! $line =~ $ports ]]; then
    cat "$work/server/voltwardd.log" >&2
    echo "FAIL: voltwardd did not report its ports (start-up line: '$line')" >&2
    exit 1
  fi
  printf '[NetWork]\nNETTCPSOCKETADDRESSPOLL=%s\nNETTCPSOCKETADDRESSALERT=%s\n' \
    "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >"$work/client/VOLTWARD.INI"

  for program in "${programs[@]}"; do
    read -r n where <<<"$program"
    status=0
    (cd "$work/client" && VOLTWARD=$work/client timeout -k 5 60 "$work/blocks/$n") \
      >"$work/blocks/$n.out" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
      cat "$work/blocks/$n.out" >&2
      if [ "$status" -eq 124 ]; then
        fail "$where: the program did not end within 60 s"
      else
        fail "$where: the program exited with $status"
      fi
    else
      echo "ok   $where"
      sed 's/^/     | /' "$work/blocks/$n.out"
    fi
  done

  kill -TERM "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  server_pid=""
  if [ "$status" -ne 0 ]; then
    cat "$work/server/voltwardd.log" >&2
    fail "voltwardd exited with $status"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "documentation blocks passed"
