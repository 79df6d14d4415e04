#!/usr/bin/env bash
# Makes the packages of a configured and built tree with CPack, into <build>/packages, and checks them.
# - Linux: veltrano_<version>_<arch>.deb (the bridge) and veltrano-integration-kit_<version>_<arch>.deb,
#   checked with lintian;
# - Windows build: veltrano-<version>-win64.zip, veltrano-integration-kit-<version>-win64.zip and
#   veltrano-relink-kit-<version>-win64.zip, each checked to hold what its component installs; the relink kit
#   is used (scripts/relink-check.sh: both programs relinked against the build's Qt and run under Wine,
#   a link against that Qt as built with a system PCRE2, the README's record of how Qt was built).
# Fails when CPack fails, lintian reports an error, a zip holds other files than its component installs or
# the relinked program fails. Usage: scripts/package.sh <build>
# VELTRANO_SIGN_CERT=<file.p12> (Windows build only; password in VELTRANO_SIGN_PASSWORD, optional timestamp
# server in VELTRANO_SIGN_TIMESTAMP_URL) signs every .exe and .dll before it goes into the zips.
set -euo pipefail

build=$(cd "${1:?usage: package.sh <build folder>}" && pwd)
out="$build/packages"

# The build number, the fourth part of the Windows files' version: the commit count (0 outside a git
# checkout). The tree is configured with it and brought up to date before it is packed.
number=$(git -C "$(dirname "$0")" rev-list --count HEAD 2>/dev/null) || number=0
{ cmake -DVELTRANO_BUILD_NUMBER="$number" "$build" && cmake --build "$build" -j"${VELTRANO_JOBS:-2}"; } \
    >"$build/build-number.log" 2>&1 || { cat "$build/build-number.log" >&2; exit 1; }

rm -rf "$out"
# Signing: with a certificate, CPack runs cpack-sign.cmake on its staged files before it packs them, so
# the zips hold signed programs and the build tree stays as it was built.
signing=()
if [ -n "${VELTRANO_SIGN_CERT:-}" ]; then
    if grep -qx 'set(CPACK_GENERATOR "ZIP")' "$build/CPackConfig.cmake"; then
        [ -f "$VELTRANO_SIGN_CERT" ] || { echo "package.sh: no certificate $VELTRANO_SIGN_CERT" >&2; exit 1; }
        signing=(-D "CPACK_PRE_BUILD_SCRIPTS=$(realpath "$(dirname "$0")/cpack-sign.cmake")"
            -D "CPACK_VELTRANO_SIGN_CERT=$(realpath "$VELTRANO_SIGN_CERT")")
    else
        echo "package.sh: VELTRANO_SIGN_CERT ignored: only the Windows build is signed" >&2
    fi
fi
(cd "$build" && cpack -B "$out" "${signing[@]}") >"$build/cpack.log" 2>&1 || {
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
    # lintian leaves its caches (mldbm-elf-*) in TMPDIR: it gets a folder of its own.
    lintian_temp=$(mktemp -d)
    rc=0
    TMPDIR=$lintian_temp lintian --fail-on error "${debs[@]}" || rc=$?
    rm -rf "$lintian_temp"
    [ $rc -eq 0 ] || exit $rc
fi
# Each zip holds exactly what the install rules put into its component, as the build installs it.
for zip in "${zips[@]}"; do
    case $(basename "$zip") in
    veltrano-integration-kit-*) component=kit ;;
    veltrano-relink-kit-*) component=relink ;;
    veltrano-*) component=bridge ;;
    esac
    installed=$(mktemp -d)
    cmake --install "$build" --component "$component" --prefix "$installed" >/dev/null ||
        { echo "package.sh: cannot install the component $component" >&2; rm -rf "$installed"; exit 1; }
    expected=$(cd "$installed" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    rm -rf "$installed"
    held=$(cmake -E tar tf "$zip" | grep -v '/$' | LC_ALL=C sort)
    if [ -z "$expected" ] || [ "$expected" != "$held" ]; then
        echo "package.sh: $zip does not hold what the component $component installs:" >&2
        diff <(echo "$expected") <(echo "$held") >&2 || true
        exit 1
    fi
done
# What the READMEs promise an administrator, checked in each zip's own README.txt: the log folder, the
# icacls lines that keep it to SYSTEM and the Administrators and give it to them, an install folder
# under Program Files; in the bridge's, every DLL that veltrano.exe imports and the link's log lines.
for zip in "${zips[@]}"; do
    case $(basename "$zip") in
    veltrano-relink-kit-*) continue ;;
    esac
    unpacked=$(mktemp -d)
    (cd "$unpacked" && cmake -E tar xf "$zip")
    promises=('C:\ProgramData\QuorvaneAgent\logs' 'C:\Program Files\Veltrano\'
        'icacls C:\ProgramData\QuorvaneAgent /inheritance:r /grant:r "*S-1-5-18:(OI)(CI)F" "*S-1-5-32-544:(OI)(CI)F"'
        'icacls C:\ProgramData\QuorvaneAgent /setowner *S-1-5-32-544 /T')
    if [ -f "$unpacked/veltrano.exe" ]; then
        promises+=('***** slot_InError: ' '***** DISCONNECTED *****' 'SEND: ')
        headers=$(x86_64-w64-mingw32-objdump -p "$unpacked/veltrano.exe")
        while read -r dll; do
            promises+=("$dll")
        done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
    fi
    for promise in "${promises[@]}"; do
        grep -qF -- "$promise" "$unpacked/README.txt" ||
            { echo "package.sh: the README.txt of $zip does not say: $promise" >&2; rm -rf "$unpacked"; exit 1; }
    done
    rm -rf "$unpacked"
done
# Every third-party part of Qt that veltrano.exe (and the stand-in service, in the integration kit) links
# in, by its link map, is named in the zips' THIRD-PARTY.txt with its licence text in licences/.
if [ ${#zips[@]} -gt 0 ]; then
    qt_prefix=$(sed -n 's/^VELTRANO_QT_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
    qt_objects="$(dirname "$0")/../packaging/windows/qt-objects.txt"
    bash "$(dirname "$0")/notices-check.sh" "$build/veltrano.map" "$qt_prefix" "$qt_objects" "${zips[@]}"
    kits=("$out"/veltrano-integration-kit-*.zip)
    if [ ${#kits[@]} -gt 0 ]; then
        bash "$(dirname "$0")/notices-check.sh" "$build/veltrano-agentservice.map" "$qt_prefix" "$qt_objects" \
            "${kits[@]}"
    fi
fi
# The relink kit links a program that works.
if [ ${#zips[@]} -gt 0 ]; then
    bash "$(dirname "$0")/relink-check.sh" "$build"
fi
