#!/usr/bin/env bash
# The demo of scripts/run.sh, kept running until Ctrl-C.
exec bash "$(dirname "$0")/run.sh" --keep "$@"
