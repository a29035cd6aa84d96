# Sourced by the S3 benchmarks: starts s3rver (installed by scripts/setup)
# on 127.0.0.1 with bucket "bench", its store in $work, and sets $endpoint.
# The server and $work go when the script exits. Needs $top and $work.
log=$work/s3rver.log
node "$top/.deps/s3rver/node_modules/s3rver/bin/s3rver.js" -d "$work/store" -a 127.0.0.1 -p 0 \
  --silent --configure-bucket bench >"$log" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
until grep -q "listening on" "$log"; do sleep 0.2; done
endpoint="http://$(grep -o '127.0.0.1:[0-9]*' "$log")"
