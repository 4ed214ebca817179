#!/usr/bin/env bash
# make bench-compare: the workloads of tvnbench against tolvane and, in the same run, against
# vsftpd (Debian's package, with and without sendfile) driven by curl, plus the raw loopback
# limit (the same file streamed over one TCP connection with socat). Runs are interleaved
# (tolvane, peer, tolvane, peer, ...) because throughput drifts within minutes; the summary
# gives each server's median and the median of the per-round ratios tolvane / peer. Read, write and
# sessions also run over TLS: tolvane on its TLS port against vsftpd with TLS forced on every
# login and transfer (curl --ssl-reqd), both with the same self-signed certificate and key,
# which each client verifies.
#
# Both servers serve the very same files: vsftpd's user is the account tolvane's sessions run
# as, and its root is the benchmark's directory inside tolvane's user area. The account exists
# only inside a private mount namespace over private copies of the account files, so the
# machine's own accounts are never changed. Everything started here is stopped by its pid.
#
# usage: bench/compare.sh [BUILD_DIR]      (as root; settings below can be set in the environment)
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${ROUNDS:-5}
SIZE=${SIZE:-1G}                       # read and write
SESSIONS=${SESSIONS:-300}
ENTRIES=${ENTRIES:-10000}
LIST_REPEAT=${LIST_REPEAT:-5}
CLIENTS=${CLIENTS:-20}
CONCURRENT_SIZE=${CONCURRENT_SIZE:-100M}
HOLD_SESSIONS=${HOLD_SESSIONS:-1000}
HOLD_SECONDS=${HOLD_SECONDS:-10}
SETTLE=${SETTLE:-2.5}
# RESULTS_FILE: where to keep the raw figures ("round workload server value" lines).
PEER_USER=tvnbench

TVNBENCH=$BUILD/bin/tvnbench
# The password tvnbench gives its own server's account, and its MD5-crypt hash.
PASSWORD=bench
# shellcheck disable=SC2016 # the hash's dollars are its own
PASSWORD_HASH='$1$tvnbench$JJNnWrKqt2gmopQYEafwR.'

if [ "$(id -u)" -ne 0 ]; then
    echo "compare.sh: run as root (it installs packages and runs vsftpd)" >&2
    exit 2
fi
[ -x "$TVNBENCH" ] || { echo "compare.sh: no $TVNBENCH: build first" >&2; exit 2; }

# ---- outside the namespace: install what is missing, then re-enter privately ------------
if [ -z "${TVNBENCH_PRIVATE:-}" ]; then
    missing=()
    for tool in vsftpd:vsftpd socat:socat curl:curl python3:python3 unshare:util-linux; do
        command -v "${tool%%:*}" >/dev/null 2>&1 || [ -x "/usr/sbin/${tool%%:*}" ] ||
            missing+=("${tool#*:}")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "compare.sh: installing ${missing[*]}"
        # Installing must not start a server on the machine's public addresses.
        own_policy=
        if [ ! -e /usr/sbin/policy-rc.d ]; then
            printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
            chmod 755 /usr/sbin/policy-rc.d
            own_policy=1
        fi
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
        if [ -n "$own_policy" ]; then rm -f /usr/sbin/policy-rc.d; fi
    fi
    export TVNBENCH_PRIVATE=1
    exec unshare --mount --propagation private "$0" "$BUILD"
fi

# ---- inside the namespace --------------------------------------------------------------
work=$(mktemp -d /tmp/tvnbench-compare.XXXXXX)
chmod 755 "$work"
results=$work/results
pids=()

stop_all() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    if [ -n "${tolvane_pid:-}" ]; then
        kill -INT "$tolvane_pid" 2>/dev/null || true
        for _ in $(seq 1 150); do kill -0 "$tolvane_pid" 2>/dev/null || break; sleep 0.2; done
    fi
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
record() { echo "$round $1 $2 $3" >> "$results"; }   # workload server value

wait_port() {
    for _ in $(seq 1 100); do
        awk -v p="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
            END { exit !found }' /proc/net/tcp && return 0
        sleep 0.05
    done
    echo "compare.sh: nothing listens on port $1" >&2
    return 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The peer's account, in private copies of the account files.
make_account() {
    local id=2900
    while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id + 1)); done
    mkdir -p "$work/etc"
    local file
    for file in passwd shadow group; do
        cp -p "/etc/$file" "$work/etc/$file"
        mount --bind "$work/etc/$file" "/etc/$file"
    done
    echo "$PEER_USER:x:$id:$id:tvnbench peer:$work:/bin/bash" >> /etc/passwd
    echo "$PEER_USER:$PASSWORD_HASH:19000:0:99999:7:::" >> /etc/shadow
    echo "$PEER_USER:x:$id:" >> /etc/group
}

start_tolvane() {
    local line
    line=$("$TVNBENCH" --serve --tls --build "$BUILD" --root "$work/tolvane" \
        --service-user "$PEER_USER")
    tolvane_port=$(awk '{ print $2 }' <<< "$line")
    tolvane_pid=$(awk '{ print $4 }' <<< "$line")
    tolvane_tls_port=$(awk '{ print $12 }' <<< "$line")
    certificate=$(awk '{ print $14 }' <<< "$line")
    key=$(awk '{ print $16 }' <<< "$line")
    data=$work/tolvane/home/bench/Private/tvnbench
}

# vsftpd on 127.0.0.1, in the foreground as our child; $1 is YES or NO for sendfile, $2 (if
# given) "tls" for TLS on every login and transfer. Sets started_port and started_pid.
start_vsftpd() {
    local sendfile=$1 tls=${2:-} name=$1 port pasv
    port=$(free_port)
    pasv=$((20000 + RANDOM % 20000))
    mkdir -p /var/run/vsftpd/empty
    [ -n "$tls" ] && name=tls
    cat > "$work/vsftpd-$name.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$data
pam_service_name=vsftpd
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$pasv
pasv_max_port=$((pasv + 2000))
use_sendfile=$sendfile
# The only default turned off: this vsftpd's seccomp sandbox ends every LIST on new kernels.
seccomp_sandbox=NO
xferlog_enable=YES
xferlog_file=$work/vsftpd-$name.log
secure_chroot_dir=/var/run/vsftpd/empty
idle_session_timeout=300
max_clients=3000
max_per_ip=3000
CONF
    if [ -n "$tls" ]; then
        # tolvane's certificate and key, forced for logins and data. This vsftpd has no switch
        # for TLS 1.1 or 1.2; OpenSSL 3's security level refuses 1.1 and below anyway. Its
        # default cipher list names one that OpenSSL 3 no longer offers; and curl's data
        # connections need not take up the control connection's session.
        cat >> "$work/vsftpd-$name.conf" <<CONF
ssl_enable=YES
rsa_cert_file=$certificate
rsa_private_key_file=$key
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_sslv2=NO
ssl_sslv3=NO
ssl_tlsv1=NO
ssl_ciphers=HIGH
require_ssl_reuse=NO
CONF
    fi
    vsftpd "$work/vsftpd-$name.conf" &
    started_pid=$!
    pids+=("$started_pid")
    started_port=$port
    wait_port "$port"
}

tvnbench() {
    TVN_PASSWORD=$PASSWORD "$TVNBENCH" -p "$tolvane_port" -u bench@bench --size "$SIZE" \
        --sessions "$SESSIONS" --entries "$ENTRIES" --repeat "$LIST_REPEAT" --clients "$CLIENTS" \
        --concurrent-size "$CONCURRENT_SIZE" --hold-sessions "$HOLD_SESSIONS" \
        --hold-seconds "$HOLD_SECONDS" --settle "$SETTLE" "$@"
}

# One figure of tvnbench: the value of the line named $1.
tolvane_figure() {
    local name=$1
    shift
    tvnbench "$@" | awk -v n="$name" '$1 == n { print $2 }'
}

url() { echo "ftp://$PEER_USER:$PASSWORD@127.0.0.1:$1/$2"; }

# curl over TLS, which must verify the certificate: every login and transfer encrypted.
tls_curl() { curl --ssl-reqd --cacert "$certificate" "$@"; }

# Transfer rate of one curl run in MB/s, from the start of the transfer to its end.
curl_rate() {
    curl -s -S "$@" -w '%{size_download} %{size_upload} %{time_pretransfer} %{time_total}\n' |
        awk '{ printf "%.1f\n", ($1 + $2) / ($4 - $3) / 1e6 }'
}

peer_read() { curl_rate -o /dev/null "$(url "$1" large.bin)"; }

peer_tls_read() { curl_rate --ssl-reqd --cacert "$certificate" -o /dev/null "$(url "$1" large.bin)"; }

# $2 (if given): "tls" to upload over TLS.
peer_write() {
    local secure=()
    [ "${2:-}" = tls ] && secure=(--ssl-reqd --cacert "$certificate")
    sleep "$SETTLE"
    rm -f "$data/upload.bin"
    curl_rate "${secure[@]}" -T "$data/large.bin" "$(url "$1" upload.bin)"
}

# $2: a curl command ("curl", or "tls_curl" for TLS).
peer_sessions() {
    local start end client=${2:-curl}
    start=$(now)
    for _ in $(seq 1 "$SESSIONS"); do
        "$client" -s -S -o /dev/null "$(url "$1" small/)"
    done
    end=$(now)
    awk -v n="$SESSIONS" -v s="$(elapsed "$start" "$end")" 'BEGIN { printf "%.1f\n", n / s }'
}

# The middle value of the numbers on standard input, one a line.
median() {
    sort -n | awk '{ v[NR] = $1 } END { m = int((NR + 1) / 2); printf "%.2f\n", NR % 2 ? v[m] : (v[m] + v[m + 1]) / 2 }'
}

# A listing inside a session, as curl's trace times it: from the passive-mode command that
# opens the data connection to the reply that ends the LIST. The median of the timed runs,
# after one that warms the caches.
peer_listing() {
    curl -s -S -o /dev/null "$(url "$1" many/)"
    for _ in $(seq 1 "$LIST_REPEAT"); do
        curl -s -S -v --trace-time -o /dev/null "$(url "$1" many/)" 2>&1 |
            awk 'function at(clock, t) { split(clock, t, ":"); return t[1] * 3600 + t[2] * 60 + t[3] }
                 { sub(/\r$/, "") }
                 $2 == ">" && ($3 == "EPSV" || $3 == "PASV") { start = at($1) }
                 $2 == "<" && $3 == "226" { end = at($1) }
                 END { printf "%.3f\n", (end - start) * 1000 }'
    done | median
}

# What starting curl costs by itself: runs per second of a curl that reads an empty file.
curl_alone() {
    local start end
    start=$(now)
    for _ in $(seq 1 "$SESSIONS"); do curl -s file:///dev/null; done
    end=$(now)
    awk -v n="$SESSIONS" -v s="$(elapsed "$start" "$end")" 'BEGIN { printf "%.1f\n", n / s }'
}

peer_concurrent() {
    local start end clients=()
    start=$(now)
    for _ in $(seq 1 "$CLIENTS"); do
        curl -s -S -o /dev/null "$(url "$1" medium.bin)" &
        clients+=($!)
    done
    for pid in "${clients[@]}"; do wait "$pid"; done
    end=$(now)
    awk -v c="$CLIENTS" -v b="$(stat -c %s "$data/medium.bin")" -v s="$(elapsed "$start" "$end")" \
        'BEGIN { printf "%.1f\n", c * b / s / 1e6 }'
}

# The raw limit: large.bin streamed over one loopback TCP connection, large reads and writes.
raw_stream() {
    local port receiver start end
    port=$(free_port)
    socat -u -b 524288 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" OPEN:/dev/null &
    receiver=$!
    wait_port "$port"
    start=$(now)
    socat -u -b 524288 "OPEN:$data/large.bin" "TCP:127.0.0.1:$port"
    wait "$receiver"
    end=$(now)
    awk -v b="$(stat -c %s "$data/large.bin")" -v s="$(elapsed "$start" "$end")" \
        'BEGIN { printf "%.1f\n", b / s / 1e6 }'
}

make_account
start_tolvane
echo "tolvane on 127.0.0.1:$tolvane_port (pid $tolvane_pid); preparing the data"
tvnbench --prepare-only
start_vsftpd YES
sendfile_port=$started_port sendfile_pid=$started_pid
start_vsftpd NO
copying_port=$started_port
start_vsftpd NO tls
tls_port=$started_port
echo "vsftpd on 127.0.0.1:$sendfile_port (sendfile), :$copying_port (no sendfile) and" \
    ":$tls_port (TLS); tolvane's TLS port $tolvane_tls_port"
echo "$ROUNDS rounds; size $SIZE, $SESSIONS sessions, $ENTRIES entries, $CLIENTS clients of $CONCURRENT_SIZE"

for round in $(seq 1 "$ROUNDS"); do
    echo "round $round"
    record read tolvane "$(tolvane_figure read read)"
    record read vsftpd "$(peer_read "$sendfile_port")"
    record read vsftpd_nosendfile "$(peer_read "$copying_port")"
    record read raw "$(raw_stream)"
    record write tolvane "$(tolvane_figure write write)"
    record write vsftpd "$(peer_write "$sendfile_port")"
    record sessions tolvane "$(tolvane_figure sessions sessions)"
    record sessions vsftpd "$(peer_sessions "$sendfile_port")"
    record sessions_lean vsftpd "$(python3 "$HERE/ftp_client.py" sessions 127.0.0.1 \
        "$sendfile_port" "$PEER_USER" "$PASSWORD" "$SESSIONS" small | awk '{ print $2 }')"
    record sessions curl_alone "$(curl_alone)"
    record tls_read tolvane "$(tolvane_figure tls_read tls_read --tls-port "$tolvane_tls_port" \
        --ca "$certificate")"
    record tls_read vsftpd "$(peer_tls_read "$tls_port")"
    record tls_write tolvane "$(tolvane_figure tls_write tls_write --tls-port "$tolvane_tls_port" \
        --ca "$certificate")"
    record tls_write vsftpd "$(peer_write "$tls_port" tls)"
    record tls_sessions tolvane "$(tolvane_figure tls_sessions tls_sessions \
        --tls-port "$tolvane_tls_port" --ca "$certificate")"
    record tls_sessions vsftpd "$(peer_sessions "$tls_port" tls_curl)"
    record listing tolvane "$(tolvane_figure listing listing)"
    record listing vsftpd "$(peer_listing "$sendfile_port")"
    record concurrent tolvane "$(tolvane_figure concurrent concurrent)"
    record concurrent vsftpd "$(peer_concurrent "$sendfile_port")"
    record concurrent vsftpd_nosendfile "$(peer_concurrent "$copying_port")"
done

round=hold
echo "holding $HOLD_SESSIONS sessions on each server"
tvnbench hold | while read -r name value _; do record "$name" tolvane "$value"; done
python3 "$HERE/ftp_client.py" hold 127.0.0.1 "$sendfile_port" "$PEER_USER" "$PASSWORD" "$sendfile_pid" \
    "$HOLD_SESSIONS" "$HOLD_SECONDS" 2 small |
    while read -r name value _; do record "$name" vsftpd "$value"; done

echo
python3 "$HERE/summarize.py" "$results" "$HOLD_SESSIONS"
if [ -n "${RESULTS_FILE:-}" ]; then cp "$results" "$RESULTS_FILE"; fi
