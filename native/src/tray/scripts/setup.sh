#!/bin/sh
# Installs Node.js, the agent script and the agent's own set-up in $HOME/.ostrand.
# Input: NODE_MAJOR, OSTRAND_HOST (service origin), OSTRAND_NODE_DIST (Node.js distribution
# origin), OSTRAND_API_URL. The tray always sets the two origins to its built-in https values.
# Downloads are HTTPS with curl's certificate checks; the only other origin accepted is a
# plain-http mirror on 127.0.0.1, which only the set-up's own tests pass in.
set -eu
set -f

fail() {
  printf '%s\n' "$1" >&2
  exit 1
}

# The loopback mirror is "http://127.0.0.1:", a port in digits, then "/" or the end; what only
# begins like it can name another host ("http://127.0.0.1:9@example.com").
loopback_origin() {
  case $1 in
    http://127.0.0.1:*) ;;
    *) return 1 ;;
  esac
  port=${1#http://127.0.0.1:}
  port=${port%%/*}
  case $port in
    '' | *[!0123456789]*) return 1 ;;
  esac
}

# fetch ORIGIN PATH OUTFILE
fetch() {
  case $1 in
    https://*) curl -q -fsS -L --proto =https --proto-redir =https --tlsv1.2 -o "$3" "$1$2" ;;
    *)
      loopback_origin "$1" || fail "refusing to download from $1"
      curl -q -fsS --proto =http --noproxy '*' -o "$3" "$1$2"
      ;;
  esac
}

lower() { printf '%s' "$1" | tr 'A-Z' 'a-z'; }

[ -n "${HOME:-}" ] || fail "HOME is not set"
data_dir="$HOME/.ostrand"
runtime_dir="$data_dir/runtime"
bin_dir="$data_dir/bin"
mkdir -p "$runtime_dir" "$bin_dir"

node_exe="$runtime_dir/node"
version_file="$runtime_dir/node.version"
tmp=""
trap '[ -z "$tmp" ] || rm -rf "$tmp"' EXIT

if [ ! -f "$node_exe" ] || [ -f "$version_file" ]; then
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrand-setup.XXXXXXXX")
  fetch "$OSTRAND_NODE_DIST" /dist/index.json "$tmp/index.json"
  want=$(lower "v$NODE_MAJOR.")
  version=""
  for v in $(grep -o '"version"[[:space:]]*:[[:space:]]*"[^"]*"' "$tmp/index.json" | sed 's/.*"\([^"]*\)"$/\1/'); do
    case $(lower "$v") in
      "$want"*) version=$v; break ;;
    esac
  done
  [ -n "$version" ] || fail "couldn't find Node $NODE_MAJOR"
  installed=""
  [ ! -f "$version_file" ] || installed=$(awk 'BEGIN { RS = "\001" } { gsub(/^[[:space:]]+|[[:space:]]+$/, ""); printf "%s", $0 }' "$version_file")
  if [ ! -f "$node_exe" ] || [ "$(lower "$installed")" != "$(lower "$version")" ]; then
    case $(uname -m) in
      aarch64 | arm64) arch=arm64 ;;
      *) arch=x64 ;;
    esac
    name="node-$version-linux-$arch"
    archive="$name.tar.gz"
    fetch "$OSTRAND_NODE_DIST" "/dist/$version/$archive" "$tmp/$archive"
    fetch "$OSTRAND_NODE_DIST" "/dist/$version/SHASUMS256.txt" "$tmp/SHASUMS256.txt"
    expected=$(awk -v n=" $archive" 'length($0) >= length(n) && substr($0, length($0) - length(n) + 1) == n { print $1; exit }' "$tmp/SHASUMS256.txt")
    actual=$(sha256sum "$tmp/$archive" | awk '{ print $1 }')
    [ -n "$expected" ] && [ "$(lower "$expected")" = "$actual" ] || fail "Node download failed its checksum"
    tar -xzf "$tmp/$archive" -C "$tmp" "$name/bin/node"
    # Staged beside its final name, so the rename is atomic and nothing sees half a binary.
    cp "$tmp/$name/bin/node" "$runtime_dir/.node.new"
    chmod 755 "$runtime_dir/.node.new"
    # A running daemon keeps the old binary: it is renamed aside, never written over.
    rm -f "$node_exe.old"
    [ ! -e "$node_exe" ] || mv -f "$node_exe" "$node_exe.old"
    mv -f "$runtime_dir/.node.new" "$node_exe"
    daemon_exe="$runtime_dir/ostrand-daemon"
    if [ -e "$daemon_exe" ]; then
      # The daemon's named alias too, or its next start would re-link node back to the old binary.
      rm -f "$daemon_exe.old"
      mv -f "$daemon_exe" "$daemon_exe.old"
      cp "$node_exe" "$daemon_exe"
    fi
  fi
  printf '%s\n' "$version" >"$version_file"
fi

agent="$bin_dir/ostrand.mjs"
if [ ! -f "$agent" ]; then
  # Only a complete download gets the name the tray runs.
  fetch "$OSTRAND_HOST" /ostrand.mjs "$agent.part"
  mv -f "$agent.part" "$agent"
fi

if [ -z "${OSTRAND_API_URL:-}" ]; then
  OSTRAND_API_URL=$OSTRAND_HOST
  export OSTRAND_API_URL
fi

"$node_exe" "$agent" setup || exit $?
exit 0
