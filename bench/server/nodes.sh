#!/usr/bin/env bash
# Several server nodes on a Redis and a PostgreSQL of their own (in a temporary folder, on
# Unix sockets, PostgreSQL as the user nobody), then build/bench/server/nodes_bench.
# usage: bench/server/nodes.sh [nodes] [hosts] [viewers] [round trips] [mean ms between them] [attack]
# ("attack": the relay phase runs beside the attack mix, spread over all the nodes)
set -euo pipefail
cd "$(dirname "$0")/../.."
bench=build/bench/server/nodes_bench
[[ -x $bench ]] || { echo "nodes.sh: build the nodes_bench target first" >&2; exit 1; }
pg=/usr/lib/postgresql/15/bin
# A node holds a socket for each of its hosts, of its share of a killed node's hosts, and
# of the viewers; the bench's host processes hold at most 12,500 each: raise the descriptor
# limit when that is allowed (root with CAP_SYS_RESOURCE), else say so.
nodes=${1:-4}
per_node=$(( ${2:-100000} / nodes ))
need=$(( per_node + (nodes > 1 ? per_node / (nodes - 1) : 0) + ${3:-2000} + 1024 ))
(( need < 12500 + 1024 )) && need=$(( 12500 + 1024 ))
if (( $(ulimit -Hn) < need )) && ! ulimit -Hn "$need" 2>/dev/null; then
  echo "nodes.sh: $need descriptors wanted, the hard limit is $(ulimit -Hn) and cannot be raised here" >&2
fi
ulimit -Sn "$(ulimit -Hn)"
dir=$(mktemp -d /tmp/kestro-nodes-XXXXXX)
chmod 755 "$dir"
mkdir -p "$dir/pg" "$dir/run" "$dir/redis"
as_nobody=()
if [[ $(id -u) == 0 ]]; then
  chown nobody: "$dir/pg" "$dir/run"
  as_nobody=(runuser -u nobody --)
fi
stop() {
  # pg_pid may be runuser's, which does not pass the signal on: the postmaster is told itself.
  if [[ -n ${pg_pid:-} ]]; then
    if [[ -f $dir/pg/postmaster.pid ]]; then
      kill -INT "$(head -1 "$dir/pg/postmaster.pid")" 2>/dev/null || true
    else
      kill -INT "$pg_pid" 2>/dev/null || true
    fi
    wait "$pg_pid" 2>/dev/null || true
  fi
  [[ -n ${redis_pid:-} ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap stop EXIT
"${as_nobody[@]}" "$pg/initdb" -D "$dir/pg" -U kestro --auth=trust --no-sync -E UTF8 --locale=C >"$dir/initdb.log"
"${as_nobody[@]}" "$pg/postgres" -D "$dir/pg" -k "$dir/run" -c listen_addresses= -c max_connections=200 \
  -c fsync=off -c synchronous_commit=off >"$dir/postgres.log" 2>&1 &
pg_pid=$!
redis-server --port 0 --unixsocket "$dir/redis/redis.sock" --unixsocketperm 700 --save '' --appendonly no \
  --dir "$dir/redis" >"$dir/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 600); do
  "$pg/pg_isready" -q -h "$dir/run" && [[ -S $dir/redis/redis.sock ]] && break
  sleep 0.1
done
"$pg/psql" -q -h "$dir/run" -U kestro -d postgres -c "CREATE DATABASE kestro" >/dev/null
"$bench" "postgresql://kestro@/kestro?host=$dir/run" "unix://$dir/redis/redis.sock" "$@"
