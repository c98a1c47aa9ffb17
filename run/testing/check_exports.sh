#!/bin/sh
# Checks the plug-in's dynamic symbols: TERVOK is the only function it
# exports (and nothing else it defines is exported), and the host's
# functions are left undefined, to be resolved from the host process when
# it is loaded (the optional one weakly).
# Usage: check_exports.sh PATH-TO-libtervok.so
set -u
lib=${1:?usage: check_exports.sh PATH-TO-libtervok.so}
[ -f "$lib" ] || { echo "no such file: $lib" >&2; exit 1; }

status=0
defined=$(nm -D --defined-only "$lib") || exit 1
# Every defined symbol but version names (A) and the toolchain's _init and
# _fini; TERVOK must be the one there is, and a function (T).
exported=$(printf '%s\n' "$defined" |
  awk 'NF >= 3 && $2 != "A" && $3 != "_init" && $3 != "_fini" { print $2, $3 }')
if [ "$exported" != "T TERVOK" ]; then
  echo "exported symbols other than the function TERVOK alone:" >&2
  printf '%s\n' "$exported" >&2
  status=1
fi

undefined=$(nm -D --undefined-only "$lib") || exit 1
for f in dunmar_record dunmar_tab_n_entry dunmar_tab_n_append dunmar_lib_sql \
         dunmar_lib_error dunmar_lib_backend_error dunmar_lib_next dunmar_rru_append \
         dunmar_stop dunmar_set_clipboard \
         LEERVSV VARCPTGEN O_SLDMSP O_FCHCOMERCIAL FNSQLFMT; do
  if ! printf '%s\n' "$undefined" | awk -v f="$f" '$1 == "U" && $2 == f { found = 1 } END { exit !found }'; then
    echo "host function not left undefined: $f" >&2
    status=1
  fi
done
# The one optional host function is a weak reference: a host that does not
# define it still loads the plug-in.
if ! printf '%s\n' "$undefined" |
    awk '$1 == "w" && $2 == "dunmar_tab_n_per_thread" { found = 1 } END { exit !found }'; then
  echo "optional host function not left weakly undefined: dunmar_tab_n_per_thread" >&2
  status=1
fi
exit $status
