#!/usr/bin/env bash
# Checks that the Windows zips name every third-party part of Qt that a program links in: from the
# program's link map (ld -Map) it takes the members of the Qt prefix's static libraries that were linked,
# maps each to its parts by the rules file (packaging/windows/qt-objects.txt), and fails when a member has
# no rule, or when a zip's THIRD-PARTY.txt lacks the entry "    <part>: ... (licences\<part>\<file>)" of
# a linked part or the zip lacks that licence file.
#   Usage: scripts/notices-check.sh <link map> <Qt prefix> <rules file> <zip>...
set -euo pipefail

fail() {
    echo "notices-check.sh: $*" >&2
    exit 1
}

[ $# -ge 4 ] || fail "usage: notices-check.sh <link map> <Qt prefix> <rules file> <zip>..."
map=$1 prefix=${2%/} rules_file=$3
shift 3
[ -f "$map" ] || fail "no link map $map"
[ -f "$rules_file" ] || fail "no rules file $rules_file"

# The archive members that the link pulled in, as "<archive file name> <member>", from the map's first
# section ("Archive member included to satisfy reference by file"), those of the Qt prefix only.
members=$(awk -v prefix="$prefix/" '
    /^(Discarded input sections|Memory Configuration)/ { exit }
    index($0, prefix) == 1 && match($1, /\.a\([^()]*\)$/) {
        archive = substr($1, 1, RSTART + 1); member = substr($1, RSTART + 3, RLENGTH - 4)
        sub(/.*\//, "", archive); print archive, member
    }' "$map" | sort -u)
[ -n "$members" ] || fail "$map shows nothing linked from the Qt prefix $prefix"

mapfile -t rules < <(grep -v -e '^#' -e '^[[:space:]]*$' "$rules_file")
for rule in "${rules[@]}"; do
    read -r -a fields <<<"$rule"
    [ ${#fields[@]} -ge 3 ] || fail "$rules_file: \"$rule\" is no \"<archive> <member> <part>...\" rule"
done
declare -A linked_by=()
parts=()
while read -r archive member; do
    found=
    for rule in "${rules[@]}"; do
        read -r -a fields <<<"$rule"
        # shellcheck disable=SC2053 # the rule's member is a pattern
        if [ "${fields[0]}" = "$archive" ] && [[ $member == ${fields[1]} ]]; then
            found=1
            for part in "${fields[@]:2}"; do
                if [ "$part" != - ] && [ -z "${linked_by[$part]:-}" ]; then
                    linked_by[$part]="$archive($member)"
                    parts+=("$part")
                fi
            done
            break
        fi
    done
    [ -n "$found" ] || fail "$archive($member) is linked in and no rule of $rules_file says which third-party parts it holds"
done <<<"$members"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for zip in "$@"; do
    zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")
    listing=$(cmake -E tar tf "$zip")
    rm -rf "$scratch/notice" && mkdir "$scratch/notice"
    (cd "$scratch/notice" && cmake -E tar xf "$zip" THIRD-PARTY.txt) ||
        fail "$zip holds no THIRD-PARTY.txt"
    notice=$(tr -d '\r' <"$scratch/notice/THIRD-PARTY.txt")
    for part in "${parts[@]}"; do
        entry=$(grep -m1 "^    $part: " <<<"$notice") ||
            fail "$zip: THIRD-PARTY.txt does not name $part, which ${linked_by[$part]} links in"
        [[ $entry =~ \(licences\\$part\\([^\\\)]+)\)$ ]] ||
            fail "$zip: THIRD-PARTY.txt names no licence file in licences\\$part for $part"
        grep -qxF "licences/$part/${BASH_REMATCH[1]}" <<<"$listing" ||
            fail "$zip holds no licences/$part/${BASH_REMATCH[1]}, the licence of $part (${linked_by[$part]})"
    done
done
echo "notices-check.sh: every third-party part of Qt linked in is named, with its licence, in each zip"
