#!/bin/sh
# Reads files that the library itself wrote with the Python reader:
#   check_library_files.sh PYTHON TOOLS_DIR WRITER SELFTEST WORKDIR
set -eu
py=$1 tools=$2 writer=$3 selftest=$4 work=$5
rm -rf "$work" && mkdir -p "$work"
cd "$work"
"$writer" sample.bin
"$py" "$tools/qelcu_ndarray.py" sample.bin --expect records=3 --expect 0:shape=2x3 --expect 0:mean=2.5 \
  --expect 0:min=0 --expect 0:max=5 --expect 1:shape=4x0 --expect 1:size=0 --expect 2:shape=3x-2 --expect 2:size=0
# The benchmark file: a uniform and a normal 5000 x 5000 record.
"$selftest" > selftest.log
"$py" "$tools/qelcu_ndarray.py" test_scripts/test_dbuff_rand_dpr32.bin --png hist.png \
  --expect records=2 --expect 0:shape=5000x5000 --expect 1:shape=5000x5000 \
  --expect 0:min=0.5+-0.5 --expect 0:max=0.5+-0.5 --expect 0:mean=0.5+-0.005 \
  --expect 1:mean=0+-0.01 --expect 1:std=1+-0.01 --expect 0:nan=0 --expect 1:nan=0 --expect 1:inf=0
test -s hist.png
cd / && rm -rf "$work"
