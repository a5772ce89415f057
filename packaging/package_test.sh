#!/usr/bin/env bash
# Builds the Debian package from the build tree, installs it with dpkg into a
# fresh root of its own (its own dpkg database: the machine's packages, its
# dpkg lock and the other tests are untouched), runs the installed tide,
# checks what the package holds, and removes it again.
# usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2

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

# The installed tide, called through its link as a user would.
tide="$root/usr/bin/tide"
[ "$("$tide" --version)" = "tide $version" ] || fail "tide --version: $("$tide" --version)"
mkdir -p "$work/tree/sub"
printf 'a\n' >"$work/tree/sub/a.txt"
want=$(printf '%s\t%s\r\n' "$work/tree/sub/a.txt" \
  "$(md5sum "$work/tree/sub/a.txt" | cut -c1-32 | tr a-f A-F)" | od -c)
got=$("$tide" audit "$work/tree/" | od -c)
[ "$got" = "$want" ] || fail "tide audit printed $got"

"${dpkg_root[@]}" -r tide >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "dpkg -r"; }
left=$(cd "$root" && find . -path ./var -prune -o -not -type d -print)
[ -z "$left" ] || fail "left after removal: $left"
echo "package $(basename "$deb"): installed, ran, removed"
