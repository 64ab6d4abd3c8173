$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
# Plain text on stderr, not serialised error records, whatever the host does with its streams.
trap { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12

$nodeDist = 'https://nodejs.org'

# Downloads are HTTPS; the only other origin accepted is a plain-http mirror on 127.0.0.1, which
# only the set-up's own tests pass in: that address, ":", a port in digits, then "/" or the end.
# What only begins like it can name another host (a port "9@example.com" is user info and a host).
# Invoke-Fetch ORIGIN PATH [OUTFILE]: with no OUTFILE, the content is the result, unrolled never
# (a byte array stays one value).
function Invoke-Fetch([string]$origin, [string]$path, [string]$outFile) {
  if (-not ($origin -cmatch '^https://') -and -not ($origin -cmatch '^http://127\.0\.0\.1:[0-9]+(/|\z)')) {
    throw "refusing to download from $origin"
  }
  if ($outFile) {
    Invoke-WebRequest -UseBasicParsing -Uri "$origin$path" -OutFile $outFile
  } else {
    $content = (Invoke-WebRequest -UseBasicParsing -Uri "$origin$path").Content
    return ,$content
  }
}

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
  $index = Invoke-Fetch $nodeDist '/dist/index.json' | ConvertFrom-Json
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
      Invoke-Fetch $nodeDist "/dist/$version/$zipName" $zip
      $sums = Invoke-Fetch $nodeDist "/dist/$version/SHASUMS256.txt"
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
  Invoke-Fetch $env:OSTRAND_HOST '/ostrand.mjs' $part
  Move-Item -LiteralPath $part -Destination $agent -Force
}

if (-not $env:OSTRAND_API_URL) { $env:OSTRAND_API_URL = $env:OSTRAND_HOST }

# Node's own stderr must not count as a script error; its exit code decides.
$ErrorActionPreference = 'Continue'
& $nodeExe $agent setup
$code = $LASTEXITCODE
if ($code -ne 0) { exit $code }
exit 0
