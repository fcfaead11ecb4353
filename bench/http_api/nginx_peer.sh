# Sourced by the HTTP benchmarks: the nginx peer they measure beside, and the
# wait until the servers answer.
#
#   nginx_peer_start WORK PORT FOLDER
#       writes WORK/nginx/nginx.conf and starts nginx in the foreground of a
#       background job on 127.0.0.1:PORT: /ping answers the same fixed body as
#       Vantrel, /origin/download/ and /compressed/download/ serve FOLDER's
#       files with sendfile. Its pid is left in nginx_peer_pid.
#   wait_for_ping PORT...
#       waits up to 10 s for each server's GET /ping.
#   cpu_seconds PID
#       CPU seconds used so far by a process and its children (nginx's
#       workers).

nginx_peer_pid=

nginx_peer_start() {
  local work=$1 port=$2 folder=$3
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat > "$work/nginx/nginx.conf" <<NGINX
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    server {
        listen 127.0.0.1:$port;
        location = /ping {
            default_type application/json;
            return 200 '{"code":1,"message":"Successfully"}';
        }
        location /origin/download/ {
            alias $folder/origin/;
            default_type application/octet-stream;
        }
        location /compressed/download/ {
            alias $folder/compressed/;
            default_type application/octet-stream;
        }
    }
}
NGINX
  nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_peer_pid=$!
}

wait_for_ping() {
  local port
  for port in "$@"; do
    for _ in $(seq 100); do
      curl -s -o /dev/null "http://127.0.0.1:$port/ping" && break
      sleep 0.1
    done
  done
}

cpu_seconds() {
  local total=0 pid fields
  for pid in "$1" $(pgrep -P "$1" || true); do
    read -r -a fields < "/proc/$pid/stat"
    total=$((total + fields[13] + fields[14]))
  done
  echo "scale=3; $total / $(getconf CLK_TCK)" | bc -l
}
