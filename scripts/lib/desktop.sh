# Shared by the desktop scripts (sourced, not run): a desktop of the script's own (Xvfb, a
# session bus, openbox), and finding and clicking the program's window on it.
# Needs: Xvfb, dbus-daemon, openbox, xdotool, xwininfo and xprop (x11-utils), /usr/bin/python3.

desktop_pids=()

# desktop_start WORKDIR [SCREEN]: starts the three and exports DISPLAY and DBUS_SESSION_BUS_ADDRESS.
desktop_start() {
  local work=$1 screen=${2:-1920x1080x24} n
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$work/xvfb.display" 2>"$work/xvfb.log" &
  desktop_pids+=($!)
  for n in $(seq 100); do [ -s "$work/xvfb.display" ] && break; sleep 0.1; done
  [ -s "$work/xvfb.display" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -1 "$work/xvfb.display")"
  dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus.address" &
  desktop_pids+=($!)
  for n in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.1; done
  [ -s "$work/bus.address" ] || { echo "dbus-daemon did not start" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus.address")
  export NO_AT_BRIDGE=1
  openbox --sm-disable >/dev/null 2>&1 &
  desktop_pids+=($!)
  for n in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id #' && return 0
    sleep 0.1
  done
  echo "openbox did not start" >&2
  return 1
}

# Stops what desktop_start started, newest first.
desktop_stop() {
  local i
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do
    kill "${desktop_pids[i]}" 2>/dev/null || true
    wait "${desktop_pids[i]}" 2>/dev/null || true
  done
  desktop_pids=()
}

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails after SECONDS.
wait_for() {
  local until=$(($(date +%s%N) + $1 * 1000000000))
  shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$until" ] || return 1
    sleep 0.05
  done
}

# The mapped top-level window titled exactly "Tarvellon" (nothing when there is none).
shown_window() { xdotool search --onlyvisible --name '^Tarvellon$' 2>/dev/null | head -1; }
window_shown() { [ -n "$(shown_window)" ]; }
window_hidden() { [ -z "$(shown_window)" ]; }

# page_click WINDOW X Y: a left click on the page's point (X, Y) of its own 1500 x 800 layout,
# which the page scales uniformly into the window and centres.
page_click() {
  local id=$1 size w h
  size=$(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  read -r w h <<<"$size"
  read -r px py < <(awk -v w="$w" -v h="$h" -v x="$2" -v y="$3" 'BEGIN {
    f = w / 1500; if (h / 800 < f) f = h / 800
    printf "%d %d\n", (w - 1500 * f) / 2 + x * f + 0.5, (h - 800 * f) / 2 + y * f + 0.5 }')
  xdotool mousemove --window "$id" "$px" "$py" click 1
}

# Centres of the page's controls in its 1500 x 800 layout (measured in WebKitGTK).
PAGE_NAV_INICIO="1058.5 27.5"
PAGE_NAV_DIAG="1170 27.5"
PAGE_NAV_AJUSTES="1276.5 27.5"
PAGE_CLOSE="1474 27.5"
PAGE_LANG_OPEN="1422 224.5"  # on the settings screen
PAGE_LANG_ES="750 401.5"     # in the language sheet

# ui_get PORT TARGET: the body of one GET on the interface server (at most 5 seconds).
ui_get() {
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" "$2" >&3
    sed "1,/^\r\$/d" <&3' _ "$1" "$2" 2>/dev/null || true
}

# ui_diag PORT: the interface server's diagnostics counters line.
ui_diag() { ui_get "$1" /__diag | head -1; }

# A loopback TCP port the kernel reports free.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# tree_pids PID: PID and all its descendants.
tree_pids() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1"); do tree_pids "$p"; done
}
