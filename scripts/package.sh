#!/usr/bin/env bash
# Makes the packages of a configured and built tree with CPack, into <build>/packages, and checks them.
# - Linux: veltrano_<version>_<arch>.deb (the bridge) and veltrano-integration-kit_<version>_<arch>.deb,
#   checked with lintian;
# - Windows build: veltrano-<version>-win64.zip, veltrano-integration-kit-<version>-win64.zip and
#   veltrano-relink-kit-<version>-win64.zip, each checked for its files and licence texts; the relink kit
#   is used once (scripts/relink-check.sh: a relink against the build's Qt, run under Wine).
# Fails when CPack fails, lintian reports an error, a zip lacks a file or the relinked program fails. Usage: scripts/package.sh <build>
set -euo pipefail

build=$(cd "${1:?usage: package.sh <build folder>}" && pwd)
out="$build/packages"

# The build number, the fourth part of the Windows files' version: the commit count (0 outside a git
# checkout). The tree is configured with it and brought up to date before it is packed.
number=$(git -C "$(dirname "$0")" rev-list --count HEAD 2>/dev/null) || number=0
{ cmake -DVELTRANO_BUILD_NUMBER="$number" "$build" && cmake --build "$build" -j"${VELTRANO_JOBS:-2}"; } \
    >"$build/build-number.log" 2>&1 || { cat "$build/build-number.log" >&2; exit 1; }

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
# What each zip must hold: its programs, its README, and the licence texts of what is linked into them.
licences="THIRD-PARTY.txt licences/Qt/LICENSE.LGPL3 licences/Qt/LICENSE.GPL3 licences/zlib/LICENSE
    licences/pcre2/LICENCE licences/mingw-w64/copyright licences/gcc/GCC-RUNTIME-LIBRARY-EXCEPTION"
for zip in "${zips[@]}"; do
    case $(basename "$zip") in
    veltrano-integration-kit-*)
        files="veltrano-agentservice.exe epsdk/epsdk.dll README.txt README.epsdk.md $licences"
        ;;
    veltrano-relink-kit-*)
        files="relink.sh README.txt objects/libveltranocore.a objects/main.cpp.obj $licences"
        ;;
    veltrano-*)
        files="veltrano.exe README.txt $licences"
        ;;
    esac
    listing=$(cmake -E tar tf "$zip")
    for file in $files; do
        grep -qx "$file" <<<"$listing" || { echo "package.sh: $zip holds no $file" >&2; exit 1; }
    done
done
# The relink kit links a program that works.
if [ ${#zips[@]} -gt 0 ]; then
    bash "$(dirname "$0")/relink-check.sh" "$build"
fi
