#!/usr/bin/env bash
# Installs the build BUILD into a scratch prefix and checks that the
# installed copy serves another host: a plain C host (C_HOST, which defines
# every host function) compiled against the installed headers and run on
# the installed plug-in, found once through pkg-config and once through the
# CMake package; and the installed runner, which finds its plug-in in the
# prefix's library folder.
# Usage: installed_host_test.sh BUILD C_HOST
set -euo pipefail
build=$1 c_host=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tervok-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" > /dev/null
# The host includes the installed services.h first: each function it
# defines must match its declaration there.
pc=$(find "$prefix/usr" -name tervok.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
cc -std=c11 -Wall -Werror $(pkg-config --cflags tervok) -include host/services.h \
  "$c_host" -o "$prefix/pkg_config_host" -rdynamic -ldl
"$prefix/pkg_config_host" "$(pkg-config --variable=plugin tervok)"

mkdir "$prefix/project"
cp "$c_host" "$prefix/project/host.c"
cat > "$prefix/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(c_host C)
find_package(tervok CONFIG REQUIRED)
add_executable(host host.c)
target_compile_options(host PRIVATE -include host/services.h -Wall -Werror)
target_link_libraries(host PRIVATE tervok::headers ${CMAKE_DL_LIBS})
target_link_options(host PRIVATE -rdynamic)
file(GENERATE OUTPUT plugin_path CONTENT "$<TARGET_FILE:tervok::plugin>")
CMAKE
cmake -S "$prefix/project" -B "$prefix/project/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix/usr" > /dev/null
ninja -C "$prefix/project/build" > /dev/null
"$prefix/project/build/host" "$(cat "$prefix/project/build/plugin_path")"

"$prefix/usr/bin/tervok" init "$prefix/demo.db" --demo 2> /dev/null
"$prefix/usr/bin/tervok" run --db "$prefix/demo.db" --period 2027-01-1 --format csv --threads 1 \
  | grep -q '^E001,P-1001,INTP,9\.00$'
if command -v help2man > /dev/null; then
  grep -q '^\.SS run' "$prefix/usr/share/man/man1/tervok.1"
fi
echo "installed copy: C hosts and runner work"
