#!/usr/bin/env bash
# The packaging checks, one step per ctest test:
#
#   packages.sh build    BUILD_DIR  cpack the build tree's programs into BUILD_DIR/packaging/debs
#   packages.sh contents BUILD_DIR  files, conffiles, maintainer scripts, dependencies
#   packages.sh lintian  BUILD_DIR  Debian's package checker, where it is installed
#   packages.sh install  BUILD_DIR  install, upgrade, remove and purge in a throw-away root
#   packages.sh units    BUILD_DIR  systemd-analyze verify on the units, where it exists
#   packages.sh start    BUILD_DIR  each installed service starts from its packaged
#                                   configuration and stops cleanly on SIGTERM
#
# Every step but build reads the packages build made. Exit 77: skipped (a
# tool this step needs is not installed).
set -euo pipefail

step=$1
build=$(cd "$2" && pwd)
debs=$build/packaging/debs
scratch=$build/packaging/scratch/$step
services=(slotd paneld towerd)
emulators=(panelsim switchsim slotsim)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# deb <package>: the path of the package's file.
deb() {
  local f
  f=$(ls "$debs/$1"_*.deb 2>/dev/null | head -n 1)
  [[ -n $f ]] || fail "no package $1 in $debs"
  echo "$f"
}

field() {  # package field
  dpkg-deb -f "$(deb "$1")" "$2"
}

expect_contains() {  # haystack needle what
  [[ $1 == *"$2"* ]] || fail "$3: expected \"$2\" in: $1"
}

step_build() {
  command -v cpack >/dev/null || fail "cpack is missing"
  rm -rf "$debs" "$build/packaging/cpack"
  mkdir -p "$debs"
  # Gzip instead of the release packages' xz: this tree's binaries carry
  # the sanitizers and are large, and only the contents are checked here.
  (cd "$build" && cpack -G DEB -B "$build/packaging/cpack" \
      -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$build/packaging/cpack.log" 2>&1) || {
    cat "$build/packaging/cpack.log" >&2
    fail "cpack"
  }
  mv "$build/packaging/cpack"/*.deb "$debs/"
  rm -rf "$build/packaging/cpack"
  ls -l "$debs"
}

step_contents() {
  for svc in "${services[@]}"; do
    local f listing
    f=$(deb "$svc")
    listing=$(dpkg-deb -c "$f")
    for path in "./usr/bin/$svc" "./etc/$svc/$svc.json" "./lib/systemd/system/$svc.service" \
        "./usr/lib/sysusers.d/$svc.conf" "./usr/share/doc/$svc/copyright" \
        "./usr/share/doc/$svc/changelog.gz" "./usr/share/doc/$svc/README.md"; do
      grep -q " $path\$" <<<"$listing" || fail "$svc: $path missing from the package"
    done
    grep -q '^-rwxr-xr-x root/root .* \./usr/bin/'"$svc"'$' <<<"$listing" ||
      fail "$svc: the binary is not an executable owned by root"
    # The conffile list names exactly the default configuration.
    local extracted=$scratch/$svc
    rm -rf "$extracted" && mkdir -p "$extracted"
    dpkg-deb -e "$f" "$extracted"
    [[ "$(cat "$extracted/conffiles")" == "/etc/$svc/$svc.json" ]] ||
      fail "$svc: conffiles: $(cat "$extracted/conffiles")"
    for script in postinst prerm postrm; do
      [[ -x $extracted/$script ]] || fail "$svc: no executable $script"
      sh -n "$extracted/$script" || fail "$svc: $script does not parse"
      grep -q "@" "$extracted/$script" && fail "$svc: $script has an unsubstituted @VARIABLE@"
    done
    # The runtime libraries come from dpkg-shlibdeps, the user from sysusers.
    local depends
    depends=$(field "$svc" Depends)
    for lib in libc6 libstdc++6 libssl3 libhiredis; do
      expect_contains "$depends" "$lib" "$svc Depends"
    done
    expect_contains "$depends" "systemd | systemd-sysusers" "$svc Depends"
    [[ "$(field "$svc" Recommends)" == "redis-server" ]] || fail "$svc: Recommends"
    [[ "$(field "$svc" Package)" == "$svc" ]] || fail "$svc: package name"
    # The default configuration is a JSON object on a local Redis.
    dpkg-deb --fsys-tarfile "$f" | tar -xO "./etc/$svc/$svc.json" >"$scratch/$svc.json"
    grep -q '"redis_url": "redis://127.0.0.1:6379/0"' "$scratch/$svc.json" ||
      fail "$svc: default configuration does not name the local Redis"
  done
  local f listing
  f=$(deb light-emulators)
  listing=$(dpkg-deb -c "$f")
  for emu in "${emulators[@]}"; do
    grep -q " ./usr/bin/$emu\$" <<<"$listing" || fail "light-emulators: $emu missing"
  done
  grep -q '\./etc/\|systemd' <<<"$listing" && fail "light-emulators: ships configuration or units"
  expect_contains "$(field light-emulators Depends)" "libc6" "light-emulators Depends"
  echo "contents, conffiles and dependencies as expected"
}

step_lintian() {
  command -v lintian >/dev/null || {
    echo "lintian is not installed: skipped"
    exit 77
  }
  local out
  # The packages carry their own overrides (no-manual-page: -h, held to the
  # READMEs by packaging.HelpMatchesReadme, describes each program).
  out=$(lintian --fail-on error,warning "$debs"/*.deb 2>&1) || {
    echo "$out"
    fail "lintian"
  }
  echo "${out:-lintian: no errors or warnings}"
}

# Makes an empty dpkg database under $1.
new_root() {
  rm -rf "$1"
  mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/var/lib/dpkg/triggers" "$1/etc"
  touch "$1/var/lib/dpkg/status" "$1/var/lib/dpkg/available"
}

# dpkg in the root: maintainer scripts run outside it with DPKG_ROOT set, so
# they touch only the root. Dependencies are not installed there.
rdpkg() {  # root args...
  local root=$1
  shift
  dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless \
    --force-depends --force-bad-path "$@" </dev/null
}

# Makes a copy of a package with a higher version, as the next build would.
bump() {  # package out_dir
  local dir=$scratch/bump-$1
  rm -rf "$dir"
  dpkg-deb -R "$(deb "$1")" "$dir"
  sed -i -E 's/^(Version: .*)$/\1+next/' "$dir/DEBIAN/control"
  # Uncompressed: only the version differs, and the data is large.
  dpkg-deb -b -Znone "$dir" "$2/$1_next.deb" >/dev/null
}

step_install() {
  command -v systemd-sysusers >/dev/null || {
    echo "systemd-sysusers is not installed (the packages depend on it): skipped"
    exit 77
  }
  local root=$scratch/root
  mkdir -p "$scratch"
  new_root "$root"
  rdpkg "$root" -i "$debs"/*.deb
  local db=(--admindir="$root/var/lib/dpkg")
  for svc in "${services[@]}"; do
    [[ "$(dpkg-query "${db[@]}" -W -f='${Status}' "$svc")" == "install ok installed" ]] ||
      fail "$svc not installed"
    [[ -x $root/usr/bin/$svc ]] || fail "$svc: no binary"
    dpkg-query "${db[@]}" -W -f='${Conffiles}' "$svc" | grep -q "^ /etc/$svc/$svc.json " ||
      fail "$svc: conffile not recorded"
    # The system user and group of the unit, with no login and its state
    # directory as home; nothing on the host.
    grep -q "^$svc:x:[0-9]*:[0-9]*:$svc service:/var/lib/$svc:/usr/sbin/nologin\$" \
      "$root/etc/passwd" || fail "$svc: no system user: $(cat "$root/etc/passwd")"
    grep -q "^$svc:x:" "$root/etc/group" || fail "$svc: no group"
    local uid
    uid=$(grep "^$svc:" "$root/etc/passwd" | cut -d: -f3)
    ((uid < 1000)) || fail "$svc: uid $uid is not a system one"
  done
  for emu in "${emulators[@]}"; do
    [[ -x $root/usr/bin/$emu ]] || fail "$emu: no binary"
  done

  # Upgrade: an edited conffile and the state the service saved both stay.
  for svc in "${services[@]}"; do
    sed -i 's/"log_level": "info"/"log_level": "debug"/' "$root/etc/$svc/$svc.json"
    mkdir -p "$root/var/lib/$svc"
    echo '{"saved": true}' >"$root/var/lib/$svc/$svc.json"
  done
  local next=$scratch/next
  rm -rf "$next" && mkdir -p "$next"
  for p in "${services[@]}" light-emulators; do bump "$p" "$next"; done
  rdpkg "$root" -i "$next"/*.deb
  for svc in "${services[@]}"; do
    expect_contains "$(dpkg-query "${db[@]}" -W -f='${Version}' "$svc")" "+next" "$svc upgraded"
    grep -q '"log_level": "debug"' "$root/etc/$svc/$svc.json" ||
      fail "$svc: the upgrade replaced the edited configuration"
    grep -q '"saved": true' "$root/var/lib/$svc/$svc.json" ||
      fail "$svc: the upgrade lost the saved state"
    [[ $(grep -c "^$svc:" "$root/etc/passwd") -eq 1 ]] || fail "$svc: user made twice"
  done

  # Removal keeps configuration and state; a purge removes both.
  for svc in "${services[@]}"; do
    rdpkg "$root" -r "$svc"
    [[ -f $root/etc/$svc/$svc.json && -f $root/var/lib/$svc/$svc.json ]] ||
      fail "$svc: removal took configuration or state"
    [[ ! -e $root/usr/bin/$svc ]] || fail "$svc: removal left the binary"
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
    ln -sf "/lib/systemd/system/$svc.service" \
      "$root/etc/systemd/system/multi-user.target.wants/$svc.service"
    rdpkg "$root" -P "$svc"
    [[ ! -e $root/etc/$svc/$svc.json ]] || fail "$svc: purge left the configuration"
    [[ ! -e $root/var/lib/$svc ]] || fail "$svc: purge left the state directory"
    [[ ! -L $root/etc/systemd/system/multi-user.target.wants/$svc.service ]] ||
      fail "$svc: purge left the unit enabled"
  done
  echo "installed, upgraded, removed and purged in $root"
}

step_units() {
  command -v systemd-analyze >/dev/null || {
    echo "systemd-analyze is not installed: skipped"
    exit 77
  }
  local dir=$scratch
  rm -rf "$dir" && mkdir -p "$dir/usr/bin"
  for svc in "${services[@]}"; do
    local f
    f=$(deb "$svc")
    dpkg-deb --fsys-tarfile "$f" | tar -xO "./lib/systemd/system/$svc.service" \
      >"$dir/$svc.service.orig"
    dpkg-deb --fsys-tarfile "$f" | tar -xO "./usr/bin/$svc" >"$dir/usr/bin/$svc"
    chmod 755 "$dir/usr/bin/$svc"
    # The unit as packaged, with its binary where this test unpacked it.
    sed "s|/usr/bin/$svc|$dir/usr/bin/$svc|g" "$dir/$svc.service.orig" >"$dir/$svc.service"
    local out
    out=$(systemd-analyze verify --man=no "$dir/$svc.service" 2>&1) || {
      echo "$out"
      fail "$svc.service does not verify"
    }
    # Warnings (an unknown key, a bad value) leave the status at 0.
    [[ -z $out ]] || fail "$svc.service: $out"
    # The hardening the README promises.
    for line in "User=$svc" "StateDirectory=$svc" "Restart=on-failure" "NoNewPrivileges=yes" \
        "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "CapabilityBoundingSet=" \
        "Environment=APP_CONFIG=/var/lib/$svc/$svc.json" "TimeoutStopSec=30s"; do
      grep -qx "$line" "$dir/$svc.service" || fail "$svc.service: no $line"
    done
    if grep -q '^AmbientCapabilities=.' "$dir/$svc.service"; then
      fail "$svc.service grants capabilities"
    fi
    systemd-analyze security --offline=yes "$dir/$svc.service" 2>/dev/null | tail -n 1 || true
  done
  echo "units verified"
}

step_start() {
  command -v redis-server >/dev/null || fail "redis-server is missing"
  local dir=$scratch
  rm -rf "$dir" && mkdir -p "$dir"
  local redis_port
  redis_port=$(start_redis "$dir")
  for svc in "${services[@]}"; do
    local f sdir
    f=$(deb "$svc")
    sdir=$dir/$svc
    mkdir -p "$sdir/root"
    dpkg-deb -x "$f" "$sdir/root"
    # As the unit does: the state directory's copy of the configuration.
    mkdir -p "$sdir/state"
    cp "$sdir/root/etc/$svc/$svc.json" "$sdir/state/$svc.json"
    start_service "$svc" "$sdir" "$redis_port"
  done
  echo "every service started from its packaged configuration and stopped on SIGTERM"
}

# start_redis <dir>: starts a private redis-server on a free loopback port,
# prints the port; the server ends with this script.
start_redis() {
  local dir=$1 port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 30000))
    redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
      >"$dir/redis.log" 2>&1 &
    local pid=$!
    for _ in $(seq 1 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "$pid" >"$dir/redis.pid"
        echo "$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  fail "redis-server did not start: $(cat "$dir/redis.log")"
}

stop_redis() {
  [[ -f $scratch/redis.pid ]] || return 0
  kill "$(cat "$scratch/redis.pid")" 2>/dev/null || true
}

# start_service <svc> <dir> <redis_port>: runs the unpacked binary on its
# packaged configuration on a free loopback port, waits for /_ping, stops it
# with SIGTERM and expects status 0 with "shutdown complete".
start_service() {
  local svc=$1 sdir=$2 redis_port=$3 port pid
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    APP_CONFIG=$sdir/state/$svc.json REDIS_URL=redis://127.0.0.1:$redis_port/0 \
      "$sdir/root/usr/bin/$svc" -host 127.0.0.1 -port "$port" >"$sdir/out.log" 2>&1 &
    pid=$!
    local up=0
    for _ in $(seq 1 300); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        up=1
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if ((up)); then
      local ping
      ping=$(exec 3<>"/dev/tcp/127.0.0.1/$port" &&
        printf 'GET /_ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3 &&
        timeout 10 cat <&3)
      expect_contains "$ping" "pong" "$svc /_ping"
      kill -TERM "$pid"
      # The unit's TimeoutStopSec.
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "$svc: still running 30 s after SIGTERM: $(cat "$sdir/out.log")"
      fi
      local status=0
      wait "$pid" || status=$?
      [[ $status -eq 0 ]] || fail "$svc: status $status after SIGTERM: $(cat "$sdir/out.log")"
      grep -q 'msg="shutdown complete"' "$sdir/out.log" ||
        fail "$svc: no clean stop: $(cat "$sdir/out.log")"
      grep -q 'failed to load config' "$sdir/out.log" && fail "$svc: configuration refused"
      echo "$svc: up on its packaged configuration, stopped cleanly"
      return 0
    fi
    # The port was taken between the probe and the bind: try another.
    wait "$pid" 2>/dev/null || true
    grep -q 'failed to load config' "$sdir/out.log" &&
      fail "$svc: configuration refused: $(cat "$sdir/out.log")"
  done
  fail "$svc did not start: $(cat "$sdir/out.log")"
}

mkdir -p "$scratch"
case $step in
  build) step_build ;;
  contents) step_contents ;;
  lintian) step_lintian ;;
  install) step_install ;;
  units) step_units ;;
  start)
    trap stop_redis EXIT
    step_start
    ;;
  *) fail "unknown step $step" ;;
esac
# A failed step keeps its files for a look; a passed one frees the space
# (the sanitizer builds' packages unpack to gigabytes).
rm -rf "$scratch"
