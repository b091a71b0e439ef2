#!/usr/bin/python3
# Header lines ended by LF alone, as many scripts write them.
print("Content-Type: text/plain")
print("X-Lf: 1")
print()
print("body line")
