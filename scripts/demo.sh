#!/usr/bin/env bash
# Shows the bridge at work: builds veltrano, the stand-in SDK and the stand-in agent service, runs them in
# private folders (registry stand-in, log folder, TMPDIR for the socket) and walks through a greeting, a
# synchronous command, an asynchronous scan with its detections, a "Delete" and a failing command, then
# stops veltrano with SIGTERM and shows its log. Everything it made is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
jobs=$(nproc 2>/dev/null || echo 2)
wait_seconds=${VELTRANO_DEMO_WAIT:-20}

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
heading() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
note() { printf '   %s\n' "$*"; }

heading "Setting up: Debian packages (only those missing)"
"$root/scripts/setup.sh"

heading "Building veltrano, the stand-in SDK and the stand-in agent service (build/demo, release)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$jobs" --target veltrano epsdk veltrano-agentservice >/dev/null
veltrano="$build/qtstatic/veltrano/veltrano"
service="$build/tools/agentservice/veltrano-agentservice"
sdk_dir="$build/tools/epsdk/sdk"
note "veltrano:       $veltrano"
note "stand-in SDK:   $sdk_dir/epsdk.dll"
note "stand-in agent: $service"

# Private folders; a short TMPDIR keeps the socket path well inside the limit of Unix socket names.
work=$(mktemp -d /tmp/veltrano-demo-XXXXXX)
service_pid=""
veltrano_pid=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    for pid in $veltrano_pid $service_pid; do
        if kill -0 "$pid" 2>/dev/null; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The log refuses folders that others may write to, whatever the umask.
(umask 022 && mkdir -p "$work/tmp" "$work/registry" "$work/data/QuorvaneAgent/logs")
cat >"$work/registry/registry64.ini" <<INI
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Endpoint Security]
InstallLocation=$sdk_dir/
INI
export TMPDIR="$work/tmp"
export XDG_DATA_DIRS="$work/data"
export VELTRANO_REGISTRY_DIR="$work/registry"

heading "Private folders (removed at the end)"
note "registry stand-in: $work/registry/registry64.ini (InstallLocation=$sdk_dir/)"
note "log folder:        $work/data/QuorvaneAgent/logs/"
note "socket:            $work/tmp/bitdefender_ipc"

# Waits until a line after the first $1 lines of $2 matches the extended regular expression $3.
wait_for() {
    local skip=$1 file=$2 pattern=$3
    local deadline=$((SECONDS + wait_seconds))
    until tail -n +"$((skip + 1))" "$file" 2>/dev/null | grep -Eq -- "$pattern"; do
        if ((SECONDS >= deadline)); then
            echo "demo: nothing matching '$pattern' in $file after ${wait_seconds}s" >&2
            tail -n 20 "$file" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
}

received() { wc -l <"$work/service.out"; }

# Sends one command through the agent service, then prints what came back once $2 has matched.
exchange() {
    local command=$1 pattern=$2
    local before
    before=$(received)
    printf '   sent:     %s\n' "$command"
    printf '%s\n' "$command" >&3
    wait_for "$before" "$work/service.out" "$pattern"
    # Give the texts that the same run sends right behind the awaited one a moment to arrive.
    sleep 0.2
    tail -n +"$((before + 1))" "$work/service.out" | sed 's/^/   received: /'
}

heading "Starting the stand-in agent service (listens on bitdefender_ipc, lines from a fifo become frames)"
mkfifo "$work/commands"
"$service" --stay <"$work/commands" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
# Held open read-write, so the service never sees the end of its input while the demo runs.
exec 3<>"$work/commands"
wait_for 0 "$work/service.err" '^LISTENING '
note "$(head -n 1 "$work/service.err")"

heading "1. Starting veltrano: it loads the SDK, connects and greets the service"
"$veltrano" >"$work/veltrano.out" 2>&1 &
veltrano_pid=$!
wait_for 0 "$work/service.out" 'BITDEFENDER_PW\|0'
note "greeting: $(head -n 1 "$work/service.out")"

heading "2. A synchronous command: the SDK's result comes back in a kind 3 reply"
note "(veltrano reads one command per second, so each reply takes up to a second)"
exchange '{"dst":"BITDEFENDER_PW","module":"demo","func":"Echo","data":"{\"op\":\"echo\",\"result\":{\"hello\":\"world\"}}"}' \
    'BITDEFENDER_PW\|3'

heading "3. An asynchronous scan: create a task, then run it with \"async\":\"true\""
exchange '{"dst":"BITDEFENDER_PW","module":"demo","func":"CreateScanTask","data":"{\"op\":\"CreateScanTask\",\"files\":[\"report.pdf\",\"eicar.com\",\"holiday-virus.exe\"]}"}' \
    'BITDEFENDER_PW\|3'
task_id=$(tail -n 1 "$work/service.out" | grep -Eo '"TaskId":[0-9]+' | head -n 1 | cut -d: -f2)
note "the run gets no reply of its own: detections arrive as product events (kind 1), then the run result (kind 2)"
exchange "{\"dst\":\"BITDEFENDER_PW\",\"module\":\"demo\",\"func\":\"RunScanTask\",\"async\":\"true\",\"data\":\"{\\\"op\\\":\\\"RunScanTask\\\",\\\"TaskId\\\":$task_id}\"}" \
    'BITDEFENDER_PW\|2'
threat_id=$(grep 'BITDEFENDER_PW|1' "$work/service.out" | grep -Eo '"ThreatId":[0-9]+' | head -n 1 | cut -d: -f2)

heading "4. Deleting detected threat $threat_id: the reply carries the service's \"add_data\""
exchange "{\"dst\":\"BITDEFENDER_PW\",\"module\":\"demo\",\"func\":\"Delete\",\"add_data\":{\"ThreatId\":$threat_id,\"requestedBy\":\"demo\"},\"data\":\"{\\\"op\\\":\\\"Delete\\\",\\\"ThreatId\\\":$threat_id}\"}" \
    'add_data'

heading "5. A command the SDK fails: the reply is empty, the error code goes to the log only"
exchange '{"dst":"BITDEFENDER_PW","module":"demo","func":"Fail","data":"{\"op\":\"fail\",\"code\":5}"}' \
    '"data":""'
wait_for 0 "$work/veltrano.out" 'RUN SYNC COMMAND RESULT:  "5"'
note "log: $(grep -m 1 'RUN SYNC COMMAND RESULT:  "5"' "$work/veltrano.out")"

heading "6. Stopping veltrano with SIGTERM"
kill -TERM "$veltrano_pid"
status=0
wait "$veltrano_pid" || status=$?
veltrano_pid=""
note "exit code: $status"
if [ "$status" -ne 0 ]; then
    echo "demo: veltrano ended with $status" >&2
    exit 1
fi

heading "7. The log file of this run"
log_file=$(head -n 1 "$work/veltrano.out" | sed 's/^Log file: //')
note "$log_file ($(wc -l <"$log_file") lines; every line also went to veltrano's standard output)"
note "a few of its lines:"
grep -E 'BEGIN VELTRANO|Libs path|START =|SEND: .*\|0|RUN SYNC COMMAND RESULT:  "5"|DESTRUCTOR' "$log_file" |
    cut -c1-160 | sed 's/^/     /'

kill -TERM "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=""

heading "Done: the private folders are removed now"
