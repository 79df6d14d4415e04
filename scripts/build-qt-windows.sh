#!/usr/bin/env bash
# Builds a static QtCore, QtNetwork and QtTest for 64-bit Windows with mingw-w64, from Debian's source of
# the installed qtbase5-dev, once, into a cache folder outside the clone, and prints that folder (the Qt
# prefix) as the last line of its output. Later runs with the same Qt version and flags print it at once.
#
#   VELTRANO_QT_MINGW=<prefix>   use an existing Qt for mingw-w64 instead (it must hold lib/cmake/Qt5)
#   VELTRANO_CACHE_DIR=<folder>  the cache (default: ${XDG_CACHE_HOME:-~/.cache}/veltrano)
#
# Exits non-zero, with one line saying why, when it cannot work.
set -euo pipefail

fail() {
    echo "build-qt-windows.sh: $*" >&2
    exit 1
}

if [ -n "${VELTRANO_QT_MINGW:-}" ]; then
    [ -f "$VELTRANO_QT_MINGW/lib/cmake/Qt5/Qt5Config.cmake" ] ||
        fail "VELTRANO_QT_MINGW=$VELTRANO_QT_MINGW holds no lib/cmake/Qt5/Qt5Config.cmake"
    echo "$VELTRANO_QT_MINGW"
    exit 0
fi

command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 ||
    fail "no mingw-w64 compiler (x86_64-w64-mingw32-g++-posix, Debian package g++-mingw-w64-x86-64-posix)"
command -v dpkg-source >/dev/null 2>&1 || fail "no dpkg-source to unpack Qt's source (Debian package dpkg-dev)"
qt_version=$(dpkg-query -W -f='${source:Version}' qtbase5-dev 2>/dev/null) ||
    fail "qtbase5-dev is not installed, so there is no Qt version to match"

flags=(-xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
    -static -release -opensource -confirm-license -nomake examples -nomake tests
    -no-gui -no-widgets -no-opengl -no-dbus -no-icu -qt-zlib -qt-pcre -no-openssl
    -no-feature-sql -no-feature-concurrent -no-feature-xml)

cache=${VELTRANO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/veltrano}
key=$(printf '%s\n' "$qt_version" "${flags[@]}" | sha256sum | cut -c1-12)
prefix="$cache/qt-${qt_version%%+*}-mingw64-$key"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi

# The licence texts of what the packages link in, from the source that is built, into
# <prefix>/licences: Qt's (LGPL-3, GPL-2, GPL-3 and its exception), and the notices and attributions of
# the third-party parts that a static QtCore holds (zlib, PCRE2, double-conversion, TinyCBOR). $1 is the
# unpacked source, or empty: then only the licence files are taken from the source package.
keep_licences() {
    local source=$1 scratch=
    local parts=(zlib pcre2 double-conversion tinycbor)
    if [ -z "$source" ]; then
        scratch=$(mktemp -d)
        (cd "$scratch" && apt-get source --download-only "qtbase-opensource-src=$qt_version" >/dev/null 2>&1) ||
            { rm -rf "$scratch"; fail "cannot fetch the source of Qt $qt_version for its licence texts"; }
        local patterns=('*/LICENSE.LGPL3' '*/LICENSE.GPL2' '*/LICENSE.GPL3' '*/LICENSE.GPL3-EXCEPT')
        for part in "${parts[@]}"; do
            patterns+=("*/src/3rdparty/$part/qt_attribution.json" "*/src/3rdparty/$part/LICEN[CS]E*")
        done
        tar -xJf "$scratch"/*.orig.tar.xz -C "$scratch" --wildcards "${patterns[@]}"
        source=$(echo "$scratch"/qtbase-*/)
    fi
    rm -rf "$prefix/licences"
    mkdir -p "$prefix/licences/Qt"
    cp "$source"/LICENSE.LGPL3 "$source"/LICENSE.GPL2 "$source"/LICENSE.GPL3 "$source"/LICENSE.GPL3-EXCEPT \
        "$prefix/licences/Qt/"
    for part in "${parts[@]}"; do
        mkdir -p "$prefix/licences/$part"
        cp "$source/src/3rdparty/$part"/qt_attribution.json "$source/src/3rdparty/$part"/LICEN[CS]E* \
            "$prefix/licences/$part/"
    done
    echo "$qt_version" >"$prefix/licences/.complete"
    [ -z "$scratch" ] || rm -rf "$scratch"
}

# The attributions of Qt's third-party parts, from the source that is built, into
# <prefix>/licences/attributions/<folder in the source>: every qt_attribution.json of src/corelib,
# src/network and src/3rdparty, with the licence files that its entries name (LicenseFile). licences.cmake
# takes from them the parts that the programs link in. Debian's +dfsg tarball removes none of these
# folders (only sqlite, iaccessible2, wintab and gradle's jar of src/3rdparty). $1 is the unpacked source,
# or empty: then only these files are taken from the source package, unpatched. Marked by
# licences/attributions/.complete, so that a prefix kept before gets them on the next run.
keep_attributions() {
    local source=$1 scratch='' top json file
    local into="$prefix/licences/attributions"
    if [ -z "$source" ]; then
        scratch=$(mktemp -d)
        (cd "$scratch" && apt-get source --download-only "qtbase-opensource-src=$qt_version" >/dev/null 2>&1) ||
            { rm -rf "$scratch"; fail "cannot fetch the source of Qt $qt_version for its attributions"; }
        local tarball listing wanted=()
        tarball=$(echo "$scratch"/*.orig.tar.xz)
        listing=$(tar -tJf "$tarball")
        mapfile -t wanted < <(grep -E '^[^/]+/src/(corelib|network|3rdparty)/(.*/)?qt_attribution\.json$' <<<"$listing")
        [ ${#wanted[@]} -gt 0 ] || { rm -rf "$scratch"; fail "the source of Qt $qt_version holds no qt_attribution.json"; }
        tar -xJf "$tarball" -C "$scratch" "${wanted[@]}"
        local licences=()
        for json in "${wanted[@]}"; do
            for file in $(licence_files "$scratch/$json"); do
                ! grep -qxF "${json%/*}/$file" <<<"$listing" || licences+=("${json%/*}/$file")
            done
        done
        [ ${#licences[@]} -eq 0 ] || tar -xJf "$tarball" -C "$scratch" "${licences[@]}"
        top=${wanted[0]%%/*}
        source="$scratch/$top"
    fi
    rm -rf "$into"
    while IFS= read -r json; do
        local folder=${json#"$source"/}
        folder=${folder%/qt_attribution.json}
        mkdir -p "$into/$folder"
        cp "$json" "$into/$folder/"
        for file in $(licence_files "$json"); do
            [ ! -f "$source/$folder/$file" ] || cp "$source/$folder/$file" "$into/$folder/"
        done
    done < <(find "$source/src" -name qt_attribution.json \( -path "$source/src/corelib/*" -o \
        -path "$source/src/network/*" -o -path "$source/src/3rdparty/*" \) | sort)
    echo "$qt_version" >"$into/.complete"
    [ -z "$scratch" ] || rm -rf "$scratch"
}

# The licence files that the entries of a qt_attribution.json name.
licence_files() {
    grep -o '"LicenseFile"[[:space:]]*:[[:space:]]*"[^"]*"' "$1" | sed 's/.*"\([^"]*\)"$/\1/' | sort -u
}

# Source entries for the Debian archive this machine already uses: one deb-src entry for each binary
# entry of this release (its suites start with the codename), with the same address and signing key.
have_source_entries() {
    apt-get source --print-uris "qtbase-opensource-src=$qt_version" >/dev/null 2>&1
}
add_source_entries() {
    have_source_entries && return
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || fail "cannot tell this system's Debian release from /etc/os-release"
    entries=$(
        {
            for file in /etc/apt/sources.list.d/*.sources; do
                [ -f "$file" ] && cat "$file" && echo
            done
        } | awk -v codename="$codename" '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && suites != "") {
                    n = split(suites, s, " "); keep = ""
                    for (i = 1; i <= n; i++) if (s[i] == codename || index(s[i], codename "-") == 1) keep = keep " " s[i]
                    if (keep != "") {
                        print "Types: deb-src"; print "URIs: " uris; print "Suites:" keep
                        print "Components: " components
                        if (signed != "") print "Signed-By: " signed
                        print ""
                    }
                }
                types = uris = suites = components = signed = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
            /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
            /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
            /^Components:/ { sub(/^Components:[ \t]*/, ""); components = $0 }
            /^Signed-By:/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0 }
            END { flush() }'
        if [ -f /etc/apt/sources.list ]; then
            awk -v codename="$codename" '$1 == "deb" {
                i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                if ($(i + 1) == codename || index($(i + 1), codename "-") == 1) { $1 = "deb-src"; print }
            }' /etc/apt/sources.list
        fi
    )
    [ -n "$entries" ] || fail "apt has no Debian $codename entries to derive source entries from"
    echo "Adding Debian source entries to /etc/apt/sources.list.d/veltrano-deb-src.sources" >&2
    if printf '%s\n' "$entries" | grep -q '^deb-src '; then
        printf '%s\n' "$entries" | grep '^deb-src ' |
            "${sudo[@]}" tee /etc/apt/sources.list.d/veltrano-deb-src.list >/dev/null
    fi
    printf '%s\n' "$entries" | grep -v '^deb-src ' |
        "${sudo[@]}" tee /etc/apt/sources.list.d/veltrano-deb-src.sources >/dev/null
    "${sudo[@]}" apt-get update -qq >&2 || true
    have_source_entries || fail "no source entry can fetch qtbase-opensource-src=$qt_version"
}

# How the Qt in <prefix> was made, for those who rebuild it (the relink kit carries it): the Debian source
# package and its checksums, the upstream release it is based on, Debian's patches in the order applied,
# the configure line (from the flags above, so the two cannot differ) and the compiler, into
# <prefix>/build-record/qt-build.txt. $1 is the folder holding the .dsc and the unpacked source/, or empty:
# then the .dsc and Debian's tarball are fetched. A Qt cached before the record was kept gets it with
# the compiler installed now, the one the cache was made with unless the toolchain was upgraded since.
keep_build_record() {
    local work=$1 scratch=
    if [ -z "$work" ]; then
        add_source_entries
        scratch=$(mktemp -d)
        (cd "$scratch" && for only in --dsc-only --debian-only; do
            apt-get source --download-only "$only" "qtbase-opensource-src=$qt_version" >/dev/null 2>&1 || exit 1
        done) || { rm -rf "$scratch"; fail "cannot fetch Debian's files of Qt $qt_version"; }
        mkdir "$scratch/source"
        tar -xJf "$scratch"/*.debian.tar.xz -C "$scratch/source" debian/patches/series
        work=$scratch
    fi
    local dsc series upstream encoded compiler package
    dsc=$(echo "$work"/*.dsc)
    series="$work/source/debian/patches/series"
    if [ ! -f "$dsc" ] || [ ! -f "$series" ]; then
        fail "no .dsc or debian/patches/series of Qt $qt_version in $work"
    fi
    upstream=${qt_version#*:}
    upstream=${upstream%%[+-]*}
    encoded=$(printf '%s' "$qt_version" | sed 's/+/%2B/g; s/:/%3A/g')
    compiler=$(x86_64-w64-mingw32-g++-posix --version | head -n 1)
    package=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || echo unknown)
    mkdir -p "$prefix/build-record"
    {
        echo "Qt $upstream for mingw-w64 (x86_64), static, with QtCore, QtNetwork and QtTest."
        echo
        echo "Source: Debian's source package qtbase-opensource-src, version $qt_version:"
        echo "  apt-get source qtbase-opensource-src=$qt_version   (with deb-src entries of Debian's archive)"
        echo "  or the three files at https://snapshot.debian.org/package/qtbase-opensource-src/$encoded/"
        echo "  SHA-256 of its files:"
        awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print "    " $1 "  " $3 }' "$dsc"
        echo "It is the upstream release Qt $upstream, qtbase-everywhere-src-$upstream from"
        echo "https://download.qt.io/archive/qt/${upstream%.*}/$upstream/submodules/, less the files Debian"
        echo "leaves out as non-free (debian/copyright, Files-Excluded; none is part of QtCore or QtNetwork),"
        echo "with Debian's patches (debian/patches/series) applied in this order:"
        grep -v '^[[:space:]]*\(#\|$\)' "$series" | tr '\n' ' ' | fold -s -w 98 | sed 's/^/  /; s/ *$//'
        echo
        echo "Built by: dpkg-source -x <the .dsc> source (which applies the patches), then in a folder beside it"
        echo "  ../source/configure -prefix <prefix> $(printf '%s ' "${flags[@]}" | sed 's/ $//')"
        echo "  make && make install"
        echo "Compiler: $compiler (Debian package g++-mingw-w64-x86-64-posix $package)"
    } >"$prefix/build-record/qt-build.txt"
    echo "$qt_version" >"$prefix/build-record/.complete"
    [ -z "$scratch" ] || rm -rf "$scratch"
}

# A prefix cached with everything kept is used as it is.
if [ -f "$prefix/.complete" ] && [ -f "$prefix/licences/.complete" ] &&
    [ -f "$prefix/licences/attributions/.complete" ] && [ -f "$prefix/build-record/.complete" ]; then
    echo "$prefix"
    exit 0
fi

add_source_entries

if [ -f "$prefix/.complete" ]; then
    # A Qt cached before the licences, the attributions or the record of its build were kept gets them now
    # (from the source package, so after the source entries above); the build stays.
    [ -f "$prefix/licences/.complete" ] || keep_licences ""
    [ -f "$prefix/licences/attributions/.complete" ] || keep_attributions ""
    [ -f "$prefix/build-record/.complete" ] || keep_build_record ""
    echo "$prefix"
    exit 0
fi

work="$cache/qt-build-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work"
jobs=$(nproc 2>/dev/null || echo 2)
{
    echo "Building Qt $qt_version for mingw-w64 into $prefix (about 4 minutes to configure, then the build)"
    cd "$work"
    apt-get source --download-only "qtbase-opensource-src=$qt_version" >/dev/null
    dpkg-source --no-check -x ./*.dsc source >/dev/null
    mkdir build && cd build
    ../source/configure -prefix "$prefix" "${flags[@]}" >configure.log 2>&1 ||
        { tail -n 30 configure.log; fail "Qt's configure failed (log: $work/build/configure.log)"; }
    make -j"$jobs" >make.log 2>&1 || { tail -n 30 make.log; fail "Qt's build failed (log: $work/build/make.log)"; }
    make install >install.log 2>&1 || { tail -n 30 install.log; fail "Qt's install failed"; }
    keep_licences "$work/source"
    keep_build_record "$work"
    keep_attributions "$work/source"
} >&2
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
