#!/bin/sh
# Prints its working folder and its arguments.
printf 'Content-Type: text/plain\r\n\r\n'
printf 'cwd=%s\n' "$(pwd)"
for a in "$@"; do printf 'arg=%s\n' "$a"; done
