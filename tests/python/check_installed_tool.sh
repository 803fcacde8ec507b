#!/bin/sh
# The reader as an install delivers it: a command on the prefix's bin and a
# module on its Python path, away from the source tree.
#   check_installed_tool.sh CMAKE BUILD_DIR PYTHON WRITER WORKDIR
set -eu
cmake=$1 build=$2 py=$3 writer=$4 work=$5
rm -rf "$work" && mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" > /dev/null
cd "$work"
"$writer" sample.bin
# The command runs by its own first line where that interpreter has numpy.
if /usr/bin/python3 -c "import numpy" 2>/dev/null; then
  run="$work/prefix/bin/qelcu_ndarray"
else
  run="$py $work/prefix/bin/qelcu_ndarray"
fi
$run sample.bin --expect records=3 --expect 0:shape=2x3 --expect 0:mean=2.5
PYTHONPATH="$work/prefix/lib/python3/dist-packages" "$py" -c "
import os, sys, qelcu_ndarray as nd
assert os.path.dirname(nd.__file__) == sys.argv[1], nd.__file__
assert tuple(nd.read_records('sample.bin')[0].extents) == (2, 3)
" "$work/prefix/lib/python3/dist-packages"
cd / && rm -rf "$work"
echo "installed reader: command and module OK"
