#!/bin/sh
# Answers at once but leaves a child behind that holds the output pipe open; records
# the child's process id in the file named by the query.
printf 'Content-Type: text/plain\r\n\r\nparent done'
sleep 30 &
echo "$!" > "$QUERY_STRING"
exit 0
