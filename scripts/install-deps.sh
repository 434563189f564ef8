#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project.
# Does nothing (and needs no network) when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++ clang libclang-rt-dev lld dpkg-dev file
  libgtest-dev libbenchmark-dev valgrind
  libcli11-dev nlohmann-json3-dev libfmt-dev
  libelf-dev libcapstone-dev libseccomp-dev
  libsundials-dev libplplot-dev
  plplot-driver-cairo  # PLplot's pngcairo device: simulate --plot NAME.png
  libzip-dev libpugixml-dev libxxhash-dev  # the FMUs: the archive, modelDescription.xml, the token
  zlib1g-dev  # the FMUs' model.png
  libsundials-ida6 libfmt9 libstdc++6 libseccomp2  # their copyright files: the licences an FMU carries
  unzip  # the install test lists an FMU archive
  libxml2-utils  # xmllint, to validate an FMU's description by hand (fmu/README.md)
  clang-format  # scripts/format-check.sh
  python3-dev pybind11-dev python3-numpy python3-pytest python3-distributed
  # What the Python package's results convert to, its progress bar, the
  # stubs' type check and the example docs/sweep_drain_time.py:
  python3-pandas python3-xarray python3-tqdm python3-mypy python3-matplotlib
  jupyter-nbconvert python3-ipykernel  # docs/tank.ipynb, executed by nbconvert on the kernel python3
  librsvg2-bin  # rsvg-convert, for docs/drain.sh's picture
  help2man  # the manual pages, from vorsa's own help
  lintian  # the packages' test
)

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
