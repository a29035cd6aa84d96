# Sourced by the S3 benchmarks once $endpoint is set: exports test
# credentials for vez (and keeps it off any shared AWS configuration) and
# sets $rclone_env, the `env -i ...` prefix that gives rclone the remote
# "bench" on $endpoint. rclone reads its remote from the environment only
# (no AWS_* variables, whose shared-configuration settings it would also
# try to load). Its home is $rclone_home, else $work.
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1
export AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
rclone_env=$(echo env -i PATH=$PATH HOME=${rclone_home:-$work} RCLONE_CONFIG_BENCH_TYPE=s3 \
  RCLONE_CONFIG_BENCH_PROVIDER=Other RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint \
  RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=S3RVER RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=S3RVER \
  RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true RCLONE_CONFIG_BENCH_REGION=us-east-1)
