#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks it with lintian
# (pedantic, information tags included: nothing but its one override),
# installs it with dpkg into a fresh root of its own (its own dpkg database:
# the machine's packages, its dpkg lock and the other tests are untouched),
# runs the installed tide, checks what the package holds (the systemd units
# with systemd-analyze), and removes it again.
# usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
source=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d /tmp/tide-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/cpack/*.deb)
[ "$(basename "$deb")" = "tide_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package name $(basename "$deb")"
depends=$(dpkg-deb --field "$deb" Depends)
case "$depends" in
  *libqt6widgets6*) ;;
  *) fail "Depends lacks Qt Widgets: $depends" ;;
esac

# lintian, pedantic and with its information tags: nothing but the one
# override the package carries (the configuration's mode, see
# packaging/lintian-overrides); its hardening and unneeded-section tags check
# the build flags and the stripping.
lintian --pedantic -I --show-overrides --tag-display-limit 0 "$deb" \
  >"$work/lintian.log" 2>"$work/lintian.err" || true
tags=$(grep -v '^[NO]: ' "$work/lintian.log" || true)
[ -z "$tags" ] || fail "lintian --pedantic -I says:"$'\n'"$tags"
[ "$(grep '^O: ' "$work/lintian.log")" = \
  "O: tide: non-standard-file-perm 0600 != 0644 [etc/tide/TIDE_PULL.INI]" ] ||
  fail "lintian overrides: $(cat "$work/lintian.log" "$work/lintian.err")"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/tide/TIDE_PULL.INI ] ||
  fail "conffiles"

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The libraries are the machine's, not the fresh root's: their packages are
# not in this database, hence --force-depends.
dpkg_root=(dpkg --root="$root" --log="$work/dpkg.log" --force-depends)
"${dpkg_root[@]}" -i "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "dpkg -i"; }

for program in tide TIDE_PULL TIDE_PUSH; do
  [ -L "$root/usr/bin/$program" ] || fail "/usr/bin/$program is not a link"
  [ "$(readlink "$root/usr/bin/$program")" = "../lib/tide/$program" ] ||
    fail "/usr/bin/$program points to $(readlink "$root/usr/bin/$program")"
  [ -x "$root/usr/lib/tide/$program" ] || fail "/usr/lib/tide/$program missing"
  if ldd "$root/usr/lib/tide/$program" | grep -q "not found"; then
    fail "$program lacks a library: $(ldd "$root/usr/lib/tide/$program" | grep 'not found')"
  fi
done
[ "$(readlink "$root/usr/lib/tide/TIDE_PULL.INI")" = /etc/tide/TIDE_PULL.INI ] ||
  fail "TIDE_PULL.INI link"
for entry in pull:TIDE_PULL push:TIDE_PUSH; do
  desktop="$root/usr/share/applications/tide-${entry%%:*}.desktop"
  grep -qx "Exec=${entry#*:}" "$desktop" || fail "$desktop does not start ${entry#*:}"
done
man_page="$root/usr/share/man/man1/tide.1.gz"
[ -f "$man_page" ] || fail "no man page"
zcat "$man_page" | grep -q "^\.TH TIDE 1 .*\"tide $version\"" || fail "man page version"
if command -v groff >/dev/null; then
  warnings=$(zcat "$man_page" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "man page warnings: $warnings"
fi

# The configuration: every key commented out, readable by root only; the
# programs reach it through their link.
ini="$root/etc/tide/TIDE_PULL.INI"
[ "$(stat -c '%a %U' "$ini")" = "600 root" ] || fail "$ini is $(stat -c '%a %U' "$ini")"
cmp -s "$ini" "$root/usr/share/doc/tide/examples/TIDE_PULL.INI" || fail "example differs"
grep -q '^;install_directory_0=' "$ini" || fail "$ini lacks the commented slot"
for page in tide TIDE_PULL TIDE_PUSH; do
  [ -f "$root/usr/share/man/man1/$page.1.gz" ] || fail "no man page of $page"
done
doc="$root/usr/share/doc/tide"
for file in copyright changelog.gz; do
  [ -f "$doc/$file" ] || fail "no /usr/share/doc/tide/$file"
done
for file in command-line.md configuration.md fleet.md run-report.schema.json; do
  cmp -s "$doc/$file" "$source/docs/$file" || fail "/usr/share/doc/tide/$file is not docs/$file"
done
# Every file of the package that the man pages and the documents point to.
referenced=$( (zcat "$root"/usr/share/man/man1/*.1.gz | sed 's/\\-/-/g'; cat "$doc"/*.md) |
  grep -o '/usr/share/doc/tide/[A-Za-z0-9_./-]*[A-Za-z0-9_]' | sort -u)
[ -n "$referenced" ] || fail "no document points to /usr/share/doc/tide"
for path in $referenced; do
  [ -e "$root$path" ] || fail "$path is referenced but not in the package"
done

# The units: valid, the timer spreads the clients, nothing enabled.
units="$root/lib/systemd/system"
grep -q '^RandomizedDelaySec=' "$units/tide-update.timer" || fail "timer without a random delay"
grep -qx 'ExecStart=/usr/bin/tide update --ini /etc/tide/TIDE_PULL.INI' \
  "$units/tide-update.service" || fail "service ExecStart"
# verify looks for the programs and the man page on this machine: the
# service is checked as a copy that starts the tide of the fresh root.
mkdir "$work/units"
cp "$units/tide-update.timer" "$work/units/"
sed "s|/usr/bin/tide|$root/usr/bin/tide|" "$units/tide-update.service" \
  >"$work/units/tide-update.service"
if ! MANPATH="$root/usr/share/man" systemd-analyze verify "$work/units/tide-update.timer" \
    "$work/units/tide-update.service" >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
  cat "$work/verify.log" >&2
  fail "systemd-analyze verify"
fi
enabled=$(find "$root/etc" -path '*systemd*' -name 'tide-update*')
[ -z "$enabled" ] || fail "enabled on install: $enabled"

# The installed tide, called through its link as a user would.
tide="$root/usr/bin/tide"
[ "$("$tide" --version)" = "tide $version" ] || fail "tide --version: $("$tide" --version)"
mkdir -p "$work/tree/sub"
printf 'a\n' >"$work/tree/sub/a.txt"
want=$(printf '%s\t%s\r\n' "$work/tree/sub/a.txt" \
  "$(md5sum "$work/tree/sub/a.txt" | cut -c1-32 | tr a-f A-F)" | od -c)
got=$("$tide" audit "$work/tree/" | od -c)
[ "$got" = "$want" ] || fail "tide audit printed $got"

# The shipped configuration updates nothing, and says so.
"$root/usr/lib/tide/tide" update --ini "$ini" >"$work/update.out" 2>"$work/update.err" ||
  fail "tide update with the shipped configuration: $(cat "$work/update.err")"
grep -q "no program to update" "$work/update.err" || fail "update said: $(cat "$work/update.err")"

"${dpkg_root[@]}" -P tide >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "dpkg -r"; }
left=$(cd "$root" && find . -path ./var -prune -o -not -type d -print)
[ -z "$left" ] || fail "left after removal: $left"
echo "package $(basename "$deb"): installed, ran, removed"
