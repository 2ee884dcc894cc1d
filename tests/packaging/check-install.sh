#!/usr/bin/env bash
# Checks what Norvex installs.
# Usage: check-install.sh install|package BUILD_DIR SOURCE_DIR WITH_WINDOW WITH_MANUAL
#   install  `cmake --install` into a temporary prefix: the expected files are there, the desktop
#            entry and the AppStream metadata pass their validators, and the installed
#            norvex-cli lists the deleted files of the demo disk.
#   package  `cpack -G DEB`: the package's file list, its control fields and its dependencies.
# WITH_WINDOW is 1 when the build has the desktop window (norvex), WITH_MANUAL when it has the
# window's help page.
set -euo pipefail
mode="$1"
build="$2"
source="$3"
with_window="$4"
with_manual="${5:-0}"
app_id=example.talmora.Norvex
work="$(mktemp -d "${TMPDIR:-/tmp}/norvex-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The files every install has, relative to the prefix.
expected_files() {
  echo bin/norvex-cli
  [ "$with_window" = 1 ] && echo bin/norvex
  echo "share/applications/$app_id.desktop"
  echo "share/metainfo/$app_id.metainfo.xml"
  echo "share/icons/hicolor/scalable/apps/$app_id.svg"
  for size in 16 24 32 48 64 128 256; do echo "share/icons/hicolor/${size}x${size}/apps/$app_id.png"; done
  echo share/man/man1/norvex.1
  echo share/man/man1/norvex-cli.1
  [ "$with_manual" = 1 ] && echo share/doc/norvex/norvex-help.html
  return 0
}

check_install() {
  local prefix="$work/prefix"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
  while read -r f; do
    [ -s "$prefix/$f" ] || fail "not installed: $f"
  done < <(expected_files)
  for exe in norvex-cli norvex; do
    [ -e "$prefix/bin/$exe" ] && { [ -x "$prefix/bin/$exe" ] || fail "$exe is not executable"; }
  done
  desktop-file-validate "$prefix/share/applications/$app_id.desktop" || fail "desktop-file-validate"
  appstreamcli validate --no-net --explain "$prefix/share/metainfo/$app_id.metainfo.xml" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log" >&2; fail "appstreamcli validate"; }
  # The entry starts the installed window and names the installed icon.
  grep -qx "Exec=norvex" "$prefix/share/applications/$app_id.desktop" || fail "desktop entry does not start norvex"
  grep -qx "Icon=$app_id" "$prefix/share/applications/$app_id.desktop" || fail "desktop entry names another icon"
  # Man pages are well-formed troff.
  for page in norvex norvex-cli; do
    if command -v man >/dev/null; then
      man -l "$prefix/share/man/man1/$page.1" >/dev/null 2>"$work/man.err" || fail "man $page.1"
      [ -s "$work/man.err" ] && { cat "$work/man.err" >&2; fail "man $page.1 warns"; }
    fi
  done
  # The installed norvex-cli finds every deleted file of the demo disk.
  gzip -dc "$source/tests/fixtures/demo/demo-disk.img.gz" >"$work/demo-disk.img"
  "$prefix/bin/norvex-cli" scan --json "$work/demo-disk.img" >"$work/scan.json" 2>"$work/scan.err" ||
    { cat "$work/scan.err" >&2; fail "installed norvex-cli scan"; }
  python3 - "$work/scan.json" "$source/tests/fixtures/demo/expected.txt" <<'PY' || fail "installed norvex-cli lists other files"
import json, sys
found = json.load(open(sys.argv[1]))
names = sorted(f["name"] for f in found["files"])
want = sorted(l.split("\t")[3] for l in open(sys.argv[2], encoding="utf-8") if l.strip() and not l.startswith("#"))
if names != want:
    print("listed:", names, "\nexpected:", want, file=sys.stderr)
    sys.exit(1)
PY
}

check_package() {
  (cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; return; }
  local debs=("$work"/package/norvex_*.deb)
  [ -f "${debs[0]}" ] || { fail "no norvex_*.deb"; return; }
  [ "${#debs[@]}" = 1 ] || fail "more than one package: ${debs[*]}"
  local deb="${debs[0]}"
  case "$(basename "$deb")" in
    norvex_*_"$(dpkg --print-architecture)".deb) ;;
    *) fail "package name $(basename "$deb")" ;;
  esac
  # Its files: exactly what an install under /usr holds, nothing from the build or the tests.
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed -e 's,^\./,/,' -e 's, ->.*,,' | grep -v '/$' | sort >"$work/files"
  expected_files | sed 's,^,/usr/,' | sort >"$work/want"
  while read -r f; do fail "not in the package: $f"; done < <(comm -23 "$work/want" "$work/files")
  if grep -v -E '^/usr/(bin/norvex(-cli)?|share/(applications|metainfo|icons/hicolor|man/man1|doc/norvex)/)' "$work/files" >"$work/extra"; then
    cat "$work/extra" >&2
    fail "unexpected files in the package"
  fi
  # Its control fields: runtime dependencies found by dpkg-shlibdeps, udisks2 recommended.
  local depends recommends
  depends="$(dpkg-deb --field "$deb" Depends)"
  recommends="$(dpkg-deb --field "$deb" Recommends)"
  echo "Depends: $depends"
  for lib in libc6 libstdc++6 libsystemd0; do
    grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib"
  done
  if [ "$with_window" = 1 ]; then
    for lib in libqt6core6 libqt6widgets6 libqt6svg6; do
      grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib"
    done
  fi
  grep -q "\budisks2\b" <<<"$recommends" || fail "Recommends lacks udisks2"
  [ "$(dpkg-deb --field "$deb" Package)" = norvex ] || fail "package name"
  # The maintainer scripts are CPack's own at most; the binaries run from the unpacked tree.
  dpkg-deb --extract "$deb" "$work/root"
  "$work/root/usr/bin/norvex-cli" --version >/dev/null || fail "packaged norvex-cli does not run"
}

case "$mode" in
  install) check_install ;;
  package) check_package ;;
  *) echo "usage: $0 install|package BUILD_DIR SOURCE_DIR WITH_WINDOW WITH_MANUAL" >&2; exit 2 ;;
esac
if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
