#!/usr/bin/env bash
# Test hosts on this machine: network namespaces vmh1..vmhN, each with its own
# VDE switch and tap interface (10.77.1.k), joined to the master's switch and
# tap (10.77.0.1 in the root namespace) by a wirefilter that delays every
# frame by DELAY ms in each direction (the kernel here has no netem qdisc).
# Needs root and vde2.
#   bench/cluster/netns.sh up N DELAY_MS     (e.g. up 32 0.2)
#   bench/cluster/netns.sh down N
#   bench/cluster/netns.sh exec K CMD...     (run CMD in host K's namespace)
set -euo pipefail
run=/run/velmoran-netns
cmd=${1:?up, down or exec}

down() {
  local n=$1
  if [ -d "$run" ]; then
    for f in "$run"/*.pid; do
      [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    done
  fi
  sleep 0.3
  for k in $(seq 1 "$n"); do ip netns del "vmh$k" 2>/dev/null || true; done
  ip link del vmtap0 2>/dev/null || true
  rm -rf "$run"
}

up() {
  local n=$1 delay=$2
  down "$n"
  mkdir -p "$run"
  # One port per host and one for the tap (the default is 32 ports).
  vde_switch -d -n $((n + 8)) -s "$run/sw0" -t vmtap0 -p "$run/sw0.pid"
  ip addr add 10.77.0.1/16 dev vmtap0
  ip link set vmtap0 up
  for k in $(seq 1 "$n"); do
    ip netns add "vmh$k"
    ip netns exec "vmh$k" ip link set lo up
    ip netns exec "vmh$k" vde_switch -d -s "$run/sw$k" -t vmtap -p "$run/sw$k.pid"
    ip netns exec "vmh$k" ip addr add "10.77.1.$k/16" dev vmtap
    ip netns exec "vmh$k" ip link set vmtap up
    wirefilter --daemon -d "$delay" -v "$run/sw0:$run/sw$k" --pidfile "$run/wf$k.pid"
  done
  # The links come up with the switches; wait until every host answers.
  for k in $(seq 1 "$n"); do
    for try in $(seq 1 50); do
      ping -c 1 -W 1 "10.77.1.$k" >/dev/null 2>&1 && break
      sleep 0.1
    done
  done
}

case "$cmd" in
  up) up "${2:?N}" "${3:?DELAY_MS}" ;;
  down) down "${2:?N}" ;;
  exec) k=$2; shift 2; exec ip netns exec "vmh$k" "$@" ;;
  *) echo "usage: $0 up N DELAY_MS | down N | exec K CMD..." >&2; exit 2 ;;
esac
