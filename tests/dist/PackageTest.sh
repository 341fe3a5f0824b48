#!/usr/bin/env bash
# Builds the Debian packages with scripts/package.sh, unpacks each into a scratch root and runs
# its executable from there; checks what each package depends on, the files it holds, the
# service's unit (with systemd-analyze where it is installed) and the man pages.
#   PackageTest.sh SOURCE_FOLDER PACKAGE_BUILD_FOLDER [CMAKE_OPTION...]
# (the options go to scripts/package.sh).
# Exits with 77 (skipped) where dpkg-deb or dpkg-shlibdeps is missing.
set -uo pipefail
top="$1"
build="$2"
shift 2
for tool in dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect WHAT TEXT PATTERN: TEXT matches the extended regular expression.
expect() {
  if ! grep -Eq -- "$3" <<<"$2"; then fail "$1: no match for /$3/ in: $2"; fi
}
refuse() {
  if grep -Eq -- "$3" <<<"$2"; then fail "$1: /$3/ found in: $2"; fi
}

if ! BUILD="$build" "$top/scripts/package.sh" "$@" >"$scratch/packages" 2>"$scratch/errors"; then
  cat "$scratch/errors"
  echo "FAIL: scripts/package.sh failed"
  exit 1
fi
mapfile -t debs <"$scratch/packages"
names=""
for deb in "${debs[@]}"; do
  package="$(dpkg-deb -f "$deb" Package)"
  names="$names $package"
  depends="$(dpkg-deb -f "$deb" Depends)"
  files="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  echo "$package $(dpkg-deb -f "$deb" Version) $(dpkg-deb -f "$deb" Architecture):" \
    "$(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
  echo "  Depends: $depends"
  root="$scratch/root-$package"
  dpkg-deb -x "$deb" "$root"

  # What the libraries need, found by dpkg-shlibdeps; nothing that only a build needs.
  expect "$package depends" "$depends" '(^|, )libc6 '
  expect "$package depends" "$depends" '(^|, )libsqlite3-0 '
  expect "$package depends" "$depends" '(^|, )libssl3 '
  refuse "$package depends" "$depends" '-dev\b|cmake|ninja|g\+\+|libgtest|libbenchmark|libasan|libubsan'
  case "$package" in
    mivel-node)
      program=mivel-node
      refuse "$package depends" "$depends" 'qt6'
      for file in ./usr/bin/mivel-node ./usr/share/man/man1/mivel-node.1.gz \
        ./usr/lib/systemd/system/mivel-node.service ./usr/lib/sysusers.d/mivel.conf \
        ./usr/share/doc/mivel-node/copyright ./usr/share/doc/mivel-node/README.md; do
        expect "$package files" "$files" "^${file//./\\.}\$"
      done
      for script in postinst prerm postrm; do
        dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "$package has no $script"
      done
      ;;
    mivel)
      program=mivel
      expect "$package depends" "$depends" '(^|, )libqt6widgets6 '
      expect "$package depends" "$depends" 'fonts-ipafont-gothic \| fonts-noto-cjk'
      for file in ./usr/bin/mivel ./usr/share/man/man1/mivel.1.gz \
        ./usr/share/applications/mivel.desktop ./usr/share/icons/hicolor/scalable/apps/mivel.svg \
        ./usr/share/metainfo/mivel.metainfo.xml ./usr/share/doc/mivel/copyright; do
        expect "$package files" "$files" "^${file//./\\.}\$"
      done
      ;;
    *)
      fail "unexpected package $package"
      continue
      ;;
  esac

  # The executables run from where they were unpacked, in no folder of a node.
  version="$(cd "$scratch" && "$root/usr/bin/$program" --version 2>&1)"
  expect "$program --version" "$version" "^$program [0-9]+\.[0-9]+\.[0-9]+\$"
  expect "$program --version" "$version" '^protocol .*, version [0-9]+$'
  help="$(cd "$scratch" && HOME=/nonexistent "$root/usr/bin/$program" --help 2>&1)"
  expect "$program --help" "$help" "Usage: $program "
  expect "$program --help" "$help" '--dir'
  refuse "$program --help" "$help" '<executable_name>'

  # The man page renders without a warning.
  if command -v man >/dev/null; then
    page="$root/usr/share/man/man1/$program.1.gz"
    warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "man $program: $warnings"
    expect "man $program" "$(MANWIDTH=80 man -l "$page" 2>/dev/null)" '^EXIT STATUS'
  fi
done
expect "packages" "$names" ' mivel-node'
# The window is packaged where it is built (Qt 6 installed).
if [ -f "$build/app/mivel" ]; then expect "packages" "$names" ' mivel( |$)'; fi

# The service's unit as installed: it names the installed executable, is clean and scores as
# hardened ("OK": 2.5 or lower out of 10).
unit="$scratch/root-mivel-node/usr/lib/systemd/system/mivel-node.service"
if [ -f "$unit" ]; then
  expect "unit" "$(cat "$unit")" '^ExecStart=/usr/bin/mivel-node$'
  if command -v systemd-analyze >/dev/null; then
    # Verified on this host, with the executable and man page where they were unpacked.
    sed "s|/usr/bin/mivel-node|$scratch/root-mivel-node/usr/bin/mivel-node|g" "$unit" \
      >"$scratch/mivel-node.service"
    verify="$(MANPATH="$scratch/root-mivel-node/usr/share/man" \
      systemd-analyze verify "$scratch/mivel-node.service" 2>&1)" ||
      fail "systemd-analyze verify: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify says: $verify"
    security="$(systemd-analyze security --offline=true --root="$scratch/root-mivel-node" \
      "$unit" 2>&1 | grep 'Overall exposure level')"
    echo "  $security"
    score="$(sed -E 's/.*: ([0-9.]+) .*/\1/' <<<"$security")"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 2.5) }' ||
      fail "systemd-analyze security: $security"
  else
    echo "systemd-analyze is not installed: the unit's checks are left out"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "packages:$names"
