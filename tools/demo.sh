#!/usr/bin/env bash
# The demo: arena-sim with one robot in the background (its output in <build>/arena-sim.log),
# posctl in the foreground against it. Refuses to start when something already listens on the
# tracker port (a leftover arena-sim, or a real tracker), waits until the arena accepts tracker
# connections before posctl starts, and stops the arena however posctl ends (q, Ctrl-C, a
# closed terminal, a crash).
# Usage: tools/demo.sh [build-dir]     (default: build)
set -euo pipefail

build_dir=${1:-build}
arena_sim=$build_dir/bin/arena-sim
posctl=$build_dir/bin/posctl
log=$build_dir/arena-sim.log

# posctl always connects to the tracker on this port.
tracker_port=3000
robot_address=1
image_width=640  # [px]
image_height=480 # [px]
seed=${SEED:-1}
# How long arena-sim may take to start listening.
start_timeout_s=10 # [s]

for program in "$arena_sim" "$posctl"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; run 'make demo' (or build the targets posctl and arena-sim)" >&2
        exit 1
    fi
done

# True when something accepts TCP connections on 127.0.0.1 at the port.
port_accepting() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

if port_accepting "$tracker_port"; then
    echo "demo: something already listens on 127.0.0.1 port $tracker_port, where the tracker goes." >&2
    echo "demo: a leftover arena-sim or a running tracker? Stop it and try again." >&2
    if command -v ss >/dev/null 2>&1; then
        ss -ltnp "sport = :$tracker_port" >&2 || true
    fi
    exit 1
fi

arena_pid=
stop_arena() {
    if [ -n "$arena_pid" ]; then
        kill -TERM "$arena_pid" 2>/dev/null || true
        wait "$arena_pid" 2>/dev/null || true
        arena_pid=
        # arena-sim ends by printing each robot's final pose; posctl may have left the cursor
        # inside a line.
        echo
        echo "arena-sim stopped; where the robot ended up (more in $log):"
        sed -n '/^arena-sim: stopped after/,$p' "$log" | grep '^robot ' || true
    fi
}
trap stop_arena EXIT
# A signal runs the cleanup through the EXIT trap, and the script ends as the signal asked.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# In a session of its own, so that Ctrl-C on the terminal reaches posctl (which then stops the
# robot) and not the arena; the EXIT trap stops the arena afterwards. The robot link takes a free
# UDP port, which posctl's robot library learns from ROBOT_LINK_PORT.
setsid "$arena_sim" --robots "$robot_address" --image-width "$image_width" \
    --image-height "$image_height" --position-noise 0.3 --seed "$seed" \
    --tracker-port "$tracker_port" --link-port 0 >"$log" 2>&1 </dev/null &
arena_pid=$!

link_port=
deadline=$((SECONDS + start_timeout_s))
while :; do
    if ! kill -0 "$arena_pid" 2>/dev/null; then
        wait "$arena_pid" 2>/dev/null || true
        arena_pid=
        echo "demo: arena-sim did not start:" >&2
        cat "$log" >&2
        exit 1
    fi
    # "arena-sim: tracker on 127.0.0.1:3000 (TCP), robot link on 127.0.0.1:41234 (UDP)"
    link_port=$(sed -n 's/.*robot link on 127\.0\.0\.1:\([0-9]*\) (UDP).*/\1/p' "$log")
    if [ -n "$link_port" ] && port_accepting "$tracker_port"; then
        break
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
        echo "demo: arena-sim does not accept tracker connections on port $tracker_port after ${start_timeout_s} s; its log:" >&2
        cat "$log" >&2
        exit 1
    fi
    sleep 0.1
done

# "robot 1 (particle 0): x=56.53 cm y=17.00 cm (301.49 px, 90.65 px) heading=..."
start=$(sed -n 's/^robot [0-9]* (particle [0-9]*): .*(\([0-9.]*\) px, \([0-9.]*\) px).*/(\1, \2) px/p' "$log" | head -n 1)

cat <<EOF

  posctl demo: arena-sim plays the camera tracker and one robot (log: $log)

  robot address:  $robot_address (type it at the address prompt), starting at $start
  camera image:   $image_width x $image_height px, origin at the top left, y grows downwards
  targets:        in image pixels, e.g. the centre $((image_width / 2)) $((image_height / 2)),
                  the top-left region 100 100, the bottom-right region $((image_width - 100)) $((image_height - 100))

  posctl first turns the robot on the spot twice (binding, then scale), about 6 s.
  It asks for the next target once the robot is within 55 px, or every 4 s.
  Keys while it drives: q quits, space redoes the binding.

EOF

ROBOT_LINK_PORT=$link_port "$posctl"
