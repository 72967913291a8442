#!/bin/sh
# Runs a test program beside a real proxy (Debian's squid-openssl):
#   test_proxy.sh [--system-roots] PROGRAM [ARGS...]
# A .exe program runs under Wine (scripts/wine_run.sh), in a Wine prefix of
# its own beside it (proxy-prefix, made afresh), whose server is started in
# here.
#
# Everything runs in a network and mount namespace of its own (unshare -n -m;
# needs root, sudo otherwise): the loopback is the only network, and the
# namespace's /etc/hosts gives the test service a name, marbo.prueba, for
# 127.0.0.1. A name is needed because an inspecting proxy copies the names
# of the service's certificate, which an address alone does not match.
#
# One squid serves, on 127.0.0.1:
#   3128  open to all;
#   3129  Basic sign-in (htpasswd file);
#   3130  Digest sign-in;
#   3131  TLS inspection: every CONNECT is decrypted with a certificate made
#         for the service's name and signed by a CA made here.
# Squid takes CONNECT to 127.0.0.1 or marbo.prueba on any port. It does not
# check the service's certificate: each test process makes its own root,
# after squid has started.
#
# The program finds the proxy through BRIVOLA_PRUEBA_SQUID, a folder holding
# squid.env: key=value lines whose paths are relative to that folder (so
# that a program under Wine can prefix the folder with its drive).
#
# --system-roots: the namespace's system bundle
# (/etc/ssl/certs/ca-certificates.crt, where OpenSSL's default paths lead)
# also holds the CA of the inspection, as a company's PCs do.
#
# Squid is stopped whatever happens; the status is the program's.
set -eu
if [ -z "${BRIVOLA_IN_NETNS:-}" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for arg in "$@"; do
    case $arg in
      *.exe)
        # A server of the prefix started out here would make the program's
        # sockets out here too: stop it before going in.
        WINEPREFIX=$(cd "$(dirname "$arg")" && pwd)/proxy-prefix \
          $sudo "$(dirname "${WINE:-/usr/lib/wine/wine64}")/wineserver" -k 2>/dev/null || true
        break ;;
    esac
  done
  exec $sudo unshare -n -m env BRIVOLA_IN_NETNS=1 "$0" "$@"
fi

system_roots=0
if [ "${1:-}" = "--system-roots" ]; then
  system_roots=1
  shift
fi
[ $# -ge 1 ] || { echo "usage: test_proxy.sh [--system-roots] PROGRAM [ARGS...]" >&2; exit 2; }

fail() {
  printf 'test_proxy: %s\n' "$*" >&2
  exit 1
}
squid_bin=/usr/sbin/squid
helpers=/usr/lib/squid
if [ ! -x "$squid_bin" ] || [ ! -x "$helpers/security_file_certgen" ]; then
  fail "no squid with TLS (install squid-openssl: scripts/install_deps.sh)"
fi

ip link set lo up
# What is mounted in here stays in here.
mount --make-rprivate /

dir=$(mktemp -d /tmp/brivola-squid.XXXXXX)
squid_pid=""
wineserver=""
cleanup() {
  if [ -n "$squid_pid" ]; then
    kill "$squid_pid" 2>/dev/null || true
    wait "$squid_pid" 2>/dev/null || true
  fi
  [ -z "$wineserver" ] || "$wineserver" -k 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

host=marbo.prueba
{ cat /etc/hosts; echo "127.0.0.1 $host"; } >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts

# The CA of the inspection.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/O=Brivola prueba/CN=Brivola proxy CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$dir/bump-ca.key" -out "$dir/bump-ca.pem" 2>/dev/null || fail "could not make the CA"
if [ "$system_roots" = 1 ]; then
  cat /etc/ssl/certs/ca-certificates.crt "$dir/bump-ca.pem" >"$dir/system-roots.crt"
  mount --bind "$dir/system-roots.crt" /etc/ssl/certs/ca-certificates.crt
fi

basic_user=ana
basic_password=clave-basica
digest_user=bruno
digest_password=clave-digest
realm="Brivola prueba"
printf '%s:%s\n' "$basic_user" "$(openssl passwd -apr1 "$basic_password")" >"$dir/basic.htpasswd"
# digest_file_auth -c takes the stored form "user:realm:MD5(user:realm:password)".
ha1=$(printf '%s:%s:%s' "$digest_user" "$realm" "$digest_password" | openssl md5 -r | cut -d' ' -f1)
printf '%s:%s:%s\n' "$digest_user" "$realm" "$ha1" >"$dir/digest.passwd"
"$helpers/security_file_certgen" -c -s "$dir/ssl_db" -M 4MB >/dev/null ||
  fail "could not make squid's certificate database"

cat >"$dir/squid.conf" <<EOF
http_port 127.0.0.1:3128 name=open
http_port 127.0.0.1:3129 name=basic
http_port 127.0.0.1:3130 name=digest
http_port 127.0.0.1:3131 name=bump ssl-bump tls-cert=$dir/bump-ca.pem tls-key=$dir/bump-ca.key generate-host-certificates=on dynamic_cert_mem_cache_size=4MB
sslcrtd_program $helpers/security_file_certgen -s $dir/ssl_db -M 4MB
sslcrtd_children 2 startup=1 idle=1
acl step1 at_step SslBump1
acl step2 at_step SslBump2
ssl_bump peek step1
ssl_bump stare step2
ssl_bump bump all
tls_outgoing_options flags=DONT_VERIFY_PEER

auth_param basic program $helpers/basic_ncsa_auth $dir/basic.htpasswd
auth_param basic children 1 startup=1 idle=1
auth_param basic realm $realm
auth_param digest program $helpers/digest_file_auth -c $dir/digest.passwd
auth_param digest children 1 startup=1 idle=1
auth_param digest realm $realm
acl on_open myportname open
acl on_basic myportname basic
acl on_digest myportname digest
acl on_bump myportname bump
# Each sign-in port offers its own scheme alone, and takes it alone: squid
# would take the credentials of any scheme it knows. A deny line that ends
# with the sign-in answers 407, as a refused sign-in does.
auth_schemes basic on_basic
auth_schemes digest on_digest
acl signed_in proxy_auth REQUIRED
acl sent_basic req_header Proxy-Authorization -i ^Basic
acl sent_digest req_header Proxy-Authorization -i ^Digest
http_access deny on_basic !sent_basic signed_in
http_access deny on_digest !sent_digest signed_in
acl to_service dstdomain $host
acl to_loopback dst 127.0.0.1
http_access deny !to_service !to_loopback
http_access allow on_open
http_access allow on_bump
http_access allow on_basic signed_in
http_access allow on_digest signed_in
http_access deny all

cache deny all
access_log stdio:$dir/access.log
cache_log $dir/cache.log
pid_filename $dir/squid.pid
coredump_dir $dir
netdb_filename none
pinger_enable off
dns_nameservers 127.0.0.1
visible_hostname brivola-prueba
shutdown_lifetime 0 seconds
EOF
: >"$dir/access.log"
: >"$dir/cache.log"
# Squid and its helpers run as the proxy user.
chown -R proxy:proxy "$dir"

"$squid_bin" -N -f "$dir/squid.conf" >"$dir/squid.out" 2>&1 &
squid_pid=$!
# Ready once all four ports listen; at most 30 s.
listening() {
  ss -Hltn 'sport >= :3128 and sport <= :3131' | wc -l
}
tries=0
while [ "$(listening)" -lt 4 ]; do
  if ! kill -0 "$squid_pid" 2>/dev/null; then
    squid_pid=""
    cat "$dir/squid.out" "$dir/cache.log" >&2
    fail "squid ended at start-up"
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ]; then
    cat "$dir/cache.log" >&2
    fail "squid does not listen on 3128-3131 after 30 s"
  fi
  sleep 0.1
done

cat >"$dir/squid.env" <<EOF
host=$host
open_port=3128
basic_port=3129
digest_port=3130
bump_port=3131
access_log=access.log
bump_ca=bump-ca.pem
basic_user=$basic_user
basic_password=$basic_password
digest_user=$digest_user
digest_password=$digest_password
system_roots=$system_roots
EOF
# The program starts with no proxy of the caller's.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

program=$1
shift
status=0
case $program in
  *.exe)
    # A fresh prefix each run: the tests write the proxy of its Internet
    # Options and the roots of its stores.
    WINEPREFIX=$(cd "$(dirname "$program")" && pwd)/proxy-prefix
    export WINEPREFIX
    rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
    wineserver=$(dirname "${WINE:-/usr/lib/wine/wine64}")/wineserver
    BRIVOLA_PRUEBA_SQUID=Z:$dir "$(dirname "$0")/wine_run.sh" "$program" "$@" || status=$?
    ;;
  *)
    BRIVOLA_PRUEBA_SQUID=$dir "$program" "$@" || status=$?
    ;;
esac
exit "$status"
