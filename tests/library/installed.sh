#!/bin/sh
# libbaton as a program outside the project meets it: an unsanitized build
# installed with `cmake --install`, then used through find_package, through
# pkg-config and from Python.
#   installed.sh install      SOURCE WORK C_COMPILER CXX_COMPILER [PYTHON]
#   installed.sh find_package SOURCE WORK C_COMPILER IMAGE
#   installed.sh pkg_config   SOURCE WORK C_COMPILER IMAGE
#   installed.sh pytest       SOURCE WORK PYTHON
# WORK holds the build (WORK/build), the installed tree (WORK/prefix) and
# the consumers' builds.
set -eu
step=$1 source=$2 work=$3
shift 3
prefix=$work/prefix
case $step in
install)
  # PYTHON is empty when the outer build has no Python module to test.
  c=$1 cxx=$2 python=${3:-}
  targets="baton_static baton_shared"
  [ -n "$python" ] && targets="$targets baton_python"
  cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBATON_TESTS=OFF \
    -DCMAKE_C_COMPILER="$c" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_ASM_COMPILER="$c" \
    ${python:+-DPython_EXECUTABLE="$python"} >/dev/null
  # shellcheck disable=SC2086  # the targets are separate words
  cmake --build "$work/build" --target $targets
  rm -rf "$prefix"
  cmake --install "$work/build" --prefix "$prefix" --component library
  ;;
find_package)
  c=$1 image=$2
  rm -rf "$work/find_package"
  cmake -S "$source/tests/library/consumer" -B "$work/find_package" -G Ninja -DCMAKE_C_COMPILER="$c" \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/find_package"
  "$work/find_package/round_trip" "$image"
  "$work/find_package/round_trip_static" "$image"
  ;;
pkg_config)
  c=$1 image=$2
  mkdir -p "$work/pkg_config"
  libdir=$(PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name baton.pc)")" pkg-config --variable=libdir baton)
  # shellcheck disable=SC2046  # the flags are separate words
  "$c" -o "$work/pkg_config/round_trip" "$source/tests/library/consumer/round_trip.c" \
    $(PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name baton.pc)")" pkg-config --cflags --libs baton) \
    -Wl,-rpath,"$libdir"
  "$work/pkg_config/round_trip" "$image"
  ;;
pytest)
  python=$1
  module=$(dirname "$(find "$prefix" -name 'baton*.so' -path '*-packages*')")
  cd "$source/tests/library/python"
  PYTHONPATH="$module" "$python" -m pytest -q -p no:cacheprovider .
  ;;
esac
