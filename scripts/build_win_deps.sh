#!/bin/sh
# Cross-builds static OpenSSL and libcurl for x86_64-w64-mingw32 from Debian's
# own source packages, at the versions the Linux build links, into a cache
# outside any build folder. Rebuilds only when those versions change.
#
# The last line of stdout is the install prefix (include/, lib/), so that
#   prefix=$(scripts/build_win_deps.sh | tail -1)
# works; everything else goes to stderr. Needs dpkg-dev (apt-get source) and
# mingw-w64. Consumers must define CURL_STATICLIB and link
#   -lcurl -lssl -lcrypto -lws2_32 -lcrypt32 -lbcrypt
# (plus advapi32 and user32, which gcc links by default). libcurl's SSPI
# loads secur32.dll at run time: it needs no import library.
# Cache folder: $BRIVOLA_WIN_DEPS_CACHE, by default ~/.cache/brivola-dorarodu/win-deps.
set -eu

host=x86_64-w64-mingw32
stamp=.built

# All chatter goes to stderr; fd 3 keeps the real stdout for the prefix.
exec 3>&1 1>&2

die() { echo "build_win_deps: $*" >&2; exit 1; }

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Source package and version of an installed -dev package: the Windows build
# should use the same code as the Linux one.
installed_src() {
  dpkg-query -W -f='${source:Package} ${source:Version}' "$1" 2>/dev/null ||
    die "$1 is not installed (run scripts/install_deps.sh)"
}
ssl=$(installed_src libssl-dev)
curl=$(installed_src libcurl4-openssl-dev)
ssl_src=${ssl% *} ssl_want=${ssl#* } curl_src=${curl% *} curl_want=${curl#* }

cache=${BRIVOLA_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brivola-dorarodu/win-deps}
# Each stamp names the installed versions it serves, which may differ from
# the built ones after a fallback, and the recipe: a prefix built by an
# older recipe (libcurl without SSPI before sspi1) is never reused.
recipe=sspi1
serves="installed: $ssl_src $ssl_want $curl_src $curl_want recipe=$recipe"

# Prints the prefix of a finished build for these versions and exits.
exit_if_cached() {
  for d in "$cache"/*/; do
    if [ -f "$d$stamp" ] && grep -qxF "$serves" "$d$stamp"; then
      echo "${d%/}" >&3
      exit 0
    fi
  done
}
exit_if_cached   # fast path, without apt or network

# One build at a time (parallel make may start this twice); the other
# waits, then finds the result.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
exit_if_cached

for tool in $host-gcc-posix $host-ar $host-ranlib $host-windres dpkg-source patch make perl; do
  command -v "$tool" >/dev/null || die "$tool not found (packages: mingw-w64, dpkg-dev, make, perl)"
done

# apt-get source needs a deb-src entry. Add one mirroring debian.sources
# (both stanzas: main archive and security) unless some deb-src exists.
has_deb_src() {
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$f" && return 0
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -Eiq '^Types:.*deb-src' "$f" && return 0
  done
  return 1
}
if ! has_deb_src; then
  src=/etc/apt/sources.list.d/debian.sources
  [ -f "$src" ] || die "no deb-src entry and no $src to copy one from"
  echo "Adding /etc/apt/sources.list.d/brivola-deb-src.sources"
  # Keep URIs/Suites/Components/Signed-By/Enabled (with continuation lines,
  # as Signed-By may hold an inline key) of each stanza whose Types has deb.
  awk '
    function flush() {
      if (body != "" && isdeb) { printf "%sTypes: deb-src\n%s", sep, body; sep = "\n" }
      body = ""; isdeb = 0; keep = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    /^[[:space:]]/ { if (keep) body = body $0 "\n"; next }
    { keep = 0 }
    tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1; next }
    tolower($1) ~ /^(uris|suites|components|signed-by|enabled):$/ { keep = 1; body = body $0 "\n" }
    END { flush() }
  ' "$src" | $sudo tee /etc/apt/sources.list.d/brivola-deb-src.sources >/dev/null
  $sudo apt-get update -q
fi

# Versions of a source package that apt knows, newest first.
src_versions() {
  sorted=""
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    out="" placed=""
    for s in $sorted; do
      [ "$v" != "$s" ] || { placed=dup; break; }
      if [ -z "$placed" ] && dpkg --compare-versions "$v" gt "$s"; then
        out="$out $v" placed=yes
      fi
      out="$out $s"
    done
    [ "$placed" = dup ] && continue
    [ -n "$placed" ] || out="$out $v"
    sorted=$out
  done
  echo "${sorted# }"
}
if [ -z "$(src_versions "$ssl_src")" ] || [ -z "$(src_versions "$curl_src")" ]; then
  $sudo apt-get update -q   # a deb-src entry exists but its lists are missing
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# Fetches and unpacks (applying Debian's patches) the installed version of a
# source package, or else the newest one the archive can still deliver (an
# index can list files a mirror no longer has). Prints the version fetched.
fetch() {
  vers=$(src_versions "$1")
  [ -n "$vers" ] || die "apt knows no source package $1"
  first=yes
  for v in $2 $vers; do
    if [ $first = yes ]; then
      first=no
      case " $vers " in *" $v "*) ;; *) continue ;; esac
    elif [ "$v" = "$2" ]; then
      continue
    fi
    dir="$work/$1-$v"
    mkdir "$dir"
    # apt downloads as the unprivileged _apt user, who must be able to write here.
    [ "$(id -u)" -ne 0 ] || chown _apt "$dir" 2>/dev/null || true
    if (cd "$dir" && apt-get source -q --only-source "$1=$v" >&2); then
      [ "$v" = "$2" ] ||
        echo "build_win_deps: $1 $2 (installed) cannot be fetched from the archive; using $v" >&2
      echo "$v"
      return
    fi
    rm -rf "$dir"
  done
  die "could not fetch any source of $1"
}
ssl_ver=$(fetch "$ssl_src" "$ssl_want")
curl_ver=$(fetch "$curl_src" "$curl_want")
echo "Versions: $ssl_src $ssl_ver, $curl_src $curl_ver"
ssl_dir=$(echo "$work/$ssl_src-$ssl_ver"/*/)
curl_dir=$(echo "$work/$curl_src-$curl_ver"/*/)

prefix="$cache/openssl-${ssl_ver}_curl-${curl_ver}_$recipe"
if [ -f "$prefix/$stamp" ]; then
  echo "$serves" >>"$prefix/$stamp"
  echo "$prefix" >&3
  exit 0
fi
# A half-finished earlier run leaves a prefix without stamp: start over.
rm -rf "$prefix"
mkdir -p "$prefix"
jobs=$(nproc)

# Settings for native builds must not leak into the cross build.
unset CFLAGS CPPFLAGS LDFLAGS LIBS PKG_CONFIG_PATH

start=$(date +%s)
echo "Building OpenSSL $ssl_ver"
(
  cd "$ssl_dir"
  # Configure prepends the cross prefix to CC etc.: the posix-thread gcc, as
  # the program itself is built with it. A TLS client needs no shared libs,
  # engines, loadable modules (no-dso: libcrypto never loads a DLL) or tests,
  # and no implicit openssl.cnf loading: the program sets TLS up itself.
  ./Configure mingw64 --cross-compile-prefix=$host- \
    CC=gcc-posix AR=ar RANLIB=ranlib RC=windres \
    --prefix="$prefix" --libdir=lib \
    no-shared no-module no-dso no-engine no-tests no-autoload-config
  # The folders libcrypto looks in on the user's machine would default to
  # paths under this Linux prefix, which Windows reads as C:\root\... that
  # any user may create. Use OpenSSL's Windows defaults, writable by admins
  # only. (--openssldir=C:/... would be taken as relative here.)
  win_dirs() {
    make OPENSSLDIR="C:/Program Files/Common Files/SSL" \
      ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3" \
      MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules" "$@"
  }
  win_dirs -j"$jobs" build_libs
  win_dirs install_dev   # headers, static libs and .pc files only
)
echo "OpenSSL built in $(($(date +%s) - start)) s"

start=$(date +%s)
echo "Building libcurl $curl_ver"
(
  cd "$curl_dir"
  # Debian builds libcurl4-openssl-dev without its last two patches (they
  # rename the library for the GnuTLS and NSS flavours); do the same.
  for p in 99_nss.patch 90_gnutls.patch; do
    if grep -qx "$p" debian/patches/series; then
      patch -R -s -p1 <"debian/patches/$p"
    fi
  done
  # HTTP and HTTPS over OpenSSL only; no optional libraries; no CA paths of
  # this Linux machine baked in. SSPI (not Schannel) beside OpenSSL, so that
  # a proxy's NTLM or Negotiate sign-in can use the signed-in Windows user.
  # The threaded resolver uses Windows threads, not winpthreads. No
  # openssl.cnf either, as above. The shipped configure is used: Debian's
  # build-system patches only touch what is disabled here (LDAP, GSS-API,
  # zsh completion, tests).
  PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
  ./configure --host=$host --prefix="$prefix" \
    CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    --disable-shared --enable-static --disable-dependency-tracking \
    --with-openssl="$prefix" --enable-sspi \
    --disable-openssl-auto-load-config --without-ca-bundle --without-ca-path \
    --enable-http --enable-ipv6 --enable-threaded-resolver --disable-pthreads \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
    --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
    --disable-smtp --disable-gopher --disable-mqtt --disable-smb \
    --without-zlib --without-brotli --without-zstd --without-nghttp2 \
    --without-ngtcp2 --without-nghttp3 --without-quiche --without-libidn2 \
    --without-winidn --without-libpsl --without-librtmp --without-libssh2 \
    --without-libssh --without-wolfssh --without-libgsasl --disable-manual
  grep -q '^#define USE_WINDOWS_SSPI 1' lib/curl_config.h ||
    die "libcurl's configure did not enable SSPI"
  # Only the library: no curl tool, manual or docs.
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
)
echo "libcurl built in $(($(date +%s) - start)) s"
rmdir "$prefix/bin" 2>/dev/null || true   # left empty by OpenSSL (DLLs go there)

for f in libssl.a libcrypto.a libcurl.a; do
  [ -f "$prefix/lib/$f" ] || die "$f missing after install"
done
# Written last: its presence means the prefix is complete.
printf '%s %s %s %s\n%s\n' "$ssl_src" "$ssl_ver" "$curl_src" "$curl_ver" "$serves" >"$prefix/$stamp"
echo "$prefix" >&3
