#!/bin/sh
# check_exports.sh LIB SYMBOL...: the library's dynamic symbol table defines
# exactly the given symbols.
lib=$1; shift
want=$(printf '%s\n' "$@" | sort)
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$got" != "$want" ]; then
  echo "exports of $lib:"; echo "$got"; echo "expected:"; echo "$want"
  exit 1
fi
echo "exports of $(basename "$lib"): $(echo $got)"
