#!/usr/bin/python3
# Echoes its whole standard input (read to the end) after the headers.
import sys

data = sys.stdin.buffer.read()
out = sys.stdout.buffer
out.write(b'Content-Type: text/plain\r\n\r\nstdin=' + data)
