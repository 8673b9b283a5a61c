#!/usr/bin/env bash
# The run command: sets up, builds, and runs the bridge (headless window) against stand-ins for
# the terminal (FTP with a picture) and the portal, on loopback. It posts one recognition the
# way the terminal does and shows what the bridge did with it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target pmrface
bridge=$PWD/build/default/app/main/pmrface

work=$(mktemp -d /tmp/pmrface-demo.XXXXXX)
portal_port=${PMRFACE_DEMO_PORTAL_PORT:-8800}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

/usr/bin/python3 tools/demo_standins.py "$work" "$portal_port" "$work/ready" &
pids+=($!)
for _ in $(seq 200); do [[ -f "$work/ready" ]] && break; sleep 0.05; done
ftp_port=$(awk '{print $2}' "$work/ready")

mkdir -m 700 "$work/run"
mkfifo "$work/commands"
# The terminal's clock runs in UTC+8, as the school PC's does.
TZ=${TZ:-Asia/Shanghai} PROGRAMFILES="$work/pf" XDG_RUNTIME_DIR="$work/run" PMRFACE_UI=headless \
  PMRFACE_BIND_ADDRESS=127.0.0.1 PMRFACE_PORTAL_HOST="127.0.0.1:$portal_port" \
  bash -c 'cd "$1" && exec "$2"' _ "$work" "$bridge" < "$work/commands" > "$work/bridge.out" 2>&1 &
pids+=($!)
exec 3> "$work/commands"

for _ in $(seq 200); do
  (exec 4<>/dev/tcp/127.0.0.1/8090) 2>/dev/null && break
  sleep 0.05
done
# One second after start the bridge binds: identity and school code from the portal, then the
# first pages (the live list on the left). The operator then opens the points page (积分).
for _ in $(seq 100); do grep -q 'navigate\[left\]' "$work/bridge.out" && break; sleep 0.1; done
echo "menu 积分" >&3

now_ms=$(( $(date +%s%N) / 1000000 ))
body="{\"personId\":\"1001\",\"type\":\"face_0\",\"path\":\"ftp://anonymous:58317094@127.0.0.1:$ftp_port/snap/demo1.jpg\",\"time\":$now_ms}"
echo "terminal: POST http://127.0.0.1:8090/index.html $body"
echo "terminal: reply $(curl -s --max-time 30 --data-binary "$body" http://127.0.0.1:8090/index.html)"

for _ in $(seq 100); do grep -q '张图片已上传' "$work/bridge.out" && grep -q 'script\[left\]' "$work/bridge.out" && break; sleep 0.1; done
echo "menu N8" >&3
exec 3>&-
wait "${pids[1]}" || true

echo "---- bridge output"
cat "$work/bridge.out"
echo "---- picture folder: $(dirname "$bridge")/pic"
ls -l "$(dirname "$bridge")/pic"
rm -rf "$work"
