#!/bin/sh
# Stands in for a terminal program: writes the arguments it was given, one per line.
printf '%s\n' "$@" > "$KELVARA_RECORDED_ARGS.tmp" && mv "$KELVARA_RECORDED_ARGS.tmp" "$KELVARA_RECORDED_ARGS"
