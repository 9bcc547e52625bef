#!/usr/bin/env bash
# Builds the shipped files in a release tree (build-release/) and makes the Debian package
# build-release/oak-watchdog_<version>_<arch>.deb. Extra arguments go to the CMake configuration,
# e.g. the release settings:
#   bash scripts/package.sh -DOAK_TRACKING_ENDPOINT=https://... -DOAK_TRACKING_WRITE_KEY=... \
#                           -DOAK_APP_ID=...
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build build-release --target oak_watchdog oak_crash_event_report_program
(cd build-release && cpack -G DEB)
ls -1 build-release/*.deb
