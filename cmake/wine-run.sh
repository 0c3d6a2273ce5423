#!/bin/sh
# Runs a Windows program under Wine with its exit status passed through. Uses $WINEPREFIX as
# given (scripts/test-windows.sh makes a fresh one per run) and keeps Wine's own chatter off
# the program's standard error unless WINEDEBUG asks for it.
: "${WINEDEBUG:=-all}"
export WINEDEBUG
exec wine "$@"
