#!/usr/bin/env bash
# Makes the packages of a configured and built tree with CPack, into <build>/packages, and checks them.
# - Linux: veltrano_<version>_<arch>.deb (the bridge) and veltrano-integration-kit_<version>_<arch>.deb,
#   checked with lintian;
# - Windows build: veltrano-<version>-win64.zip and veltrano-integration-kit-<version>-win64.zip; the
#   bridge's must hold veltrano.exe and README.txt.
# Fails when CPack fails, lintian reports an error or a zip lacks a file. Usage: scripts/package.sh <build>
set -euo pipefail

build=$(cd "${1:?usage: package.sh <build folder>}" && pwd)
out="$build/packages"

rm -rf "$out"
(cd "$build" && cpack -B "$out") >"$build/cpack.log" 2>&1 || {
    cat "$build/cpack.log" >&2
    exit 1
}
# CPack leaves its staging folder beside the packages.
rm -rf "$out/_CPack_Packages"

shopt -s nullglob
debs=("$out"/*.deb)
zips=("$out"/*.zip)
ls "${debs[@]}" "${zips[@]}"
if [ ${#debs[@]} -gt 0 ]; then
    lintian --fail-on error "${debs[@]}"
fi
for zip in "${zips[@]}"; do
    case $(basename "$zip") in
    veltrano-integration-kit-*) ;;
    veltrano-*)
        listing=$(cmake -E tar tf "$zip")
        for file in veltrano.exe README.txt; do
            grep -qx "$file" <<<"$listing" || { echo "package.sh: $zip holds no $file" >&2; exit 1; }
        done
        ;;
    esac
done
