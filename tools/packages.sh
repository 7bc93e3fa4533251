# shellcheck shell=bash disable=SC2034
# The Debian packages this project needs, in one place: tools/demo installs
# the first list, tools/check all of them. Sourced, not run.

# The driver and its example tree: the build tools (make is the generator
# the presets use), what the CI step builds on (libcrypto for its digests,
# toml++ for its settings files, nlohmann's JSON for --list --json, hiredis
# and pkg-config to find it for the queue its workers share), and the
# interpreter the example's test script runs under.
driver_packages=(cmake make g++ python3 libssl-dev libtomlplusplus-dev nlohmann-json3-dev libhiredis-dev pkg-config)

# Everything the suite, the linters and the benchmark need besides.
check_packages=(
  libgtest-dev               # the tests
  redis-server               # the queue's tests and benchmark: a real server of their own
  clang                      # the suite built with clang++ as well
  docker.io busybox-static   # the container engine test: dockerd, and a local image
  util-linux                 # the benchmark (taskset) and the tests' namespaces
  parallel                   # the benchmark: many large outputs at once, against GNU parallel -k
  strace                     # the tests that hold a system call of the driver back
  clang-tidy clang-format    # the linters
  shellcheck                 # the linter of the shell scripts
  python3-junitparser libxml2-utils  # JUnit XML read by a consumer and checked for well-formedness
  python3-yaml               # the CI examples parsed, to run their script lines
  cmark-gfm                  # the Markdown summary rendered as GitHub renders it
)

# Installs those of the named packages that are missing, with apt-get, its
# output in build-logs/install.log. Root installs them itself; anyone else
# through sudo, which may ask for a password. Without root and without sudo
# it says what to install and fails.
install_missing() {
  local missing=() package me
  me="tools/$(basename "$0")"
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  local as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo > /dev/null; then
      echo "$me: missing Debian packages: ${missing[*]}; install them as root (apt-get install ${missing[*]}), then run $me again" >&2
      return 1
    fi
    as_root=(sudo)
  fi
  local log=build-logs/install.log
  mkdir -p build-logs
  echo "$me: installing ${missing[*]} (output in $log)"
  if ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q > "$log" 2>&1 ||
    ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "${missing[@]}" >> "$log" 2>&1; then
    cat "$log" >&2
    echo "$me: installing ${missing[*]} failed; apt-get's output is above and in $log" >&2
    return 1
  fi
}
