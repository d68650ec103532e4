#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and uses it the ways a
# consumer would, each exactly as documented:
#   - the shell blocks of the README's "Linking" section, as written (the
#     ones that need root are the install itself, done here into the scratch
#     prefix; `ldconfig` is stood in for by LD_LIBRARY_PATH, and the private
#     prefix block runs verbatim with HOME in the scratch folder);
#   - the build command in examples/filter_frame.c's comment;
#   - examples/consumer/ through find_package(calvane);
#   - every library through its own pkg-config file, one per built library.
# check_consumer.sh BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR LIBRARY...
set -euo pipefail
build=$1 src=$2 work=$3 libdirname=$4
shift 4
libs=("$@")

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$prefix/$libdirname
pcdir=$libdir/pkgconfig
# A clean environment: nothing but what each step sets itself.
unset PKG_CONFIG_PATH LD_LIBRARY_PATH

step "the installed tool finds the installed library on its own"
"$prefix/bin/calvane" help >/dev/null

step "one pkg-config file per library: ${libs[*]}"
got=$(cd "$pcdir" && ls -- *.pc | sed 's/\.pc$//' | sort)
want=$(printf '%s\n' "${libs[@]}" | sort)
[ "$got" = "$want" ] || fail "pkg-config files: $(echo $got), expected $(echo $want)"

version=$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion calvane)
for lib in "${libs[@]}"; do
  step "$lib through pkg-config"
  v=$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion "$lib")
  [ "$v" = "$version" ] || fail "$lib.pc says version $v, calvane.pc $version"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -DLIB_"$lib" "$src/examples/consumer/each_library.c" \
     $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs "$lib") -o "$work/lib_$lib"
  out=$(LD_LIBRARY_PATH=$libdir "$work/lib_$lib") || fail "$lib: the program failed: $out"
  if [ "$lib" = calvane ]; then
    [ "$out" = "$version" ] || fail "calvane_version() says '$out', calvane.pc $version"
  fi
done

step "examples/consumer with find_package"
cmake -S "$src/examples/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/app"

step "the build command in examples/filter_frame.c"
cmd=$(sed -n 's/^ \*   \(cc filter_frame\.c .*\)$/\1/p' "$src/examples/filter_frame.c")
[ -n "$cmd" ] || fail "no 'cc filter_frame.c' line in the comment of examples/filter_frame.c"
mkdir -p "$work/comment"
cp "$src/examples/filter_frame.c" "$work/comment/"
(cd "$work/comment" && PKG_CONFIG_PATH=$pcdir bash -euc "$cmd" && LD_LIBRARY_PATH=$libdir ./filter_frame)

# The README's blocks, in a folder that looks like the source tree: build/
# and examples/ are links to the real ones; app.c is the consumer's program.
readme=$src/README.md
awk -v dir="$work" '
  /^## / { linking = ($0 == "## Linking") }
  linking && /^```sh$/ { inblock = 1; n++; next }
  inblock && /^```$/ { inblock = 0; next }
  inblock { print > (dir "/readme_block" n ".sh") }
' "$readme"
blocks=("$work"/readme_block*.sh)
[ -e "${blocks[0]}" ] || fail "no shell blocks in the README's Linking section"
ran=0
for block in "${blocks[@]}"; do
  name=$(basename "$block" .sh)
  if grep -q 'sudo' "$block"; then
    continue  # the install into /usr/local, done above into the scratch prefix
  fi
  step "README $name"
  sed 's/^/    /' "$block"
  tree=$work/$name
  mkdir -p "$tree" "$work/home"
  ln -s "$(cd "$build" && pwd)" "$tree/build"
  ln -s "$src/examples" "$tree/examples"
  cp "$src/examples/consumer/app.c" "$tree/app.c"
  if grep -q 'prefix=' "$block"; then
    # A prefix of one's own: no environment given, the rpath must do.
    (cd "$tree" && env HOME="$work/home" bash -eu "$block")
    [ -e "$work/home/calvane/$libdirname/libcalvane.so.0" ] || fail "$name did not install into \$HOME/calvane"
  else
    # The system install: pkg-config finds /usr/local by itself and ldconfig
    # makes the library known; here both point at the scratch prefix.
    (cd "$tree" && env PKG_CONFIG_PATH="$pcdir" LD_LIBRARY_PATH="$libdir" bash -eu "$block")
  fi
  ran=$((ran + 1))
done
[ "$ran" -ge 2 ] || fail "expected at least two runnable blocks in the README's Linking section, ran $ran"
echo "all consumer checks passed"
