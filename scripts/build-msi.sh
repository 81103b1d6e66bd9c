#!/usr/bin/env bash
# Builds the Windows Installer package of a Windows build with wixl (Debian
# package wixl): resources/windows/vintrel.wxs with the two programs of the
# build's bin folder, and a fragment made here of what the program looks for
# beside itself there: the catalogues (lang/*.po), the data files (data/),
# the icons (icons/vintrel-N.png) and corvaneignore.example.
#
# The version, the publisher and the upgrade code are the build's own (the
# headers CMake generated in it), so the package is the one the program's
# update check accepts.
#
#   scripts/build-msi.sh <windows build folder> <out.msi>
#   VINTREL_MSI_VERSION   another version for the package (tests: an earlier one)
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <windows build folder> <out.msi>" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
OUT=$2
BIN=$BUILD/bin
fail() { echo "build-msi: $*" >&2; exit 1; }
command -v wixl >/dev/null || fail "wixl was not found (Debian package wixl)"

# One "#define NAME "value"" of a generated header.
define_of() {
  local value
  value=$(sed -n "s/^#define $2 \"\\(.*\\)\"\$/\\1/p" "$BUILD/generated/$1")
  [ -n "$value" ] || fail "$2 is not defined in $BUILD/generated/$1 (configure the build with this tree first)"
  printf '%s' "$value"
}
version=${VINTREL_MSI_VERSION:-$(define_of foundation/version.h VINTREL_VERSION)}
publisher=$(define_of online/package_identity.h VINTREL_PUBLISHER)
upgrade_code=$(define_of online/package_identity.h VINTREL_MSI_UPGRADE_CODE)
if ! [[ $version =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,5})$ ]] || ((10#${BASH_REMATCH[1]} > 255)) ||
   ((10#${BASH_REMATCH[2]} > 255)) || ((10#${BASH_REMATCH[3]} > 65535)); then
  fail "the version $version is no Windows Installer product version (major.minor.build, at most 255.255.65535)"
fi
for exe in vintrel.exe vintrel-gui.exe; do
  [ -f "$BIN/$exe" ] || fail "$BIN/$exe is missing (build the programs first)"
done
[ -f "$BIN/data/compat.json" ] || fail "$BIN/data holds no compat.json (build the target vintrel_data first)"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The program's icon for Add/Remove Programs and the shortcut: its PNG sizes
# up to 256 pixels in one .ico (each entry a PNG image, as Windows Vista and
# later read them).
python3 - "$WORK/vintrel.ico" "$BIN"/icons/vintrel-*.png <<'EOF'
import struct, sys
out, pngs = sys.argv[1], sys.argv[2:]
images = []
for path in pngs:
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"build-msi: {path} is no PNG file")
    width, height = struct.unpack(">II", data[16:24])
    if width <= 256 and height <= 256:
        images.append((width, height, data))
if not images:
    sys.exit("build-msi: no icon images")
images.sort()
offset = 6 + 16 * len(images)
head = struct.pack("<HHH", 0, 1, len(images))
entries, body = b"", b""
for width, height, data in images:
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset + len(body))
    body += data
open(out, "wb").write(head + entries + body)
EOF

# The fragment of the data: one component per folder, kept by a registry
# value under HKCU (a per-user install), with its files and the folder's
# removal on uninstall.
xml_text() { sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' <<<"$1"; }
id_of() { printf '%s' "$1" | tr -c 'A-Za-z0-9_.' '_'; }
files=()
{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">'
  echo '  <Fragment>'
  echo '    <DirectoryRef Id="INSTALLDIR">'
  echo '      <Component Id="TopData" Guid="*">'
  echo '        <RegistryValue Root="HKCU" Key="Software\Vintrel\Installer" Name="TopData" Type="integer" Value="1" KeyPath="yes"/>'
  echo "        <File Id=\"corvaneignore.example\" Name=\"corvaneignore.example\" Source=\"bin/corvaneignore.example\"/>"
  echo '      </Component>'
  for dir in lang data icons; do
    case $dir in
      lang) mapfile -t files < <(cd "$BIN" && find -L lang -maxdepth 1 -type f -name '*.po' | LC_ALL=C sort) ;;
      data) mapfile -t files < <(cd "$BIN" && find -L data -maxdepth 1 -type f ! -name '.*' | LC_ALL=C sort) ;;
      icons) mapfile -t files < <(cd "$BIN" && find -L icons -maxdepth 1 -type f -name 'vintrel-*.png' | LC_ALL=C sort) ;;
    esac
    [ ${#files[@]} -gt 0 ] || fail "$BIN/$dir holds nothing to install"
    echo "      <Directory Id=\"Dir_$dir\" Name=\"$dir\">"
    echo "        <Component Id=\"Data_$dir\" Guid=\"*\">"
    echo "          <RegistryValue Root=\"HKCU\" Key=\"Software\Vintrel\Installer\" Name=\"Data_$dir\" Type=\"integer\" Value=\"1\" KeyPath=\"yes\"/>"
    for f in "${files[@]}"; do
      name=${f#*/}
      echo "          <File Id=\"$(id_of "$f")\" Name=\"$(xml_text "$name")\" Source=\"bin/$(xml_text "$f")\"/>"
    done
    echo "          <RemoveFolder Id=\"Remove_$dir\" On=\"uninstall\"/>"
    echo '        </Component>'
    echo '      </Directory>'
  done
  echo '    </DirectoryRef>'
  echo '    <ComponentGroup Id="ProgramData">'
  echo '      <ComponentRef Id="TopData"/>'
  for dir in lang data icons; do echo "      <ComponentRef Id=\"Data_$dir\"/>"; done
  echo '    </ComponentGroup>'
  echo '  </Fragment>'
  echo '</Wix>'
} >"$WORK/data.wxs"

# Subfolders of data/ would be left out above: refuse them rather than ship
# a program that misses them.
if find "$BIN/data" -mindepth 1 -type d | grep -q .; then
  fail "$BIN/data has subfolders; the package lists data/ one level deep"
fi

# wixl takes the files' sources relative to the folder it runs in.
mkdir -p "$(dirname "$OUT")"
OUT=$(cd "$(dirname "$OUT")" && pwd)/$(basename "$OUT")
ln -s "$BIN" "$WORK/bin"
(cd "$WORK" && wixl --arch x64 -o "$OUT.part" \
  -D "Version=$version" -D "Publisher=$publisher" -D "UpgradeCode=$upgrade_code" \
  -D "BinDir=bin" -D "IconFile=vintrel.ico" \
  "$ROOT/resources/windows/vintrel.wxs" data.wxs) || { rm -f "$OUT.part"; fail "wixl failed"; }
mv -f "$OUT.part" "$OUT"
echo "build-msi: $OUT (Vintrel $version)"
