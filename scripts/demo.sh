#!/usr/bin/env bash
# The quick start: installs what it needs from Debian, builds the agent and the development
# control plane, starts a private container engine (podman), a private Caddy and the control
# plane, enrols an agent whose files all live in one throw-away directory, deploys a small web
# application to it blue/green, deploys a new version while requests keep going through Caddy,
# shows what the control plane has seen, and stops and removes everything it started.
#
# Nothing outlives the script, also when it fails or is interrupted (the EXIT trap):
# - podman runs as its own API service with its storage, run, temporary and lock files under
#   the demo's directory, no CNI bridge (containers use slirp4netns) and every registry
#   blocked, in a private mount namespace whose /run, /var/lib and /var/tmp are overlays kept
#   in memory; the base image is imported from Debian's busybox-static. The containers are
#   removed through the engine at the end.
# - Caddy runs with its admin endpoint and its one plain-HTTP listener on free loopback ports,
#   its data and configuration under the demo's directory.
# - The agent verifies the control plane, and the source download from it, against the
#   system's CA bundle. Rather than adding the development CA to the host's trust store (which
#   a crash of this script could leave behind), the agent runs in a private mount namespace in
#   which a copy of the bundle with the development CA appended is bind-mounted over
#   /etc/ssl/certs/ca-certificates.crt. The mount exists only for that process and disappears
#   with it, whatever happens; so does the tmpfs that holds its runtime directory (the
#   environment files). That needs root, which installing packages needs anyway.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$0" "$@"; fi

demo_start=$(date +%s%N)
work=""
plane_pid=""
agent_pid=""
caddy_pid=""
engine_pid=""
load_pid=""
sock=""
pod=""
new_cgroups=()

# --- output -------------------------------------------------------------------------------

step() { printf '\n== %s\n' "$*"; }
# Seconds since $1 (date +%s%N), one decimal.
since() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }
# fail WHAT HOW [LOG]: says what failed and how to fix it, shows the end of LOG, and exits
# (the EXIT trap cleans up).
fail() {
  printf '\nFAILED: %s\n' "$1" >&2
  [ -n "${3:-}" ] && [ -s "$3" ] && { echo "--- last lines of $3:" >&2; tail -n 25 "$3" >&2; }
  printf 'how to fix: %s\n' "$2" >&2
  exit 1
}
# stage NAME HOW-TO-FIX COMMAND...: runs COMMAND with its output in a log of its own and
# prints one line with the stage's duration; on failure, the end of the log and the fix.
# (COMMAND runs where `set -e` does not apply: the stage functions return their failures.)
stage() {
  local name="$1" fix="$2" start
  shift 2
  start=$(date +%s%N)
  stage_n=$((stage_n + 1))
  stage_log="$logs/stage-$stage_n.log"
  local rc=0
  "$@" >"$stage_log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    printf '  %-64s %6s s\n' "$name" "$(since "$start")"
  elif [ "$rc" -eq 130 ] || [ "$rc" -eq 143 ]; then
    exit "$rc"  # interrupted (a build tool that handles SIGINT itself)
  else
    printf '  %-64s failed\n' "$name"
    fail "$name" "$fix" "$stage_log"
  fi
}
stage_n=0
stage_log=""
# Waits up to $1 seconds for a line matching $2 in file $3.
wait_for() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if grep -q -- "$2" "$3" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# --- cleaning up --------------------------------------------------------------------------

# Stops process $1 with SIGTERM, then SIGKILL after $2 seconds.
stop_pid() {
  local pid="$1" i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
engine() { curl -sS --max-time 60 --unix-socket "$sock" "$@"; }
# Kills every process whose command line names the demo's directory.
kill_named() {
  local f pid
  for f in $(grep -laF -- "$work/" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid="${f#/proc/}"
    pid="${pid%/cmdline}"
    [ "$pid" -eq $$ ] || kill -KILL "$pid" 2>/dev/null
  done
}
cleanup() {
  local rc=$? id pid cmd mounts i busy cg stale=()
  set +eu
  # Once begun, the clean-up runs to its end: a second interrupt does not cut it short.
  trap - EXIT
  trap '' INT TERM HUP
  [ -n "$work" ] || exit "$rc"
  stop_pid "$load_pid" 2
  stop_pid "$agent_pid" 15
  stop_pid "$plane_pid" 5
  stop_pid "$caddy_pid" 5
  if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
    # The application's containers go with the engine.
    for id in $(engine "http://d/v1.41/containers/json?all=1" 2>/dev/null |
      grep -o '"Id":"[0-9a-f]*"' | cut -d'"' -f4); do
      engine -X DELETE "http://d/v1.41/containers/$id?force=1&v=1" >/dev/null 2>&1
    done
  fi
  stop_pid "$engine_pid" 10
  # What the engine left behind when it was gone before the containers: first the helpers
  # that name the directory (conmon, whose exit command would restart a container, and
  # slirp4netns), then the containers' first processes by the pid files conmon keeps, then
  # whatever started meanwhile; their cgroups go below.
  kill_named
  for pid in "$pod"/runroot/vfs-containers/*/userdata/pidfile; do
    [ -s "$pid" ] || continue
    id="$(basename "$(dirname "$(dirname "$pid")")")"
    cmd="$(cat "$pid")"
    # Only while that process is still the container's (a stopped one's pid may be reused).
    grep -qs "libpod-$id" "/proc/$cmd/cgroup" && kill -KILL "$cmd" 2>/dev/null
    for cg in /sys/fs/cgroup/libpod_parent /sys/fs/cgroup/*/libpod_parent; do
      [ -d "$cg/libpod-$id" ] && stale+=("$cg/libpod-$id")
    done
  done
  kill_named
  for ((i = 0; i < 20; i++)); do
    busy=0
    for cg in "${stale[@]}" "${new_cgroups[@]}"; do
      [ -d "$cg" ] || continue
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || busy=1
    done
    [ "$busy" -eq 0 ] && break
    sleep 0.1
  done
  # Mounts under the directory (container run-time files), deepest first.
  mounts="$(awk -v d="$work/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r)"
  for cmd in $mounts; do umount -l "$cmd" 2>/dev/null; done
  rm -rf "$work"
  [ "$rc" -eq 0 ] || printf '\n(everything the demo started is stopped and %s is removed)\n' "$work" >&2
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# --- 1. packages --------------------------------------------------------------------------

work="$(mktemp -d /tmp/do-vevav-demo.XXXXXX)"
chmod 0755 "$work"
logs="$work/logs"
mkdir -p "$logs"

# The demo's own needs besides the build's (scripts/deps.sh lists them too; kept here so that
# the demo says what it runs on).
demo_packages=(podman runc conmon slirp4netns busybox-static tini caddy curl util-linux)
install_demo_packages() {
  local missing=() p
  for p in "${demo_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
      return 1
  fi
  # Caddy's Debian package enables a system service on port 80; the demo runs its own.
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet caddy 2>/dev/null; then
    systemctl stop caddy
  fi
  echo "ok: ${demo_packages[*]}"
}

step "installing what the demo needs from Debian"
stage "build dependencies (scripts/deps.sh)" \
  "check that the Debian archive is reachable (apt-get update) and run scripts/deps.sh" \
  bash scripts/deps.sh
stage "podman, slirp4netns, busybox-static, caddy" \
  "check that the Debian archive is reachable and run: apt-get install ${demo_packages[*]}" \
  install_demo_packages
source scripts/ccache-env.sh

# --- 2. build -----------------------------------------------------------------------------

# A build directory of its own: the agent built here trusts this run's control-plane key and
# downloads sources from 127.0.0.1, which the normal build (build/, used by the tests) must
# never do. The control plane checks deploy payloads with the same allow-list.
build=build-demo
plane="$work/plane"
devplane="$build/do-vevav-devplane"
step "building in $build/"
# configure [-DDOVEVAV_TRUSTED_KEYS=...]: the control plane does not depend on the key, so
# it is configured without one and not rebuilt when the key changes.
configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVEVAV_BUILD_BENCH=OFF \
    -DDOVEVAV_BUILD_TESTS=OFF -DDOVEVAV_FETCH_HOSTS=127.0.0.1 "$@"
}
build_plane() { configure && cmake --build "$build" --target do-vevav-devplane -j "$(nproc)"; }
stage "the development control plane (do-vevav-devplane)" \
  "see the compiler output above; scripts/deps.sh installs the build dependencies" build_plane
stage "control plane keys, CA and enrollment token" "see the log above" \
  "$devplane" init "$plane"
key="$(sed -n 's/^DOVEVAV_TRUSTED_KEYS=//p' "$stage_log")"
[ -n "$key" ] || fail "the control plane printed no signing key" "run $devplane init DIR by hand"
build_agent() {
  configure -DDOVEVAV_TRUSTED_KEYS="$key" && cmake --build "$build" --target do-vevav -j "$(nproc)"
}
stage "the agent (trusts key ${key:0:12}..., fetches from 127.0.0.1)" \
  "see the compiler output above" build_agent

# --- 3. engine, proxy, control plane -------------------------------------------------------

# A free TCP port on 127.0.0.1 (nothing answers a connection to it) other than those in $@,
# below the kernel's range of ephemeral ports, which outgoing connections take from.
free_port() {
  local p i low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range || low=32768
  [ "$low" -gt 12000 ] || low=32768
  for ((i = 0; i < 100; i++)); do
    p=$((10000 + RANDOM % (low - 10000)))
    case " $* " in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

step "starting a private container engine, Caddy and the control plane"
pod="$work/podman"
sock="$pod/podman.sock"
start_engine() {
  local b
  for b in /usr/bin/podman /usr/sbin/runc /usr/bin/conmon /usr/bin/slirp4netns /usr/bin/tini-static; do
    [ -x "$b" ] || { echo "missing $b"; return 1; }
  done
  mkdir -p "$pod"/{root,runroot,tmp,cni,cni-plugins,overlays}
  # runc: crun refuses hybrid cgroup hierarchies. cgroupfs: no systemd needed. No CNI plugin
  # at all: containers get slirp4netns (the agent's containerNetworkMode), so no bridge,
  # no iptables rule. File locks in the run directory instead of /dev/shm.
  cat >"$pod/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]
init_path = "/usr/bin/tini-static"
[engine]
runtime = "runc"
init_path = "/usr/bin/tini-static"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$pod/events.log"
lock_type = "file"
volume_path = "$pod/root/volumes"
[network]
network_backend = "cni"
cni_plugin_dirs = ["$pod/cni-plugins"]
network_config_dir = "$pod/cni"
EOF
  printf '[storage]\ndriver = "vfs"\ngraphroot = "%s/root"\nrunroot = "%s/runroot"\n' \
    "$pod" "$pod" >"$pod/storage.conf"
  printf '%s\n' 'unqualified-search-registries = []' \
    '[[registry]]' 'location = "docker.io"' 'blocked = true' \
    '[[registry]]' 'location = "quay.io"' 'blocked = true' >"$pod/registries.conf"
  # Besides its own directories, podman and runc write to fixed places: /var/lib/containers
  # (a blob cache), /run (runc's state, network namespaces) and /var/tmp. The service runs in
  # a private mount namespace in which those are overlays whose changes stay in memory, so
  # they vanish with the engine's last process, whatever happens to this script.
  # A session of its own: an interrupt from the terminal reaches the script, whose clean-up
  # then removes the containers through the engine before stopping it.
  setsid unshare --mount --propagation private -- sh -c '
    set -e
    ovl="$1"
    shift
    mount -n -t tmpfs -o mode=0700 demo-engine "$ovl"
    for d in /run /var/lib /var/tmp; do
      n="$(echo "$d" | tr / _)"
      mkdir -p "$ovl/$n/upper" "$ovl/$n/work"
      mount -n -t overlay -o "lowerdir=$d,upperdir=$ovl/$n/upper,workdir=$ovl/$n/work" demo-engine "$d"
    done
    exec "$@"' sh "$pod/overlays" \
    env CONTAINERS_CONF="$pod/containers.conf" CONTAINERS_STORAGE_CONF="$pod/storage.conf" \
    CONTAINERS_REGISTRIES_CONF="$pod/registries.conf" TMPDIR="$pod/tmp" \
    podman --root "$pod/root" --runroot "$pod/runroot" --tmpdir "$pod/tmp" \
    system service --time=0 "unix://$sock" </dev/null >"$logs/engine.log" 2>&1 &
  engine_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    if [ "$(engine "http://d/_ping" 2>/dev/null)" = "OK" ]; then
      echo "podman $(podman --version | awk '{print $3}') at $sock"
      return 0
    fi
    kill -0 "$engine_pid" 2>/dev/null || { cat "$logs/engine.log"; return 1; }
    sleep 0.1
  done
  cat "$logs/engine.log"
  return 1
}
# With cgroupfs, the engine makes libpod_parent cgroups; those it makes go again at the end.
new_cgroups=()
for c in /sys/fs/cgroup /sys/fs/cgroup/*/; do
  [ -e "${c%/}/libpod_parent" ] || new_cgroups+=("${c%/}/libpod_parent")
done
stage "podman API service (private storage, no bridge, no registry)" \
  "podman runs as root with runc, cgroupfs and a private mount namespace (unshare, tmpfs and
  overlay mounts); in a container, run the demo privileged. The engine's own words are above." \
  start_engine

caddy_admin=""
caddy_http=""
# Tries three pairs of ports: another program may take one between the check and the bind.
start_caddy() {
  local i attempt
  mkdir -p "$work/caddy"/{home,data,config}
  for ((attempt = 1; attempt <= 3; attempt++)); do
    caddy_admin="$(free_port)" && caddy_http="$(free_port "$caddy_admin")" || {
      echo "no free port on 127.0.0.1 between 10000 and the ephemeral range"
      return 1
    }
    printf '{"admin":{"listen":"127.0.0.1:%s"}}\n' "$caddy_admin" >"$work/caddy/initial.json"
    env -i HOME="$work/caddy/home" XDG_DATA_HOME="$work/caddy/data" \
      XDG_CONFIG_HOME="$work/caddy/config" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      caddy run --config "$work/caddy/initial.json" </dev/null >"$logs/caddy.log" 2>&1 &
    caddy_pid=$!
    for ((i = 0; i < 150; i++)); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$caddy_admin") 2>/dev/null; then
        echo "caddy admin at 127.0.0.1:$caddy_admin, HTTP for the apps at 127.0.0.1:$caddy_http"
        return 0
      fi
      kill -0 "$caddy_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_pid "$caddy_pid" 5
    caddy_pid=""
    cat "$logs/caddy.log"
    grep -q 'address already in use' "$logs/caddy.log" || return 1
  done
  return 1
}
stage "Caddy (admin and HTTP on free loopback ports)" \
  "Caddy's words are above; when a port was in use three times, run the demo again or stop what
  listens on 127.0.0.1 from port 10000 up to the ephemeral range" \
  start_caddy
echo "  Caddy: admin http://127.0.0.1:$caddy_admin, HTTP 127.0.0.1:$caddy_http"

start_plane() {
  "$devplane" serve "$plane" --listen 127.0.0.1:0 --ping-seconds 5 >"$logs/plane.log" 2>&1 &
  plane_pid=$!
  wait_for 30 '"control plane listening"' "$logs/plane.log" || { cat "$logs/plane.log"; return 1; }
  url="$(grep -o '"url":"[^"]*"' "$logs/plane.log" | head -1 | cut -d'"' -f4)"
  echo "listening at $url"
}
url=""
stage "the development control plane" "see its log above" start_plane
echo "  control plane at $url; what agents send goes to $plane/*.jsonl"

# --- 4. base image and application ------------------------------------------------------

step "a base image from Debian's busybox-static and a sample application"
host="hello.localhost"
app="app_01JDEM0APP0000000000000000"
site="$work/site"
secret="demo-secret-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
import_base() {
  local r="$work/rootfs" t
  mkdir -p "$r"/{bin,etc,tmp,proc,sys,dev,www}
  [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1 || {
    echo "/bin/busybox is missing or not the static one of busybox-static"
    return 1
  }
  cp /bin/busybox "$r/bin/busybox" || return 1
  for t in sh httpd wget cat echo ls env sleep true; do ln -s busybox "$r/bin/$t"; done
  echo 'root:x:0:0:root:/:/bin/sh' >"$r/etc/passwd"
  tar -C "$r" --owner=0 --group=0 -cf "$work/rootfs.tar" .
  engine -X POST -H 'Content-Type: application/x-tar' --data-binary @"$work/rootfs.tar" \
    "http://d/v1.41/images/create?fromSrc=-&repo=localhost/demo-base:1" | tee "$work/import.json"
  grep -q '"id":"sha256:' "$work/import.json"
}
stage "image localhost/demo-base:1 (imported through the engine's API)" \
  "see the engine's answer above; /bin/busybox comes from busybox-static" import_base
# write_site VERSION: the application's source directory.
write_site() {
  mkdir -p "$site"
  cat >"$site/Dockerfile" <<'EOF'
FROM localhost/demo-base:1
COPY index.html /www/index.html
EXPOSE 8080
CMD ["httpd", "-f", "-p", "8080", "-h", "/www"]
EOF
  printf '<!doctype html>\n<title>hello</title>\n<h1>Hello from do-vevav, version %s</h1>\n' "$1" \
    >"$site/index.html"
}
write_site 1
cat >"$work/app.json" <<EOF
{
  "applicationId": "$app",
  "source": "./site",
  "hostnames": ["$host"],
  "port": 8080,
  "build": {"strategy": "dockerfile", "dockerfilePath": "Dockerfile"},
  "healthCheck": {"type": "http", "path": "/", "intervalSeconds": 1, "timeoutSeconds": 2,
                  "retries": 1, "gracePeriodSeconds": 30},
  "strategy": {"kind": "blue_green", "drainSeconds": 2},
  "forceHttps": false,
  "env": {"GREETING": "hello"},
  "secrets": {"DEMO_API_KEY": "$secret"},
  "resources": {"cpuLimit": 0.5, "memoryLimitBytes": 67108864},
  "timeoutSeconds": 300
}
EOF
echo "  source $site: Dockerfile (FROM localhost/demo-base:1) and index.html (version 1)"
echo "  description $work/app.json: blue/green, HTTP health check on /, host $host,"
echo "  one secret environment variable DEMO_API_KEY (sealed to the agent's key)"

# --- 5. enrol and deploy -------------------------------------------------------------------

step "enrolling an agent whose files all live under $work/agent"
agent="$work/agent"
mkdir -p "$agent"
chmod 0750 "$agent"
# Where the engine and Caddy are, after "logLevel".
places="\\n  \"dockerSocket\": \"$sock\",\\n  \"containerNetworkMode\": \"slirp4netns\","
places+="\\n  \"caddyAdminUrl\": \"http://127.0.0.1:$caddy_admin\","
places+="\\n  \"caddyListen\": \"127.0.0.1:$caddy_http\","
sed -E -e 's#("(signingKeyPath|encryptionKeyPath|stateDir|runtimeDir|dataDir|logPath)": ")/#\1'"$agent"'/#' \
  -e 's#("controlPlaneUrl": ")[^"]*#\1'"$url"'#' \
  -e 's#("heartbeatSeconds": )[0-9]+#\15#' \
  -e "s#^  \"logLevel\": \"info\",#&$places#" \
  packaging/config.example.json >"$agent/config.json"
grep -q '"caddyListen"' "$agent/config.json" || fail "could not write the agent's configuration" \
  "packaging/config.example.json changed shape; adjust the sed in scripts/demo.sh"
echo "  engine $sock (slirp4netns), Caddy admin http://127.0.0.1:$caddy_admin, listen 127.0.0.1:$caddy_http"
echo "  heartbeats every 5 s instead of 30 s"
install -m 0600 "$plane/enrollment.token" "$agent/enrollment.token"
cat /etc/ssl/certs/ca-certificates.crt "$plane/ca.pem" >"$work/ca-bundle.crt"
# The runtime directory (the environment files, secrets included) is a tmpfs in the same
# private namespace: in memory only, seen by the agent alone, gone with it.
mkdir -p "$agent/run"
unshare --mount --propagation private -- sh -c '
  mount -n --bind "$1" /etc/ssl/certs/ca-certificates.crt &&
    mount -n -t tmpfs -o mode=0755 demo-agent-run "$2" && shift 2 && exec "$@"' sh \
  "$work/ca-bundle.crt" "$agent/run" "$build/do-vevav" run --config "$agent/config.json" \
  --enrollment-token "$agent/enrollment.token" >"$logs/agent.log" 2>&1 &
agent_pid=$!
wait_for 60 '"agent hello received"' "$logs/plane.log" ||
  fail "the agent did not connect" "see the agent's log above" "$logs/agent.log"
"$devplane" status "$plane" | head -3

status=0
# deploy N: sends the description and follows it; the output also goes to $work/deploy-N.txt.
deploy() {
  local start rc=0
  start=$(date +%s%N)
  # In the background, so that an interruption is handled at once (the clean-up stops it).
  "$devplane" deploy "$plane" "$work/app.json" --follow --timeout 300 2>&1 |
    tee "$work/deploy-$1.txt" | sed 's/^/  /' &
  wait $! || rc=$?
  echo "  ($(since "$start") s)"
  grep -q '^result succeeded' "$work/deploy-$1.txt" || rc=1
  return "$rc"
}
# The colour a result names: color KEY FILE.
color() { { grep -o "\"$1\": *\"[^\"]*\"" "$2" || true; } | head -1 | cut -d'"' -f4; }
# One request through Caddy: prints "<status> <body>".
via_caddy() {
  curl -s --max-time 5 -o "$work/body" -w '%{http_code}' -H "Host: $host" \
    "http://127.0.0.1:$caddy_http/" || true
}

step "application.deploy, version 1 (build, start, probe, switch Caddy)"
deploy 1 || fail "the first deploy did not succeed" \
  "read the result above and the agent's log (a failed build or start quotes the engine; when
  Caddy could not listen on 127.0.0.1:$caddy_http, another program took the port: run the demo again)" \
  "$logs/agent.log"
echo "  active colour: $(color activeColor "$work/deploy-1.txt")"

# --- 6. the page --------------------------------------------------------------------------

step "the page through Caddy: curl -H 'Host: $host' http://127.0.0.1:$caddy_http/"
code="$(via_caddy)"
echo "  HTTP $code"
sed 's/^/  /' "$work/body"
[ "$code" = 200 ] && grep -q 'version 1' "$work/body" ||
  fail "Caddy did not serve version 1" "see Caddy's log above" "$logs/caddy.log"

# --- 7. version 2 under load -------------------------------------------------------------

step "application.deploy, version 2, while requests keep going through Caddy"
write_site 2
load() {
  local sent=0 failed=0 code
  while [ ! -e "$work/load.stop" ]; do
    code="$(curl -s --max-time 5 -o "$work/load.body" -w '%{http_code}' -H "Host: $host" \
      "http://127.0.0.1:$caddy_http/" || true)"
    sent=$((sent + 1))
    if [ "$code" != 200 ] || ! grep -q 'version [12]<' "$work/load.body"; then
      failed=$((failed + 1))
      echo "request $sent: HTTP $code" >>"$work/load.failures"
    fi
  done
  echo "$sent $failed" >"$work/load.count"
}
load &
load_pid=$!
deployed=0
deploy 2 || deployed=$?
touch "$work/load.stop"
wait "$load_pid" || true
load_pid=""
read -r sent failed <"$work/load.count" || { sent=0; failed=0; }
echo "  requests through Caddy during the deploy: $sent sent, $failed failed"
[ "$deployed" -eq 0 ] || fail "the second deploy did not succeed" \
  "read the result above and the agent's log (the previous version keeps serving)" "$logs/agent.log"
echo "  colour switch: $(color previousColor "$work/deploy-2.txt") -> $(color activeColor "$work/deploy-2.txt")"
[ "$failed" -eq 0 ] || { status=1; head -n 5 "$work/load.failures"; }
code="$(via_caddy)"
echo "  the page now (HTTP $code):"
sed 's/^/  /' "$work/body"
[ "$code" = 200 ] && grep -q 'version 2' "$work/body" || status=1

# --- 8. what the control plane has seen ----------------------------------------------------

step "do-vevav-devplane status (after a fresh telemetry.request)"
"$devplane" send "$plane" telemetry.request --wait >"$work/telemetry.txt" 2>&1 || status=1
wait_for 15 'agent.heartbeat' "$plane/heartbeats.jsonl" || true
"$devplane" status "$plane" || status=1

step "the secret never shows in what the agent or the control plane wrote"
leaks=0
checked=0
# The agent's output and log file, the control plane's output, the deploy commands' output,
# and every record either side keeps. (The agent's environment files, the one place besides the
# engine where the secret must be, are in its private tmpfs.)
while IFS= read -r -d '' f; do
  checked=$((checked + 1))
  if grep -qF -- "$secret" "$f"; then
    echo "  FOUND in $f"
    leaks=$((leaks + 1))
  fi
done < <(find "$logs" "$work"/deploy-*.txt "$work/telemetry.txt" "$plane" "$agent" \
  -type f ! -name 'stage-*' -print0)
if [ "$leaks" -eq 0 ]; then
  echo "  not found in $checked files (agent log and output, control plane log and records)"
else
  status=1
fi

step "stopping the agent, the control plane, Caddy and the engine"
kill -TERM "$agent_pid"
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=""
echo "  agent stopped (exit status $agent_status)"
[ "$agent_status" -eq 0 ] || status=1
if [ "$status" -eq 0 ]; then
  step "demo passed in $(since "$demo_start") s: deployed, switched colours under load with 0 failed requests"
else
  step "demo FAILED; the agent's log ends with:"
  tail -n 40 "$logs/agent.log"
fi
exit "$status"
