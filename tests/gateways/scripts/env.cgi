#!/usr/bin/python3
# Prints the environment it was started with, one NAME=value line per entry, in order.
import sys

with open('/proc/self/environ', 'rb') as f:
    data = f.read()
out = sys.stdout.buffer
out.write(b'Content-Type: text/plain\r\n\r\n')
out.write(data.replace(b'\0', b'\n'))
