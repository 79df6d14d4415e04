#!/usr/bin/env bash
# Checks Authenticode signing on the Windows zips of a build, as an integrator would sign them: makes a
# throwaway self-signed code-signing certificate, unpacks copies of the bridge and integration-kit zips
# into a scratch folder (the zips stay as they are), signs every .exe and .dll there with
# scripts/sign-windows.sh and then
# - verifies each signature on its own with osslsigncode verify, the throwaway certificate as the CA;
# - changes one byte of a signed veltrano.exe and checks that its signature no longer verifies;
# - checks that a signing that fails (a timestamp server that does not answer) leaves the file as it was,
#   and that a .p12 without a password signs too;
# - runs the signed veltrano.exe under Wine with the signed stand-in service and the signed stand-in SDK
#   until the service has the greeting and the SDK's answer (scripts/greet-under-wine.sh).
# Usage: scripts/signing-check.sh <Windows build folder>   (after scripts/package.sh)
# Environment: VELTRANO_OSSLSIGNCODE, the osslsigncode to use (default: the one on PATH).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: signing-check.sh <Windows build folder>}" && pwd)
fail() {
    echo "signing-check.sh: $*" >&2
    exit 1
}
osslsigncode=${VELTRANO_OSSLSIGNCODE:-osslsigncode}
command -v "$osslsigncode" >/dev/null || fail "no $osslsigncode found (Debian package osslsigncode)"

shopt -s nullglob
bridge_zips=("$build"/packages/veltrano-[0-9]*-win64.zip)
kit_zips=("$build"/packages/veltrano-integration-kit-*-win64.zip)
{ [ ${#bridge_zips[@]} -eq 1 ] && [ ${#kit_zips[@]} -eq 1 ]; } ||
    fail "no Windows zips in $build/packages (run scripts/package.sh first)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The throwaway certificate: a key, a self-signed certificate for code signing, a .p12 with a random
# password that lives only in this run's folder and environment.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
    -subj "/CN=Veltrano throwaway signing check" -addext "extendedKeyUsage=codeSigning" \
    -addext "keyUsage=critical,digitalSignature" >"$work/openssl.log" 2>&1 ||
    { cat "$work/openssl.log" >&2; fail "openssl cannot make a certificate"; }
(umask 077 && openssl rand -hex 16 >"$work/password")
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" \
    -passout file:"$work/password" >"$work/openssl.log" 2>&1 ||
    { cat "$work/openssl.log" >&2; fail "openssl cannot make a .p12"; }
VELTRANO_SIGN_PASSWORD=$(cat "$work/password")
export VELTRANO_SIGN_PASSWORD
unset VELTRANO_SIGN_TIMESTAMP_URL

mkdir "$work/bridge" "$work/kit"
(cd "$work/bridge" && cmake -E tar xf "${bridge_zips[0]}")
(cd "$work/kit" && cmake -E tar xf "${kit_zips[0]}")
files=("$work/bridge/veltrano.exe" "$work/kit/veltrano-agentservice.exe" "$work/kit/epsdk/epsdk.dll")
for file in "${files[@]}"; do
    [ -f "$file" ] || fail "the zips hold no ${file#"$work/"}"
done
# Anything else that Windows would load is signed too.
while IFS= read -r -d '' file; do
    case " ${files[*]} " in
    *" $file "*) ;;
    *) files+=("$file") ;;
    esac
done < <(find "$work/bridge" "$work/kit" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)

bash "$root/scripts/sign-windows.sh" "$work/cert.p12" "${files[@]}" 2>"$work/sign.err" ||
    { cat "$work/sign.err" >&2; fail "sign-windows.sh failed"; }
for file in "${files[@]}"; do
    "$osslsigncode" verify -CAfile "$work/cert.pem" -in "$file" >"$work/verify.log" 2>&1 ||
        { tail -n 5 "$work/verify.log" >&2; fail "the signature of ${file#"$work/"} does not verify"; }
done

# One byte changed in the middle of the program (its code, far from the signature at the end).
cp "$work/bridge/veltrano.exe" "$work/tampered.exe"
offset=$(($(stat -c %s "$work/tampered.exe") / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$work/tampered.exe" | tr -d ' ')
# shellcheck disable=SC2059 # the format is the octal escape of the changed byte
printf "\\$(printf '%03o' $((byte ^ 1)))" |
    dd of="$work/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
cmp -s "$work/tampered.exe" "$work/bridge/veltrano.exe" && fail "could not change a byte of veltrano.exe"
if "$osslsigncode" verify -CAfile "$work/cert.pem" -in "$work/tampered.exe" >"$work/verify.log" 2>&1; then
    fail "a veltrano.exe with one byte changed still verifies"
fi

# A signing that fails (nothing listens on port 1) leaves the file whole and no temporary file behind.
cp "$work/kit/epsdk/epsdk.dll" "$work/failing.dll"
before=$(sha256sum <"$work/failing.dll")
if VELTRANO_SIGN_TIMESTAMP_URL=http://127.0.0.1:1/ bash "$root/scripts/sign-windows.sh" "$work/cert.p12" \
    "$work/failing.dll" 2>"$work/sign.err"; then
    fail "signing with a timestamp server that does not answer succeeded"
fi
[ "$(sha256sum <"$work/failing.dll")" = "$before" ] || fail "a failed signing changed the file"
leftovers=("$work"/.signing.*)
[ ${#leftovers[@]} -eq 0 ] || fail "a failed signing left ${leftovers[*]}"

# A .p12 without a password signs too.
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/nopassword.p12" \
    -passout pass: >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; fail "openssl cannot make a .p12"; }
cp "$work/failing.dll" "$work/nopassword.dll"
VELTRANO_SIGN_PASSWORD='' bash "$root/scripts/sign-windows.sh" "$work/nopassword.p12" "$work/nopassword.dll" \
    >/dev/null 2>"$work/sign.err" ||
    { cat "$work/sign.err" >&2; fail "signing with a .p12 without password failed"; }

bash "$root/scripts/greet-under-wine.sh" "$build" "$work/bridge/veltrano.exe" \
    "$work/kit/veltrano-agentservice.exe" "$work/kit/epsdk" ||
    fail "the signed veltrano.exe did not run with the signed service and SDK"
echo "signing-check.sh: ${#files[@]} files signed and verified, a changed byte detected, the signed" \
    "programs ran under Wine"
