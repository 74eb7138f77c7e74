#!/usr/bin/env bash
# The network and server socket tests, the local store's background writes, the PostgreSQL
# store's thread and the load test's worker threads under ThreadSanitizer: a small build of its own (no
# client, no benchmarks, only those test programs), run with every report fatal.
# Usage: bash scripts/test_threads.sh   (BUILD_DIR, JOBS as for scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --server-only

build_dir="${BUILD_DIR:-build/tsan}"
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DTALVOR_TSAN=ON -DTALVOR_SANITIZE=OFF \
  -DTALVOR_CLIENT=OFF -DTALVOR_BENCH=OFF
cmake --build "$build_dir" -j "$jobs" --target tests_engine tests_net tests_server tests_persistence tests_tools tests_postgres tests_app talvor talvor-record-service talvor-directory-service
bash scripts/make_dev_cert.sh "$build_dir" >/dev/null

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The server tests that put a GameServer behind real sockets; the rest of that program is
# single-threaded logic on the in-memory network; the realm tests run the bus client's threads.
# The admin endpoint answers on a thread of its own from what the game thread publishes.
server_filter='GameServerGuard.*:*GameServerSockets*:*NonFiniteReport*:ReplicationOverEnet.*:AdminEndpoint.*:Realm.*:RealmDirectory.*:GameServerCloud.DocumentAssembledOffTheGameThread*:GameServerCloud.DamagedDocument*'
# A frame loop handed to the thread that runs it.
(cd "$build_dir" && ./tests/tests_engine --gtest_filter='FrameLoop.RunningTakesTheLoopForTheRunningThread')
(cd "$build_dir" && ./tests/tests_net)
(cd "$build_dir" && ./tests/tests_server --gtest_filter="$server_filter")
(cd "$build_dir" && ./tests/tests_persistence --gtest_filter='BackgroundWrites*')
# The PostgreSQL store's thread under a GameServer, against a private PostgreSQL; and two
# GameServers handing a party's member over on a real bus and database.
(cd "$build_dir" && ./tests/tests_postgres --gtest_filter='PgRecords.*:PartiesAcrossProcesses.*')
# The cloud store's assembler thread behind a real stop.
(cd "$build_dir" && ./tests/tests_app --gtest_filter='StartupCloudStopLarge.*')
# The load test's bots on worker threads over real sockets.
(cd "$build_dir" && ./tests/tests_tools --gtest_filter='LoadTestSockets.*')
