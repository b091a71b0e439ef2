#!/bin/sh
# Lists the descriptors the program was started with (ls adds one for the listing).
printf 'Content-Type: text/plain\r\n\r\n'
exec ls /proc/self/fd
