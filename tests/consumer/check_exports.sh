#!/usr/bin/env bash
# The seven entry points are exported under their plain names.
set -euo pipefail
lib=$1
exports=$(nm -D --defined-only "$lib" | awk '{print $3}')
status=0
for name in InitClient VwdGet VwdSet VwdGetGroup VwdSetGroup \
            VwdRegisterEventCallBack VwdUnRegisterEventCallBack; do
  if ! grep -qx "$name" <<<"$exports"; then
    echo "missing export: $name"; status=1
  fi
done
# Nothing private leaks out: every other export is a traxcomm class member.
leaked=$(grep -vE '^(InitClient|Vwd[A-Za-z]+|_ZN8traxcomm|_ZNK8traxcomm|_ZT[ISV]N8traxcomm|_init|_fini|traxcomm_ident)' <<<"$exports" || true)
if [ -n "$leaked" ]; then
  echo "unexpected exports:"; echo "$leaked"; status=1
fi
exit $status
