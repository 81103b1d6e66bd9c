#!/usr/bin/env bash
# The Windows build's toolchain and libraries. Installs what is missing of
# Debian's MinGW-w64 and Wine, fetches the libraries' sources from Debian's own
# source packages (through a private apt configuration: the machine's sources
# are left as they are) and cross-builds them static for x86_64-w64-mingw32
# into a cache folder outside the clone. The folder is named after a hash of
# this script, the toolchain file and the package versions, and is reused when
# it is there.
#
# Progress goes to stderr; stdout gets one line, the folder, to be passed to
# CMake as -DVINTREL_WINDEPS=<folder>.
#
#   VINTREL_WINDEPS_CACHE  where the cache folders live (default /var/cache/vintrel/windeps)
#   VINTREL_WINDEPS_JOBS   parallel compile jobs (default: the number of processors)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SELF="$ROOT/scripts/setup-windows-deps.sh"
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
TRIPLE=x86_64-w64-mingw32
JOBS=${VINTREL_WINDEPS_JOBS:-$(nproc)}
CACHE=${VINTREL_WINDEPS_CACHE:-/var/cache/vintrel/windeps}
log() { echo "windeps: $*" >&2; }

# Debian packages the Windows build and its test runs need.
PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine wine64
  cmake ninja-build make ccache dpkg-dev xz-utils
  googletest nlohmann-json3-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing missing packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q >&2
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

# Installed packages whose files go into the libraries; their versions are part of the key.
KEY_PACKAGES=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
              libz-mingw-w64-dev googletest nlohmann-json3-dev)
# Source packages built here.
SOURCES=(bzip2 xz-utils pcre2 libxml2 libarchive libzip wxwidgets3.2 openssl)

# The private apt configuration: deb-src entries of this machine's Debian
# release, lists and downloads under the cache folder.
APTDIR=$CACHE/apt
mkdir -p "$APTDIR"/lists/partial "$APTDIR"/cache/archives/partial "$APTDIR"/sources.list.d
# shellcheck disable=SC1091
CODENAME=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$APTDIR/sources.list.new" <<EOF
deb-src [signed-by=$KEYRING] http://deb.debian.org/debian $CODENAME main
deb-src [signed-by=$KEYRING] http://deb.debian.org/debian $CODENAME-updates main
deb-src [signed-by=$KEYRING] http://deb.debian.org/debian-security $CODENAME-security main
EOF
if cmp -s "$APTDIR/sources.list.new" "$APTDIR/sources.list"; then
  rm "$APTDIR/sources.list.new"
else
  mv "$APTDIR/sources.list.new" "$APTDIR/sources.list"
  rm -f "$APTDIR"/lists/*Sources*
fi
APT_OPTS=(
  -o "Dir::Etc::SourceList=$APTDIR/sources.list" -o "Dir::Etc::SourceParts=$APTDIR/sources.list.d"
  -o "Dir::Etc::Preferences=$APTDIR/preferences" -o "Dir::Etc::PreferencesParts=$APTDIR/sources.list.d"
  -o "Dir::State::Lists=$APTDIR/lists" -o "Dir::Cache=$APTDIR/cache"
)
# The lists are fetched when missing and refreshed weekly (new Debian fixes
# then give a new key, and the libraries are built again). Without a network
# the lists at hand do.
if [ -z "$(find "$APTDIR" -maxdepth 1 -name updated -mtime -7 -print -quit)" ]; then
  log "fetching Debian's source lists"
  if apt-get "${APT_OPTS[@]}" update -q >&2; then
    touch "$APTDIR/updated"
  elif [ -f "$APTDIR/updated" ]; then
    log "could not refresh Debian's source lists; using the ones at hand"
  else
    exit 1
  fi
fi

# Every version the lists offer of a source package, newest first.
source_versions() {
  local versions=() v i j t
  mapfile -t versions < <(apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  for ((i = 0; i < ${#versions[@]}; i++)); do
    for ((j = i + 1; j < ${#versions[@]}; j++)); do
      if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
        t=${versions[i]}; versions[i]=${versions[j]}; versions[j]=$t
      fi
    done
  done
  for v in "${versions[@]}"; do echo "$v"; done
}

declare -A VERSIONS
KEYTEXT=$(cat "$SELF" "$TOOLCHAIN")
for p in "${KEY_PACKAGES[@]}"; do
  KEYTEXT+=$'\n'"$p $(dpkg-query -W -f='${Version}' "$p")"
done
for p in "${SOURCES[@]}"; do
  VERSIONS[$p]=$(source_versions "$p")
  if [ -z "${VERSIONS[$p]}" ]; then
    log "Debian's source lists do not offer $p"
    exit 1
  fi
  KEYTEXT+=$'\n'"$p ${VERSIONS[$p]//$'\n'/ }"
done
KEY=$(printf '%s' "$KEYTEXT" | sha256sum | cut -c1-16)
PREFIX=$CACHE/$KEY

if [ -f "$PREFIX/.complete" ]; then
  touch "$PREFIX/.complete"
  log "reusing $PREFIX"
  echo "$PREFIX"
  exit 0
fi

exec 9>"$CACHE/.lock"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  log "reusing $PREFIX"
  echo "$PREFIX"
  exit 0
fi
START=$(date +%s)
WORK=$CACHE/work-$KEY
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/src" "$WORK/logs" "$PREFIX/include" "$PREFIX/lib"

# Sources: the newest version Debian's mirrors still hold (a fix announced in
# the lists can reach the mirror after them), with Debian's patches applied.
cd "$WORK/src"
declare -A BUILT
for p in "${SOURCES[@]}"; do
  fetched=""
  while read -r v; do
    if apt-get "${APT_OPTS[@]}" source --download-only "$p=$v" >"$WORK/logs/fetch-$p.log" 2>&1; then
      fetched=$v
      break
    fi
  done <<<"${VERSIONS[$p]}"
  if [ -z "$fetched" ]; then
    log "could not fetch the source of $p:"
    tail -5 "$WORK/logs/fetch-$p.log" >&2
    exit 1
  fi
  BUILT[$p]=$fetched
done
unpacks=()
for dsc in *.dsc; do
  dpkg-source -x "$dsc" >"$WORK/logs/unpack-${dsc%%_*}.log" 2>&1 &
  unpacks+=($!)
done
for pid in "${unpacks[@]}"; do
  wait "$pid" || { log "unpacking a source package failed (logs in $WORK/logs)"; exit 1; }
done
srcdir() { find "$WORK/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" -print -quit; }
log "sources of ${SOURCES[*]} fetched ($(($(date +%s) - START)) s)"

CFLAGS_COMMON="-O2 -g0"
CMAKE_COMMON=(
  -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVINTREL_WINDEPS="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX"
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_C_FLAGS_RELEASE="$CFLAGS_COMMON -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$CFLAGS_COMMON -DNDEBUG"
  -DCMAKE_C_FLAGS="-DLZMA_API_STATIC" -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=
)
# cmake_build <name> <source folder> <cmake options...>: configure, build, install.
cmake_build() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$WORK/build-$name" "${CMAKE_COMMON[@]}" "$@"
  cmake --build "$WORK/build-$name" -j "$JOBS"
  cmake --install "$WORK/build-$name"
}

build_bzip2() {
  local src
  src=$(srcdir bzip2)
  mkdir -p "$WORK/build-bzip2"
  (cd "$src" && for f in blocksort huffman crctable randtable compress decompress bzlib; do
    $TRIPLE-gcc-posix $CFLAGS_COMMON -D_FILE_OFFSET_BITS=64 -c "$f.c" -o "$WORK/build-bzip2/$f.o"
  done)
  $TRIPLE-ar rcs "$PREFIX/lib/libbz2.a" "$WORK"/build-bzip2/*.o
  cp "$src/bzlib.h" "$PREFIX/include/"
}

# liblzma only (7z archives and ZIP entries compressed with LZMA).
build_xz() {
  local src
  src=$(srcdir xz-utils)
  cmake -S "$src" -B "$WORK/build-xz" "${CMAKE_COMMON[@]}"
  cmake --build "$WORK/build-xz" -j "$JOBS" --target liblzma
  cp "$WORK/build-xz/liblzma.a" "$PREFIX/lib/"
  cp -r "$src/src/liblzma/api/lzma.h" "$src/src/liblzma/api/lzma" "$PREFIX/include/"
}

build_pcre2() {
  cmake_build pcre2 "$(srcdir pcre2)" -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF
}

# No iconv (libxml2's own UTF-8, UTF-16 and ISO-8859 tables), no network, no Python.
build_libxml2() {
  cmake_build libxml2 "$(srcdir libxml2)" -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF \
    -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF \
    -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_DEBUG=OFF -DLIBXML2_WITH_MEM_DEBUG=OFF
}

build_gtest() {
  cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

# Header only: Debian's headers and CMake package, as they are.
build_json() {
  cp -r /usr/include/nlohmann "$PREFIX/include/"
  mkdir -p "$PREFIX/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

# Reading RAR, RAR5 and 7z (zlib, bzip2, LZMA); no tools, no crypto library
# (Windows' own CNG), no iconv (Windows' own code pages).
build_libarchive() {
  local src
  src=$(srcdir libarchive)
  # Its one run test (whether zlib was built with ZLIB_WINAPI) crashes CMake
  # when cross-compiling; MinGW's zlib is not, so the answer is given.
  sed -i 's/^\( *\)CHECK_C_SOURCE_RUNS("${SAMPLE_SOURCE}" ${VAR})/\1SET(${VAR} "" CACHE INTERNAL "")/' "$src/CMakeLists.txt"
  cmake -S "$src" -B "$WORK/build-libarchive" "${CMAKE_COMMON[@]}" -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_TEST=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF \
    -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_ZSTD=OFF -DENABLE_LZMA=ON -DENABLE_BZip2=ON -DENABLE_ZLIB=ON \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_WIN32_XMLLITE=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_ICONV=OFF \
    -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_CNG=ON -DENABLE_INSTALL=OFF
  cmake --build "$WORK/build-libarchive" -j "$JOBS" --target archive_static
  cp "$WORK/build-libarchive/libarchive/libarchive_static.a" "$PREFIX/lib/libarchive.a"
  cp "$src/libarchive/archive.h" "$src/libarchive/archive_entry.h" "$PREFIX/include/"
}

# ZIP with deflate, bzip2 and LZMA; encryption through Windows' CNG.
build_libzip() {
  cmake_build libzip "$(srcdir libzip)" -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=ON -DENABLE_LZMA=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

# wxWidgets 3.2, the base library only: strings, translations, configuration
# files. No GUI, no sockets, no XML (the engines read XML with libxml2), no regex.
build_wx() {
  local src
  src=$(srcdir wxwidgets3.2)
  mkdir -p "$WORK/build-wx"
  cd "$WORK/build-wx"
  "$src/configure" --host=$TRIPLE --build="$(gcc -dumpmachine)" --prefix="$PREFIX" \
    CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix CFLAGS="$CFLAGS_COMMON" CXXFLAGS="$CFLAGS_COMMON" \
    --disable-gui --disable-shared --enable-unicode --disable-debug_info --disable-precomp-headers \
    --disable-dependency-tracking --without-expat --with-regex=no --with-zlib=sys --without-liblzma \
    --without-libcurl --disable-sockets --disable-protocols --disable-url --disable-fs_inet \
    --disable-secretstore --disable-webrequest --disable-mediactrl --disable-webview
  make -j "$JOBS"
  make install
}

# OpenSSL's libcrypto and libssl, for the tests only: their TLS test server
# and the certificates, signatures and keys they make at run time. The
# program itself never links them (it has CNG and WinHTTP). Only the two
# libraries and their headers: no programs, tests, manuals, engines or
# loadable modules.
build_openssl() {
  local src
  src=$(srcdir openssl)
  mkdir -p "$WORK/build-openssl"
  cd "$WORK/build-openssl"
  "$src/Configure" mingw64 --prefix="$PREFIX" --libdir=lib \
    CC=$TRIPLE-gcc-posix AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib RC=$TRIPLE-windres \
    no-shared no-tests no-dso no-engine no-module no-legacy no-ui-console $CFLAGS_COMMON
  make -j "$JOBS" build_libs
  make install_dev
}

# run <name>...: runs the build steps one after another, each into its log.
run() {
  local step
  for step in "$@"; do
    # In the background, so that a failing command inside the step stops it.
    (
      "build_$step" >"$WORK/logs/$step.log" 2>&1
      times >"$WORK/logs/$step.time"
    ) &
    if ! wait $!; then
      log "building $step failed; the end of $WORK/logs/$step.log:"
      tail -30 "$WORK/logs/$step.log" >&2
      return 1
    fi
    log "$step built at $(($(date +%s) - START)) s (processor time, user and system: $(tail -1 "$WORK/logs/$step.time"))"
  done
}

# Four chains side by side: wxWidgets (the longest), OpenSSL, the archive
# libraries after their compressors, and the rest.
# all <pid>...: waits for every one; fails when one failed.
all() {
  local pid failed=0
  for pid in "$@"; do wait "$pid" || failed=1; done
  return $failed
}
archives() {
  run bzip2 xz || return 1
  run libarchive &
  local a=$!
  run libzip &
  all $a $!
}
run wx &
wx=$!
run openssl &
openssl=$!
archives &
archive=$!
run json pcre2 libxml2 gtest &
all $wx $openssl $archive $! || exit 1

{
  echo "Built by scripts/setup-windows-deps.sh for $TRIPLE from Debian's sources:"
  for p in "${SOURCES[@]}"; do echo "$p ${BUILT[$p]}"; done
  for p in "${KEY_PACKAGES[@]}"; do echo "$p $(dpkg-query -W -f='${Version}' "$p") (installed)"; done
} >"$PREFIX/versions.txt"
touch "$PREFIX/.complete"
cd /
rm -rf "$WORK"
# Folders of other keys that no run has used for two weeks.
find "$CACHE" -mindepth 2 -maxdepth 2 -name .complete -mtime +14 -printf '%h\n' | xargs -r rm -rf
log "built in $(($(date +%s) - START)) s: $PREFIX"
echo "$PREFIX"
