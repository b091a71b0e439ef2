#!/bin/sh
# A redirect that also claims status 200.
printf 'Location: /elsewhere.html\r\nStatus: 200 OK\r\n\r\n'
