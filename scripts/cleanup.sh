# Undoing what a script changes on the machine, when it ends: passed, failed
# or interrupted (Ctrl-C, SIGTERM). Sourced; a script adds the commands that
# undo each change to `cleanups` as it makes it, and they run last first.
cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  cleanups=()
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
