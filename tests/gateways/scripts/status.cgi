#!/bin/sh
# A "not found" answer with a header of its own and a wrong length of its own.
printf 'Status: 404 Not Found\r\nContent-Type: text/plain\r\nX-Script: status\r\nContent-Length: 999\r\n\r\nno such thing'
