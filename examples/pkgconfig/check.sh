#!/usr/bin/env bash
# Proves the installed pkg-config file: builds the consumer in this folder with
#   g++ consumer.cpp $(pkg-config --cflags --libs qelcuda)
# and with its Makefile, against an install tree, and runs it.
#
#   examples/pkgconfig/check.sh [--backend host|cuda] [PREFIX]
#
# PREFIX is an existing install (cmake --install BUILD --prefix PREFIX); without
# it the library is configured, built and installed into a temporary prefix
# from this source tree. The cuda backend is compiled and linked with nvcc
# (nvcc -x cu ...), and run only where a GPU answers nvidia-smi.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
src="$(cd "$here/../.." && pwd)"
backend=host
prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --backend) backend="$2"; shift 2 ;;
    --backend=*) backend="${1#*=}"; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) prefix="$1"; shift ;;
  esac
done
case "$backend" in host|cuda) ;; *) echo "check.sh: unknown backend '$backend'" >&2; exit 2 ;; esac

pkgconfig="${PKG_CONFIG:-pkg-config}"
if ! command -v "$pkgconfig" >/dev/null; then
  echo "check.sh: $pkgconfig not found (Debian package pkgconf)" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ -z "$prefix" ]; then
  prefix="$work/prefix"
  echo "== building and installing qelcuda ($backend backend) into $prefix"
  cmake -S "$src" -B "$work/build" -DQELCUDA_BACKEND="$backend" -DCMAKE_BUILD_TYPE=Release \
        -DQELCUDA_BUILD_TESTS=OFF -DQELCUDA_BUILD_APPS=OFF >"$work/configure.log" \
    || { cat "$work/configure.log"; exit 1; }
  cmake --build "$work/build" --parallel "$(nproc)" >"$work/build.log" \
    || { cat "$work/build.log"; exit 1; }
  cmake --install "$work/build" --prefix "$prefix" >/dev/null
fi

pcfile="$(find "$prefix" -path '*/pkgconfig/qelcuda.pc' -print -quit)"
if [ -z "$pcfile" ]; then
  echo "check.sh: no pkgconfig/qelcuda.pc under $prefix" >&2
  exit 1
fi
export PKG_CONFIG_PATH="$(dirname "$pcfile")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
"$pkgconfig" --validate qelcuda
installed="$("$pkgconfig" --variable=backend qelcuda)"
if [ "$installed" != "$backend" ]; then
  echo "check.sh: $pcfile is for the $installed backend, not $backend" >&2
  exit 1
fi
version="$("$pkgconfig" --modversion qelcuda)"
echo "== qelcuda $version: $("$pkgconfig" --cflags --libs qelcuda)"

# A shared install: the program is told where the library lies, as
# docs/using.md says (pkg-config itself carries no run-time path).
libdir="$("$pkgconfig" --variable=libdir qelcuda)"
rpath=()
if [ -e "$libdir/libqelcuda.so" ]; then
  echo "== shared library: linking with -Wl,-rpath,$libdir"
  rpath=("-Wl,-rpath,$libdir")
fi

if [ "$backend" = host ]; then
  g++ "$here/consumer.cpp" $("$pkgconfig" --cflags --libs qelcuda) "${rpath[@]}" \
      -DQELCU_EXPECTED_VERSION="\"$version\"" -o "$work/consumer-direct"
  "$work/consumer-direct"
  make --no-print-directory -s -C "$work" -f "$here/Makefile" VPATH="$here" PKG_CONFIG="$pkgconfig"
  "$work/consumer"
  # nvcc on a host install: the flags pass, and the header's message comes first.
  nvcc_bin="$(command -v nvcc || true)"
  [ -z "$nvcc_bin" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc_bin=/usr/local/cuda/bin/nvcc
  if [ -n "$nvcc_bin" ]; then
    if "$nvcc_bin" -x cu -std=c++17 "$here/consumer.cpp" $("$pkgconfig" --cflags --libs qelcuda) \
         -o "$work/consumer-nvcc" >"$work/nvcc.log" 2>&1; then
      echo "check.sh: nvcc compiled code against a host install" >&2; exit 1
    fi
    first="$(grep -m1 error "$work/nvcc.log" || true)"
    case "$first" in
      *"built for the host backend"*) echo "== nvcc against the host install stops first at: ${first#*error: }" ;;
      *) echo "check.sh: nvcc's first error is not the header's:" >&2; cat "$work/nvcc.log" >&2; exit 1 ;;
    esac
  fi
else
  nvcc -x cu "$here/consumer.cpp" $("$pkgconfig" --cflags --libs qelcuda) ${rpath:+-Xlinker "-rpath,$libdir"} \
       -DQELCU_EXPECTED_VERSION="\"$version\"" -o "$work/consumer-direct"
  if command -v nvidia-smi >/dev/null && nvidia-smi -L >/dev/null 2>&1; then
    "$work/consumer-direct"
  else
    echo "pkgconfig consumer: compiled and linked with nvcc; not run (no GPU)"
  fi
fi
echo "== pkg-config consumer OK ($backend backend)"
