// The set-up scripts, embedded byte for byte. scripts/setup.ps1 and scripts/setup.sh are the
// copies to read and edit; runtime_setup_test.cpp fails when these drift from them.
#include "tray/runtime_setup.h"

namespace ostrand::tray {

const std::string_view SETUP_SCRIPT = R"OSTRAND_SCRIPT($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
# Plain text on stderr, not serialised error records, whatever the host does with its streams.
trap { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12

$nodeDist = 'https://nodejs.org'
$dataDir = Join-Path $env:USERPROFILE '.ostrand'
$runtimeDir = Join-Path $dataDir 'runtime'
$binDir = Join-Path $dataDir 'bin'
New-Item -ItemType Directory -Force -Path $runtimeDir | Out-Null
New-Item -ItemType Directory -Force -Path $binDir | Out-Null

$nodeExe = Join-Path $runtimeDir 'node.exe'
$versionFile = Join-Path $runtimeDir 'node.version'
$haveNode = Test-Path -LiteralPath $nodeExe -PathType Leaf
$haveVersion = Test-Path -LiteralPath $versionFile -PathType Leaf
if (-not $haveNode -or $haveVersion) {
  $index = (Invoke-WebRequest -UseBasicParsing -Uri "$nodeDist/dist/index.json").Content | ConvertFrom-Json
  $release = $index | Where-Object { $_.version -like "v$($env:NODE_MAJOR).*" } | Select-Object -First 1
  if (-not $release) { throw "couldn't find Node $($env:NODE_MAJOR)" }
  $version = $release.version
  $installed = ''
  if ($haveVersion) { $installed = "$(Get-Content -LiteralPath $versionFile -Raw)".Trim() }
  if (-not $haveNode -or $installed -ne $version) {
    $arch = 'x64'
    if ($env:PROCESSOR_ARCHITECTURE -eq 'ARM64' -or $env:PROCESSOR_ARCHITEW6432 -eq 'ARM64') { $arch = 'arm64' }
    $name = "node-$version-win-$arch"
    $zipName = "$name.zip"
    $tmp = Join-Path $env:TEMP ([guid]::NewGuid().ToString())
    try {
      New-Item -ItemType Directory -Path $tmp | Out-Null
      $zip = Join-Path $tmp $zipName
      Invoke-WebRequest -UseBasicParsing -Uri "$nodeDist/dist/$version/$zipName" -OutFile $zip
      $sums = (Invoke-WebRequest -UseBasicParsing -Uri "$nodeDist/dist/$version/SHASUMS256.txt").Content
      if ($sums -is [byte[]]) { $sums = [Text.Encoding]::ASCII.GetString($sums) }
      $line = $sums -split "`n" | Where-Object { $_.EndsWith(" $zipName") } | Select-Object -First 1
      if (-not $line) { throw 'Node download failed its checksum' }
      $expected = ($line -split ' ')[0]
      $actual = (Get-FileHash -LiteralPath $zip -Algorithm SHA256).Hash
      if ($actual -ne $expected) { throw 'Node download failed its checksum' }
      Add-Type -AssemblyName System.IO.Compression.FileSystem
      $archive = [IO.Compression.ZipFile]::OpenRead($zip)
      try {
        $entry = $archive.GetEntry("$name/node.exe")
        if (-not $entry) { throw "$zipName holds no $name/node.exe" }
        [IO.Compression.ZipFileExtensions]::ExtractToFile($entry, (Join-Path $tmp 'node.exe'), $true)
      } finally {
        $archive.Dispose()
      }
      # A running daemon holds node.exe open: Windows lets it be renamed, not overwritten.
      Remove-Item -LiteralPath "$nodeExe.old" -Force -ErrorAction SilentlyContinue
      if (Test-Path -LiteralPath $nodeExe) { Move-Item -LiteralPath $nodeExe -Destination "$nodeExe.old" }
      Move-Item -LiteralPath (Join-Path $tmp 'node.exe') -Destination $nodeExe
      $daemonExe = Join-Path $runtimeDir 'ostrand-daemon.exe'
      if (Test-Path -LiteralPath $daemonExe) {
        # The daemon's named alias too, or its next start would re-link node back to the old binary.
        Remove-Item -LiteralPath "$daemonExe.old" -Force -ErrorAction SilentlyContinue
        Move-Item -LiteralPath $daemonExe -Destination "$daemonExe.old"
        Copy-Item -LiteralPath $nodeExe -Destination $daemonExe
      }
    } finally {
      Remove-Item -LiteralPath $tmp -Recurse -Force -ErrorAction SilentlyContinue
    }
  }
  Set-Content -LiteralPath $versionFile -Value $version -Encoding Ascii
}

$agent = Join-Path $binDir 'ostrand.mjs'
if (-not (Test-Path -LiteralPath $agent -PathType Leaf)) {
  $part = "$agent.part"
  Invoke-WebRequest -UseBasicParsing -Uri "$($env:OSTRAND_HOST)/ostrand.mjs" -OutFile $part
  Move-Item -LiteralPath $part -Destination $agent -Force
}

if (-not $env:OSTRAND_API_URL) { $env:OSTRAND_API_URL = $env:OSTRAND_HOST }

# Node's own stderr must not count as a script error; its exit code decides.
$ErrorActionPreference = 'Continue'
& $nodeExe $agent setup
$code = $LASTEXITCODE
if ($code -ne 0) { exit $code }
exit 0
)OSTRAND_SCRIPT";

const std::string_view SETUP_SCRIPT_SH = R"OSTRAND_SCRIPT(#!/bin/sh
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

# fetch ORIGIN PATH OUTFILE
fetch() {
  case $1 in
    https://*) curl -q -fsS -L --proto =https --proto-redir =https --tlsv1.2 -o "$3" "$1$2" ;;
    http://127.0.0.1:*) curl -q -fsS --proto =http --noproxy '*' -o "$3" "$1$2" ;;
    *) fail "refusing to download from $1" ;;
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
)OSTRAND_SCRIPT";

}  // namespace ostrand::tray
