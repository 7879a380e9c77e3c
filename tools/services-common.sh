# Pieces shared by tools/run-local.sh and tools/run-services.sh (sourced, not run).

# A free port of the kind (tcp or udp) on address $2 (default 127.0.0.1).
free_port() {
  python3 -c 'import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM)
s.bind((sys.argv[2],0)); print(s.getsockname()[1])' "$1" "${2:-127.0.0.1}"
}

# Writes $1/prosody.cfg.lua: prosody in the foreground with its data in $1/data, clients on
# address $2 port $3 over TLS with $1/certs/server.{pem,key}, host "localhost" (accounts are
# made with prosodyctl).
write_prosody_config() {
  local xmpp=$1 address=$2 port=$3
  mkdir -p "$xmpp/data" || return 1
  cat > "$xmpp/prosody.cfg.lua" <<LUA
run_as_root = true
daemonize = false
pidfile = "$xmpp/prosody.pid"
data_path = "$xmpp/data"
log = { { levels = { min = "info" }, to = "console" } }
modules_enabled = { "roster"; "saslauth"; "tls"; "disco"; "ping" }
modules_disabled = { "s2s"; "http"; "posix" }
c2s_ports = { $port }
c2s_interfaces = { "$address" }
c2s_direct_tls_ports = {}
legacy_ssl_ports = {}
s2s_ports = {}
component_ports = {}
http_ports = {}
https_ports = {}
authentication = "internal_hashed"
c2s_require_encryption = true
ssl = { key = "$xmpp/certs/server.key"; certificate = "$xmpp/certs/server.pem" }
VirtualHost "localhost"
LUA
}

# Waits up to $1 tenths of a second for a TCP listener at $2:$3.
wait_listening() {
  for _ in $(seq "$1"); do
    (exec 9<> "/dev/tcp/$2/$3") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Writes $2, a script that installs with apt-get the Debian packages holding the shared
# libraries program $1 needs: a friend who has only the folder has no clone to run
# tools/install-deps.sh from.
write_install_packages() {
  local program=$1 out=$2 lib path packages
  packages=$(for lib in $(readelf -d "$program" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
      path=$(ldd "$program" | awk -v l="$lib" '$1 == l { print $3 }')
      [ -n "$path" ] || continue
      { dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null; } | head -n 1 | cut -d: -f1
    done | sort -u | tr '\n' ' ')
  [ -n "$packages" ] || return 1
  cat > "$out" <<SH || return 1
#!/bin/sh
# Installs the Debian packages LumivastPeer in this folder needs (run it as root, or with
# sudo); those already installed stay as they are. avahi-daemon, if it runs, announces the
# buddies' DAAP shares to players on the LAN.
set -e
apt-get install -y --no-upgrade --no-install-recommends ${packages% }
SH
  chmod 755 "$out"
}
