#!/usr/bin/env bash
# Signs Windows programs and libraries (PE files) in place with an Authenticode signature (SHA-256), using
# osslsigncode and a certificate with its private key in a PKCS#12 file, then verifies each signature.
#
#   scripts/sign-windows.sh CERT.p12 FILE...
#
# Environment:
#   VELTRANO_SIGN_PASSWORD       the password of CERT.p12 (required; may be empty for a file without one).
#                                It is handed to osslsigncode in a file only this user can read, never on
#                                a command line.
#   VELTRANO_SIGN_TIMESTAMP_URL  optional: an RFC 3161 timestamp server (osslsigncode -ts), for example
#                                http://timestamp.digicert.com. With it, a signature stays valid after the
#                                certificate expires, since it proves it was made while the certificate was
#                                valid. Without it the signature has no timestamp and is valid only as long
#                                as the certificate is: once the certificate expires (or is revoked),
#                                Windows treats the files as unsigned.
#   VELTRANO_OSSLSIGNCODE        optional: the osslsigncode to use (default: the one on PATH).
#
# Each FILE is signed into a temporary file beside it, which replaces it only once signing has succeeded,
# so a failure never leaves a half-written file. A file that is already signed gets a fresh signature in
# place of the old one.
#
# Verification (osslsigncode verify) checks each file's signature against its own contents (the digest) and
# the signer's certificate chain. The trust anchors are the certificates in CERT.p12 itself (the signer's
# certificate and whatever chain it carries), added to the machine's CA bundle: the check proves that the
# file is intact and signed by this certificate, whether or not this machine knows its root (a self-signed
# certificate, a company CA). The chain must reach a root: a .p12 that holds only a certificate issued by a
# CA this machine does not know fails here (export the .p12 with its chain; the intermediate certificates
# go into the signature too, where Windows needs them). Whether Windows trusts that root is for Windows to
# say: check there with `signtool verify /pa` or PowerShell's Get-AuthenticodeSignature.
#
# Exit code: 0 only when every FILE is signed and its signature verifies; 1 otherwise (one line says why);
# 2 for a wrong usage.
set -euo pipefail

fail() {
    echo "sign-windows.sh: $*" >&2
    exit 1
}
if [ $# -lt 2 ]; then
    echo "usage: sign-windows.sh CERT.p12 FILE... (password in VELTRANO_SIGN_PASSWORD)" >&2
    exit 2
fi
cert=$1
shift
{ [ -f "$cert" ] && [ -r "$cert" ]; } || fail "cannot read the certificate $cert"
[ -n "${VELTRANO_SIGN_PASSWORD+set}" ] || fail "VELTRANO_SIGN_PASSWORD is not set (the password of $cert)"
osslsigncode=${VELTRANO_OSSLSIGNCODE:-osslsigncode}
command -v "$osslsigncode" >/dev/null || fail "no $osslsigncode found (Debian package osslsigncode)"
command -v openssl >/dev/null || fail "no openssl found (Debian package openssl)"
for file in "$@"; do
    { [ -f "$file" ] && [ -w "$file" ]; } || fail "cannot write $file"
    # A PE file starts with the DOS header's "MZ".
    [ "$(head -c 2 "$file")" = MZ ] || fail "$file is not a Windows program or library (no PE header)"
done

work=$(mktemp -d)
signing=
cleanup() {
    rm -rf "$work"
    if [ -n "$signing" ]; then
        rm -rf "$signing"
    fi
}
trap cleanup EXIT
umask 077
# osslsigncode reads the password from a file; it cannot read an empty one, which -pass gives instead.
if [ -n "$VELTRANO_SIGN_PASSWORD" ]; then
    printf '%s' "$VELTRANO_SIGN_PASSWORD" >"$work/password"
    password=(-readpass "$work/password")
else
    password=(-pass "")
fi

# The certificates of the .p12, as trust anchors for the verification. OpenSSL 3 reads older .p12 files
# (RC2, 3DES) only with its legacy provider.
extract() {
    openssl pkcs12 "$@" -in "$cert" -nokeys -passin env:VELTRANO_SIGN_PASSWORD -out "$work/chain.pem" \
        2>"$work/openssl.err"
}
if ! extract && ! extract -legacy; then
    fail "cannot read $cert (wrong password, or not a PKCS#12 file): $(head -n 1 "$work/openssl.err")"
fi
grep -q 'BEGIN CERTIFICATE' "$work/chain.pem" || fail "$cert holds no certificate"
system_cas=/etc/ssl/certs/ca-certificates.crt
cp "$work/chain.pem" "$work/anchors.pem"
if [ -r "$system_cas" ]; then
    cat "$system_cas" >>"$work/anchors.pem"
fi

timestamp=()
verify_timestamp=()
if [ -n "${VELTRANO_SIGN_TIMESTAMP_URL:-}" ]; then
    timestamp=(-ts "$VELTRANO_SIGN_TIMESTAMP_URL")
    # The timestamp's own signature chains to a public timestamping root, found in the machine's bundle.
    if [ -r "$system_cas" ]; then
        verify_timestamp=(-TSA-CAfile "$system_cas")
    fi
else
    echo "sign-windows.sh: no VELTRANO_SIGN_TIMESTAMP_URL: the signatures carry no timestamp and are valid" \
        "only while the certificate is" >&2
fi

for file in "$@"; do
    # A folder beside the file, so that the signed copy is moved over it within one file system.
    signing=$(mktemp -d "$(dirname "$file")/.signing.XXXXXX")
    signed="$signing/$(basename "$file")"
    if ! "$osslsigncode" sign -pkcs12 "$cert" "${password[@]}" -h sha256 "${timestamp[@]}" \
        -in "$file" -out "$signed" >"$work/sign.log" 2>&1; then
        tail -n 5 "$work/sign.log" >&2
        fail "signing $file failed"
    fi
    if ! "$osslsigncode" verify -CAfile "$work/anchors.pem" "${verify_timestamp[@]}" -in "$signed" \
        >"$work/verify.log" 2>&1; then
        tail -n 5 "$work/verify.log" >&2
        fail "the signature of $file does not verify"
    fi
    chmod --reference="$file" "$signed"
    mv -f "$signed" "$file"
    rmdir "$signing"
    signing=
    echo "sign-windows.sh: signed and verified $file"
done
