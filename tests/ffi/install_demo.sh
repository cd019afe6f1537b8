#!/bin/sh
# Installs the build tree into a temporary prefix, builds the example host
# there with pkg-config alone, and runs the demo on a fresh database.
# Arguments: the build tree, the source tree, then the C flags the library
# was built with (sanitizers must reach the host as well).
set -eu
build=$1
source=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
libdir=$(dirname "$(find "$prefix" -name zok_engine.pc | head -n 1)")/..
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The SONAME carries the interface version.
readelf -d "$libdir/libzok_engine.so" | grep -q 'SONAME.*libzok_engine.so.5'
# shellcheck disable=SC2046,SC2086
cc -std=c11 "$@" -o "$prefix/zokrun" "$source/examples/zokrun.c" \
  $(pkg-config --cflags --libs zok_engine) -Wl,-rpath,"$libdir"
"$prefix/zokrun" "$prefix/demo.zok" "$source/examples/demo.zeq" > "$prefix/out.txt"
cmp "$prefix/out.txt" "$source/examples/demo.expected"
"$prefix/zokrun" "$prefix/demo2.zok" - < "$source/examples/demo.zeq" > "$prefix/out2.txt"
cmp "$prefix/out2.txt" "$source/examples/demo.expected"
