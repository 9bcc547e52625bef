#!/usr/bin/env bash
# The watchdog's main job, end to end: a stand-in Wanderly client runs, the watchdog watches it,
# the client dies of SIGSEGV, the watchdog reports the crash event to a local HTTPS tracking
# endpoint (which prints what it received), writes the crash attachment and starts a stand-in
# launcher with it. Everything happens in a throwaway HOME and data directory; the endpoint has
# its own certificate authority, made for this run and trusted through SSL_CERT_FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target oak_watchdog oak_standin_client oak_standin_launcher oak_standin_endpoint

demo=$(mktemp -d /tmp/oak-demo-XXXXXX)
export HOME="$demo/home" OAK_LAUNCHER_DATA_DIR="$demo/data" OAK_STANDIN_RECORD="$demo/launcher.record"
mkdir -p "$HOME" "$demo/Wanderly.app"
cp build/tests/support/oak_standin_client "$demo/Wanderly.app/Wanderly"
cp build/tests/support/oak_standin_launcher "$demo/Launcher"

echo "== starting the local HTTPS tracking endpoint"
build/tests/support/oak_standin_endpoint --dir "$demo/endpoint" >"$demo/endpoint.out" 2>&1 &
endpoint=$!
trap 'kill "$endpoint" 2>/dev/null || true' EXIT
until [[ -s "$demo/endpoint/url" ]]; do sleep 0.05; done
export OAK_TRACKING_ENDPOINT="$(cat "$demo/endpoint/url")" SSL_CERT_FILE="$demo/endpoint/ca.pem"
echo "   listening at $OAK_TRACKING_ENDPOINT"

echo "== starting the stand-in Wanderly client"
"$demo/Wanderly.app/Wanderly" sleep &
client=$!
echo "== starting oak_watchdog on pid $client"
build/bin/oak_watchdog --pid "$client" --wanderly-exe "$demo/Wanderly.app/Wanderly" \
  --session-id 123e4567-e89b-12d3-a456-426614174000 --wanderly-version 0.9.1 \
  --launcher-exe "$demo/Launcher" >"$demo/watchdog.stdout" 2>"$demo/watchdog.stderr" &
watchdog=$!
until grep -q "Watching Wanderly pid" "$demo/watchdog.stdout" 2>/dev/null; do sleep 0.05; done

echo "== the client crashes (SIGSEGV)"
kill -SEGV "$client"
wait "$client" || true
wait "$watchdog"
echo "   watchdog exit status: $?"
for _ in $(seq 100); do grep -qx end "$OAK_STANDIN_RECORD" 2>/dev/null && break; sleep 0.05; done

echo
echo "== the watchdog's log ($HOME/Library/Logs/OakhollowLauncherLight/output.log)"
cat "$HOME/Library/Logs/OakhollowLauncherLight/output.log"
echo
echo "== what the tracking endpoint received"
cat "$demo/endpoint.out"
echo
echo "== the crash attachment"
ls -l "$OAK_LAUNCHER_DATA_DIR/crash-reports"
cat "$OAK_LAUNCHER_DATA_DIR"/crash-reports/*.json
echo
echo
echo "== what the relaunched stand-in launcher saw"
cat "$OAK_STANDIN_RECORD"
echo
echo "(demo files kept in $demo)"
