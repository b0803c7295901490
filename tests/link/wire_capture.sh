#!/usr/bin/env bash
# Captures a link between two link-peers on one loopback address with tshark, with GnuTLS's key
# log, pushes one TCP connection and one UDP packet through it, and prints what tshark decodes.
# Usage: wire_capture.sh LINK_PEER WORK_DIR LOOPBACK_PREFIX (three octets, such as 127.93.4)
set -u
peer="$1"; dir="$2"; net="$3"
mkdir -p "$dir"; cd "$dir" || exit 1
rm -f ./*.json cap.pcapng keys*.txt tshark.out
export PELSAR_LINK_STUN=
# Waits up to 30 s for a line matching $2 in file $1.
wait_for() {
    local deadline=$((SECONDS + 30))
    until grep -q "$2" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}
# Each packet's UDP payload is printed once it is in the capture file.
timeout 120 tshark -i lo -f "host $net.5" -w cap.pcapng -P -l -T fields -e udp.payload \
    >tshark.out 2>tshark.log &
capture=$!
wait_for tshark.log "Capturing on"
SSLKEYLOGFILE="$dir/keys-server.txt" timeout 100 "$peer" run --local-ip "$net.5" --role "server:$net.6" \
    --offer-out s.json --peer-offer c.json --echo >s.log 2>&1 &
server=$!
SSLKEYLOGFILE="$dir/keys-client.txt" timeout 100 "$peer" run --local-ip "$net.5" --role "client:$net.7" \
    --offer-out c.json --peer-offer s.json >c.log 2>&1 &
client=$!
wait_for c.log '"Connected"'
/usr/bin/python3 - "$net.7" "$net.5" <<'PY'
import socket, sys
host, captured = sys.argv[1], sys.argv[2]
s = socket.create_connection((host, 48010)); s.sendall(b'RTSPDATA'); s.shutdown(socket.SHUT_WR); s.recv(100)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(1)
# A datagram may be lost; it is sent again until its echo comes back.
for _ in range(30):
    u.sendto(b'DGRAMDATA', (host, 47998))
    try:
        u.recvfrom(100)
        break
    except socket.timeout:
        pass
# Loopback packets reach the capture in the order they were sent: once this one is in the file,
# so is everything the exchange above put on the wire.
u.sendto(b'pelsar-capture-end', (captured, 9))
PY
wait_for tshark.out "$(printf 'pelsar-capture-end' | od -An -tx1 | tr -d ' \n')"
kill -TERM "$client" "$server" 2>/dev/null; wait "$client" "$server" 2>/dev/null
kill -INT "$capture" 2>/dev/null; wait "$capture" 2>/dev/null
# One key log per process: two writers on one file could interleave their lines.
cat keys-server.txt keys-client.txt >keys.txt
tshark -r cap.pcapng -o "tls.keylog_file:$dir/keys.txt" -Y quic -T fields -E separator='|' \
    -e quic.version -e tls.handshake.type -e tls.handshake.extensions_alpn_str \
    -e tls.handshake.extensions.supported_version -e quic.stream_data -e quic.frame_type 2>/dev/null
tshark -r cap.pcapng -o "tls.keylog_file:$dir/keys.txt" -Y "tls.handshake.type==11" -V 2>/dev/null \
    | grep -c "dNSName: pelsar-link" | sed 's/^/certificates /'
tshark -r cap.pcapng -o "tls.keylog_file:$dir/keys.txt" -x -Y "quic.frame_type==49" 2>/dev/null \
    | grep -q "bb 7e 00 00 44 47 52 41 4d" && echo "datagram header seen"
