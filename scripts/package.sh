#!/usr/bin/env bash
# Makes the Debian packages of a configured and built tree and checks them with lintian:
# <build>/packages/veltrano_<version>_<arch>.deb (the bridge) and veltrano-integration-kit_<version>_<arch>.deb.
# Fails when CPack fails or lintian reports an error. Usage: scripts/package.sh <build folder>
set -euo pipefail

build=$(cd "${1:?usage: package.sh <build folder>}" && pwd)
out="$build/packages"

rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out") >"$build/cpack.log" 2>&1 || {
    cat "$build/cpack.log" >&2
    exit 1
}
# CPack leaves its staging folder beside the packages.
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
lintian --fail-on error "$out"/*.deb
