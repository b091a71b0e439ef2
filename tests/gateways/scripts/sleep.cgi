#!/bin/sh
# Never ends in time: records its own and its child's process ids in the file named by
# the query, then waits.
sleep 30 &
echo "$$ $!" > "$QUERY_STRING"
wait
